/*
 * Builds the simulated world and drives its devices' IO cycles, either on one thread per device in
 * real time or, in stepped mode, on the thread that calls Advance or AdvanceCycles, through
 * RunCycles. Operations that replace or drop something a cycle may be using follow one pattern:
 * swap it out under mMutex, release the mutex, wait for the cycles to end, and only then let the
 * old object be destroyed. Cycles read the shared values in mShared without the mutex, which is
 * why those are atomics and why the wait is needed. Methods whose names end in Locked expect the
 * caller to hold mMutex, which is not recursive.
 */
#include "sim/SimWorld.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "hal/Semaphore.h"

namespace {

// Lets the exit handler reach the world without calling Get. It is set before the handler is
// registered, and the world is never deleted, so the pointer stays valid through exit.
SimWorld* gWorld = nullptr;
// Goes from false to true once and never back. StartedRunningLocked and SetRealTime test it, so no
// IO thread starts after Shutdown has collected the existing ones.
bool gShutdown = false;   // guarded by the world's mutex once the world exists

void ShutdownAtExit() {
    if (gWorld) gWorld->Shutdown();
}

}  // namespace

// The first call builds the world inside the initialiser of a function static, so other threads
// that call at the same time wait until it is complete.
SimWorld& SimWorld::Get() {
    // The world is never destroyed: IO and notification threads may still
    // run while the process exits; an exit handler stops them first.
    static SimWorld* world = [] {
        SimWorld* w = new SimWorld();
        // Runs on `w` directly. Code reached from here must not call Get, because that would
        // re-enter the static's initialiser while it is still running.
        w->LoadDefault(true, 1.0);
        gWorld = w;
        atexit(ShutdownAtExit);
        return w;
    }();
    return *world;
}

SimWorld::SimWorld() = default;

void SimWorld::Shutdown() {
    std::vector<std::thread> threads;
    {
        // The flag and the collection of threads share one locked section. Were the lock released
        // in between, a device could start an IO thread that nobody joins.
        std::lock_guard<std::mutex> lock(mMutex);
        gShutdown = true;
        for (auto& d : mDevices) threads.push_back(d->TakeIoThread());
    }
    // Joined without the mutex, since a cycle that is finishing may call back into the world and
    // need it. If exit was called on an IO thread, JoinAll detaches that one.
    JoinAll(threads);
    mNotifier.Shutdown();
}

// ---- Lookups -------------------------------------------------------------------

std::shared_ptr<SimDevice> SimWorld::FindLocked(AudioObjectID id) const {
    // Returns shared ownership, so a caller may release the mutex and go on using the device even
    // if it is removed meanwhile. The scan is linear, and an unknown id gives null.
    for (const auto& d : mDevices)
        if (d->ID() == id) return d;
    return nullptr;
}

// ---- The backend's table ----------------------------------------------------------

AudioObjectID SimWorld::DefaultDeviceLocked(bool output) const {
    // Relaxed: written under this mutex.
    return output ? mShared.mDefaultOutput.load(std::memory_order_relaxed) : mDefaultInput;
}

OSStatus SimWorld::ChangeDefaultDeviceLocked(bool output, HalDevice& device) {
    if (output) {
        // Relaxed: a cycle that sees the old value a moment longer plays one
        // more buffer of the system signal on the old device, as a real
        // switch does.
        mShared.mDefaultOutput.store(device.ID(), std::memory_order_relaxed);
    } else {
        mDefaultInput = device.ID();
    }
    return 0;
}

// Chooses what paces a device that has just begun to run: its own thread in real time, or a due
// time that RunCycles compares in stepped mode. The first stepped cycle falls one period after the
// start: with the clock at 5 ms and a period of 10 ms, it is due at 15 ms.
void SimWorld::StartedRunningLocked(SimDevice& device) {
    if (mClock.IsRealTime()) {
        if (!gShutdown) device.StartIoThread(mClock, mShared);
    } else {
        device.mNextDueNs = static_cast<double>(mClock.Now()) + device.Period();
    }
}

OSStatus SimWorld::StartedLocked(HalDevice& device, int slot, bool began) {
    // When `began` is false the pacing is left alone, so the due time does not move. The cast
    // holds because the devices this world hands out come from mDevices, which contains only
    // SimDevice objects.
    if (began) StartedRunningLocked(static_cast<SimDevice&>(device));
    return 0;
}

