// An EdDSA JWT: a JWS in compact form (RFC 7515) signed with Ed25519
// (RFC 8037). What is signed is the text "header.payload", the first two
// segments as they are: a token the library checks like any other.
#ifndef QUORVEL_CLI_JWS_H
#define QUORVEL_CLI_JWS_H

#include <string>

struct CompactJws {
    std::string signing_input;  // header.payload, as received
    std::string header;         // the three segments decoded
    std::string payload;
    std::string signature;
};

// The JWT's segments, once everything but its signature is checked, so that
// a JWT of any other form is refused whatever its signature: three segments
// of canonical base64url and nothing else (no padding, whitespace or line
// end), a header that is a JSON object with "alg":"EdDSA" and no "crit", a
// payload that is a JSON object (ParseJsonObject's rules, for both), and a
// signature of 64 bytes. Each refusal is a Problem. The claims are not
// checked.
CompactJws ReadEdDsaJwt(const std::string &jwt);

// The "kid" of a header ReadEdDsaJwt has read: false when there is none, and
// a Problem when it is not a string (RFC 7515 makes it one).
bool KidOf(const CompactJws &jws, std::string &kid);

#endif
