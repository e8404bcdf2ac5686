// The capture pipeline end to end over a stepped world: device, input unit,
// capture callback, queue, encoder thread, silence splitting and files.
#include <gtest/gtest.h>

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureHarness.h"

namespace {

const int32_t kAudioDataStatus512 = 0x20200;  // 2 channels, 512 frames

std::vector<int64_t> BlocksReported(const EventRecorder& events) {
    std::vector<int64_t> blocks;
    for (const RecordedEvent& e : events.Events(kAudioDevEventAudioData)) blocks.push_back(BlockScript::BlockOf(e.block));
    return blocks;
}

std::vector<int64_t> Numbers(const std::vector<uint64_t>& blocks) {
    return std::vector<int64_t>(blocks.begin(), blocks.end());
}

// What another application does: asks the device for another IO buffer size.
OSStatus SetBufferFrames(AudioObjectID device, UInt32 frames) {
    const AudioObjectPropertyAddress address = {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof frames, &frames);
}

// A 440 Hz sine at half of full scale.
SimSignal Tone440() {
    SimSignal tone = {};
    tone.kind = kSimSignalSine;
    tone.frequency = 440;
    tone.amplitude = 0.5;
    return tone;
}

// The lines with the time stamp of every file name in them shown as "<time>".
std::vector<std::string> StampsHidden(std::vector<std::string> lines) {
    const std::string form = "AU9999-99-99 999999";  // 9: a digit
    for (std::string& line : lines) {
        for (size_t at = line.find("AU"); at != std::string::npos; at = line.find("AU", at + 1)) {
            bool stamp = line.size() - at >= form.size();
            for (size_t i = 0; stamp && i < form.size(); ++i)
                stamp = form[i] == '9' ? isdigit(static_cast<unsigned char>(line[at + i])) != 0 : line[at + i] == form[i];
            if (stamp) line.replace(at, form.size(), "AU<time>");
        }
    }
    return lines;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using CapturePipeline = CaptureFixture;

// ---- Queue geometry and the capture format ------------------------------------

struct GeometryCase {
    const char* name;
    Float64 rate;
    UInt32 frames;
    uint32_t blocks;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class CaptureGeometry : public CaptureFixture, public ::testing::WithParamInterface<GeometryCase> {};

// The queue holds rate / frames blocks of one IO buffer each (just under a
// second); the host hears the device's rate and the capture's channel count.
TEST_P(CaptureGeometry, QueueHoldsAboutOneSecondOfBlocks) {
    const GeometryCase c = GetParam();
    const AudioObjectID mic = AddInput(2, c.rate, c.frames);
    Start(mic);
    EXPECT_EQ(mRecorder.mQueue.mBlockSize, c.frames * 4);
    EXPECT_EQ(static_cast<size_t>(mRecorder.mQueue.mBufferEnd - mRecorder.mQueue.mBufferStart),
              size_t(c.blocks) * c.frames * 4);
    EXPECT_EQ(mRecorder.mBufferSizeFrames, c.frames);
    EXPECT_EQ(mRecorder.mCaptureFormat.mSampleRate, c.rate);
    EXPECT_EQ(mRecorder.mCaptureFormat.mFormatFlags, 12u);
    EXPECT_EQ(mRecorder.mCaptureFormat.mBytesPerFrame, 4u);

    const auto formats = mEvents.Events(kAudioDevEventDeviceFormat);
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0].status, static_cast<int32_t>(c.rate));
    EXPECT_EQ(formats[0].value, 2u);
    const auto trace = mEvents.Logs(kLogTrace);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].rfind("CAudioFileRecorder::ConfigureAU DeviceFormat: \nSampleRate: ", 0), 0u);
    EXPECT_TRUE(EndsWith(trace[0], "\nChannelsPerFrame: 2\nBitsPerChannel: 32\nReserved: 0\n")) << trace[0];
    EXPECT_EQ(trace[1], "CAudioFileRecorder::ConfigureAU BufferSizeFrames: " + std::to_string(c.frames));

    EXPECT_EQ(mRecorder.Start(&mParam, mic), kAudioDevErrBusy);
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mRecorder.Stop(), -1);
    EXPECT_EQ(mRecorder.mQueue.mBufferStart, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rates, CaptureGeometry,
                         ::testing::Values(GeometryCase{"At44100", 44100, 512, 86},
                                           GeometryCase{"At48000", 48000, 512, 93},
                                           GeometryCase{"At8000", 8000, 512, 15},
                                           GeometryCase{"BufferLongerThanASecond", 4000, 4096, 1}),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });

// ---- Silence splitting ---------------------------------------------------------

// A recording that starts in silence, pauses shortly, pauses long enough to
// split, and sounds again: what is written, what is reported, and in which
// order the files open and close.
TEST_F(CapturePipeline, SplitsAtSilenceAndLeavesSilentBlocksOut) {
    BlockScript script;
    script.Silence(5).Sound(10).Silence(50).Sound(10).Silence(183).Sound(6);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav", 2000);
    Start(mic);
    Run(mic, script.Blocks());
    // The 173rd silent block (88576 frames >= 88200) closes the first file
    // and is not reported; the sound that ends the pause opens the second.
    EXPECT_EQ(mEvents.Sequence(), "0 2x242 1 0 2x6");
    EXPECT_EQ(BlocksReported(mEvents), Numbers(Join(Range(5, 246), Range(258, 263))));
    for (const RecordedEvent& e : mEvents.Events(kAudioDevEventAudioData)) ASSERT_EQ(e.status, kAudioDataStatus512);

    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "0 2x242 1 0 2x6 1");
    const auto created = mEvents.Events(kAudioDevEventFileCreated);
    const auto closed = mEvents.Events(kAudioDevEventFileClosed);
    ASSERT_EQ(created.size(), 2u);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(created[0].text, closed[0].text);
    EXPECT_EQ(created[1].text, closed[1].text);
    EXPECT_EQ(created[0].text.rfind(mFolder + "/AU", 0), 0u);
    EXPECT_TRUE(EndsWith(created[0].text, ".wav"));

    // The first sound block after silence is reported but not written.
    EXPECT_TRUE(HoldsBlocks(ReadWav(mEvents.Kept(kAudioDevEventFileClosed, 0)), Join(Range(6, 14), Range(66, 74))));
    EXPECT_TRUE(HoldsBlocks(ReadWav(mEvents.Kept(kAudioDevEventFileClosed, 1)), Range(259, 263)));
    EXPECT_TRUE(DecodesCleanly(mEvents.Kept(kAudioDevEventFileClosed, 0)));
    EXPECT_TRUE(mEvents.Logs(kLogError).empty());
}