// ---- Devices -----------------------------------------------------------------------

AudioObjectID SimWorld::AddDevice(const SimDeviceConfig& config) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The device takes the next id and its streams the ids after it. A device made at id 2 with
    // two stream objects uses 2, 3 and 4, and the next device gets 5. The counter moves only when
    // Make succeeds, and Reset does not rewind it, so an id kept from before a reset cannot name a
    // newer device.
    AudioObjectID id = mNextObjectID;
    std::shared_ptr<SimDevice> d = SimDevice::Make(id, config, id + 1);
    // Ids start at 2, so 0 can stand for failure here and for "no device" in the two defaults.
    if (!d) return 0;
    mNextObjectID += 1 + d->StreamObjectCount();
    mDevices.push_back(d);
    PostSystemLocked(kAudioHardwarePropertyDevices);
    // The first output-only (input-only) device becomes the default output
    // (input) of a world that has none.
    if (mShared.mDefaultOutput.load(std::memory_order_relaxed) == 0 && d->IsOutputOnly()) {
        mShared.mDefaultOutput.store(id, std::memory_order_relaxed);
        PostSystemLocked(kAudioHardwarePropertyDefaultOutputDevice);
    }
    if (mDefaultInput == 0 && d->IsInputOnly()) {
        mDefaultInput = id;
        PostSystemLocked(kAudioHardwarePropertyDefaultInputDevice);
    }
    return id;
}

OSStatus SimWorld::RemoveDevice(AudioObjectID device) {
    std::shared_ptr<SimDevice> d;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = std::find_if(mDevices.begin(), mDevices.end(),
                               [&](const std::shared_ptr<SimDevice>& x) { return x->ID() == device; });
        if (it == mDevices.end()) return kAudioHardwareBadDeviceError;
        d = *it;
        // Erased before the defaults are looked at, so the searches below cannot pick the device
        // that is leaving. `d` keeps it alive until the function returns.
        mDevices.erase(it);
        d->StopAll();
        thread = d->TakeIoThread();
        mNotifier.DropObject(device);
        PostSystemLocked(kAudioHardwarePropertyDevices);
        // Relaxed: as in ChangeDefaultDeviceLocked.
        if (mShared.mDefaultOutput.load(std::memory_order_relaxed) == device) {
            // The first remaining output-only device in list order takes over. If there is none
            // the default becomes 0, and the next output-only device added fills it. A device with
            // both inputs and outputs is not chosen here.
            AudioObjectID next = 0;
            for (const auto& x : mDevices) {
                if (x->IsOutputOnly()) {
                    next = x->ID();
                    break;
                }
            }
            mShared.mDefaultOutput.store(next, std::memory_order_relaxed);
            PostSystemLocked(kAudioHardwarePropertyDefaultOutputDevice);
        }
        if (mDefaultInput == device) {
            mDefaultInput = 0;
            for (const auto& x : mDevices) {
                if (x->IsInputOnly()) {
                    mDefaultInput = x->ID();
                    break;
                }
            }
            PostSystemLocked(kAudioHardwarePropertyDefaultInputDevice);
        }
    }
    // Joined only after the mutex is released, because the thread's last cycle may need it. A
    // thread cannot join itself, so a call made from this device's own IO thread detaches instead.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    else if (thread.joinable()) thread.detach();
    // A stepped cycle runs on the thread that advances the clock, so there is no IO thread whose
    // join would cover it. This wait does.
    d->WaitCycleEnd();
    return 0;
}

OSStatus SimWorld::SetDataSource(AudioObjectID device, UInt32 id) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<SimDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadDeviceError;
    std::vector<AudioObjectPropertyAddress> changed;
    OSStatus status = d->SetDataSource(id, &changed);
    // Posted whatever the status is: the list the device filled in decides what is announced,
    // under the same lock as the change itself.
    PostLocked(device, changed);
    return status;
}

OSStatus SimWorld::Notify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
    // A null list is accepted when the count is 0. Nothing is checked beyond the object's
    // existence, and no property value changes; the addresses are only posted.
    if (count > 0 && !addresses) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!ObjectExistsLocked(object)) return kAudioHardwareBadDeviceError;
    PostLocked(object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count));
    return 0;
}

