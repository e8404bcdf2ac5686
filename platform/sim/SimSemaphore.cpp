#include "sim/SimSemaphore.h"

#include <algorithm>
#include <new>

struct semaphore_record {
    std::condition_variable mWake;
    long mCount = 0;
    std::vector<std::thread::id> mWaiters;   // threads that have waited on it
    size_t mBlocked = 0;                     // of them, blocked in semaphore_wait now
    bool mDestroyed = false;
    bool mEverWaited = false;                // some thread has waited on it
};

namespace {

// Tells the registry when a thread that waited on a semaphore ends, so a
// finished worker does not keep a semaphore busy for ever.
struct ThreadExitHook {
    ~ThreadExitHook() { SimSemaphoreRegistry::Get().ForgetThread(std::this_thread::get_id()); }
};

void NoteWaitingThread() {
    thread_local ThreadExitHook hook;
    (void)hook;
}

}  // namespace

SimSemaphoreRegistry& SimSemaphoreRegistry::Get() {
    // Never destroyed: threads may still signal while the process exits.
    static SimSemaphoreRegistry* registry = new SimSemaphoreRegistry();
    return *registry;
}

bool SimSemaphoreRegistry::KnownLocked(semaphore_t semaphore) const {
    return semaphore && std::find(mSemaphores.begin(), mSemaphores.end(), semaphore) != mSemaphores.end();
}

kern_return_t SimSemaphoreRegistry::Create(semaphore_t* outSemaphore, int value) {
    if (!outSemaphore || value < 0) return KERN_INVALID_ARGUMENT;
    semaphore_record* s = new (std::nothrow) semaphore_record();
    if (!s) return KERN_RESOURCE_SHORTAGE;
    s->mCount = value;
    try {
        std::lock_guard<std::mutex> lock(mMutex);
        mSemaphores.push_back(s);
    } catch (...) {
        delete s;
        return KERN_RESOURCE_SHORTAGE;
    }
    *outSemaphore = s;
    return KERN_SUCCESS;
}

kern_return_t SimSemaphoreRegistry::Destroy(semaphore_t semaphore) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!KnownLocked(semaphore)) return KERN_INVALID_ARGUMENT;
    mSemaphores.erase(std::find(mSemaphores.begin(), mSemaphores.end(), semaphore));
    if (semaphore->mBlocked == 0) {
        delete semaphore;
    } else {
        // The last blocked waiter to leave releases it.
        semaphore->mDestroyed = true;
        semaphore->mWake.notify_all();
    }
    mIdleChanged.notify_all();
    return KERN_SUCCESS;
}

kern_return_t SimSemaphoreRegistry::Signal(semaphore_t semaphore) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!KnownLocked(semaphore)) return KERN_INVALID_ARGUMENT;
    ++semaphore->mCount;
    if (semaphore->mBlocked > 0) semaphore->mWake.notify_one();
    return KERN_SUCCESS;
}

kern_return_t SimSemaphoreRegistry::Wait(semaphore_t semaphore) {
    NoteWaitingThread();
    std::unique_lock<std::mutex> lock(mMutex);
    if (!KnownLocked(semaphore)) return KERN_INVALID_ARGUMENT;
    std::thread::id self = std::this_thread::get_id();
    if (std::find(semaphore->mWaiters.begin(), semaphore->mWaiters.end(), self) == semaphore->mWaiters.end())
        semaphore->mWaiters.push_back(self);
    semaphore->mEverWaited = true;
    while (semaphore->mCount == 0 && !semaphore->mDestroyed) {
        ++semaphore->mBlocked;
        mIdleChanged.notify_all();
        semaphore->mWake.wait(lock);
        --semaphore->mBlocked;
    }
    if (semaphore->mDestroyed) {
        if (semaphore->mBlocked == 0) delete semaphore;
        return KERN_INVALID_ARGUMENT;
    }
    --semaphore->mCount;
    return KERN_SUCCESS;
}

bool SimSemaphoreRegistry::AllIdleLocked() const {
    // A count above zero is work that a waiter has still to take, also when
    // the first waiter has not reached its first wait yet; once every thread
    // that waited on it has ended, nobody will take it.
    for (const semaphore_record* s : mSemaphores) {
        if (s->mBlocked < s->mWaiters.size()) return false;
        if (s->mCount != 0 && (!s->mWaiters.empty() || !s->mEverWaited)) return false;
    }
    return true;
}

bool SimSemaphoreRegistry::WaitIdle() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (AllIdleLocked()) return false;
    mIdleChanged.wait(lock, [this] { return AllIdleLocked(); });
    return true;
}

void SimSemaphoreRegistry::ForgetThread(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (semaphore_record* s : mSemaphores) {
        auto it = std::find(s->mWaiters.begin(), s->mWaiters.end(), thread);
        if (it != s->mWaiters.end()) s->mWaiters.erase(it);
    }
    mIdleChanged.notify_all();
}

extern "C" {

task_t mach_task_self(void) { return 1; }

kern_return_t semaphore_create(task_t task, semaphore_t* semaphore, int policy, int value) {
    try {
        return SimSemaphoreRegistry::Get().Create(semaphore, value);
    } catch (...) {
        return KERN_RESOURCE_SHORTAGE;
    }
}

kern_return_t semaphore_destroy(task_t task, semaphore_t semaphore) {
    try {
        return SimSemaphoreRegistry::Get().Destroy(semaphore);
    } catch (...) {
        return KERN_INVALID_ARGUMENT;
    }
}

kern_return_t semaphore_signal(semaphore_t semaphore) {
    try {
        return SimSemaphoreRegistry::Get().Signal(semaphore);
    } catch (...) {
        return KERN_INVALID_ARGUMENT;
    }
}

kern_return_t semaphore_wait(semaphore_t semaphore) {
    try {
        return SimSemaphoreRegistry::Get().Wait(semaphore);
    } catch (...) {
        return KERN_INVALID_ARGUMENT;
    }
}

}  // extern "C"
