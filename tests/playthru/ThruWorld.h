// A stepped world for the play-through engine: a loopback device "Tovan
// Audio Device" that hears a known signal, a real output device that is the
// default output and plays a constant system signal (so that untouched
// output is recognisable), taps that record every input and output cycle in
// the order the world ran them, a capture of what the output finally plays,
// and a reference of what the engine must make the output play, worked out
// from the taps.
//
// Threads: the test thread; in stepped mode the taps run on it too.
#ifndef KESTO_TESTS_PLAYTHRU_THRUWORLD_H
#define KESTO_TESTS_PLAYTHRU_THRUWORLD_H

#include <memory>
#include <string>
#include <vector>

#include <SimWorld/SimWorld.h>

#include "playthru/AudioThruEngine.h"
#include "support/EventRecorder.h"

struct ThruWorldSpec {
    UInt32 inputChannels = 2;
    UInt32 outputChannels = 2;
    UInt32 inputBuffer = 512;
    UInt32 outputBuffer = 512;
    UInt32 inputSafety = 24;
    UInt32 outputSafety = 40;
    Float64 inputRate = 44100;
    Float64 outputRate = 44100;
    Float64 inputStart = 10000;  // the loopback's first sample time
    SimOutputLayout layout = kSimOutputInterleaved;
    UInt32 extraFrames = 0;
};

// One IO cycle as a tap saw it.
struct TapCycle {
    bool input;
    Float64 sampleTime;
    UInt32 frames;               // input: the frames the buffer held; output: the frames the cycle plays
    std::vector<float> samples;  // input: interleaved
};

// What the engine must make the output play.
struct ThruReference {
    std::vector<float> output;  // interleaved over the output channels, from the first captured frame
    Float64 offset = 0;         // the thru offset after the last measuring cycle
    int measures = 0;           // measuring cycles
    size_t playingCycles = 0;   // output cycles that mixed the work buffer
    size_t fetchedCycles = 0;   // of those, the cycles whose frames the ring held
    size_t repeatedCycles = 0;  // of those, the cycles that played the last frames fetched again
};

class ThruWorld {
public:
    static const float kSystemLevel;  // what applications play to the output device

    explicit ThruWorld(const ThruWorldSpec& spec);
    ~ThruWorld();

    // SetParam with the event recorder, SetDevices(loopback, output), Start;
    // marks where the engine's cycles begin.
    void StartEngine();
    void Advance(double seconds);
    void AdvanceCycles(AudioObjectID device, UInt32 cycles);

    // What the output played since the world was built.
    std::vector<float> Played() const;
    // The reference from the engine's start on, for the given gain.
    ThruReference Reference(Float32 gain) const;
    // "" when `played` matches `expected`, else where and how it differs.
    std::string Compare(const std::vector<float>& expected, const std::vector<float>& played) const;

    // The value of the loopback's signal at a frame and channel.
    static float SignalValue(UInt64 frame, UInt32 channel);

    ThruWorldSpec mSpec;
    AudioObjectID mLoopback = 0;
    AudioObjectID mOutput = 0;
    EventRecorder mEvents;
    std::unique_ptr<AudioThruEngine> mEngine;
    std::vector<TapCycle> mCycles;
    size_t mEngineStart = 0;  // index in mCycles of the first cycle after Start

private:
    static OSStatus InputTap(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                             const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* client);
    static OSStatus OutputTap(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                              AudioBufferList*, const AudioTimeStamp* outputTime, void* client);
    AudioDeviceIOProcID mInputTapID = nullptr;
    AudioDeviceIOProcID mOutputTapID = nullptr;
    static const UInt32 kCaptureFrames = 1u << 20;
};

#endif
