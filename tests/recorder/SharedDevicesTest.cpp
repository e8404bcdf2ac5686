// Leaving the system as it was found, across the handles of one process:
// every recorded device gets back the nominal rate that play-through may
// have changed, once its last recording stops; one handle at a time
// redirects the system output, and the others leave the default output
// alone at their stops.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SimWorld/SimWorld.h>

#include "support/FileTools.h"
#include "recorder/kesto.h"
#include "support/DeskWorld.h"
#include "support/EventRecorder.h"

namespace {

class SystemLeftAsFound : public ::testing::Test {
protected:
    void SetUp() override {
        mDesk.Build();
        SimDeviceConfig line = SimDeviceConfigMake("Line In", 2, 0);
        line.sampleRate = 48000;
        mLineIn = SimWorldAddDevice(&line);
        ASSERT_NE(0u, mLineIn);
        SimSignal sine = {};
        sine.kind = kSimSignalSine;
        sine.frequency = 441;
        sine.amplitude = 0.5;
        ASSERT_EQ(0, SimWorldSetInputSignal(mLineIn, &sine));
        ASSERT_EQ(0, SimWorldSetInputSignal(mDesk.headset, &sine));
        mFolder = filetest::MakeTempFolder("kesto-shared");
        mFirst = AudioDevCreate();
        mSecond = AudioDevCreate();
        ASSERT_NE(nullptr, mFirst);
        ASSERT_NE(nullptr, mSecond);
    }
    void TearDown() override {
        AudioDevDestroy(mFirst);
        AudioDevDestroy(mSecond);
        SimWorldReset();
        filetest::RemoveTree(mFolder);
    }

    tagAudioDevRecorderParam Param(const char* device, EventRecorder* events) {
        return WavRecord(EventRecorder::Callback, events, mFolder.c_str(), device);
    }
    void Run(double seconds) { RunWorld(seconds); }

    DeskWorld mDesk;
    AudioObjectID mLineIn = 0;
    std::string mFolder;
    AudioDevHandle mFirst = nullptr, mSecond = nullptr;
    EventRecorder mFirstEvents, mSecondEvents;
};

// Peak of the last `frames` frames of a decoded file.
int PeakOfLast(const std::vector<int16_t>& samples, size_t frames) {
    int peak = 0;
    size_t from = samples.size() > frames * 2 ? samples.size() - frames * 2 : 0;
    for (size_t i = from; i < samples.size(); ++i) peak = std::max(peak, abs(samples[i]));
    return peak;
}

}  // namespace

// Play-through sets the recorded device to the output's 44100 Hz; the stop
// gives it its own rate back: a line input, a headset (whose output side
// would change with it), and the loopback device when the output runs at
// another rate.
TEST_F(SystemLeftAsFound, RecordedDeviceGetsItsRateBack) {
    struct Case {
        const char* what;
        const char* device;  // null: the system output
        AudioObjectID* changed;
        AudioObjectID* outputAt48000;  // null: every output stays at 44100
    } cases[] = {
        {"line input", "Line In", &mLineIn, nullptr},
        {"headset", "USB Headset", &mDesk.headset, nullptr},
        {"loopback device", nullptr, &mDesk.loopback, &mDesk.output},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetNominalRate(mLineIn, 48000);
        SetNominalRate(mDesk.headset, 48000);
        SetNominalRate(mDesk.output, c.outputAt48000 ? 48000 : 44100);
        const Float64 before = NominalRate(*c.changed);
        const Float64 output = NominalRate(mDesk.output);
        ASSERT_NE(before, output);
        ASSERT_EQ(0, AudioDevSetDriverName(mFirst, "Tovan Audio Device"));
        tagAudioDevRecorderParam p = Param(c.device, &mFirstEvents);
        ASSERT_EQ(0, AudioDevStartRecord(mFirst, &p));
        EXPECT_EQ(output, NominalRate(*c.changed)) << "play-through matched the output's rate";
        Run(0.5);
        AudioDevStopRecord(mFirst);
        EXPECT_EQ(before, NominalRate(*c.changed));
        EXPECT_EQ(mDesk.output, DefaultOutput());
    }
    EXPECT_EQ(0u, mFirstEvents.Logs(2).size());
}

