/*
 * Gives typed access to the properties of one audio device. Each method builds a property address
 * from a selector, a scope and an element, then goes through the base class, which makes the
 * platform call and throws CAException when a read or write fails. Nothing is cached, so each
 * getter asks the device again. The value returned is therefore one the device supplied, not the
 * zero its variable started with.
 */
#include <PublicUtility/CAHALAudioDevice.h>

#include <stdlib.h>

namespace {

// The element defaults to the master element for properties of the whole device; the mute and data
// source methods pass their channel here instead, with channel 0 being the master element.
AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                                   AudioObjectPropertyElement element = kAudioObjectPropertyElementMaster) {
    AudioObjectPropertyAddress address = {selector, scope, element};
    return address;
}

AudioObjectPropertyScope DirectionScope(bool inIsInput) {
    return inIsInput ? kAudioDevicePropertyScopeInput : kAudioDevicePropertyScopeOutput;
}

}  // namespace

CAHALAudioDevice::CAHALAudioDevice(AudioObjectID inAudioDevice) : CAHALAudioObject(inAudioDevice) {}

CAHALAudioDevice::~CAHALAudioDevice() {}

bool CAHALAudioDevice::IsAlive() const {
    UInt32 alive = 0;
    UInt32 size = sizeof alive;
    GetPropertyData(Address(kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal), 0, nullptr, size,
                    &alive);
    return alive != 0;
}

UInt32 CAHALAudioDevice::GetNumberStreams(bool inIsInput) const {
    // The property is an array of stream IDs, so its size alone gives the count without reading
    // it: 8 bytes of 4-byte IDs are 2 streams.
    return GetPropertyDataSize(Address(kAudioDevicePropertyStreams, DirectionScope(inIsInput)), 0, nullptr) /
           sizeof(AudioStreamID);
}

Float64 CAHALAudioDevice::GetNominalSampleRate() const {
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    GetPropertyData(Address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal), 0, nullptr,
                    size, &rate);
    return rate;
}

UInt32 CAHALAudioDevice::GetIOBufferSize() const {
    UInt32 frames = 0;
    UInt32 size = sizeof frames;
    GetPropertyData(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal), 0, nullptr, size,
                    &frames);
    return frames;
}

UInt32 CAHALAudioDevice::GetSafetyOffset(bool inIsInput) const {
    UInt32 frames = 0;
    UInt32 size = sizeof frames;
    GetPropertyData(Address(kAudioDevicePropertySafetyOffset, DirectionScope(inIsInput)), 0, nullptr, size, &frames);
    return frames;
}

UInt32 CAHALAudioDevice::GetTotalNumberChannels(bool inIsInput) const {
    AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreamConfiguration, DirectionScope(inIsInput));
    // The configuration is a list of variable length, one buffer per stream, so its size must be
    // asked before memory is reserved for it.
    UInt32 size = GetPropertyDataSize(address, 0, nullptr);
    // A result too short to hold mNumberBuffers counts as no channels, and the field is then never
    // read.
    if (size < sizeof(UInt32)) return 0;
    AudioBufferList* list = static_cast<AudioBufferList*>(calloc(1, size));
    // Lack of memory is thrown like a failed property call, so a return of 0 is not mistaken for
    // it.
    if (list == nullptr) throw CAException(kAudioHardwareUnspecifiedError);
    UInt32 channels = 0;
    try {
        GetPropertyData(address, 0, nullptr, size, list);
    } catch (...) {
        // The list is plain calloc memory that no destructor frees, so it must be released here
        // before the exception goes on to the caller.
        free(list);
        throw;
    }
    // Channels are summed over the buffers, because a device may split them among streams: two
    // buffers of 2 and 6 channels give 8.
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
    free(list);
    return channels;
}

bool CAHALAudioDevice::HasMuteControl(AudioObjectPropertyScope inScope, UInt32 inChannel) const {
    return HasProperty(Address(kAudioDevicePropertyMute, inScope, inChannel));
}

bool CAHALAudioDevice::MuteControlIsSettable(AudioObjectPropertyScope inScope, UInt32 inChannel) const {
    return IsPropertySettable(Address(kAudioDevicePropertyMute, inScope, inChannel));
}

bool CAHALAudioDevice::GetMuteControlValue(AudioObjectPropertyScope inScope, UInt32 inChannel) const {
    UInt32 value = 0;
    UInt32 size = sizeof value;
    GetPropertyData(Address(kAudioDevicePropertyMute, inScope, inChannel), 0, nullptr, size, &value);
    return value != 0;
}

void CAHALAudioDevice::SetMuteControlValue(AudioObjectPropertyScope inScope, UInt32 inChannel, bool inValue) {
    UInt32 value = inValue ? 1 : 0;
    SetPropertyData(Address(kAudioDevicePropertyMute, inScope, inChannel), 0, nullptr, sizeof value, &value);
}

bool CAHALAudioDevice::HasDataSourceControl(AudioObjectPropertyScope inScope, UInt32 inChannel) const {
    return HasProperty(Address(kAudioDevicePropertyDataSource, inScope, inChannel));
}

UInt32 CAHALAudioDevice::GetCurrentDataSourceID(AudioObjectPropertyScope inScope, UInt32 inChannel) const {
    UInt32 value = 0;
    UInt32 size = sizeof value;
    GetPropertyData(Address(kAudioDevicePropertyDataSource, inScope, inChannel), 0, nullptr, size, &value);
    return value;
}

void CAHALAudioDevice::SetCurrentDataSourceByID(AudioObjectPropertyScope inScope, UInt32 inChannel, UInt32 inID) {
    SetPropertyData(Address(kAudioDevicePropertyDataSource, inScope, inChannel), 0, nullptr, sizeof inID, &inID);
}
