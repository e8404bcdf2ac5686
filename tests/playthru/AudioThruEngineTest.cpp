#include <math.h>
#include <stdio.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformCallLog.h"
#include "ThruWorld.h"

namespace {

const OSStatus kRefused = 0x21726174;  // '!rat'

std::vector<std::string> Lines(const EventRecorder& events) {
    return events.Logs();
}

// ---- Playing through -------------------------------------------------------

struct PlayCase {
    const char* name;
    ThruWorldSpec spec;
};
void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }


ThruWorldSpec Spec(void (*change)(ThruWorldSpec&)) {
    ThruWorldSpec spec;
    change(spec);
    return spec;
}

class PlayThrough : public ::testing::TestWithParam<PlayCase> {};

// The output plays what it was handed plus the input times the gain, exactly
// the thru offset late on its own sample-time scale: untouched until the
// input has run once and through the measuring cycle, silent until the read
// position reaches the first stored frame.
TEST_P(PlayThrough, OutputPlaysInputTimesGainOffsetLate) {
    ThruWorld world(GetParam().spec);
    world.Advance(0.05);  // the devices already run when play-through starts
    world.StartEngine();
    ASSERT_TRUE(world.mEngine->mRunning);
    world.Advance(0.5);

    ThruReference ref = world.Reference(0.7f);
    EXPECT_EQ(1, ref.measures);
    EXPECT_EQ(ref.offset, world.mEngine->mInToOutSampleOffset.load());
    EXPECT_GT(ref.fetchedCycles, 30u);
    EXPECT_LT(ref.fetchedCycles, ref.playingCycles);  // the silent start
    EXPECT_EQ("", world.Compare(ref.output, world.Played()));
    // Equal rates: no rate change and nothing logged beyond SetDevices.
    const ThruWorldSpec& spec = GetParam().spec;
    EXPECT_EQ(spec.inputRate == spec.outputRate ? 1u : 2u, world.mEvents.Logs().size());
    EXPECT_TRUE(world.mEngine->Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, PlayThrough,
    ::testing::Values(
        PlayCase{"StereoIntoInterleavedStereo", ThruWorldSpec()},
        PlayCase{"StereoIntoTwoMonoBuffers", Spec([](ThruWorldSpec& s) { s.layout = kSimOutputMonoBuffers; })},
        PlayCase{"OutputBuffersHoldingMoreThanTheCyclePlays", Spec([](ThruWorldSpec& s) {
                     s.layout = kSimOutputLongBuffers;
                     s.extraFrames = 300;
                 })},
        PlayCase{"OutputBuffersHoldingFarMoreThanTheCyclePlays", Spec([](ThruWorldSpec& s) {
                     s.layout = kSimOutputLongBuffers;
                     s.extraFrames = 4096;
                 })},
        PlayCase{"SixteenChannelsIntoStereo", Spec([](ThruWorldSpec& s) { s.inputChannels = 16; })},
        PlayCase{"StereoIntoSixChannels", Spec([](ThruWorldSpec& s) { s.outputChannels = 6; })},
        PlayCase{"SmallerOutputBuffers", Spec([](ThruWorldSpec& s) { s.outputBuffer = 128; })},
        PlayCase{"SmallerInputBuffers", Spec([](ThruWorldSpec& s) { s.inputBuffer = 256; })},
        PlayCase{"InputClockStartsAtZero", Spec([](ThruWorldSpec& s) {
                     s.inputStart = 0;
                     s.outputBuffer = 128;
                 })},
        PlayCase{"InputRateMatchedToTheOutput", Spec([](ThruWorldSpec& s) { s.inputRate = 48000; })}),
    [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

// ---- Every pairing of buffer sizes ------------------------------------------

struct BufferPair {
    UInt32 input, output;  // IO buffer sizes in frames
};
void PrintTo(const BufferPair& c, std::ostream* os) { *os << "In" << c.input << "Out" << c.output; }

std::vector<BufferPair> AllBufferPairs() {
    const UInt32 sizes[] = {64, 128, 256, 512, 1024, 4096};
    std::vector<BufferPair> pairs;
    for (UInt32 in : sizes)
        for (UInt32 out : sizes) pairs.push_back({in, out});
    const BufferPair odd[] = {{441, 1000}, {1000, 441}, {333, 4096}, {4096, 333}, {17, 511}, {511, 17}};
    pairs.insert(pairs.end(), std::begin(odd), std::end(odd));
    return pairs;
}

class BufferPairs : public ::testing::TestWithParam<BufferPair> {};

// Whatever the two devices' buffer sizes, each output frame t plays input
// frame t - offset times the gain, the offset being both devices' safety
// offsets and buffer sizes plus the phase the measuring cycle found: from
// the first cycle whose frames were all heard since the start, every frame
// of every cycle carries sound, none is left silent.
TEST_P(BufferPairs, EveryOutputFramePlaysItsInputFrame) {
    const BufferPair pair = GetParam();
    ThruWorldSpec spec;
    spec.inputBuffer = pair.input;
    spec.outputBuffer = pair.output;
    ThruWorld world(spec);
    world.Advance(0.05);
    world.StartEngine();
    world.Advance(1.0);

    // From the taps: the first input cycle since the start, the output
    // cycle after it (the measuring one) and the input cycle latest before it.
    const std::vector<TapCycle>& cycles = world.mCycles;
    size_t firstInput = cycles.size(), measuring = cycles.size(), latestInput = cycles.size();
    for (size_t i = world.mEngineStart; i < cycles.size() && measuring == cycles.size(); ++i) {
        if (cycles[i].input) {
            if (firstInput == cycles.size()) firstInput = i;
            latestInput = i;
        } else if (firstInput != cycles.size()) {
            measuring = i;
        }
    }
    ASSERT_LT(measuring, cycles.size());
    const Float64 latency = spec.inputSafety + pair.input + spec.outputSafety + pair.output;
    const Float64 offset = latency + cycles[measuring].sampleTime - cycles[latestInput].sampleTime;
    EXPECT_EQ(offset, world.mEngine->mInToOutSampleOffset.load());

    // What the loopback heard from its first cycle since the start on.
    const SInt64 heardFrom = SInt64(cycles[firstInput].sampleTime);
    std::vector<float> heard;
    for (size_t i = firstInput; i < cycles.size(); ++i) {
        if (!cycles[i].input) continue;
        ASSERT_EQ(heardFrom + SInt64(heard.size() / 2), SInt64(cycles[i].sampleTime));
        ASSERT_EQ(pair.input, cycles[i].frames);
        heard.insert(heard.end(), cycles[i].samples.begin(), cycles[i].samples.end());
    }

    std::vector<float> played = world.Played();
    std::vector<float> expected(played.size(), ThruWorld::kSystemLevel);
    size_t outputIndex = 0, soundFrames = 0;
    for (size_t i = 0; i < cycles.size(); ++i) {
        if (cycles[i].input) continue;
        const size_t base = outputIndex++ * pair.output;
        const SInt64 source = SInt64(cycles[i].sampleTime - offset);
        if (i <= measuring || source < heardFrom) continue;
        for (UInt32 k = 0; k < pair.output; ++k) {
            const size_t from = size_t(source - heardFrom + k) * 2;
            ASSERT_LT(from + 1, heard.size()) << "output frame " << base + k << " plays a frame not heard yet";
            for (UInt32 ch = 0; ch < 2; ++ch)
                expected[(base + k) * 2 + ch] = heard[from + ch] * 0.7f + ThruWorld::kSystemLevel;
            ++soundFrames;
        }
    }
    ASSERT_EQ(outputIndex * pair.output * 2, played.size());
    EXPECT_GT(soundFrames, 44100u / 2);
    EXPECT_EQ("", world.Compare(expected, played));
}

INSTANTIATE_TEST_SUITE_P(Engine, BufferPairs, ::testing::ValuesIn(AllBufferPairs()),
                         [](const ::testing::TestParamInfo<BufferPair>& info) {
                             return "In" + std::to_string(info.param.input) + "Out" + std::to_string(info.param.output);
                         });

// ---- Buffer sizes that change while playing ----------------------------------

struct ResizeCase {
    bool input;   // the loopback's buffer changes, else the output's
    UInt32 frames;  // the new size
};
std::string ResizeName(const ResizeCase& c) {
    return std::string(c.input ? "Input" : "Output") + "To" + std::to_string(c.frames);
}
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << ResizeName(c); }

class BufferResized : public ::testing::TestWithParam<ResizeCase> {};

// Another application changes a device's buffer size while play-through
// runs. Once the engine has caught up (at most a few cycles), each output
// frame t plays input frame t - offset times the gain again, every frame
// carries sound, and the offset counts the devices' cycles as they now run.
TEST_P(BufferResized, PlayThroughGoesOnWithoutGaps) {
    const ResizeCase c = GetParam();
    ThruWorldSpec spec;
    ThruWorld world(spec);
    world.StartEngine();
    world.Advance(0.3);
    AudioObjectPropertyAddress size = {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(0, AudioObjectSetPropertyData(c.input ? world.mLoopback : world.mOutput, &size, 0, nullptr,
                                            sizeof c.frames, &c.frames));
    const size_t changedAt = world.mCycles.size();
    world.Advance(1.0);

    const AudioThruEngine& e = *world.mEngine;
    const UInt32 inputFrames = c.input ? std::max(c.frames, spec.inputBuffer) : spec.inputBuffer;
    const UInt32 outputFrames = c.input ? spec.outputBuffer : std::max(c.frames, spec.outputBuffer);
    const Float64 offset = e.mInToOutSampleOffset.load();
    EXPECT_EQ(Float64(spec.inputSafety + inputFrames + spec.outputSafety + outputFrames),
              offset - e.mSampleTimeDelta.load());

    // What the loopback heard since the start, and where each output cycle
    // lies in what the output played.
    const std::vector<TapCycle>& cycles = world.mCycles;
    SInt64 heardFrom = -1;
    std::vector<float> heard;
    for (size_t i = world.mEngineStart; i < cycles.size(); ++i) {
        if (!cycles[i].input) continue;
        if (heardFrom < 0) heardFrom = SInt64(cycles[i].sampleTime);
        ASSERT_EQ(heardFrom + SInt64(heard.size() / 2), SInt64(cycles[i].sampleTime));
        heard.insert(heard.end(), cycles[i].samples.begin(), cycles[i].samples.end());
    }
    std::vector<float> played = world.Played();
    size_t base = 0, checked = 0;
    const Float64 settled = 0.25 * spec.outputRate;  // frames after the change
    Float64 changeTime = -1;
    for (size_t i = 0; i < cycles.size(); ++i) {
        if (cycles[i].input) continue;
        const TapCycle& cycle = cycles[i];
        if (i >= changedAt && changeTime < 0) changeTime = cycle.sampleTime;
        if (changeTime >= 0 && cycle.sampleTime >= changeTime + settled) {
            for (UInt32 k = 0; k < cycle.frames; ++k) {
                const SInt64 from = SInt64(cycle.sampleTime + k - offset) - heardFrom;
                ASSERT_GE(from, 0);
                ASSERT_LT(size_t(from) * 2 + 1, heard.size());
                for (UInt32 ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(heard[size_t(from) * 2 + ch] * 0.7f + ThruWorld::kSystemLevel, played[(base + k) * 2 + ch])
                        << "output cycle at " << cycle.sampleTime << ", frame " << k;
                ++checked;
            }
        }
        base += cycle.frames;
    }
    EXPECT_EQ(base * 2, played.size());
    EXPECT_GT(checked, size_t(spec.outputRate / 2));
}

INSTANTIATE_TEST_SUITE_P(Engine, BufferResized,
                         ::testing::Values(ResizeCase{false, 1024}, ResizeCase{false, 4096}, ResizeCase{false, 256},
                                           ResizeCase{false, 441}, ResizeCase{true, 1024}, ResizeCase{true, 4096},
                                           ResizeCase{true, 256}, ResizeCase{true, 1000}),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) { return ResizeName(info.param); });

// The first frame the output plays through is the input frame exactly the
// offset earlier; the offset is both devices' safety offsets and buffer
// sizes beyond the measured phase between the two clocks, no cycle more.
TEST(Engine, FirstSoundArrivesExactlyTheOffsetLate) {
    ThruWorld world{ThruWorldSpec()};
    world.StartEngine();
    world.Advance(0.3);
    const AudioThruEngine& e = *world.mEngine;
    const Float64 offset = e.mInToOutSampleOffset.load();
    EXPECT_EQ(24 + 512 + 40 + 512, offset - e.mSampleTimeDelta.load());
    // The scales differ by the input's start, and the measuring cycle came at
    // most one output cycle after the input's first (here the output's cycle
    // of the same moment ran first, so a whole one).
    EXPECT_GE(e.mSampleTimeDelta.load(), -10000.0);
    EXPECT_LE(e.mSampleTimeDelta.load(), -10000.0 + 512);

    std::vector<float> played = world.Played();
    size_t frame = 0;
    while (frame * 2 < played.size() && played[frame * 2] == ThruWorld::kSystemLevel) ++frame;
    ASSERT_LT(frame * 2, played.size());
    Float64 outputTime = -1;
    size_t index = frame;
    for (const TapCycle& c : world.mCycles) {
        if (c.input) continue;
        if (index < 512) {
            outputTime = c.sampleTime + index;
            break;
        }
        index -= 512;
    }
    const TapCycle* firstInput = nullptr;
    for (size_t i = world.mEngineStart; i < world.mCycles.size() && !firstInput; ++i)
        if (world.mCycles[i].input) firstInput = &world.mCycles[i];
    ASSERT_NE(nullptr, firstInput);
    const Float64 carried = outputTime - offset;
    EXPECT_GE(carried, firstInput->sampleTime);
    EXPECT_LT(carried, firstInput->sampleTime + 2 * 512);
    for (const TapCycle& c : world.mCycles) {
        if (!c.input || carried < c.sampleTime || carried >= c.sampleTime + c.frames) continue;
        for (UInt32 ch = 0; ch < 2; ++ch)
            EXPECT_EQ(c.samples[size_t(carried - c.sampleTime) * 2 + ch] * 0.7f + ThruWorld::kSystemLevel,
                      played[frame * 2 + ch]);
    }
}

TEST(Engine, GainZeroLeavesTheOutputAsHandedOver) {
    ThruWorld world{ThruWorldSpec()};
    world.mEngine->SetVolume(0);
    world.StartEngine();
    world.Advance(0.3);
    ThruReference ref = world.Reference(0);
    EXPECT_GT(ref.fetchedCycles, 0u);
    EXPECT_EQ(std::vector<float>(ref.output.size(), ThruWorld::kSystemLevel), world.Played());
}

TEST(Engine, GainIsTakenAsGiven) {
    AudioThruEngine engine;
    EXPECT_EQ(0.7f, engine.GetVolume());
    for (Float32 gain : {1.5574077f, -0.25f, 0.0f}) {
        EXPECT_EQ(0, engine.SetVolume(gain));
        EXPECT_EQ(gain, engine.GetVolume());
    }
    ThruWorld world{ThruWorldSpec()};
    world.mEngine->SetVolume(1.5574077f);
    world.StartEngine();
    world.Advance(0.3);
    EXPECT_EQ("", world.Compare(world.Reference(1.5574077f).output, world.Played()));
}

// The channel map decides where each input channel plays: swapped, the
// left input plays on the right and the right on the left.
TEST(Engine, ChannelMapIsFollowed) {
    ThruWorld world{ThruWorldSpec()};
    world.mEngine->mChannelMap[0] = 1;
    world.mEngine->mChannelMap[1] = 0;
    world.StartEngine();
    world.Advance(0.3);
    std::vector<float> expected = world.Reference(0.7f).output;
    for (size_t f = 0; f + 1 < expected.size(); f += 2) std::swap(expected[f], expected[f + 1]);
    EXPECT_EQ("", world.Compare(expected, world.Played()));
}

TEST(Engine, ProcedureStatesFollowTheCycles) {
    ThruWorld world{ThruWorldSpec()};
    world.Advance(0.02);
    world.StartEngine();
    AudioThruEngine& e = *world.mEngine;
    EXPECT_EQ(kIOProcStarting, e.mInputProcState.load());
    EXPECT_EQ(kIOProcOff, e.mOutputProcState.load());
    world.AdvanceCycles(world.mLoopback, 1);
    EXPECT_EQ(kIOProcRunning, e.mInputProcState.load());
    EXPECT_EQ(kIOProcStarting, e.mOutputProcState.load());
    world.AdvanceCycles(world.mOutput, 1);
    EXPECT_EQ(kIOProcRunning, e.mOutputProcState.load());
    EXPECT_EQ(kIOProcRunning, e.mInputProcState.load());
    world.Advance(0.05);
    // Nothing touched the output up to and including the measuring cycle.
    std::vector<float> played = world.Played();
    ThruReference ref = world.Reference(0.7f);
    EXPECT_EQ("", world.Compare(ref.output, played));
    EXPECT_TRUE(e.Stop());
    EXPECT_EQ(kIOProcOff, e.mInputProcState.load());
    EXPECT_EQ(kIOProcOff, e.mOutputProcState.load());
    EXPECT_EQ(nullptr, e.mWorkBuffer);
}

// ---- Sample rates ----------------------------------------------------------

TEST(Engine, MatchedRateLogsTheChange) {
    ThruWorldSpec spec;
    spec.inputRate = 48000;
    ThruWorld world(spec);
    world.StartEngine();
    EXPECT_TRUE(world.mEngine->mRunning);
    EXPECT_EQ(44100.0, world.mEngine->mInputDevice.mFormat.mSampleRate);
    EXPECT_EQ(88200u, world.mEngine->mInputBuffer.mCapacityFrames);
    std::vector<std::string> lines = Lines(world.mEvents);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("reset sample rate, status: 0, input:44100.000000 output :44100.000000", lines[1]);
    EXPECT_EQ(1, world.mEvents.Events(kAudioDevEventLog)[1].status);
}

struct RefusedCase {
    const char* name;
    OSStatus status;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }


class RateRefused : public ::testing::TestWithParam<RefusedCase> {};

// A refused change, or one the device answers with success while keeping its
// rate, leaves play-through off: two log lines, no registration.
TEST_P(RateRefused, EngineStaysStopped) {
    ThruWorldSpec spec;
    spec.inputRate = 48000;
    ThruWorld world(spec);
    SimFault fault = {kSimFaultRateRefused, world.mLoopback, kSimAnySelector, kSimAnyScope, GetParam().status, 0, 0};
    SimWorldAddFault(&fault);
    world.mEngine->SetDevices(world.mLoopback, world.mOutput);
    PlatformCallLog::Clear();
    world.StartEngine();
    EXPECT_FALSE(world.mEngine->mRunning);
    EXPECT_TRUE(PlatformCallLog::Calls("AudioDeviceCreateIOProcID").empty());
    EXPECT_TRUE(PlatformCallLog::Calls("AudioDeviceStart").empty());
    auto logs = world.mEvents.Events(kAudioDevEventLog);
    ASSERT_EQ(3u, logs.size());  // SetDevices, then the two
    char reset[128];
    snprintf(reset, sizeof reset, "reset sample rate, status: %ld, input:48000.000000 output :44100.000000",
             (long)GetParam().status);
    EXPECT_EQ(reset, logs[1].text);
    EXPECT_EQ(1, logs[1].status);
    EXPECT_EQ("Error - sample rate mismatch: 48000.000000 / 44100.000000", logs[2].text);
    EXPECT_EQ(2, logs[2].status);
    world.Advance(0.1);
    EXPECT_EQ(std::vector<float>(world.Played().size(), ThruWorld::kSystemLevel), world.Played());
    EXPECT_FALSE(world.mEngine->Stop());
}

INSTANTIATE_TEST_SUITE_P(Engine, RateRefused,
                         ::testing::Values(RefusedCase{"WithStatus", kRefused}, RefusedCase{"KeptWithSuccess", 0}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Start, stop and the platform --------------------------------------------

TEST(Engine, StartAndStopUseTheRegistrationsMade) {
    ThruWorld world{ThruWorldSpec()};
    world.mEngine->SetDevices(world.mLoopback, world.mOutput);
    PlatformCallLog::Clear();
    world.mEngine->Start();
    auto created = PlatformCallLog::Calls("AudioDeviceCreateIOProcID");
    auto started = PlatformCallLog::Calls("AudioDeviceStart");
    ASSERT_EQ(2u, created.size());
    ASSERT_EQ(2u, started.size());
    EXPECT_EQ(world.mLoopback, created[0].object);
    EXPECT_EQ(world.mOutput, created[1].object);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(nullptr, created[i].proc);
        EXPECT_EQ(created[i].object, started[i].object);
        EXPECT_EQ(created[i].proc, started[i].proc);
        EXPECT_EQ(0, started[i].status);
    }
    world.Advance(0.1);
    PlatformCallLog::Clear();
    EXPECT_TRUE(world.mEngine->Stop());
    EXPECT_EQ(nullptr, world.mEngine->mWorkBuffer);
    auto calls = PlatformCallLog::Calls();
    ASSERT_EQ(4u, calls.size());
    const char* order[] = {"AudioDeviceStop", "AudioDeviceStop", "AudioDeviceDestroyIOProcID",
                           "AudioDeviceDestroyIOProcID"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(order[i], calls[i].name);
        EXPECT_EQ(created[i % 2].object, calls[i].object);
        EXPECT_EQ(created[i % 2].proc, calls[i].proc);
    }
    // The taps still run: the engine stopped only its own procedures.
    size_t cycles = world.mCycles.size();
    world.Advance(0.05);
    EXPECT_GT(world.mCycles.size(), cycles);
}

TEST(Engine, StopOnAStoppedEngineMakesNoPlatformCall) {
    ThruWorld world{ThruWorldSpec()};
    AudioThruEngine& e = *world.mEngine;
    PlatformCallLog::Clear();
    EXPECT_FALSE(e.Stop());
    e.SetDevices(world.mLoopback, world.mOutput);
    e.Start();
    world.Advance(0.05);
    EXPECT_TRUE(e.Stop());
    PlatformCallLog::Clear();
    EXPECT_FALSE(e.Stop());
    EXPECT_TRUE(PlatformCallLog::Calls().empty());
}

TEST(Engine, StartWithoutDevicesOrWhileRunningDoesNothing) {
    ThruWorld world{ThruWorldSpec()};
    AudioThruEngine& e = *world.mEngine;
    tagAudioDevRecorderParam param = {};
    param.pfnCallback = EventRecorder::Callback;
    param.pUserData = &world.mEvents;
    e.SetParam(param);
    struct { AudioObjectID input, output; } cases[] = {{0, world.mOutput}, {world.mLoopback, 0}};
    for (auto c : cases) {
        e.SetDevices(c.input, c.output);
        world.mEvents.Clear();
        PlatformCallLog::Clear();
        e.Start();
        EXPECT_FALSE(e.mRunning);
        EXPECT_TRUE(Lines(world.mEvents).empty());
        EXPECT_TRUE(PlatformCallLog::Calls().empty());
    }
    e.SetDevices(world.mLoopback, world.mOutput);
    e.Start();
    ASSERT_TRUE(e.mRunning);
    world.mEvents.Clear();
    PlatformCallLog::Clear();
    e.Start();
    EXPECT_TRUE(Lines(world.mEvents).empty());
    EXPECT_TRUE(PlatformCallLog::Calls().empty());
}

struct FailureCase {
    const char* name;
    SimFaultPoint point;
    bool onInput;
    const char* line;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }


class StartFailure : public ::testing::TestWithParam<FailureCase> {};

// A failed registration or start is logged; the engine still counts as
// running, and Stop releases what exists without touching what does not.
TEST_P(StartFailure, IsLoggedAndTheEngineCountsAsRunning) {
    const FailureCase& c = GetParam();
    ThruWorld world{ThruWorldSpec()};
    AudioObjectID failing = c.onInput ? world.mLoopback : world.mOutput;
    SimFault fault = {c.point, failing, kSimAnySelector, kSimAnyScope, kRefused, 0, 0};
    SimWorldAddFault(&fault);
    world.StartEngine();
    EXPECT_TRUE(world.mEngine->mRunning);
    auto logs = world.mEvents.Events(kAudioDevEventLog);
    ASSERT_EQ(2u, logs.size());
    char line[128];
    snprintf(line, sizeof line, c.line, (long)kRefused);
    EXPECT_EQ(line, logs[1].text);
    EXPECT_EQ(2, logs[1].status);
    world.Advance(0.1);
    PlatformCallLog::Clear();
    EXPECT_TRUE(world.mEngine->Stop());
    for (const PlatformCall& call : PlatformCallLog::Calls()) EXPECT_NE(nullptr, call.proc) << call.name;
    size_t expected = c.point == kSimFaultCreateIOProc ? 2 : 4;  // stop and destroy of what was registered
    EXPECT_EQ(expected, PlatformCallLog::Calls().size());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, StartFailure,
    ::testing::Values(
        FailureCase{"InputRegistration", kSimFaultCreateIOProc, true,
                    "AudioDeviceCreateIOProcID InputIOProc failed, err: %ld"},
        FailureCase{"OutputRegistration", kSimFaultCreateIOProc, false,
                    "AudioDeviceCreateIOProcID OutputIOProc failed, err: %ld"},
        FailureCase{"InputStart", kSimFaultStartIOProc, true, "AudioDeviceStart InputIOProc failed, err: %ld"},
        FailureCase{"OutputStart", kSimFaultStartIOProc, false, "AudioDeviceStart OutputIOProc failed, err: %ld"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Engine, DestructorLogsTheDeviceReset) {
    ThruWorld world{ThruWorldSpec()};
    world.StartEngine();
    world.Advance(0.05);
    world.mEvents.Clear();
    world.mEngine.reset();
    auto logs = world.mEvents.Events(kAudioDevEventLog);
    ASSERT_EQ(3u, logs.size());
    EXPECT_EQ("AudioThruEngine::SetDevices input: 0  output: 0", logs[0].text);
    EXPECT_EQ("AudioThruEngine::SetDevices InputDevice.Init failed err: -1", logs[1].text);
    EXPECT_EQ("AudioThruEngine::SetDevices OutputDevice.Init failed err: -1", logs[2].text);
    for (const RecordedEvent& e : logs) EXPECT_EQ(1, e.status);
    // Without a callback nothing is logged, and nothing breaks.
    AudioThruEngine quiet;
    quiet.SetDevices(world.mLoopback, world.mOutput);
}

TEST(Engine, FailedInitsAreLoggedAndTheIdsKept) {
    ThruWorld world{ThruWorldSpec()};
    SimFault fault = {kSimFaultPropertyGet, world.mOutput, kAudioDevicePropertyStreamFormat, kSimAnyScope, kRefused,
                      0, 0};
    SimWorldAddFault(&fault);
    tagAudioDevRecorderParam param = {};
    param.pfnCallback = EventRecorder::Callback;
    param.pUserData = &world.mEvents;
    world.mEngine->SetParam(param);
    world.mEngine->SetDevices(world.mLoopback, world.mOutput);
    std::vector<std::string> lines = Lines(world.mEvents);
    ASSERT_EQ(2u, lines.size());
    char first[128];
    snprintf(first, sizeof first, "AudioThruEngine::SetDevices input: %lu  output: %lu",
             (unsigned long)world.mLoopback, (unsigned long)world.mOutput);
    EXPECT_EQ(first, lines[0]);
    EXPECT_EQ("AudioThruEngine::SetDevices OutputDevice.Init failed err: -4", lines[1]);
    EXPECT_EQ(world.mOutput, world.mEngine->mOutputDevice.mID);
}

TEST(Engine, BufferSizeRestartsOnlyARunningEngine) {
    ThruWorld world{ThruWorldSpec()};
    AudioThruEngine& e = *world.mEngine;
    e.SetDevices(world.mLoopback, world.mOutput);
    e.SetBufferSize(256);
    EXPECT_FALSE(e.mRunning);
    EXPECT_EQ(256u, e.mInputDevice.mBufferFrameSize);
    EXPECT_EQ(256u, e.mOutputDevice.mBufferFrameSize);
    e.Start();
    world.Advance(0.05);
    e.SetBufferSize(128);
    EXPECT_TRUE(e.mRunning);
    EXPECT_EQ(128u, e.mInputDevice.mBufferFrameSize);
    EXPECT_EQ(128u, e.mOutputDevice.mBufferFrameSize);
    EXPECT_EQ(128u, e.mBufferSize);
    world.Advance(0.05);
    EXPECT_EQ(2u, e.GetOutputNchnls());
}

TEST(Engine, RetargetingRestartsOnTheNewDevice) {
    ThruWorld world{ThruWorldSpec()};
    SimDeviceConfig config = SimDeviceConfigMake("Headphones", 0, 2);
    config.bufferFrameQuantum = 100;
    AudioObjectID headphones = SimWorldAddDevice(&config);
    world.StartEngine();
    world.Advance(0.05);
    AudioThruEngine& e = *world.mEngine;
    PlatformCallLog::Clear();
    e.SetOutputDevice(headphones);
    EXPECT_TRUE(e.mRunning);
    EXPECT_EQ(headphones, e.mOutputDevice.mID);
    EXPECT_EQ(600u, e.mOutputDevice.mBufferFrameSize);  // 512, as the device rounds it
    auto created = PlatformCallLog::Calls("AudioDeviceCreateIOProcID");
    ASSERT_EQ(2u, created.size());
    EXPECT_EQ(headphones, created[1].object);
    world.Advance(0.05);
    e.SetInputDevice(world.mLoopback);
    EXPECT_TRUE(e.mRunning);
    EXPECT_EQ(0, e.mInputBuffer.EndFrame());  // cleared, and nothing stored yet
    world.Advance(0.05);
    EXPECT_GT(e.mInputBuffer.EndFrame(), 0);
}

TEST(Engine, ExtraLatencyMovesTheOffset) {
    ThruWorld world{ThruWorldSpec()};
    world.StartEngine();
    world.Advance(0.1);
    AudioThruEngine& e = *world.mEngine;
    Float64 offset = e.mInToOutSampleOffset.load();
    e.SetExtraLatency(300);
    EXPECT_EQ(offset + 300, e.mInToOutSampleOffset.load());
    world.Advance(0.1);
    e.Stop();
    e.SetExtraLatency(0);  // stopped: the offset is computed at the next start
    EXPECT_EQ(offset + 300, e.mInToOutSampleOffset.load());
}

// ---- Clocks that drift, restart or deliver short buffers ---------------------

struct ClockCase {
    const char* name;
    void (*disturb)(ThruWorld&);
    int measures;  // measuring cycles in all
    bool repeats;  // a fetch fails after successful ones: the last frames fetched play again, once
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }


class Clocks : public ::testing::TestWithParam<ClockCase> {};

// Whatever the clocks do, the output plays what the reference says: frames
// the ring held, the last frames fetched (once), or silence after the engine
// relates the clocks again (a clock restarted or jumped, or the read
// position drifted out of the ring), and nothing is read or written out of
// bounds (the sanitizer builds check).
TEST_P(Clocks, KeepThePlayThroughSound) {
    ThruWorld world{ThruWorldSpec()};
    world.StartEngine();
    world.Advance(0.2);
    GetParam().disturb(world);
    ThruReference ref = world.Reference(0.7f);
    EXPECT_EQ(GetParam().measures, ref.measures);
    EXPECT_EQ(GetParam().repeats, ref.repeatedCycles > 0) << ref.repeatedCycles;
    EXPECT_EQ(ref.offset, world.mEngine->mInToOutSampleOffset.load());
    EXPECT_EQ("", world.Compare(ref.output, world.Played()));
    const AudioRingBuffer& ring = world.mEngine->mInputBuffer;
    EXPECT_LE(ring.EndFrame() - ring.StartFrame(), SInt64(ring.mCapacityFrames));
    EXPECT_LT(ring.StartOffset(), ring.mCapacityBytes);
}

// The procedures called by hand with the cycles a sound server gave: the
// input's first cycle, the output's measuring cycle, then four output cycles
// while the input's next ones are held back (the server hands them over
// late), then both at the same pace. The read position passes from before
// the input's first frame to after its newest without ever playing and, at
// the same pace, would stay there: two cycles that cannot play relate the
// clocks again, and the input plays through. (Before, the output stayed
// silent for the whole recording.)
TEST(Engine, ReadPositionAheadBeforeAnythingPlayedIsRelatedAgain) {
    ThruWorld world{ThruWorldSpec()};  // stepped and never advanced: no cycle runs but these
    world.StartEngine();
    AudioThruEngine* e = world.mEngine.get();
    const Float32 gain = e->GetVolume();
    ASSERT_GT(gain, 0.0f);
    const UInt32 n = 512;
    // Input block k holds the value (k + 1) / 256 in every sample.
    auto input = [&](UInt32 k) {
        std::vector<float> samples(n * 2, float(k + 1) / 256);
        AudioBufferList list = {1, {{2, n * 8, samples.data()}}};
        AudioTimeStamp t = {};
        t.mSampleTime = Float64(k) * n;
        t.mFlags = kAudioTimeStampSampleTimeValid;
        AudioThruEngine::InputIOProc(world.mLoopback, &t, &list, &t, nullptr, nullptr, e);
    };
    auto output = [&](Float64 sampleTime) {
        std::vector<float> samples(n * 2, 0.0f);
        AudioBufferList list = {1, {{2, n * 8, samples.data()}}};
        AudioTimeStamp t = {};
        t.mSampleTime = sampleTime;
        t.mFlags = kAudioTimeStampSampleTimeValid;
        AudioThruEngine::OutputIOProc(world.mOutput, &t, nullptr, nullptr, &list, &t, e);
        return samples;
    };
    input(0);
    output(2048);  // the measuring cycle
    const Float64 latency = 24 + 512 + 40 + 512;
    EXPECT_EQ(latency + 2048, e->mInToOutSampleOffset.load());
    for (Float64 t = 2560; t <= 4096; t += n) EXPECT_EQ(std::vector<float>(n * 2, 0.0f), output(t)) << t;
    std::vector<float> last;
    for (UInt32 k = 1; k <= 20; ++k) {
        input(k);
        last = output(4096 + Float64(k) * n);
    }
    // Related again at a cycle where the output was 4096 frames ahead of
    // the input's newest cycle start: the last cycle (output 14336) plays
    // the input frames 14336 - 4096 - latency on.
    EXPECT_EQ(latency + 4096, e->mInToOutSampleOffset.load());
    const Float64 first = 4096 + 20.0 * n - (latency + 4096);
    const UInt32 block = UInt32(first) / n;
    for (UInt32 i = 0; i < n; ++i) {
        const UInt32 k = (UInt32(first) + i) / n;
        ASSERT_EQ(float(k + 1) / 256 * gain, last[i * 2]) << "frame " << i << ", block " << block;
        ASSERT_EQ(float(k + 1) / 256 * gain, last[i * 2 + 1]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Clocks,
    ::testing::Values(
        ClockCase{"ShortInputBuffers",
                  [](ThruWorld& w) {
                      ASSERT_EQ(0, SimWorldSetShortInput(w.mLoopback, 100, 3));
                      w.Advance(0.3);
                  },
                  1, false},
        ClockCase{"OutputClockFast",  // the read position overtakes the input
                  [](ThruWorld& w) {
                      ASSERT_EQ(0, SimWorldSetClockFactor(w.mOutput, 1.05));
                      w.Advance(1.0);
                  },
                  2, true},
        ClockCase{"OutputClockSlow",  // the read position falls out of the ring
                  [](ThruWorld& w) {
                      ASSERT_EQ(0, SimWorldSetClockFactor(w.mLoopback, 1.9));
                      w.Advance(3.0);
                  },
                  2, true},
        ClockCase{"InputClockRestartsLower",
                  [](ThruWorld& w) {
                      ASSERT_EQ(0, SimWorldSetNextSampleTime(w.mLoopback, 3000));
                      w.Advance(0.3);
                  },
                  2, false},
        ClockCase{"InputClockRestartsInsideTheRange",
                  [](ThruWorld& w) {
                      ASSERT_EQ(0, SimWorldSetNextSampleTime(w.mLoopback, w.mEngine->mInputBuffer.EndFrame() - 2048));
                      w.Advance(0.3);
                  },
                  2, false},
        ClockCase{"InputClockJumpsAhead",
                  [](ThruWorld& w) {
                      ASSERT_EQ(0, SimWorldSetNextSampleTime(w.mLoopback, 1e7));
                      w.Advance(0.3);
                  },
                  2, false},
        ClockCase{"OutputClockRestarts",
                  [](ThruWorld& w) {
                      ASSERT_EQ(0, SimWorldSetNextSampleTime(w.mOutput, 0));
                      w.Advance(0.3);
                  },
                  2, false}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// ---- Stalls --------------------------------------------------------------------

struct StallCase {
    const char* name;
    double outputMs;  // 0: the output does not stall
    SimStallKind outputKind;
    double inputMs;  // 0: the input does not stall
    SimStallKind inputKind;
    int drops;  // stretches of input left waiting that the engine drops
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stalls : public ::testing::TestWithParam<StallCase> {};

// A device, a sound server or an IO thread stops for a while. The output
// plays what the rules say (the reference), and, checked on the frames
// themselves (each carries its index): within 2 s of the stall's end the
// play-through is back within 1.5 times its usual latency (the world time
// from a frame's capture to its playing) and stays there; no input frame
// plays twice or out of order, and the input skipped comes to no more than
// what the stall and the silence after it took.
TEST_P(Stalls, PlayThroughIsBackOnTimeWithinTwoSeconds) {
    const StallCase& c = GetParam();
    ThruWorldSpec spec;
    spec.signal = kThruSignalIndices;
    ThruWorld world(spec);
    world.mEngine->SetVolume(1.0f);
    world.StartEngine();
    world.Advance(1.0);
    const double stallAt = double(SimWorldNow());
    if (c.outputMs > 0) {
        ASSERT_EQ(0, SimWorldStallDevice(world.mOutput, UInt64(c.outputMs * 1e6), c.outputKind));
    }
    if (c.inputMs > 0) {
        ASSERT_EQ(0, SimWorldStallDevice(world.mLoopback, UInt64(c.inputMs * 1e6), c.inputKind));
    }
    world.Advance(5.0);
    const double stallEnd = stallAt + std::max(c.outputMs, c.inputMs) * 1e6;

    ThruReference ref = world.Reference(1.0f);
    EXPECT_FALSE(ref.adapted);
    EXPECT_EQ(c.drops, ref.drops);
    EXPECT_EQ(UInt32(c.drops), world.mEngine->mDroppedStretches.load());
    EXPECT_EQ("", world.Compare(ref.output, world.Played()));

    // Signal frame n was captured at the first input cycle's host time plus
    // n frames (the input's clock runs on through a stall; only its
    // delivery is late).
    const TapCycle* firstInput = nullptr;
    for (const TapCycle& t : world.mCycles)
        if (t.input && !firstInput) firstInput = &t;
    ASSERT_NE(nullptr, firstInput);
    const double nsPerFrame = 1e9 / spec.outputRate;
    const double captured0 = double(firstInput->hostTime);
    std::vector<float> played = world.Played();
    double usual = -1, worstLate = 0;
    SInt64 previous = -1, skipped = 0, silentAfter = 0;
    int backs = 0;
    size_t base = 0;
    for (const TapCycle& t : world.mCycles) {
        if (t.input) continue;
        for (UInt32 k = 0; k < t.frames; ++k) {
            const double at = double(t.hostTime) + k * nsPerFrame;
            const SInt64 n = ThruWorld::TracedFrame(played[(base + k) * 2]);
            ASSERT_EQ(played[(base + k) * 2], played[(base + k) * 2 + 1]);
            if (n < 0) {
                if (previous >= 0 && at >= stallAt) ++silentAfter;
                continue;
            }
            // A cycle after a failed fetch plays the last frames fetched once
            // more (a cycle back at most, in the stall); nothing else plays twice.
            if (n <= previous) {
                ASSERT_LT(size_t(backs++), ref.repeatedCycles) << "input frame played again, at world time " << at;
                ASSERT_LT(previous - n, SInt64(spec.outputBuffer));
                ASSERT_LT(at, stallEnd);
            }
            if (previous >= 0 && n > previous) skipped += n - previous - 1;
            previous = n;
            const double latency = at - (captured0 + double(n) * nsPerFrame);
            if (at < stallAt) usual = latency;
            if (at >= stallEnd + 2e9) worstLate = std::max(worstLate, latency);
        }
        base += t.frames;
    }
    ASSERT_GT(usual, 0);
    EXPECT_LE(worstLate, 1.5 * usual) << "usual latency " << usual / 1e6 << " ms";
    EXPECT_GT(worstLate, 0);
    const SInt64 stallFrames = SInt64(std::max(c.outputMs, c.inputMs) * spec.outputRate / 1000);
    EXPECT_LE(skipped, stallFrames + silentAfter + SInt64(spec.outputBuffer)) << "silent " << silentAfter;
}

// The resampler has taken over (the clocks drift apart) when the sound
// server stops: once its cycles come again, the frames the resampler was
// handed while the input was late (silence) count as nothing played, and
// the play-through plays the input again, every frame in order, rather
// than keeping its read position ahead of the input, silent for good.
TEST(EngineStallWhileAdapting, PlaysAgainAfterTheServerStopped) {
    ThruWorldSpec spec;
    spec.signal = kThruSignalIndices;
    ThruWorld world(spec);
    ASSERT_EQ(0, SimWorldSetClockFactor(world.mOutput, 1.0015));
    world.mEngine->SetVolume(1.0f);
    world.StartEngine();
    world.Advance(8.0);
    ASSERT_NE(1.0, world.mEngine->mRateRatio.load()) << "the resampler has not taken over";
    // PipeWire's graph stopped (natively): the input delivers nothing for
    // a while before the output's cycles stop too, and then both go on
    // from the sample times they had, the input no longer behind.
    Float64 next[2] = {0, 0};
    for (const TapCycle& t : world.mCycles) next[t.input ? 0 : 1] = t.sampleTime + t.frames;
    // The cycles a lost stall adds to a device's sample time (to within one).
    const auto skipped = [](double seconds, double rate, UInt32 frames) {
        return floor(seconds * rate / frames) * frames;
    };
    ASSERT_EQ(0, SimWorldStallDevice(world.mLoopback, UInt64(375e6), kSimStallLost));
    ASSERT_EQ(0, SimWorldSetNextSampleTime(world.mLoopback, next[0] - skipped(0.375, spec.inputRate, spec.inputBuffer)));
    world.Advance(0.075);
    next[1] = 0;
    for (const TapCycle& t : world.mCycles)
        if (!t.input) next[1] = t.sampleTime + t.frames;
    ASSERT_EQ(0, SimWorldStallDevice(world.mOutput, UInt64(300e6), kSimStallLost));
    ASSERT_EQ(0, SimWorldSetNextSampleTime(world.mOutput, next[1] - skipped(0.3, spec.outputRate * 1.0015, spec.outputBuffer)));
    world.Advance(2.5);
    world.StopTaps();
    ASSERT_EQ(0, SimWorldCaptureOutput(world.mOutput, 1u << 20));
    world.Advance(1.0);
    std::vector<float> played(size_t(1u << 20) * 2);
    Float64 first = 0;
    const UInt32 kept = SimWorldReadOutput(world.mOutput, played.data(), 1u << 20, &first);
    ASSERT_GT(kept, UInt32(spec.outputRate * 0.9));
    // The third second after the stall: every frame a signal frame, each
    // newer than the last.
    SInt64 previous = -1, silent = 0, backwards = 0;
    for (UInt32 k = 0; k < kept; ++k) {
        const SInt64 n = ThruWorld::TracedFrame(played[size_t(k) * 2]);
        if (n < 0) {
            ++silent;
            continue;
        }
        // The resampler's frames lie between two signal frames: one may
        // read as the frame before.
        if (n < previous - 1) ++backwards;
        previous = n;
    }
    EXPECT_EQ(0, silent) << "of " << kept << " frames";
    EXPECT_EQ(0, backwards);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Stalls,
    ::testing::Values(
        // The sound server stopped: the output's clock ran on, and the
        // input's frames come late, all at once, after the output is back.
        StallCase{"ServerStopped", 300, kSimStallLost, 350, kSimStallLate, 1},
        StallCase{"ServerPausedTwoSeconds", 2000, kSimStallLost, 2050, kSimStallLate, 1},
        StallCase{"InputDeliveredLate", 0, kSimStallLost, 300, kSimStallLate, 1},
        StallCase{"OutputThreadLate", 300, kSimStallLate, 0, kSimStallLost, 0},
        StallCase{"BothLate", 300, kSimStallLate, 300, kSimStallLate, 0},
        StallCase{"OutputUnderran", 300, kSimStallLost, 0, kSimStallLost, 0}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
