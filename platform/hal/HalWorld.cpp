/*
 * Carries out control calls on a world of audio devices: property reads and writes, listeners, and
 * creating, starting, stopping and destroying IO procedures. A call takes the ControlLock, finds
 * its object, may be answered early by a matching entry in mFaults, and then goes either to the
 * system object's functions or to the HalDevice. Setters gather the addresses that changed in a
 * list, which is posted to mNotifier while the lock is still held. Removing a listener and
 * stopping a procedure change or check state under the lock but do their waiting after releasing
 * it, so that a callback which itself calls in can finish.
 */
#include "hal/HalWorld.h"

#include <string.h>

#include <algorithm>

namespace {

AudioObjectPropertyAddress SystemAddress(AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress a;
    a.mSelector = selector;
    a.mScope = kAudioObjectPropertyScopeGlobal;
    a.mElement = kAudioObjectPropertyElementMaster;
    return a;
}

// IO procedure ids are small numbers shown as procedure pointers: no code
// lives in the first 64 KiB of an address space, so an id never equals a
// real procedure and the procedure pointer itself can still name its
// registration.
const uintptr_t kFirstIOProcID = 0x100;
// The counter modulo this range is at most 0xEFFF, so ids run from 0x100 to 0xF0FF, within the
// first 64 KiB. Starting above zero also matters: a null id means the device's hardware in Start
// and Stop.
const uintptr_t kIOProcIDRange = 0xF000;

}  // namespace

// ---- Lookups and posting -------------------------------------------------------

std::shared_ptr<HalDevice> HalWorld::FindDeviceLocked(AudioObjectID id) const {
    const size_t n = DeviceCountLocked();
    for (size_t i = 0; i < n; ++i) {
        std::shared_ptr<HalDevice> d = DeviceAtLocked(i);
        if (d->ID() == id) return d;
    }
    return nullptr;
}

// The system object exists whatever the device list holds; whether it can answer is a separate
// question, settled by SystemAnswersLocked.
bool HalWorld::ObjectExistsLocked(AudioObjectID id) const {
    return id == kAudioObjectSystemObject || FindDeviceLocked(id) != nullptr;
}

void HalWorld::PostLocked(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) {
    // Setters that changed nothing leave the list empty, so callers may pass it on without
    // looking.
    if (!changed.empty()) mNotifier.Post(object, changed);
}

void HalWorld::PostSystemLocked(AudioObjectPropertySelector selector) {
    mNotifier.Post(kAudioObjectSystemObject, {SystemAddress(selector)});
}

// ---- The system object -----------------------------------------------------------

bool HalWorld::SystemHasProperty(const AudioObjectPropertyAddress& a) const {
    // Only the selector is compared; any scope or element is accepted for the system object.
    return a.mSelector == kAudioHardwarePropertyDevices || a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
           a.mSelector == kAudioHardwarePropertyDefaultInputDevice;
}

