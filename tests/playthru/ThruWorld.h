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

// What the loopback hears.
enum ThruSignal {
    kThruSignalValues,   // SignalValue: a known value for each frame and channel, repeating every 1009 frames
    kThruSignalIndices,  // every channel of signal frame n holds (n + 1) / 2^23 exactly (TracedIndex)
    kThruSignalClicks    // 1.0 on every channel at each multiple of kClickSpacing frames, else 0
};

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
    ThruSignal signal = kThruSignalValues;  // with any but the first, applications play silence
};

// One IO cycle as a tap saw it.
struct TapCycle {
    bool input;
    Float64 sampleTime;
    UInt64 hostTime;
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
    int drops = 0;              // stretches of input dropped, being too far behind the newest
    Float64 droppedFrames = 0;
    bool adapted = false;       // the play rate would be adapted from here on: the model stops there
};

class ThruWorld {
public:
    static const float kSystemLevel;  // what applications play to the output device (with kThruSignalValues)
    static const UInt32 kClickSpacing = 1000;

    explicit ThruWorld(const ThruWorldSpec& spec);
    ~ThruWorld();

    // SetParam with the event recorder, SetDevices(loopback, output), Start;
    // marks where the engine's cycles begin.
    void StartEngine();
    void Advance(double seconds);
    void AdvanceCycles(AudioObjectID device, UInt32 cycles);
    // Stops the taps (a long run that keeps no cycles); mCycles stays.
    void StopTaps();

    // What the output played since the world was built.
    std::vector<float> Played() const;
    // The reference from the engine's start on, for the given gain.
    ThruReference Reference(Float32 gain) const;
    // "" when `played` matches `expected`, else where and how it differs.
    std::string Compare(const std::vector<float>& expected, const std::vector<float>& played) const;

    // The value of the loopback's signal at a frame and channel.
    static float SignalValue(UInt64 frame, UInt32 channel);
    static float TracedIndex(UInt64 frame) { return float(frame + 1) / float(1u << 23); }
    // The signal frame a played sample of kThruSignalIndices carries (at
    // gain 1), or -1 for silence.
    static SInt64 TracedFrame(float sample) { return SInt64(sample * float(1u << 23)) - 1; }
    // What applications play to the output device.
    float SystemLevel() const { return mSpec.signal == kThruSignalValues ? kSystemLevel : 0.0f; }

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
