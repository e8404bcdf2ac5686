// Small helpers shared by the hardware-layer tests.
#ifndef TESTS_PLATFORM_HALTESTUTIL_H
#define TESTS_PLATFORM_HALTESTUTIL_H

#include <string.h>

#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>

// Wraps the CoreAudio property calls and the SimWorld setup calls so that a test can build an
// address, read or set a typed value, add a device or make a test signal in one line. GetValue and
// SetValue hand back the raw status for the test to check, while DeviceList and DefaultOutput turn
// a failure into an empty result.
inline AudioObjectPropertyAddress Addr(AudioObjectPropertySelector selector,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    AudioObjectPropertyAddress a = {selector, scope, kAudioObjectPropertyElementMaster};
    return a;
}

// The size passed in is that of T, and the size returned is dropped, so T must be exactly the
// property's type. Properties of variable length need the raw call.
template <typename T>
OSStatus GetValue(AudioObjectID object, const AudioObjectPropertyAddress& a, T* out) {
    UInt32 size = sizeof(T);
    return AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, out);
}

// T is deduced from the argument, so the literal's type sets the size sent: 256u sends 4 bytes,
// 48000.0 sends 8.
template <typename T>
OSStatus SetValue(AudioObjectID object, const AudioObjectPropertyAddress& a, const T& value) {
    return AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof(T), &value);
}

inline AudioObjectID AddDevice(const char* name, UInt32 inputChannels, UInt32 outputChannels,
                               Float64 rate = 44100.0, UInt32 bufferFrames = 512) {
    SimDeviceConfig c = SimDeviceConfigMake(name, inputChannels, outputChannels);
    c.sampleRate = rate;
    c.bufferFrames = bufferFrames;
    return SimWorldAddDevice(&c);
}

inline std::vector<AudioObjectID> DeviceList() {
    AudioObjectPropertyAddress a = Addr(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size)) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data())) return {};
    // The second call may write fewer bytes than the first announced, so the list is cut to what
    // was really filled.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// Returns 0 both when there is no default output and when the read fails with id untouched.
inline AudioObjectID DefaultOutput() {
    AudioObjectID id = 0;
    GetValue(kAudioObjectSystemObject, Addr(kAudioHardwarePropertyDefaultOutputDevice), &id);
    return id;
}

inline SimSignal Sine(double frequency, double amplitude) {
    SimSignal s;
    memset(&s, 0, sizeof(s));
    s.kind = kSimSignalSine;
    s.frequency = frequency;
    s.amplitude = amplitude;
    return s;
}

// Keeps the pointer, not the value: the float must outlive the signal, and a later change to it
// shows in the samples produced afterwards.
inline SimSignal ConstantSignal(float* value) {
    SimSignal s;
    memset(&s, 0, sizeof(s));
    s.kind = kSimSignalProcedure;
    s.context = value;
    s.proc = [](void* context, UInt64, Float64, UInt32 channels, UInt32 frames, float* out) {
        for (UInt32 i = 0; i < frames * channels; ++i) out[i] = *static_cast<float*>(context);
    };
    return s;
}

// A signal whose every sample is the index of its frame (for checking where
// frames go).
inline SimSignal RampSignal() {
    SimSignal s;
    memset(&s, 0, sizeof(s));
    s.kind = kSimSignalProcedure;
    // Channels are interleaved and share their frame's index: with two channels, frames 5 and 6
    // give 5, 5, 6, 6. A float holds such whole numbers exactly up to 16777216.
    s.proc = [](void*, UInt64 index, Float64, UInt32 channels, UInt32 frames, float* out) {
        for (UInt32 f = 0; f < frames; ++f)
            for (UInt32 c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(index + f);
    };
    return s;
}

#endif
