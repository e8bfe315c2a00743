/*
 * Decodes unpadded base64url by shifting 6 bits per character into an accumulator and taking out a
 * byte whenever 8 are there.
 */
#include "base64url.h"

#include <cstdint>

#include "problem.h"

namespace {

// Any character not listed yields 63, so callers must check with IsBase64UrlDigit first.
uint32_t Base64UrlValue(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
}

}  // namespace

bool IsBase64UrlDigit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

std::string DecodeBase64Url(const std::string &text, const std::string &where)
{
    if (text.size() % 4 == 1) {
        throw Problem{where + " is " + std::to_string(text.size()) +
                      " characters, a length that no base64url text has"};
    }
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        bits = (bits << 6) | Base64UrlValue(c);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count);
            bits &= (1u << count) - 1;
        }
    }
    // Two or four bits may be left over and must be zero: "QQ" decodes to "A", while "QR" leaves a
    // 1 and is refused.
    if (bits != 0) {
        throw Problem{where + " ends in a character that sets bits past its last byte: " +
                      "not canonical base64url"};
    }
    return bytes;
}
