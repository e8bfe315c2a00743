/*
 * Runs one body on a number of threads at once, over Win32 threads or pthreads, and returns when
 * those that started have ended. Each thread gets the shared pointer and its own index from a
 * Start record that RunThreads keeps alive until then. A false result can still mean that some
 * bodies ran.
 */
#include "threads.h"

#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

struct Start {
    ThreadBody body;
    void *shared;
    int index;
};

#ifdef _WIN32

DWORD WINAPI ThreadMain(LPVOID arg)
{
    const Start *start = static_cast<const Start *>(arg);
    start->body(start->shared, start->index);
    return 0;
}

#else

void *ThreadMain(void *arg)
{
    const Start *start = static_cast<const Start *>(arg);
    start->body(start->shared, start->index);
    return nullptr;
}

#endif

}  // namespace

#ifdef _WIN32

bool RunThreads(int count, size_t stack_size, ThreadBody body, void *shared)
{
    // Full size from the start: growing the vector would move records that running threads read.
    std::vector<Start> starts(count);
    std::vector<HANDLE> threads;
    // Without this flag CreateThread takes stack_size as the initial commit, not the reservation.
    DWORD flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
    for (int i = 0; i < count; i++) {
        starts[i] = {body, shared, i};
        HANDLE thread = CreateThread(nullptr, stack_size, ThreadMain, &starts[i], flags, nullptr);
        if (thread == nullptr) break;
        threads.push_back(thread);
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return static_cast<int>(threads.size()) == count;
}

#else

bool RunThreads(int count, size_t stack_size, ThreadBody body, void *shared)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A size below the system's minimum is refused, and then no thread starts.
    bool ok = stack_size == 0 || pthread_attr_setstacksize(&attr, stack_size) == 0;
    std::vector<Start> starts(count);
    std::vector<pthread_t> threads;
    for (int i = 0; ok && i < count; i++) {
        starts[i] = {body, shared, i};
        pthread_t thread;
        ok = pthread_create(&thread, &attr, ThreadMain, &starts[i]) == 0;
        if (ok) threads.push_back(thread);
    }
    // Also after a failed start: if the fifth fails, four still use starts and shared.
    for (pthread_t thread : threads) {
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attr);
    return ok;
}

#endif
