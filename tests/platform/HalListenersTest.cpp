// Property listeners on the notification thread, and waiting for the world
// to be idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <mach/mach.h>

#include "platform/HalTestUtil.h"

namespace {

// Checks how property changes reach registered callbacks, and what SimWorldWaitIdle waits for. A
// test adds devices to the simulated world, registers a static callback with a pointer to a local
// struct as its data, then causes changes through SimWorldNotify or by setting properties. The
// callbacks run on another thread, so a test waits for idle, or for an atomic flag, before it
// reads what they recorded. The last two tests add a worker thread blocked on a Mach semaphore, to
// show that idle covers such workers too. The world is shared by the whole process, so the fixture
// resets it around each test.
class HalListeners : public ::testing::Test {
protected:
    void SetUp() override { SimWorldReset(); }
    void TearDown() override { SimWorldReset(); }
};

// Entry i of calls and entry i of objects describe the same callback; thread keeps just the latest
// one. The tests index the vectors without the mutex, which is sound only after SimWorldWaitIdle
// has let the callbacks finish.
struct Heard {
    std::mutex mutex;
    std::vector<std::vector<AudioObjectPropertyAddress>> calls;
    std::vector<AudioObjectID> objects;
    std::thread::id thread;

    static OSStatus Listener(AudioObjectID object, UInt32 n, const AudioObjectPropertyAddress* a, void* data) {
        Heard* h = static_cast<Heard*>(data);
        std::lock_guard<std::mutex> lock(h->mutex);
        // Copies the n addresses, because the array belongs to the caller and the test reads them
        // after the callback has returned.
        h->calls.emplace_back(a, a + n);
        h->objects.push_back(object);
        h->thread = std::this_thread::get_id();
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

// Compares selector and scope but not the element. One call can carry several addresses, so the
// tests ask whether an address is among them, not where.
bool Has(const std::vector<AudioObjectPropertyAddress>& v, AudioObjectPropertySelector sel,
         AudioObjectPropertyScope scope) {
    for (const auto& a : v)
        if (a.mSelector == sel && a.mScope == scope) return true;
    return false;
}

TEST_F(HalListeners, SeveralAddressesArriveInOneCall) {
    SimDeviceConfig cfg = SimDeviceConfigMake("out", 0, 2);
    cfg.hasDataSource = 1;
    cfg.hasOutputMute = 1;
    AudioObjectID d = SimWorldAddDevice(&cfg);
    Heard heard;
    AudioObjectPropertyAddress src = Addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
    AudioObjectPropertyAddress mute = Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(0, AudioObjectAddPropertyListener(d, &src, Heard::Listener, &heard));
    ASSERT_EQ(0, AudioObjectAddPropertyListener(d, &mute, Heard::Listener, &heard));
    AudioObjectPropertyAddress changed[3] = {Addr(kAudioDevicePropertyNominalSampleRate), src, mute};
    // Two of these three addresses have a listener, both with the same callback and data. The test
    // expects a single call that carries all three, the unregistered sample rate included: a call
    // is made per notification, not per matching address.
    ASSERT_EQ(0, SimWorldNotify(d, 3, changed));
    SimWorldWaitIdle();
    // Must be an ASSERT: going on with an empty record would index past the end of calls and
    // objects.
    ASSERT_EQ(1u, heard.Count());
    EXPECT_EQ(3u, heard.calls[0].size());
    EXPECT_EQ(d, heard.objects[0]);
    EXPECT_NE(std::this_thread::get_id(), heard.thread);
    // An address nobody listens to reaches nobody.
    AudioObjectPropertyAddress other = Addr(kAudioDevicePropertyBufferFrameSize);
    ASSERT_EQ(0, SimWorldNotify(d, 1, &other));
    SimWorldWaitIdle();
    EXPECT_EQ(1u, heard.Count());
    EXPECT_EQ(kAudioHardwareBadDeviceError, SimWorldNotify(9999, 1, &other));
}

TEST_F(HalListeners, ChangesAndWorldEventsAreTold) {
    AudioObjectID spk = AddDevice("spk", 0, 2);
    SimDeviceConfig cfg = SimDeviceConfigMake("out", 0, 2);
    cfg.hasDataSource = 1;
    AudioObjectID out = SimWorldAddDevice(&cfg);
    SimWorldWaitIdle();   // the devices' arrival has been told
    Heard system, device;
    AudioObjectPropertyAddress dOut = Addr(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectPropertyAddress devs = Addr(kAudioHardwarePropertyDevices);
    AudioObjectPropertyAddress src = Addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
    AudioObjectPropertyAddress rate = Addr(kAudioDevicePropertyNominalSampleRate);
    AudioObjectPropertyAddress fsiz = Addr(kAudioDevicePropertyBufferFrameSize);
    ASSERT_EQ(0, AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dOut, Heard::Listener, &system));
    ASSERT_EQ(0, AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devs, Heard::Listener, &system));
    for (auto* a : {&src, &rate, &fsiz}) ASSERT_EQ(0, AudioObjectAddPropertyListener(out, a, Heard::Listener, &device));

    // The default was spk, the first output-only device, so this is a real change and accounts for
    // the one system call counted below.
    ASSERT_EQ(0, SetValue(kAudioObjectSystemObject, dOut, out));
    ASSERT_EQ(0, SimWorldSetDataSource(out, kSimDataSourceHeadphones));
    ASSERT_EQ(0, SetValue(out, src, (UInt32)kSimDataSourceHeadphones));   // no change: no notification
    ASSERT_EQ(0, SetValue(out, rate, 48000.0));
    ASSERT_EQ(0, SetValue(out, fsiz, 128u));
    SimWorldWaitIdle();
    ASSERT_EQ(1u, system.Count());
    EXPECT_TRUE(Has(system.calls[0], kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal));
    // Five requests were made: one went to the system object, and the repeated data source changed
    // nothing. That leaves source, rate and buffer size, in the order they were set. The rate
    // change brings the stream format along in the same call.
    ASSERT_EQ(3u, device.Count());
    EXPECT_TRUE(Has(device.calls[0], kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput));
    EXPECT_TRUE(Has(device.calls[1], kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal));
    EXPECT_TRUE(Has(device.calls[1], kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput));
    EXPECT_TRUE(Has(device.calls[2], kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal));

    // Unplugging the default output: the device list and the default output
    // change, in two notifications.
    ASSERT_EQ(0, SimWorldRemoveDevice(out));
    SimWorldWaitIdle();
    // One call from before plus two for the unplugging. The order is checked as well: the device
    // list is told before the new default output.
    ASSERT_EQ(3u, system.Count());
    EXPECT_TRUE(Has(system.calls[1], kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal));
    EXPECT_TRUE(Has(system.calls[2], kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal));
    EXPECT_EQ(spk, DefaultOutput());
    // The id stopped being valid with the device, so even taking a listener off it answers with a
    // bad object.
    EXPECT_EQ(kAudioHardwareBadObjectError, AudioObjectRemovePropertyListener(out, &src, Heard::Listener, &device));
}

// A listener that blocks until told to go on.
struct Blocking {
    // The flags form a handshake: the listener sets entered, the test answers with removing, and
    // the listener sets left as its last act before returning.
    std::atomic<bool> entered{false};
    std::atomic<bool> removing{false};
    std::atomic<bool> left{false};
    std::atomic<int> calls{0};

