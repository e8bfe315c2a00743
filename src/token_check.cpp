// The token check: is a signature valid for a token's bytes under the key?
#include "quorvel.h"
#include "internal.h"

#include "monocypher-ed25519.h"

// The message is the token's bytes before the NUL. GCC turns this loop into
// a call to strlen, which the DLL carries itself (win/freestanding.cpp).
static size_t TokenLength(const char *token)
{
    size_t n = 0;
    while (token[n] != '\0') {
        n++;
    }
    return n;
}

int32_t CheckSignature(const uint8_t *message, size_t length,
                       const uint8_t signature[QV_SIGNATURE_SIZE],
                       const uint8_t public_key[QV_PUBLIC_KEY_SIZE])
{
    // Monocypher answers 0 for valid, -1 for anything else; S >= L, points
    // off the curve and a failed cofactored equation all end up as -1.
    int answer = crypto_ed25519_check(signature, public_key, message, length);
    return answer == 0 ? 1 : 0;
}

extern "C" int32_t QV_CALL Qv_VerifyTokenStr(const char *token, const uint8_t *signature)
{
    if (token == nullptr || signature == nullptr) {
        return 0;
    }
    const uint8_t *message = reinterpret_cast<const uint8_t *>(token);
    return CheckSignature(message, TokenLength(token), signature, BuiltInPublicKey);
}
