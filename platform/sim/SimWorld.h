// The simulated audio world: the system object with its device list and
// default devices, the devices, the clock that drives their IO cycles, the
// signals, the faults and the listeners. One per process (Get), created on
// the first platform call as the default world, running in real time.
//
// Every operation takes the world's mutex for the control state and
// releases it before it waits for an IO cycle, joins a thread or calls into
// client code, so an IO procedure or a listener may call back into the
// hardware layer. Stepped-mode cycles run on the thread that advances the
// clock, with the mutex released while each cycle runs.
//
// Threads and real-time, per group of operations:
// - Hardware layer: as HalWorld.h says.
// - World control (AddDevice .. ReadOutput): one control thread at a time,
//   never an IO procedure or a listener. Advance and AdvanceCycles run the
//   cycles on the calling thread. Reset, SetRealTime and RemoveDevice join IO
//   threads; WaitIdle blocks until the world is idle.
// - Faults(): the table's Check is real-time safe (see FaultTable.h).
// Results: the platform statuses that CoreAudio.h and SimWorld.h name for
// each call: kAudioHardwareBadObjectError for an object that is not there
// (hardware layer), kAudioHardwareBadDeviceError for an unknown device
// (world control), kAudioHardwareUnknownPropertyError for a property the
// object lacks, kAudioHardwareBadPropertySizeError for a short block,
// kAudioHardwareIllegalOperationError for bad arguments and for stepped-mode
// calls in real-time mode, kAudioHardwareNotRunningError from AdvanceCycles
// for a device that does not run, or the status of an injected fault.
#ifndef PLATFORM_HAL_SIMWORLD_H
#define PLATFORM_HAL_SIMWORLD_H

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <SimWorld/SimWorld.h>

#include "hal/FaultTable.h"
#include "hal/HalWorld.h"
#include "sim/SimClock.h"
#include "sim/SimDevice.h"
#include "sim/SimSignalSource.h"

class SimWorld : public HalWorld {
public:
    static SimWorld& Get();

    // The hardware layer's operations are the shared world's (HalWorld).
    std::string Describe() override { return "simulated world"; }

    // ---- World control -----------------------------------------------------
    AudioObjectID AddDevice(const SimDeviceConfig& config);
    OSStatus RemoveDevice(AudioObjectID device);
    OSStatus SetDataSource(AudioObjectID device, UInt32 id);
    OSStatus Notify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses);
    void Reset();
    void LoadDefault(bool realTime, double speed);
    OSStatus SetRealTime(bool realTime, double speed);
    bool IsRealTime() const { return mClock.IsRealTime(); }
    UInt64 Now() const { return mClock.Now(); }
    OSStatus Advance(UInt64 nanoseconds);
    OSStatus AdvanceCycles(AudioObjectID device, UInt32 cycles);
    void WaitIdle();
    OSStatus SetClockFactor(AudioObjectID device, double factor);
    OSStatus SetNextSampleTime(AudioObjectID device, Float64 sampleTime);
    OSStatus StallDevice(AudioObjectID device, UInt64 nanoseconds, SimStallKind kind);
    OSStatus SetShortInput(AudioObjectID device, UInt32 frames, UInt32 cycles);
    OSStatus SetOutputLayout(AudioObjectID device, SimOutputLayout layout, UInt32 extraFrames);
    OSStatus SetSystemSignal(const SimSignal* signal);
    OSStatus SetInputSignal(AudioObjectID device, const SimSignal* signal);
    UInt64 SystemFramesPlayed() const;
    UInt64 SkippedCycles() const;
    OSStatus CaptureOutput(AudioObjectID device, UInt32 maxFrames);
    UInt32 ReadOutput(AudioObjectID device, float* out, UInt32 maxFrames, Float64* firstSampleTime);
    FaultTable& Faults() { return mFaults; }

    // Ends every thread of the world (at process exit).
    void Shutdown();

private:
    SimWorld();

    std::shared_ptr<SimDevice> FindLocked(AudioObjectID id) const;

    // The backend's table (HalWorld).
    void LockControl() override { mMutex.lock(); }
    void UnlockControl() override { mMutex.unlock(); }
    size_t DeviceCountLocked() const override { return mDevices.size(); }
    std::shared_ptr<HalDevice> DeviceAtLocked(size_t index) const override { return mDevices[index]; }
    AudioObjectID DefaultDeviceLocked(bool output) const override;
    OSStatus ChangeDefaultDeviceLocked(bool output, HalDevice& device) override;
    OSStatus StartedLocked(HalDevice& device, int slot, bool began) override;

    // Bookkeeping when a device starts running because of a start.
    void StartedRunningLocked(SimDevice& device);
    // Moves the IO threads out (to join without the mutex) and leaves every
    // running device paced by the stepped clock.
    std::vector<std::thread> TakeIoThreadsLocked();
    static void JoinAll(std::vector<std::thread>& threads);
    void WaitAllCycles(const std::vector<std::shared_ptr<SimDevice>>& devices) const;
    void ResetLocked(std::vector<std::thread>* threads, std::vector<std::shared_ptr<SimDevice>>* dropped,
                     std::unique_ptr<SimSignalSource>* droppedSignal);
    OSStatus RunCycles(AudioObjectID target, UInt32 cycles, UInt64 until);

    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<SimDevice>> mDevices;   // the device list, in order
    AudioObjectID mDefaultInput = 0;
    AudioObjectID mNextObjectID = 2;                    // never reused within a process
    std::unique_ptr<SimSignalSource> mSystemSignalOwner;
    SimIoShared mShared;
    SimClock mClock;
};

#endif