// ---- World ---------------------------------------------------------------------------

void SimWorld::JoinAll(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) {
        // A device that has no IO thread yields an empty std::thread, and joining that would
        // throw.
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) t.detach();  // an IO thread resetting the world
        else t.join();
    }
    threads.clear();
}

// Call it without mMutex. A cycle may be inside a client procedure that is waiting for the mutex,
// and then neither side could go on.
void SimWorld::WaitAllCycles(const std::vector<std::shared_ptr<SimDevice>>& devices) const {
    for (const auto& d : devices) d->WaitCycleEnd();
}

std::vector<std::thread> SimWorld::TakeIoThreadsLocked() {
    std::vector<std::thread> threads;
    for (auto& d : mDevices) threads.push_back(d->TakeIoThread());
    return threads;
}

// Detaches everything but destroys neither devices nor signal: they go to the caller, who must
// keep them until the mutex is released and the last cycles have ended.
void SimWorld::ResetLocked(std::vector<std::thread>* threads, std::vector<std::shared_ptr<SimDevice>>* dropped,
                           std::unique_ptr<SimSignalSource>* droppedSignal) {
    for (auto& d : mDevices) d->StopAll();
    *threads = TakeIoThreadsLocked();
    *dropped = std::move(mDevices);
    // A moved-from vector is valid but its contents are unspecified; clearing it makes the list
    // surely empty.
    mDevices.clear();
    // Relaxed: as in ChangeDefaultDeviceLocked; seq_cst on the signal as in
    // SetSystemSignal; the tallies are values on their own.
    mShared.mDefaultOutput.store(0, std::memory_order_relaxed);
    mDefaultInput = 0;
    // Only the pointer the cycles read is cleared. The source stays alive in `droppedSignal`,
    // since a cycle that loaded the old pointer may still be rendering from it.
    mShared.mSystemSignal.store(nullptr, std::memory_order_seq_cst);
    *droppedSignal = std::move(mSystemSignalOwner);
    mShared.mSystemFramesPlayed.store(0, std::memory_order_relaxed);
    mShared.mSkippedCycles.store(0, std::memory_order_relaxed);
    mClock.Reset();
    mFaults.Clear();
}

void SimWorld::Reset() {
    // These locals hold what the world gives up. They are destroyed on return, after the joins and
    // waits below, so no cycle loses its device or signal while running.
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<SimDevice>> dropped;
    std::unique_ptr<SimSignalSource> droppedSignal;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ResetLocked(&threads, &dropped, &droppedSignal);
    }
    JoinAll(threads);
    WaitAllCycles(dropped);
    // Comes after the joins and waits, because a client procedure in a last cycle may still cause
    // notifications.
    mNotifier.Clear();
}

void SimWorld::LoadDefault(bool realTime, double speed) {
    Reset();
    SimDeviceConfig mic = SimDeviceConfigMake("Built-in Microphone", 1, 0);
    SimDeviceConfig line = SimDeviceConfigMake("Line In", 2, 0);
    line.sampleRate = 48000.0;
    SimDeviceConfig out = SimDeviceConfigMake("Built-in Output", 0, 2);
    out.hasOutputMute = 1;
    out.muteSettable = 1;
    out.hasDataSource = 1;
    SimDeviceConfig headset = SimDeviceConfigMake("USB Headset", 1, 2);
    headset.sampleRate = 48000.0;
    SimDeviceConfig tovan = SimDeviceConfigMake("Tovan Audio Device", 2, 2);
    tovan.loopback = 1;
    tovan.hasOutputMute = 1;
    tovan.hasInputMute = 1;
    tovan.muteSettable = 1;
    // Order matters: the microphone is the first input-only device added, so AddDevice makes it
    // the default input ahead of the line input.
    AudioObjectID micID = AddDevice(mic);
    AddDevice(line);
    AudioObjectID outID = AddDevice(out);
    AddDevice(headset);
    AddDevice(tovan);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        SetDefaultLocked(true, outID);
    }
    SimSignal demo;
    // Leaves the fields that the demo does not use at zero or null.
    memset(&demo, 0, sizeof(demo));
    demo.kind = kSimSignalDemo;
    SetSystemSignal(&demo);
    SetInputSignal(micID, &demo);
    SetRealTime(realTime, speed);
    // The world is new: nobody can have listened to its making.
    mNotifier.Clear();
}

