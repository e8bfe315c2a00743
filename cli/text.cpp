/*
 * Renders raw bytes as printable ASCII; Describe falls back on ToHex for a byte it cannot quote.
 */
#include "text.h"

std::string ToHex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < n; i++) {
        // High nibble first: 0xa5 gives "a5".
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

std::string Describe(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) return std::string("'") + c + "'";
    return "byte 0x" + ToHex(&byte, 1);
}
