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
// - Hardware layer (HasProperty .. Stop): any thread, including listeners on
//   the notification thread; an IO procedure may call Stop and
//   DestroyIOProcID on its own registration (they then return at once).
//   None is real-time safe. Stop and DestroyIOProcID wait for a running
//   cycle of the device; RemoveListener waits for a running call of the
//   listener (not on the notification thread).
// - World control (AddDevice .. ReadOutput): one control thread at a time,
//   never an IO procedure or a listener. Advance and AdvanceCycles run the
//   cycles on the calling thread. Reset, SetRealTime and RemoveDevice join IO
//   threads; WaitIdle blocks until the world is idle.
// - Faults(): the table's Check is real-time safe (see SimFaultTable.h).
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

#include "sim/SimClock.h"
#include "sim/SimDevice.h"
#include "sim/SimFaultTable.h"
#include "sim/SimNotifier.h"
#include "sim/SimSignalSource.h"

class SimWorld {
public:
    static SimWorld& Get();

    // ---- Hardware layer ----------------------------------------------------
    Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
    OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                Boolean* outSettable);
    OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                 UInt32* outSize);
    OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32* ioSize,
                             void* outData);
    OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 size,
                             const void* data);
    OSStatus AddListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                         AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus RemoveListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                            AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID* outID);
    OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus Start(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus Stop(AudioObjectID device, AudioDeviceIOProcID id);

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
    SimFaultTable& Faults() { return mFaults; }

    // Ends every thread of the world (at process exit).
    void Shutdown();

private:
    SimWorld();

    std::shared_ptr<SimDevice> FindLocked(AudioObjectID id) const;
    bool ObjectExistsLocked(AudioObjectID id) const;
    bool SystemHasProperty(const AudioObjectPropertyAddress& a) const;
    OSStatus SystemGetSize(const AudioObjectPropertyAddress& a, UInt32* outSize) const;
    OSStatus SystemGet(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const;
    OSStatus SystemSet(const AudioObjectPropertyAddress& a, UInt32 size, const void* data);
    OSStatus SetDefaultOutputLocked(AudioObjectID device);
    void PostLocked(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed);
    void PostSystemLocked(AudioObjectPropertySelector selector);
    // Bookkeeping when a device starts running because of a start.
    void StartedRunningLocked(SimDevice& device);
    // Moves the IO threads out (to join without the mutex) and leaves every
    // running device paced by the stepped clock.
    std::vector<std::thread> TakeIoThreadsLocked();
    static void JoinAll(std::vector<std::thread>& threads);
    void WaitAllCycles(const std::vector<std::shared_ptr<SimDevice>>& devices) const;
    void ResetLocked(std::vector<std::thread>* threads, std::vector<std::shared_ptr<SimDevice>>* dropped,
                     std::unique_ptr<SimSignalSource>* droppedSignal);
    AudioDeviceIOProcID NewIOProcIDLocked();
    OSStatus RunCycles(AudioObjectID target, UInt32 cycles, UInt64 until);

    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<SimDevice>> mDevices;   // the device list, in order
    AudioObjectID mDefaultInput = 0;
    AudioObjectID mNextObjectID = 2;                    // never reused within a process
    uintptr_t mNextIOProcID = 0;
    std::unique_ptr<SimSignalSource> mSystemSignalOwner;
    SimIoShared mShared;
    SimClock mClock;
    SimFaultTable& mFaults = SimFaultTable::Process();
    SimNotifier mNotifier;
};

#endif
