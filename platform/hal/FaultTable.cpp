#include "hal/FaultTable.h"

FaultTable::FaultTable() : mNextHandle(1), mUsed(0) {}

FaultTable& FaultTable::Process() {
    // Never destroyed: IO threads may still check it while the process exits.
    static FaultTable* table = new FaultTable();
    return *table;
}

int FaultTable::Add(const SimFault& fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    int slot = mUsed.load(std::memory_order_relaxed);  // relaxed: written under this mutex
    if (slot >= kCapacity) return 0;
    Entry& e = mEntries[slot];
    // Fields first, then the handle and the active flag with release, so a
    // checker that sees the flag sees the fault's values.
    e.mPoint.store(fault.point, std::memory_order_relaxed);
    e.mObject.store(fault.object, std::memory_order_relaxed);
    e.mSelector.store(fault.selector, std::memory_order_relaxed);
    e.mScope.store(fault.scope, std::memory_order_relaxed);
    e.mStatus.store(fault.status, std::memory_order_relaxed);
    e.mSkip.store(fault.skip, std::memory_order_relaxed);
    // Relaxed (these three as those above): published by the release stores below.
    e.mCount.store(fault.count, std::memory_order_relaxed);
    e.mSeen.store(0, std::memory_order_relaxed);
    e.mHits.store(0, std::memory_order_relaxed);
    int handle = mNextHandle++;
    e.mHandle.store(handle, std::memory_order_release);  // release: the fields above
    e.mActive.store(true, std::memory_order_release);  // release: the fields above
    // Publishes the slot to checkers (release: the slot's fields are written).
    mUsed.store(slot + 1, std::memory_order_release);
    return handle;
}

void FaultTable::Remove(int handle) {
    if (handle <= 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    int used = mUsed.load(std::memory_order_relaxed);  // relaxed: written under this mutex
    for (int i = 0; i < used; ++i) {
        if (mEntries[i].mHandle.load(std::memory_order_relaxed) == handle) {  // relaxed: written under this mutex
            // Relaxed: a checker already past the flag may still answer once.
            mEntries[i].mActive.store(false, std::memory_order_relaxed);
        }
    }
}

void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Unpublish the slots first (release pairs with the checkers' acquire).
    mUsed.store(0, std::memory_order_release);
    for (Entry& e : mEntries) {
        // Relaxed: a checker that read mUsed before the clear may answer once more, as after Remove.
        e.mActive.store(false, std::memory_order_relaxed);
        e.mHandle.store(0, std::memory_order_relaxed);
    }
}

UInt32 FaultTable::Hits(int handle) const {
    if (handle <= 0) return 0;
    int used = mUsed.load(std::memory_order_acquire);  // acquire: the slots' fields
    for (int i = 0; i < used; ++i) {
        // Relaxed: seen through the acquire load of mUsed; mHits is a tally.
        if (mEntries[i].mHandle.load(std::memory_order_relaxed) == handle)
            return mEntries[i].mHits.load(std::memory_order_relaxed);
    }
    return 0;
}

bool FaultTable::Check(SimFaultPoint point, AudioObjectID object, UInt32 selector, UInt32 scope,
                          OSStatus* outStatus) {
    int used = mUsed.load(std::memory_order_acquire);  // acquire: the slots' fields
    for (int i = 0; i < used; ++i) {
        Entry& e = mEntries[i];
        if (!e.mActive.load(std::memory_order_acquire)) continue;  // acquire: fields of a new fault
        if (e.mPoint.load(std::memory_order_relaxed) != point) continue;
        UInt32 o = e.mObject.load(std::memory_order_relaxed);
        UInt32 s = e.mSelector.load(std::memory_order_relaxed);
        UInt32 c = e.mScope.load(std::memory_order_relaxed);
        if (o != kSimAnyObject && o != object) continue;
        if (s != kSimAnySelector && s != selector) continue;
        if (c != kSimAnyScope && c != scope) continue;
        // Relaxed: the counter only has to be exact, not ordered with anything.
        UInt32 seen = e.mSeen.fetch_add(1, std::memory_order_relaxed);
        UInt32 skip = e.mSkip.load(std::memory_order_relaxed);
        UInt32 count = e.mCount.load(std::memory_order_relaxed);
        if (seen < skip) continue;
        if (count != 0 && seen - skip >= count) continue;
        e.mHits.fetch_add(1, std::memory_order_relaxed);  // relaxed: a tally
        if (outStatus) *outStatus = e.mStatus.load(std::memory_order_relaxed);  // relaxed: seen through mActive
        return true;
    }
    return false;
}
