// Records the hardware calls that the code of a test executable makes, by
// standing in front of the platform's functions (the executable's own
// definitions win over the shared platform library's; each forwards to the
// platform's). Lets a test see exactly which calls an operation made.
//
// Threads: any; the log takes a mutex. Not for IO procedures (nothing there
// calls these functions).
#ifndef KESTO_TESTS_PLAYTHRU_PLATFORMCALLLOG_H
#define KESTO_TESTS_PLAYTHRU_PLATFORMCALLLOG_H

#include <string>
#include <vector>

#include <CoreAudio/CoreAudio.h>

struct PlatformCall {
    std::string name;          // the platform function, e.g. "AudioDeviceStart"
    AudioObjectID object;
    AudioDeviceIOProcID proc;  // the IO procedure id of the IO calls (Create: the id made)
    OSStatus status;
};

namespace PlatformCallLog {
void Clear();
std::vector<PlatformCall> Calls();
// The calls of one function.
std::vector<PlatformCall> Calls(const std::string& name);
}  // namespace PlatformCallLog

#endif
