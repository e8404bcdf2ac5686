#include "ThruWorld.h"

#include <math.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

const float ThruWorld::kSystemLevel = 0.125f;

namespace {

void LoopbackSignal(void*, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < channels; ++c) out[size_t(f) * channels + c] = ThruWorld::SignalValue(frameIndex + f, c);
}

void SystemSignal(void*, UInt64, Float64, UInt32 channels, UInt32 frames, float* out) {
    std::fill(out, out + size_t(frames) * channels, ThruWorld::kSystemLevel);
}

}  // namespace

float ThruWorld::SignalValue(UInt64 frame, UInt32 channel) {
    return float((frame * 7 + channel * 131) % 1009 + 1) / 2048.0f;
}

ThruWorld::ThruWorld(const ThruWorldSpec& spec) : mSpec(spec) {
    SimWorldReset();
    SimSignal system = {kSimSignalProcedure, 0, 0, SystemSignal, nullptr, nullptr};
    EXPECT_EQ(0, SimWorldSetSystemSignal(&system));

    SimDeviceConfig out = SimDeviceConfigMake("Speakers", 0, spec.outputChannels);
    out.bufferFrames = spec.outputBuffer;
    out.outputSafetyOffset = spec.outputSafety;
    out.sampleRate = spec.outputRate;
    mOutput = SimWorldAddDevice(&out);  // the first output-only device: the default output

    SimDeviceConfig loop = SimDeviceConfigMake("Tovan Audio Device", spec.inputChannels, 2);
    loop.bufferFrames = spec.inputBuffer;
    loop.inputSafetyOffset = spec.inputSafety;
    loop.sampleRate = spec.inputRate;
    loop.loopback = 1;
    mLoopback = SimWorldAddDevice(&loop);
    EXPECT_NE(0u, mOutput);
    EXPECT_NE(0u, mLoopback);

    SimSignal heard = {kSimSignalProcedure, 0, 0, LoopbackSignal, nullptr, nullptr};
    EXPECT_EQ(0, SimWorldSetInputSignal(mLoopback, &heard));
    EXPECT_EQ(0, SimWorldSetOutputLayout(mOutput, spec.layout, spec.extraFrames));
    EXPECT_EQ(0, SimWorldCaptureOutput(mOutput, kCaptureFrames));
    EXPECT_EQ(0, SimWorldSetNextSampleTime(mLoopback, spec.inputStart));

    EXPECT_EQ(0, AudioDeviceCreateIOProcID(mLoopback, InputTap, this, &mInputTapID));
    EXPECT_EQ(0, AudioDeviceCreateIOProcID(mOutput, OutputTap, this, &mOutputTapID));
    EXPECT_EQ(0, AudioDeviceStart(mLoopback, mInputTapID));
    EXPECT_EQ(0, AudioDeviceStart(mOutput, mOutputTapID));
    mEngine.reset(new AudioThruEngine);
}

ThruWorld::~ThruWorld() {
    mEngine.reset();
    SimWorldReset();
}

void ThruWorld::StartEngine() {
    tagAudioDevRecorderParam param = {};
    param.pfnCallback = EventRecorder::Callback;
    param.pUserData = &mEvents;
    mEngine->SetParam(param);
    mEngine->SetDevices(mLoopback, mOutput);
    mEngineStart = mCycles.size();
    mEngine->Start();
}

void ThruWorld::Advance(double seconds) {
    ASSERT_EQ(0, SimWorldAdvance(UInt64(seconds * 1e9)));
}

void ThruWorld::AdvanceCycles(AudioObjectID device, UInt32 cycles) {
    ASSERT_EQ(0, SimWorldAdvanceCycles(device, cycles));
}

