// The backend interface of the hardware layer, and the part of every world
// that is the same on every backend: the system object (device list,
// default devices), the checks and fault points of each call, the IO
// procedure ids and the start/stop/destroy protocol, and the listeners with
// the one poster of their notifications (ListenerNotifier).
//
// The hardware layer's C functions (HalApi.cpp) call the public operations
// on the world HalBackend chose. A backend derives from HalWorld and fills
// in the protected table below: its lock, its device list, its default
// devices and how it changes them, what its server must agree to before a
// device value changes, and what it does when a device starts or stops
// running (open or close streams, start an IO thread). Everything else a
// backend keeps (streams, clocks, server calls) is its own.
//
// Locking: each operation takes the backend's lock (LockControl) for the
// control state and releases it before it waits for an IO cycle or calls
// client code; listeners run on the notification thread without it, so a
// listener or an IO procedure may call back into the hardware layer.
//
// Threads and real-time, for every public operation: any thread but the
// backend's own server thread, listeners on the notification thread
// included; an IO procedure may call Stop and DestroyIOProcID on its own
// registration (they then return at once and take effect from the next
// cycle). None is real-time safe. Stop and DestroyIOProcID wait for a
// running cycle of the device; RemoveListener waits for a running call of
// the listener (not on the notification thread).
//
// Results (each call): kAudioHardwareIllegalOperationError for null
// pointers, an unknown IO procedure id and a null id to destroy;
// kAudioHardwareBadObjectError for an object that is not there (a device
// that has gone, after its last cycle); kAudioHardwareBadDeviceError for a
// default that is no device of that direction; kAudioHardwareNotRunningError
// for the system object's properties while the backend cannot reach its
// server; kAudioHardwareUnsupportedOperationError for a set of a property
// that cannot be set; kAudioDeviceUnsupportedFormatError for a stream format
// that differs in more than its rate, or a rate outside the device's range;
// the device model's statuses (HalDevice.h); the status of an injected fault
// (FaultTable.h); kAudioHardwareUnspecifiedError when the backend's server
// refused; kAudioDevicePermissionsError for a default output that another
// process holds (the sound server's redirection of the system output,
// docs/sound-server.md). HasProperty answers false for all of these.
#ifndef PLATFORM_HAL_HALWORLD_H
#define PLATFORM_HAL_HALWORLD_H

#include <memory>
#include <string>
#include <vector>

#include <CoreAudio/CoreAudio.h>

#include "hal/FaultTable.h"
#include "hal/HalDevice.h"
#include "hal/ListenerNotifier.h"

class HalWorld {
public:
    virtual ~HalWorld() = default;
    HalWorld(const HalWorld&) = delete;
    HalWorld& operator=(const HalWorld&) = delete;

    // ---- The hardware layer -----------------------------------------------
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

    // What stands behind the world ("pulseaudio 16.1", "simulated world").
    // Any thread; not real-time.
    virtual std::string Describe() = 0;

    // This world takes over the listeners of `old`, a world the process no
    // longer uses, and tells them of its devices and defaults (the system
    // object's listeners are the only ones a world without a server has).
    // Any thread; not real-time.
    void TakeListenersFrom(HalWorld& old);

protected:
    HalWorld() = default;

