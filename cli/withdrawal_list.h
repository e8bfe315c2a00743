// A withdrawal list as docs/withdrawals.md gives it, version 1, read whole
// and strictly: one byte out of place refuses the list, never only its
// line. Every refusal is a Problem.
#ifndef QUORVEL_CLI_WITHDRAWAL_LIST_H
#define QUORVEL_CLI_WITHDRAWAL_LIST_H

#include <cstdint>
#include <string>

// The limits a host enforces: 65,536 digests, and so at most this many
// bytes (the header, an 18-digit sequence, 65,536 lines of 64 digits).
constexpr long long kMaxListDigests = 65536;
constexpr long long kMaxListBytes = 22 + 9 + 18 + 1 + kMaxListDigests * 65;

struct WithdrawalList {
    uint64_t sequence;
    std::string digests;  // lines of 64 lowercase hex digits and '\n', ascending
};

// A sequence as a list writes it, 1 to 18 decimal digits, the first not 0,
// into sequence; false when text is not one.
bool ReadSequence(const std::string &text, uint64_t &sequence);

// The list file's bytes, read no further than one byte past the limit; a
// longer file, or one holding a NUL (the library checks a signature over the
// bytes before the first NUL only), is refused.
std::string ReadListFile(const std::string &path);

// The list's signature file: 128 hex digits and at most one '\n', as
// tools/withdrawal-list.py writes it.
std::string ReadListSignature(const std::string &path);

// The list in text, all of it checked against the format; where (the file)
// starts each refusal.
WithdrawalList ParseWithdrawalList(const std::string &text, const std::string &where);

// Whether the list holds digest (64 lowercase hex digits).
bool IsWithdrawn(const WithdrawalList &list, const std::string &digest);

#endif
