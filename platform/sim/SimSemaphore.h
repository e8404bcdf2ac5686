// The kernel's counting semaphores, as the simulated world offers them, and
// the bookkeeping that lets a test wait until every thread that waits on a
// semaphore has nothing left to take (SimWorldWaitIdle).
//
// All semaphores share one registry mutex. semaphore_signal takes it only
// for the few instructions that raise the count and wake a waiter; it never
// allocates. The real platform's signal is a kernel call that a real-time
// thread may make; this short lock is the simulation's stand-in for it.
//
// A thread counts as a waiter of a semaphore from its first semaphore_wait
// on it until the thread ends or the semaphore is destroyed. A semaphore is
// idle when every one of its waiters is blocked in semaphore_wait and its
// count is 0, or when its count is above 0 but every thread that waited on
// it has ended. (A semaphore that was signalled but never waited on is busy:
// its first waiter may just not have got to its first wait.)
//
// Threads: any. Real-time: semaphore_signal only.
#ifndef PLATFORM_HAL_SIMSEMAPHORE_H
#define PLATFORM_HAL_SIMSEMAPHORE_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <mach/mach.h>

class SimSemaphoreRegistry {
public:
    static SimSemaphoreRegistry& Get();

    kern_return_t Create(semaphore_t* outSemaphore, int value);
    kern_return_t Destroy(semaphore_t semaphore);
    kern_return_t Signal(semaphore_t semaphore);
    kern_return_t Wait(semaphore_t semaphore);

    // Blocks until every semaphore is idle. Returns true when it had to wait.
    bool WaitIdle();
    // Called when a thread that waited on semaphores ends.
    void ForgetThread(std::thread::id thread);

private:
    SimSemaphoreRegistry() = default;
    bool AllIdleLocked() const;
    bool KnownLocked(semaphore_t semaphore) const;

    std::mutex mMutex;
    std::condition_variable mIdleChanged;     // a semaphore may have become idle
    std::vector<semaphore_t> mSemaphores;     // guarded by mMutex
};

#endif
