// DeviceList: the platform's device ids, in the platform's order, read once
// when constructed, and the name comparison that device selection uses.
//
// Threads: any control thread. Real-time: no. Errors: raises CAException
// from the platform's utility classes.
#ifndef KESTO_RECORDER_DEVICELIST_H
#define KESTO_RECORDER_DEVICELIST_H

#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

class CAHALAudioDevice;

class DeviceList {
public:
    DeviceList();
    const std::vector<AudioObjectID>& IDs() const { return mIDs; }

    // True when the device has a name and it equals `name` unit for unit (no
    // case folding, no normalisation). A null `name` matches nothing.
    static bool NameEquals(const CAHALAudioDevice& device, CFStringRef name);

private:
    std::vector<AudioObjectID> mIDs;
};

#endif
