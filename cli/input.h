// What quorvel-cli reads: files and standard input, whole and under a limit,
// and on Windows its arguments, as UTF-8.
//
// A file is read only when it is a regular file or a pipe: a device (COM1,
// NUL, /dev/zero, a terminal) could block for ever or never end, so it is
// refused before a byte is read. Every refusal is a Problem.
#ifndef QUORVEL_CLI_INPUT_H
#define QUORVEL_CLI_INPUT_H

#include <cstdint>
#include <string>

// Input is read whole into one buffer, since Qv_Blake2b_32 hashes one buffer
// per call, at most INT32_MAX bytes. A 32-bit process has 2 GiB of address
// space, broken up by the DLLs loaded into it, so that no free stretch comes
// near INT32_MAX: a 32-bit build takes a quarter of a GiB, leaving room for
// the buffer to double as a pipe's input grows.
constexpr bool kIs32Bit = sizeof(void *) == 4;
constexpr long long kMaxInput = kIs32Bit ? 256LL << 20 : INT32_MAX;
constexpr const char *kMaxInputWords = kIs32Bit ? "256 MiB" : "2 GiB - 1";

// The file as messages name it: "standard input" for "-".
const char *NameOf(const std::string &path);

// Reads the file ("-": standard input) into data. Returns false when it holds
// more than limit bytes: a regular file is then not read at all (size tells
// its size), a pipe no further than one chunk past the limit (size is -1).
// With stop_at_nul, reading stops at the first NUL byte, the last of data.
bool ReadAll(const std::string &path, long long limit, bool stop_at_nul, std::string &data,
             long long &size);

// The whole file ("-": standard input), at most kMaxInput bytes.
std::string ReadInput(const std::string &path);

// On Windows, standard input's bytes as they are: no line-end translation,
// no end at a Ctrl-Z. Elsewhere they are already.
void ReadStandardInputAsBytes();

#ifdef _WIN32
// Windows hands a narrow main() its arguments in the ANSI code page, with
// "best fit" stand-ins for what the code page lacks: a full-width or accented
// letter arrives as plain 'a', and a token or file name other than the one
// typed would be checked or opened. So the arguments are taken as UTF-16 and
// kept as UTF-8, converted exactly; text with no exact conversion (an
// unpaired surrogate) is refused (false) rather than replaced.
bool Utf8FromWide(const wchar_t *text, std::string &utf8);
#endif

#endif
