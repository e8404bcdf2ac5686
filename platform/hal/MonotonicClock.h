// The monotonic clock, in nanoseconds: the host time of every backend's
// cycles, and the clock of their waits and timeouts.
//
// Threads: any. Real-time: yes (no lock, no allocation).
#ifndef PLATFORM_HAL_MONOTONICCLOCK_H
#define PLATFORM_HAL_MONOTONICCLOCK_H

#include <stdint.h>
#include <time.h>

inline uint64_t MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

#endif
