// Threads for the host tests, the same on Linux (POSIX threads) and on
// Windows (CreateThread), so that one test source serves libquorvel.so and
// quorvel.dll.
#ifndef QUORVEL_TESTS_THREADS_H
#define QUORVEL_TESTS_THREADS_H

#include <stddef.h>

typedef void (*ThreadBody)(void *shared, int index);

// Runs body(shared, i) for i = 0 .. count-1, each on a new thread, and
// waits for all of them. stack_size 0 takes the system's default; otherwise
// it is the thread's stack size (POSIX) or stack reservation (Windows).
// Returns false if a thread could not be started.
bool RunThreads(int count, size_t stack_size, ThreadBody body, void *shared);

#endif
