#include "signature.h"

#include <cctype>

#include "input.h"
#include "problem.h"
#include "quorvel.h"
#include "text.h"

namespace {

// Bytes a signature file may hold: 128 hex digits and "\r\n".
const long long kMaxSignatureFile = QV_SIGNATURE_HEX_DIGITS + 2;

// Where text's first character that is no hex digit is; its size when
// there is none.
size_t FirstNonHexDigit(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) i++;
    return i;
}

bool IsAllHex(const std::string &text)
{
    return FirstNonHexDigit(text) == text.size();
}

std::string WithoutLineEnd(std::string text)
{
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

void CheckSignatureHex(const std::string &text, const char *source)
{
    const size_t i = FirstNonHexDigit(text);
    if (i < text.size()) {
        throw Problem{std::string(source) + ": " + Describe(text[i]) + " at position " +
                      std::to_string(i + 1) + " is not a hex digit"};
    }
    if (text.size() != QV_SIGNATURE_HEX_DIGITS) {
        throw Problem{std::string(source) + ": " + std::to_string(text.size()) +
                      " hex digits; a signature is 128"};
    }
}

Signature ReadSignatureFile(const std::string &path)
{
    std::string data;
    long long size;
    const bool fits = ReadAll(path, kMaxSignatureFile, false, data, size);
    const std::string text = WithoutLineEnd(data);
    if (fits && data.size() == QV_SIGNATURE_SIZE) {
        // 64 bytes of hex digits (and maybe a line end) by chance from a
        // signer is next to impossible; from a user it is a public key, or
        // hex cut short, and never 64 signature bytes.
        if (IsAllHex(text)) {
            throw Problem{path + ": " + std::to_string(text.size()) + " hex digits" +
                          (text.size() == data.size() ? " (a public key?)" : " and a line end") +
                          "; a signature is 128 hex digits, or 64 raw bytes"};
        }
        return Signature{false, data};
    }
    // Hex of the wrong length, or 128 characters with a stray one, gets the
    // hex check's own message; anything else is no signature file at all.
    if (!fits || (text.size() != QV_SIGNATURE_HEX_DIGITS && !IsAllHex(text))) {
        throw Problem{path + ": " + (fits ? std::to_string(data.size()) : "more than 130") +
                      " bytes; a signature file holds the 64 signature bytes, or 128 "
                      "hex digits and at most one line end"};
    }
    CheckSignatureHex(text, path.c_str());
    return Signature{true, text};
}
