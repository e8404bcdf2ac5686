#include "recorder/DeviceWatch.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include <PublicUtility/CACFString.h>
#include <PublicUtility/CAException.h>
#include <PublicUtility/CAHALAudioDevice.h>

namespace {

const AudioObjectPropertyAddress kSystemAddresses[] = {
    {kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster},
    {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster}};
const AudioObjectPropertyAddress kAliveAddress = {kAudioDevicePropertyDeviceIsAlive,
                                                  kAudioObjectPropertyScopeGlobal,
                                                  kAudioObjectPropertyElementMaster};

}  // namespace

DeviceWatch::DeviceWatch()
    : mDevice(0), mProc(nullptr), mClient(nullptr), mWhat(), mStreamWhat(), mStarted(false), mTold(false) {}

DeviceWatch::~DeviceWatch() { Stop(); }

void DeviceWatch::Start(AudioObjectID device, LostProc proc, void* client) {
    Stop();
    mDevice = device;
    mProc = proc;
    mClient = client;
    // Relaxed: the listeners that read it do not exist yet.
    mTold.store(false, std::memory_order_relaxed);
    char name[256] = "";
    CACFString cfName(CAHALAudioDevice(device).CopyName());
    if (cfName.IsValid()) {
        UInt32 size = sizeof name;
        CACFString::GetCString(cfName.GetCFString(), name, size);
    }
    snprintf(mWhat, sizeof mWhat, "the device \"%s\"", name);
    snprintf(mStreamWhat, sizeof mStreamWhat, "the stream from the device \"%s\" (the sound server ended it)", name);
    mStarted = true;
    try {
        for (const AudioObjectPropertyAddress& a : kSystemAddresses) {
            OSStatus status = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &a, ListenerProc, this);
            if (status != 0) throw CAException(status);
        }
        OSStatus status = AudioObjectAddPropertyListener(mDevice, &kAliveAddress, ListenerProc, this);
        if (status != 0) throw CAException(status);
    } catch (...) {
        Stop();
        throw;
    }
}

void DeviceWatch::Stop() {
    if (!mStarted) return;
    mStarted = false;
    // Each removal waits for a running call of the listener; on a device
    // that has gone it still waits, then answers an error, which is expected.
    for (const AudioObjectPropertyAddress& a : kSystemAddresses)
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &a, ListenerProc, this);
    AudioObjectRemovePropertyListener(mDevice, &kAliveAddress, ListenerProc, this);
    mDevice = 0;
}

bool DeviceWatch::DeviceAlive() const {
    UInt32 alive = 0;
    UInt32 size = sizeof alive;
    return AudioObjectGetPropertyData(mDevice, &kAliveAddress, 0, nullptr, &size, &alive) == 0 && alive != 0;
}

bool DeviceWatch::DeviceListed() const {
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kSystemAddresses[1], 0, nullptr, &size) != 0)
        return false;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &kSystemAddresses[1], 0, nullptr, &size, ids.data()) != 0)
        return false;
    ids.resize(size / sizeof(AudioObjectID));
    return std::find(ids.begin(), ids.end(), mDevice) != ids.end();
}

void DeviceWatch::Lost(bool server) {
    // Once per recording: the server's going also takes every device with it.
    if (mTold.exchange(true, std::memory_order_relaxed)) return;  // relaxed: the flag alone
    // A device still listed that is not alive lost the recording's stream
    // (the server ended it) while the device itself stayed.
    mProc(mClient, server ? "the sound server" : DeviceListed() ? mStreamWhat : mWhat);
}

OSStatus DeviceWatch::ListenerProc(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                   void* client) {
    DeviceWatch* watch = static_cast<DeviceWatch*>(client);
    if (watch == nullptr || addresses == nullptr) return 0;
    try {
        for (UInt32 i = 0; i < count; ++i) {
            if (object == kAudioObjectSystemObject &&
                addresses[i].mSelector == kAudioHardwarePropertyServiceRestarted) {
                watch->Lost(true);
                return 0;
            }
        }
        // The device list changed, or the device says it is no longer alive:
        // asked again, since a list may change for other devices.
        if (!watch->DeviceAlive()) watch->Lost(false);
    } catch (...) {
        // Nothing may leave the notification thread.
    }
    return 0;
}
