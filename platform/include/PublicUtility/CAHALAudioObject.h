/*
 * An audio object of the hardware layer, addressed by id. Every failed get,
 * set, size, settable or listener call raises CAException with the status;
 * HasProperty answers false for a property the object lacks.
 *
 * Threads: any control thread. Real-time: no.
 */
#ifndef PLATFORM_CAHALAUDIOOBJECT_H
#define PLATFORM_CAHALAUDIOOBJECT_H

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <PublicUtility/CAException.h>

class CAHALAudioObject {
public:
    explicit CAHALAudioObject(AudioObjectID inObjectID);
    ~CAHALAudioObject();

    AudioObjectID GetObjectID() const;
    void SetObjectID(AudioObjectID inObjectID);

    /* The object's name; the caller releases it. Null when the object has
     * no name. */
    CFStringRef CopyName() const;

    bool HasProperty(const AudioObjectPropertyAddress& inAddress) const;
    bool IsPropertySettable(const AudioObjectPropertyAddress& inAddress) const;
    UInt32 GetPropertyDataSize(const AudioObjectPropertyAddress& inAddress, UInt32 inQualifierDataSize,
                               const void* inQualifierData) const;
    void GetPropertyData(const AudioObjectPropertyAddress& inAddress, UInt32 inQualifierDataSize,
                         const void* inQualifierData, UInt32& ioDataSize, void* outData) const;
    void SetPropertyData(const AudioObjectPropertyAddress& inAddress, UInt32 inQualifierDataSize,
                         const void* inQualifierData, UInt32 inDataSize, const void* inData);

    void AddPropertyListener(const AudioObjectPropertyAddress& inAddress,
                             AudioObjectPropertyListenerProc inListenerProc, void* inClientData);
    void RemovePropertyListener(const AudioObjectPropertyAddress& inAddress,
                                AudioObjectPropertyListenerProc inListenerProc, void* inClientData);

protected:
    AudioObjectID mObjectID;
};

#endif
