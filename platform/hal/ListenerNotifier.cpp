/*
 * Delivers property change notifications on one dedicated thread. Callers queue an object with its
 * changed addresses, and the thread takes them in order, picks the matching registrations by
 * serial and calls each with the mutex released. One mutex guards the queue, the registrations and
 * the state of the running call. mWork wakes the thread, while mDone wakes callers waiting for a
 * listener to return or for the queue to drain.
 */
#include "hal/ListenerNotifier.h"

#include <algorithm>

namespace {

// Set once by ThreadMain and false on every other thread, so a wait can tell that it would be
// waiting for its own caller to return.
thread_local bool tOnNotificationThread = false;

bool SameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

// The thread starts while the object is still being constructed, so mThread must stay the last
// member: the mutex, conditions and flags it uses are then already initialised.
ListenerNotifier::ListenerNotifier() : mThread([this] { ThreadMain(); }) {}

ListenerNotifier::~ListenerNotifier() { Shutdown(); }

bool ListenerNotifier::OnNotificationThread() { return tOnNotificationThread; }

// Lets a running listener finish, but notifications still queued are not delivered. A repeated
// call finds the thread no longer joinable and does nothing more.
void ListenerNotifier::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mExit = true;
        mWork.notify_all();
    }
    // A thread cannot join itself, so a call from a listener only sets the flag.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

// Equal notifications are not merged: posting the same change twice delivers it twice.
void ListenerNotifier::Post(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
    if (addresses.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push_back(Notification{object, addresses});
    mWork.notify_one();
}

void ListenerNotifier::Add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      AudioObjectPropertyListenerProc proc, void* clientData) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Listener& l : mListeners) {
        if (l.mObject == object && SameAddress(l.mAddress, address) && l.mProc == proc &&
            l.mClientData == clientData)
            return;
    }
    mListeners.push_back(Listener{object, address, proc, clientData, mNextSerial++});
}

void ListenerNotifier::WaitForRunningLocked(std::unique_lock<std::mutex>& lock, AudioObjectID object,
                                       AudioObjectPropertyListenerProc proc, void* clientData) {
    if (tOnNotificationThread) return;  // the running call is our caller's own
    // The wait releases the mutex, which the thread needs to mark the call as ended. mCurrent
    // keeps its old values after a call, so it counts only while mCalling is set.
    mDone.wait(lock, [&] {
        return !mCalling || mCurrent.mObject != object || mCurrent.mProc != proc ||
               mCurrent.mClientData != clientData;
    });
}

bool ListenerNotifier::Remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         AudioObjectPropertyListenerProc proc, void* clientData) {
    std::unique_lock<std::mutex> lock(mMutex);
    bool found = false;
    for (auto it = mListeners.begin(); it != mListeners.end(); ++it) {
        if (it->mObject == object && SameAddress(it->mAddress, address) && it->mProc == proc &&
            it->mClientData == clientData) {
            mListeners.erase(it);
            found = true;
            break;
        }
    }
    // A listener for another address with the same procedure and data may be
    // what runs now; waiting for it as well is harmless and keeps the rule
    // simple: once this returns, that procedure with that data is not in a
    // call made for this object.
    WaitForRunningLocked(lock, object, proc, clientData);
    return found;
}

void ListenerNotifier::MoveListenersTo(ListenerNotifier& other) {
    std::vector<Listener> moved;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        moved.swap(mListeners);
    }
    // Added after this mutex is released, so the two notifiers' mutexes are never held together.
    // Each listener gets a new serial from the other notifier.
    for (const Listener& l : moved) other.Add(l.mObject, l.mAddress, l.mProc, l.mClientData);
}

void ListenerNotifier::DropObject(AudioObjectID object) {
    std::lock_guard<std::mutex> lock(mMutex);
    mListeners.erase(std::remove_if(mListeners.begin(), mListeners.end(),
                                    [&](const Listener& l) { return l.mObject == object; }),
                     mListeners.end());
    mQueue.erase(std::remove_if(mQueue.begin(), mQueue.end(),
                                [&](const Notification& n) { return n.mObject == object; }),
                 mQueue.end());
    // Emptying the queue may be what WaitIdle is waiting for. A call already running is not waited
    // for here.
    mDone.notify_all();
}

void ListenerNotifier::Clear() {
    std::unique_lock<std::mutex> lock(mMutex);
    mListeners.clear();
    mQueue.clear();
    mDone.notify_all();
    // mBusy stays set until the whole delivery ends, so a listener calling this would block
    // forever if it waited.
    if (!tOnNotificationThread) mDone.wait(lock, [&] { return !mBusy; });
}

bool ListenerNotifier::WaitIdle() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mBusy && mQueue.empty()) return false;
    if (tOnNotificationThread) return false;  // would wait for itself
    mDone.wait(lock, [&] { return !mBusy && mQueue.empty(); });
    return true;
}

unsigned long ListenerNotifier::Delivered() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDelivered;
}

void ListenerNotifier::ThreadMain() {
    tOnNotificationThread = true;
    std::unique_lock<std::mutex> lock(mMutex);
    std::vector<unsigned long> targets;
    for (;;) {
        mWork.wait(lock, [&] { return mExit || !mQueue.empty(); });
        if (mExit) break;
        // Moved out of the queue because the addresses must stay valid while the mutex is released
        // and others change the queue.
        Notification n = std::move(mQueue.front());
        mQueue.pop_front();
        mBusy = true;
        // Who is told: every listener of the object registered for any of
        // the addresses, once, in registration order.
        // A procedure with the same client data registered for several of
        // the addresses is one listener: it is called once.
        targets.clear();
        for (const Listener& l : mListeners) {
            if (l.mObject != n.mObject) continue;
            bool wanted = false;
            for (const AudioObjectPropertyAddress& a : n.mAddresses) wanted = wanted || SameAddress(l.mAddress, a);
            if (!wanted) continue;
            bool already = false;
            // For example, serials 1 and 2 with equal procedure and data, for addresses A and B:
            // when both change, 1 is taken and 2 is skipped.
            for (unsigned long serial : targets) {
                for (const Listener& t : mListeners)
                    if (t.mSerial == serial && t.mProc == l.mProc && t.mClientData == l.mClientData) already = true;
            }
            if (!already) targets.push_back(l.mSerial);
        }
        // Serials are kept rather than iterators or indexes, since a listener may add or remove
        // registrations during its call and so shift the vector.
        for (unsigned long serial : targets) {
            // A listener removed meanwhile is not called any more.
            auto it = std::find_if(mListeners.begin(), mListeners.end(),
                                   [&](const Listener& l) { return l.mSerial == serial; });
            if (it == mListeners.end()) continue;
            // A copy, so the call survives removal of its registration. Only this thread writes
            // it, which allows reading it below without the mutex.
            mCurrent = *it;
            mCalling = true;
            lock.unlock();
            try {
                mCurrent.mProc(n.mObject, static_cast<UInt32>(n.mAddresses.size()), n.mAddresses.data(),
                               mCurrent.mClientData);
            } catch (...) {
                // A listener's exception must not end the notification thread.
            }
            lock.lock();
            mCalling = false;
            mDone.notify_all();
        }
        mBusy = false;
        // Counted even when no listener matched, and before the mutex is released, so whoever sees
        // mBusy cleared also sees the new count.
        ++mDelivered;
        mDone.notify_all();
    }
}
