// The hardware layer's C functions: each goes to this process's backend,
// the sound server or the simulated world (HalBackend). No C++ exception
// leaves them; an unexpected one answers kAudioHardwareUnspecifiedError.
#include <stdio.h>

#include <CoreAudio/CoreAudio.h>
#include <Kesto/KestoPlatform.h>

#include "hal/ClientName.h"
#include "hal/Guard.h"
#include "hal/HalBackend.h"
#include "pulse/PulseWorld.h"
#if KESTO_HAVE_PIPEWIRE
#include "pipewire/PipeWireWorld.h"
#endif
#include "sim/SimWorld.h"

namespace {

// Maps a kind to its world object. kPipeWire is tested only in builds with that backend, and the
// last line takes kNone as well as kSimulated, so callers let World() choose a backend first.
HalWorld& WorldOf(HalBackend::Kind kind) {
#if KESTO_HAVE_PIPEWIRE
    if (kind == HalBackend::kPipeWire) return PipeWireWorld::Get();
#endif
    if (kind == HalBackend::kServer) return PulseWorld::Get();
    return SimWorld::Get();
}

// The world this process runs on.
HalWorld& World() { return WorldOf(HalBackend::Current()); }

}  // namespace

extern "C" {

// Boolean leaves no room for a status, so Guard does not fit here and an exception reads as a
// property that is absent.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
    try {
        return World().HasProperty(inObjectID, inAddress);
    } catch (...) {
        return 0;
    }
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
    return Guard([&] { return World().IsPropertySettable(inObjectID, inAddress, outIsSettable); });
}

// The qualifier is not passed on: the worlds answer by object and address alone, here and in the
// two calls below.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
    return Guard([&] { return World().GetPropertyDataSize(inObjectID, inAddress, outDataSize); });
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
    return Guard(
        [&] { return World().GetPropertyData(inObjectID, inAddress, ioDataSize, outData); });
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
    return Guard(
        [&] { return World().SetPropertyData(inObjectID, inAddress, inDataSize, inData); });
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
    return Guard([&] {
        // World() may itself move the listeners, and takes the ListenerMove mutex for that, so it
        // has to run before the lock below; the other way round this thread would lock the mutex
        // twice.
        World();  // chosen, or looked for again, first
        std::lock_guard<std::mutex> lock(HalBackend::ListenerMove());
        // Chosen is read under the lock: either the listener is in before a move and is carried
        // along, or the move is over and it goes straight to the new world.
        return WorldOf(HalBackend::Chosen()).AddListener(inObjectID, inAddress, inListener, inClientData);
    });
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
    return Guard([&] {
        HalWorld& world = World();
        const OSStatus status = world.RemoveListener(inObjectID, inAddress, inListener, inClientData);
        // Handed meanwhile to a world found later: removed there too.
        HalWorld& now = WorldOf(HalBackend::Chosen());
        // Say World() gave the libpulse world and another thread then moved the listeners to
        // PipeWire: the first removal may come too late, so the second world is asked and its
        // status is the answer. With no switch the first status stands.
        return &now == &world ? status : now.RemoveListener(inObjectID, inAddress, inListener, inClientData);
    });
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    return Guard(
        [&] { return World().CreateIOProcID(inDevice, inProc, inClientData, outIOProcID); });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    return Guard([&] { return World().DestroyIOProcID(inDevice, inIOProcID); });
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return Guard([&] { return World().Start(inDevice, inProcID); });
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return Guard([&] { return World().Stop(inDevice, inProcID); });
}

namespace {

// Either server backend, libpulse's or PipeWire's own, is the server to a host.
int BackendOfKind(HalBackend::Kind kind) {
    return kind == HalBackend::kServer || kind == HalBackend::kPipeWire ? kKestoBackendServer : kKestoBackendSimulated;
}

}  // namespace

// Returns the backend's kind and writes its description if there is room. snprintf cuts the text
// to size with the NUL included; a null out or a zero size skips only the text. Asking chooses a
// backend if none was chosen yet.
int KestoPlatformDescribeBackend(char* out, size_t size) {
    try {
        if (BackendOfKind(HalBackend::Current()) == kKestoBackendServer) {
            if (out && size) snprintf(out, size, "%s", World().Describe().c_str());
            return kKestoBackendServer;
        }
    } catch (...) {
    }
    if (out && size) snprintf(out, size, "simulated world");
    return kKestoBackendSimulated;
}

int KestoPlatformUseServerOrSimulatedWorld(void) {
    try {
        return BackendOfKind(HalBackend::ServerOrSimulated());
    } catch (...) {
        // A throw may come before or after a choice: Chosen makes none, and kNone counts as
        // simulated.
        return BackendOfKind(HalBackend::Chosen());
    }
}

int KestoPlatformSetClientName(const char* name) {
    try {
        // The name is stored before a world is asked, so a choice made later finds it; a refused
        // name returns here and renames nothing.
        if (!ClientName::Set(name)) return -1;
        // A world not yet chosen takes the name when it connects.
        if (HalBackend::Chosen() == HalBackend::kServer) PulseWorld::Get().Rename(ClientName::Current());
#if KESTO_HAVE_PIPEWIRE
        // Rename gets Current() rather than the argument, which may be null for the default name.
        if (HalBackend::Chosen() == HalBackend::kPipeWire) PipeWireWorld::Get().Rename(ClientName::Current());
#endif
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
