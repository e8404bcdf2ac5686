// The hardware input unit on its own: the component manager, configuration,
// the input callback per IO cycle, rendering into the client format, and
// the stop guarantee.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <vector>

#include <AudioUnit/AudioUnit.h>
#include <SimWorld/SimWorld.h>

namespace {

// Drives the hardware output unit, opened for input, against a simulated device and compares what
// it renders with a signal that can be computed from the frame number. Open wires Client::Input
// and a client format into the unit; once the unit is started, SimWorldAdvanceCycles makes the
// device run, and the callback renders and appends a Cycle to mClient.cycles. The test bodies read
// those records after the advance returns, without a lock, so they depend on the stepped world
// running the callback within that call. The needed order is reset, add a device, Open, start,
// advance, check.
struct Cycle {
    UInt32 frames;
    UInt32 bus;
    Float64 sampleTime;
    OSStatus render;
    std::vector<SInt16> pcm;
    std::vector<float> flt;
};

// What the input callback saw, and the format it renders into.
struct Client {
    // Filled by Open and closed in TearDown. Input renders from this same unit, so it has to stay
    // open as long as callbacks can come.
    AudioUnit unit = nullptr;
    bool asFloat = false;
    UInt32 channels = 2;
    UInt32 askFrames = 0;  // 0: the frames the unit gives
    std::vector<Cycle> cycles;

