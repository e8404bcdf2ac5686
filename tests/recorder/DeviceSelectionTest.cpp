// Device listing and selection by name, on worlds the tests build.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <PublicUtility/CAException.h>
#include <SimWorld/SimWorld.h>

#include "recorder/CAudioDevRecorder.h"
#include "recorder/kesto.h"

namespace {

// Adds a device to the world and returns its ID. A 0 for in or out leaves that direction out, and
// an ID of 0 means that the device was not added.
AudioObjectID Add(const char* name, UInt32 in, UInt32 out) {
    SimDeviceConfig c = SimDeviceConfigMake(name, in, out);
    AudioObjectID id = SimWorldAddDevice(&c);
    EXPECT_NE(0u, id);
    return id;
}

// The world is reset before and after each test, so the devices a test adds are the whole system
// it sees. The handle goes before the world does.
class DeviceSelection : public ::testing::Test {
protected:
    void SetUp() override {
        SimWorldReset();
        mHandle = AudioDevCreate();
        ASSERT_NE(nullptr, mHandle);
    }
    void TearDown() override {
        AudioDevDestroy(mHandle);
        SimWorldReset();
    }
    // The count call builds the list that the name calls then read, so it has to come first. A
    // count of 0 or a negative error code gives an empty vector.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        int32_t n = AudioDevGetInputCount(mHandle);
        for (int32_t i = 0; i < n; ++i) names.push_back(AudioDevGetInputName(mHandle, i));
        return names;
    }
    AudioDevHandle mHandle = nullptr;
};

}  // namespace

// Of the five devices two remain: the output-only one drops out, and so do the headset and the
// loopback, which have both directions.
TEST_F(DeviceSelection, ListsInputOnlyDevicesInPlatformOrder) {
    Add("Built-in Output", 0, 2);
    Add("Built-in Microphone", 1, 0);
    Add("USB Headset", 1, 2);
    Add("Tovan Audio Device", 2, 2);
    Add("Line In", 2, 0);
    EXPECT_EQ((std::vector<std::string>{"Built-in Microphone", "Line In"}), Names());
    // A second call on an unchanged system gives the same list.
    EXPECT_EQ((std::vector<std::string>{"Built-in Microphone", "Line In"}), Names());
}

TEST_F(DeviceSelection, NameIndexBounds) {
    // Creating the handle does not build the list; the first count does.
    EXPECT_EQ(nullptr, AudioDevGetInputName(mHandle, 0)) << "no list built yet";
    Add("Mic", 1, 0);
    ASSERT_EQ(1, AudioDevGetInputCount(mHandle));
    EXPECT_STREQ("Mic", AudioDevGetInputName(mHandle, 0));
    EXPECT_EQ(nullptr, AudioDevGetInputName(mHandle, 1));
    EXPECT_EQ(nullptr, AudioDevGetInputName(mHandle, -1));
}

TEST_F(DeviceSelection, NoInputOnlyDevice) {
    Add("Built-in Output", 0, 2);
    Add("USB Headset", 1, 2);
    EXPECT_EQ(0, AudioDevGetInputCount(mHandle));
    EXPECT_EQ(nullptr, AudioDevGetInputName(mHandle, 0));
}

// The first nameless device could be recorded and the second could serve as loopback, so an empty
// name that matched a missing one would be caught by either lookup below.
TEST_F(DeviceSelection, DeviceWithoutNameIsListedEmptyAndMatchesNothing) {
    Add(nullptr, 1, 0);
    Add(nullptr, 2, 2);
    EXPECT_EQ((std::vector<std::string>{""}), Names());
    EXPECT_EQ(-1, AudioDevSetDriverName(mHandle, ""));
    EXPECT_EQ(0u, CAudioDevRecorder::FindInputDevice(""));
}

// The name mixes ASCII with two-byte and three-byte sequences and must come back byte for byte,
// both in the list and as a search key. The byte FF cannot occur in UTF-8.
TEST_F(DeviceSelection, NonAsciiNamesSurviveAsUtf8) {
    Add("Mikrofon \xC3\xA4\xE2\x82\xAC \xE6\x97\xA5", 1, 0);
    EXPECT_EQ((std::vector<std::string>{"Mikrofon \xC3\xA4\xE2\x82\xAC \xE6\x97\xA5"}), Names());
    EXPECT_NE(0u, CAudioDevRecorder::FindInputDevice("Mikrofon \xC3\xA4\xE2\x82\xAC \xE6\x97\xA5"));
    EXPECT_EQ(0u, CAudioDevRecorder::FindInputDevice("Mikrofon \xFF")) << "bytes that are not UTF-8 match nothing";
}