struct SplitCase {
    const char* name;
    int32_t silenceMs;
    std::vector<std::pair<bool, UInt32>> script;  // (sound, blocks)
    std::string sequence;                         // after Stop
    std::vector<uint64_t> written;                // blocks of the one file
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class CaptureSplitting : public CaptureFixture, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(CaptureSplitting, WritesExactlyTheBlocksItShould) {
    const SplitCase& c = GetParam();
    BlockScript script;
    for (const auto& s : c.script) s.first ? script.Sound(s.second) : script.Silence(s.second);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav", c.silenceMs);
    Start(mic);
    Run(mic, script.Blocks());
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), c.sequence);
    ASSERT_EQ(mEvents.Count(kAudioDevEventFileClosed), 1u);
    const std::string file = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    EXPECT_TRUE(HoldsBlocks(ReadWav(file), c.written, &script));
    EXPECT_TRUE(DecodesCleanly(file));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSplitting,
    ::testing::Values(
        // Splitting off: the first block opens the file whatever it holds.
        SplitCase{"OffStartingInSilence", 0, {{false, 3}, {true, 5}, {false, 3}}, "0 2x11 1", Range(0, 10)},
        // The first block is sound: it is written (the count stays 0).
        SplitCase{"OnStartingWithSound", 2000, {{true, 4}}, "0 2x4 1", Range(0, 3)},
        // A pause of 172 blocks stays below the threshold: one file.
        SplitCase{"OnPauseJustBelowThreshold", 2000, {{true, 3}, {false, 172}, {true, 3}}, "0 2x178 1",
                  Join(Range(0, 2), Range(176, 177))},
        // A negative length is taken as a huge frame count: silent blocks
        // are left out, no split comes.
        SplitCase{"NegativeSilence", -1, {{true, 5}, {false, 200}, {true, 5}}, "0 2x210 1",
                  Join(Range(0, 4), Range(206, 209))}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// A block whose first 16 samples lie in the silence band is silent, however
// loud the rest; one sample outside the band is sound.
TEST(CaptureSilenceTest, ReadsOnlyTheBandOfTheFirstSamples) {
    short pcm[32] = {};
    for (int i = 16; i < 32; ++i) pcm[i] = 30000;
    EXPECT_TRUE(CAudioFileRecorder::IsPcm16Silence(pcm, 16));
    pcm[3] = 10;
    pcm[4] = -10;
    EXPECT_TRUE(CAudioFileRecorder::IsPcm16Silence(pcm, 16));
    pcm[5] = 11;
    EXPECT_FALSE(CAudioFileRecorder::IsPcm16Silence(pcm, 16));
    pcm[5] = -11;
    EXPECT_FALSE(CAudioFileRecorder::IsPcm16Silence(pcm, 16));
    pcm[5] = -32768;
    EXPECT_FALSE(CAudioFileRecorder::IsPcm16Silence(pcm, 16));
    EXPECT_TRUE(CAudioFileRecorder::IsPcm16Silence(pcm, 0));

    float f[16] = {};
    f[0] = 0.00099f;
    f[1] = -0.00099f;
    f[2] = __builtin_nanf("");
    EXPECT_TRUE(CAudioFileRecorder::IsFloat32Silence(f, 16));
    f[3] = 0.001f;  // just above 0.001 once widened
    EXPECT_FALSE(CAudioFileRecorder::IsFloat32Silence(f, 16));
    EXPECT_TRUE(CAudioFileRecorder::IsFloat32Silence(f, -1));
}

// ---- Silence on real inputs: the two rules -----------------------------------

// A phrase, a gap and a phrase, as a real input brings them: the phrases a
// 440 Hz tone at -20 dBFS, the gap 3 s of zeros, noise, hum or a tone at a
// given peak. Samples are whole 16-bit values, so the captured peak is the
// peak asked for.
struct GapSignal {
    enum Kind { kZeros, kNoise, kHum, kTone } kind;
    double peakDbfs;  // the gap's peak
    static constexpr double kRate = 44100;
    static constexpr double kPhraseSeconds = 1.0, kGapSeconds = 3.0;

    // The gap's peak on the 16-bit scale, as a whole sample.
    double Peak() const { return floor(32768.0 * pow(10.0, peakDbfs / 20.0)); }
    static void Proc(void* context, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
        const GapSignal* self = static_cast<const GapSignal*>(context);
        for (UInt32 i = 0; i < frames; ++i) {
            const uint64_t n = frameIndex + i;
            const double t = static_cast<double>(n) / kRate;
            double value = 0;
            if (t < kPhraseSeconds || t >= kPhraseSeconds + kGapSeconds) {
                value = round(3276.8 * sin(2 * M_PI * 440 * t));
            } else if (self->kind == kNoise) {
                // Full-scale noise of random signs: every block's peak is the
                // noise's peak (a hash of the frame, the same on each run).
                uint64_t h = n * 0x9E3779B97F4A7C15ull;
                h ^= h >> 29;
                value = ((h >> 7) & 1 ? 1.0 : -1.0) * self->Peak();
            } else if (self->kind == kHum) {
                value = round(self->Peak() * sin(2 * M_PI * 50 * t));
            } else if (self->kind == kTone) {
                value = round(self->Peak() * sin(2 * M_PI * 1000 * t));
            }
            for (UInt32 c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(value / 32768.0);
        }
    }
};

struct SilenceRuleCase {
    const char* name;
    GapSignal gap;
    bool blockPeak;       // the block-peak rule, else the default rule
    double levelDbfs;     // the block-peak rule's level
    size_t files;         // 2 when the gap is silence by the rule, else 1
};
void PrintTo(const SilenceRuleCase& c, std::ostream* os) { *os << c.name; }

class CaptureSilenceRule : public CaptureFixture, public ::testing::WithParamInterface<SilenceRuleCase> {};

// Whether the 3 s gap splits the recording at 2 s of silence. The default
// rule (the first 16 samples within -10..10) hears anything louder than
// digital silence as sound, -60 dBFS of noise included; the block-peak rule
// splits wherever the whole block's peak stays below its level, and keeps
// the file open for anything 1 dB above it.
TEST_P(CaptureSilenceRule, SplitsWhereTheRuleFindsSilence) {
    SilenceRuleCase c = GetParam();
    SimSignal signal = {};
    signal.kind = kSimSignalProcedure;
    signal.proc = GapSignal::Proc;
    signal.context = &c.gap;
    const AudioObjectID mic = AddInput(2, GapSignal::kRate, 512, &signal);
    if (c.blockPeak) {
        ASSERT_EQ(0, mRecorder.SetSilenceRule(kAudioDevSilenceBlockPeak, c.levelDbfs));
    }
    mParam = Param("wav", 2000);
    Start(mic);
    const double seconds = GapSignal::kPhraseSeconds * 2 + GapSignal::kGapSeconds;
    Run(mic, static_cast<UInt32>(seconds * GapSignal::kRate / 512));
    EXPECT_EQ(0, mRecorder.Stop());
    EXPECT_EQ(c.files, mEvents.Count(kAudioDevEventFileCreated)) << mEvents.Sequence();
    EXPECT_EQ(c.files, mEvents.Count(kAudioDevEventFileClosed));
}

using G = GapSignal;
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSilenceRule,
    ::testing::Values(
        // The default rule: digital silence only. Its band, -10..10, is
        // -70.3 dBFS; 11 is 1 dB above it.
        SilenceRuleCase{"DefaultZeros", {G::kZeros, 0}, false, 0, 2},
        SilenceRuleCase{"DefaultNoiseMinus60", {G::kNoise, -60}, false, 0, 1},
        SilenceRuleCase{"DefaultNoiseInTheBand", {G::kNoise, -70.3}, false, 0, 2},
        SilenceRuleCase{"DefaultNoiseOneDbAboveTheBand", {G::kNoise, -69.3}, false, 0, 1},
        SilenceRuleCase{"DefaultHumInTheBand", {G::kHum, -70.3}, false, 0, 2},
        SilenceRuleCase{"DefaultHumOneDbAboveTheBand", {G::kHum, -69.3}, false, 0, 1},
        // The block-peak rule at -50 dBFS: 1 dB below it is silence, 1 dB
        // above it is sound, whatever the sound.
        SilenceRuleCase{"PeakZeros", {G::kZeros, 0}, true, -50, 2},
        SilenceRuleCase{"PeakNoiseMinus60", {G::kNoise, -60}, true, -50, 2},
        SilenceRuleCase{"PeakNoiseOneDbBelow", {G::kNoise, -51}, true, -50, 2},
        SilenceRuleCase{"PeakNoiseOneDbAbove", {G::kNoise, -49}, true, -50, 1},
        SilenceRuleCase{"PeakHumOneDbBelow", {G::kHum, -51}, true, -50, 2},
        SilenceRuleCase{"PeakHumOneDbAbove", {G::kHum, -49}, true, -50, 1},
        SilenceRuleCase{"PeakToneOneDbBelow", {G::kTone, -51}, true, -50, 2},
        SilenceRuleCase{"PeakToneOneDbAbove", {G::kTone, -49}, true, -50, 1},
        // The -60 dBFS noise gap at a level just above it and just below.
        SilenceRuleCase{"PeakNoiseMinus60AtMinus59", {G::kNoise, -60}, true, -59, 2},
        SilenceRuleCase{"PeakNoiseMinus60AtMinus61", {G::kNoise, -60}, true, -61, 1}),
    [](const ::testing::TestParamInfo<SilenceRuleCase>& info) { return info.param.name; });

// The peak of the whole block against the limit, either sign, every sample.
TEST(CaptureSilenceTest, BlockPeakReadsEverySampleOfEitherSign) {
    short pcm[1024] = {};
    EXPECT_TRUE(CAudioFileRecorder::IsPcm16PeakBelow(pcm, 1024, 1.0));
    pcm[1023] = 100;
    EXPECT_FALSE(CAudioFileRecorder::IsPcm16PeakBelow(pcm, 1024, 100.0));
    EXPECT_TRUE(CAudioFileRecorder::IsPcm16PeakBelow(pcm, 1024, 100.5));
    EXPECT_TRUE(CAudioFileRecorder::IsPcm16PeakBelow(pcm, 1023, 1.0));  // the count bounds the block
    pcm[7] = -32768;
    EXPECT_FALSE(CAudioFileRecorder::IsPcm16PeakBelow(pcm, 1024, 32768.0));
    EXPECT_TRUE(CAudioFileRecorder::IsPcm16PeakBelow(pcm, 0, 1.0));
}

// Levels outside -120..0 dBFS, NaN and unknown rules are refused and leave
// the rule as it was; the default rule needs no level.
TEST(CaptureSilenceTest, RefusesLevelsAndRulesItDoesNotKnow) {
    CAudioFileRecorder recorder;
    const struct {
        int32_t rule;
        double level;
        int result;
    } cases[] = {{kAudioDevSilenceBlockPeak, -60, 0},     {kAudioDevSilenceBlockPeak, 0, 0},
                 {kAudioDevSilenceBlockPeak, -120, 0},    {kAudioDevSilenceBlockPeak, 0.1, kCaptureErrParam},
                 {kAudioDevSilenceBlockPeak, -120.1, kCaptureErrParam},
                 {kAudioDevSilenceBlockPeak, NAN, kCaptureErrParam},
                 {kAudioDevSilenceFirstSamples, NAN, 0},  {2, -60, kCaptureErrParam},
                 {-1, -60, kCaptureErrParam}};
    for (const auto& c : cases) EXPECT_EQ(c.result, recorder.SetSilenceRule(c.rule, c.level)) << c.rule << " " << c.level;
}

// ---- Without files ---------------------------------------------------------------

// No folder: every block reaches the host, in order, none lost or doubled,
// whatever the silence length says, and no file appears.
TEST_F(CapturePipeline, WithoutFolderEveryBlockIsReported) {
    BlockScript script;
    script.Silence(200).Sound(20).Silence(10);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("mp3", 2000);
    mParam.pszFolder = nullptr;
    Start(mic);
    Run(mic, script.Blocks());
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "2x230");
    EXPECT_EQ(BlocksReported(mEvents), Numbers(Range(0, 229)));
    for (const RecordedEvent& e : mEvents.Events(kAudioDevEventAudioData)) {
        ASSERT_EQ(e.status, kAudioDataStatus512);
        ASSERT_EQ(e.status, 131584);
    }
    EXPECT_TRUE(ListFolder(mFolder).empty());
}

