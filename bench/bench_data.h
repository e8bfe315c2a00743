// The inputs every benchmark measures: tokens of a given length signed with
// the RFC 8032 TEST 1 key (the key a default build carries), their
// signatures as bytes and as hex text, and plain byte buffers to digest.
// Shared by the native benchmark and the Windows host so that both measure
// the same data.
#ifndef QUORVEL_BENCH_DATA_H
#define QUORVEL_BENCH_DATA_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "monocypher-ed25519.h"

// Token lengths and digest input lengths, in bytes: the one list of them
// (bench/report.py reads them back from the native benchmark's names).
static const size_t kTokenSizes[] = {0, 64, 1024, 64 * 1024, 1024 * 1024};
static const size_t kDigestSizes[] = {0, 64, 1024, 64 * 1024, 1024 * 1024};

struct SignedToken {
    std::string token;      // no NUL inside: the whole string is the message
    uint8_t signature[64];
    char signature_hex[129];
    uint8_t public_key[32];
};

// Printable bytes, so that no NUL ends the token early.
inline std::string MakeToken(size_t length)
{
    std::string token(length, 'x');
    for (size_t i = 0; i < length; i++) {
        token[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return token;
}

inline SignedToken MakeSignedToken(size_t length)
{
    // RFC 8032 section 7.1, TEST 1: a published key, for benchmarks only.
    uint8_t seed[32] = {
        0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
        0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
        0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    uint8_t secret_key[64];
    SignedToken t;
    t.token = MakeToken(length);
    crypto_ed25519_key_pair(secret_key, t.public_key, seed);
    crypto_ed25519_sign(t.signature, secret_key,
                        reinterpret_cast<const uint8_t *>(t.token.data()), length);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 64; i++) {
        t.signature_hex[2 * i] = digits[t.signature[i] >> 4];
        t.signature_hex[2 * i + 1] = digits[t.signature[i] & 15];
    }
    t.signature_hex[128] = '\0';
    return t;
}

inline std::vector<uint8_t> MakeDigestInput(size_t length)
{
    std::vector<uint8_t> data(length + 1);   // +1: data() is never null
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return data;
}

#endif