OSStatus HalWorld::SystemGetLocked(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const {
    if (OSStatus status = SystemAnswersLocked(a)) return status;
    if (a.mSelector == kAudioHardwarePropertyDevices) {
        // A short block gets as many whole ids as fit and is no error. With 10 bytes and 3
        // devices, 10 / 4 gives 2 ids, and the size answered is 8.
        const UInt32 n = std::min<UInt32>(*ioSize / sizeof(AudioObjectID), static_cast<UInt32>(DeviceCountLocked()));
        for (UInt32 i = 0; i < n; ++i) {
            const AudioObjectID id = DeviceAtLocked(i)->ID();
            memcpy(static_cast<AudioObjectID*>(out) + i, &id, sizeof(id));
        }
        *ioSize = n * static_cast<UInt32>(sizeof(AudioObjectID));
        return 0;
    }
    // Unlike the list, a single id cannot be cut short, so a small block is refused.
    if (*ioSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    // SystemAnswersLocked let only three selectors through and the list is handled above, so
    // whatever is not the output default is the input default.
    const AudioObjectID id = DefaultDeviceLocked(a.mSelector == kAudioHardwarePropertyDefaultOutputDevice);
    memcpy(out, &id, sizeof(id));
    *ioSize = sizeof(id);
    return 0;
}

OSStatus HalWorld::SetDefaultLocked(bool output, AudioObjectID device) {
    std::shared_ptr<HalDevice> d = FindDeviceLocked(device);
    // The device must be listed and have a stream in the direction asked for: an input-only device
    // cannot become the default output.
    if (!d || !(output ? d->HasOutput() : d->HasInput())) return kAudioHardwareBadDeviceError;
    const AudioObjectPropertySelector selector =
        output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice;
    OSStatus ignored = 0;
    // The fault may be registered for the device or for the system object; the second is looked up
    // only if the first does not match. Its status is dropped, because this fault shows itself as
    // a success without effect. Input requests skip it.
    if (output && (mFaults.Check(kSimFaultDefaultOutputStuck, device, selector, kAudioObjectPropertyScopeGlobal,
                                 &ignored) ||
                   mFaults.Check(kSimFaultDefaultOutputStuck, kAudioObjectSystemObject, selector,
                                 kAudioObjectPropertyScopeGlobal, &ignored)))
        return 0;  // answers success and changes nothing
    // Asked before the comparison with the current default, so a request that repeats the present
    // default reaches it too and can be refused.
    if (const OSStatus refused = DefaultRequestedLocked(output, *d)) return refused;
    // Choosing the current default again succeeds without posting, so listeners hear of real
    // changes only.
    if (DefaultDeviceLocked(output) == device) return 0;
    const OSStatus status = ChangeDefaultDeviceLocked(output, *d);
    // Posted only after the change succeeded; a listener that then reads the default is not woken
    // for a failed request.
    if (status == 0) PostSystemLocked(selector);
    return status;
}

OSStatus HalWorld::SystemSetLocked(const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    if (OSStatus status = SystemAnswersLocked(a)) return status;
    // The list exists but is read-only, hence a different error from the one for an unknown
    // selector.
    if (a.mSelector == kAudioHardwarePropertyDevices) return kAudioHardwareUnsupportedOperationError;
    if (size < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    memcpy(&id, data, sizeof(id));
    return SetDefaultLocked(a.mSelector == kAudioHardwarePropertyDefaultOutputDevice, id);
}

// ---- Properties ----------------------------------------------------------------------

OSStatus HalWorld::CheckCallLocked(AudioObjectID object, SimFaultPoint point, const AudioObjectPropertyAddress& a) {
    // Runs before the lookup, so that existence is judged on the device list as this call leaves
    // it.
    PrepareCallLocked();
    if (!ObjectExistsLocked(object)) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    // Callers go on when the answer is 0, so a matching fault ends the call only if it set a
    // nonzero status.
    if (mFaults.Check(point, object, a.mSelector, a.mScope, &status)) return status;
    return 0;
}

OSStatus HalWorld::SystemAnswersLocked(const AudioObjectPropertyAddress& a) const {
    // The selector is judged first: an unknown one gets the same error whether or not the world is
    // reachable.
    if (!SystemHasProperty(a)) return kAudioHardwareUnknownPropertyError;
    // Without the server nothing is known of the system: not even that it
    // has no devices.
    return ReachableLocked() ? 0 : kAudioHardwareNotRunningError;
}

Boolean HalWorld::HasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (!address) return 0;
    ControlLock lock(*this);
    PrepareCallLocked();
    // No fault or reachability check here: the system object claims its properties even while
    // reading them answers kAudioHardwareNotRunningError.
    if (object == kAudioObjectSystemObject) return SystemHasProperty(*address);
    std::shared_ptr<HalDevice> d = FindDeviceLocked(object);
    return d && d->HasProperty(*address);
}

OSStatus HalWorld::IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      Boolean* outSettable) {
    if (!address || !outSettable) return kAudioHardwareIllegalOperationError;
    ControlLock lock(*this);
    OSStatus status = CheckCallLocked(object, kSimFaultPropertySettable, *address);
    if (status != 0) return status;
    if (object == kAudioObjectSystemObject) {
        if ((status = SystemAnswersLocked(*address)) != 0) return status;
        *outSettable = address->mSelector != kAudioHardwarePropertyDevices;
        return 0;
    }
    // Used without a null check because CheckCallLocked found the object under this same lock; the
    // size, get and set calls rely on that as well.
    return FindDeviceLocked(object)->IsPropertySettable(*address, outSettable);
}

OSStatus HalWorld::GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       UInt32* outSize) {
    if (!address || !outSize) return kAudioHardwareIllegalOperationError;
    ControlLock lock(*this);
    OSStatus status = CheckCallLocked(object, kSimFaultPropertySize, *address);
    if (status != 0) return status;
    if (object == kAudioObjectSystemObject) {
        if ((status = SystemAnswersLocked(*address)) != 0) return status;
        *outSize = address->mSelector == kAudioHardwarePropertyDevices
                       ? static_cast<UInt32>(DeviceCountLocked() * sizeof(AudioObjectID))
                       : static_cast<UInt32>(sizeof(AudioObjectID));
        return 0;
    }
    return FindDeviceLocked(object)->GetPropertyDataSize(*address, outSize);
}

