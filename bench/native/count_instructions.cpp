// One call of each kind, counted alone by callgrind: the stable figure on a
// noisy machine. Run as
//   valgrind --tool=callgrind --collect-atstart=no quorvel_count
// and each call's instruction count lands in its own dump, named by its
// label (callgrind.out.<pid>.<n>, "desc: Trigger: Client Request: <label>").
// Outside valgrind the requests do nothing and the program just checks that
// every call gives the expected answer.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_data.h"
#include "monocypher.h"
#include "quorvel.h"

namespace {

int failures = 0;

// The first call binds the export's PLT entry and warms the caches; the
// second is the one counted.
template <typename Call>
void Count(const std::string &label, Call call)
{
    if (call() != 1) {
        fprintf(stderr, "%s: unexpected answer\n", label.c_str());
        failures++;
    }
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    volatile int answer = call();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
    (void)answer;
}

void CountVerify(size_t length)
{
    const SignedToken t = MakeSignedToken(length);
    const uint8_t *message = reinterpret_cast<const uint8_t *>(t.token.data());
    const char *token = t.token.c_str();
    std::string size = "/" + std::to_string(length);
    Count("verify/monocypher" + size, [&] {
        return crypto_ed25519_check(t.signature, t.public_key, message, length) == 0 ? 1 : 0;
    });
    Count("verify/quorvel_str" + size, [&] { return Qv_VerifyTokenStr(token, t.signature); });
    Count("verify/quorvel_hex" + size, [&] { return Qv_VerifyTokenHex(token, t.signature_hex); });
}

void CheckDigest(const std::string &label, const uint8_t out[32], const uint8_t expected[32])
{
    if (memcmp(out, expected, 32) != 0) {
        fprintf(stderr, "%s: wrong digest\n", label.c_str());
        failures++;
    }
}

void CountDigest(size_t length)
{
    const std::vector<uint8_t> data = MakeDigestInput(length);
    uint8_t expected[32], out[32];
    crypto_blake2b(expected, 32, data.data(), length);
    std::string size = "/" + std::to_string(length);
    Count("blake2b-256/monocypher" + size, [&] {
        crypto_blake2b(out, 32, data.data(), length);
        return 1;
    });
    Count("blake2b-256/quorvel" + size, [&] {
        return Qv_Blake2b_32(data.data(), static_cast<int32_t>(length), out);
    });
    CheckDigest("blake2b-256/quorvel" + size, out, expected);
}

}  // namespace

int main()
{
    for (size_t length : kTokenSizes) {
        CountVerify(length);
    }
    for (size_t length : kDigestSizes) {
        CountDigest(length);
    }
    return failures == 0 ? 0 : 1;
}