    // ---- What each backend fills in ----------------------------------------
    // Each runs on the thread of the operation that calls it, with the
    // backend's lock held unless its name ends in Unlocked; none runs in an
    // IO cycle or is real-time safe; a status it answers is the operation's.
    // The backend's lock over its control state (a mutex, the server's
    // main-loop lock).
    virtual void LockControl() = 0;
    virtual void UnlockControl() = 0;
    // Before each call that may need the server (lock held): a backend that
    // lost its server may try to reach it again.
    virtual void PrepareCallLocked() {}
    // False while the backend cannot reach its server: the system object's
    // properties answer kAudioHardwareNotRunningError.
    virtual bool ReachableLocked() const { return true; }
    // The device list in its order (lock held).
    virtual size_t DeviceCountLocked() const = 0;
    virtual std::shared_ptr<HalDevice> DeviceAtLocked(size_t index) const = 0;
    // A device that left the list but whose last cycle may still run (its
    // stop must wait for it); null when none.
    virtual std::shared_ptr<HalDevice> GoneDeviceLocked(AudioObjectID id) const { return nullptr; }
    // The default output (output) or input device; 0 when none.
    virtual AudioObjectID DefaultDeviceLocked(bool output) const = 0;
    // A default is asked for (after its fault point, also when `device` is
    // the default already): 0 lets it go on, another status is the
    // operation's (a backend whose defaults other processes share may
    // refuse what another process holds).
    virtual OSStatus DefaultRequestedLocked(bool output, HalDevice& device) { return 0; }
    // Makes `device` (a device of that direction, not the default now) the
    // default; 0 once it is (the world then tells the listeners).
    virtual OSStatus ChangeDefaultDeviceLocked(bool output, HalDevice& device) = 0;
    // Asked before a device value changes, where the backend's server has a
    // say; 0 or the server's refusal. The device model then takes the value.
    virtual OSStatus CommitMuteLocked(HalDevice& device, AudioObjectPropertyScope scope, bool mute) { return 0; }
    virtual OSStatus CommitDataSourceLocked(HalDevice& device, UInt32 id) { return 0; }
    // The device's rate changed (lock held).
    virtual void RateChangedLocked(HalDevice& device) {}
    // A start of a procedure or of the device is about to be made (after
    // its fault point); the backend may prepare its server for it. The
    // device is looked up again after this, so it may have gone meanwhile.
    virtual OSStatus StartingLocked(HalDevice& device) { return 0; }
    // A procedure (slot >= 0) or the device itself (slot -1) was started;
    // `began`: the device started running with it. A backend that cannot run
    // the device stops what was started again and answers why.
    virtual OSStatus StartedLocked(HalDevice& device, int slot, bool began) = 0;
    // A stop or destroy has returned from its wait for the device's cycle
    // (lock not held).
    virtual void StoppedUnlocked(HalDevice& device) {}

    // ---- Shared with the backends --------------------------------------------
    class ControlLock {
    public:
        explicit ControlLock(HalWorld& world) : mWorld(&world) { mWorld->LockControl(); }
        ~ControlLock() { Unlock(); }
        void Unlock() {
            if (mWorld) mWorld->UnlockControl();
            mWorld = nullptr;
        }

    private:
        HalWorld* mWorld;
    };

    std::shared_ptr<HalDevice> FindDeviceLocked(AudioObjectID id) const;
    bool ObjectExistsLocked(AudioObjectID id) const;
    // Queues a notification of what changed on an object (lock held or not).
    void PostLocked(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed);
    void PostSystemLocked(AudioObjectPropertySelector selector);
    // Sets a default as a set of the system object's property does (its
    // checks, its fault point, the notification).
    OSStatus SetDefaultLocked(bool output, AudioObjectID device);

    FaultTable& mFaults = FaultTable::Process();
    ListenerNotifier mNotifier;

private:
    // The checks each object call makes first: the backend's preparation,
    // the object is there, no fault answers the call.
    OSStatus CheckCallLocked(AudioObjectID object, SimFaultPoint point, const AudioObjectPropertyAddress& a);
    bool SystemHasProperty(const AudioObjectPropertyAddress& a) const;
    // kAudioHardwareUnknownPropertyError or kAudioHardwareNotRunningError, else 0.
    OSStatus SystemAnswersLocked(const AudioObjectPropertyAddress& a) const;
    OSStatus SystemGetLocked(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const;
    OSStatus SystemSetLocked(const AudioObjectPropertyAddress& a, UInt32 size, const void* data);
    OSStatus DeviceSetLocked(HalDevice& device, const AudioObjectPropertyAddress& a, UInt32 size,
                             const void* data, std::vector<AudioObjectPropertyAddress>* changed);
    OSStatus EndProcedure(AudioObjectID device, AudioDeviceIOProcID id, bool free);

    uintptr_t mNextIOProcID = 0;   // lock
};

#endif
