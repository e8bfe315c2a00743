// Cases from which calls.cpp makes the list of calls every host runs,
// natively and against the real DLL. Both builds carry the test key (see
// tests/data/README.md), so every expected answer here holds for either.
// The data comes from tests/reference/make_shared_cases.py: signatures
// from OpenSSL, digests from Python's hashlib, never from this library.
#ifndef QUORVEL_TESTS_SHARED_CASES_H
#define QUORVEL_TESTS_SHARED_CASES_H

struct VerifyCase {
    const char *name;
    // Token as the host passes it; a literal may hold bytes after a NUL,
    // which the library must never see.
    const char *token;
    // Text given to Qv_VerifyTokenHex. When its first 128 characters are
    // hex digits, the decoded bytes go to Qv_VerifyTokenStr as well and must
    // get the same answer.
    const char *signature_text;
    int expected;
};

struct DigestCase {
    const char *name;
    const char *data;   // may contain NUL bytes: length is what counts
    int length;
    const char *digest_hex;
};

#include "../data/shared_cases.inc"

#endif