// A mono device fills both channels with its one channel.
TEST_F(CapturePipeline, MonoDeviceCarriesItsChannelOnBothSides) {
    BlockScript script;
    script.Sound(8);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(1, 44100, 512, &signal);
    mParam.pszFolder = nullptr;
    Start(mic);
    Run(mic, 8);
    const auto blocks = mEvents.Events(kAudioDevEventAudioData);
    ASSERT_EQ(blocks.size(), 8u);
    for (size_t b = 0; b < blocks.size(); ++b) {
        for (size_t f = 0; f < 512; ++f) {
            ASSERT_EQ(blocks[b].block[2 * f], BlockScript::Left(b)) << "block " << b << " frame " << f;
            ASSERT_EQ(blocks[b].block[2 * f + 1], BlockScript::Left(b)) << "block " << b << " frame " << f;
        }
    }
}

// A cycle that brings fewer frames than the buffer size (the device lost
// the rest) is carried into the blocks as it is: the next cycle's frames
// follow it directly, nothing is padded or repeated.
TEST_F(CapturePipeline, ShortCycleIsFollowedDirectlyByTheNextCycle) {
    BlockScript script;
    script.Sound(10);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam.pszFolder = nullptr;
    Start(mic);
    Run(mic, 2);
    ASSERT_EQ(SimWorldSetShortInput(mic, 100, 1), 0);
    Run(mic, 4);
    // Delivered: frames 0..1123 (two cycles, then 100 of the third), then
    // the three cycles from frame 1536 on: 2660 frames, five whole blocks.
    std::vector<uint64_t> delivered;
    for (uint64_t f = 0; f < 1124; ++f) delivered.push_back(f);
    for (uint64_t f = 1536; f < 3072; ++f) delivered.push_back(f);
    const auto blocks = mEvents.Events(kAudioDevEventAudioData);
    ASSERT_EQ(blocks.size(), delivered.size() / 512);
    for (size_t i = 0; i < blocks.size() * 512; ++i) {
        const uint64_t frame = delivered[i];
        const std::vector<int16_t>& block = blocks[i / 512].block;
        ASSERT_EQ(block[2 * (i % 512)], BlockScript::Left(frame / 512)) << "frame " << i;
        ASSERT_EQ(block[2 * (i % 512) + 1], BlockScript::Right(frame % 512)) << "frame " << i;
    }
    EXPECT_TRUE(mEvents.Logs(kLogError).empty());
}

// With the device on its own IO thread (the real-time world, twice as fast
// as real time), every block still arrives once and in order.
TEST_F(CapturePipeline, RealTimeIoThreadHandsOverEveryBlockInOrder) {
    BlockScript script;
    script.Sound(1);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam.pszFolder = nullptr;
    ASSERT_EQ(SimWorldSetRealTime(1, 2.0), 0);
    Start(mic);
    ASSERT_TRUE(mEvents.WaitFor(kAudioDevEventAudioData, 60));
    EXPECT_EQ(mRecorder.Stop(), 0);
    const auto blocks = BlocksReported(mEvents);
    ASSERT_GE(blocks.size(), 60u);
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(blocks[i], static_cast<int64_t>(i));
    EXPECT_TRUE(mEvents.Logs(kLogError).empty());
}

// Stop while the device runs on its own IO thread and the encoder is busy
// with a file: the file is finished after the last reported block and plays.
TEST_F(CapturePipeline, RealTimeStopFinishesTheOpenFile) {
    SimSignal tone = Tone440();
    const AudioObjectID mic = AddInput(2, 44100, 512, &tone);
    mParam = Param("mp3", 2000);
    ASSERT_EQ(SimWorldSetRealTime(1, 2.0), 0);
    Start(mic);
    ASSERT_TRUE(mEvents.WaitFor(kAudioDevEventAudioData, 40));
    EXPECT_EQ(mRecorder.Stop(), 0);
    const std::string sequence = mEvents.Sequence();
    EXPECT_EQ(sequence.substr(0, 4), "0 2x") << sequence;
    EXPECT_EQ(sequence.substr(sequence.size() - 2), " 1") << sequence;
    const auto closed = mEvents.Events(kAudioDevEventFileClosed);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(DecodesCleanly(closed[0].text));
}

// The same object records again after a stop, and a host that destroys it
// while it records still gets the file finished and the threads ended.
TEST_F(CapturePipeline, RecordsAgainAfterStopAndStopsWhenDestroyed) {
    BlockScript script;
    script.Sound(1);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav", 0);
    for (int round = 0; round < 2; ++round) {
        Start(mic);
        Run(mic, 10);
        EXPECT_EQ(mRecorder.Stop(), 0);
    }
    EXPECT_EQ(mEvents.Sequence(), "0 2x10 1 0 2x10 1");
    EXPECT_EQ(mEvents.Count(kAudioDevEventDeviceFormat), 2u);
    mEvents.Clear();
    {
        CAudioFileRecorder other;
        ASSERT_EQ(other.Start(&mParam, mic), 0);
        ASSERT_EQ(SimWorldAdvanceCycles(mic, 5), 0);
        SimWorldWaitIdle();  // the file is open
        EXPECT_EQ(mEvents.Count(kAudioDevEventFileCreated), 1u);
    }
    EXPECT_EQ(mEvents.Count(kAudioDevEventFileCreated), 1u);
    EXPECT_EQ(mEvents.Count(kAudioDevEventFileClosed), 1u);
}