    // The unit takes a plain C function, so this is static and gets its Client back through
    // refCon. It asserts nothing itself: the render status goes into the record, where a test may
    // expect an error.
    static OSStatus Input(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* stamp, UInt32 bus,
                          UInt32 frames, AudioBufferList* ioData) {
        Client* self = static_cast<Client*>(refCon);
        // A missing time stamp is recorded as -1 instead of being dereferenced.
        Cycle c{frames, bus, stamp != nullptr ? stamp->mSampleTime : -1, 0, {}, {}};
        const UInt32 ask = self->askFrames != 0 ? self->askFrames : frames;
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = self->channels;
        if (self->asFloat) {
            // The fill value is one that no test expects, so a sample the unit leaves unwritten
            // shows. This matters most for the channels that must be zero: they have to be written
            // as zero, not merely skipped.
            c.flt.assign(size_t(ask) * self->channels, -9.0f);
            list.mBuffers[0].mData = c.flt.data();
            list.mBuffers[0].mDataByteSize = ask * self->channels * 4;
        } else {
            // Same purpose as the float fill: the ramp on two client channels stays between 1000
            // and 2499, so 12345 can't pass for a rendered sample.
            c.pcm.assign(size_t(ask) * self->channels, 12345);
            list.mBuffers[0].mData = c.pcm.data();
            // Two bytes a sample: 512 stereo frames give 512 * 2 * 2 = 2048 bytes. The size
            // follows the frames asked for, not the frames offered, so an oversized request still
            // has room for its data.
            list.mBuffers[0].mDataByteSize = ask * self->channels * 2;
        }
        c.render = AudioUnitRender(self->unit, flags, stamp, bus, ask, &list);
        // The record is moved only after rendering, because the buffer list points into its sample
        // vector.
        self->cycles.push_back(std::move(c));
        // Success is returned even when the render failed, so the later cycles of a fault test
        // still arrive and are recorded.
        return 0;
    }
};

// Every sample of the input: channel c of frame f is (c + 1) * 1000 + f % 500,
// as an exact 16-bit value.
void Ramp(void*, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    // frameIndex counts on from cycle to cycle, so the ramp doesn't restart with each buffer.
    // Frame 700 of channel 1 is 2000 + 200 = 2200, stored as 2200 / 32768; dividing by a power of
    // two loses nothing in a float.
    for (UInt32 i = 0; i < frames; ++i)
        for (UInt32 c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<float>((c + 1) * 1000 + (frameIndex + i) % 500) / 32768.0f;
}

// The expected value for Ramp, so the two formulas must change together. The period of 500 differs
// from the 512-frame buffer on purpose of detection: frame 0 gives 1000 but frame 512 gives 1012,
// so a repeated buffer fails. Channels lie 1000 apart with a swing of 499, so swapped channels
// fail too.
SInt16 RampAt(UInt64 frame, UInt32 channel) { return static_cast<SInt16>((channel + 1) * 1000 + frame % 500); }

// Interleaved 16-bit samples with one frame to a packet, hence equal packet and frame sizes: 4
// bytes for stereo. Tests that need a float or an inconsistent format start from this and alter
// fields.
AudioStreamBasicDescription Pcm16(Float64 rate, UInt32 channels) {
    AudioStreamBasicDescription f = {};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = f.mBytesPerFrame = 2 * channels;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 16;
    return f;
}

class InputUnit : public ::testing::Test {
protected:
    void SetUp() override { SimWorldReset(); }
    void TearDown() override {
        // The unit is closed before the world is reset, while its device still exists. The pointer
        // is null when a test never opened a unit or failed before that point.
        if (mClient.unit != nullptr) CloseComponent(mClient.unit);
        SimWorldReset();
    }

    // The 512-frame default is relied on by tests that compute frame numbers or ask for 513
    // frames, so changing it means changing them.
    AudioObjectID AddDevice(UInt32 inputChannels, Float64 rate = 44100, UInt32 frames = 512) {
        SimDeviceConfig config = SimDeviceConfigMake("In", inputChannels, 0);
        config.sampleRate = rate;
        config.bufferFrames = frames;
        const AudioObjectID device = SimWorldAddDevice(&config);
        SimSignal ramp = {};
        ramp.kind = kSimSignalProcedure;
        ramp.proc = Ramp;
        EXPECT_EQ(SimWorldSetInputSignal(device, &ramp), 0);
        return device;
    }

    // Opens the unit and sets it up for input from `device` in `client`.
    OSStatus Open(AudioObjectID device, const AudioStreamBasicDescription* client) {
        // The two trailing zeros are the flags and the flag mask, which put no further condition
        // on the search.
        ComponentDescription desc = {kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple,
                                     0, 0};
        Component comp = FindNextComponent(nullptr, &desc);
        if (comp == nullptr) return -1;
        // Continuing the search after the first match must find nothing, so the description names
        // exactly one component.
        EXPECT_EQ(FindNextComponent(comp, &desc), nullptr);
        OSStatus err = OpenAComponent(comp, &mClient.unit);
        if (err != 0) return err;
        UInt32 one = 1, zero = 0;
        // Element 1 is the unit's input side and element 0 its output side. A hardware output unit
        // starts with output enabled and input disabled, so both are switched before the device is
        // chosen.
        err = AudioUnitSetProperty(mClient.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, 4);
        // Each later step runs only while err is 0, so the caller gets the first failure and
        // nothing after it hides that status.
        if (err == 0)
            err = AudioUnitSetProperty(mClient.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0,
                                       &zero, 4);
        if (err == 0)
            err = AudioUnitSetProperty(mClient.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global,
                                       0, &device, sizeof device);
        // The callback gets the fixture's own mClient, which outlives the unit because TearDown
        // closes the unit first.
        AURenderCallbackStruct input = {Client::Input, &mClient};
        if (err == 0)
            err = AudioUnitSetProperty(mClient.unit, kAudioOutputUnitProperty_SetInputCallback,
                                       kAudioUnitScope_Global, 0, &input, sizeof input);
        // For element 1 the output scope is the side the client reads from, so this sets the
        // format that rendering delivers. A null client leaves the unit's own default in place.
        if (err == 0 && client != nullptr)
            err = AudioUnitSetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1,
                                       client, sizeof *client);
        // Initialization comes last because it checks the chosen format against the chosen device;
        // a rate mismatch is reported here and not when the format is set.
        if (err == 0) err = AudioUnitInitialize(mClient.unit);
        return err;
    }

    Client mClient;
};

TEST_F(InputUnit, FindsOnlyTheHardwareUnit) {
    ComponentDescription other = {kAudioUnitType_Output, 0x64656620 /* 'def ' */, kAudioUnitManufacturer_Apple, 0, 0};
    EXPECT_EQ(FindNextComponent(nullptr, &other), nullptr);
    // Zero in the subtype and manufacturer fields acts as a wildcard, so the type alone is enough
    // to find the unit.
    ComponentDescription any = {kAudioUnitType_Output, 0, 0, 0, 0};
    EXPECT_NE(FindNextComponent(nullptr, &any), nullptr);
    EXPECT_EQ(FindNextComponent(nullptr, nullptr), nullptr);
}

TEST_F(InputUnit, NullUnitAnswersBadComponentInstance) {
    UInt32 value = 1, size = 4;
    EXPECT_EQ(AudioUnitSetProperty(nullptr, kAudioOutputUnitProperty_EnableIO, 1, 1, &value, 4), badComponentInstance);
    EXPECT_EQ(AudioUnitGetProperty(nullptr, kAudioOutputUnitProperty_EnableIO, 1, 1, &value, &size),
              badComponentInstance);
    EXPECT_EQ(AudioUnitInitialize(nullptr), badComponentInstance);
    EXPECT_EQ(AudioUnitUninitialize(nullptr), badComponentInstance);
    EXPECT_EQ(AudioOutputUnitStart(nullptr), badComponentInstance);
    EXPECT_EQ(AudioOutputUnitStop(nullptr), badComponentInstance);
    EXPECT_EQ(AudioUnitRender(nullptr, nullptr, nullptr, 1, 1, nullptr), badComponentInstance);
    // CloseComponent returns the 16-bit OSErr while the constant is wider, so the expected value
    // is narrowed in the same way before comparing.
    EXPECT_EQ(CloseComponent(nullptr), static_cast<OSErr>(badComponentInstance));
}

// The device side shows the device's own format; the buffer size is the
// device's; the callback comes once a cycle with the buffer size and the
// cycle's time, and stops with the unit.
TEST_F(InputUnit, CallsBackOncePerCycleWithTheBufferSize) {
    // Rate and buffer size both differ from the AddDevice defaults, so a unit answering with fixed
    // values instead of the device's would fail.
    const AudioObjectID device = AddDevice(2, 48000, 256);
    const AudioStreamBasicDescription client = Pcm16(48000, 2);
    ASSERT_EQ(Open(device, &client), 0);
    AudioStreamBasicDescription format;
    // The size is read and written by the call: it gives the room available and comes back as the
    // bytes filled, so it is set again before the next query.
    UInt32 size = sizeof format;
    ASSERT_EQ(AudioUnitGetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &format,
                                   &size),
              0);
    EXPECT_EQ(format.mSampleRate, 48000);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mFormatFlags, UInt32(kAudioFormatFlagsNativeFloatPacked));
    UInt32 frames = 0;
    size = 4;
    ASSERT_EQ(AudioUnitGetProperty(mClient.unit, kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0,
                                   &frames, &size),
              0);
    EXPECT_EQ(frames, 256u);

    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(device, 4), 0);
    ASSERT_EQ(mClient.cycles.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(mClient.cycles[i].frames, 256u);
        EXPECT_EQ(mClient.cycles[i].bus, 1u);
        EXPECT_EQ(mClient.cycles[i].render, 0);
        // Only differences are checked, since the time at which the first cycle starts is not part
        // of the rule.
        if (i > 0) {
            EXPECT_EQ(mClient.cycles[i].sampleTime - mClient.cycles[i - 1].sampleTime, 256.0);
        }
    }
    // Consecutive cycles carry consecutive frames.
    UInt64 frame = 0;
    // The frame counter runs across the cycles from 0 to 1023. The second cycle must therefore
    // begin with RampAt(256, 0) = 1256, and a lost or repeated frame fails from there on.
    for (const Cycle& c : mClient.cycles)
        for (UInt32 f = 0; f < c.frames; ++f, ++frame) {
            ASSERT_EQ(c.pcm[2 * f], RampAt(frame, 0));
            ASSERT_EQ(c.pcm[2 * f + 1], RampAt(frame, 1));
        }

    ASSERT_EQ(AudioOutputUnitStop(mClient.unit), 0);
    // At 48000 Hz this time holds 4800 frames, and 4800 / 256 = 18.75, which gives 18 whole
    // buffers in which a callback could wrongly arrive.
    ASSERT_EQ(SimWorldAdvance(100000000), 0);  // 100 ms: 18 cycles' time
    EXPECT_EQ(mClient.cycles.size(), 4u);
    // Started again, it goes on.
    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(device, 1), 0);
    EXPECT_EQ(mClient.cycles.size(), 5u);
}