TEST_F(SystemLeftAsFound, RateComesBackWhenTheLastRecordingOfTheDeviceStops) {
    tagAudioDevRecorderParam a = Param("Line In", &mFirstEvents);
    tagAudioDevRecorderParam b = Param("Line In", &mSecondEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mFirst, &a));
    ASSERT_EQ(0, AudioDevStartRecord(mSecond, &b));
    Run(0.5);
    AudioDevStopRecord(mFirst);
    EXPECT_EQ(44100, NominalRate(mLineIn)) << "the second recording still runs at this rate";
    Run(0.5);
    AudioDevStopRecord(mSecond);
    EXPECT_EQ(48000, NominalRate(mLineIn));
    ASSERT_EQ(1u, mSecondEvents.Count(kAudioDevEventFileClosed));
    EXPECT_NEAR(1.0, filetest::Probe(mSecondEvents.Events(kAudioDevEventFileClosed)[0].text).duration, 0.05);
}

TEST_F(SystemLeftAsFound, UnpluggedDeviceHasNoRateToGetBack) {
    tagAudioDevRecorderParam p = Param("Line In", &mFirstEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mFirst, &p));
    Run(0.5);
    ASSERT_EQ(0, SimWorldRemoveDevice(mLineIn));
    SimWorldWaitIdle();  // the loss is noticed before the host's own stop
    AudioDevStopRecord(mFirst);
    // Only the loss is told: no rate could be given back to a device gone.
    EXPECT_EQ(std::vector<std::string>{"CAudioDevRecorder::DeviceLost the device \"Line In\" went away; the "
                                       "recording stops"},
              mFirstEvents.Logs(2));
    EXPECT_TRUE(mFirstEvents.HasError(kAudioDevErrDeviceLost));
    EXPECT_EQ(1u, mFirstEvents.Count(kAudioDevEventFileClosed));
}

// A second system-output recording would be undone by the first one's stop
// and then record silence: it is refused while the first runs, and its
// record is left as it was.
TEST_F(SystemLeftAsFound, SecondSystemOutputRecordingIsRefusedWhileAnotherRedirects) {
    ASSERT_EQ(0, AudioDevSetDriverName(mFirst, "Tovan Audio Device"));
    ASSERT_EQ(0, AudioDevSetDriverName(mSecond, "Tovan Audio Device"));
    tagAudioDevRecorderParam a = Param(nullptr, &mFirstEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mFirst, &a));
    tagAudioDevRecorderParam b = Param(nullptr, &mSecondEvents);
    b.szFileExt[0] = 0;
    b.nSampleRate = 1;
    EXPECT_EQ(kAudioDevErrBusy, AudioDevStartRecord(mSecond, &b));
    EXPECT_EQ(0, b.szFileExt[0]);
    EXPECT_EQ(1, b.nSampleRate);
    EXPECT_EQ(0u, mSecondEvents.Events().size());
    EXPECT_EQ(mDesk.loopback, DefaultOutput());
    Run(0.5);
    AudioDevStopRecord(mSecond);  // nothing ran: nothing to undo
    EXPECT_EQ(mDesk.loopback, DefaultOutput());
    AudioDevStopRecord(mFirst);
    EXPECT_EQ(mDesk.output, DefaultOutput());

    // Once the first has stopped, the second may redirect.
    tagAudioDevRecorderParam again = Param(nullptr, &mSecondEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mSecond, &again));
    EXPECT_EQ(mDesk.loopback, DefaultOutput());
    Run(0.5);
    AudioDevStopRecord(mSecond);
    EXPECT_EQ(mDesk.output, DefaultOutput());
    EXPECT_EQ(1u, mFirstEvents.Count(kAudioDevEventFileClosed));
    EXPECT_EQ(1u, mSecondEvents.Count(kAudioDevEventFileClosed));
}

