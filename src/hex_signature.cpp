// The signature as 128 hex digits: decoded on the stack, then checked.
#include "quorvel.h"
#include "internal.h"

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads strictly left to right and stops at the first non-digit, so a short
// text's NUL ends the reading and nothing past the 128th character is read.
static bool DecodeSignatureText(const char *text, uint8_t signature[QV_SIGNATURE_SIZE])
{
    static_assert(QV_SIGNATURE_HEX_DIGITS == 2 * QV_SIGNATURE_SIZE, "two digits a byte");
    for (int i = 0; i < QV_SIGNATURE_SIZE; i++) {
        int high = HexDigitValue(text[2 * i]);
        if (high < 0) return false;
        int low = HexDigitValue(text[2 * i + 1]);
        if (low < 0) return false;
        signature[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

extern "C" int32_t QV_CALL Qv_VerifyTokenHex(const char *token, const char *signature_text)
{
    if (token == nullptr || signature_text == nullptr) {
        return 0;
    }
    uint8_t signature[QV_SIGNATURE_SIZE];
    if (!DecodeSignatureText(signature_text, signature)) {
        return 0;
    }
    return Qv_VerifyTokenStr(token, signature);
}
