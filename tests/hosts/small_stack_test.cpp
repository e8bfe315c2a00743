// Runs every call of the host list on a thread with a 16 KiB stack and
// checks the answers: a host may call from any thread, however small its
// stack. (How much each function uses: docs/stack-usage.md, written by
// `make stack-usage`.) A call that needs more stack faults and ends the
// program.
//
// Natively the thread runs on a 16 KiB stack of its own with 64 KiB of
// inaccessible memory below, so that even a frame large enough to jump a
// single guard page faults. Windows reserves at least 64 KiB for a thread's
// stack, and Wine 1 MiB, so there the thread makes the page below the first
// page boundary within 16 KiB under its own frame inaccessible; Windows
// code touches a large frame page by page (__chkstk), so one page is
// enough.
#include <stdio.h>

#include "calls.h"

#ifdef _WIN32
#include <malloc.h>
#include <windows.h>

#include "threads.h"
#else
#include <pthread.h>
#include <sys/mman.h>
#endif

namespace {

const size_t kStackBytes = 16 * 1024;
const uintptr_t kPage = 4096;

struct Run {
    const std::vector<Call> *calls;
    FailureLog log;
    bool ran;
};

#ifdef _WIN32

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

void CheckOnFencedStack(void *shared, int)
{
    Run *run = static_cast<Run *>(shared);
    volatile unsigned char here = 0;
    uintptr_t fence = FenceStack(reinterpret_cast<uintptr_t>(&here), kStackBytes);
    if (fence == 0) return;
    CountWrongAnswers(LinkedLibrary(), *run->calls, &run->log);
    DWORD old;
    VirtualProtect(reinterpret_cast<void *>(fence), kPage, PAGE_READWRITE, &old);
    run->ran = true;
}

bool RunOnSmallStack(Run *run)
{
    return RunThreads(1, 64 * 1024, CheckOnFencedStack, run);
}

#else

void *CheckOnThisStack(void *shared)
{
    Run *run = static_cast<Run *>(shared);
    CountWrongAnswers(LinkedLibrary(), *run->calls, &run->log);
    run->ran = true;
    return nullptr;
}

bool RunOnSmallStack(Run *run)
{
    const size_t below = 64 * 1024;
    void *region = mmap(nullptr, below + kStackBytes, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    char *stack = static_cast<char *>(region) + below;
    pthread_attr_t attr;
    pthread_t thread;
    bool ok = mprotect(stack, kStackBytes, PROT_READ | PROT_WRITE) == 0 &&
              pthread_attr_init(&attr) == 0 &&
              pthread_attr_setstack(&attr, stack, kStackBytes) == 0 &&
              pthread_create(&thread, &attr, CheckOnThisStack, run) == 0;
    if (ok) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    munmap(region, below + kStackBytes);
    return ok;
}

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
    if (!RunOnSmallStack(&run) || !run.ran) {
        printf("FAIL: cannot run a thread on a %lu-byte stack\n",
               static_cast<unsigned long>(kStackBytes));
        return 1;
    }
    PrintFailures(run.log, "small stack");
    printf("%s: %lu calls on a %lu-byte stack, %d wrong\n", run.log.count == 0 ? "PASS" : "FAIL",
           static_cast<unsigned long>(calls.size()), static_cast<unsigned long>(kStackBytes),
           run.log.count);
    return run.log.count == 0 ? 0 : 1;
}

#endif
