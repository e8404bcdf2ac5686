/*
 * Calls the platform's C property functions directly and reports failures as statuses or fallback
 * values, without exceptions. Init must come first, because the ID and direction it stores go into
 * every later property call. Fixed-size properties are read through Read, while the channel list
 * and the name, whose sizes vary, make their own calls. After a change to the buffer size or the
 * rate the device is read again, since it may settle on another value than the one requested.
 */
#include "playthru/AudioDevice.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

AudioDevice::AudioDevice() : mID(0), mIsInput(false), mSafetyOffset(0), mBufferFrameSize(0) {
    memset(&mFormat, 0, sizeof mFormat);
}

AudioObjectPropertyAddress AudioDevice::Address(AudioObjectPropertySelector selector) const {
    AudioObjectPropertyAddress address = {
        selector, mIsInput ? UInt32(kAudioDevicePropertyScopeInput) : UInt32(kAudioDevicePropertyScopeOutput),
        kAudioObjectPropertyElementMaster};
    return address;
}

OSStatus AudioDevice::Read(AudioObjectPropertySelector selector, UInt32 size, void* data) const {
    AudioObjectPropertyAddress address = Address(selector);
    UInt32 got = size;
    OSStatus status = AudioObjectGetPropertyData(mID, &address, 0, nullptr, &got, data);
    // A short answer would leave part of the caller's variable unset, so it is turned into an
    // error even though the platform reported success.
    if (status == noErr && got != size) status = kAudioHardwareBadPropertySizeError;
    return status;
}

OSStatus AudioDevice::Init(AudioDeviceID id, bool isInput) {
    mID = id;
    mIsInput = isInput;
    if (id == 0) return kAudioDeviceErrNoDevice;
    UInt32 value = 0;
    // The cached field is assigned only after a good read, so a device that lacks the property
    // does not stop Init.
    if (Read(kAudioDevicePropertySafetyOffset, sizeof value, &value) == noErr) mSafetyOffset = value;
    if (Read(kAudioDevicePropertyBufferFrameSize, sizeof value, &value) == noErr) mBufferFrameSize = value;
    return UpdateFormat();
}

OSStatus AudioDevice::UpdateFormat() {
    AudioStreamBasicDescription format;
    // The read goes into a local so that a failed or short one cannot leave mFormat half
    // overwritten.
    if (Read(kAudioDevicePropertyStreamFormat, sizeof format, &format) != noErr) return kAudioDeviceErrFormat;
    mFormat = format;
    return noErr;
}

OSStatus AudioDevice::SetBufferSize(UInt32 frames) {
    AudioObjectPropertyAddress address = Address(kAudioDevicePropertyBufferFrameSize);
    (void)AudioObjectSetPropertyData(mID, &address, 0, nullptr, sizeof frames, &frames);
    UInt32 value = 0;
    OSStatus status = Read(kAudioDevicePropertyBufferFrameSize, sizeof value, &value);
    if (status == noErr) mBufferFrameSize = value;
    return status;
}

OSStatus AudioDevice::SetSampleRate(Float64 rate) {
    // The stream format is written as a whole, so the rate is changed inside the cached format and
    // the other fields go back to the device as they were last read.
    mFormat.mSampleRate = rate;
    AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreamFormat);
    OSStatus status = AudioObjectSetPropertyData(mID, &address, 0, nullptr, sizeof mFormat, &mFormat);
    (void)UpdateFormat();
    return status;
}

UInt32 AudioDevice::CountChannels() const {
    AudioObjectPropertyAddress address = Address(kAudioDevicePropertyStreamConfiguration);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(mID, &address, 0, nullptr, &size) != noErr) return 0;
    if (size < sizeof(UInt32)) return 0;
    AudioBufferList* list = static_cast<AudioBufferList*>(malloc(size));
    if (list == nullptr) return 0;
    UInt32 channels = 0;
    // The call updates size to the bytes really returned. The memory from malloc is not cleared,
    // so mNumberBuffers may be read only if at least its 4 bytes arrived.
    if (AudioObjectGetPropertyData(mID, &address, 0, nullptr, &size, list) == noErr && size >= sizeof(UInt32)) {
        // Count only the buffers that the returned bytes really hold.
        UInt32 head = UInt32(offsetof(AudioBufferList, mBuffers));
        // With 8 bytes before the first buffer and 16 per buffer, as on a 64-bit platform, 40
        // returned bytes have room for 2 buffers; a list that claims 3 is then counted as 2. The
        // test for size > head keeps the unsigned subtraction from wrapping.
        UInt32 room = size > head ? UInt32((size - head) / sizeof(AudioBuffer)) : 0;
        UInt32 buffers = list->mNumberBuffers < room ? list->mNumberBuffers : room;
        for (UInt32 i = 0; i < buffers; ++i) channels += list->mBuffers[i].mNumberChannels;
    }
    free(list);
    return channels;
}

char* AudioDevice::GetName(char* buffer, UInt32 size) const {
    if (buffer == nullptr || size == 0) return buffer;
    AudioObjectPropertyAddress address = Address(kAudioDevicePropertyDeviceName);
    UInt32 got = size;
    if (AudioObjectGetPropertyData(mID, &address, 0, nullptr, &got, buffer) != noErr) got = 0;
    // With a 64-byte buffer, 5 returned bytes put the NUL at index 5, a full 64 put it at index 63
    // over the last byte, and a failed read puts it at index 0.
    buffer[got < size ? got : size - 1] = '\0';
    return buffer;
}
