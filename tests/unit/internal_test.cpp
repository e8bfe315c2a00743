// The hex digit values, through the library's internal function, against
// the tests' own decoder (hex.h), which looks digits up rather than
// computing them as the library does. (The token check under other keys,
// CheckSignature, meets RFC 8032's and the other public vectors in
// tests/differential/public_vectors.py.)
#include <gtest/gtest.h>

#include "hex.h"
#include "internal.h"

namespace {

TEST(HexDigitValue, EveryCharacter)
{
    int digits = 0;
    for (int c = -128; c < 128; c++) {
        int expected = HexValue(static_cast<char>(c));
        digits += expected >= 0;
        EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << "character " << c;
    }
    EXPECT_EQ(digits, 22);  // 0-9, a-f and A-F, and nothing else
}

}  // namespace
