/*
 * verify_token: the library's main job from a host's side.
 *
 *   verify_token TOKEN SIGNATURE_HEX
 *
 * Prints the built-in key, whether the signature is valid for the token,
 * and the token's BLAKE2b-256 digest. Exit code 0 when valid, 1 when not,
 * 2 for a usage problem. Built natively against libquorvel.so and, for
 * Windows, against quorvel.dll through its import library.
 *
 * The token is the argument's bytes; on Windows, the UTF-8 encoding of the
 * argument's text (see wmain below).
 */
#include <stdio.h>
#include <string.h>

#include "quorvel.h"

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#endif

static void print_hex(const char *label, const uint8_t *bytes, size_t n)
{
    printf("%s", label);
    for (size_t i = 0; i < n; i++) printf("%02x", bytes[i]);
    printf("\n");
}

static int verify(const char *token, const char *signature_hex)
{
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

#ifdef _WIN32
/* Windows hands a main() its arguments in the ANSI code page, with "best
 * fit" stand-ins for what it lacks: "ａlice" or "ālice" would arrive as
 * "alice", and a token other than the one given would be checked. So this
 * takes them as UTF-16 (wmain; mingw-w64 needs -municode) and converts them
 * to UTF-8 exactly, refusing text that has no exact form (an unpaired
 * surrogate). NULL on failure. */
static char *utf8_from_wide(const wchar_t *text)
{
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = size > 0 ? malloc(size) : NULL;
    if (utf8 != NULL && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8, size,
                                            NULL, NULL) != size) {
        free(utf8);
        utf8 = NULL;
    }
    return utf8;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: verify_token TOKEN SIGNATURE_HEX\n");
        return 2;
    }
    char *token = utf8_from_wide(argv[1]);
    char *signature_hex = utf8_from_wide(argv[2]);
    if (token == NULL || signature_hex == NULL) {
        fprintf(stderr, "verify_token: an argument has no exact UTF-8 form\n");
        return 2;
    }
    int status = verify(token, signature_hex);
    free(token);
    free(signature_hex);
    return status;
}
#else
int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: verify_token TOKEN SIGNATURE_HEX\n");
        return 2;
    }
    return verify(argv[1], argv[2]);
}
#endif
