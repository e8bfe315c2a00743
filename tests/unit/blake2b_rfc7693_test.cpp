// BLAKE2b against RFC 7693: the BLAKE2b-512("abc") example of Appendix A,
// and the self-test of Appendix E, whose grand hash covers digest lengths
// 20, 32, 48 and 64, keyed and unkeyed, over inputs of 0 to 1024 bytes. The
// unkeyed 32-byte digests in it come from Qv_Blake2b_32, the rest from
// Monocypher's BLAKE2b, which the export calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hex.h"
#include "monocypher.h"
#include "quorvel.h"

namespace {

TEST(Blake2bRfc7693, AppendixA512BitDigestOfAbc)
{
    const uint8_t abc[3] = {'a', 'b', 'c'};
    uint8_t digest[64];
    crypto_blake2b(digest, sizeof digest, abc, sizeof abc);
    EXPECT_EQ(ToHex(digest, sizeof digest),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// The RFC's deterministic test input (a Fibonacci generator).
std::vector<uint8_t> SelfTestSequence(size_t length, uint32_t seed)
{
    std::vector<uint8_t> out(length);
    uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (size_t i = 0; i < length; i++) {
        uint32_t t = a + b;
        a = b;
        b = t;
        out[i] = static_cast<uint8_t>(t >> 24);
    }
    return out;
}

TEST(Blake2bRfc7693, AppendixESelfTestGrandHash)
{
    const size_t digest_lengths[] = {20, 32, 48, 64};
    const size_t input_lengths[] = {0, 3, 128, 129, 255, 1024};
    crypto_blake2b_ctx grand;
    crypto_blake2b_init(&grand, 32);
    for (size_t md : digest_lengths) {
        for (size_t n : input_lengths) {
            std::vector<uint8_t> in = SelfTestSequence(n, static_cast<uint32_t>(n));
            in.reserve(1);  // a valid pointer even for no input
            uint8_t digest[64];
            if (md == 32) {
                ASSERT_EQ(Qv_Blake2b_32(in.data(), static_cast<int32_t>(n), digest), 1);
            } else {
                crypto_blake2b(digest, md, in.data(), n);
            }
            crypto_blake2b_update(&grand, digest, md);

            std::vector<uint8_t> key = SelfTestSequence(md, static_cast<uint32_t>(md));
            crypto_blake2b_keyed(digest, md, key.data(), md, in.data(), n);
            crypto_blake2b_update(&grand, digest, md);
        }
    }
    uint8_t result[32];
    crypto_blake2b_final(&grand, result);
    EXPECT_EQ(ToHex(result, sizeof result),
              "c23a7800d98123bd10f506c61e29da5603d763b8bbad2e737f5e765a7bccd475");
}

}  // namespace
