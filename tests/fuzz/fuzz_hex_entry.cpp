// libFuzzer: the signature given as text. Input: the text, a NUL, then the
// token. Each goes into a buffer that ends at its NUL, so AddressSanitizer
// sees a read past a short text's NUL. Qv_VerifyTokenHex must answer as
// Qv_VerifyTokenStr on the text's first 128 characters when they are hex
// digits (decoded here, independently), and 0 otherwise.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvel.h"

namespace {

int DigitValue(char c)
{
    const char *digits = "0123456789abcdef";
    const char *upper = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
        if (c == digits[i] || c == upper[i]) return i;
    }
    return -1;
}

bool Decode(const std::vector<char> &text, uint8_t signature[64])
{
    if (text.size() < 129) return false;  // 128 characters and the NUL
    for (int i = 0; i < 128; i++) {
        if (DigitValue(text[i]) < 0) return false;
    }
    for (int i = 0; i < 64; i++) {
        signature[i] = static_cast<uint8_t>(DigitValue(text[2 * i]) * 16 + DigitValue(text[2 * i + 1]));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *begin = reinterpret_cast<const char *>(data);
    const char *end = begin + size;
    const char *nul = static_cast<const char *>(memchr(begin, 0, size));
    const char *split = nul ? nul : end;
    std::vector<char> text(begin, split);
    text.push_back('\0');
    const char *token_begin = nul ? nul + 1 : end;
    const char *token_end = static_cast<const char *>(memchr(token_begin, 0, end - token_begin));
    std::vector<char> token(token_begin, token_end ? token_end : end);
    token.push_back('\0');

    uint8_t signature[64];
    int32_t expected = Decode(text, signature) ? Qv_VerifyTokenStr(token.data(), signature) : 0;
    if (Qv_VerifyTokenHex(token.data(), text.data()) != expected) abort();
    return 0;
}
