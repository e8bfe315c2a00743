// Many threads call all four functions at once, thousands of times each,
// over the whole host list (valid and invalid tokens, hex texts, digests,
// refusals). Every answer must equal the one the same call got on a single
// thread, which itself must be the expected one.
//
//   concurrency_test [threads [calls-per-thread]]   (default 8 and 2000)
//
// Built natively, for Windows (quorvel.dll under Wine) and for
// ThreadSanitizer (the tsan preset).
#include <stdio.h>
#include <stdlib.h>

#include "calls.h"
#include "threads.h"

namespace {

const int kMaxThreads = 64;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// A sanitizer makes each call many times slower, and needs no collision in
// time to report a fault: ThreadSanitizer reports any two accesses not
// ordered by synchronisation. A few passes over the list are enough.
const int kDefaultCallsPerThread = 250;
#else
const int kDefaultCallsPerThread = 2000;
#endif

struct Work {
    const std::vector<Call> *calls;
    const std::vector<Answer> *single_threaded;
    int threads;
    int calls_per_thread;
    int wrong[kMaxThreads];  // one slot per thread, read after they end
};

void CallEverything(void *shared, int index)
{
    Work *work = static_cast<Work *>(shared);
    const std::vector<Call> &calls = *work->calls;
    // Each starts at another place in the list, so that different
    // functions and inputs overlap.
    size_t next = index * calls.size() / work->threads;
    int wrong = 0;
    for (int i = 0; i < work->calls_per_thread; i++) {
        Answer answer = MakeCall(LinkedLibrary(), calls[next]);
        if (!SameAnswer(answer, (*work->single_threaded)[next])) wrong++;
        next = (next + 1) % calls.size();
    }
    work->wrong[index] = wrong;
}

}  // namespace

int main(int argc, char **argv)
{
    int threads = argc > 1 ? atoi(argv[1]) : 8;
    int calls_per_thread = argc > 2 ? atoi(argv[2]) : kDefaultCallsPerThread;
    if (threads < 2 || threads > kMaxThreads || calls_per_thread < 1) {
        fprintf(stderr, "usage: concurrency_test [threads (2-%d) [calls-per-thread]]\n",
                kMaxThreads);
        return 2;
    }

    std::vector<Call> calls = HostCalls();
    FailureLog log = {};
    if (CountWrongAnswers(LinkedLibrary(), calls, &log) != 0) {
        PrintFailures(log, "single thread");
        return 1;
    }
    std::vector<Answer> single_threaded;
    for (const Call &call : calls) single_threaded.push_back(MakeCall(LinkedLibrary(), call));

    Work work;
    work.calls = &calls;
    work.single_threaded = &single_threaded;
    work.threads = threads;
    work.calls_per_thread = calls_per_thread;
    if (!RunThreads(threads, 0, CallEverything, &work)) {
        printf("FAIL: cannot start %d threads\n", threads);
        return 1;
    }
    int wrong = 0;
    for (int i = 0; i < threads; i++) wrong += work.wrong[i];
    printf("%s: %d threads x %d calls, %d answers differ from a single thread's\n",
           wrong == 0 ? "PASS" : "FAIL", threads, calls_per_thread, wrong);
    return wrong == 0 ? 0 : 1;
}