// The name also becomes the suffix of the generated test name, so it must be unique and made of
// letters and digits.
struct ChannelCase {
    const char* name;
    UInt32 deviceChannels;
    UInt32 clientChannels;
    bool asFloat;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

// InputUnit already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InputUnitChannels : public InputUnit, public ::testing::WithParamInterface<ChannelCase> {};

// Device channel c goes to client channel c; client channels the device
// lacks stay 0 (a mono device fills only the left channel).
TEST_P(InputUnitChannels, MapsChannelsInOrderAndZeroesTheRest) {
    const ChannelCase& c = GetParam();
    const AudioObjectID device = AddDevice(c.deviceChannels);
    AudioStreamBasicDescription client = Pcm16(44100, c.clientChannels);
    // Flags, bit depth and byte sizes have to change together, because a format whose fields
    // disagree is refused.
    if (c.asFloat) {
        client.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
        client.mBitsPerChannel = 32;
        client.mBytesPerFrame = client.mBytesPerPacket = 4 * c.clientChannels;
    }
    // Input sizes its buffers from these two fields, so they must match the client format before
    // the unit starts.
    mClient.asFloat = c.asFloat;
    mClient.channels = c.clientChannels;
    ASSERT_EQ(Open(device, &client), 0);
    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(device, 2), 0);
    ASSERT_EQ(mClient.cycles.size(), 2u);
    for (const Cycle& cycle : mClient.cycles) {
        ASSERT_EQ(cycle.render, 0);
        for (UInt32 f = 0; f < cycle.frames; ++f)
            for (UInt32 ch = 0; ch < c.clientChannels; ++ch) {
                // The pointer difference is the cycle's index, and 512 is the default buffer size.
                // Frame 3 of the second cycle is frame 515, so its left channel must be 1000 + 15
                // = 1015.
                const SInt16 want = ch < c.deviceChannels ? RampAt((&cycle - &mClient.cycles[0]) * 512 + f, ch) : 0;
                if (c.asFloat) {
                    // Exact float comparison works here because the expected value is a small
                    // integer divided by a power of two.
                    ASSERT_EQ(cycle.flt[f * c.clientChannels + ch], want / 32768.0f) << f << "," << ch;
                } else {
                    ASSERT_EQ(cycle.pcm[f * c.clientChannels + ch], want) << f << "," << ch;
                }
            }
    }
}

