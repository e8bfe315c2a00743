/*
 * Reads a withdrawal list and its signature from files, parses the list and looks digests up in
 * it. ParseWithdrawalList goes from the version line to the sequence to the digest lines and
 * throws at the first check that fails, so no partial list is returned. The digests stay one
 * string of 65-byte lines, and the order CheckDigestLine enforces is what lets IsWithdrawn search
 * by halves. The signature is checked here for its form only; matching it to the list is left to
 * the caller.
 */
#include "withdrawal_list.h"

#include <cstring>

#include "input.h"
#include "problem.h"
#include "quorvel.h"
#include "signature.h"
#include "text.h"

namespace {

const char kVersionLine[] = "quorvel-withdrawals 1\n";
const char kSequenceWord[] = "sequence ";
const size_t kMaxSequenceDigits = 18;
const size_t kDigestDigits = 2 * QV_DIGEST_SIZE;
const size_t kLineBytes = kDigestDigits + 1;

bool IsLowerHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

Problem LineProblem(const std::string &where, size_t line, const std::string &what)
{
    return Problem{where + ": line " + std::to_string(line) + " " + what +
                   "; refused the whole list"};
}

// The digest line at digests[at]: 64 lowercase hex digits and '\n', above
// the line before it. Lowercase hex digits compare as the bytes they
// encode, so the text's order is the digests' order.
void CheckDigestLine(const std::string &digests, size_t at, size_t line, const std::string &where)
{
    // The caller passes only offsets of whole lines, so at + 64 is still inside the string.
    for (size_t i = 0; i < kDigestDigits; i++) {
        if (!IsLowerHexDigit(digests[at + i])) {
            throw LineProblem(where, line, "holds " + Describe(digests[at + i]) +
                                               " at position " + std::to_string(i + 1) +
                                               "; a digest is 64 lowercase hex digits");
        }
    }
    if (digests[at + kDigestDigits] != '\n') {
        throw LineProblem(where, line, "does not end after its 64 hex digits with one '\\n'");
    }
    // The first line has none before it, and at - kLineBytes would wrap. An equal digest compares
    // as 0 and is refused too, which rules out duplicates.
    if (at > 0 && digests.compare(at - kLineBytes, kDigestDigits, digests, at, kDigestDigits) >= 0) {
        throw LineProblem(where, line, "is not above the digest before it (the digests are "
                                       "sorted, each once)");
    }
}

}  // namespace

bool ReadSequence(const std::string &text, uint64_t &sequence)
{
    // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits.
    bool ok = !text.empty() && text.size() <= kMaxSequenceDigits && text[0] != '0';
    sequence = 0;
    for (char c : text) {
        ok = ok && c >= '0' && c <= '9';
        // On failure the digits before the bad character remain: "12x" leaves 12, so use sequence
        // only when the result is true.
        if (ok) sequence = sequence * 10 + static_cast<uint64_t>(c - '0');
    }
    return ok;
}

std::string ReadListFile(const std::string &path)
{
    if (path == "-") throw Problem{"--withdrawals: a list is read from a file, not standard input"};
    std::string text;
    long long size;
    if (!ReadAll(path, kMaxListBytes, true, text, size)) {
        throw Problem{path + ": over " + std::to_string(kMaxListBytes) + " bytes, the most a " +
                      "withdrawal list of 65536 digests can be; refused"};
    }
    if (!text.empty() && text.back() == '\0') {
        throw Problem{path + ": a NUL byte at offset " + std::to_string(text.size() - 1) +
                      "; a withdrawal list holds none; refused"};
    }
    return text;
}

std::string ReadListSignature(const std::string &path)
{
    if (path == "-") {
        throw Problem{"--withdrawals-sig: a list's signature is read from a file, not standard "
                      "input"};
    }
    std::string data;
    long long size;
    // The limit is 128 digits and one '\n'; a file ending in "\r\n" has 130 bytes and does not
    // fit.
    const bool fits = ReadAll(path, QV_SIGNATURE_HEX_DIGITS + 1, false, data, size);
    if (fits && !data.empty() && data.back() == '\n') data.pop_back();
    if (!fits || data.size() != QV_SIGNATURE_HEX_DIGITS) {
        throw Problem{path + ": a list's signature file is 128 hex digits and at most one '\\n'; "
                      "refused the list"};
    }
    CheckSignatureHex(data, path.c_str());
    return data;
}

WithdrawalList ParseWithdrawalList(const std::string &text, const std::string &where)
{
    const size_t version_bytes = std::strlen(kVersionLine);
    // compare clamps to the text's length, so a short or empty text is unequal here rather than
    // out of range below.
    if (text.compare(0, version_bytes, kVersionLine) != 0) {
        throw LineProblem(where, 1, "is not \"quorvel-withdrawals 1\" (not a withdrawal list of "
                                    "version 1)");
    }
    const size_t word = version_bytes, word_bytes = std::strlen(kSequenceWord);
    const size_t end = text.find('\n', word);
    // Once the word matches, which has no '\n' in it, end lies at or past the word's end and the
    // subtraction below cannot wrap.
    if (text.compare(word, word_bytes, kSequenceWord) != 0 || end == std::string::npos) {
        throw LineProblem(where, 2, "is not \"sequence N\" and '\\n'");
    }
    WithdrawalList list;
    if (!ReadSequence(text.substr(word + word_bytes, end - word - word_bytes), list.sequence)) {
        throw LineProblem(where, 2, "does not give a sequence of 1 to 18 decimal digits, the "
                                    "first not 0");
    }
    list.digests = text.substr(end + 1);
    const size_t count = list.digests.size() / kLineBytes;
    if (count > static_cast<size_t>(kMaxListDigests)) {
        throw Problem{where + ": more than 65536 digests; refused the whole list"};
    }
    for (size_t i = 0; i < count; i++) CheckDigestLine(list.digests, i * kLineBytes, i + 3, where);
    if (list.digests.size() % kLineBytes != 0) {
        throw LineProblem(where, count + 3, "is not 64 hex digits and '\\n' (the list ends in "
                                            "part of a line)");
    }
    return list;
}

bool IsWithdrawn(const WithdrawalList &list, const std::string &digest)
{
    // The search range is low up to, but not including, high, counted in lines; an empty list
    // skips the loop.
    size_t low = 0, high = list.digests.size() / kLineBytes;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        // Compares text, so a digest in uppercase would never match.
        const int order = list.digests.compare(middle * kLineBytes, kDigestDigits, digest);
        if (order == 0) return true;
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return false;
}
