/*
 * Puts a logging wrapper around seven CoreAudio functions. Each wrapper looks up the next
 * definition of its own name, forwards the arguments unchanged, then appends the call with its
 * result to one mutex-guarded list and returns the platform's status. Tests empty the list with
 * Clear, run an operation and read copies back through Calls. The macro has to precede every
 * include, because glibc's dlfcn.h declares RTLD_NEXT only when it is set.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "PlatformCallLog.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

namespace {

std::mutex gMutex;
std::vector<PlatformCall> gCalls;

// Runs after the forwarded call has returned, since that call is evaluated as its argument. The
// lock is therefore not held inside the platform, and entries stand in order of completion: a
// wrapped call made during another one is logged first. Failed calls are logged too.
OSStatus Note(const char* name, AudioObjectID object, AudioDeviceIOProcID proc, OSStatus status) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(PlatformCall{name, object, proc, status});
    return status;
}

template <typename F>
F Next(const char* name) {
    // RTLD_NEXT searches only the objects after this one, so it skips the wrapper of the same
    // name; a default lookup could find the wrapper again and recurse without end.
    void* next = dlsym(RTLD_NEXT, name);
    if (next == nullptr) {
        fprintf(stderr, "PlatformCallLog: %s not found\n", name);
        abort();
    }
    return reinterpret_cast<F>(next);
}

}  // namespace

namespace PlatformCallLog {

void Clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.clear();
}

std::vector<PlatformCall> Calls() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCalls;
}

std::vector<PlatformCall> Calls(const std::string& name) {
    std::vector<PlatformCall> out;
    // Filters a snapshot and takes no lock here, because Calls() locks gMutex and a std::mutex
    // must not be locked twice by one thread.
    for (const PlatformCall& call : Calls())
        if (call.name == name) out.push_back(call);
    return out;
}

}  // namespace PlatformCallLog

extern "C" {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
    // The static makes the lookup happen once, on the first call, with thread-safe initialization.
    static auto next = Next<decltype(&AudioObjectGetPropertyDataSize)>("AudioObjectGetPropertyDataSize");
    return Note("AudioObjectGetPropertyDataSize", inObjectID, nullptr,
                next(inObjectID, inAddress, inQualifierDataSize, inQualifierData, outDataSize));
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
    static auto next = Next<decltype(&AudioObjectGetPropertyData)>("AudioObjectGetPropertyData");
    return Note("AudioObjectGetPropertyData", inObjectID, nullptr,
                next(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize, outData));
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
    static auto next = Next<decltype(&AudioObjectSetPropertyData)>("AudioObjectSetPropertyData");
    return Note("AudioObjectSetPropertyData", inObjectID, nullptr,
                next(inObjectID, inAddress, inQualifierDataSize, inQualifierData, inDataSize, inData));
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    static auto next = Next<decltype(&AudioDeviceCreateIOProcID)>("AudioDeviceCreateIOProcID");
    OSStatus status = next(inDevice, inProc, inClientData, outIOProcID);
    // The id exists only once the platform has filled it in, so it is read after the call, and a
    // failure or a null outIOProcID logs a null id.
    return Note("AudioDeviceCreateIOProcID", inDevice, status == 0 && outIOProcID ? *outIOProcID : nullptr, status);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    static auto next = Next<decltype(&AudioDeviceDestroyIOProcID)>("AudioDeviceDestroyIOProcID");
    return Note("AudioDeviceDestroyIOProcID", inDevice, inIOProcID, next(inDevice, inIOProcID));
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    static auto next = Next<decltype(&AudioDeviceStart)>("AudioDeviceStart");
    return Note("AudioDeviceStart", inDevice, inProcID, next(inDevice, inProcID));
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    static auto next = Next<decltype(&AudioDeviceStop)>("AudioDeviceStop");
    return Note("AudioDeviceStop", inDevice, inProcID, next(inDevice, inProcID));
}

}  // extern "C"
