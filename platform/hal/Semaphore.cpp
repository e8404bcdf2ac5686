#include "hal/Semaphore.h"

#include <limits.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace {

// The state word: the count in bits 0..30, the destroyed mark in bit 31 (so
// the futex half reads non-zero for a destroyed semaphore and no waiter
// sleeps on it), the number of blocked threads in bits 32..63.
const uint64_t kCountMask = 0x7FFFFFFFu;
const uint64_t kDestroyed = 0x80000000u;
const uint64_t kBlockedOne = uint64_t(1) << 32;

uint64_t CountOf(uint64_t state) { return state & kCountMask; }
uint64_t BlockedOf(uint64_t state) { return state >> 32; }

}  // namespace

struct semaphore_record {
    std::atomic<uint64_t> mState{kDestroyed};
    // Bumped at each create and destroy (written under the registry's mutex;
    // a waiting thread reads it without, to see whether it is known already).
    std::atomic<uint64_t> mGeneration{0};
    uint32_t mWaiterThreads = 0;   // live threads that have waited on it (registry mutex)
    bool mEverWaited = false;      // registry mutex

    // The half of the state word the futex sleeps on: the count and the mark.
    uint32_t* FutexWord() {
        static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t), "a plain word");
        uint32_t* halves = reinterpret_cast<uint32_t*>(&mState);
        return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? halves : halves + 1;
    }
};

namespace {

void FutexWait(uint32_t* word, uint32_t expected) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(uint32_t* word, int count) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0); }

// The semaphores the calling thread has waited on, made on its first wait;
// when the thread ends (the key's destructor) the registry stops counting
// it, so a finished worker does not keep a semaphore busy for ever. Every
// thread_local here is constant-initialised and trivially destroyed, so the
// first touch of one on an IO thread allocates nothing.
thread_local SemaphoreRegistry::ThreadWaits* tWaits = nullptr;

void ForgetThreadAtExit(void* waits) {
    auto* w = static_cast<SemaphoreRegistry::ThreadWaits*>(waits);
    SemaphoreRegistry::Get().ForgetThread(*w);
    delete w;
    tWaits = nullptr;
}

pthread_key_t ThreadExitKey() {
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, ForgetThreadAtExit);
        return k;
    }();
    return key;
}

// The wakes a world IO cycle on this thread has put off (BeginCycleWakes).
struct CycleWakes {
    static const int kMax = 16;
    int mDepth = 0;
    int mCount = 0;
    semaphore_t mSemaphore[kMax] = {};
    int mWakes[kMax] = {};

    // False when there is no room: the caller wakes at once.
    bool Defer(semaphore_t semaphore) {
        for (int i = 0; i < mCount; ++i) {
            if (mSemaphore[i] == semaphore) {
                ++mWakes[i];
                return true;
            }
        }
        if (mCount == kMax) return false;
        mSemaphore[mCount] = semaphore;
        mWakes[mCount] = 1;
        ++mCount;
        return true;
    }
    void Flush() {
        for (int i = 0; i < mCount; ++i) FutexWake(mSemaphore[i]->FutexWord(), mWakes[i]);
        mCount = 0;
    }
};

thread_local CycleWakes tCycleWakes;

}  // namespace

SemaphoreRegistry& SemaphoreRegistry::Get() {
    // Never destroyed: threads may still signal while the process exits.
    static SemaphoreRegistry* registry = new SemaphoreRegistry();
    return *registry;
}

bool SemaphoreRegistry::Known(semaphore_t semaphore) const {
    if (!semaphore) return false;
    const uintptr_t p = reinterpret_cast<uintptr_t>(semaphore);
    // Acquire: pairs with the release in Create, so every block counted is visible.
    const size_t blocks = mBlockCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < blocks; ++i) {
        // Relaxed: published by the acquire above.
        const uintptr_t base = reinterpret_cast<uintptr_t>(mBlocks[i].load(std::memory_order_relaxed));
        if (p >= base && p < base + kBlockRecords * sizeof(semaphore_record))
            return (p - base) % sizeof(semaphore_record) == 0;
    }
    return false;
}

