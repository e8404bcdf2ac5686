// The platform's devices as the reference host shows and finds them: every
// device with its names (the description and the sound server's own name),
// streams, channels and rate; and the rule by which "kesto record --device"
// takes a name as the user typed it.
//
// Threads: the host's main thread. Not for real-time use.
#ifndef KESTO_HOST_HOSTDEVICES_H
#define KESTO_HOST_HOSTDEVICES_H

#include <string>
#include <vector>

#include <CoreAudio/CoreAudio.h>

struct HostDevice {
    AudioObjectID id = 0;
    std::string name;  // the description, whole; "(no name)" without one
    std::string uid;   // the server's own name ("sine"); empty where the platform has none
    UInt32 inputStreams = 0, inputChannels = 0;
    UInt32 outputStreams = 0, outputChannels = 0;
    double rate = 0;
    bool defaultOutput = false;
};

// Every device of the platform, in its order. False (said on stderr) when
// the platform cannot list them.
bool ListHostDevices(std::vector<HostDevice>& devices);
// The whole name of a device; `fallback` when it has none.
std::string HostDeviceName(AudioObjectID id, const char* fallback = "(no name)");

// What a typed device name stands for among the devices that can be
// recorded (those with input streams).
struct DeviceChoice {
    bool found = false;      // `name` is a device's name
    std::string name;        // the name the recorder takes
    std::string suggestion;  // not found: the nearest name, when one is near
};
// The device's own name exactly; else the same letters in any case; else
// the server's own name of one (in any case); else not found, with the
// nearest name of a device (or server name) as the suggestion when it is
// at most a few letters off or holds the typed text.
DeviceChoice ChooseDevice(const std::vector<HostDevice>& devices, const std::string& typed);

#endif