OSStatus HalWorld::GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                   UInt32* ioSize, void* outData) {
    // A null block is allowed with size 0; for the device list that yields zero ids and success.
    if (!address || !ioSize || (!outData && *ioSize > 0)) return kAudioHardwareIllegalOperationError;
    ControlLock lock(*this);
    OSStatus status = CheckCallLocked(object, kSimFaultPropertyGet, *address);
    if (status != 0) return status;
    if (object == kAudioObjectSystemObject) return SystemGetLocked(*address, ioSize, outData);
    return FindDeviceLocked(object)->GetPropertyData(*address, ioSize, outData);
}

OSStatus HalWorld::DeviceSetLocked(HalDevice& d, const AudioObjectPropertyAddress& a, UInt32 size,
                                   const void* data, std::vector<AudioObjectPropertyAddress>* changed) {
    // Separates a property the device lacks from one it has but cannot set, which falls through to
    // the default case.
    if (!d.HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize: {
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        // Succeeds even when the device adjusts the number, so a caller that needs the exact size
        // must read it back.
        d.SetBufferFrames(v, changed);
        return 0;
    }
    case kAudioDevicePropertyNominalSampleRate:
    // Setting the stream format is a rate change in another form: both selectors only produce
    // `rate` and share the checks below.
    case kAudioDevicePropertyStreamFormat: {
        Float64 rate;
        if (a.mSelector == kAudioDevicePropertyNominalSampleRate) {
            if (size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
            memcpy(&rate, data, sizeof(rate));
        } else {
            if (size < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
            AudioStreamBasicDescription want, have;
            memcpy(&want, data, sizeof(want));
            // The device's present format in that scope is the yardstick. A request with another
            // channel count is refused even if its rate is the current one.
            d.FillFormat(a.mScope, &have);
            // Only the rate can change; the sample layout is the device's.
            if (want.mFormatID != have.mFormatID || want.mFormatFlags != have.mFormatFlags ||
                want.mBytesPerFrame != have.mBytesPerFrame || want.mChannelsPerFrame != have.mChannelsPerFrame ||
                want.mBitsPerChannel != have.mBitsPerChannel || want.mFramesPerPacket != have.mFramesPerPacket ||
                want.mBytesPerPacket != have.mBytesPerPacket)
                return kAudioDeviceUnsupportedFormatError;
            rate = want.mSampleRate;
        }
        if (!d.RateSettable()) return kAudioHardwareUnsupportedOperationError;
        // Both comparisons in RateInRange are false for a NaN, so it is refused here as well.
        if (!d.RateInRange(rate)) return kAudioDeviceUnsupportedFormatError;
        OSStatus refused = 0;
        if (mFaults.Check(kSimFaultRateRefused, d.ID(), a.mSelector, a.mScope, &refused)) return refused;
        // SetRate reports a change only by appending, and the caller's list might already hold
        // entries, so growth is the test rather than emptiness. RateChangedLocked is thus skipped
        // when the rate stays the same.
        const size_t before = changed->size();
        d.SetRate(rate, changed);
        if (changed->size() != before) RateChangedLocked(d);
        return 0;
    }
    case kAudioDevicePropertyMute: {
        if (!d.MuteSettable()) return kAudioHardwareUnsupportedOperationError;
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        // Commit comes before the device's own value: if it fails, the mute state stays as it was
        // and nothing is posted. Any nonzero value counts as mute, so 2 acts like 1.
        if (OSStatus status = CommitMuteLocked(d, a.mScope, v != 0)) return status;
        d.SetMute(a.mScope, v != 0, changed);
        return 0;
    }
    case kAudioDevicePropertyDataSource: {
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        // Checked before the commit, so an id outside the device's list never gets that far.
        if (!d.HasDataSource(v)) return kAudioHardwareIllegalOperationError;
        if (OSStatus status = CommitDataSourceLocked(d, v)) return status;
        return d.SetDataSource(v, changed);
    }
    default:
        return kAudioHardwareUnsupportedOperationError;
    }
}

OSStatus HalWorld::SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 size,
                                   const void* data) {
    if (!address || (!data && size > 0)) return kAudioHardwareIllegalOperationError;
    ControlLock lock(*this);
    OSStatus status = CheckCallLocked(object, kSimFaultPropertySet, *address);
    if (status != 0) return status;
    if (object == kAudioObjectSystemObject) return SystemSetLocked(*address, size, data);
    std::vector<AudioObjectPropertyAddress> changed;
    status = DeviceSetLocked(*FindDeviceLocked(object), *address, size, data, &changed);
    // Posted whatever the status; a request refused before its setter ran left the list empty and
    // posts nothing.
    PostLocked(object, changed);
    return status;
}

// ---- Listeners -------------------------------------------------------------------------

void HalWorld::TakeListenersFrom(HalWorld& old) {
    // The listeners move first, so they are already in mNotifier when the posts below are made.
    // Those posts cover every property of the system object without comparing old and new values,
    // since the whole world behind it was exchanged.
    old.mNotifier.MoveListenersTo(mNotifier);
    PostSystemLocked(kAudioHardwarePropertyDevices);
    PostSystemLocked(kAudioHardwarePropertyDefaultOutputDevice);
    PostSystemLocked(kAudioHardwarePropertyDefaultInputDevice);
}

OSStatus HalWorld::AddListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                               AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    ControlLock lock(*this);
    OSStatus status = CheckCallLocked(object, kSimFaultAddListener, *address);
    if (status != 0) return status;
    // Only the object was checked, not the property: listening for a property the object lacks is
    // accepted.
    mNotifier.Add(object, *address, proc, clientData);
    return 0;
}