// ---- The queue under load ---------------------------------------------------------

struct LoadCase {
    const char* name;
    UInt32 cycleFrames;      // the device's buffer once the encoder is held (blocks stay 512 frames)
    UInt32 quietCycles;      // cycles that fill the queue exactly, without a line (0: not a whole number)
    UInt32 moreCycles;       // cycles after those, while still held
    size_t dropped;          // blocks dropped, one line each
    UInt32 afterCycles;      // cycles run once the encoder goes on
    std::vector<uint64_t> after;  // the blocks those bring
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class CaptureUnderLoad : public CaptureFixture, public ::testing::WithParamInterface<LoadCase> {};

// With the encoder held up, the queue takes exactly its block count (86)
// and every further block is dropped with one log line, also when one long
// cycle brings several blocks and the queue fills in the middle of it;
// nothing else is lost, and capture goes on where the device is.
TEST_P(CaptureUnderLoad, FullQueueDropsEachFurtherBlockWithOneLogLine) {
    const LoadCase& c = GetParam();
    BlockScript script;
    script.Sound(1);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam.pszFolder = nullptr;
    mEvents.CloseGate();
    Start(mic);
    ASSERT_EQ(SimWorldAdvanceCycles(mic, 1), 0);
    mEvents.WaitAtGate();  // block 0 popped; the encoder stands in its event
    ASSERT_EQ(SetBufferFrames(mic, c.cycleFrames), 0);
    if (c.quietCycles != 0) {
        ASSERT_EQ(SimWorldAdvanceCycles(mic, c.quietCycles), 0);
        EXPECT_TRUE(mEvents.Logs(kLogError).empty());
        EXPECT_TRUE(mRecorder.mQueue.Overflow());
    }
    ASSERT_EQ(SimWorldAdvanceCycles(mic, c.moreCycles), 0);
    EXPECT_TRUE(mRecorder.mQueue.Overflow());
    EXPECT_EQ(mEvents.Logs(kLogError),
              std::vector<std::string>(c.dropped, "CAudioFileRecorder::AudioInputProc Buffer overflow"));
    mEvents.OpenGate();
    Settle();
    EXPECT_EQ(BlocksReported(mEvents), Numbers(Range(0, 86)));
    Run(mic, c.afterCycles);
    EXPECT_EQ(BlocksReported(mEvents), Numbers(Join(Range(0, 86), c.after)));
}

INSTANTIATE_TEST_SUITE_P(
    Cycles, CaptureUnderLoad,
    ::testing::Values(LoadCase{"OneBlockACycle", 512, 86, 3, 3, 2, Range(90, 91)},
                      // Eleven cycles of eight blocks: blocks 1 to 88, of which 86 fit.
                      LoadCase{"EightBlocksACycle", 4096, 0, 11, 2, 1, Range(89, 96)}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

// ---- Stop -------------------------------------------------------------------------

// A stop writes every block captured before it, also those still queued
// when the stop came: the encoder takes the queue to its end, then closes
// the file.
TEST_F(CapturePipeline, StopWritesEveryBlockQueuedBeforeIt) {
    BlockScript script;
    script.Sound(1);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav");
    mEvents.CloseGate();
    Start(mic);
    ASSERT_EQ(SimWorldAdvanceCycles(mic, 1), 0);
    mEvents.WaitAtGate();  // block 0 popped; the encoder stands in its event
    ASSERT_EQ(SimWorldAdvanceCycles(mic, 20), 0);  // blocks 1 to 20 wait in the queue
    int stopped = -2;
    std::thread stopper([&] { stopped = mRecorder.Stop(); });
    // The unit has stopped and the stop waits for the encoder.
    while (mRecorder.mInputUnit.load() != nullptr) std::this_thread::yield();
    mEvents.OpenGate();
    stopper.join();
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(mEvents.Sequence(), "0 2x21 1");
    EXPECT_EQ(BlocksReported(mEvents), Numbers(Range(0, 20)));
    EXPECT_TRUE(HoldsBlocks(ReadWav(mEvents.Kept(kAudioDevEventFileClosed, 0)), Range(0, 20)));
    EXPECT_TRUE(mEvents.Logs(kLogError).empty());
}

// ---- Render failure ---------------------------------------------------------------

// A failed render is logged, then reported as error -4; its block is skipped
// and capture goes on.
TEST_F(CapturePipeline, RenderFailureIsLoggedReportedAndSkipped) {
    BlockScript script;
    script.Sound(8);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam.pszFolder = nullptr;
    const SimFault fault = {kSimFaultUnitRender, kSimAnyObject, kSimAnySelector, kSimAnyScope, -10863, 3, 1};
    const int handle = SimWorldAddFault(&fault);
    Start(mic);
    Run(mic, 8);
    EXPECT_EQ(SimWorldFaultHits(handle), 1u);
    EXPECT_EQ(BlocksReported(mEvents), (std::vector<int64_t>{0, 1, 2, 4, 5, 6, 7}));
    const auto all = mEvents.Events();
    size_t logAt = all.size(), errorAt = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].event == kAudioDevEventLog && all[i].status == kLogError) {
            EXPECT_EQ(all[i].text, "CAudioFileRecorder::AudioInputProc Render into audio buffer failed! Err: -10863");
            logAt = i;
        }
        if (all[i].event == kAudioDevEventError) {
            EXPECT_EQ(all[i].status, kAudioDevErrRender);
            EXPECT_EQ(all[i].value, 0u);
            errorAt = i;
        }
    }
    ASSERT_LT(logAt, all.size());
    ASSERT_LT(errorAt, all.size());
    EXPECT_LT(logAt, errorAt);
    EXPECT_EQ(mEvents.Logs(kLogError).size(), 1u);
    EXPECT_EQ(mEvents.Count(kAudioDevEventError), 1u);
}

// ---- The sample WAV ------------------------------------------------------------------

// A system-output recording keeps a sample of the first 20 seconds of each
// file: 1723 blocks (882176 frames) at 44100 Hz, then event 6 once; the
// sample stays, the recording file goes on.
TEST_F(CapturePipeline, SampleWavReceives1723BlocksThenIsReportedOnce) {
    BlockScript script;
    script.Sound(1800);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav", 2000);
    mParam.pszDeviceName = nullptr;
    mParam.bSampleWav = 1;
    Start(mic);
    Run(mic, 1730);
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "0 2x1722 6 2x8 1");
    const auto ready = mEvents.Events(kAudioDevEventSampleReady);
    ASSERT_EQ(ready.size(), 1u);
    const std::string record = mEvents.Events(kAudioDevEventFileCreated)[0].text;
    // Both names come from the local time, each when its file is made: in the
    // same second they carry the same stamp, the sample with " temp" added;
    // across a second boundary the sample's stamp is one second later.
    const std::string stem = record.substr(0, record.size() - 4);
    const std::string samplePath = ready[0].text;
    ASSERT_GE(samplePath.size(), 9u);
    EXPECT_EQ(samplePath.substr(samplePath.size() - 9), " temp.wav");
    if (samplePath != stem + " temp.wav") {
        const std::string sampleStem = samplePath.substr(0, samplePath.size() - 9);
        ASSERT_EQ(sampleStem.size(), stem.size()) << samplePath;
        EXPECT_EQ(sampleStem.substr(0, stem.size() - 6), stem.substr(0, stem.size() - 6)) << samplePath;
    }
    ASSERT_TRUE(FileExists(ready[0].text));
    int channels = 0, rate = 0;
    const auto sample = ReadWav(ready[0].text, &channels, &rate);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(sample.size() / 2, 882176u);
    EXPECT_TRUE(HoldsBlocks(sample, Range(0, 1722)));
    EXPECT_TRUE(HoldsBlocks(ReadWav(record), Range(0, 1729)));
    EXPECT_TRUE(DecodesCleanly(ready[0].text));
}

