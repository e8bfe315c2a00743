// base64url (RFC 4648, section 5), unpadded, as a JWS's segments are
// written: decoding only.
#ifndef QUORVEL_CLI_BASE64URL_H
#define QUORVEL_CLI_BASE64URL_H

#include <string>

// A-Z, a-z, 0-9, '-' and '_'.
bool IsBase64UrlDigit(char c);

// Decodes text, all of whose characters are base64url digits. Strict, so
// that a byte string has one accepted text only: a length that no encoding
// has, or bits set past the last byte, are refused, by a Problem whose
// message starts with where (what text is, as "the JWT's header").
std::string DecodeBase64Url(const std::string &text, const std::string &where);

#endif
