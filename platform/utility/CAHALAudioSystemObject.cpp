/*
 * Reads the device list and reads or sets the default devices through the fixed system object. Its
 * methods use the base class for the platform calls, so a failure throws CAException. The list can
 * change between GetNumberAudioDevices and GetAudioDevices, so go by the count that the second one
 * returns.
 */
#include <PublicUtility/CAHALAudioSystemObject.h>

namespace {

AudioObjectPropertyAddress GlobalAddress(AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMaster};
    return address;
}

AudioObjectPropertySelector DefaultDeviceSelector(bool inIsInput) {
    return inIsInput ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice;
}

}  // namespace

CAHALAudioSystemObject::CAHALAudioSystemObject() : CAHALAudioObject(kAudioObjectSystemObject) {}

CAHALAudioSystemObject::~CAHALAudioSystemObject() {}

UInt32 CAHALAudioSystemObject::GetNumberAudioDevices() const {
    return GetPropertyDataSize(GlobalAddress(kAudioHardwarePropertyDevices), 0, nullptr) / sizeof(AudioObjectID);
}

void CAHALAudioSystemObject::GetAudioDevices(UInt32& ioNumberAudioDevices, AudioObjectID* outAudioDevices) const {
    // The count becomes a byte size for the call and is turned back afterwards: room for 8 devices
    // is 32 bytes, and if 12 come back the caller gets 3.
    UInt32 size = ioNumberAudioDevices * static_cast<UInt32>(sizeof(AudioObjectID));
    GetPropertyData(GlobalAddress(kAudioHardwarePropertyDevices), 0, nullptr, size, outAudioDevices);
    ioNumberAudioDevices = size / static_cast<UInt32>(sizeof(AudioObjectID));
}

// The unnamed second flag has no effect on the result; only the direction selects the property.
AudioObjectID CAHALAudioSystemObject::GetDefaultAudioDevice(bool inIsInput, bool) const {
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    GetPropertyData(GlobalAddress(DefaultDeviceSelector(inIsInput)), 0, nullptr, size, &device);
    return device;
}

void CAHALAudioSystemObject::SetDefaultAudioDevice(bool inIsInput, bool, AudioObjectID inNewDefaultDevice) {
    SetPropertyData(GlobalAddress(DefaultDeviceSelector(inIsInput)), 0, nullptr, sizeof inNewDefaultDevice,
                    &inNewDefaultDevice);
}
