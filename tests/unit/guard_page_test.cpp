// Memory boundaries: inputs placed so that they end where an inaccessible
// page begins, and refused calls given pointers into that page. A read or
// write one byte too far is a fault, which ends the test run.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "quorvel.h"
#include "shared_cases.h"

namespace {

// A readable and writable page followed by an inaccessible one.
class GuardedPage {
public:
    GuardedPage()
    {
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) abort();
        base_ = static_cast<uint8_t *>(p);
        if (mprotect(base_ + size_, size_, PROT_NONE) != 0) abort();
    }
    ~GuardedPage() { munmap(base_, 2 * size_); }
    GuardedPage(const GuardedPage &) = delete;
    GuardedPage &operator=(const GuardedPage &) = delete;

    // The first byte that cannot be read or written.
    uint8_t *Guard() const { return base_ + size_; }

    // Copies n bytes so that the last one is the last accessible byte.
    uint8_t *PlaceAtEnd(const void *data, size_t n)
    {
        memcpy(Guard() - n, data, n);
        return Guard() - n;
    }
    char *PlaceTextAtEnd(const std::string &text)
    {
        return reinterpret_cast<char *>(PlaceAtEnd(text.data(), text.size()));
    }

    void MakeReadOnly() { ASSERT_EQ(mprotect(base_, size_, PROT_READ), 0); }

private:
    uint8_t *base_;
    size_t size_;
};

bool StartsWith128HexDigits(const char *text)
{
    for (int i = 0; i < 128; i++) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// The shared cases with a valid signature, as (token, 128 hex digits).
std::vector<const VerifyCase *> ValidCases()
{
    std::vector<const VerifyCase *> out;
    for (const VerifyCase &c : kVerifyCases) {
        if (c.expected == 1 && StartsWith128HexDigits(c.signature_text)) out.push_back(&c);
    }
    return out;
}

TEST(GuardPage, HexTextOf128DigitsEndingAtTheGuard)
{
    for (const VerifyCase *c : ValidCases()) {
        SCOPED_TRACE(c->name);
        GuardedPage page;
        std::string digits(c->signature_text, 128);
        EXPECT_EQ(Qv_VerifyTokenHex(c->token, page.PlaceTextAtEnd(digits)), 1);
        // The same digits with the last one changed: still nothing read past.
        digits[127] = digits[127] == '0' ? '1' : '0';
        EXPECT_EQ(Qv_VerifyTokenHex(c->token, page.PlaceTextAtEnd(digits)), 0);
    }
}

TEST(GuardPage, ShortTextEndsAtItsNulOrFirstNonDigit)
{
    const VerifyCase *valid = ValidCases().front();
    const std::string digits(valid->signature_text, 128);
    for (size_t n : {0, 1, 2, 63, 64, 127}) {
        for (char end : {'\0', 'g', ' '}) {
            SCOPED_TRACE("digits " + std::to_string(n) + ", then character " +
                         std::to_string(end));
            GuardedPage page;
            EXPECT_EQ(Qv_VerifyTokenHex(valid->token, page.PlaceTextAtEnd(digits.substr(0, n) + end)), 0);
        }
    }
}

TEST(GuardPage, TokenWhoseNulIsTheLastReadableByte)
{
    for (const VerifyCase *c : ValidCases()) {
        SCOPED_TRACE(c->name);
        GuardedPage token_page, signature_page;
        const char *token = token_page.PlaceTextAtEnd(std::string(c->token) + '\0');
        std::vector<uint8_t> bytes = FromHex(std::string(c->signature_text, 128));
        const uint8_t *signature = signature_page.PlaceAtEnd(bytes.data(), bytes.size());
        EXPECT_EQ(Qv_VerifyTokenStr(token, signature), 1);
        EXPECT_EQ(Qv_VerifyTokenHex(token, c->signature_text), 1);
    }
}

TEST(GuardPage, DigestInputEndingAtTheGuard)
{
    for (const DigestCase &c : kDigestCases) {
        SCOPED_TRACE(c.name);
        GuardedPage data_page, digest_page;
        const uint8_t *data = data_page.PlaceAtEnd(c.data, static_cast<size_t>(c.length));
        uint8_t *digest = digest_page.Guard() - QV_DIGEST_SIZE;
        ASSERT_EQ(Qv_Blake2b_32(data, c.length, digest), 1);
        EXPECT_EQ(ToHex(digest, QV_DIGEST_SIZE), c.digest_hex);
    }
}

TEST(GuardPage, EmptyDigestInputIsNeverRead)
{
    GuardedPage page;
    uint8_t digest[QV_DIGEST_SIZE];
    ASSERT_EQ(Qv_Blake2b_32(page.Guard(), 0, digest), 1);
    for (const DigestCase &c : kDigestCases) {
        if (c.length == 0) EXPECT_EQ(ToHex(digest, sizeof digest), c.digest_hex);
    }
}

TEST(GuardPage, RefusedCallsReadAndWriteNothing)
{
    GuardedPage page;
    const uint8_t *nothing = page.Guard();
    const char *no_text = reinterpret_cast<const char *>(nothing);
    uint8_t *no_output = page.Guard();
    EXPECT_EQ(Qv_VerifyTokenStr(nullptr, nothing), 0);
    EXPECT_EQ(Qv_VerifyTokenStr(no_text, nullptr), 0);
    EXPECT_EQ(Qv_VerifyTokenHex(nullptr, no_text), 0);
    EXPECT_EQ(Qv_VerifyTokenHex(no_text, nullptr), 0);
    EXPECT_EQ(Qv_Blake2b_32(nullptr, 0, no_output), 0);
    EXPECT_EQ(Qv_Blake2b_32(nullptr, 64, no_output), 0);
    EXPECT_EQ(Qv_Blake2b_32(nothing, -1, no_output), 0);
    EXPECT_EQ(Qv_Blake2b_32(nothing, INT32_MIN, no_output), 0);
    EXPECT_EQ(Qv_Blake2b_32(nothing, 64, nullptr), 0);
}

TEST(GuardPage, OutputsAreWrittenOnlyOnSuccessAndOnlyTheirSize)
{
    // Refused: the output lies on a read-only page, so any write faults.
    GuardedPage read_only;
    uint8_t *output = read_only.Guard() - QV_DIGEST_SIZE;
    read_only.MakeReadOnly();
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(Qv_Blake2b_32(nullptr, 4, output), 0);
    EXPECT_EQ(Qv_Blake2b_32(data, -1, output), 0);

    // Done: exactly the 32 bytes before the guard, the byte before intact.
    GuardedPage page;
    uint8_t *before = page.Guard() - 33;
    *before = 0xA5;
    ASSERT_EQ(Qv_GetPublicKey32(before + 1), 1);
    EXPECT_EQ(ToHex(before + 1, QV_PUBLIC_KEY_SIZE), kTestPublicKeyHex);
    EXPECT_EQ(*before, 0xA5);
    ASSERT_EQ(Qv_Blake2b_32(data, 4, before + 1), 1);
    EXPECT_EQ(*before, 0xA5);
}

}  // namespace
