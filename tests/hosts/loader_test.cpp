// quorvel.dll as the Windows loader meets it: loaded and unloaded hundreds
// of times; threads started and ended while it is loaded (a thread attach
// and a thread detach notification each) with every answer unchanged; and
// GetProcAddress finding the four functions by name and by ordinal, and
// nothing else.
//
//   loader_test PATH\quorvel.dll
//
// This program loads the DLL itself and does not link its import library,
// so that unloading it really takes it out of the process.
#include <windows.h>

#include <stdio.h>

#include "calls.h"
#include "export_names.h"
#include "threads.h"

namespace {

int failures = 0;

void Check(bool ok, const char *what, const char *detail = "")
{
    if (!ok) {
        printf("FAIL %s %s\n", what, detail);
        failures++;
    }
}

void LoadAndUnloadRepeatedly(const char *path)
{
    const int kTimes = 500;
    for (int i = 0; i < kTimes; i++) {
        HMODULE dll = LoadLibraryA(path);
        if (dll == nullptr) {
            printf("FAIL load %d of %d: error %lu\n", i + 1, kTimes, GetLastError());
            failures++;
            return;
        }
        Check(FreeLibrary(dll) != 0, "FreeLibrary");
        // Gone from the process, so the next load attaches afresh.
        if (GetModuleHandleA("quorvel.dll") != nullptr) {
            printf("FAIL still loaded after unload %d\n", i + 1);
            failures++;
            return;
        }
    }
}

struct Export {
    WORD ordinal;
    const char *name;
};

const Export kExports[] = {
    {1, QV_EXPORT_NAME(Qv_Blake2b_32, 12)},
    {2, QV_EXPORT_NAME(Qv_GetPublicKey32, 4)},
    {3, QV_EXPORT_NAME(Qv_VerifyTokenHex, 8)},
    {4, QV_EXPORT_NAME(Qv_VerifyTokenStr, 8)},
};

// Other spellings of the four (the other bitness's names among them), the
// entry point, and what the DLL carries inside: Monocypher, the C library
// functions, the internal functions.
const char *const kNotExported[] = {
#ifdef _WIN64
    "_Qv_Blake2b_32@12", "_Qv_GetPublicKey32@4", "_Qv_VerifyTokenHex@8", "_Qv_VerifyTokenStr@8",
    "qv_blake2b_32",
#else
    "Qv_Blake2b_32", "Qv_GetPublicKey32", "Qv_VerifyTokenHex", "Qv_VerifyTokenStr",
    "_qv_blake2b_32@12",
#endif
    "Qv_Blake2b_32@12", "_Qv_Blake2b_32", "__Qv_Blake2b_32@12", "Qv_GetPublicKey32@4",
    "Qv_VerifyTokenHex@8", "Qv_VerifyTokenStr@8",
    "DllMain", "_DllMain@12", "DllMain@12", "DllEntryPoint",
    "crypto_ed25519_check", "_crypto_ed25519_check", "crypto_blake2b", "_crypto_blake2b",
    "crypto_eddsa_check", "crypto_sha512", "crypto_wipe",
    "memcpy", "_memcpy", "memmove", "memset", "strlen", "__udivdi3", "__umoddi3",
    "CheckSignature", "HexDigitValue", "BuiltInPublicKey",
};

FARPROC ByName(HMODULE dll, const char *name)
{
    return GetProcAddress(dll, name);
}

FARPROC ByOrdinal(HMODULE dll, WORD ordinal)
{
    return GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
}

void FindsExactlyTheFourFunctions(HMODULE dll)
{
    for (const Export &e : kExports) {
        FARPROC by_name = ByName(dll, e.name);
        Check(by_name != nullptr, "not found by name:", e.name);
        Check(ByOrdinal(dll, e.ordinal) == by_name, "ordinal and name differ:", e.name);
    }
    for (const char *name : kNotExported) {
        Check(ByName(dll, name) == nullptr, "found by name:", name);
    }
    Check(ByOrdinal(dll, 0) == nullptr, "found by ordinal:", "0");
    Check(ByOrdinal(dll, 5) == nullptr, "found by ordinal:", "5");
}

template <typename Function>
void Find(HMODULE dll, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(dll, name)));
}

struct Churn {
    const QuorvelApi *api;
    const std::vector<Call> *calls;
    const std::vector<Answer> *before;
    int round;
    LONG volatile changed;
};

// Each thread makes one call, a different one for each thread.
void OneCall(void *shared, int index)
{
    Churn *churn = static_cast<Churn *>(shared);
    size_t i = (churn->round * 31 + index) % churn->calls->size();
    if (!SameAnswer(MakeCall(*churn->api, (*churn->calls)[i]), (*churn->before)[i])) {
        InterlockedIncrement(&churn->changed);
    }
}

void ThreadsComeAndGo(const QuorvelApi &api)
{
    std::vector<Call> calls = HostCalls();
    FailureLog log = {};
    if (CountWrongAnswers(api, calls, &log) != 0) {
        PrintFailures(log, "loaded by path");
        failures += log.count;
        return;
    }
    std::vector<Answer> before;
    for (const Call &call : calls) before.push_back(MakeCall(api, call));

    Churn churn = {&api, &calls, &before, 0, 0};
    const int kRounds = 25, kThreadsPerRound = 16;
    for (churn.round = 0; churn.round < kRounds; churn.round++) {
        if (!RunThreads(kThreadsPerRound, 0, OneCall, &churn)) {
            Check(false, "cannot start threads");
            return;
        }
    }
    Check(churn.changed == 0, "an answer changed on a new thread");

    for (size_t i = 0; i < calls.size(); i++) {
        Check(SameAnswer(MakeCall(api, calls[i]), before[i]),
              "answer changed after threads came and went:", calls[i].name);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: loader_test PATH\\quorvel.dll\n");
        return 2;
    }
    const char *path = argv[1];
    LoadAndUnloadRepeatedly(path);

    HMODULE dll = LoadLibraryA(path);
    if (dll == nullptr) {
        printf("FAIL cannot load %s (error %lu)\n", path, GetLastError());
        return 1;
    }
    FindsExactlyTheFourFunctions(dll);
    QuorvelApi api;
    Find(dll, QV_EXPORT_NAME(Qv_Blake2b_32, 12), &api.blake2b_32);
    Find(dll, QV_EXPORT_NAME(Qv_GetPublicKey32, 4), &api.get_public_key_32);
    Find(dll, QV_EXPORT_NAME(Qv_VerifyTokenHex, 8), &api.verify_token_hex);
    Find(dll, QV_EXPORT_NAME(Qv_VerifyTokenStr, 8), &api.verify_token_str);
    if (api.blake2b_32 && api.get_public_key_32 && api.verify_token_hex && api.verify_token_str) {
        ThreadsComeAndGo(api);
    }
    Check(FreeLibrary(dll) != 0, "final FreeLibrary");

    printf("%s: %d failure(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}
