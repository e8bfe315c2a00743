// The token that verify and verify-jwt check: an argument, or the bytes of a
// file or of standard input, no longer than a limit. Every refusal is a
// Problem.
#ifndef QUORVEL_CLI_TOKEN_H
#define QUORVEL_CLI_TOKEN_H

#include <string>

// A token is read no further than this, unless --max-token-bytes says
// otherwise: tokens are small, and a token file or pipe that runs on (by
// mistake, or on purpose) must not take the machine's memory.
constexpr long long kDefaultMaxToken = 1LL << 20;

// The value of --max-token-bytes: a count of bytes, 1 to what this build
// reads whole (kMaxInput).
long long ParseTokenLimit(const std::string &text);

// The token given as --token's argument, refused past limit bytes.
std::string TokenFromArgument(const std::string &text, long long limit);

// A token file's content ("-": standard input) as the token, read no further
// than its first NUL and limit bytes. Refused when it holds a NUL, since the
// library would check only the bytes before it, which were not what was
// signed (a signer signs every byte of the file), and when it holds more
// than limit bytes.
std::string TokenFromFile(const std::string &path, long long limit);

#endif
