// The table of injected faults: each entry names a platform call (the fault
// point), the object, selector and scope it applies to, the status the call
// answers, and how many matching calls pass (skip) before how many fail
// (count, 0 = all from then on).
//
// Entries sit in a fixed array of atomics in the order they were added, so
// Check is lock-free and allocation-free and may run on IO threads.
//
// Threads: Add, Remove, Clear from a control thread (serialised by an
// internal mutex); Check and Hits from any thread.
// Real-time: Check and Hits only.
#ifndef PLATFORM_HAL_FAULTTABLE_H
#define PLATFORM_HAL_FAULTTABLE_H

#include <atomic>
#include <mutex>

#include <SimWorld/SimWorld.h>

class FaultTable {
public:
    static constexpr int kCapacity = 256;

    FaultTable();

    // The process's one table: every backend answers from it (the shared
    // world model's fault points), and so do the audio unit and the file
    // services, whichever backend the process runs on.
    static FaultTable& Process();

    // Returns the new fault's handle (> 0), or 0 for a null fault or a full
    // table (kCapacity faults since the last Clear).
    int Add(const SimFault& fault);
    // The fault stops matching; its hit count stays readable until Clear.
    void Remove(int handle);
    void Clear();
    UInt32 Hits(int handle) const;

    // True when a fault answers this call; *outStatus receives its status
    // (which may be 0). Every active fault that matches, up to the one that
    // answers, counts the call towards its skip and count.
    bool Check(SimFaultPoint point, AudioObjectID object, UInt32 selector, UInt32 scope,
               OSStatus* outStatus);

private:
    struct Entry {
        std::atomic<int> mHandle{0};        // 0: slot unused
        std::atomic<bool> mActive{false};
        std::atomic<int> mPoint{0};
        std::atomic<UInt32> mObject{0};
        std::atomic<UInt32> mSelector{0};
        std::atomic<UInt32> mScope{0};
        std::atomic<OSStatus> mStatus{0};
        std::atomic<UInt32> mSkip{0};
        std::atomic<UInt32> mCount{0};
        std::atomic<UInt32> mSeen{0};       // matching calls so far
        std::atomic<UInt32> mHits{0};       // calls failed so far
    };

    std::mutex mMutex;                     // serialises Add, Remove, Clear
    int mNextHandle;                       // guarded by mMutex
    std::atomic<int> mUsed;                // slots handed out since the last Clear
    Entry mEntries[kCapacity];
};

#endif
