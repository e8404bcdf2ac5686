// Play-through costs and latency.
// - Ring Store and Fetch of one IO buffer of stereo float frames, and the
//   output procedure (fetch and mix into a stereo output), each against a
//   plain memcpy of the same bytes timed in the same iterations. Counters:
//   "ratio" = operation time / memcpy time, "ns_per_frame".
// - The play-through latency measured through the stepped world: the world
//   time between an input frame's capture and its playing, in frames,
//   against both devices' safety offsets and buffer sizes plus the phase
//   between the two clocks that the measuring cycle found (under one
//   cycle; a whole one when both cycles fall on the same moment and the
//   output's runs first). Counter "extra_cycles" must be 0.
// - Clock drift (PlayThroughDrift): the stepped world with one device's
//   clock 100 ppm fast or slow (argument: 0 the output, 1 the loopback;
//   the factor in ppm), KESTO_BENCH_HOURS of world time (default 1), a
//   click every 1000 input frames traced through the output. Counters:
//   "latency_departure_ms" (largest departure of a click's latency, world
//   time from capture to playing, from the first click's; target: within
//   two cycles, 23.2 ms), "glitches" (clicks that came more than half a
//   frame off their spacing: a stretch repeated, silent or skipped; target
//   0), "rate_ppm" (the play rate's departure from 1:1 at the end) and
//   "ns_per_frame" (the output procedure's time per frame played, world
//   included), against the same with both clocks alike in the same run
//   (argument 0 ppm).
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include <SimWorld/SimWorld.h>

#include "playthru/AudioRingBuffer.h"
#include "playthru/AudioThruEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

const UInt32 kChannels = 2;
const UInt32 kBytesPerFrame = 4 * kChannels;
const UInt32 kRingFrames = 88200;  // two seconds at 44100 Hz
const int kBatch = 64;              // operations timed together

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Which way the baseline copy goes: into ring-sized storage from a small
// block (as a store does), or out of it into a small block (as a fetch does).
enum Direction { kIntoStorage, kOutOfStorage };

// Times `op` and a memcpy of the same bytes in the same direction, kBatch
// times each per iteration; reports the operation's time and the ratio.
template <typename Op>
void TimeAgainstMemcpy(benchmark::State& state, UInt32 frames, Direction direction, Op op) {
    const size_t bytes = size_t(frames) * kBytesPerFrame;
    std::vector<UInt8> storage(size_t(kRingFrames) * kBytesPerFrame, 1), block(bytes, 2);
    size_t at = 0;
    double opSeconds = 0, copySeconds = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) op();
        Clock::time_point t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            if (direction == kIntoStorage) memcpy(storage.data() + at, block.data(), bytes);
            else memcpy(block.data(), storage.data() + at, bytes);
            benchmark::DoNotOptimize(storage.data());
            benchmark::DoNotOptimize(block.data());
            at = (at + bytes) % (storage.size() - bytes);
        }
        Clock::time_point t2 = Clock::now();
        opSeconds += Seconds(t0, t1);
        copySeconds += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t1));
    }
    const double calls = double(state.iterations()) * kBatch;
    state.counters["ratio"] = copySeconds > 0 ? opSeconds / copySeconds : 0;
    state.counters["ns_per_frame"] = opSeconds * 1e9 / (calls * frames);
    state.counters["memcpy_ns_per_frame"] = copySeconds * 1e9 / (calls * frames);
}

void BM_RingStore(benchmark::State& state) {
    const UInt32 frames = UInt32(state.range(0));
    AudioRingBuffer ring(kBytesPerFrame, kRingFrames);
    std::vector<float> block(size_t(frames) * kChannels, 0.25f);
    SInt64 next = 1000;
    TimeAgainstMemcpy(state, frames, kIntoStorage, [&] {
        ring.Store(block.data(), frames, next);
        next += frames;
    });
}
BENCHMARK(BM_RingStore)->Arg(512)->Arg(64)->UseManualTime();

