/*
 * Checks AudioDevice against a simulated audio world: a test adds a device, lets Init or a setter
 * talk to it, and compares the cached fields with what the device really holds. Faults make chosen
 * property calls fail, and their timing matters: one planted before Init strikes its reads, one
 * planted later shows which cached values survive. The fixture resets the world around each test,
 * so devices and faults do not carry over.
 */
#include <string.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <SimWorld/SimWorld.h>

#include "playthru/AudioDevice.h"

namespace {

// Differs from the general error FailEvery uses by default, so a test can tell that the device's
// own status was passed on.
const OSStatus kRefused = 0x21726174;  // '!rat'

class DeviceWorld : public ::testing::Test {
protected:
    void SetUp() override { SimWorldReset(); }
    void TearDown() override { SimWorldReset(); }

    static AudioObjectID Add(SimDeviceConfig config) { return SimWorldAddDevice(&config); }

    // A device with both directions that differ in every cached property.
    static AudioObjectID AddTwoSided() {
        SimDeviceConfig c = SimDeviceConfigMake("Two Sided", 4, 2);
        c.inputSafetyOffset = 11;
        c.outputSafetyOffset = 22;
        c.bufferFrames = 256;
        c.sampleRate = 48000;
        return Add(c);
    }

    // Makes matching calls fail in either scope and returns the fault's handle, with which a test
    // counts its hits or removes it.
    static int FailEvery(SimFaultPoint point, AudioObjectID device, UInt32 selector,
                         OSStatus status = kAudioHardwareUnspecifiedError) {
        SimFault fault = {point, device, selector, kSimAnyScope, status, 0, 0};
        return SimWorldAddFault(&fault);
    }
};

TEST_F(DeviceWorld, InitWithoutDeviceReadsNothing) {
    AudioObjectID id = AddTwoSided();
    AudioDevice device;
    ASSERT_EQ(0, device.Init(id, false));
    // Planted after the first Init, so its hits count only the reads of the second.
    int reads = FailEvery(kSimFaultPropertyGet, kSimAnyObject, kSimAnySelector);

    EXPECT_EQ(-1, device.Init(0, true));
    EXPECT_EQ(0u, SimWorldFaultHits(reads));
    EXPECT_EQ(0u, device.mID);
    EXPECT_TRUE(device.mIsInput);
    // The direction is already input, yet these are the output values of the first Init. After -1
    // the fields must not be taken for the new direction.
    EXPECT_EQ(22u, device.mSafetyOffset);  // left as they were
    EXPECT_EQ(256u, device.mBufferFrameSize);
    EXPECT_EQ(2u, device.mFormat.mChannelsPerFrame);
}

TEST_F(DeviceWorld, EachDirectionReadsItsOwnScope) {
    AudioObjectID id = AddTwoSided();
    struct { bool input; UInt32 safety, channels; } sides[] = {{true, 11, 4}, {false, 22, 2}};
    for (auto side : sides) {
        AudioDevice device;
        ASSERT_EQ(0, device.Init(id, side.input));
        EXPECT_EQ(id, device.mID);
        EXPECT_EQ(side.input, device.mIsInput);
        EXPECT_EQ(side.safety, device.mSafetyOffset);
        EXPECT_EQ(256u, device.mBufferFrameSize);
        EXPECT_EQ(48000.0, device.mFormat.mSampleRate);
        EXPECT_EQ(UInt32(kAudioFormatLinearPCM), device.mFormat.mFormatID);
        EXPECT_EQ(side.channels, device.mFormat.mChannelsPerFrame);
        // Samples are 4 bytes and interleaved, so a frame is 16 bytes for the 4 inputs and 8 for
        // the 2 outputs.
        EXPECT_EQ(4 * side.channels, device.mFormat.mBytesPerFrame);
        EXPECT_EQ(side.channels, device.CountChannels());
    }
}

TEST_F(DeviceWorld, UnreadableFormatIsMinusFourWithTheIdSet) {
    AudioObjectID id = AddTwoSided();
    FailEvery(kSimFaultPropertyGet, id, kAudioDevicePropertyStreamFormat);
    AudioDevice device;
    EXPECT_EQ(-4, device.Init(id, true));
    EXPECT_EQ(id, device.mID);
    EXPECT_TRUE(device.mIsInput);
    // The offset was still read from the device, so the failure costs only the format, which stays
    // zeroed.
    EXPECT_EQ(11u, device.mSafetyOffset);
    EXPECT_EQ(0.0, device.mFormat.mSampleRate);
    EXPECT_EQ(-4, device.UpdateFormat());
}

TEST_F(DeviceWorld, FailedReadsOfOffsetAndBufferSizeKeepTheFields) {
    AudioObjectID id = AddTwoSided();
    AudioDevice device;
    // Neither value is one the device holds (22 and 256), so finding them after Init proves that
    // nothing overwrote them. Init still answers 0: these two reads are not required.
    device.mSafetyOffset = 5;
    device.mBufferFrameSize = 6;
    FailEvery(kSimFaultPropertyGet, id, kAudioDevicePropertySafetyOffset);
    FailEvery(kSimFaultPropertyGet, id, kAudioDevicePropertyBufferFrameSize);
    EXPECT_EQ(0, device.Init(id, false));
    EXPECT_EQ(5u, device.mSafetyOffset);
    EXPECT_EQ(6u, device.mBufferFrameSize);
}

// One outcome of a rate change: how the device behaves, the status SetSampleRate must return and
// the rate the format must show afterwards. A fault with status 0 is a device that reports success
// but keeps its rate.
struct RateCase {
    const char* name;
    int settable;
    bool fault;
    OSStatus faultStatus;
    OSStatus result;
    Float64 rateAfter;
};

// Cases print as their names, so that test listings are the same in every build.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class DeviceRate : public DeviceWorld, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DeviceRate, FormatShowsTheRateTheDeviceTook) {
    const RateCase& c = GetParam();
    SimDeviceConfig config = SimDeviceConfigMake("Loop", 2, 2);
    config.rateSettable = c.settable;
    config.sampleRate = 48000;
    AudioObjectID id = Add(config);
    if (c.fault) {
        SimFault fault = {kSimFaultRateRefused, id, kSimAnySelector, kSimAnyScope, c.faultStatus, 0, 0};
        SimWorldAddFault(&fault);
    }
    AudioDevice device;
    ASSERT_EQ(0, device.Init(id, true));
    // The status alone does not tell whether the rate was taken: in KeptWhileAnsweringSuccess it
    // is 0 while the format still says 48000. A caller has to look at the format.
    EXPECT_EQ(c.result, device.SetSampleRate(44100));
    EXPECT_EQ(c.rateAfter, device.mFormat.mSampleRate);
    EXPECT_EQ(2u, device.mFormat.mChannelsPerFrame);  // the rest of the format is the device's
}