OSStatus HalWorld::RemoveListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                  AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    bool exists;
    {
        // The lock ends with this block, before Remove waits for a running listener. That listener
        // may itself be calling into the world; with the lock held here, each would wait for the
        // other.
        ControlLock lock(*this);
        // Remembered for the final answer, because the removal below happens for a vanished object
        // too.
        exists = ObjectExistsLocked(object);
        OSStatus status = 0;
        if (exists &&
            mFaults.Check(kSimFaultRemoveListener, object, address->mSelector, address->mScope, &status))
            return status;
    }
    // Also for an object that has gone: a call of the listener may still be
    // running, and the caller relies on it being over when this returns.
    mNotifier.Remove(object, *address, proc, clientData);
    return exists ? 0 : kAudioHardwareBadObjectError;
}

// ---- IO procedures -----------------------------------------------------------------------

OSStatus HalWorld::CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                  AudioDeviceIOProcID* outID) {
    if (!proc || !outID) return kAudioHardwareIllegalOperationError;
    ControlLock lock(*this);
    PrepareCallLocked();
    std::shared_ptr<HalDevice> d = FindDeviceLocked(device);
    if (!d) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    // IO procedure calls concern no property, so selector and scope are passed as 0.
    if (mFaults.Check(kSimFaultCreateIOProc, device, 0, 0, &status)) return status;
    AudioDeviceIOProcID id = nullptr;
    for (bool used = true; used;) {
        // Tries ids in turn until no listed device holds one, so an id is unique across devices
        // and not just on this one. From 5 the counter goes to 6 and the id is 0x106; if that is
        // taken, 0x107 is next. After 0xEFFF it wraps to 0, giving 0x100 again.
        mNextIOProcID = (mNextIOProcID + 1) % kIOProcIDRange;
        id = reinterpret_cast<AudioDeviceIOProcID>(kFirstIOProcID + mNextIOProcID);
        used = false;
        const size_t n = DeviceCountLocked();
        for (size_t i = 0; i < n && !used; ++i) used = DeviceAtLocked(i)->HasID(id);
    }
    status = d->CreateSlot(proc, clientData, id);
    // Written only on success; when the device has no free slot the caller's variable keeps its
    // old value.
    if (status == 0) *outID = id;
    return status;
}

