// Hex text to bytes and back, for all test code: independent of the
// library's decoder, so that no expectation comes from the code under test.
// The library computes a digit's value from its character code; here it is
// looked up among the digits as written.
#ifndef QUORVEL_TESTS_HEX_H
#define QUORVEL_TESTS_HEX_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The digit's value, or -1 for any other character.
inline int HexValue(char c)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
        if (c == lower[i] || c == upper[i]) return i;
    }
    return -1;
}

// The first 2 * n characters of text into n bytes; false, with out
// unspecified, unless they are all hex digits. Allocates nothing, so that
// it can run on a thread with a small stack.
inline bool DecodeHex(const char *text, uint8_t *out, size_t n)
{
    for (size_t i = 0; i < 2 * n; i++) {
        if (HexValue(text[i]) < 0) return false;
    }
    for (size_t i = 0; i < n; i++) {
        out[i] = static_cast<uint8_t>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
    }
    return true;
}

// True when hex is an even number of hex digits (the empty string too).
inline bool IsHex(const std::string &hex)
{
    std::vector<uint8_t> scratch(hex.size() / 2);
    return hex.size() % 2 == 0 && DecodeHex(hex.c_str(), scratch.data(), scratch.size());
}

// Hex text known to be valid (IsHex) to bytes.
inline std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    DecodeHex(hex.c_str(), out.data(), out.size());
    return out;
}

inline std::string ToHex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

#endif
