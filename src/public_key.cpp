// The built-in key and the export that hands it out.
#include "quorvel.h"
#include "internal.h"

// Written by the build from QUORVEL_PUBLIC_KEY or QUORVEL_PUBLIC_KEY_FILE;
// the same bytes serve Qv_GetPublicKey32 and every signature check.
const uint8_t BuiltInPublicKey[QV_PUBLIC_KEY_SIZE] = {
#include "built_in_public_key.inc"
};

extern "C" int32_t QV_CALL Qv_GetPublicKey32(uint8_t *key_out)
{
    if (key_out == nullptr) {
        return 0;
    }
    for (size_t i = 0; i < sizeof BuiltInPublicKey; i++) {
        key_out[i] = BuiltInPublicKey[i];
    }
    return 1;
}
