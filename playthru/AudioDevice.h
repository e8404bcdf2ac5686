// AudioDevice: one audio device in one direction (input or output) for the
// play-through engine. It holds the device id and caches the properties the
// engine's timing and copying depend on (safety offset, IO buffer size,
// stream format), and changes the buffer size and the sample rate on request.
//
// Every property address has the scope of the direction
// (kAudioDevicePropertyScopeInput or kAudioDevicePropertyScopeOutput), the
// master element and no qualifier.
//
// Threads: every operation runs on the thread that configures the engine
// (the host's thread or the platform's notification thread) while the
// engine's IO procedures are stopped. The IO procedures read mBufferFrameSize,
// mSafetyOffset and mFormat without a lock; nothing writes them while the
// procedures run (starting a device orders the writes before its cycles).
// Real-time: no operation may run in an IO procedure (they call the platform).
// Results: 0, a platform status, or -1 (no device) / -4 (the stream format
// could not be read).
#ifndef KESTO_PLAYTHRU_AUDIODEVICE_H
#define KESTO_PLAYTHRU_AUDIODEVICE_H

#include <CoreAudio/CoreAudio.h>

enum {
    kAudioDeviceErrNoDevice = -1,
    kAudioDeviceErrFormat = -4
};

class AudioDevice {
public:
    AudioDevice();

    // Sets mID and mIsInput. With id 0: -1, and nothing is read. Otherwise
    // reads the safety offset and the buffer frame size (a failed read leaves
    // the field as it was and is not reported) and returns UpdateFormat's
    // result.
    OSStatus Init(AudioDeviceID id, bool isInput);
    // Reads the stream format into mFormat: 0, or -4 when the read fails
    // (mFormat then stays as it was).
    OSStatus UpdateFormat();
    // Writes the buffer frame size (a failed write is not reported), then
    // reads back what the device took into mBufferFrameSize; the read-back's
    // status.
    OSStatus SetBufferSize(UInt32 frames);
    // Puts the rate into mFormat, writes mFormat as the stream format, then
    // rereads the format, so mFormat shows the rate the device kept; the
    // write's status.
    OSStatus SetSampleRate(Float64 rate);
    // Sum of mNumberChannels over the direction's stream configuration; 0 when
    // a query fails or the list holds no buffer.
    UInt32 CountChannels() const;
    // Reads the device name into `buffer` (at most `size` bytes) and returns
    // `buffer`. The text always ends in a NUL within `size`; a failed read
    // leaves the empty string.
    char* GetName(char* buffer, UInt32 size) const;

    AudioDeviceID mID;                    // 0: no device
    bool mIsInput;                        // true: input direction
    UInt32 mSafetyOffset;                 // frames, this direction
    UInt32 mBufferFrameSize;              // frames
    AudioStreamBasicDescription mFormat;  // this direction's stream format

private:
    AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector) const;
    // Reads a property of exactly `size` bytes into `data`: the status, or
    // kAudioHardwareBadPropertySizeError when fewer bytes came.
    OSStatus Read(AudioObjectPropertySelector selector, UInt32 size, void* data) const;
};

#endif