    static OSStatus Listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
        Blocking* b = static_cast<Blocking*>(data);
        b->calls.fetch_add(1);
        b->entered.store(true);
        while (!b->removing.load()) std::this_thread::yield();
        // Give the removal time to reach its wait; it must not return before we do.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b->left.store(true);
        return 0;
    }
};

TEST_F(HalListeners, RemovalWaitsForARunningCall) {
    AudioObjectID d = AddDevice("d", 1, 0);
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyNominalSampleRate);
    Blocking b;
    ASSERT_EQ(0, AudioObjectAddPropertyListener(d, &a, Blocking::Listener, &b));
    ASSERT_EQ(0, SimWorldNotify(d, 1, &a));
    while (!b.entered.load()) std::this_thread::yield();
    // Must come before the removal. The removal waits for the listener to return, and the listener
    // spins until this flag is set, so the opposite order would hang.
    b.removing.store(true);
    ASSERT_EQ(0, AudioObjectRemovePropertyListener(d, &a, Blocking::Listener, &b));
    // Holds only if the removal outlasted the listener's 20 ms sleep. The notification after it
    // shows that the registration is gone too, since the count stays at 1.
    EXPECT_TRUE(b.left.load());
    ASSERT_EQ(0, SimWorldNotify(d, 1, &a));
    SimWorldWaitIdle();
    EXPECT_EQ(1, b.calls.load());
}

