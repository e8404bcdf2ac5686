/*
 * Forwards property calls for one audio object ID to the platform's C functions and turns their
 * error statuses into CAException. The object holds nothing but the ID, so creating, copying or
 * destroying it has no effect on the audio object itself. HasProperty is the exception to the
 * throwing rule: it answers plainly yes or no, which lets callers test for an optional property
 * before they read it.
 */
#include <PublicUtility/CAHALAudioObject.h>

CAHALAudioObject::CAHALAudioObject(AudioObjectID inObjectID) : mObjectID(inObjectID) {}

CAHALAudioObject::~CAHALAudioObject() {}

AudioObjectID CAHALAudioObject::GetObjectID() const { return mObjectID; }

// Later calls go to the new ID, but listeners already added stay registered with the old one, so
// remove them before changing it.
void CAHALAudioObject::SetObjectID(AudioObjectID inObjectID) { mObjectID = inObjectID; }

CFStringRef CAHALAudioObject::CopyName() const {
    AudioObjectPropertyAddress address = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMaster};
    // An object without a name gives null rather than an exception; a name that exists but cannot
    // be read still throws.
    if (!HasProperty(address)) return nullptr;
    CFStringRef name = nullptr;
    UInt32 size = sizeof name;
    // The platform hands over a reference with the name, and it passes on to the caller, who must
    // release it.
    GetPropertyData(address, 0, nullptr, size, &name);
    return name;
}

bool CAHALAudioObject::HasProperty(const AudioObjectPropertyAddress& inAddress) const {
    return AudioObjectHasProperty(mObjectID, &inAddress) != 0;
}

bool CAHALAudioObject::IsPropertySettable(const AudioObjectPropertyAddress& inAddress) const {
    Boolean settable = 0;
    ThrowIfError(AudioObjectIsPropertySettable(mObjectID, &inAddress, &settable), CAException,
                 "CAHALAudioObject::IsPropertySettable");
    return settable != 0;
}

UInt32 CAHALAudioObject::GetPropertyDataSize(const AudioObjectPropertyAddress& inAddress,
                                             UInt32 inQualifierDataSize, const void* inQualifierData) const {
    UInt32 size = 0;
    ThrowIfError(AudioObjectGetPropertyDataSize(mObjectID, &inAddress, inQualifierDataSize, inQualifierData, &size),
                 CAException, "CAHALAudioObject::GetPropertyDataSize");
    return size;
}

// ioDataSize goes in as the room at outData and comes back as the number of bytes written, which
// may be fewer. Callers that read lists need the returned value to know how many entries are
// valid.
void CAHALAudioObject::GetPropertyData(const AudioObjectPropertyAddress& inAddress, UInt32 inQualifierDataSize,
                                       const void* inQualifierData, UInt32& ioDataSize, void* outData) const {
    ThrowIfError(AudioObjectGetPropertyData(mObjectID, &inAddress, inQualifierDataSize, inQualifierData,
                                            &ioDataSize, outData),
                 CAException, "CAHALAudioObject::GetPropertyData");
}

void CAHALAudioObject::SetPropertyData(const AudioObjectPropertyAddress& inAddress, UInt32 inQualifierDataSize,
                                       const void* inQualifierData, UInt32 inDataSize, const void* inData) {
    ThrowIfError(AudioObjectSetPropertyData(mObjectID, &inAddress, inQualifierDataSize, inQualifierData,
                                            inDataSize, inData),
                 CAException, "CAHALAudioObject::SetPropertyData");
}

void CAHALAudioObject::AddPropertyListener(const AudioObjectPropertyAddress& inAddress,
                                           AudioObjectPropertyListenerProc inListenerProc, void* inClientData) {
    ThrowIfError(AudioObjectAddPropertyListener(mObjectID, &inAddress, inListenerProc, inClientData), CAException,
                 "CAHALAudioObject::AddPropertyListener");
}

// The address, procedure and client data must be the same as those given to AddPropertyListener,
// since together they identify the registration. A failed removal throws, so a destructor that
// calls this has to catch it.
void CAHALAudioObject::RemovePropertyListener(const AudioObjectPropertyAddress& inAddress,
                                              AudioObjectPropertyListenerProc inListenerProc, void* inClientData) {
    ThrowIfError(AudioObjectRemovePropertyListener(mObjectID, &inAddress, inListenerProc, inClientData),
                 CAException, "CAHALAudioObject::RemovePropertyListener");
}
