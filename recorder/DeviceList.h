// DeviceList: the platform's device ids, in the platform's order, read once
// when constructed; the one walk over them by stream class that every
// device selection uses; and the name comparison of device selection.
//
// Threads: any control thread. Real-time: no. Errors: raises CAException
// from the platform's utility classes; it ends the walk.
#ifndef KESTO_RECORDER_DEVICELIST_H
#define KESTO_RECORDER_DEVICELIST_H

#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <PublicUtility/CAHALAudioDevice.h>

class DeviceList {
public:
    // The classes of devices by their numbers of input and output streams.
    enum StreamClass {
        kAnyDevice,           // no stream count is read
        kWithInput,           // at least one input stream
        kInputOnly,           // input streams and no output stream (the list offered to the host)
        kOutputOnly,          // output streams and no input stream (the fallback play-through output)
        kInputAndOutput       // both (a loopback device, a headset)
    };

    DeviceList();
    const std::vector<AudioObjectID>& IDs() const { return mIDs; }

    // Calls visit(id, device) for each device of the class, in the
    // platform's order, until it returns true; returns that device's id, or
    // 0 when it never did.
    template <typename Visit>
    AudioObjectID FirstOf(StreamClass streams, Visit visit) const {
        for (AudioObjectID id : mIDs) {
            CAHALAudioDevice device(id);
            if (IsOf(device, streams) && visit(id, device)) return id;
        }
        return 0;
    }

    // Whether the device belongs to the class (reads its stream counts).
    static bool IsOf(const CAHALAudioDevice& device, StreamClass streams);
    // True when the device has a name and it equals `name` unit for unit (no
    // case folding, no normalisation). A null `name` matches nothing.
    static bool NameEquals(const CAHALAudioDevice& device, CFStringRef name);

private:
    std::vector<AudioObjectID> mIDs;
};

#endif