// A microphone recording on another handle, started and stopped while the
// system output is redirected, leaves the default output on the loopback
// device: the redirecting recording keeps its sound.
TEST_F(SystemLeftAsFound, OtherHandlesStopLeavesTheRedirectionAlone) {
    ASSERT_EQ(0, AudioDevSetDriverName(mFirst, "Tovan Audio Device"));
    tagAudioDevRecorderParam a = Param(nullptr, &mFirstEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mFirst, &a));
    tagAudioDevRecorderParam b = Param("Built-in Microphone", &mSecondEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mSecond, &b));
    Run(0.5);
    AudioDevStopRecord(mSecond);
    EXPECT_EQ(mDesk.loopback, DefaultOutput());
    Run(1.0);
    AudioDevStopRecord(mFirst);
    EXPECT_EQ(mDesk.output, DefaultOutput());
    ASSERT_EQ(1u, mFirstEvents.Count(kAudioDevEventFileClosed));
    std::vector<int16_t> samples = filetest::Decode(mFirstEvents.Events(kAudioDevEventFileClosed)[0].text);
    EXPECT_NEAR(0.5 * 32767, PeakOfLast(samples, 22050), 0.02 * 32767) << "sound after the other stop";
}

// A handle that half-started a system-output recording (the output did not
// switch) and is destroyed without a stop gives up the redirection.
TEST_F(SystemLeftAsFound, DestroyedHalfStartedHandleGivesUpTheRedirection) {
    SimFault stuck = {kSimFaultDefaultOutputStuck, kSimAnyObject, kSimAnySelector, kSimAnyScope, 0, 0, 1};
    SimWorldAddFault(&stuck);
    ASSERT_EQ(0, AudioDevSetDriverName(mFirst, "Tovan Audio Device"));
    tagAudioDevRecorderParam a = Param(nullptr, &mFirstEvents);
    ASSERT_EQ(kAudioDevErrNotStarted, AudioDevStartRecord(mFirst, &a));
    AudioDevDestroy(mFirst);
    mFirst = AudioDevCreate();
    ASSERT_EQ(0, AudioDevSetDriverName(mSecond, "Tovan Audio Device"));
    tagAudioDevRecorderParam b = Param(nullptr, &mSecondEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mSecond, &b));
    EXPECT_EQ(mDesk.loopback, DefaultOutput());
    AudioDevStopRecord(mSecond);
    EXPECT_EQ(mDesk.output, DefaultOutput());
}

// Another process redirects the system output: the platform answers the
// switch to the loopback device, or the stop's giving back of the output,
// with kAudioDevicePermissionsError. The start is refused as busy with a
// line that says why and changes nothing; a stop leaves the output to the
// process that redirects, without an error.
TEST_F(SystemLeftAsFound, AnotherProcessRedirectingTheSystemOutput) {
    const AudioObjectPropertySelector output = kAudioHardwarePropertyDefaultOutputDevice;
    SimFault refused = {kSimFaultPropertySet, kAudioObjectSystemObject, output, kSimAnyScope,
                        kAudioDevicePermissionsError, 0, 1};
    ASSERT_EQ(0, AudioDevSetDriverName(mFirst, "Tovan Audio Device"));
    SimWorldAddFault(&refused);
    tagAudioDevRecorderParam a = Param(nullptr, &mFirstEvents);
    EXPECT_EQ(kAudioDevErrBusy, AudioDevStartRecord(mFirst, &a));
    std::vector<std::string> errors = mFirstEvents.Logs(2);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("another program records the system output")) << errors[0];
    EXPECT_EQ(mDesk.output, DefaultOutput());
    Run(0.5);
    EXPECT_EQ(0u, mFirstEvents.Count(kAudioDevEventFileCreated));
    // Nothing to undo, and the handle may record once the other is done.
    AudioDevStopRecord(mFirst);
    EXPECT_EQ(mDesk.output, DefaultOutput());
    ASSERT_EQ(0, AudioDevStartRecord(mFirst, &a));
    EXPECT_EQ(mDesk.loopback, DefaultOutput());
    AudioDevStopRecord(mFirst);
    EXPECT_EQ(mDesk.output, DefaultOutput());

    // A microphone recording whose stop finds the output redirected by
    // another process.
    tagAudioDevRecorderParam b = Param("Built-in Microphone", &mSecondEvents);
    ASSERT_EQ(0, AudioDevStartRecord(mSecond, &b));
    Run(0.5);
    SimWorldAddFault(&refused);
    AudioDevStopRecord(mSecond);
    EXPECT_TRUE(mSecondEvents.Logs(2).empty()) << mSecondEvents.Logs(2)[0];
    EXPECT_EQ(1u, mSecondEvents.Count(kAudioDevEventFileClosed));
}
