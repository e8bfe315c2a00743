/*
 * verify_token: the library's main job from a host's side.
 *
 *   verify_token TOKEN SIGNATURE_HEX
 *
 * Prints the built-in key, whether the signature is valid for the token,
 * and the token's BLAKE2b-256 digest. Exit code 0 when valid, 1 when not.
 * Built natively against libquorvel.so and, for Windows, against quorvel.dll
 * through its import library.
 */
#include <stdio.h>
#include <string.h>

#include "quorvel.h"

static void print_hex(const char *label, const uint8_t *bytes, size_t n)
{
    printf("%s", label);
    for (size_t i = 0; i < n; i++) printf("%02x", bytes[i]);
    printf("\n");
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: verify_token TOKEN SIGNATURE_HEX\n");
        return 2;
    }
    const char *token = argv[1];
    const char *signature_hex = argv[2];

    uint8_t key[QV_PUBLIC_KEY_SIZE];
    if (Qv_GetPublicKey32(key)) print_hex("built-in key: ", key, sizeof key);

    int32_t valid = Qv_VerifyTokenHex(token, signature_hex);
    printf("token:        %s\n", token);
    printf("signature:    %s\n", valid ? "valid" : "INVALID");

    uint8_t digest[QV_DIGEST_SIZE];
    if (Qv_Blake2b_32((const uint8_t *)token, (int32_t)strlen(token), digest)) {
        print_hex("blake2b-256:  ", digest, sizeof digest);
    }
    return valid ? 0 : 1;
}
