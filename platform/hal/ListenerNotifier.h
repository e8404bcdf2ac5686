// Property listeners and the world's notification thread. A change queues
// one notification (an object and the addresses that changed together); the
// thread calls each listener registered on that object for any of those
// addresses once, with all of them.
//
// Remove guarantees that once it returns the listener is not running and is
// not called again (unless it is called from the notification thread itself,
// where the running call is the caller's own).
//
// Threads: Post, Add, Remove, DropObject, Clear, WaitIdle from any thread
// but the IO threads; listeners run on the notification thread. The world's
// lock may be held when calling Post, Add and DropObject (lock order: world
// lock, then the notifier's); the notifier never holds its mutex while a
// listener runs.
// Real-time: none.
#ifndef PLATFORM_HAL_LISTENERNOTIFIER_H
#define PLATFORM_HAL_LISTENERNOTIFIER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <CoreAudio/CoreAudio.h>

class ListenerNotifier {
public:
    ListenerNotifier();
    ~ListenerNotifier();

    void Post(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);
    // Registering the same listener twice for the same address keeps one.
    void Add(AudioObjectID object, const AudioObjectPropertyAddress& address,
             AudioObjectPropertyListenerProc proc, void* clientData);
    // True when such a registration existed.
    bool Remove(AudioObjectID object, const AudioObjectPropertyAddress& address,
                AudioObjectPropertyListenerProc proc, void* clientData);
    // Drops every listener of an object that has gone, and its pending
    // notifications.
    void DropObject(AudioObjectID object);
    // Drops every listener and pending notification and waits for a running
    // listener to return.
    void Clear();
    // Hands every listener to `other` (another world's notifier, which then
    // calls them); this one keeps none.
    void MoveListenersTo(ListenerNotifier& other);
    // Blocks until no notification is pending or running. True when it had to wait.
    bool WaitIdle();
    // Notifications delivered so far; an idle check that spans two looks
    // compares it to see whether a delivery fell between them.
    unsigned long Delivered();
    // Ends the thread (at process exit).
    void Shutdown();

    static bool OnNotificationThread();

private:
    struct Listener {
        AudioObjectID mObject;
        AudioObjectPropertyAddress mAddress;
        AudioObjectPropertyListenerProc mProc;
        void* mClientData;
        unsigned long mSerial;
    };
    struct Notification {
        AudioObjectID mObject;
        std::vector<AudioObjectPropertyAddress> mAddresses;
    };

    void ThreadMain();
    void WaitForRunningLocked(std::unique_lock<std::mutex>& lock, AudioObjectID object,
                              AudioObjectPropertyListenerProc proc, void* clientData);

    std::mutex mMutex;
    std::condition_variable mWork;       // the thread: something to do
    std::condition_variable mDone;       // a listener call or a notification ended
    std::deque<Notification> mQueue;     // guarded by mMutex
    std::vector<Listener> mListeners;    // guarded by mMutex, in registration order
    unsigned long mNextSerial = 1;       // guarded by mMutex
    bool mBusy = false;                  // a notification is being delivered (guarded)
    bool mCalling = false;               // a listener is running (guarded)
    Listener mCurrent{};                 // the running listener (guarded)
    bool mExit = false;                  // guarded
    unsigned long mDelivered = 0;        // notifications delivered (guarded)
    std::thread mThread;
};

#endif