kern_return_t SemaphoreRegistry::Create(semaphore_t* outSemaphore, int value) {
    // Room above the first count for 2^30 signals nobody takes before the
    // count would reach the destroyed mark.
    if (!outSemaphore || value < 0 || static_cast<uint64_t>(value) > kCountMask / 2) return KERN_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mMutex);
    // The oldest destroyed record that no thread is still leaving; a stale
    // handle is then least likely to name the new semaphore.
    auto reusable = std::find_if(mFree.begin(), mFree.end(), [](semaphore_t s) {
        // Acquire: a waiter's last use of the record happens before its leaving.
        return BlockedOf(s->mState.load(std::memory_order_acquire)) == 0;
    });
    semaphore_t s = nullptr;
    if (reusable != mFree.end()) {
        s = *reusable;
        mFree.erase(reusable);
    } else {
        const size_t blocks = mBlockCount.load(std::memory_order_relaxed);  // only writers hold the mutex
        if (blocks == kMaxBlocks) return KERN_RESOURCE_SHORTAGE;
        semaphore_t block = new (std::nothrow) semaphore_record[kBlockRecords];
        if (!block) return KERN_RESOURCE_SHORTAGE;
        mBlocks[blocks].store(block, std::memory_order_relaxed);  // published by the release below
        mBlockCount.store(blocks + 1, std::memory_order_release);  // release: the block pointer
        for (size_t i = 1; i < kBlockRecords; ++i) mFree.push_back(block + i);
        s = block;
    }
    mSemaphores.push_back(s);
    s->mWaiterThreads = 0;
    s->mEverWaited = false;
    s->mGeneration.store(mNextGeneration++, std::memory_order_relaxed);  // read only to compare
    // Release: a thread handed the handle through another atomic sees the count.
    s->mState.store(static_cast<uint64_t>(value), std::memory_order_release);
    *outSemaphore = s;
    return KERN_SUCCESS;
}

kern_return_t SemaphoreRegistry::Destroy(semaphore_t semaphore) {
    if (!Known(semaphore)) return KERN_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = std::find(mSemaphores.begin(), mSemaphores.end(), semaphore);
        if (it == mSemaphores.end()) return KERN_INVALID_ARGUMENT;
        mSemaphores.erase(it);
        semaphore->mGeneration.store(mNextGeneration++, std::memory_order_relaxed);  // read only to compare
        // The count goes; the blocked threads stay counted until they leave.
        // Acq_rel: ordered with the signals and waits on the same word.
        uint64_t state = semaphore->mState.load(std::memory_order_relaxed);  // a first guess for the exchange
        while (!semaphore->mState.compare_exchange_weak(state, (state & ~kCountMask) | kDestroyed,
                                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
        }
        mFree.push_back(semaphore);
    }
    FutexWake(semaphore->FutexWord(), INT_MAX);
    NoteIdleChange();
    return KERN_SUCCESS;
}

kern_return_t SemaphoreRegistry::Signal(semaphore_t semaphore) {
    if (!Known(semaphore)) return KERN_INVALID_ARGUMENT;
    // Release: what the signaller wrote before happens before the wait that
    // takes this count. One add on the word, so it also tells whether a
    // thread was blocked at that moment: a waiter that blocks later sees
    // the count in its futex check and does not sleep.
    const uint64_t before = semaphore->mState.fetch_add(1, std::memory_order_release);
    if (before & kDestroyed) return KERN_INVALID_ARGUMENT;
    if (BlockedOf(before) > 0) {
        CycleWakes& deferred = tCycleWakes;
        if (deferred.mDepth == 0 || !deferred.Defer(semaphore)) FutexWake(semaphore->FutexWord(), 1);
    }
    return KERN_SUCCESS;
}

void SemaphoreRegistry::BeginCycleWakes() { ++tCycleWakes.mDepth; }

void SemaphoreRegistry::EndCycleWakes() {
    CycleWakes& deferred = tCycleWakes;
    if (--deferred.mDepth == 0) deferred.Flush();
}

void SemaphoreRegistry::NoteWaiter(semaphore_t semaphore) {
    // Relaxed: compared with what this thread itself stored; a change by
    // destroy or create in between is a use of a destroyed semaphore.
    const uint64_t generation = semaphore->mGeneration.load(std::memory_order_relaxed);
    if (!tWaits) {
        pthread_key_t key = ThreadExitKey();
        tWaits = new ThreadWaits();
        pthread_setspecific(key, tWaits);
    }
    ThreadWaits& waits = *tWaits;
    for (const auto& w : waits)
        if (w.first == semaphore && w.second == generation) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mSemaphores.begin(), mSemaphores.end(), semaphore) == mSemaphores.end()) return;
    // Entries of semaphores destroyed since go; the one of this semaphore's
    // earlier life too.
    waits.erase(std::remove_if(waits.begin(), waits.end(),
                               [](const std::pair<semaphore_t, uint64_t>& w) {
                                   // Relaxed: written under the mutex this thread holds.
                                   return w.first->mGeneration.load(std::memory_order_relaxed) != w.second;
                               }),
                waits.end());
    waits.emplace_back(semaphore, semaphore->mGeneration.load(std::memory_order_relaxed));  // as above
    ++semaphore->mWaiterThreads;
    semaphore->mEverWaited = true;
}

