// The library's four functions as a table of pointers: how a program
// reaches them when it does not call them by their linked names
// (quorvel-cli on Windows, the DLL benchmark, the host tests), or when it
// wants to call the linked ones and a loaded DLL's through one code path.
#ifndef QUORVEL_BINDING_QUORVEL_LIBRARY_H
#define QUORVEL_BINDING_QUORVEL_LIBRARY_H

#include "quorvel.h"

// In the order of the exports' ordinals (export_names.h).
struct QuorvelLibrary {
    int32_t(QV_CALL *blake2b_32)(const uint8_t *data, int32_t length, uint8_t *digest_out);
    int32_t(QV_CALL *get_public_key32)(uint8_t *key_out);
    int32_t(QV_CALL *verify_token_hex)(const char *token, const char *signature_text);
    int32_t(QV_CALL *verify_token_str)(const char *token, const uint8_t *signature);
};

// The functions this program is linked with: libquorvel.so, or quorvel.dll
// through its import library.
inline QuorvelLibrary LinkedLibrary()
{
    return {Qv_Blake2b_32, Qv_GetPublicKey32, Qv_VerifyTokenHex, Qv_VerifyTokenStr};
}

#endif
