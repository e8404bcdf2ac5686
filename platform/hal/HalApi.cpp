// The hardware layer's C functions: each goes to this process's backend,
// the sound server or the simulated world (HalBackend). No C++ exception
// leaves them; an unexpected one answers kAudioHardwareUnspecifiedError.
#include <stdio.h>

#include <CoreAudio/CoreAudio.h>
#include <Kesto/KestoPlatform.h>

#include "hal/Guard.h"
#include "hal/HalBackend.h"
#include "pulse/PulseWorld.h"
#if KESTO_HAVE_PIPEWIRE
#include "pipewire/PipeWireWorld.h"
#endif
#include "sim/SimWorld.h"

namespace {

// Calls the same operation on whichever world this process runs on.
template <typename F>
auto OnWorld(F&& f) -> decltype(f(SimWorld::Get())) {
    const HalBackend::Kind kind = HalBackend::Current();
#if KESTO_HAVE_PIPEWIRE
    if (kind == HalBackend::kPipeWire) return f(PipeWireWorld::Get());
#endif
    if (kind == HalBackend::kServer) return f(PulseWorld::Get());
    return f(SimWorld::Get());
}

}  // namespace

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
    try {
        return OnWorld([&](auto& w) { return w.HasProperty(inObjectID, inAddress); });
    } catch (...) {
        return 0;
    }
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
    return Guard([&] { return OnWorld([&](auto& w) { return w.IsPropertySettable(inObjectID, inAddress, outIsSettable); }); });
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
    return Guard([&] { return OnWorld([&](auto& w) { return w.GetPropertyDataSize(inObjectID, inAddress, outDataSize); }); });
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
    return Guard(
        [&] { return OnWorld([&](auto& w) { return w.GetPropertyData(inObjectID, inAddress, ioDataSize, outData); }); });
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
    return Guard(
        [&] { return OnWorld([&](auto& w) { return w.SetPropertyData(inObjectID, inAddress, inDataSize, inData); }); });
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
    return Guard(
        [&] { return OnWorld([&](auto& w) { return w.AddListener(inObjectID, inAddress, inListener, inClientData); }); });
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
    return Guard([&] {
        return OnWorld([&](auto& w) { return w.RemoveListener(inObjectID, inAddress, inListener, inClientData); });
    });
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    return Guard(
        [&] { return OnWorld([&](auto& w) { return w.CreateIOProcID(inDevice, inProc, inClientData, outIOProcID); }); });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    return Guard([&] { return OnWorld([&](auto& w) { return w.DestroyIOProcID(inDevice, inIOProcID); }); });
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return Guard([&] { return OnWorld([&](auto& w) { return w.Start(inDevice, inProcID); }); });
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return Guard([&] { return OnWorld([&](auto& w) { return w.Stop(inDevice, inProcID); }); });
}

int KestoPlatformDescribeBackend(char* out, size_t size) {
    try {
        const HalBackend::Kind kind = HalBackend::Current();
#if KESTO_HAVE_PIPEWIRE
        if (kind == HalBackend::kPipeWire) {
            if (out && size) snprintf(out, size, "%s", PipeWireWorld::Get().Describe().c_str());
            return kKestoBackendServer;
        }
#endif
        if (kind == HalBackend::kServer) {
            if (out && size) snprintf(out, size, "%s", PulseWorld::Get().Describe().c_str());
            return kKestoBackendServer;
        }
    } catch (...) {
    }
    if (out && size) snprintf(out, size, "simulated world");
    return kKestoBackendSimulated;
}

}  // extern "C"
