// Native benchmarks, Google Benchmark. Every figure is paired with the raw
// Monocypher call on the same data in the same run:
//   verify/<impl>/<token bytes>      Qv_VerifyTokenStr, Qv_VerifyTokenHex,
//                                    crypto_ed25519_check, libsodium, OpenSSL
//   blake2b-256/<impl>/<bytes>       Qv_Blake2b_32, crypto_blake2b, libsodium
//   blake2b-512/<impl>/<bytes>       OpenSSL offers no 32-byte BLAKE2b, so it
//                                    is set against Monocypher's 64-byte one
//   threads/verify/<impl>/64         calls per second with 1 and 2 threads
//   paired/<kind>/<impl>/<bytes>     an export or another library's call and
//                                    raw Monocypher's in alternation; the
//                                    counter ratio_to_raw
// The exports come from libquorvel.so; the raw calls from the `monocypher`
// static library that libquorvel.so is linked from, so both run the same
// machine code.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <string>

#include "bench_data.h"
#include "monocypher.h"
#include "quorvel.h"

namespace {

std::map<size_t, SignedToken> tokens;
std::map<size_t, std::vector<uint8_t>> digest_inputs;
EVP_PKEY *openssl_key = nullptr;

// --- Verification: 1 when the signature is valid --------------------------

int VerifyMonocypher(const SignedToken &t)
{
    const uint8_t *message = reinterpret_cast<const uint8_t *>(t.token.data());
    return crypto_ed25519_check(t.signature, t.public_key, message, t.token.size()) == 0;
}

int VerifyQuorvelStr(const SignedToken &t)
{
    return Qv_VerifyTokenStr(t.token.c_str(), t.signature);
}

int VerifyQuorvelHex(const SignedToken &t)
{
    return Qv_VerifyTokenHex(t.token.c_str(), t.signature_hex);
}

int VerifyLibsodium(const SignedToken &t)
{
    const uint8_t *message = reinterpret_cast<const uint8_t *>(t.token.data());
    return crypto_sign_verify_detached(t.signature, message, t.token.size(),
                                       t.public_key) == 0;
}

// As a user would: the key decoded once, a fresh context for each check.
int VerifyOpenssl(const SignedToken &t)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int ok = ctx != nullptr
          && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, openssl_key) == 1
          && EVP_DigestVerify(ctx, t.signature, 64,
                              reinterpret_cast<const uint8_t *>(t.token.data()),
                              t.token.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

typedef int (*VerifyFn)(const SignedToken &);

void RunVerify(benchmark::State &state, VerifyFn verify, size_t length)
{
    const SignedToken &t = tokens.at(length);
    if (verify(t) != 1) {
        state.SkipWithError("valid signature refused: is the library built with the test key?");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(verify(t));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

// --- Digests: each writes `size` bytes to out ------------------------------

void DigestMonocypher(uint8_t *out, size_t size, const uint8_t *data, size_t length)
{
    crypto_blake2b(out, size, data, length);
}

void DigestQuorvel(uint8_t *out, size_t, const uint8_t *data, size_t length)
{
    Qv_Blake2b_32(data, static_cast<int32_t>(length), out);
}

void DigestLibsodium(uint8_t *out, size_t size, const uint8_t *data, size_t length)
{
    crypto_generichash(out, size, data, length, nullptr, 0);
}

void DigestOpenssl(uint8_t *out, size_t, const uint8_t *data, size_t length)
{
    EVP_Digest(data, length, out, nullptr, EVP_blake2b512(), nullptr);
}

typedef void (*DigestFn)(uint8_t *, size_t, const uint8_t *, size_t);

void RunDigest(benchmark::State &state, DigestFn digest, size_t size, size_t length)
{
    const uint8_t *data = digest_inputs.at(length).data();
    uint8_t out[64], expected[64];
    digest(out, size, data, length);
    crypto_blake2b(expected, size, data, length);
    if (memcmp(out, expected, size) != 0) {
        state.SkipWithError("digest differs from Monocypher's");
        return;
    }
    for (auto _ : state) {
        digest(out, size, data, length);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}

// --- Export against raw call, in alternation ------------------------------

// Separate benchmarks run seconds apart, and on a shared machine their times
// drift by more than the 1% we look for. Here each iteration times a batch of
// raw calls and a batch of export calls back to back (in alternating order),
// so a drift hits both; the median of the per-iteration ratios is the figure.
// The clock is the thread's CPU time, which leaves out time spent preempted.
typedef std::function<int()> Call;

double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double SecondsForBatch(const Call &call, int batch)
{
    double start = ThreadSeconds();
    for (int i = 0; i < batch; i++) {
        benchmark::DoNotOptimize(call());
    }
    return ThreadSeconds() - start;
}

void RunPaired(benchmark::State &state, Call raw, Call ours)
{
    if (raw() != 1 || ours() != 1) {
        state.SkipWithError("wrong answer: is the library built with the test key?");
        return;
    }
    // A batch long enough (20 µs) that the clock's cost does not matter.
    double once = SecondsForBatch(raw, 1);
    int batch = std::max(1, static_cast<int>(20e-6 / std::max(once, 1e-9)));
    std::vector<double> ratios;
    bool ours_first = false;
    for (auto _ : state) {
        double t_ours, t_raw;
        if (ours_first) {
            t_ours = SecondsForBatch(ours, batch);
            t_raw = SecondsForBatch(raw, batch);
        } else {
            t_raw = SecondsForBatch(raw, batch);
            t_ours = SecondsForBatch(ours, batch);
        }
        ratios.push_back(t_ours / t_raw);
        ours_first = !ours_first;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_to_raw"] = ratios[ratios.size() / 2];
    state.counters["batch"] = batch;
}

// A digest call for RunPaired: `size` bytes of digest of `length` bytes.
Call DigestCall(DigestFn digest, size_t size, const uint8_t *data, size_t length)
{
    return [=] {
        uint8_t out[64];
        digest(out, size, data, length);
        benchmark::DoNotOptimize(out);
        return 1;
    };
}

// The exports and the other libraries, each against raw Monocypher.
void RegisterPaired(const std::vector<std::pair<const char *, VerifyFn>> &verifiers)
{
    for (size_t length : kTokenSizes) {
        const SignedToken *t = &tokens.at(length);
        Call raw = [t] { return VerifyMonocypher(*t); };
        for (const auto &v : verifiers) {
            VerifyFn fn = v.second;
            if (fn == VerifyMonocypher) continue;
            std::string name = "paired/verify/" + std::string(v.first) + "/" + std::to_string(length);
            benchmark::RegisterBenchmark(name.c_str(), RunPaired, raw, Call([t, fn] { return fn(*t); }));
        }
    }
    const struct { const char *name; DigestFn fn; size_t size; } digests[] = {
        {"blake2b-256/quorvel", DigestQuorvel, 32},
        {"blake2b-256/libsodium", DigestLibsodium, 32},
        {"blake2b-512/openssl", DigestOpenssl, 64},
    };
    for (size_t length : kDigestSizes) {
        const uint8_t *data = digest_inputs.at(length).data();
        for (const auto &d : digests) {
            std::string name = "paired/" + std::string(d.name) + "/" + std::to_string(length);
            benchmark::RegisterBenchmark(name.c_str(), RunPaired,
                                         DigestCall(DigestMonocypher, d.size, data, length),
                                         DigestCall(d.fn, d.size, data, length));
        }
    }
}

void RegisterAll()
{
    const std::vector<std::pair<const char *, VerifyFn>> verifiers = {
        {"monocypher", VerifyMonocypher},
        {"quorvel_str", VerifyQuorvelStr},
        {"quorvel_hex", VerifyQuorvelHex},
        {"libsodium", VerifyLibsodium},
        {"openssl", VerifyOpenssl},
    };
    for (size_t length : kTokenSizes) {
        for (const auto &v : verifiers) {
            std::string name = "verify/" + std::string(v.first) + "/" + std::to_string(length);
            benchmark::RegisterBenchmark(name.c_str(), RunVerify, v.second, length);
        }
    }

    const struct { const char *name; DigestFn fn; size_t size; } digests[] = {
        {"blake2b-256/monocypher", DigestMonocypher, 32},
        {"blake2b-256/quorvel", DigestQuorvel, 32},
        {"blake2b-256/libsodium", DigestLibsodium, 32},
        {"blake2b-512/monocypher", DigestMonocypher, 64},
        {"blake2b-512/openssl", DigestOpenssl, 64},
    };
    for (size_t length : kDigestSizes) {
        for (const auto &d : digests) {
            std::string name = std::string(d.name) + "/" + std::to_string(length);
            benchmark::RegisterBenchmark(name.c_str(), RunDigest, d.fn, d.size, length);
        }
    }

    for (const auto &v : verifiers) {
        if (v.second != VerifyMonocypher && v.second != VerifyQuorvelStr) continue;
        std::string name = "threads/verify/" + std::string(v.first) + "/64";
        benchmark::RegisterBenchmark(name.c_str(), RunVerify, v.second, size_t{64})
            ->Threads(1)->Threads(2)->UseRealTime();
    }
    RegisterPaired(verifiers);
}

}  // namespace

int main(int argc, char **argv)
{
    if (sodium_init() < 0) {
        return 1;
    }
    for (size_t length : kTokenSizes) {
        tokens.emplace(length, MakeSignedToken(length));
    }
    for (size_t length : kDigestSizes) {
        digest_inputs.emplace(length, MakeDigestInput(length));
    }
    const SignedToken &any = tokens.begin()->second;
    openssl_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, any.public_key, 32);
    if (openssl_key == nullptr) {
        return 1;
    }

    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::AddCustomContext("compiler", "gcc " __VERSION__);
    benchmark::AddCustomContext("monocypher_flags", QUORVEL_BENCH_MONOCYPHER_FLAGS);
    benchmark::AddCustomContext("libsodium", sodium_version_string());
    benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    EVP_PKEY_free(openssl_key);
    return 0;
}