OSStatus HalWorld::DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    return EndProcedure(device, id, true);
}

OSStatus HalWorld::Start(AudioObjectID device, AudioDeviceIOProcID id) {
    ControlLock lock(*this);
    PrepareCallLocked();
    std::shared_ptr<HalDevice> d = FindDeviceLocked(device);
    if (!d) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (mFaults.Check(kSimFaultStartIOProc, device, 0, 0, &status)) return status;
    if ((status = StartingLocked(*d)) != 0) return status;
    // Looked up again because the list may differ after StartingLocked; the slot has to be started
    // on the device that is listed now, not on one merely kept alive by the old pointer.
    d = FindDeviceLocked(device);
    if (!d) return kAudioHardwareBadObjectError;
    // Stays -1 when the hardware itself is started, which is how StartedLocked can tell that from
    // a procedure's start.
    int slot = -1;
    bool began;
    if (id) {
        // Accepts the registration id or the procedure pointer itself; the pointer finds its first
        // registration.
        slot = d->FindSlot(id);
        if (slot < 0) return kAudioHardwareIllegalOperationError;
        began = d->StartSlot(slot);
    } else {
        began = d->StartHardware();
    }
    return StartedLocked(*d, slot, began);
}

OSStatus HalWorld::Stop(AudioObjectID device, AudioDeviceIOProcID id) { return EndProcedure(device, id, false); }

// Stop (a null id: the hardware) or, with `free`, destroy a procedure: it is
// not called again once this returns, or, from inside its own cycle, from
// the next cycle on.
OSStatus HalWorld::EndProcedure(AudioObjectID device, AudioDeviceIOProcID id, bool free) {
    // Declared outside the locked block so that this reference keeps the device alive through the
    // wait, even if it leaves the list meanwhile.
    std::shared_ptr<HalDevice> d;
    {
        ControlLock lock(*this);
        d = FindDeviceLocked(device);
        // A device that has left the list can still have a cycle under way, so it is searched for
        // as well instead of failing at once.
        if (!d) d = GoneDeviceLocked(device);
        if (!d) return kAudioHardwareBadObjectError;
        if (d->IsGone()) {
            // Released by hand since the return lies inside the lock's scope. A procedure in that
            // last cycle may be calling Stop and need the lock, and the wait would then never end.
            lock.Unlock();
            d->WaitCycleEnd();  // the last cycle may still be running
            return kAudioHardwareBadObjectError;
        }
        if (!id && !free) {
            d->StopHardware();
        } else {
            // Destroying with a null id ends up as -1 and is refused; null stands for the hardware
            // only when stopping.
            const int slot = id ? d->FindSlot(id) : -1;
            if (slot < 0) return kAudioHardwareIllegalOperationError;
            if (free) d->FreeSlot(slot);
            else d->StopSlot(slot);
        }
    }
    // Must follow the slot's state change, or a cycle beginning after the wait could still call
    // the procedure. It runs without the lock for the same reason as above.
    d->WaitCycleEnd();
    // Normally reached with the cycle over. When a procedure stops itself, WaitCycleEnd returns at
    // once, so this then runs inside the cycle that is still going on.
    StoppedUnlocked(*d);
    return 0;
}
