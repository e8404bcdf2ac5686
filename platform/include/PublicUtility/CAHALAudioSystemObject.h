/*
 * The system object: the device list and the default devices. Failures raise
 * CAException.
 *
 * Threads: any control thread. Real-time: no.
 */
#ifndef PLATFORM_CAHALAUDIOSYSTEMOBJECT_H
#define PLATFORM_CAHALAUDIOSYSTEMOBJECT_H

#include <PublicUtility/CAHALAudioObject.h>

class CAHALAudioSystemObject : public CAHALAudioObject {
public:
    CAHALAudioSystemObject();
    ~CAHALAudioSystemObject();

    UInt32 GetNumberAudioDevices() const;
    /* Fills at most ioNumberAudioDevices ids in the system's order and sets
     * it to the number written. */
    void GetAudioDevices(UInt32& ioNumberAudioDevices, AudioObjectID* outAudioDevices) const;

    AudioObjectID GetDefaultAudioDevice(bool inIsInput, bool inIsSystem) const;
    void SetDefaultAudioDevice(bool inIsInput, bool inIsSystem, AudioObjectID inNewDefaultDevice);
};

#endif
