// Benchmarks quorvel.dll as a Windows host meets it: loaded by path, the
// exports found by their names (decorated on 32-bit Windows, plain on x64).
// Each export is set against raw Monocypher built into this program for
// the same machine (i686 or x64) from the same `monocypher` target the DLL
// links.
//
//   dll_bench [--quick | --rounds=N] [LABEL=]PATH\quorvel.dll...
//
// With several DLLs (builds of the library with different compiler flags)
// all are measured in the same rounds. Prints one JSON object per line:
//   {"case":"verify/64","impl":"O3/quorvel_str","ns_per_call":...,"ratio":...}
// (the impl carries no label for a DLL given without one).
// A round times one short batch of calls of each contestant, in an order
// that rotates from round to round. On a machine shared with other work the
// noise only ever adds time (the batch was preempted, another process took
// the cache), so each contestant's figure is its fastest round, and the
// ratio is that over raw Monocypher's fastest round.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bind.h"
#include "monocypher.h"

namespace {

struct Dll {
    std::string label;
    QuorvelLibrary library;
};

// One contestant of a case: a name and a call that answers 1 when right.
struct Contestant {
    std::string name;
    int (*call)(const void *context);
    const void *context;
    std::vector<double> ns_per_call;
};

struct VerifyArgs {
    const SignedToken *token;
    const Dll *dll;
};

struct DigestArgs {
    const std::vector<uint8_t> *data;
    size_t length;
    const Dll *dll;
    uint8_t *expected;
};

int rounds = 61;
double batch_seconds = 0.002;

double Now()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

int VerifyRaw(const void *p)
{
    const SignedToken &t = *static_cast<const VerifyArgs *>(p)->token;
    const uint8_t *message = reinterpret_cast<const uint8_t *>(t.token.data());
    return crypto_ed25519_check(t.signature, t.public_key, message, t.token.size()) == 0;
}

int VerifyStr(const void *p)
{
    const VerifyArgs &a = *static_cast<const VerifyArgs *>(p);
    return a.dll->library.verify_token_str(a.token->token.c_str(), a.token->signature);
}

int VerifyHex(const void *p)
{
    const VerifyArgs &a = *static_cast<const VerifyArgs *>(p);
    return a.dll->library.verify_token_hex(a.token->token.c_str(), a.token->signature_hex);
}

int DigestRaw(const void *p)
{
    const DigestArgs &a = *static_cast<const DigestArgs *>(p);
    uint8_t out[32];
    crypto_blake2b(out, 32, a.data->data(), a.length);
    return memcmp(out, a.expected, 32) == 0;
}

int DigestExport(const void *p)
{
    const DigestArgs &a = *static_cast<const DigestArgs *>(p);
    uint8_t out[32];
    return a.dll->library.blake2b_32(a.data->data(), static_cast<int32_t>(a.length), out) == 1
        && memcmp(out, a.expected, 32) == 0;
}

// Seconds per call over a batch of n calls.
double TimeBatch(const Contestant &c, long n)
{
    double start = Now();
    for (long i = 0; i < n; i++) {
        c.call(c.context);
    }
    return (Now() - start) / static_cast<double>(n);
}

double Fastest(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the contestants in rotating order and prints each one's median.
bool RunCase(const std::string &name, std::vector<Contestant> &contestants)
{
    for (const Contestant &c : contestants) {
        if (c.call(c.context) != 1) {
            fprintf(stderr, "%s: %s gives a wrong answer (is the DLL built with the test key?)\n",
                    name.c_str(), c.name.c_str());
            return false;
        }
    }
    long n = 1;
    double once = TimeBatch(contestants[0], 1);
    if (once > 0 && once < batch_seconds) n = static_cast<long>(batch_seconds / once);
    for (int round = 0; round < rounds; round++) {
        for (size_t k = 0; k < contestants.size(); k++) {
            Contestant &c = contestants[(round + k) % contestants.size()];
            c.ns_per_call.push_back(TimeBatch(c, n) * 1e9);
        }
    }
    double raw = Fastest(contestants[0].ns_per_call);
    for (const Contestant &c : contestants) {
        double fastest = Fastest(c.ns_per_call);
        printf("{\"case\":\"%s\",\"impl\":\"%s\",\"ns_per_call\":%.1f,\"ratio\":%.5f,"
               "\"median_ns\":%.1f,\"calls_per_batch\":%ld,\"rounds\":%d}\n",
               name.c_str(), c.name.c_str(), fastest, fastest / raw, Median(c.ns_per_call),
               n, rounds);
    }
    fflush(stdout);
    return true;
}

bool LoadDll(const char *argument, Dll &dll)
{
    const char *path = strchr(argument, '=');
    dll.label = path ? std::string(argument, path - argument) + "/" : "";
    path = path ? path + 1 : argument;
    HMODULE module = LoadLibraryA(path);
    if (module == nullptr) {
        fprintf(stderr, "cannot load %s (error %lu)\n", path, GetLastError());
        return false;
    }
    if (!BindQuorvelDll(module, &dll.library)) {
        fprintf(stderr, "an export is missing from %s\n", path);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Dll> dlls;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0) {
            rounds = 1;
            batch_seconds = 0;
            continue;
        }
        if (strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, atoi(argv[i] + 9));
            continue;
        }
        Dll dll;
        if (!LoadDll(argv[i], dll)) return 100;
        dlls.push_back(dll);
    }
    if (dlls.empty()) {
        fprintf(stderr, "usage: dll_bench [--quick | --rounds=N] [LABEL=]PATH\\quorvel.dll...\n");
        return 100;
    }
    printf("{\"context\":{\"compiler\":\"gcc %s\",\"monocypher_flags\":\"%s\"}}\n",
           __VERSION__, QUORVEL_BENCH_MONOCYPHER_FLAGS);

    bool ok = true;
    for (size_t length : kTokenSizes) {
        SignedToken token = MakeSignedToken(length);
        std::vector<VerifyArgs> args(1 + dlls.size());
        std::vector<Contestant> contestants;
        args[0] = {&token, nullptr};
        contestants.push_back({"monocypher", VerifyRaw, &args[0], {}});
        for (size_t d = 0; d < dlls.size(); d++) {
            args[d + 1] = {&token, &dlls[d]};
            contestants.push_back({dlls[d].label + "quorvel_str", VerifyStr, &args[d + 1], {}});
            contestants.push_back({dlls[d].label + "quorvel_hex", VerifyHex, &args[d + 1], {}});
        }
        ok = RunCase("verify/" + std::to_string(length), contestants) && ok;
    }
    for (size_t length : kDigestSizes) {
        std::vector<uint8_t> data = MakeDigestInput(length);
        uint8_t expected[32];
        crypto_blake2b(expected, 32, data.data(), length);
        std::vector<DigestArgs> args(1 + dlls.size());
        std::vector<Contestant> contestants;
        args[0] = {&data, length, nullptr, expected};
        contestants.push_back({"monocypher", DigestRaw, &args[0], {}});
        for (size_t d = 0; d < dlls.size(); d++) {
            args[d + 1] = {&data, length, &dlls[d], expected};
            contestants.push_back({dlls[d].label + "quorvel", DigestExport, &args[d + 1], {}});
        }
        ok = RunCase("blake2b-256/" + std::to_string(length), contestants) && ok;
    }
    return ok ? 0 : 1;
}
