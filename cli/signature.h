// The signature that verify checks a token against: --sig-hex's 128 hex
// digits, or a --sig-file's. Every refusal is a Problem.
#ifndef QUORVEL_CLI_SIGNATURE_H
#define QUORVEL_CLI_SIGNATURE_H

#include <string>

// A signature as given: 128 hex digits (either case), or 64 bytes.
struct Signature {
    bool is_hex;
    std::string text;
};

// Refuses anything but a signature's 128 hex digits, naming source (an
// option or a file) and the first character that is no hex digit.
void CheckSignatureHex(const std::string &text, const char *source);

// The signature in a file ("-": standard input): the 64 signature bytes, or
// 128 hex digits and at most one line end. Anything else is refused, and so
// is a 64-byte file of hex digits (and maybe a line end): cut-short hex or a
// public key, not signature bytes. The file is read no further than 130
// bytes.
Signature ReadSignatureFile(const std::string &path);

#endif