// Four into stereo drops the last two device channels. Stereo into mono must give the left channel
// alone: frame 0 has to be 1000, where an average of both channels would give 1500.
INSTANTIATE_TEST_SUITE_P(Cases, InputUnitChannels,
                         ::testing::Values(ChannelCase{"MonoIntoStereo", 1, 2, false},
                                           ChannelCase{"StereoIntoStereo", 2, 2, false},
                                           ChannelCase{"FourIntoStereo", 4, 2, false},
                                           ChannelCase{"StereoIntoFloat", 2, 2, true},
                                           ChannelCase{"StereoIntoMono", 2, 1, false}),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return info.param.name; });

TEST_F(InputUnit, RenderRefusesWhatItCannotDo) {
    const AudioObjectID device = AddDevice(2);
    const AudioStreamBasicDescription client = Pcm16(44100, 2);
    ASSERT_EQ(Open(device, &client), 0);
    // Outside the callback.
    SInt16 pcm[1024 * 2];
    // There is room for 1024 frames and the request is for 512, so the refusal can't come from a
    // buffer that is too small.
    AudioBufferList list = {1, {{2, sizeof pcm, pcm}}};
    EXPECT_EQ(AudioUnitRender(mClient.unit, nullptr, nullptr, 1, 512, &list), kAudioUnitErr_CannotDoInCurrentContext);
    // More frames than the cycle has.
    mClient.askFrames = 513;
    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(device, 1), 0);
    ASSERT_EQ(mClient.cycles.size(), 1u);
    EXPECT_EQ(mClient.cycles[0].render, kAudioUnitErr_TooManyFramesToProcess);
}

TEST_F(InputUnit, RefusesFormatsItCannotConvertTo) {
    const AudioObjectID device = AddDevice(2);
    ASSERT_EQ(Open(device, nullptr), 0);
    // Taken back to the uninitialized state so that the later AudioUnitInitialize has to check the
    // new format afresh.
    ASSERT_EQ(AudioUnitUninitialize(mClient.unit), 0);
    AudioStreamBasicDescription bad = Pcm16(44100, 2);
    bad.mFormatID = kAudioFormatMPEG4AAC;
    EXPECT_EQ(AudioUnitSetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &bad,
                                   sizeof bad),
              kAudioUnitErr_FormatNotSupported);
    bad = Pcm16(44100, 2);
    // Two 16-bit channels need 4 bytes a frame, so 3 contradicts the other fields.
    bad.mBytesPerFrame = 3;
    EXPECT_EQ(AudioUnitSetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &bad,
                                   sizeof bad),
              kAudioUnitErr_FormatNotSupported);
    // The unit does not convert the rate.
    const AudioStreamBasicDescription other = Pcm16(48000, 2);
    // The format is valid in itself and is accepted here. It clashes with the device's 44100 Hz,
    // which shows only when the unit is initialized, and the failed initialization then makes the
    // start fail as well.
    ASSERT_EQ(AudioUnitSetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &other,
                                   sizeof other),
              0);
    EXPECT_EQ(AudioUnitInitialize(mClient.unit), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(AudioOutputUnitStart(mClient.unit), kAudioUnitErr_Uninitialized);
    // A device that does not exist.
    AudioObjectID none = 9999;
    // Any error will do for an unknown device, so no particular code is expected.
    EXPECT_NE(AudioUnitSetProperty(mClient.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                                   &none, sizeof none),
              0);
}

