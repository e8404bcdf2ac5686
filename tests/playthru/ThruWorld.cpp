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

void IndexSignal(void*, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < channels; ++c) out[size_t(f) * channels + c] = ThruWorld::TracedIndex(frameIndex + f);
}

void ClickSignal(void*, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    for (UInt32 f = 0; f < frames; ++f) {
        const float v = (frameIndex + f) % ThruWorld::kClickSpacing == 0 ? 1.0f : 0.0f;
        for (UInt32 c = 0; c < channels; ++c) out[size_t(f) * channels + c] = v;
    }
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
    if (spec.signal != kThruSignalValues) system = SimSignal{kSimSignalSilence, 0, 0, nullptr, nullptr, nullptr};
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

    SimSignalProc signals[] = {LoopbackSignal, IndexSignal, ClickSignal};
    SimSignal heard = {kSimSignalProcedure, 0, 0, signals[spec.signal], nullptr, nullptr};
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

void ThruWorld::StopTaps() {
    EXPECT_EQ(0, AudioDeviceStop(mLoopback, mInputTapID));
    EXPECT_EQ(0, AudioDeviceStop(mOutput, mOutputTapID));
}

void ThruWorld::AdvanceCycles(AudioObjectID device, UInt32 cycles) {
    ASSERT_EQ(0, SimWorldAdvanceCycles(device, cycles));
}

OSStatus ThruWorld::InputTap(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                             const AudioTimeStamp* inputTime, AudioBufferList*, const AudioTimeStamp*, void* client) {
    ThruWorld* world = static_cast<ThruWorld*>(client);
    TapCycle cycle{true, inputTime->mSampleTime, inputTime->mHostTime, 0, {}};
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
    world->mCycles.push_back(TapCycle{false, outputTime->mSampleTime, outputTime->mHostTime, frames, {}});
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
// - it also sets the lag to keep: the same latency plus how far the input
//   had come since its latest cycle began (host time at the input's rate),
//   at most one input cycle, or the lag kept before if that was less. At each later cycle the lag is where the input
//   stands at the cycle's host time (its latest cycle's sample time plus
//   the host time since) less the first frame the cycle wants. A lag more
//   than two cycles (the larger device's) beyond the kept one, on four
//   cycles in a row that lie within one cycle of each other (a cycle
//   outside that begins the four anew), moves the
//   read position on by the least of the four excesses (whole frames) at
//   the fourth, which then plays from there, when the ring holds the
//   frames it then wants (the count starts again either way);
// - a lag error within the threshold is smoothed (1/100 of each cycle's
//   error); once the smoothed error has stayed 8 frames or more, on one
//   side, for 400 cycles in a row, while the error has grown no faster
//   than 2000 ppm since the measuring cycle (plus 8 frames), the play rate
//   is adapted: the model cannot say what plays from then on and stops
//   (adapted);
// - the ring holds the newest two seconds of input frames since it last
//   started over (the first store, an input clock gone back before the
//   oldest held frame, or a jump of a ring's length); frames the input
//   skipped read as silence;
// - any other cycle at output sample time T plays, at each of its frames
//   T + k, the input frame T + k - offset times the gain, added to what
//   the output was handed, when the ring holds every frame the cycle
//   wants, except that frames before the newest input frame played so far
//   (since the input's clock last started again) play as silence. When the
//   ring does not hold them: silence until the cycle after a measure has
//   played input; after that the input frames of the last playing cycle
//   once more, and the next such cycle measures again.
ThruReference ThruWorld::Reference(Float32 gain) const {
    const UInt32 inCh = mSpec.inputChannels, outCh = mSpec.outputChannels;
    const UInt32 played = mSpec.outputBuffer;  // frames each output cycle plays
    const SInt64 capacity = SInt64(2 * mSpec.outputRate);  // two seconds at the rate both devices run
    const SInt64 latency = mSpec.inputSafety + mSpec.inputBuffer + mSpec.outputSafety + mSpec.outputBuffer;
    const UInt32 mixChannels = std::min(std::min(inCh, outCh), UInt32(AudioThruEngine::kChannelMapSize));
    const Float64 framesPerNs = mSpec.outputRate / 1e9;
    const Float64 cycle = Float64(std::max(mSpec.inputBuffer, mSpec.outputBuffer));
    const float system = SystemLevel();

    ThruReference ref;
    size_t outputCycles = 0;
    for (const TapCycle& c : mCycles) outputCycles += c.input ? 0 : 1;
    ref.output.assign(outputCycles * played * outCh, system);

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
    UInt64 lastInHost = 0;
    int inputRestarts = 0, seenRestarts = 0;
    bool playedSinceMeasure = false;
    int missedCycles = 0;
    Float64 lagTarget = 0, lagError = 0, sinceMeasure = 0, least = 0, most = 0;
    int excessCycles = 0, driftCycles = 0;
    bool driftUp = false;
    bool anyPlayed = false;
    SInt64 playedEnd = 0;
    auto measure = [&](const TapCycle& out) {
        ref.offset = Float64(latency) + (out.sampleTime - lastIn);
        const Float64 since = Float64(SInt64(out.hostTime - lastInHost)) * framesPerNs;
        const Float64 target = Float64(latency) + std::min(std::max(since, 0.0), Float64(mSpec.inputBuffer));
        lagTarget = ref.measures > 0 ? std::min(lagTarget, target) : target;
        lagError = 0;
        sinceMeasure = 0;
        excessCycles = 0;
        driftCycles = 0;
        seenRestarts = inputRestarts;
        playedSinceMeasure = false;
        missedCycles = 0;
        std::fill(lastPlayed.begin(), lastPlayed.end(), 0.0f);
        ++ref.measures;
    };

    size_t outIndex = 0;
    for (size_t i = 0; i < mCycles.size() && !ref.adapted; ++i) {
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
            lastInHost = c.hostTime;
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
            measure(c);
            outState = kRunning;
            lastOut = c.sampleTime;
            continue;
        }
        Float64 step = c.sampleTime - lastOut;
        lastOut = c.sampleTime;
        if (seenRestarts != inputRestarts || step < 0 || step >= Float64(capacity)) {
            if (seenRestarts != inputRestarts) anyPlayed = false;
            measure(c);
            continue;
        }
        ++ref.playingCycles;
        // The lag.
        const Float64 newest = lastIn + Float64(SInt64(c.hostTime - lastInHost)) * framesPerNs;
        const Float64 error = newest - (c.sampleTime - ref.offset) - lagTarget;
        if (error > 2 * cycle) {
            least = excessCycles == 0 ? error : std::min(least, error);
            most = excessCycles == 0 ? error : std::max(most, error);
            ++excessCycles;
            if (most - least > cycle) {
                excessCycles = 1;
                least = most = error;
            }
            if (excessCycles >= 4) {
                excessCycles = 0;
                if (SInt64(c.sampleTime - ref.offset + floor(least)) + SInt64(played) <= ringEnd) {
                    ref.offset -= floor(least);
                    ++ref.drops;
                    ref.droppedFrames += floor(least);
                }
            }
        } else {
            excessCycles = 0;
            lagError += (error - lagError) * 0.01;
            sinceMeasure += played;
            if (fabs(lagError) < 8) {
                driftCycles = 0;
            } else if (driftCycles == 0 || driftUp != (lagError > 0)) {
                driftCycles = 1;
                driftUp = lagError > 0;
            } else {
                ++driftCycles;
            }
            if (driftCycles >= 400 && fabs(error) <= 0.002 * sinceMeasure + 8) {
                ref.adapted = true;
                break;
            }
        }
        Float64 wanted = c.sampleTime - ref.offset;
        SInt64 f0 = SInt64(wanted);
        if (wanted >= 0 && f0 >= ringStart && f0 + played <= ringEnd) {
            ++ref.fetchedCycles;
            playedSinceMeasure = true;
            missedCycles = 0;
            for (UInt32 k = 0; k < played; ++k) {
                const bool again = anyPlayed && f0 + SInt64(k) < playedEnd;
                for (UInt32 ch = 0; ch < inCh; ++ch)
                    lastPlayed[size_t(k) * inCh + ch] = again ? 0.0f : heldValue(f0 + k, ch);
            }
            playedEnd = anyPlayed ? std::max(playedEnd, f0 + SInt64(played)) : f0 + SInt64(played);
            anyPlayed = true;
        } else if (playedSinceMeasure || (wanted >= 0 && f0 + played > ringEnd)) {
            // Two cycles in a row that cannot play, after playing or ahead
            // of the newest input: the clocks are related again.
            if (++missedCycles >= 2) {
                --ref.playingCycles;
                measure(c);
                continue;
            }
            if (playedSinceMeasure) ++ref.repeatedCycles;
        }
        size_t base = (outIndex - 1) * played;
        for (UInt32 k = 0; k < played; ++k)
            for (UInt32 ch = 0; ch < mixChannels; ++ch)
                ref.output[(base + k) * outCh + ch] = lastPlayed[size_t(k) * inCh + ch] * gain + system;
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