struct SampleCase {
    const char* name;
    bool namedDevice;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class CaptureShortSample : public CaptureFixture, public ::testing::WithParamInterface<SampleCase> {};

// A file shorter than 20 seconds drops its sample; a named device never gets
// one. Either way only the recording file remains and no event 6 comes.
TEST_P(CaptureShortSample, LeavesOnlyTheRecordingFile) {
    BlockScript script;
    script.Sound(100);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav", 0);
    if (!GetParam().namedDevice) mParam.pszDeviceName = nullptr;
    mParam.bSampleWav = 1;
    Start(mic);
    Run(mic, 100);
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "0 2x100 1");
    const auto files = ListFolder(mFolder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(EndsWith(files[0], ".wav"));
    EXPECT_EQ(files[0].find("temp"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaptureShortSample,
                         ::testing::Values(SampleCase{"SystemOutput", false}, SampleCase{"NamedDevice", true}),
                         [](const ::testing::TestParamInfo<SampleCase>& info) { return info.param.name; });

// ---- Files that cannot be made or written -------------------------------------------------

struct CreateFailureCase {
    const char* name;
    const char* ext;
    int folderKind;           // 0: the fixture's, 1: missing, 2: a plain file
    SimFaultPoint fault;      // 0: none
    UInt32 faultCount;
    bool sample;              // system output with a sample WAV
    // The level-2 lines expected, in order, with "<folder>" for the folder
    // and "<time>" for the time stamp of a name.
    std::vector<std::string> logs;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }

class CaptureCreateFailure : public CaptureFixture, public ::testing::WithParamInterface<CreateFailureCase> {};

// A recording file that cannot be created ends the encoder with error -7:
// no event 0, no file left behind (also no sample WAV), and the capture
// drops its cycles until Stop.
TEST_P(CaptureCreateFailure, EndsWithErrorSevenAndLeavesNoFile) {
    const CreateFailureCase& c = GetParam();
    BlockScript script;
    script.Sound(200);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param(c.ext, 2000);
    std::string folder = mFolder;
    if (c.folderKind == 1) folder = mFolder + "/missing";
    if (c.folderKind == 2) {
        folder = mFolder + "/plain";
        FILE* plain = fopen(folder.c_str(), "w");
        ASSERT_NE(plain, nullptr);
        fclose(plain);
    }
    mParam.pszFolder = folder.c_str();
    if (c.sample) {
        mParam.pszDeviceName = nullptr;
        mParam.bSampleWav = 1;
    }
    if (c.fault != 0) {
        const SimFault fault = {c.fault, kSimAnyObject, kSimAnySelector, kSimAnyScope, 0x77686174, 0, c.faultCount};
        SimWorldAddFault(&fault);
    }
    Start(mic);
    Run(mic, 1);
    EXPECT_EQ(mEvents.Sequence(), "3(-7)");
    std::vector<std::string> expected;
    for (std::string line : c.logs) {
        const size_t at = line.find("<folder>");
        if (at != std::string::npos) line.replace(at, 8, folder);
        expected.push_back(line);
    }
    EXPECT_EQ(StampsHidden(mEvents.Logs(kLogError)), expected);
    // The encoder has ended: the capture drops what comes until the stop,
    // with no line for each block (the host has the error and its line).
    Run(mic, 999);
    EXPECT_EQ(StampsHidden(mEvents.Logs(kLogError)), expected);
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "3(-7)");
    std::vector<std::string> left = ListFolder(mFolder);
    if (c.folderKind == 2) left.erase(std::find(left.begin(), left.end(), "plain"));
    EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << (left.empty() ? "" : left[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureCreateFailure,
    ::testing::Values(
        CreateFailureCase{"MissingFolderMp3", "mp3", 1, SimFaultPoint(0), 0, false,
                          {"CAudioFileRecorder::CreateFile cannot create \"<folder>/AU<time>.mp3\": "
                           "No such file or directory"}},
        CreateFailureCase{"FolderIsAFileWav", "wav", 2, SimFaultPoint(0), 0, false,
                          {"CAudioFileRecorder::CreateFile cannot create \"<folder>/AU<time>.wav\": "
                           "Not a directory"}},
        CreateFailureCase{"MissingFolderWithSample", "m4a", 1, SimFaultPoint(0), 0, true,
                          {"CAudioFileRecorder::CreateFile cannot create \"<folder>/AU<time>.m4a\": "
                           "No such file or directory",
                           "CAudioFileRecorder::CreateFile creat temp file failed!",
                           "CAudioFileRecorder::CreateFile cannot create \"<folder>/AU<time> temp.wav\": "
                           "No such file or directory"}},
        // The sample could be made but the recording file not: the sample
        // is closed and removed at once.
        CreateFailureCase{"SampleBesideFailedRecording", "wav", 0, kSimFaultFileCreate, 1, true,
                          {"CAudioFileRecorder::CreateFile cannot create \"<folder>/AU<time>.wav\": "
                           "the audio hardware failed or refused the request ('what') (2003329396)"}},
        CreateFailureCase{"FormatServiceFails", "m4a", 0, kSimFaultFormatInfo, 0, false,
                          {"CAudioFileRecorder::CreateFile AudioFormatGetProperty failed!"}}),
    [](const ::testing::TestParamInfo<CreateFailureCase>& info) { return info.param.name; });

// A sample WAV that cannot be made leaves the recording without a sample;
// the host learns it right after the file's creation (-13).
TEST_F(CapturePipeline, SampleThatCannotBeMadeLeavesTheRecordingAlone) {
    BlockScript script;
    script.Sound(50);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav", 0);
    mParam.pszDeviceName = nullptr;
    mParam.bSampleWav = 1;
    const SimFault fault = {kSimFaultFileCreate, kSimAnyObject, kSimAnySelector, kSimAnyScope, 0x77686174, 1, 1};
    SimWorldAddFault(&fault);
    Start(mic);
    Run(mic, 50);
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "0 3(-13) 2x50 1");
    EXPECT_EQ(StampsHidden(mEvents.Logs(kLogError)),
              (std::vector<std::string>{"CAudioFileRecorder::CreateFile creat temp file failed!",
                                        "CAudioFileRecorder::CreateFile cannot create \"" + mFolder +
                                            "/AU<time> temp.wav\": the audio hardware failed or refused the "
                                            "request ('what') (2003329396)"}));
    EXPECT_EQ(ListFolder(mFolder).size(), 1u);
    EXPECT_TRUE(HoldsBlocks(ReadWav(mEvents.Events(kAudioDevEventFileClosed)[0].text), Range(0, 49)));
}

// A failed write ends the recording: the file is finished first (event 1),
// then error -8; the file holds every block written before and plays.
TEST_F(CapturePipeline, WriteFailureFinishesTheFileThenReportsErrorEight) {
    BlockScript script;
    script.Sound(60);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param("wav", 0);
    const SimFault fault = {kSimFaultFileWrite, kSimAnyObject, kSimAnySelector, kSimAnyScope, 0x77686174, 20, 1};
    SimWorldAddFault(&fault);
    Start(mic);
    Run(mic, 40);
    EXPECT_EQ(mEvents.Sequence(), "0 2x20 1 3(-8)");
    const std::string file = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    EXPECT_TRUE(HoldsBlocks(ReadWav(file), Range(0, 19)));
    EXPECT_TRUE(DecodesCleanly(file));
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "0 2x20 1 3(-8)");
    // What failed and why, before the error event.
    EXPECT_EQ(mEvents.Logs(kLogError),
              std::vector<std::string>{"CAudioFileRecorder::AudioEncodeProc cannot write \"" + file +
                                       "\": the audio hardware failed or refused the request ('what') "
                                       "(2003329396)"});
    const auto all = mEvents.Events();
    size_t logAt = all.size(), errorAt = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].event == kAudioDevEventLog && logAt == all.size()) logAt = i;
        if (all[i].event == kAudioDevEventError) errorAt = i;
    }
    EXPECT_LT(logAt, errorAt);
}