INSTANTIATE_TEST_SUITE_P(Device, DeviceRate,
                         ::testing::Values(RateCase{"Taken", 1, false, 0, 0, 44100},
                                           RateCase{"RefusedWithStatus", 1, true, kRefused, kRefused, 48000},
                                           RateCase{"KeptWhileAnsweringSuccess", 1, true, 0, 0, 48000},
                                           RateCase{"NotSettable", 0, false, 0,
                                                    kAudioHardwareUnsupportedOperationError, 48000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(DeviceWorld, BufferSizeShowsWhatTheDeviceTook) {
    SimDeviceConfig config = SimDeviceConfigMake("Rounding", 2, 2);
    // The device accepts multiples of 64 only, so the 100 asked for below becomes 128.
    config.bufferFrameQuantum = 64;
    AudioObjectID id = Add(config);
    AudioDevice device;
    ASSERT_EQ(0, device.Init(id, false));
    EXPECT_EQ(0, device.SetBufferSize(100));
    EXPECT_EQ(128u, device.mBufferFrameSize);

    // A refused write still reads back; a refused read-back keeps the field.
    int write = FailEvery(kSimFaultPropertySet, id, kAudioDevicePropertyBufferFrameSize);
    // The write fails but the result is still 0, as it comes from the read-back. Only the field
    // shows that 300 was not taken.
    EXPECT_EQ(0, device.SetBufferSize(300));
    EXPECT_EQ(128u, device.mBufferFrameSize);
    // With writes allowed again, only the read-back fails next. The device may then hold a new
    // size while the field keeps the old 128.
    SimWorldRemoveFault(write);
    FailEvery(kSimFaultPropertyGet, id, kAudioDevicePropertyBufferFrameSize, kRefused);
    EXPECT_EQ(kRefused, device.SetBufferSize(300));
    EXPECT_EQ(128u, device.mBufferFrameSize);
}

TEST_F(DeviceWorld, CountChannelsPerLayout) {
    SimDeviceConfig mono = SimDeviceConfigMake("Two Mono", 0, 1);
    // Two streams of one channel each must count as 2, like one stereo stream.
    mono.outputStreams = 2;
    AudioObjectID twoMono = Add(mono);
    AudioObjectID stereo = Add(SimDeviceConfigMake("Stereo", 0, 2));
    AudioObjectID sixteen = Add(SimDeviceConfigMake("Sixteen", 16, 0));
    struct { AudioObjectID id; bool input; UInt32 channels; } cases[] = {
        {stereo, false, 2}, {twoMono, false, 2}, {stereo, true, 0}, {sixteen, true, 16}, {sixteen, false, 0}};
    for (auto c : cases) {
        AudioDevice device;
        // The result is not checked, since some cases ask for a direction in which the device has
        // no channels.
        device.Init(c.id, c.input);
        EXPECT_EQ(c.channels, device.CountChannels()) << c.id << " " << c.input;
    }
    AudioDevice device;
    device.Init(stereo, false);
    int size = FailEvery(kSimFaultPropertySize, stereo, kAudioDevicePropertyStreamConfiguration);
    EXPECT_EQ(0u, device.CountChannels());
    // Removed so that the size query succeeds again and the failure of the data read itself is
    // reached.
    SimWorldRemoveFault(size);
    FailEvery(kSimFaultPropertyGet, stereo, kAudioDevicePropertyStreamConfiguration);
    EXPECT_EQ(0u, device.CountChannels());
}

TEST_F(DeviceWorld, NameIsCutToTheBufferAndAlwaysEnds) {
    AudioObjectID id = Add(SimDeviceConfigMake("Tovan Audio Device", 2, 2));
    AudioDevice device;
    device.Init(id, true);
    char name[64];
    EXPECT_STREQ("Tovan Audio Device", device.GetName(name, sizeof name));
    char shorter[6];
    // Six bytes hold five letters and the closing zero.
    EXPECT_STREQ("Tovan", device.GetName(shorter, sizeof shorter));
    FailEvery(kSimFaultPropertyGet, id, kAudioDevicePropertyDeviceName);
    // Filled with letters first, so an empty string can only come from GetName ending the buffer
    // itself after the failed read.
    memset(name, 'x', sizeof name);
    EXPECT_STREQ("", device.GetName(name, sizeof name));
}

}  // namespace