OSStatus SimWorld::SetRealTime(bool realTime, double speed) {
    // Written as a negation so that a NaN speed is refused too. The speed is ignored when
    // switching to stepped mode.
    if (realTime && !(speed > 0)) return kAudioHardwareIllegalOperationError;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (realTime) {
            mClock.EnterRealTime(speed);
            if (!gShutdown)
                for (auto& d : mDevices)
                    if (d->IsRunning()) d->StartIoThread(mClock, mShared);
            return 0;
        }
        // Already stepped: returning here keeps the due times, which the code below would
        // otherwise restart from now.
        if (!mClock.IsRealTime()) return 0;
        threads = TakeIoThreadsLocked();
        // Switched before the due times are set, so that Now is read from the stepped clock. Each
        // running device then gets its next cycle one period ahead, whatever point of its period
        // its thread had reached.
        mClock.EnterStepped();
        for (auto& d : mDevices)
            if (d->IsRunning()) d->mNextDueNs = static_cast<double>(mClock.Now()) + d->Period();
    }
    JoinAll(threads);
    return 0;
}

// Serves both stepped calls. With a target it runs until that device has done `cycles` cycles and
// ignores `until`; without one it runs every cycle due up to `until`. Other devices keep their
// place in time: if the target is due at 10 ms and another device with a 4 ms period at 4 ms, one
// target cycle first runs the other at 4 and 8 ms.
OSStatus SimWorld::RunCycles(AudioObjectID target, UInt32 cycles, UInt64 until) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mClock.IsRealTime()) return kAudioHardwareIllegalOperationError;
    if (target) {
        std::shared_ptr<SimDevice> t = FindLocked(target);
        if (!t) return kAudioHardwareBadDeviceError;
        if (!t->IsRunning()) return kAudioHardwareNotRunningError;
        // Needed because the count below is compared after it is raised, so it would not match 0.
        if (cycles == 0) return 0;
    }
    UInt32 done = 0;
    for (;;) {
        // The running device whose next cycle falls due first (a stalled
        // device's cycles fall due when its stall ends, in the order they
        // were due); the device list's order decides between equal times.
        std::shared_ptr<SimDevice> next;
        for (const auto& d : mDevices) {
            if (!d->IsRunning()) continue;
            if (!next || d->RunsAt() < next->RunsAt() ||
                (d->RunsAt() == next->RunsAt() && d->mNextDueNs < next->mNextDueNs))
                next = d;
        }
        if (!next) break;
        double due = next->RunsAt();
        // A cycle due exactly at `until` still runs. With a period of 10 ms and a first cycle due
        // at 10 ms, advancing from 0 to 30 ms runs the cycles at 10, 20 and 30 ms.
        if (!target && due > static_cast<double>(until)) break;
        // The due time is fractional and the clock counts whole nanoseconds, so it is rounded
        // down; the maximum keeps the clock from going back.
        UInt64 now = std::max(mClock.Now(), static_cast<UInt64>(floor(due)));
        mClock.SetSteppedNow(now);
        // Advanced from the due time, not from `now`, so neither rounding nor a late run
        // accumulates. It is done before the mutex is released: if the IO procedure stops and
        // restarts the device, the due time set by that start must not be moved afterwards.
        next->mNextDueNs += next->Period();
        lock.unlock();
        next->RunCycle(now, mShared);
        lock.lock();
        // Client code ran while the mutex was free, so the mode, the device list and the running
        // state must all be looked at again.
        if (mClock.IsRealTime()) return kAudioHardwareIllegalOperationError;
        if (target) {
            // Tested before the check that the target still runs, so a target that stops during
            // its last requested cycle still counts as success.
            if (next->ID() == target && ++done == cycles) return 0;
            std::shared_ptr<SimDevice> t = FindLocked(target);
            if (!t || !t->IsRunning()) return kAudioHardwareNotRunningError;
        }
    }
    if (target) return kAudioHardwareNotRunningError;
    // Moves the clock over the rest of the interval, in which no cycle is due. With no running
    // device this is all that Advance does.
    mClock.SetSteppedNow(std::max(mClock.Now(), until));
    return 0;
}