// A full disk, as a limit on the size of every file (writes past it fail
// with EFBIG, as they would with ENOSPC on a full disk).
class CaptureFullDisk : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &mSaved);
    }
    void TearDown() override {
        Unlimit();
        CaptureFixture::TearDown();
    }
    void Limit(rlim_t bytes) {
        struct rlimit limit = mSaved;
        limit.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void Unlimit() { setrlimit(RLIMIT_FSIZE, &mSaved); }
    // A system-output MP3 recording (128 kbit/s) with its sample WAV, 20
    // blocks in.
    AudioObjectID StartMp3WithSample(SimSignal* signal) {
        const AudioObjectID mic = AddInput(2, 44100, 512, signal);
        mParam = Param("mp3", 0);
        mParam.pszDeviceName = nullptr;
        mParam.bSampleWav = 1;
        Start(mic);
        Run(mic, 20);
        return mic;
    }
    struct rlimit mSaved;
};

// The disk fills while an MP3 and its sample WAV are open. The sample goes
// and its space comes back before the MP3 is finished (here: as soon as the
// encoder has said that the write failed); the MP3 is still a clean stream:
// it ends with its last whole frame and claims no frames it lacks.
TEST_F(CaptureFullDisk, Mp3WithSampleStaysCleanWhenTheDiskFills) {
    mEvents.SetLogHook([this](const std::string& line) {
        if (line.rfind("CAudioFileRecorder::AudioEncodeProc cannot write", 0) == 0 &&
            line.find(" temp.wav\"") == std::string::npos)
            Unlimit();
    });
    SimSignal tone = Tone440();
    const AudioObjectID mic = StartMp3WithSample(&tone);
    Limit(100000);  // the sample reaches it at once, the MP3 after about six seconds
    Run(mic, 700);
    Unlimit();
    EXPECT_TRUE(mEvents.HasError(kAudioDevErrWriteFile));
    EXPECT_EQ(mRecorder.Stop(), 0);
    const std::string sequence = mEvents.Sequence();
    EXPECT_EQ(sequence.substr(0, 4), "0 2x") << sequence;
    EXPECT_EQ(sequence.substr(sequence.size() - 8), " 1 3(-8)") << sequence;
    const auto closed = mEvents.Events(kAudioDevEventFileClosed);
    ASSERT_EQ(closed.size(), 1u);
    const std::string file = closed[0].text;
    EXPECT_EQ(mEvents.Count(kAudioDevEventSampleReady), 0u);
    EXPECT_EQ(ListFolder(mFolder).size(), 1u);  // the sample is gone
    // The encoder said what and why for each file, then ended.
    const auto errors = mEvents.Logs(kLogError);
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "CAudioFileRecorder::AudioEncodeProc cannot write \"" + file + "\": File too large"),
              1);

    EXPECT_EQ(filetest::Mp3ValProblems(file), "");
    EXPECT_TRUE(DecodesCleanly(file));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 100000);
    // 128 kbit/s: 16000 bytes a second; the decoder finds as much sound.
    const filetest::ProbeInfo info = filetest::Probe(file);
    EXPECT_NEAR(info.duration, st.st_size / 16000.0, 0.1);
    EXPECT_NEAR(filetest::Decode(file, 44100).size() / 2 / 44100.0, st.st_size / 16000.0, 0.1);
}

// The sample WAV (176,400 bytes a second) reaches the size limit long
// before the MP3 (16,000 bytes a second) does. The sample holds a hole from
// then on: it goes at once with a line that says which file and why and
// error -13 for the host, no event 6 follows, and the recording goes on
// whole and clean.
TEST_F(CaptureFullDisk, SampleThatCannotBeWrittenGoesAndTheRecordingGoesOn) {
    SimSignal tone = Tone440();
    const AudioObjectID mic = StartMp3WithSample(&tone);
    Limit(500000);  // the sample after about 2.8 s; the MP3 of 25 s holds about 400,000 bytes
    Run(mic, 2153);  // 25 s: past the sample's 20 s
    EXPECT_EQ(mRecorder.Stop(), 0);
    Unlimit();
    // The write that failed is the 261st block's (2.8 s into the recording).
    EXPECT_EQ(mEvents.Sequence(), "0 2x260 3(-13) 2x1913 1");
    EXPECT_EQ(mEvents.Count(kAudioDevEventSampleReady), 0u);
    const std::string file = mEvents.Kept(kAudioDevEventFileClosed, 0);
    EXPECT_EQ(ListFolder(mFolder).size(), 1u);  // the sample is gone
    const auto errors = StampsHidden(mEvents.Logs(kLogError));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("CAudioFileRecorder::AudioEncodeProc cannot write \"" + mFolder + "/AU<time> temp.wav", 0),
              0u)
        << errors[0];
    EXPECT_TRUE(EndsWith(errors[0], "\": File too large")) << errors[0];
    EXPECT_EQ(filetest::Mp3ValProblems(file), "");
    EXPECT_TRUE(DecodesCleanly(file));
    EXPECT_NEAR(filetest::Probe(file).duration, 2173 * 512 / 44100.0, 0.1);
}

class CaptureFullDiskAtSplit : public CaptureFullDisk, public ::testing::WithParamInterface<const char*> {};

// The disk is full when a split opens the next file: that file is not
// started, nobody hears of it, nothing of it is left; the recording ends
// with error -7 and a line that says which file and why.
TEST_P(CaptureFullDiskAtSplit, NextFileIsNeitherAnnouncedNorLeft) {
    const std::string ext = GetParam();
    BlockScript script;
    script.Sound(20).Silence(180).Sound(20);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam = Param(ext.c_str(), 2000);
    Start(mic);
    Run(mic, 200);
    ASSERT_EQ(mEvents.Sequence(), "0 2x192 1");
    Limit(0);
    Run(mic, 10);
    Unlimit();
    EXPECT_EQ(mEvents.Sequence(), "0 2x192 1 3(-7)");
    Run(mic, 10);  // the capture, after the encoder's end
    EXPECT_EQ(mRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "0 2x192 1 3(-7)");
    EXPECT_EQ(ListFolder(mFolder).size(), 1u);
    const auto errors = StampsHidden(mEvents.Logs(kLogError));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("CAudioFileRecorder::CreateFile cannot create \"" + mFolder + "/AU<time>", 0), 0u)
        << errors[0];
    EXPECT_TRUE(EndsWith(errors[0], "\": File too large")) << errors[0];
    EXPECT_TRUE(DecodesCleanly(mEvents.Events(kAudioDevEventFileClosed)[0].text));
}

INSTANTIATE_TEST_SUITE_P(Types, CaptureFullDiskAtSplit, ::testing::Values("mp3", "wav", "m4a"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

class CaptureTwoRecorders : public CaptureFixture, public ::testing::WithParamInterface<const char*> {};

// Two recordings into one folder open their files in the same second: each
// gets a name of its own and keeps its own sound; nothing is replaced.
TEST_P(CaptureTwoRecorders, InOneFolderAndOneSecondKeepBothFiles) {
    const std::string ext = GetParam();
    BlockScript script;
    script.Sound(1);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal, "Mic");
    const AudioObjectID other = AddInput(2, 44100, 512, &signal, "Other");
    mParam = Param(ext.c_str(), 0);
    EventRecorder otherEvents;
    otherEvents.SetBlockBytes(2048);
    tagAudioDevRecorderParam otherParam = mParam;
    otherParam.pUserData = &otherEvents;
    CAudioFileRecorder otherRecorder;
    Start(mic);
    ASSERT_EQ(otherRecorder.Start(&otherParam, other), 0);
    // The two devices' cycles come together (one clock): both open their
    // files with their first blocks; the first recording stops after 30.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(SimWorldAdvanceCycles(mic, 10), 0);
        SimWorldWaitIdle();
    }
    EXPECT_EQ(mRecorder.Stop(), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(SimWorldAdvanceCycles(other, 10), 0);
        SimWorldWaitIdle();
    }
    EXPECT_EQ(otherRecorder.Stop(), 0);
    EXPECT_EQ(mEvents.Sequence(), "0 2x30 1");
    // The other device's cycles fall a little later on the clock.
    const size_t blocks = otherEvents.Count(kAudioDevEventAudioData);
    EXPECT_GE(blocks, 49u);
    EXPECT_EQ(otherEvents.Sequence(), "0 2x" + std::to_string(blocks) + " 1");
    const std::string first = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    const std::string second = otherEvents.Events(kAudioDevEventFileClosed)[0].text;
    EXPECT_NE(first, second);
    EXPECT_EQ(ListFolder(mFolder).size(), 2u);
    if (ext == "wav") {
        EXPECT_TRUE(HoldsBlocks(ReadWav(first), Range(0, 29)));
        EXPECT_TRUE(HoldsBlocks(ReadWav(second), Range(0, blocks - 1)));
    } else {
        // Each lasts what its device played (the codecs add a little).
        EXPECT_NEAR(filetest::Probe(first).duration, 30 * 512 / 44100.0, 0.08);
        EXPECT_NEAR(filetest::Probe(second).duration, blocks * 512 / 44100.0, 0.08);
    }
    EXPECT_TRUE(DecodesCleanly(first));
    EXPECT_TRUE(DecodesCleanly(second));
}