// Faults point at the device and the property they name, each on its own.
TEST_F(InputUnit, FaultsHitOnlyTheCallTheyName) {
    const AudioObjectID device = AddDevice(2);
    const AudioStreamBasicDescription client = Pcm16(44100, 2);
    // The last two numbers are how many matching calls pass first and how many then fail. With 0
    // and 1 the first matching query returns -50 and the next one succeeds.
    const SimFault getFormat = {kSimFaultUnitGetProperty, device, kAudioUnitProperty_StreamFormat,
                                kAudioUnitScope_Input, -50, 0, 1};
    const int handle = SimWorldAddFault(&getFormat);
    ASSERT_EQ(Open(device, &client), 0);
    AudioStreamBasicDescription format;
    UInt32 size = sizeof format;
    // The output scope doesn't match the fault, so this query succeeds and leaves the single
    // failure unspent for the next one.
    EXPECT_EQ(AudioUnitGetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format,
                                   &size),
              0);
    size = sizeof format;
    EXPECT_EQ(AudioUnitGetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &format,
                                   &size),
              -50);
    size = sizeof format;
    EXPECT_EQ(AudioUnitGetProperty(mClient.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &format,
                                   &size),
              0);
    EXPECT_EQ(SimWorldFaultHits(handle), 1u);

    // Skipping 1 and failing 2 gives the pattern checked below: cycle 0 renders, cycles 1 and 2
    // return -66, cycle 3 renders again.
    const SimFault render = {kSimFaultUnitRender, device, kSimAnySelector, kSimAnyScope, -66, 1, 2};
    SimWorldAddFault(&render);
    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(device, 4), 0);
    ASSERT_EQ(mClient.cycles.size(), 4u);
    EXPECT_EQ(mClient.cycles[0].render, 0);
    EXPECT_EQ(mClient.cycles[1].render, -66);
    EXPECT_EQ(mClient.cycles[2].render, -66);
    EXPECT_EQ(mClient.cycles[3].render, 0);
}

// Float input becomes the nearest 16-bit step, clipped at full scale; out of
// range values, infinities and NaN clip and never wrap.
const float kEdgeIn[] = {0.0f, 1.0f / 32768, -1.0f / 32768, 0.49f / 32768, 0.51f / 32768, -0.51f / 32768,
                         0.999969f, 1.0f, -1.0f, 1.5f, -1.5f, 200.0f, -200.0f, 1e9f, -1e9f,
                         __builtin_inff(), -__builtin_inff()};
// Paired with kEdgeIn by index, so both tables must keep the same length and order. 0.49 of a step
// rounds to 0 and 0.51 to 1; 0.999969 is about 32766.98 steps and rounds to 32767. Full scale is
// lopsided: -1.0 fits as -32768, while 1.0 would be 32768 and clips to 32767.
const SInt16 kEdgeOut[] = {0, 1, -1, 0, 1, -1, 32767, 32767, -32768, 32767, -32768, 32767, -32768, 32767, -32768,
                           32767, -32768};
const UInt32 kEdgeCount = sizeof kEdgeIn / sizeof kEdgeIn[0];

void Edges(void*, UInt64, Float64, UInt32 channels, UInt32 frames, float* out) {
    // The index counts samples within this one call and ignores the frame number, so each buffer
    // starts the table again. Everything after the table is NaN.
    for (UInt32 i = 0; i < frames * channels; ++i) out[i] = i < kEdgeCount ? kEdgeIn[i] : __builtin_nanf("");
}

