// One signal of the world: silence, a sine, the demo programme, frames from
// a client procedure, or the frames of a WAV file. A source is immutable
// once made (a file is read completely when the source is made), so Render
// is a pure function of the frame index and may run on several IO threads
// at once. The position from which a source continues is kept by its user
// (TakeFrames).
//
// Threads: Create on a control thread; Render and TakeFrames on any thread.
// Real-time: Render and TakeFrames (no allocation, no lock). A procedure
// source is as real-time safe as its procedure.
#ifndef PLATFORM_HAL_SIMSIGNALSOURCE_H
#define PLATFORM_HAL_SIMSIGNALSOURCE_H

#include <atomic>
#include <memory>
#include <vector>

#include <SimWorld/SimWorld.h>

class SimSignalSource {
public:
    // 0, kAudioHardwareIllegalOperationError for a bad signal record, or
    // kAudioHardwareUnspecifiedError when a file cannot be read.
    static OSStatus Create(const SimSignal& signal, std::unique_ptr<SimSignalSource>* outSource);

    // Writes `frames` interleaved frames of `channels` channels, from frame
    // `frameIndex` of the signal, at `sampleRate`.
    void Render(UInt64 frameIndex, Float64 sampleRate, UInt32 channels, UInt32 frames, float* out) const;

    // Advances the source's own position by `frames` and returns where it
    // stood: the frame index from which the caller renders.
    UInt64 TakeFrames(UInt32 frames);

    // One sample of the demo programme (the same on every channel). Exact
    // zero in its pauses.
    static float DemoSample(UInt64 frameIndex, Float64 sampleRate);
    // Where the demo programme has sound: the phrases, in seconds from the
    // start of the programme, which repeats every DemoLength() seconds.
    static UInt32 DemoPhraseCount();
    static void DemoPhrase(UInt32 index, double* outStart, double* outEnd);
    static double DemoLength();

private:
    SimSignalSource() = default;

    SimSignalKind mKind = kSimSignalSilence;
    double mFrequency = 0;
    double mAmplitude = 0;
    SimSignalProc mProc = nullptr;
    void* mContext = nullptr;
    std::vector<float> mFileFrames;     // interleaved, mFileChannels a frame
    UInt32 mFileChannels = 0;
    std::atomic<UInt64> mPosition{0};   // advanced by TakeFrames, from the IO cycles (relaxed: the value alone)
};

#endif
