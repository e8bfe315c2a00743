// Runs every call of the host list on a thread with a 16 KiB stack and
// checks the answers: a host may call from any thread, however small its
// stack. (The measured figures are in docs/dll.md; stack_usage.cpp makes
// them.)
//
// Natively the thread gets a 16 KiB stack, the least POSIX threads allow
// here. Windows reserves at least 64 KiB for a thread's stack, and Wine
// 1 MiB, so there the thread makes a page 16 KiB below its own frame
// inaccessible: a call that goes deeper faults and ends the program.
#include <stdio.h>

#include "calls.h"
#include "threads.h"

#ifdef _WIN32
#include <malloc.h>
#include <windows.h>
#endif

namespace {

const size_t kStackBytes = 16 * 1024;

struct Run {
    const std::vector<Call> *calls;
    FailureLog log;
    bool limited;
};

#ifdef _WIN32

const uintptr_t kPage = 4096;

// Touches the stack down to `depth` bytes below the caller, so that Windows
// commits those pages (it grows a stack one guard page at a time).
__attribute__((noinline)) void CommitStack(size_t depth)
{
    volatile unsigned char *area = static_cast<unsigned char *>(alloca(depth));
    for (size_t i = depth; i >= kPage; i -= kPage) area[i - 1] = 0;
    area[0] = 0;
}

// Makes the page below the first page boundary at most `bytes` under
// `frame` inaccessible. Returns that page, or 0 if it could not be done.
uintptr_t FenceStack(uintptr_t frame, size_t bytes)
{
    uintptr_t limit = (frame - bytes + kPage - 1) & ~(kPage - 1);
    CommitStack(bytes + 2 * kPage);
    DWORD old;
    if (!VirtualProtect(reinterpret_cast<void *>(limit - kPage), kPage, PAGE_NOACCESS, &old)) {
        return 0;
    }
    return limit - kPage;
}

void RemoveFence(uintptr_t fence)
{
    DWORD old;
    VirtualProtect(reinterpret_cast<void *>(fence), kPage, PAGE_READWRITE, &old);
}

void CheckOnSmallStack(void *shared, int)
{
    Run *run = static_cast<Run *>(shared);
    volatile unsigned char here = 0;
    uintptr_t fence = FenceStack(reinterpret_cast<uintptr_t>(&here), kStackBytes);
    run->limited = fence != 0;
    if (!run->limited) return;
    CountWrongAnswers(LinkedApi(), *run->calls, &run->log);
    RemoveFence(fence);
}

const size_t kThreadStack = 64 * 1024;

#else

void CheckOnSmallStack(void *shared, int)
{
    Run *run = static_cast<Run *>(shared);
    run->limited = true;
    CountWrongAnswers(LinkedApi(), *run->calls, &run->log);
}

const size_t kThreadStack = kStackBytes;

#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

int main()
{
    // Sanitizers widen every frame: the limit holds for the plain build.
    printf("SKIP: small stacks are not checked in a sanitizer build\n");
    return 77;
}

#else

int main()
{
    std::vector<Call> calls = HostCalls();
    Run run = {&calls, {}, false};
    if (!RunThreads(1, kThreadStack, CheckOnSmallStack, &run)) {
        printf("FAIL: cannot start a thread with a %lu-byte stack\n",
               static_cast<unsigned long>(kThreadStack));
        return 1;
    }
    if (!run.limited) {
        printf("FAIL: cannot limit the thread's stack\n");
        return 1;
    }
    PrintFailures(run.log, "small stack");
    printf("%s: %lu calls on a %lu-byte stack, %d wrong\n", run.log.count == 0 ? "PASS" : "FAIL",
           static_cast<unsigned long>(calls.size()), static_cast<unsigned long>(kStackBytes),
           run.log.count);
    return run.log.count == 0 ? 0 : 1;
}

#endif