void BM_RingFetch(benchmark::State& state) {
    const UInt32 frames = UInt32(state.range(0));
    AudioRingBuffer ring(kBytesPerFrame, kRingFrames);
    std::vector<float> block(size_t(frames) * kChannels, 0.25f), out(block.size());
    SInt64 next = 1000;
    while (next < 1000 + SInt64(kRingFrames)) {
        ring.Store(block.data(), frames, next);
        next += frames;
    }
    SInt64 at = ring.StartFrame();
    TimeAgainstMemcpy(state, frames, kOutOfStorage, [&] {
        benchmark::DoNotOptimize(ring.Fetch(out.data(), frames, at));
        at += frames;
        if (at + frames > ring.EndFrame()) at = ring.StartFrame();
    });
}
BENCHMARK(BM_RingFetch)->Arg(512)->Arg(64)->UseManualTime();

// A stepped world with a loopback device and a stereo output, the engine
// started and through its measuring cycle.
struct EngineWorld {
    AudioObjectID loopback = 0, output = 0;
    AudioThruEngine engine;

    EngineWorld(UInt32 inSafety, UInt32 outSafety) {
        SimWorldReset();
        SimDeviceConfig out = SimDeviceConfigMake("Speakers", 0, kChannels);
        out.outputSafetyOffset = outSafety;
        output = SimWorldAddDevice(&out);
        SimDeviceConfig loop = SimDeviceConfigMake("Tovan Audio Device", kChannels, kChannels);
        loop.loopback = 1;
        loop.inputSafetyOffset = inSafety;
        loopback = SimWorldAddDevice(&loop);
        engine.SetDevices(loopback, output);
    }
    ~EngineWorld() {
        engine.Stop();
        SimWorldReset();
    }
};

// Argument: the output's buffers, 1 (interleaved stereo, mixed in one run)
// or 2 (one mono buffer a channel, mixed channel by channel).
void BM_OutputProc(benchmark::State& state) {
    const UInt32 frames = 512;
    const UInt32 buffers = UInt32(state.range(0));
    EngineWorld world(0, 0);
    // Started but never advanced: the world calls nothing, and the procedure
    // is called here directly, playing from a filled ring.
    world.engine.Start();
    std::vector<float> block(size_t(frames) * kChannels, 0.5f);
    for (SInt64 f = 1000; f < 1000 + 40 * SInt64(frames); f += frames)
        world.engine.mInputBuffer.Store(block.data(), frames, f);
    world.engine.mOutputProcState.store(kIOProcRunning);
    world.engine.mInToOutSampleOffset.store(0);

    std::vector<float> outData(size_t(frames) * kChannels, 0.0f);
    alignas(AudioBufferList) UInt8 storage[sizeof(AudioBufferList) + sizeof(AudioBuffer)];
    AudioBufferList& list = *reinterpret_cast<AudioBufferList*>(storage);
    list.mNumberBuffers = buffers;
    for (UInt32 b = 0; b < buffers; ++b) {
        list.mBuffers[b].mNumberChannels = kChannels / buffers;
        list.mBuffers[b].mDataByteSize = UInt32(outData.size() * sizeof(float) / buffers);
        list.mBuffers[b].mData = outData.data() + b * outData.size() / buffers;
    }
    AudioTimeStamp stamp;
    memset(&stamp, 0, sizeof stamp);
    stamp.mSampleTime = 2000;  // the same cycle again and again: one fetch and one mix each
    TimeAgainstMemcpy(state, frames, kOutOfStorage, [&] {
        AudioThruEngine::OutputIOProc(world.output, &stamp, nullptr, nullptr, &list, &stamp, &world.engine);
        benchmark::DoNotOptimize(outData.data());
    });
    state.counters["offset"] = world.engine.mInToOutSampleOffset.load();  // 0: no cycle measured again
}
BENCHMARK(BM_OutputProc)->Arg(1)->Arg(2)->UseManualTime();

// ---- Latency through the world ------------------------------------------------

struct Seen {
    bool input;
    UInt64 hostNs;
    Float64 sampleTime;
    std::vector<float> samples;
};

OSStatus InputTap(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in, const AudioTimeStamp* inTime,
                  AudioBufferList*, const AudioTimeStamp*, void* client) {
    const float* data = static_cast<const float*>(in->mBuffers[0].mData);
    static_cast<std::vector<Seen>*>(client)->push_back(
        Seen{true, now->mHostTime, inTime->mSampleTime,
             std::vector<float>(data, data + in->mBuffers[0].mDataByteSize / sizeof(float))});
    return 0;
}

OSStatus OutputTap(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp* outTime, void* client) {
    static_cast<std::vector<Seen>*>(client)->push_back(Seen{false, now->mHostTime, outTime->mSampleTime, {}});
    return 0;
}

