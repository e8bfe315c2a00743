// The hex digit table, through the library's internal function. (The token
// check under other keys, CheckSignature, meets RFC 8032's and the other
// public vectors in tests/differential/public_vectors.py.)
#include <gtest/gtest.h>

#include "internal.h"

namespace {

TEST(HexDigitValue, EveryCharacter)
{
    for (int c = -128; c < 128; c++) {
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << "character " << c;
    }
}

}  // namespace