OSStatus SimWorld::Advance(UInt64 nanoseconds) {
    UInt64 until;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClock.IsRealTime()) return kAudioHardwareIllegalOperationError;
        // The mutex is released before RunCycles, which takes it itself and checks the mode again.
        until = mClock.Now() + nanoseconds;
    }
    return RunCycles(0, 0, until);
}

OSStatus SimWorld::AdvanceCycles(AudioObjectID device, UInt32 cycles) { return RunCycles(device, cycles, 0); }

void SimWorld::WaitIdle() {
    // Until one pass finds both idle without waiting and no notification was
    // delivered during it: a listener may signal a semaphore (also in the
    // moment between the two looks), and a woken thread may change a property.
    for (;;) {
        // Read before both waits, so a delivery at any point of the pass shows up as a difference
        // and forces another pass.
        unsigned long delivered = mNotifier.Delivered();
        bool waited = SemaphoreRegistry::Get().WaitIdle();
        // The call must stand on the left of the ||. With `waited` first, a pass that had waited
        // for semaphores would skip the notifier altogether.
        waited = mNotifier.WaitIdle() || waited;
        if (!waited && mNotifier.Delivered() == delivered) return;
    }
}

// ---- Device clocks and buffers ---------------------------------------------------------

OSStatus SimWorld::SetClockFactor(AudioObjectID device, double factor) {
    // Both limits are excluded, and NaN fails the comparison as well.
    if (!(factor > 0.5 && factor < 2.0)) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<SimDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadDeviceError;
    d->SetClockFactor(factor);
    return 0;
}

OSStatus SimWorld::SetNextSampleTime(AudioObjectID device, Float64 sampleTime) {
    if (!(sampleTime >= 0)) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<SimDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadDeviceError;
    d->SetNextSampleTime(sampleTime);
    return 0;
}

OSStatus SimWorld::StallDevice(AudioObjectID device, UInt64 nanoseconds, SimStallKind kind) {
    if (kind != kSimStallLate && kind != kSimStallLost) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    // Stalls work on the stepped due times, which do not pace a device in real-time mode.
    if (mClock.IsRealTime()) return kAudioHardwareIllegalOperationError;
    std::shared_ptr<SimDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadDeviceError;
    if (!d->IsRunning()) return kAudioHardwareNotRunningError;
    const double until = static_cast<double>(mClock.Now()) + static_cast<double>(nanoseconds);
    if (kind == kSimStallLate) {
        // The maximum means a shorter stall never cuts a longer one short. Late cycles are kept:
        // with cycles due at 10 and 20 ms and a stall until 25 ms, both run at 25 ms and the next
        // at 30 ms.
        d->mStallUntilNs = std::max(d->mStallUntilNs, until);
        return 0;
    }
    // The cycles that fall due in the stall are skipped here and now; their
    // frames still count in the sample time.
    UInt32 skipped = 0;
    // With the clock at 0, a period of 10 ms and a stall of 25 ms, the cycles at 10 and 20 ms are
    // dropped, `skipped` is 2 and the next cycle is due at 30 ms. One due exactly at the end of
    // the stall is kept.
    while (d->mNextDueNs < until) {
        d->mNextDueNs += d->Period();
        ++skipped;
    }
    d->SkipCycles(skipped);
    return 0;
}

OSStatus SimWorld::SetShortInput(AudioObjectID device, UInt32 frames, UInt32 cycles) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<SimDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadDeviceError;
    if (d->InputStreams() == 0) return kAudioHardwareIllegalOperationError;
    d->SetShortInput(frames, cycles);
    return 0;
}

OSStatus SimWorld::SetOutputLayout(AudioObjectID device, SimOutputLayout layout, UInt32 extraFrames) {
    if (layout != kSimOutputInterleaved && layout != kSimOutputMonoBuffers && layout != kSimOutputLongBuffers)
        return kAudioHardwareIllegalOperationError;
    if (extraFrames > SimDevice::kMaxExtraFrames) return kAudioHardwareIllegalOperationError;
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<SimDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadDeviceError;
    if (d->OutputStreams() == 0) return kAudioHardwareIllegalOperationError;
    d->SetOutputLayout(layout, extraFrames);
    return 0;
}