// One impulse in what the loopback hears.
void Impulse(void*, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    const UInt64 at = 30000;
    memset(out, 0, sizeof(float) * frames * channels);
    if (frameIndex <= at && at < frameIndex + frames) out[(at - frameIndex) * channels] = 1.0f;
}

void BM_Latency(benchmark::State& state) {
    const UInt32 inSafety = UInt32(state.range(0)), outSafety = UInt32(state.range(1));
    const UInt64 staggerNs = UInt64(state.range(2)) * 1000;  // the output starts this much before the input
    double latency = 0, expected = 0, phase = 0;
    for (auto _ : state) {
        EngineWorld world(inSafety, outSafety);
        std::vector<Seen> seen;
        SimSignal impulse = {kSimSignalProcedure, 0, 0, Impulse, nullptr, nullptr};
        SimWorldSetInputSignal(world.loopback, &impulse);
        SimWorldCaptureOutput(world.output, 1u << 17);
        AudioDeviceIOProcID inTap = nullptr, outTap = nullptr;
        AudioDeviceCreateIOProcID(world.loopback, InputTap, &seen, &inTap);
        AudioDeviceCreateIOProcID(world.output, OutputTap, &seen, &outTap);
        AudioDeviceStart(world.output, outTap);
        if (staggerNs > 0) SimWorldAdvance(staggerNs);
        AudioDeviceStart(world.loopback, inTap);
        SimWorldAdvance(UInt64(0.013e9));
        world.engine.Start();
        SimWorldAdvance(UInt64(1.5e9));

        const Float64 rate = 44100;
        // The impulse's capture: world time of its input frame.
        double inNs = -1;
        for (const Seen& s : seen) {
            if (!s.input) continue;
            for (size_t i = 0; i < s.samples.size(); i += kChannels)
                if (s.samples[i] == 1.0f) inNs = double(s.hostNs) + (i / kChannels) * 1e9 / rate;
        }
        // The impulse's playing: world time of the output frame that carries it.
        std::vector<float> played(size_t(1u << 17) * kChannels);
        UInt32 kept = SimWorldReadOutput(world.output, played.data(), 1u << 17, nullptr);
        double outNs = -1;
        size_t index = 0;
        for (size_t f = 0; f < kept && outNs < 0; ++f)
            if (played[f * kChannels] != 0) index = f, outNs = 0;
        for (const Seen& s : seen) {
            if (s.input || outNs != 0) continue;
            if (index < 512) outNs = double(s.hostNs) + index * 1e9 / rate;
            else index -= 512;
        }
        latency = (outNs - inNs) * rate / 1e9;
        expected = inSafety + 512 + outSafety + 512;
        // The phase the measuring cycle found: its delta less the difference
        // of the two sample-time scales at one moment of world time.
        double origin[2] = {0, 0};
        bool have[2] = {false, false};
        for (const Seen& s : seen) {
            if (have[s.input]) continue;
            origin[s.input] = s.sampleTime - double(s.hostNs) * rate / 1e9;
            have[s.input] = true;
        }
        phase = world.engine.mSampleTimeDelta.load() - (origin[0] - origin[1]);
        state.counters["offset"] = world.engine.mInToOutSampleOffset.load();
        if (inNs < 0 || outNs <= 0) state.SkipWithError("the impulse did not come through");
    }
    state.counters["latency_frames"] = latency;
    state.counters["devices_frames"] = expected;
    state.counters["phase_frames"] = phase;
    state.counters["extra_cycles"] = (latency - expected - phase) / 512;
}
BENCHMARK(BM_Latency)
    ->Args({0, 0, 0})
    ->Args({24, 40, 0})
    ->Args({100, 200, 0})
    ->Args({24, 40, 5000})
    ->Args({24, 40, 9000})
    ->Iterations(1);

// ---- Clock drift ---------------------------------------------------------------

const UInt32 kClickSpacing = 1000;

void Clicks(void*, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < channels; ++c)
            out[size_t(f) * channels + c] = (frameIndex + f) % kClickSpacing == 0 ? 1.0f : 0.0f;
}

OSStatus FirstCycle(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp* time, void* client) {
    AudioTimeStamp* first = static_cast<AudioTimeStamp*>(client);
    if (first->mHostTime == 0) *first = *time, first->mHostTime = now->mHostTime;
    return 0;
}