TEST_F(InputUnit, ConvertsToTheNearestStepAndClips) {
    // The device is built by hand because AddDevice would install the ramp. With one channel the
    // sample index equals the frame index, so table entries line up with pcm.
    SimDeviceConfig config = SimDeviceConfigMake("In", 1, 0);
    const AudioObjectID device = SimWorldAddDevice(&config);
    SimSignal edges = {};
    edges.kind = kSimSignalProcedure;
    edges.proc = Edges;
    ASSERT_EQ(SimWorldSetInputSignal(device, &edges), 0);
    const AudioStreamBasicDescription client = Pcm16(44100, 1);
    mClient.channels = 1;
    ASSERT_EQ(Open(device, &client), 0);
    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(device, 1), 0);
    ASSERT_EQ(mClient.cycles.size(), 1u);
    for (UInt32 i = 0; i < kEdgeCount; ++i) EXPECT_EQ(mClient.cycles[0].pcm[i], kEdgeOut[i]) << kEdgeIn[i];
    for (UInt32 i = kEdgeCount; i < 512; ++i) {
        const SInt16 v = mClient.cycles[0].pcm[i];
        // NaN has no place on the scale, so either end is accepted; what may not appear is a value
        // in between.
        ASSERT_TRUE(v == 32767 || v == -32768) << "NaN gave " << v;
    }
}

// A cycle with fewer frames than the buffer is offered with the frames it
// holds, and they are rendered whole.
TEST_F(InputUnit, ShortCycleOffersTheFramesItHolds) {
    const AudioObjectID device = AddDevice(2);
    const AudioStreamBasicDescription client = Pcm16(44100, 2);
    ASSERT_EQ(Open(device, &client), 0);
    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    // The arguments are the frames to deliver and the number of cycles affected, so the second
    // cycle below is full again.
    ASSERT_EQ(SimWorldSetShortInput(device, 100, 1), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(device, 2), 0);
    ASSERT_EQ(mClient.cycles.size(), 2u);
    const Cycle& c = mClient.cycles[0];
    EXPECT_EQ(c.frames, 100u);
    ASSERT_EQ(c.render, 0);
    for (UInt32 f = 0; f < 100; ++f) {
        ASSERT_EQ(c.pcm[2 * f], RampAt(f, 0)) << f;
        ASSERT_EQ(c.pcm[2 * f + 1], RampAt(f, 1)) << f;
    }
    // The sample time still counts the whole buffer: the next cycle begins
    // 512 frames on.
    EXPECT_EQ(mClient.cycles[1].frames, 512u);
    EXPECT_EQ(mClient.cycles[1].sampleTime - c.sampleTime, 512.0);
    // RampAt(512, 0) is 1012. Had the signal gone on from the 100 frames delivered, this sample
    // would be 1100.
    EXPECT_EQ(mClient.cycles[1].pcm[0], RampAt(512, 0));
}

// When the device's buffer size changes while the unit runs, each cycle is
// offered with the device's new size, smaller or larger, up to the unit's
// maximum frames per slice.
TEST_F(InputUnit, FollowsTheDeviceBufferSize) {
    const AudioObjectID device = AddDevice(2);
    const AudioStreamBasicDescription client = Pcm16(44100, 2);
    ASSERT_EQ(Open(device, &client), 0);
    UInt32 maxFrames = 0, size = sizeof maxFrames;
    ASSERT_EQ(AudioUnitGetProperty(mClient.unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                   &maxFrames, &size),
              0);
    EXPECT_EQ(maxFrames, 4096u);
    ASSERT_EQ(AudioOutputUnitStart(mClient.unit), 0);
    const AudioObjectPropertyAddress bufferSize = {kAudioDevicePropertyBufferFrameSize,
                                                   kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt64 frame = 0;
    // The sizes cover no change, a smaller buffer, a larger one that is no power of two, and
    // exactly the maximum checked above.
    for (UInt32 frames : {512u, 256u, 1000u, 4096u}) {
        ASSERT_EQ(AudioObjectSetPropertyData(device, &bufferSize, 0, nullptr, sizeof frames, &frames), 0);
        // Cleared for each size so that the count and the loop below see this size's two cycles
        // alone.
        mClient.cycles.clear();
        ASSERT_EQ(SimWorldAdvanceCycles(device, 2), 0);
        ASSERT_EQ(mClient.cycles.size(), 2u);
        for (const Cycle& c : mClient.cycles) {
            ASSERT_EQ(c.frames, frames);
            ASSERT_EQ(c.render, 0);
            // The first left sample and the last right sample pin both ends of the buffer. Since
            // frame carries over between sizes, they also show that a change loses nothing: the
            // 256-frame cycles start at frame 1024, the 1000-frame ones at 1536.
            ASSERT_EQ(c.pcm[0], RampAt(frame, 0)) << frames;
            ASSERT_EQ(c.pcm[2 * (frames - 1) + 1], RampAt(frame + frames - 1, 1)) << frames;
            frame += frames;
        }
    }
}

}  // namespace