// Takes itself off from inside its own callback, where waiting for the running call to end would
// mean waiting for itself. The plain int is enough because the test reads it after the world is
// idle.
struct SelfRemoving {
    AudioObjectPropertyAddress address;
    int calls = 0;
    static OSStatus Listener(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* data) {
        SelfRemoving* s = static_cast<SelfRemoving*>(data);
        ++s->calls;
        // From the notification thread: returns at once.
        EXPECT_EQ(0, AudioObjectRemovePropertyListener(object, &s->address, Listener, data));
        return 0;
    }
};

TEST_F(HalListeners, AListenerMayRemoveItself) {
    AudioObjectID d = AddDevice("d", 1, 0);
    SelfRemoving s;
    s.address = Addr(kAudioDevicePropertyBufferFrameSize);
    ASSERT_EQ(0, AudioObjectAddPropertyListener(d, &s.address, SelfRemoving::Listener, &s));
    ASSERT_EQ(0, SimWorldNotify(d, 1, &s.address));
    // May be posted before the first notification is delivered. The count must still be 1, so a
    // removal also has to hold for a notification that is already queued.
    ASSERT_EQ(0, SimWorldNotify(d, 1, &s.address));
    SimWorldWaitIdle();
    EXPECT_EQ(1, s.calls);
}

TEST_F(HalListeners, WaitIdleWaitsForSemaphoreWaiters) {
    semaphore_t sem;
    ASSERT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &sem, SYNC_POLICY_FIFO, 0));
    std::atomic<bool> stop{false};
    int done = 0;   // the worker's alone until it waits again: WaitIdle orders it
    std::thread worker([&] {
        for (;;) {
            ASSERT_EQ(KERN_SUCCESS, semaphore_wait(sem));
            if (stop.load()) break;
            // Slow work between taking the signal and counting it. If the wait ended as soon as
            // the signals were consumed, done would be read too low.
            for (volatile int i = 0; i < 200000; ++i) {
            }
            ++done;
        }
    });
    for (int round = 1; round <= 3; ++round) {
        // The semaphore counts, so signals sent while the worker is busy are kept. The expected
        // totals after the rounds are 5, 10 and 15.
        for (int i = 0; i < 5; ++i) ASSERT_EQ(KERN_SUCCESS, semaphore_signal(sem));
        SimWorldWaitIdle();
        EXPECT_EQ(5 * round, done);
    }
    // Set before the signal, because the worker looks at stop just after waking. In the other
    // order it could count once more and wait again, and the join would never return.
    stop.store(true);
    semaphore_signal(sem);
    worker.join();
    // The worker has ended: it no longer keeps the semaphore busy.
    SimWorldWaitIdle();
    EXPECT_EQ(KERN_SUCCESS, semaphore_destroy(mach_task_self(), sem));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_signal(nullptr));
    EXPECT_EQ(KERN_INVALID_ARGUMENT, semaphore_create(mach_task_self(), nullptr, SYNC_POLICY_FIFO, 0));
}

struct SignalInListener {
    semaphore_t sem;
    static OSStatus Listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
        semaphore_signal(static_cast<SignalInListener*>(data)->sem);
        return 0;
    }
};

// Idle has to follow a whole chain here: a property change calls the listener, the listener
// signals the semaphore, and the worker wakes and counts.
TEST_F(HalListeners, WaitIdleCoversWorkThatListenersStart) {
    AudioObjectID d = AddDevice("d", 1, 0);
    SignalInListener s;
    ASSERT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &s.sem, SYNC_POLICY_FIFO, 0));
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (semaphore_wait(s.sem) == KERN_SUCCESS && !stop.load()) taken.fetch_add(1);
    });
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyBufferFrameSize);
    ASSERT_EQ(0, AudioObjectAddPropertyListener(d, &a, SignalInListener::Listener, &s));
    // The device starts at 512 frames and each size differs from the one before, so there are
    // three real changes and three signals.
    for (UInt32 size : {100u, 200u, 300u}) ASSERT_EQ(0, SetValue(d, a, size));
    SimWorldWaitIdle();
    EXPECT_EQ(3, taken.load());
    // The worker tests stop after its wait succeeds, so the signal that follows wakes it without
    // being counted.
    stop.store(true);
    semaphore_signal(s.sem);
    worker.join();
    semaphore_destroy(mach_task_self(), s.sem);
}

}  // namespace