void BM_PlayThroughDrift(benchmark::State& state) {
    const bool output = state.range(0) == 0;
    const double factor = 1.0 + double(state.range(1)) * 1e-6;
    const char* hoursText = getenv("KESTO_BENCH_HOURS");
    const double hours = hoursText ? atof(hoursText) : 1.0;
    double departure = 0, ratio = 1, wallNs = 0;
    long glitches = 0, clicks = 0;
    for (auto _ : state) {
        EngineWorld world(24, 40);
        SimSignal silence = {kSimSignalSilence, 0, 0, nullptr, nullptr, nullptr};
        SimWorldSetSystemSignal(&silence);
        SimSignal clickTrain = {kSimSignalProcedure, 0, 0, Clicks, nullptr, nullptr};
        SimWorldSetInputSignal(world.loopback, &clickTrain);
        SimWorldSetClockFactor(output ? world.output : world.loopback, factor);
        AudioTimeStamp in0 = {}, out0 = {};
        AudioDeviceIOProcID inTap = nullptr, outTap = nullptr;
        AudioDeviceCreateIOProcID(world.loopback, FirstCycle, &in0, &inTap);
        AudioDeviceCreateIOProcID(world.output, FirstCycle, &out0, &outTap);
        AudioDeviceStart(world.loopback, inTap);
        AudioDeviceStart(world.output, outTap);
        world.engine.SetVolume(1.0f);
        world.engine.Start();
        SimWorldAdvance(UInt64(0.1e9));
        const double offset0 = world.engine.mInToOutSampleOffset.load();
        const double inRate = 44100 * (output ? 1.0 : factor), outRate = 44100 * (output ? factor : 1.0);
        const double spacing = kClickSpacing * outRate / inRate;
        const UInt32 maxFrames = 1u << 20;
        std::vector<float> played(size_t(maxFrames) * 2);
        std::vector<float> run;
        double runFirst = 0, last = -1, firstLatency = 0;
        double j0 = -1;
        Clock::time_point t0 = Clock::now();
        for (double t = 0; t < hours * 3600; t += 20) {
            SimWorldCaptureOutput(world.output, maxFrames);
            SimWorldAdvance(UInt64(20e9));
            Float64 first = 0;
            const UInt32 kept = SimWorldReadOutput(world.output, played.data(), maxFrames, &first);
            // The last two frames of the chunk before, then this chunk's left channel.
            if (run.size() > 2) run.erase(run.begin(), run.end() - 2), runFirst = first - 2;
            else runFirst = first - double(run.size());
            for (UInt32 f = 0; f < kept; ++f) run.push_back(played[size_t(f) * 2]);
            for (size_t i = 1; i + 1 < run.size(); ++i) {
                const float y0 = run[i - 1], y1 = run[i], y2 = run[i + 1];
                if (y1 < 0.4f || y1 < y0 || y1 <= y2) continue;
                const double curve = double(y0) - 2.0 * y1 + y2;
                const double p = runFirst + double(i) + (curve != 0 ? 0.5 * (double(y0) - y2) / curve : 0);
                if (j0 < 0) j0 = floor((p - offset0 - in0.mSampleTime) / kClickSpacing + 0.5);
                if (last >= 0 && fabs(p - last - spacing) > 0.5) ++glitches;
                const double inSample = in0.mSampleTime + (j0 + double(clicks)) * kClickSpacing;
                const double latency = (double(out0.mHostTime) + (p - out0.mSampleTime) * 1e9 / outRate) -
                                       (double(in0.mHostTime) + (inSample - in0.mSampleTime) * 1e9 / inRate);
                if (clicks == 0) firstLatency = latency;
                departure = std::max(departure, fabs(latency - firstLatency) / 1e6);
                last = p;
                ++clicks;
            }
        }
        wallNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        ratio = world.engine.mRateRatio.load();
        state.counters["drops"] = world.engine.mDroppedStretches.load();
    }
    state.counters["latency_departure_ms"] = departure;
    state.counters["glitches"] = glitches;
    state.counters["clicks"] = clicks;
    state.counters["rate_ppm"] = (ratio - 1) * 1e6;
    state.counters["ns_per_frame"] = wallNs / (hours * 3600 * 44100);
}
BENCHMARK(BM_PlayThroughDrift)
    ->Args({0, 0})
    ->Args({0, 100})
    ->Args({0, -100})
    ->Args({1, 100})
    ->Args({1, -100})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
