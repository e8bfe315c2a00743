// The unkeyed BLAKE2b-256 digest.
#include "quorvel.h"
#include "internal.h"

#include "monocypher.h"

extern "C" int32_t QV_CALL Qv_Blake2b_32(const uint8_t *data, int32_t length,
                                         uint8_t *digest_out)
{
    if (data == nullptr || length < 0 || digest_out == nullptr) {
        return 0;
    }
    // The digest length enters BLAKE2b's parameter block, so this is not a
    // truncated BLAKE2b-512.
    crypto_blake2b(digest_out, QV_DIGEST_SIZE, data, static_cast<size_t>(length));
    return 1;
}
