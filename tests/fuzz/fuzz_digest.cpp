// libFuzzer: the digest, over a buffer of exactly the input's size (so
// AddressSanitizer sees any read past the end), and again from an odd
// address: the answer must not depend on alignment.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INT32_MAX) return 0;
    std::vector<uint8_t> exact(data, data + size);
    std::vector<uint8_t> shifted(size + 1);
    memcpy(shifted.data() + 1, data, size);
    static const uint8_t nothing = 0;
    const uint8_t *p = size ? exact.data() : &nothing;  // non-null even when empty
    uint8_t digest[QV_DIGEST_SIZE], again[QV_DIGEST_SIZE + 1];
    if (Qv_Blake2b_32(p, static_cast<int32_t>(size), digest) != 1) abort();
    if (Qv_Blake2b_32(shifted.data() + 1, static_cast<int32_t>(size), again + 1) != 1) abort();
    if (memcmp(digest, again + 1, QV_DIGEST_SIZE) != 0) abort();
    return 0;
}