// Which device each selection rule picks among devices of every class.
TEST_F(DeviceSelection, SelectionRulesByStreamClass) {
    // The input-only device comes first among the three of the same name, so a loopback selection
    // that looked at the name alone would pick it and fail the test.
    AudioObjectID inOnly = Add("Same", 1, 0);
    AudioObjectID both1 = Add("Same", 2, 2);
    AudioObjectID both2 = Add("Same", 2, 2);
    Add("Out", 0, 2);
    AudioObjectID headset = Add("USB Headset", 1, 2);

    // The recorder class is used directly because DriverID shows which device was chosen, while
    // the exported call gives just a result.
    CAudioDevRecorder recorder;
    EXPECT_EQ(0, recorder.SetDriverName("Same"));
    EXPECT_EQ(both1, recorder.DriverID()) << "the first device with both directions wins";
    EXPECT_NE(both2, recorder.DriverID());
    EXPECT_EQ(inOnly, CAudioDevRecorder::FindInputDevice("Same")) << "any device with input streams, first wins";
    EXPECT_EQ(headset, CAudioDevRecorder::FindInputDevice("USB Headset"));
    EXPECT_EQ(0u, CAudioDevRecorder::FindInputDevice("Out")) << "an output-only device is never recorded";
    EXPECT_EQ(0u, CAudioDevRecorder::FindInputDevice(nullptr));
}

TEST_F(DeviceSelection, SetDriverNameRefusalsClearTheSelection) {
    Add("Built-in Microphone", 1, 0);
    AudioObjectID loopback = Add("Tovan Audio Device", 2, 2);
    struct Case {
        const char* name;
        int32_t result;
    } cases[] = {
        {"Tovan Audio Device", 0},
        {"tovan audio device", -1},      // letter case counts
        {"Tovan Audio Device ", -1},
        {"Built-in Microphone", -1},     // input-only devices are not loopback devices
        {"", -1},
        {nullptr, -1},
        {"Nothing like it", -1},
    };
    CAudioDevRecorder recorder;
    for (const Case& c : cases) {
        // A good selection is made before each case. Without it, a DriverID of 0 after a refusal
        // could be left from an earlier case and would not show that this refusal cleared
        // anything.
        ASSERT_EQ(0, recorder.SetDriverName("Tovan Audio Device"));
        ASSERT_EQ(loopback, recorder.DriverID());
        EXPECT_EQ(c.result, recorder.SetDriverName(c.name)) << (c.name ? c.name : "(null)");
        EXPECT_EQ(c.result == 0 ? loopback : 0u, recorder.DriverID()) << (c.name ? c.name : "(null)");
        EXPECT_EQ(c.result, AudioDevSetDriverName(mHandle, c.name));
    }
}

// A device that goes away while the list is being built: the platform error
// ends the operation with the platform code, and the names read so far stay.
TEST_F(DeviceSelection, DeviceVanishingMidEnumeration) {
    Add("First Mic", 1, 0);
    AudioObjectID second = Add("Second Mic", 1, 0);
    Add("Third Mic", 1, 0);

    // Reading the second device's name fails from here on, while the device itself stays in the
    // system's list.
    SimFault fault = {kSimFaultPropertyGet, second, kAudioObjectPropertyName, kSimAnyScope,
                      kAudioHardwareBadObjectError, 0, 0};
    int handle = SimWorldAddFault(&fault);
    // The walk meets the devices in the order they were added, so it has stored the first name
    // when the second fails and does not reach the third.
    EXPECT_EQ(kAudioDevErrPlatform, AudioDevGetInputCount(mHandle));
    EXPECT_STREQ("First Mic", AudioDevGetInputName(mHandle, 0));
    EXPECT_EQ(nullptr, AudioDevGetInputName(mHandle, 1));
    // Finding a named input device walks past it too and meets the same error.
    EXPECT_THROW(CAudioDevRecorder::FindInputDevice("Third Mic"), CAException);
    // The loopback selection reads only devices with both directions.
    EXPECT_EQ(-1, AudioDevSetDriverName(mHandle, "Third Mic"));
    // The two hits are the count and FindInputDevice. The loopback selection adds none, since it
    // does not read the names of these input-only devices.
    EXPECT_EQ(2u, SimWorldFaultHits(handle));

    SimWorldRemoveFault(handle);
    // The next count builds the list anew, so nothing of the failed attempt remains in it.
    EXPECT_EQ(3, AudioDevGetInputCount(mHandle));

    // Unplugged for real: the list simply no longer has it.
    ASSERT_EQ(0, SimWorldRemoveDevice(second));
    EXPECT_EQ((std::vector<std::string>{"First Mic", "Third Mic"}), Names());
}

// The calls that return a status refuse a null handle with the parameter error, and the name
// lookup gives null. Stop and destroy have no result, so for them the check is that they return at
// all.
TEST(Exports, NullHandle) {
    tagAudioDevRecorderParam param = {};
    EXPECT_EQ(kAudioDevErrParam, AudioDevGetInputCount(nullptr));
    EXPECT_EQ(nullptr, AudioDevGetInputName(nullptr, 0));
    EXPECT_EQ(kAudioDevErrParam, AudioDevSetDriverName(nullptr, "Tovan Audio Device"));
    EXPECT_EQ(kAudioDevErrParam, AudioDevStartRecord(nullptr, &param));
    EXPECT_EQ(kAudioDevErrParam, AudioDevSetVolume(nullptr, 100));
    EXPECT_EQ(kAudioDevErrParam, AudioDevGetVolume(nullptr));
    AudioDevStopRecord(nullptr);
    AudioDevDestroy(nullptr);
}
