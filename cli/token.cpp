/*
 * Turns command-line input into a token of bounded size, or throws a Problem. ParseTokenLimit
 * yields a byte limit of the kind both token readers take, and both report an oversized token
 * through TooLongToken.
 */
#include "token.h"

#include <cctype>

#include "input.h"
#include "problem.h"

namespace {

// size is -1 when it is known only to be more than limit.
Problem TooLongToken(const std::string &source, long long size, long long limit)
{
    return Problem{source +
                   (size >= 0 ? " holds " + std::to_string(size) + " bytes" : " holds more") +
                   "; a token is at most " + std::to_string(limit) +
                   " bytes (--max-token-bytes takes larger ones)"};
}

}  // namespace

long long ParseTokenLimit(const std::string &text)
{
    long long value = 0;
    // Twelve digits at most keep value below 10^12, well inside long long. Longer text starts with
    // ok false, so the loop adds up nothing.
    bool ok = !text.empty() && text.size() <= 12;
    for (char c : text) {
        ok = ok && std::isdigit(static_cast<unsigned char>(c));
        if (ok) value = value * 10 + (c - '0');
    }
    if (!ok || value < 1 || value > kMaxInput) {
        throw Problem{"--max-token-bytes: '" + text + "' is not a number of bytes from 1 to " +
                      std::to_string(kMaxInput)};
    }
    return value;
}

std::string TokenFromArgument(const std::string &text, long long limit)
{
    const auto size = static_cast<long long>(text.size());
    if (size > limit) throw TooLongToken("--token", size, limit);
    return text;
}

std::string TokenFromFile(const std::string &path, long long limit)
{
    std::string token;
    long long size;
    if (!ReadAll(path, limit, true, token, size)) throw TooLongToken(NameOf(path), size, limit);
    // ReadAll was told to stop at the first NUL, so one can only be the last byte read.
    if (!token.empty() && token.back() == '\0') {
        throw Problem{std::string(NameOf(path)) + ": a NUL byte at offset " +
                      std::to_string(token.size() - 1) +
                      "; a token holds none, it ends at its first NUL"};
    }
    return token;
}
