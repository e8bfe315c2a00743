// The four exports against the shared table of cases (OpenSSL signatures,
// hashlib digests) and their refusals. The library under test carries the
// default test key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hex.h"
#include "quorvel.h"
#include "shared_cases.h"

namespace {

constexpr uint8_t kCanary = 0xA5;

bool StartsWith128HexDigits(const char *text)
{
    for (int i = 0; i < 128; i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool IsUntouched(const uint8_t *buffer, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (buffer[i] != kCanary) return false;
    }
    return true;
}

TEST(GetPublicKey32, CopiesTheTestKeyEveryTime)
{
    for (int round = 0; round < 3; round++) {
        uint8_t key[QV_PUBLIC_KEY_SIZE + 2];
        memset(key, kCanary, sizeof key);
        // An odd address: the buffer needs no alignment.
        ASSERT_EQ(Qv_GetPublicKey32(key + 1), 1);
        EXPECT_EQ(ToHex(key + 1, QV_PUBLIC_KEY_SIZE), kTestPublicKeyHex);
        EXPECT_EQ(key[0], kCanary);
        EXPECT_EQ(key[QV_PUBLIC_KEY_SIZE + 1], kCanary);
    }
}

TEST(GetPublicKey32, RefusesNull)
{
    EXPECT_EQ(Qv_GetPublicKey32(nullptr), 0);
}

TEST(VerifyToken, SharedCases)
{
    for (const VerifyCase &c : kVerifyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Qv_VerifyTokenHex(c.token, c.signature_text), c.expected);
        if (StartsWith128HexDigits(c.signature_text)) {
            std::vector<uint8_t> sig = FromHex(std::string(c.signature_text, 128));
            EXPECT_EQ(Qv_VerifyTokenStr(c.token, sig.data()), c.expected);
        }
    }
}

TEST(VerifyToken, RefusesNullPointers)
{
    const VerifyCase &valid = kVerifyCases[0];
    ASSERT_EQ(valid.expected, 1);
    std::vector<uint8_t> sig = FromHex(std::string(valid.signature_text, 128));
    EXPECT_EQ(Qv_VerifyTokenStr(nullptr, sig.data()), 0);
    EXPECT_EQ(Qv_VerifyTokenStr(valid.token, nullptr), 0);
    EXPECT_EQ(Qv_VerifyTokenStr(nullptr, nullptr), 0);
    EXPECT_EQ(Qv_VerifyTokenHex(nullptr, valid.signature_text), 0);
    EXPECT_EQ(Qv_VerifyTokenHex(valid.token, nullptr), 0);
    EXPECT_EQ(Qv_VerifyTokenHex(nullptr, nullptr), 0);
}

TEST(Blake2b32, SharedCases)
{
    for (const DigestCase &c : kDigestCases) {
        SCOPED_TRACE(c.name);
        uint8_t digest[QV_DIGEST_SIZE];
        memset(digest, kCanary, sizeof digest);
        ASSERT_EQ(Qv_Blake2b_32(reinterpret_cast<const uint8_t *>(c.data), c.length, digest), 1);
        EXPECT_EQ(ToHex(digest, sizeof digest), c.digest_hex);
    }
}

TEST(Blake2b32, RefusalsLeaveTheOutputUntouched)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    struct Refusal { const char *name; const uint8_t *data; int32_t length; };
    const Refusal refusals[] = {
        {"null data, length 0", nullptr, 0},
        {"null data, length 4", nullptr, 4},
        {"negative length", data, -1},
        {"most negative length", data, INT32_MIN},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        uint8_t digest[QV_DIGEST_SIZE];
        memset(digest, kCanary, sizeof digest);
        EXPECT_EQ(Qv_Blake2b_32(r.data, r.length, digest), 0);
        EXPECT_TRUE(IsUntouched(digest, sizeof digest));
    }
    EXPECT_EQ(Qv_Blake2b_32(data, 4, nullptr), 0);
}

}  // namespace