OSStatus ThruWorld::InputTap(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                             const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* client) {
    ThruWorld* world = static_cast<ThruWorld*>(client);
    TapCycle cycle{true, inputTime->mSampleTime, 0, {}};
    const AudioBuffer& buffer = input->mBuffers[0];
    const float* data = static_cast<const float*>(buffer.mData);
    cycle.frames = buffer.mDataByteSize / (4 * world->mSpec.inputChannels);
    cycle.samples.assign(data, data + size_t(cycle.frames) * world->mSpec.inputChannels);
    world->mCycles.push_back(std::move(cycle));
    return 0;
}

OSStatus ThruWorld::OutputTap(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                              AudioBufferList* output, const AudioTimeStamp* outputTime, void* client) {
    ThruWorld* world = static_cast<ThruWorld*>(client);
    // The frames the cycle plays: its buffers' frames, less any the layout adds beyond the cycle.
    const AudioBuffer& buffer = output->mBuffers[0];
    UInt32 frames = buffer.mDataByteSize / (4 * buffer.mNumberChannels);
    if (world->mSpec.layout == kSimOutputLongBuffers) frames -= world->mSpec.extraFrames;
    world->mCycles.push_back(TapCycle{false, outputTime->mSampleTime, frames, {}});
    return 0;
}

std::vector<float> ThruWorld::Played() const {
    std::vector<float> played(size_t(kCaptureFrames) * mSpec.outputChannels);
    Float64 first = 0;
    UInt32 kept = SimWorldReadOutput(mOutput, played.data(), kCaptureFrames, &first);
    played.resize(size_t(kept) * mSpec.outputChannels);
    return played;
}

