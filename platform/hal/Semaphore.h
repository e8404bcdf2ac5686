// The kernel's counting semaphores, as the platform offers them on every
// backend, and the bookkeeping that lets a test wait until every thread that
// waits on a semaphore has nothing left to take (SimWorldWaitIdle).
//
// Each semaphore is one atomic word: its count, a destroyed mark, and how
// many threads are blocked in semaphore_wait on it. semaphore_signal is one
// atomic add on that word, plus one futex wake when a thread is blocked: it
// takes no lock, never allocates and never waits for another thread, as the
// real platform's kernel call does not. A blocked waiter sleeps on the
// word's count half with a futex.
//
// A thread counts as a waiter of a semaphore from its first semaphore_wait
// on it until the thread ends or the semaphore is destroyed. A semaphore is
// idle when every one of its waiters is blocked in semaphore_wait and its
// count is 0, or when its count is above 0 but every thread that waited on
// it has ended. (A semaphore that was signalled but never waited on is busy:
// its first waiter may just not have got to its first wait.)
//
// The registry's mutex guards the list of semaphores and who has waited on
// them: create, destroy, a thread's first wait on a semaphore, a thread's
// end and WaitIdle take it; signal and every later wait do not.
//
// Records live in blocks that are never freed, so a handle can be checked
// without a lock and a destroyed one answers KERN_INVALID_ARGUMENT; a
// destroyed record is reused by a later create only once no thread is left
// in semaphore_wait on it.
//
// Threads: any. Real-time: semaphore_signal only.
// Results: KERN_SUCCESS; KERN_INVALID_ARGUMENT for a null, unknown or
// destroyed semaphore, a null out-pointer or a value below 0 or of 2^30 or more;
// KERN_RESOURCE_SHORTAGE when create finds no memory.
#ifndef PLATFORM_HAL_SEMAPHORE_H
#define PLATFORM_HAL_SEMAPHORE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <mach/mach.h>

class SemaphoreRegistry {
public:
    static SemaphoreRegistry& Get();

    kern_return_t Create(semaphore_t* outSemaphore, int value);
    kern_return_t Destroy(semaphore_t semaphore);
    kern_return_t Signal(semaphore_t semaphore);
    kern_return_t Wait(semaphore_t semaphore);

    // A world IO cycle brackets its procedures with these (they nest): a
    // signal made meanwhile on this thread raises the count at once, but the
    // futex wake of a blocked thread waits for the cycle's end (or for this
    // thread's next semaphore_wait). Waking a thread on another core costs
    // the waker a few microseconds (on a virtual machine an exit to the
    // host), which an IO procedure then need not pay. Real-time safe.
    static void BeginCycleWakes();
    static void EndCycleWakes();

    // Blocks until every semaphore is idle. Returns true when it had to wait.
    bool WaitIdle();

    // The semaphores a thread has waited on, each with the generation it had
    // then (a destroyed and reused record has another).
    using ThreadWaits = std::vector<std::pair<semaphore_t, uint64_t>>;
    // Called when a thread that waited on semaphores ends.
    void ForgetThread(const ThreadWaits& waits);

private:
    static constexpr size_t kBlockRecords = 64;
    static constexpr size_t kMaxBlocks = 4096;

    SemaphoreRegistry() = default;
    bool Known(semaphore_t semaphore) const;
    bool AllIdleLocked() const;
    // Counts the calling thread as a waiter of the semaphore on its first wait.
    void NoteWaiter(semaphore_t semaphore);
    // Something may have become idle: wakes a WaitIdle that sleeps.
    void NoteIdleChange();

    std::mutex mMutex;
    std::vector<semaphore_t> mSemaphores;        // live ones (mMutex)
    std::deque<semaphore_t> mFree;               // destroyed or never used, oldest first (mMutex)
    uint64_t mNextGeneration = 1;                // mMutex
    // Blocks of records: written under mMutex, read by Known without it
    // (release/acquire on mBlockCount publishes each block pointer).
    std::atomic<semaphore_t> mBlocks[kMaxBlocks] = {};
    std::atomic<size_t> mBlockCount{0};
    // Bumped whenever a semaphore may have become idle; WaitIdle sleeps on it.
    std::atomic<uint32_t> mIdleEpoch{0};
    std::atomic<uint32_t> mIdleSleepers{0};      // WaitIdle calls about to sleep or sleeping
};

#endif
