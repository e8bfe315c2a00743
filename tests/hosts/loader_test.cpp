// quorvel.dll as the Windows loader meets it: loaded and unloaded hundreds
// of times; threads started and ended while it is loaded (a thread attach
// and a thread detach notification each) with every answer unchanged; and
// GetProcAddress finding the four functions by name and by the same
// ordinal. (That the DLL exports these four and nothing else is
// tests/build_checks/check_dll_tables.py's, which reads its table.)
//
//   loader_test PATH\quorvel.dll
//
// This program loads the DLL itself and does not link its import library,
// so that unloading it really takes it out of the process.
#include <windows.h>

#include <stdio.h>

#include "bind.h"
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

FARPROC ByName(HMODULE dll, const char *name)
{
    return GetProcAddress(dll, name);
}

FARPROC ByOrdinal(HMODULE dll, WORD ordinal)
{
    return GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
}

void FindsTheFourFunctionsByNameAndOrdinal(HMODULE dll)
{
    for (const QuorvelExport &e : kQuorvelExports) {
        FARPROC by_name = ByName(dll, e.name);
        Check(by_name != nullptr, "not found by name:", e.name);
        Check(ByOrdinal(dll, static_cast<WORD>(e.ordinal)) == by_name,
              "ordinal and name differ:", e.name);
    }
    // lld-link 14 starts the ordinal table at 0: the loader must take that
    // empty slot as no export.
    Check(ByOrdinal(dll, 0) == nullptr, "found by ordinal:", "0");
    Check(ByOrdinal(dll, 5) == nullptr, "found by ordinal:", "5");
}

struct Churn {
    const QuorvelLibrary *library;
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
    if (!SameAnswer(MakeCall(*churn->library, (*churn->calls)[i]), (*churn->before)[i])) {
        InterlockedIncrement(&churn->changed);
    }
}

void ThreadsComeAndGo(const QuorvelLibrary &library)
{
    std::vector<Call> calls = HostCalls();
    FailureLog log = {};
    if (CountWrongAnswers(library, calls, &log) != 0) {
        PrintFailures(log, "loaded by path");
        failures += log.count;
        return;
    }
    std::vector<Answer> before;
    for (const Call &call : calls) before.push_back(MakeCall(library, call));

    Churn churn = {&library, &calls, &before, 0, 0};
    const int kRounds = 25, kThreadsPerRound = 16;
    for (churn.round = 0; churn.round < kRounds; churn.round++) {
        if (!RunThreads(kThreadsPerRound, 0, OneCall, &churn)) {
            Check(false, "cannot start threads");
            return;
        }
    }
    Check(churn.changed == 0, "an answer changed on a new thread");

    for (size_t i = 0; i < calls.size(); i++) {
        Check(SameAnswer(MakeCall(library, calls[i]), before[i]),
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
    FindsTheFourFunctionsByNameAndOrdinal(dll);
    QuorvelLibrary library;
    if (BindQuorvelDll(dll, &library)) ThreadsComeAndGo(library);
    Check(FreeLibrary(dll) != 0, "final FreeLibrary");

    printf("%s: %d failure(s)\n", failures == 0 ? "PASS" : "FAIL", failures);
    return failures == 0 ? 0 : 1;
}