// ---- Signals --------------------------------------------------------------------------

OSStatus SimWorld::SetSystemSignal(const SimSignal* signal) {
    if (!signal) return kAudioHardwareIllegalOperationError;
    std::unique_ptr<SimSignalSource> source;
    // Made before the mutex is taken, since it may read a whole file. On failure the current
    // signal stays in place.
    OSStatus status = SimSignalSource::Create(*signal, &source);
    if (status) return status;
    std::vector<std::shared_ptr<SimDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // seq_cst: pairs with the cycles' load; then wait for cycles that
        // may still render from the old one.
        mShared.mSystemSignal.store(source.get(), std::memory_order_seq_cst);
        std::swap(source, mSystemSignalOwner);
        // Copied under the same lock as the swap: a device added later can only find the new
        // pointer, so waiting for these is enough.
        devices = mDevices;
    }
    WaitAllCycles(devices);
    return 0;  // the old source goes with `source`
}

OSStatus SimWorld::SetInputSignal(AudioObjectID device, const SimSignal* signal) {
    if (!signal) return kAudioHardwareIllegalOperationError;
    // Run twice, because the device may be removed while the source is being made without the
    // lock. It expects the mutex to be held.
    auto check = [&](std::shared_ptr<SimDevice>* out) -> OSStatus {
        *out = FindLocked(device);
        if (!*out) return kAudioHardwareBadDeviceError;
        return (*out)->InputStreams() == 0 ? kAudioHardwareIllegalOperationError : 0;
    };
    std::shared_ptr<SimDevice> d;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (OSStatus status = check(&d)) return status;
    }
    // A file is read without the world's lock.
    std::unique_ptr<SimSignalSource> source;
    if (OSStatus status = SimSignalSource::Create(*signal, &source)) return status;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (OSStatus status = check(&d)) return status;
        // From here `source` holds the device's previous signal, which is freed on return, after
        // the wait for a cycle that may still read it.
        source = d->ExchangeInputSignal(std::move(source));
    }
    d->WaitCycleEnd();
    return 0;
}

UInt64 SimWorld::SystemFramesPlayed() const {
    return mShared.mSystemFramesPlayed.load(std::memory_order_relaxed);  // relaxed: a tally
}

// Relaxed: a tally.
UInt64 SimWorld::SkippedCycles() const { return mShared.mSkippedCycles.load(std::memory_order_relaxed); }

OSStatus SimWorld::CaptureOutput(AudioObjectID device, UInt32 maxFrames) {
    std::shared_ptr<SimDevice> d;
    std::unique_ptr<SimCapture> old;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        d = FindLocked(device);
        if (!d) return kAudioHardwareBadDeviceError;
        if (d->OutputStreams() == 0) return kAudioHardwareIllegalOperationError;
        std::unique_ptr<SimCapture> capture;
        // A limit of 0 installs no capture, which ends a running one. Otherwise the whole buffer
        // is allocated here, outside the IO cycle: 48000 frames of 2 channels take 96000 floats.
        if (maxFrames > 0) {
            capture.reset(new SimCapture());
            capture->mMaxFrames = maxFrames;
            capture->mChannels = d->OutputChannels();
            capture->mData.assign(static_cast<size_t>(maxFrames) * capture->mChannels, 0.0f);
        }
        // `old` keeps the replaced capture alive until the wait below is over, as a cycle may
        // still be writing into it. Its recorded frames are then lost, so read them before calling
        // this again.
        old = d->ExchangeCapture(std::move(capture));
    }
    d->WaitCycleEnd();
    return 0;
}

UInt32 SimWorld::ReadOutput(AudioObjectID device, float* out, UInt32 maxFrames, Float64* firstSampleTime) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<SimDevice> d = FindLocked(device);
    // There is no status to return, so an unknown device reads as 0 frames with a sample time of
    // 0.
    if (!d) {
        if (firstSampleTime) *firstSampleTime = 0;
        return 0;
    }
    return d->ReadCapture(out, maxFrames, firstSampleTime);
}