// The model plays by the rules the engine promises, from the input as the
// taps saw it; it knows nothing of how the engine buffers or fetches:
// - a measuring cycle sets the thru offset to both devices' safety offsets
//   and buffer sizes plus its output sample time minus the latest input
//   sample time, and plays nothing. The first output cycle after the first
//   input cycle since the start measures, and so does a cycle that finds
//   either clock gone back or jumped by a ring's length or more;
// - the ring holds the newest two seconds of input frames since it last
//   started over (the first store, an input clock gone back before the
//   oldest held frame, or a jump of a ring's length); frames the input
//   skipped read as silence;
// - any other cycle at output sample time T plays, at each of its frames
//   T + k, the input frame T + k - offset times the gain, added to what
//   the output was handed, when the ring holds every frame the cycle
//   wants. When it does not: silence until the cycle after a measure has
//   played input; after that the input frames of the last playing cycle
//   once more, and the next such cycle measures again.
ThruReference ThruWorld::Reference(Float32 gain) const {
    const UInt32 inCh = mSpec.inputChannels, outCh = mSpec.outputChannels;
    const UInt32 played = mSpec.outputBuffer;  // frames each output cycle plays
    const SInt64 capacity = SInt64(2 * mSpec.outputRate);  // two seconds at the rate both devices run
    const SInt64 latency = mSpec.inputSafety + mSpec.inputBuffer + mSpec.outputSafety + mSpec.outputBuffer;
    const UInt32 mixChannels = std::min(std::min(inCh, outCh), UInt32(AudioThruEngine::kChannelMapSize));

    ThruReference ref;
    size_t outputCycles = 0;
    for (const TapCycle& c : mCycles) outputCycles += c.input ? 0 : 1;
    ref.output.assign(outputCycles * played * outCh, kSystemLevel);

    // The input cycles the ring holds, newest last, and its range.
    std::vector<const TapCycle*> held;
    SInt64 ringStart = 0, ringEnd = 0;
    auto heldValue = [&](SInt64 frame, UInt32 channel) -> float {
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            SInt64 s = SInt64((*it)->sampleTime);
            if (frame >= s && frame < s + (*it)->frames) return (*it)->samples[size_t(frame - s) * inCh + channel];
        }
        return 0.0f;  // a frame the input skipped
    };

    // The input frames the last playing cycle played.
    std::vector<float> lastPlayed(size_t(played) * inCh, 0.0f);
    enum { kOff, kStarting, kRunning } outState = kOff;
    bool inputStarted = false;
    Float64 lastIn = 0, lastOut = 0;
    int inputRestarts = 0, seenRestarts = 0;
    bool playedSinceMeasure = false;
    int missedCycles = 0;
    auto measure = [&](Float64 outTime) {
        ref.offset = Float64(latency) + (outTime - lastIn);
        seenRestarts = inputRestarts;
        playedSinceMeasure = false;
        missedCycles = 0;
        std::fill(lastPlayed.begin(), lastPlayed.end(), 0.0f);
        ++ref.measures;
    };

    size_t outIndex = 0;
    for (size_t i = 0; i < mCycles.size(); ++i) {
        const TapCycle& c = mCycles[i];
        if (!c.input) ++outIndex;
        if (i < mEngineStart) continue;
        if (c.input) {
            bool restarted = false;
            if (!inputStarted) {
                inputStarted = true;
                outState = kStarting;
            } else {
                restarted = c.sampleTime < lastIn || c.sampleTime - lastIn >= Float64(capacity);
            }
            lastIn = c.sampleTime;
            SInt64 s = SInt64(c.sampleTime), e = s + c.frames;
            if (ringStart == 0 || s < ringStart || s >= ringEnd + capacity) {
                held.assign(1, &c);
                ringStart = s;
                ringEnd = e;
            } else {
                held.push_back(&c);
                ringEnd = std::max(ringEnd, e);
                ringStart = std::max(ringStart, ringEnd - capacity);
            }
            if (restarted) ++inputRestarts;
            continue;
        }
        if (outState == kOff) continue;
        if (outState == kStarting) {
            measure(c.sampleTime);
            outState = kRunning;
            lastOut = c.sampleTime;
            continue;
        }
        Float64 step = c.sampleTime - lastOut;
        lastOut = c.sampleTime;
        if (seenRestarts != inputRestarts || step < 0 || step >= Float64(capacity)) {
            measure(c.sampleTime);
            continue;
        }
        ++ref.playingCycles;
        Float64 wanted = c.sampleTime - ref.offset;
        SInt64 f0 = SInt64(wanted);
        if (wanted >= 0 && f0 >= ringStart && f0 + played <= ringEnd) {
            ++ref.fetchedCycles;
            playedSinceMeasure = true;
            missedCycles = 0;
            for (UInt32 k = 0; k < played; ++k)
                for (UInt32 ch = 0; ch < inCh; ++ch) lastPlayed[size_t(k) * inCh + ch] = heldValue(f0 + k, ch);
        } else if (playedSinceMeasure || (wanted >= 0 && f0 + played > ringEnd)) {
            // Two cycles in a row that cannot play, after playing or ahead
            // of the newest input: the clocks are related again.
            if (++missedCycles >= 2) {
                --ref.playingCycles;
                measure(c.sampleTime);
                continue;
            }
            if (playedSinceMeasure) ++ref.repeatedCycles;
        }
        size_t base = (outIndex - 1) * played;
        for (UInt32 k = 0; k < played; ++k)
            for (UInt32 ch = 0; ch < mixChannels; ++ch)
                ref.output[(base + k) * outCh + ch] = lastPlayed[size_t(k) * inCh + ch] * gain + kSystemLevel;
    }
    return ref;
}

std::string ThruWorld::Compare(const std::vector<float>& expected, const std::vector<float>& played) const {
    std::ostringstream text;
    if (expected.size() != played.size()) {
        text << "played " << played.size() << " samples, expected " << expected.size();
        return text.str();
    }
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] != played[i]) {
            if (wrong++ == 0) first = i;
        }
    }
    if (wrong == 0) return "";
    text << wrong << " samples differ; first at frame " << first / mSpec.outputChannels << " channel "
         << first % mSpec.outputChannels << ": expected " << expected[first] << ", played " << played[first];
    return text.str();
}
