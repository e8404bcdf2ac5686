/*
 * A device of the hardware layer. Failures raise CAException; the Has...
 * queries answer false for what the device lacks.
 *
 * Threads: any control thread. Real-time: no.
 */
#ifndef PLATFORM_CAHALAUDIODEVICE_H
#define PLATFORM_CAHALAUDIODEVICE_H

#include <PublicUtility/CAHALAudioObject.h>

class CAHALAudioDevice : public CAHALAudioObject {
public:
    explicit CAHALAudioDevice(AudioObjectID inAudioDevice);
    ~CAHALAudioDevice();

    bool IsAlive() const;
    UInt32 GetNumberStreams(bool inIsInput) const;
    Float64 GetNominalSampleRate() const;
    UInt32 GetIOBufferSize() const;
    UInt32 GetSafetyOffset(bool inIsInput) const;
    /* Total channels over the direction's streams. */
    UInt32 GetTotalNumberChannels(bool inIsInput) const;

    bool HasMuteControl(AudioObjectPropertyScope inScope, UInt32 inChannel) const;
    bool MuteControlIsSettable(AudioObjectPropertyScope inScope, UInt32 inChannel) const;
    bool GetMuteControlValue(AudioObjectPropertyScope inScope, UInt32 inChannel) const;
    void SetMuteControlValue(AudioObjectPropertyScope inScope, UInt32 inChannel, bool inValue);

    bool HasDataSourceControl(AudioObjectPropertyScope inScope, UInt32 inChannel) const;
    UInt32 GetCurrentDataSourceID(AudioObjectPropertyScope inScope, UInt32 inChannel) const;
    void SetCurrentDataSourceByID(AudioObjectPropertyScope inScope, UInt32 inChannel, UInt32 inID);
};

#endif
