// Bytes as quorvel-cli shows them, in its output and in its messages.
#ifndef QUORVEL_CLI_TEXT_H
#define QUORVEL_CLI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Two lower-case hex digits for each of the n bytes.
std::string ToHex(const uint8_t *bytes, size_t n);

// A byte as a message names it: "'g'" or, for a byte that would not show
// (a space, a control character, anything past ASCII), "byte 0x0d".
std::string Describe(char c);

#endif
