/*
 * Takes one snapshot of the device ids and sorts devices by stream counts and name. Only the ids
 * are stored: IsOf and NameEquals ask the device again at each call, so their answers can be newer
 * than the list.
 */
#include "recorder/DeviceList.h"

#include <PublicUtility/CACFString.h>
#include <PublicUtility/CAHALAudioSystemObject.h>

DeviceList::DeviceList() {
    CAHALAudioSystemObject system;
    UInt32 count = system.GetNumberAudioDevices();
    mIDs.resize(count);
    if (count != 0) system.GetAudioDevices(count, mIDs.data());
    // GetAudioDevices writes back how many ids it delivered. If 5 were counted and 4 delivered,
    // this cuts the fifth slot, which would otherwise be walked as device 0.
    mIDs.resize(count);
}

bool DeviceList::IsOf(const CAHALAudioDevice& device, StreamClass streams) {
    const bool input = true;
    switch (streams) {
        case kAnyDevice:
            return true;
        case kWithInput:
            return device.GetNumberStreams(input) != 0;
        case kInputOnly:
            return device.GetNumberStreams(!input) == 0 && device.GetNumberStreams(input) != 0;
        case kOutputOnly:
            return device.GetNumberStreams(!input) != 0 && device.GetNumberStreams(input) == 0;
        case kInputAndOutput:
            return device.GetNumberStreams(input) != 0 && device.GetNumberStreams(!input) != 0;
    }
    return false;
}

bool DeviceList::NameEquals(const CAHALAudioDevice& device, CFStringRef name) {
    if (name == nullptr) return false;
    // CACFString owns the copied name and releases it on each return path.
    CACFString deviceName(device.CopyName());
    if (!deviceName.IsValid()) return false;
    return CFStringCompare(deviceName.GetCFString(), name, 0) == kCFCompareEqualTo;
}