INSTANTIATE_TEST_SUITE_P(Types, CaptureTwoRecorders, ::testing::Values("mp3", "wav", "m4a"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- Bad input and failed set-up ------------------------------------------------------------

TEST_F(CapturePipeline, UnknownExtensionsAndRecordsWithoutCallbackAreRefused) {
    const AudioObjectID mic = AddInput();
    const char bad[][4] = {{'M', 'P', '3', 0}, {'m', 'p', '3', 'x'}, {0, 0, 0, 0}, {'w', 'a', 0, 0},
                           {'o', 'g', 'g', 0}, {'w', 'a', 'v', ' '}};
    for (const auto& ext : bad) {
        memcpy(mParam.szFileExt, ext, 4);
        EXPECT_EQ(mRecorder.Start(&mParam, mic), kAudioDevErrParam);
        EXPECT_EQ(mRecorder.Stop(), -1);
    }
    memcpy(mParam.szFileExt, "wav", 4);
    mParam.pfnCallback = nullptr;
    EXPECT_EQ(mRecorder.Start(&mParam, mic), kAudioDevErrParam);
    EXPECT_EQ(mRecorder.Start(nullptr, mic), kAudioDevErrParam);
    EXPECT_EQ(mRecorder.Stop(), -1);
    EXPECT_EQ(mEvents.Events().size(), 0u);
}

struct SetupFaultCase {
    const char* name;
    SimFaultPoint point;
    UInt32 selector;
    UInt32 scope;
    OSStatus status;
    int result;                          // of Start
    std::vector<std::string> logs;       // level 2, without the class prefix
    bool formatReported;                 // event 7 came
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const SetupFaultCase& c, std::ostream* os) { *os << c.name; }

class CaptureSetupFault : public CaptureFixture, public ::testing::WithParamInterface<SetupFaultCase> {};

// Each step of the set-up fails on its own: its line is logged, Start
// returns its status (or goes on), and after a failed Start nothing is left
// for Stop to release.
TEST_P(CaptureSetupFault, LogsTheStepAndLeavesNothingBehind) {
    const SetupFaultCase& c = GetParam();
    BlockScript script;
    script.Sound(10);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, 512, &signal);
    mParam.pszFolder = nullptr;
    const SimFault fault = {c.point, kSimAnyObject, c.selector, c.scope, c.status, 0, 0};
    const int handle = SimWorldAddFault(&fault);
    EXPECT_EQ(mRecorder.Start(&mParam, mic), c.result);
    EXPECT_GE(SimWorldFaultHits(handle), 1u);
    std::vector<std::string> expected;
    for (const std::string& line : c.logs) expected.push_back("CAudioFileRecorder::ConfigureAU " + line);
    EXPECT_EQ(mEvents.Logs(kLogError), expected);
    EXPECT_EQ(mEvents.Count(kAudioDevEventDeviceFormat), c.formatReported ? 1u : 0u);
    if (c.result != 0) {
        EXPECT_EQ(mRecorder.mInputUnit.load(), nullptr);
        EXPECT_EQ(mRecorder.mCaptureBufferList.mBuffers[0].mData, nullptr);
        EXPECT_EQ(mRecorder.Stop(), -1);
        SimWorldRemoveFault(handle);
        // The recorder is as good as new.
        mEvents.Clear();
        Start(mic);
        Run(mic, 3);
        EXPECT_EQ(mEvents.Count(kAudioDevEventAudioData), 3u);
    } else {
        Run(mic, 3);
        EXPECT_EQ(mRecorder.Stop(), 0);
    }
}

const OSStatus kWhat = 0x77686174;

INSTANTIATE_TEST_SUITE_P(
    Steps, CaptureSetupFault,
    ::testing::Values(
        SetupFaultCase{"NoComponent", kSimFaultFindComponent, kSimAnySelector, kSimAnyScope, kWhat,
                       badComponentInstance,
                       {"FindNextComponent is NULL", "Enable input on the AUHAL failed!",
                        "Set the current device to the default input unit failed!"},
                       false},
        SetupFaultCase{"OpenFails", kSimFaultOpenComponent, kSimAnySelector, kSimAnyScope, -3000, -3000,
                       {"OpenAComponent failed!"}, false},
        SetupFaultCase{"EnableInput", kSimFaultUnitSetProperty, kAudioOutputUnitProperty_EnableIO,
                       kAudioUnitScope_Input, kWhat, 0, {"Enable input on the AUHAL failed!"}, true},
        SetupFaultCase{"DisableOutput", kSimFaultUnitSetProperty, kAudioOutputUnitProperty_EnableIO,
                       kAudioUnitScope_Output, kWhat, 0, {"Disable Output on the AUHAL failed!"}, true},
        SetupFaultCase{"CurrentDevice", kSimFaultUnitSetProperty, kAudioOutputUnitProperty_CurrentDevice,
                       kAudioUnitScope_Global, kWhat, kWhat,
                       {"Set the current device to the default input unit failed!"}, false},
        SetupFaultCase{"InputCallback", kSimFaultUnitSetProperty, kAudioOutputUnitProperty_SetInputCallback,
                       kAudioUnitScope_Global, kWhat, 0, {"Setup render callback failed!"}, true},
        SetupFaultCase{"DeviceFormat", kSimFaultUnitGetProperty, kAudioUnitProperty_StreamFormat,
                       kAudioUnitScope_Input, kWhat, kWhat, {"get hardware device format failed!"}, false},
        SetupFaultCase{"ClientFormat", kSimFaultUnitSetProperty, kAudioUnitProperty_StreamFormat,
                       kAudioUnitScope_Output, kWhat, kWhat,
                       {"Set the AudioOutputUnit output data format failed!"}, true},
        SetupFaultCase{"BufferFrames", kSimFaultUnitGetProperty, kAudioDevicePropertyBufferFrameSize,
                       kAudioUnitScope_Global, kWhat, kWhat,
                       {"Get the number of frames in the IO buffer(s) failed!"}, true},
        SetupFaultCase{"Initialize", kSimFaultUnitInitialize, kSimAnySelector, kSimAnyScope, kWhat, kWhat,
                       {"AudioUnitInitialize failed!"}, true},
        SetupFaultCase{"UnitStart", kSimFaultUnitStart, kSimAnySelector, kSimAnyScope, kWhat, kWhat, {}, true}),
    [](const ::testing::TestParamInfo<SetupFaultCase>& info) { return info.param.name; });

// ---- Formats and limits, judged by real tools -----------------------------------------------------

struct FormatCase {
    const char* name;
    const char* ext;
    Float64 deviceRate;
    int32_t fileRate;
    int32_t bitRate;
    const char* codec;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class CaptureFormats : public CaptureFixture, public ::testing::WithParamInterface<FormatCase> {};

// Two seconds of a tone at each type and at the limits of rate and bit
// rate: the file decodes without error at the asked rate, in stereo, and
// lasts what was played.
TEST_P(CaptureFormats, FileDecodesAtTheAskedRateAndLength) {
    const FormatCase& c = GetParam();
    SimSignal tone = Tone440();
    const AudioObjectID mic = AddInput(2, c.deviceRate, 512, &tone);
    mParam = Param(c.ext, 0);
    mParam.nSampleRate = c.fileRate;
    mParam.nBitRate = c.bitRate;
    Start(mic);
    const UInt32 cycles = static_cast<UInt32>(2 * c.deviceRate / 512);
    Run(mic, cycles);
    EXPECT_EQ(mRecorder.Stop(), 0);
    ASSERT_EQ(mEvents.Sequence(), "0 2x" + std::to_string(cycles) + " 1");
    const std::string file = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    const filetest::ProbeInfo info = filetest::Probe(file);
    ASSERT_TRUE(info.ok) << file;
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.sampleRate, c.fileRate);
    EXPECT_EQ(info.channels, 2);
    // MP3 adds the encoder's delay and padding: up to about three frames
    // (576 samples a frame below 32 kHz, 1152 above).
    const bool mp3 = std::string(c.ext) == "mp3";
    const double frame = (c.fileRate < 32000 ? 576.0 : 1152.0) / c.fileRate;
    EXPECT_NEAR(info.duration, cycles * 512 / c.deviceRate, mp3 ? std::max(0.08, 3 * frame) : 0.08);
    EXPECT_TRUE(DecodesCleanly(file));
    // Sound in, sound out: the tone's level (0.5 peak: RMS 11585) holds
    // through the middle of the file, with no gap of a millisecond.
    const std::vector<int16_t> decoded = filetest::Decode(file, c.fileRate);
    const size_t frames = decoded.size() / 2;
    ASSERT_GT(frames, size_t(c.fileRate));
    double sum = 0;
    size_t quiet = 0, longestQuiet = 0;
    for (size_t f = frames / 4; f < 3 * frames / 4; ++f) {
        const double l = decoded[2 * f];
        sum += l * l;
        quiet = std::abs(l) < 300 ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
    }
    EXPECT_NEAR(sqrt(sum / (frames / 2)), 11585, 1200);
    EXPECT_LT(longestQuiet, size_t(c.fileRate / 1000));
    if (mp3) {
        EXPECT_EQ(filetest::Mp3ValProblems(file), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFormats,
    ::testing::Values(FormatCase{"Mp3", "mp3", 44100, 44100, 128, "mp3"},
                      FormatCase{"Mp3From48000To44100", "mp3", 48000, 44100, 192, "mp3"},
                      FormatCase{"Mp3LowestRateAndBitRate", "mp3", 44100, 8000, 8, "mp3"},
                      FormatCase{"Mp3HighestRateAndBitRate", "mp3", 44100, 48000, 320, "mp3"},
                      FormatCase{"M4aAt22050", "m4a", 44100, 22050, 128, "aac"},
                      FormatCase{"M4aAt48000", "m4a", 48000, 48000, 320, "aac"},
                      FormatCase{"WavDownTo8000", "wav", 48000, 8000, 8, "pcm_s16le"},
                      FormatCase{"WavUpTo48000", "wav", 44100, 48000, 320, "pcm_s16le"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// A WAV at the device's own rate holds the played signal sample for sample:
// nothing lost, doubled or changed between the device and the file.
TEST_F(CapturePipeline, WavAtTheDeviceRateHoldsThePlayedSignalExactly) {
    BlockScript script;
    script.Sound(500);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 48000, 512, &signal);
    mParam = Param("wav", 0);
    mParam.nSampleRate = 48000;
    Start(mic);
    for (int i = 0; i < 10; ++i) Run(mic, 50);
    EXPECT_EQ(mRecorder.Stop(), 0);
    int rate = 0;
    EXPECT_TRUE(HoldsBlocks(ReadWav(mEvents.Events(kAudioDevEventFileClosed)[0].text, nullptr, &rate), Range(0, 499)));
    EXPECT_EQ(rate, 48000);
}

// A cycle larger than the unit's maximum frames per slice is skipped with
// a log line and never written past the capture buffer.
TEST_F(CapturePipeline, CallbackLargerThanTheUnitPromisedIsSkipped) {
    const AudioObjectID mic = AddInput();
    mParam.pszFolder = nullptr;
    Start(mic);
    EXPECT_EQ(mRecorder.mMaxCycleFrames, 4096u);
    EXPECT_EQ(mRecorder.AudioInputProc(nullptr, nullptr, 1, 4097), kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(mEvents.Logs(kLogError),
              std::vector<std::string>{"CAudioFileRecorder::AudioInputProc Too many frames: 4097 > 4096"});
    EXPECT_EQ(mRecorder.mQueue.mDataSize, 0u);
    EXPECT_EQ(MyAudioInputProc(nullptr, nullptr, nullptr, 1, 512, nullptr), 0);
}

struct BufferChangeCase {
    const char* name;
    UInt32 startFrames;   // the device's buffer size at the start: the block size
    UInt32 cyclesBefore;
    UInt32 newFrames;     // what another application asks of the device
    UInt32 cyclesAfter;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const BufferChangeCase& c, std::ostream* os) { *os << c.name; }

class CaptureBufferChange : public CaptureFixture, public ::testing::WithParamInterface<BufferChangeCase> {};

// The device's buffer size changes while recording: the blocks keep the
// size of the start; every frame the device delivered is in them once, in
// order, sample for sample, in the events and in the file.
TEST_P(CaptureBufferChange, BlocksKeepTheirSizeAndEveryFrame) {
    const BufferChangeCase& c = GetParam();
    BlockScript script(c.startFrames);
    script.Sound(1);
    SimSignal signal = script.Signal();
    const AudioObjectID mic = AddInput(2, 44100, c.startFrames, &signal);
    mParam = Param("wav", 0);
    Start(mic);
    Run(mic, c.cyclesBefore);
    ASSERT_EQ(SetBufferFrames(mic, c.newFrames), 0);
    // Chunks that give the queue (about a second) no more than half of it.
    const UInt32 chunk = std::max<UInt32>(1, 22050 / c.newFrames);
    Run(mic, c.cyclesAfter, chunk);
    EXPECT_EQ(mRecorder.Stop(), 0);

    const uint64_t frames = uint64_t(c.cyclesBefore) * c.startFrames + uint64_t(c.cyclesAfter) * c.newFrames;
    const uint64_t blocks = frames / c.startFrames;
    EXPECT_EQ(mEvents.Sequence(), "0 2x" + std::to_string(blocks) + " 1");
    const auto reported = mEvents.Events(kAudioDevEventAudioData);
    ASSERT_EQ(reported.size(), blocks);
    for (size_t b = 0; b < reported.size(); ++b) {
        ASSERT_EQ(reported[b].status, int32_t((2 << 16) | c.startFrames)) << b;
        ASSERT_EQ(reported[b].block.size(), size_t(2) * c.startFrames) << b;
        for (size_t f = 0; f < c.startFrames; ++f) {
            ASSERT_EQ(reported[b].block[2 * f], BlockScript::Left(b)) << "block " << b << " frame " << f;
            ASSERT_EQ(reported[b].block[2 * f + 1], BlockScript::Right(f)) << "block " << b << " frame " << f;
        }
    }
    const std::string file = mEvents.Kept(kAudioDevEventFileClosed, 0);
    EXPECT_TRUE(HoldsBlocks(ReadWav(file), Range(0, blocks - 1), &script, c.startFrames));
    EXPECT_TRUE(mEvents.Logs(kLogError).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CaptureBufferChange,
    ::testing::Values(BufferChangeCase{"Shrink512To256", 512, 10, 256, 201},
                      BufferChangeCase{"Grow512To1024", 512, 10, 1024, 99},
                      BufferChangeCase{"Shrink512To441", 512, 7, 441, 150},
                      BufferChangeCase{"Grow512To1000", 512, 7, 1000, 90},
                      BufferChangeCase{"Odd441To1000", 441, 9, 1000, 77},
                      BufferChangeCase{"Odd1000To441", 1000, 5, 441, 163},
                      BufferChangeCase{"GrowToTheUnitsMaximum", 512, 3, 4096, 25}),
    [](const ::testing::TestParamInfo<BufferChangeCase>& info) { return info.param.name; });

}  // namespace
