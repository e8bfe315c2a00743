// The four functions as a host reaches them: linked (libquorvel.so, or
// quorvel.dll through its import library) or looked up in a loaded DLL.
#ifndef QUORVEL_TESTS_API_H
#define QUORVEL_TESTS_API_H

#include "quorvel.h"

struct QuorvelApi {
    int32_t(QV_CALL *blake2b_32)(const uint8_t *data, int32_t length, uint8_t *digest_out);
    int32_t(QV_CALL *get_public_key_32)(uint8_t *key_out);
    int32_t(QV_CALL *verify_token_hex)(const char *token, const char *signature_text);
    int32_t(QV_CALL *verify_token_str)(const char *token, const uint8_t *signature);
};

// The functions this program is linked with.
inline QuorvelApi LinkedApi()
{
    return {Qv_Blake2b_32, Qv_GetPublicKey32, Qv_VerifyTokenHex, Qv_VerifyTokenStr};
}

#endif
