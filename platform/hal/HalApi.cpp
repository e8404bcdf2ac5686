// The hardware layer's C functions: thin wrappers over the world. No C++
// exception leaves them; an unexpected one answers kAudioHardwareUnspecifiedError.
#include <CoreAudio/CoreAudio.h>

#include "hal/Guard.h"
#include "sim/SimWorld.h"

extern "C" {

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress) {
    try {
        return SimWorld::Get().HasProperty(inObjectID, inAddress);
    } catch (...) {
        return 0;
    }
}

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable) {
    return Guard([&] { return SimWorld::Get().IsPropertySettable(inObjectID, inAddress, outIsSettable); });
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize) {
    return Guard([&] { return SimWorld::Get().GetPropertyDataSize(inObjectID, inAddress, outDataSize); });
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData) {
    return Guard([&] { return SimWorld::Get().GetPropertyData(inObjectID, inAddress, ioDataSize, outData); });
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData) {
    return Guard([&] { return SimWorld::Get().SetPropertyData(inObjectID, inAddress, inDataSize, inData); });
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData) {
    return Guard([&] { return SimWorld::Get().AddListener(inObjectID, inAddress, inListener, inClientData); });
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData) {
    return Guard([&] { return SimWorld::Get().RemoveListener(inObjectID, inAddress, inListener, inClientData); });
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID) {
    return Guard([&] { return SimWorld::Get().CreateIOProcID(inDevice, inProc, inClientData, outIOProcID); });
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    return Guard([&] { return SimWorld::Get().DestroyIOProcID(inDevice, inIOProcID); });
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return Guard([&] { return SimWorld::Get().Start(inDevice, inProcID); });
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    return Guard([&] { return SimWorld::Get().Stop(inDevice, inProcID); });
}

}  // extern "C"