kern_return_t SemaphoreRegistry::Wait(semaphore_t semaphore) {
    // A thread that waits first wakes those it has signalled: they may be
    // the ones that will signal it.
    tCycleWakes.Flush();
    if (!Known(semaphore)) return KERN_INVALID_ARGUMENT;
    try {
        NoteWaiter(semaphore);
    } catch (...) {
        // Without the bookkeeping the wait still works; only WaitIdle may
        // then return while this thread still works.
    }
    std::atomic<uint64_t>& word = semaphore->mState;
    bool blocked = false;
    uint64_t state = word.load(std::memory_order_relaxed);  // a first guess for the exchanges below
    for (;;) {
        const uint64_t leave = blocked ? kBlockedOne : 0;
        if (state & kDestroyed) {
            if (!blocked) return KERN_INVALID_ARGUMENT;
            // Release: the last use of the record before a create may reuse it.
            if (word.compare_exchange_weak(state, state - leave, std::memory_order_release,
                                           std::memory_order_relaxed)) {
                NoteIdleChange();
                return KERN_INVALID_ARGUMENT;
            }
            continue;
        }
        if (CountOf(state) > 0) {
            // Acquire: pairs with the signal's release.
            if (word.compare_exchange_weak(state, state - 1 - leave, std::memory_order_acquire,
                                           std::memory_order_relaxed))
                return KERN_SUCCESS;
            continue;
        }
        if (!blocked) {
            // Seq_cst: release, so that WaitIdle, seeing this thread blocked,
            // sees what it did before; and ordered before the idle epoch's
            // bump (NoteIdleChange) as WaitIdle's look is after its read.
            if (!word.compare_exchange_weak(state, state + kBlockedOne, std::memory_order_seq_cst,
                                            std::memory_order_relaxed))
                continue;
            state += kBlockedOne;
            blocked = true;
            NoteIdleChange();
        }
        // Sleeps only while the count half still reads 0 (no count, not destroyed).
        FutexWait(semaphore->FutexWord(), 0);
        state = word.load(std::memory_order_relaxed);  // a guess again; the exchanges decide
    }
}

void SemaphoreRegistry::NoteIdleChange() {
    // Seq_cst, both: with WaitIdle's sleeper count and epoch read, either
    // WaitIdle's look sees the change or this sees the sleeper and wakes it.
    mIdleEpoch.fetch_add(1, std::memory_order_seq_cst);
    if (mIdleSleepers.load(std::memory_order_seq_cst) > 0)
        FutexWake(reinterpret_cast<uint32_t*>(&mIdleEpoch), INT_MAX);
}

bool SemaphoreRegistry::AllIdleLocked() const {
    // A count above zero is work that a waiter has still to take, also when
    // the first waiter has not reached its first wait yet; once every thread
    // that waited on it has ended, nobody will take it.
    for (const semaphore_record* s : mSemaphores) {
        // Acquire: pairs with a waiter's blocking exchange, so what the
        // waiter did before it blocked is seen by WaitIdle's caller.
        const uint64_t state = s->mState.load(std::memory_order_acquire);
        if (BlockedOf(state) < s->mWaiterThreads) return false;
        if (CountOf(state) != 0 && (s->mWaiterThreads > 0 || !s->mEverWaited)) return false;
    }
    return true;
}

bool SemaphoreRegistry::WaitIdle() {
    bool waited = false;
    for (;;) {
        // Seq_cst: see NoteIdleChange.
        mIdleSleepers.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t epoch = mIdleEpoch.load(std::memory_order_seq_cst);
        bool idle;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            idle = AllIdleLocked();
        }
        if (!idle) FutexWait(reinterpret_cast<uint32_t*>(&mIdleEpoch), epoch);
        mIdleSleepers.fetch_sub(1, std::memory_order_relaxed);  // a late wake of nobody is harmless
        if (idle) return waited;
        waited = true;
    }
}

void SemaphoreRegistry::ForgetThread(const ThreadWaits& waits) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& w : waits) {
            // Relaxed: written under this mutex.
            if (w.first->mGeneration.load(std::memory_order_relaxed) == w.second && w.first->mWaiterThreads > 0)
                --w.first->mWaiterThreads;
        }
    }
    NoteIdleChange();
}

extern "C" {

task_t mach_task_self(void) { return 1; }

kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value) {
    try {
        return SemaphoreRegistry::Get().Create(semaphore, value);
    } catch (...) {
        return KERN_RESOURCE_SHORTAGE;
    }
}

kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore) {
    try {
        return SemaphoreRegistry::Get().Destroy(semaphore);
    } catch (...) {
        return KERN_INVALID_ARGUMENT;
    }
}

kern_return_t semaphore_signal(semaphore_t semaphore) {
    // Nothing in the signal throws.
    return SemaphoreRegistry::Get().Signal(semaphore);
}

kern_return_t semaphore_wait(semaphore_t semaphore) {
    try {
        return SemaphoreRegistry::Get().Wait(semaphore);
    } catch (...) {
        return KERN_INVALID_ARGUMENT;
    }
}

}  // extern "C"
