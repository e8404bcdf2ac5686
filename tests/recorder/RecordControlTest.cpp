// Recording control through the exported interface, on stepped worlds the
// tests build: the record's corrections and refusals, the two branches, the
// default output's switch and restoration, the play-through output, the
// data-source restart, the volume table, and what the user hears.
#include <math.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>

#include "support/FileTools.h"
#include "recorder/kesto.h"
#include "support/DeskWorld.h"
#include "support/EventRecorder.h"

namespace {

// Reads a device's mute control in one scope; 1 means muted. Reading a control the device lacks
// counts as a test failure, so callers ask just for those that exist.
UInt32 Mute(AudioObjectID id, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = {kAudioDevicePropertyMute, scope, kAudioObjectPropertyElementMaster};
    UInt32 value = 0;
    UInt32 size = sizeof value;
    EXPECT_EQ(0, AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &value));
    return value;
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// A stepped world like a desk's: microphone, output, headset and the loopback.
class RecordControl : public ::testing::Test {
protected:
    void SetUp() override {
        mDesk.Build();
        mFolder = filetest::MakeTempFolder("kesto-record");
        mMic = mDesk.mic;
        mOutput = mDesk.output;
        mSpeakers = mDesk.speakers;
        mHeadset = mDesk.headset;
        mLoopback = mDesk.loopback;

        mHandle = AudioDevCreate();
        ASSERT_NE(nullptr, mHandle);
    }
    // The order matters: destroying the handle ends a recording that a failed test left running,
    // which still needs the world and the folder. mHandle is null when the test has destroyed it
    // itself.
    void TearDown() override {
        if (mHandle != nullptr) AudioDevDestroy(mHandle);
        SimWorldReset();
        filetest::RemoveTree(mFolder);
    }

    tagAudioDevRecorderParam Param(const char* device, const char* ext = "wav") {
        tagAudioDevRecorderParam p = {};
        p.pfnCallback = EventRecorder::Callback;
        p.pUserData = &mEvents;
        p.pszFolder = mFolder.c_str();
        p.pszDeviceName = device;
        memcpy(p.szFileExt, ext, strlen(ext) + 1 > 4 ? 4 : strlen(ext) + 1);
        p.nSampleRate = 44100;
        p.nBitRate = 128;
        return p;
    }
    // Advances the world in steps well inside the queue's second of blocks,
    // letting the encoder take every block after each step.
    void Run(double seconds) { RunWorld(seconds); }

    // Holds the IDs that SetUp copies into the members below, where the tests reach them by
    // shorter names.
    DeskWorld mDesk;
    std::string mFolder;
    AudioObjectID mMic = 0, mOutput = 0, mSpeakers = 0, mHeadset = 0, mLoopback = 0;
    AudioDevHandle mHandle = nullptr;
    EventRecorder mEvents;
};

}  // namespace

TEST_F(RecordControl, RecordCorrectionsWrittenIntoTheHostsRecord) {
    // The second and third rows stand on the limits, 8000 to 48000 for the rate and 8 to 320 for
    // the bit rate, and stay as they are. One step outside, as with 48001 and 321, the values
    // become 44100 and 192.
    struct Case {
        const char* ext;
        int32_t rate, bitRate;
        const char* wantExt;
        int32_t wantRate, wantBitRate;
    } cases[] = {
        {"", 7999, 7, "m4a", 44100, 192},
        {"wav", 8000, 8, "wav", 8000, 8},
        {"wav", 48000, 320, "wav", 48000, 320},
        {"wav", 48001, 321, "wav", 44100, 192},
        {"wav", -1, -5, "wav", 44100, 192},
    };
    for (const Case& c : cases) {
        tagAudioDevRecorderParam p = Param("Built-in Microphone", c.ext);
        p.pszFolder = nullptr;  // audio-data events only
        p.nSampleRate = c.rate;
        p.nBitRate = c.bitRate;
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p)) << c.rate;
        // The start writes the values it works with back into the host's own record, so p is read
        // here and not the recorder.
        EXPECT_STREQ(c.wantExt, p.szFileExt);
        EXPECT_EQ(c.wantRate, p.nSampleRate);
        EXPECT_EQ(c.wantBitRate, p.nBitRate);
        AudioDevStopRecord(mHandle);
    }
    // An empty extension records M4A files.
    tagAudioDevRecorderParam p = Param("Built-in Microphone", "");
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    Run(1.0);
    AudioDevStopRecord(mHandle);
    // The starts in the loop had no folder and made no files, so this is the first file the test
    // closes.
    ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    std::string path = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    EXPECT_EQ(".m4a", path.substr(path.size() - 4));
    EXPECT_EQ("aac", filetest::Probe(path).codec);
}

// The host may release its record and strings as soon as the start
// returns: the recording works on the recorder's own copies (under ASan a
// kept pointer would read freed memory).
TEST_F(RecordControl, HostsRecordAndStringsMayGoRightAfterTheStart) {
    // The strings and the record live on the heap so that they can be freed between the start and
    // the first block of audio.
    std::string* folder = new std::string(mFolder);
    std::string* device = new std::string("Built-in Microphone");
    tagAudioDevRecorderParam* p = new tagAudioDevRecorderParam(Param(nullptr));
    p->pszFolder = folder->c_str();
    p->pszDeviceName = device->c_str();
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, p));
    delete p;
    delete folder;
    delete device;
    Run(1.0);
    AudioDevStopRecord(mHandle);
    ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    std::string path = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    // The folder string was freed before the world ran, yet the file lies in the right place, so
    // the path came from a copy.
    EXPECT_EQ(mFolder + "/", path.substr(0, mFolder.size() + 1));
    EXPECT_NEAR(1.0, filetest::Probe(path).duration, 0.05);
}

TEST_F(RecordControl, RefusedRecordsAreLeftUnchanged) {
    EXPECT_EQ(kAudioDevErrParam, AudioDevStartRecord(mHandle, nullptr));
    tagAudioDevRecorderParam noCallback = Param("Built-in Microphone", "");
    noCallback.pfnCallback = nullptr;
    // A rate of 1 and an empty extension would both be corrected by an accepted start. Finding
    // them unchanged shows that the refusal comes before the corrections.
    noCallback.nSampleRate = 1;
    EXPECT_EQ(kAudioDevErrParam, AudioDevStartRecord(mHandle, &noCallback));
    EXPECT_EQ(0, noCallback.szFileExt[0]);
    EXPECT_EQ(1, noCallback.nSampleRate);

    // The system output without a selected loopback device.
    tagAudioDevRecorderParam system = Param(nullptr, "");
    // 999 lies above the limit of 320 and would turn into 192 if the record were corrected before
    // the missing loopback is noticed.
    system.nBitRate = 999;
    EXPECT_EQ(kAudioDevErrParam, AudioDevStartRecord(mHandle, &system));
    EXPECT_EQ(0, system.szFileExt[0]);
    EXPECT_EQ(999, system.nBitRate);
    EXPECT_EQ(mOutput, DefaultOutput());
}

TEST_F(RecordControl, NamedDeviceRecordingKeepsTheOutputAndClearsTheLoopbackSelection) {
    // Selected so that the start with a named device has a selection to clear; the last check of
    // this test depends on it.
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param("Built-in Microphone");
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    EXPECT_EQ(mOutput, DefaultOutput());
    Run(1.0);
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mOutput, DefaultOutput());
    EXPECT_EQ(1u, mEvents.Count(kAudioDevEventFileCreated));
    EXPECT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    // Play-through ran to the output even for a microphone.
    EXPECT_EQ(1u, CountContaining(mEvents.Logs(1), "AudioThruEngine::SetDevices input: " +
                                                       std::to_string(mMic) + "  output: " + std::to_string(mOutput)));

    // A null device name is good only while a loopback is selected, so the parameter error shows
    // that the selection is gone.
    tagAudioDevRecorderParam system = Param(nullptr);
    EXPECT_EQ(kAudioDevErrParam, AudioDevStartRecord(mHandle, &system)) << "the named start cleared the selection";
}

// What switches the default output is the null device name, not the device recorded: the same
// loopback asked for by name is treated like a microphone.
TEST_F(RecordControl, RecordingTheLoopbackByNameDoesNotSwitchTheOutput) {
    tagAudioDevRecorderParam p = Param("Tovan Audio Device");
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    EXPECT_EQ(mOutput, DefaultOutput());
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mOutput, DefaultOutput());
}

TEST_F(RecordControl, SystemOutputSwitchesUnmutesAndRestores) {
    // The desk's loopback starts out muted, without which the unmute checked below would prove
    // nothing.
    ASSERT_EQ(1u, Mute(mLoopback, kAudioDevicePropertyScopeOutput));
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr);
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    // While the system output is recorded the loopback is the default output, so that what
    // applications play arrives at its input.
    EXPECT_EQ(mLoopback, DefaultOutput());
    EXPECT_EQ(0u, Mute(mLoopback, kAudioDevicePropertyScopeOutput));
    EXPECT_EQ(0u, Mute(mLoopback, kAudioDevicePropertyScopeInput));
    Run(2.0);
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mOutput, DefaultOutput());
    ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    std::string path = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    filetest::ProbeInfo info = filetest::Probe(path);
    EXPECT_TRUE(info.ok);
    EXPECT_NEAR(2.0, info.duration, 0.1);

    // The device list is logged at the start, one line per device.
    EXPECT_EQ(5u, CountContaining(mEvents.Logs(1), "CAudioDevRecorder::StartRecord DeviceID: "));
    EXPECT_EQ(1u, CountContaining(mEvents.Logs(1), "DeviceName: Tovan Audio Device"));
}

// The recorder's own trace lines of a start, byte for byte: every device
// with its name in Mac Roman ('?' where a character has none, empty without
// a name), the chosen output and the recorded device.
TEST_F(RecordControl, StartTraceLines) {
    // In Mac Roman the accented letter is the single byte 8E, while the last character has no
    // place there and becomes a question mark. The expected line therefore ends in "Caf\x8E ?".
    SimDeviceConfig cafe = SimDeviceConfigMake("Caf\xC3\xA9 \xE6\x97\xA5", 1, 0);
    AudioObjectID cafeID = SimWorldAddDevice(&cafe);
    SimDeviceConfig nameless = SimDeviceConfigMake(nullptr, 0, 2);
    AudioObjectID namelessID = SimWorldAddDevice(&nameless);
    tagAudioDevRecorderParam p = Param("Built-in Microphone");
    p.pszFolder = nullptr;
    // No world time passes between start and stop, as the lines wanted here come from those two
    // calls alone.
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    AudioDevStopRecord(mHandle);
    auto id = [](AudioObjectID d) { return std::to_string(d); };
    // The devices stand in the order they were added to the world: first the five of the desk,
    // then the two of this test.
    std::vector<std::string> want = {
        "CAudioDevRecorder::StartRecord DeviceID: " + id(mMic) + "  DeviceName: Built-in Microphone",
        "CAudioDevRecorder::StartRecord DeviceID: " + id(mOutput) + "  DeviceName: Built-in Output",
        "CAudioDevRecorder::StartRecord DeviceID: " + id(mSpeakers) + "  DeviceName: External Speakers",
        "CAudioDevRecorder::StartRecord DeviceID: " + id(mHeadset) + "  DeviceName: USB Headset",
        "CAudioDevRecorder::StartRecord DeviceID: " + id(mLoopback) + "  DeviceName: Tovan Audio Device",
        "CAudioDevRecorder::StartRecord DeviceID: " + id(cafeID) + "  DeviceName: Caf\x8E ?",
        "CAudioDevRecorder::StartRecord DeviceID: " + id(namelessID) + "  DeviceName: ",
        "CAudioDevRecorder::InitPlayDevice mPlayID: " + id(mOutput) + "  PrevOutputID: " + id(mOutput),
        "CAudioDevRecorder::StartRecordInput PlayID: " + id(mOutput) + "  idInput: " + id(mMic),
        // The stop chooses the output again.
        "CAudioDevRecorder::InitPlayDevice mPlayID: " + id(mOutput) + "  PrevOutputID: " + id(mOutput),
    };
    // The prefix has 19 characters. Filtering by it keeps the lines of other classes, such as
    // those of AudioThruEngine, out of the comparison.
    std::vector<std::string> got;
    for (const std::string& line : mEvents.Logs(1))
        if (line.compare(0, 19, "CAudioDevRecorder::") == 0) got.push_back(line);
    EXPECT_EQ(want, got);
}

// Mute states the start leaves alone: a loopback device with only an output
// mute control, and one whose controls cannot be set. The start goes on.
TEST_F(RecordControl, LoopbackMuteLeftAloneWithoutBothControlsOrWhenNotSettable) {
    struct Case {
        const char* name;
        int hasInputMute;
        int settable;
    } cases[] = {
        {"Output Mute Only", 0, 1},
        {"Fixed Mutes", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDeviceConfig loop = SimDeviceConfigMake(c.name, 2, 2);
        loop.loopback = 1;
        loop.hasOutputMute = 1;
        loop.hasInputMute = c.hasInputMute;
        loop.muteSettable = c.settable;
        // Both mutes start at 1, so a start that changed one of them would show up as a 0 below.
        loop.outputMute = 1;
        loop.inputMute = 1;
        AudioObjectID other = SimWorldAddDevice(&loop);
        ASSERT_EQ(0, AudioDevSetDriverName(mHandle, c.name));
        tagAudioDevRecorderParam p = Param(nullptr);
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
        EXPECT_EQ(1u, Mute(other, kAudioDevicePropertyScopeOutput));
        // The first case has no input mute control, and Mute would report a failure if it were
        // asked for one.
        if (c.hasInputMute) {
            EXPECT_EQ(1u, Mute(other, kAudioDevicePropertyScopeInput));
        }
        // Leaving the mutes alone does not stop the start: the default output still moves to this
        // loopback.
        EXPECT_EQ(other, DefaultOutput());
        AudioDevStopRecord(mHandle);
        EXPECT_EQ(mOutput, DefaultOutput());
    }
}

TEST_F(RecordControl, DefaultOutputRefusingTheSwitch) {
    // From here on the default output stays where it is, whatever is asked for.
    SimFault stuck = {kSimFaultDefaultOutputStuck, kSimAnyObject, kSimAnySelector, kSimAnyScope, 0, 0, 0};
    SimWorldAddFault(&stuck);
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr);
    // The start sees that the loopback did not become the default and gives up before a file is
    // created.
    EXPECT_EQ(kAudioDevErrNotStarted, AudioDevStartRecord(mHandle, &p));
    EXPECT_EQ(mOutput, DefaultOutput());
    EXPECT_EQ(0u, mEvents.Count(kAudioDevEventFileCreated));
    // The fault goes before the stop, so that the stop can set the default output again.
    SimWorldClearFaults();
    AudioDevStopRecord(mHandle);  // half-started: sets the output chosen at the start
    EXPECT_EQ(mOutput, DefaultOutput());
}

TEST_F(RecordControl, UnknownDeviceNameHalfStarts) {
    // The speakers, and not the desk's usual output, are the default here, so the check after the
    // stop can tell the remembered output from the usual one.
    SetDefaultOutput(mSpeakers);
    tagAudioDevRecorderParam p = Param("No Such Device");
    // The output is chosen before the device is looked up by name. A name that matches nothing
    // therefore leaves that choice behind, which makes this a half-start and the stop below
    // meaningful.
    EXPECT_EQ(kAudioDevErrNotStarted, AudioDevStartRecord(mHandle, &p));
    EXPECT_EQ(1u, CountContaining(mEvents.Logs(1), "CAudioDevRecorder::InitPlayDevice mPlayID: " +
                                                       std::to_string(mSpeakers)));
    SetDefaultOutput(mOutput);  // the user changes the output meanwhile
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mSpeakers, DefaultOutput()) << "the stop sets the output chosen at the start";
    // A start after the half-start works as usual.
    tagAudioDevRecorderParam q = Param("Built-in Microphone");
    // A start that still counted the half-started one as running would answer busy here.
    EXPECT_EQ(0, AudioDevStartRecord(mHandle, &q));
    AudioDevStopRecord(mHandle);
}

// A file type that the capture refuses, after the output was switched and
// play-through started: the start fails and leaves nothing running, so that
// the next start is not refused as busy and no stop is needed.
TEST_F(RecordControl, CaptureStartRefusedLeavesNothingRunning) {
    // Null takes the branch that switches the default output, and the name takes the branch that
    // leaves it alone; both have to undo what they began.
    const char* devices[] = {nullptr, "Built-in Microphone"};
    for (const char* device : devices) {
        SCOPED_TRACE(device ? device : "system output");
        ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
        tagAudioDevRecorderParam p = Param(device, "ogg");
        EXPECT_EQ(kAudioDevErrParam, AudioDevStartRecord(mHandle, &p));
        EXPECT_EQ(mOutput, DefaultOutput());
        // Selected again so that the second start does not depend on what the refused one left of
        // the selection.
        ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
        tagAudioDevRecorderParam q = Param(device, "wav");
        // Nothing was stopped in between, so this start succeeds only if the refused one has
        // cleaned up after itself.
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &q));
        Run(0.5);
        AudioDevStopRecord(mHandle);
        EXPECT_EQ(mOutput, DefaultOutput());
    }
    // One file per device, from the second starts; the refused ones closed none.
    EXPECT_EQ(2u, mEvents.Count(kAudioDevEventFileClosed));
    EXPECT_EQ(0u, CountContaining(mEvents.Logs(2), "platform error"));
}

// The devices cannot be read while the stop re-chooses the output (and,
// in the second case, already when a data-source change re-chose it): the
// output chosen before becomes the default again, the recording is
// finished, and each failure is a level-2 line.
TEST_F(RecordControl, StopWithUnreadableDeviceListStillRestoresTheOutput) {
    for (bool dataSourceChange : {false, true}) {
        SCOPED_TRACE(dataSourceChange ? "after a failed play-through restart" : "at the stop only");
        // The handle and the recorder of events serve both rounds, so the events are cleared to
        // let the counts below hold for one round.
        mEvents.Clear();
        ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
        tagAudioDevRecorderParam p = Param(nullptr);
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
        Run(0.5);
        // Confirms that the output really was switched, without which the restoration at the end
        // would show nothing.
        ASSERT_EQ(mLoopback, DefaultOutput());
        // Reading the system's list of devices fails from now on; the recording itself does not
        // need the list to go on.
        SimFault fault = {kSimFaultPropertyGet, kAudioObjectSystemObject, kAudioHardwarePropertyDevices,
                          kSimAnyScope, kAudioHardwareUnspecifiedError, 0, 0};
        int handle = SimWorldAddFault(&fault);
        if (dataSourceChange) {
            // The built-in output is the one play-through uses here, so the change of its data
            // source makes the recorder choose again, and that choice fails on the list.
            ASSERT_EQ(0, SimWorldSetDataSource(mOutput, kSimDataSourceHeadphones));
            SimWorldWaitIdle();
            EXPECT_EQ(1u, CountContaining(mEvents.Logs(2), "CAudioDevRecorder::ResetPlayer platform error: "));
        }
        AudioDevStopRecord(mHandle);
        // Makes sure that the fault was really met; otherwise the test would pass without covering
        // anything.
        EXPECT_GT(SimWorldFaultHits(handle), 0u);
        SimWorldClearFaults();
        EXPECT_EQ(mOutput, DefaultOutput());
        EXPECT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
        // One line from the stop in both rounds. The failure after the data-source change has its
        // own line under ResetPlayer and is not counted here.
        EXPECT_EQ(1u, CountContaining(mEvents.Logs(2), "CAudioDevRecorder::StopRecord platform error: "));
    }
}

TEST_F(RecordControl, StopWithoutStartChangesNothing) {
    // The headset differs from the output a desk starts with, so a stop that restored something of
    // its own choosing would be noticed.
    SetDefaultOutput(mHeadset);
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mHeadset, DefaultOutput());
    EXPECT_EQ(0u, mEvents.Events().size());
}

// Which output play-through uses, and what the stop leaves as the default.
TEST_F(RecordControl, PlayThroughOutputChoice) {
    struct Case {
        const char* what;
        // Pointers to the fixture's members, so that the table names devices and each case reads
        // their IDs when it runs.
        AudioObjectID* defaultBefore;
        AudioObjectID* wantPlay;
    } cases[] = {
        {"a headset with input and output plays", &mHeadset, &mHeadset},
        {"the loopback as default falls back to the first output-only device", &mLoopback, &mOutput},
        {"an output-only device plays", &mSpeakers, &mSpeakers},
    };
    for (const Case& c : cases) {
        mEvents.Clear();
        SetDefaultOutput(*c.defaultBefore);
        ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
        tagAudioDevRecorderParam p = Param(nullptr);
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p)) << c.what;
        // The line names both ends of play-through, the chosen output and the loopback as input,
        // so one search checks the pair.
        EXPECT_EQ(1u, CountContaining(mEvents.Logs(1), "CAudioDevRecorder::StartRecordInput PlayID: " +
                                                           std::to_string(*c.wantPlay) + "  idInput: " +
                                                           std::to_string(mLoopback)))
            << c.what;
        AudioDevStopRecord(mHandle);
        // The stop makes the output that played the default, not the one that was default before.
        // In the second case the loopback was default at first, and the built-in output is default
        // afterwards.
        EXPECT_EQ(*c.wantPlay, DefaultOutput()) << c.what;
    }
}

// The previous output goes away mid-recording, with and without the
// data-source listener on it: play-through goes on to the first
// output-only device left, at the same gain; the stop makes that device
// the default output, and removing the listener of a gone device is no
// error.
class PreviousOutputUnplugged : public RecordControl, public ::testing::WithParamInterface<bool> {};

// The peak of the last `frames` frames a device played (kept since
// SimWorldCaptureOutput), over its two channels.
float PeakPlayedLast(AudioObjectID device, UInt32 frames) {
    std::vector<float> played(2 * 44100 * 4);
    const UInt32 kept = std::min<UInt32>(SimWorldReadOutput(device, played.data(), 44100 * 4, nullptr), 44100 * 4);
    float peak = 0;
    for (UInt32 i = kept > frames ? 2 * (kept - frames) : 0; i < 2 * kept; ++i) peak = std::max(peak, fabsf(played[i]));
    return peak;
}

TEST_P(PreviousOutputUnplugged, PlayThroughGoesOnToTheFirstOutputOnlyDevice) {
    const bool withDataSource = GetParam();  // the built-in output has one, the speakers not
    AudioObjectID unplugged = withDataSource ? mOutput : mSpeakers;
    AudioObjectID wantDefault = withDataSource ? mSpeakers : mOutput;
    SetDefaultOutput(unplugged);
    ASSERT_EQ(0, SimWorldCaptureOutput(wantDefault, 44100 * 4));
    ASSERT_EQ(0, AudioDevSetVolume(mHandle, 100));  // gain tan(0.5)
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr);
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    Run(0.5);
    EXPECT_EQ(0.0f, PeakPlayedLast(wantDefault, 11025)) << "plays through to the previous output first";
    ASSERT_EQ(0, SimWorldRemoveDevice(unplugged));
    Run(0.5);
    // The system's 0.5 tone, played through at the gain.
    EXPECT_NEAR(0.5 * tan(0.5), PeakPlayedLast(wantDefault, 11025), 0.01);
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(wantDefault, DefaultOutput());
    EXPECT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    EXPECT_EQ(0u, CountContaining(mEvents.Logs(2), "CAudioDevRecorder::"));
}

INSTANTIATE_TEST_SUITE_P(RecordControl, PreviousOutputUnplugged, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The names replace the plain 0 and 1 in the test's name, so a
                             // failure tells which of the two devices was unplugged.
                             return info.param ? "WithDataSourceListener" : "WithoutDataSourceListener";
                         });

// A recorded device that goes away ends the recording at once, without the
// host: the line says which device, event 3 says -11, the file is finished
// with what was recorded, and the default output is back before the host's
// own stop (which then has nothing to do).
TEST_F(RecordControl, RecordedDeviceUnpluggedMidRecording) {
    struct Case {
        const char* device;  // null: the system output through the loopback
        const char* name;
        AudioObjectID DeskWorld::*unplugged;
    } cases[] = {
        {"Built-in Microphone", "Built-in Microphone", &DeskWorld::mic},
        {nullptr, "Tovan Audio Device", &DeskWorld::loopback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mEvents.Clear();
        if (c.device == nullptr) {
            ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
        }
        tagAudioDevRecorderParam p = Param(c.device);
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
        Run(0.5);
        ASSERT_EQ(0u, mEvents.Count(kAudioDevEventFileClosed));
        ASSERT_EQ(0, SimWorldRemoveDevice(mDesk.*c.unplugged));
        ASSERT_TRUE(mEvents.WaitFor(kAudioDevEventFileClosed, 1));
        SimWorldWaitIdle();
        EXPECT_EQ(mOutput, DefaultOutput()) << "given back by the library's own stop";
        EXPECT_EQ("0 2x" + std::to_string(mEvents.Count(kAudioDevEventAudioData)) + " 3(-11) 1", mEvents.Sequence());
        EXPECT_EQ(1u, CountContaining(mEvents.Logs(2), "CAudioDevRecorder::DeviceLost the device \"" +
                                                           std::string(c.name) + "\" went away"))
            << ::testing::PrintToString(mEvents.Logs(2));
        Run(0.5);
        AudioDevStopRecord(mHandle);
        ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
        filetest::ProbeInfo info = filetest::Probe(mEvents.Events(kAudioDevEventFileClosed)[0].text);
        EXPECT_TRUE(info.ok);
        EXPECT_NEAR(0.5, info.duration, 0.05);
        EXPECT_EQ(mOutput, DefaultOutput());
        // The next recording is not stopped by the first one's loss.
        tagAudioDevRecorderParam next = Param("USB Headset");
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &next));
        Run(0.5);
        AudioDevStopRecord(mHandle);
        EXPECT_EQ(1u, mEvents.Count(kAudioDevEventError));
        ASSERT_EQ(2u, mEvents.Count(kAudioDevEventFileClosed));
        EXPECT_NEAR(0.5, filetest::Probe(mEvents.Events(kAudioDevEventFileClosed)[1].text).duration, 0.05);
    }
}

TEST_F(RecordControl, SecondStartIsRefusedAndTheRunningRecordingGoesOn) {
    tagAudioDevRecorderParam p = Param("Built-in Microphone");
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    tagAudioDevRecorderParam again = Param("USB Headset", "");
    // The rate of 5 and the empty extension would be corrected by an accepted start; they show
    // below that the refused one did not touch the record.
    again.nSampleRate = 5;
    EXPECT_EQ(kAudioDevErrBusy, AudioDevStartRecord(mHandle, &again));
    EXPECT_EQ(0, again.szFileExt[0]);
    EXPECT_EQ(5, again.nSampleRate);
    Run(1.0);
    AudioDevStopRecord(mHandle);
    // One closed file in all: the refused start neither ended the running recording nor made a
    // file of its own.
    EXPECT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
}

TEST_F(RecordControl, SecondStartIsRefusedWithoutPlayThroughToo) {
    // No output-only device and the loopback as the default: no play-through.
    ASSERT_EQ(0, SimWorldRemoveDevice(mOutput));
    // The headset is still there and can play, but the fallback takes output-only devices, so with
    // both of those gone no output is chosen.
    ASSERT_EQ(0, SimWorldRemoveDevice(mSpeakers));
    SetDefaultOutput(mLoopback);
    tagAudioDevRecorderParam p = Param("Built-in Microphone");
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    tagAudioDevRecorderParam again = Param("USB Headset");
    // The refusal has to rest on the recording itself. A check that asked whether play-through is
    // running would let this second start through.
    EXPECT_EQ(kAudioDevErrBusy, AudioDevStartRecord(mHandle, &again));
    Run(0.5);
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mLoopback, DefaultOutput()) << "no output chosen: the default is left alone";
    EXPECT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
}

TEST_F(RecordControl, DestroyWhileRecordingStopsFirst) {
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr);
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    Run(1.0);
    AudioDevDestroy(mHandle);
    // Keeps TearDown from destroying the same handle a second time.
    mHandle = nullptr;
    EXPECT_EQ(mOutput, DefaultOutput());
    ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    // A file that can be read back shows that destroying the handle finished the recording
    // properly, as a stop does.
    EXPECT_TRUE(filetest::Probe(mEvents.Events(kAudioDevEventFileClosed)[0].text).ok);
    Run(0.5);  // nothing of the freed recorder runs any more
}

TEST_F(RecordControl, DataSourceChangeRestartsPlayThroughOnce) {
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr);
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    Run(0.2);
    // SetDevices logs this once for each time play-through is set up, so the count of these lines
    // is one for the start plus one for each restart.
    const std::string thru = "AudioThruEngine::SetDevices input: ";
    EXPECT_EQ(1u, CountContaining(mEvents.Logs(1), thru));
    // One notification holding the data source among other changes.
    AudioObjectPropertyAddress changed[] = {
        {kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, 0},
        {kAudioDevicePropertyDataSource, kAudioDevicePropertyScopeOutput, 0},
        {kAudioDevicePropertyDataSource, kAudioDevicePropertyScopeOutput, 0},
    };
    ASSERT_EQ(0, SimWorldNotify(mOutput, 3, changed));
    // The restart follows the notification on another thread, so the lines may be counted only
    // once the world is idle.
    SimWorldWaitIdle();
    // Two of the three addresses name the data source, yet the count rises from 1 to 2 and not to
    // 3: the notification is answered once as a whole.
    EXPECT_EQ(2u, CountContaining(mEvents.Logs(1), thru));
    ASSERT_EQ(0, SimWorldSetDataSource(mOutput, kSimDataSourceHeadphones));
    SimWorldWaitIdle();
    // A real change of the data source brings one more restart, from 2 to 3.
    EXPECT_EQ(3u, CountContaining(mEvents.Logs(1), thru));
    Run(0.5);
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mOutput, DefaultOutput());
    // After the stop the listener is gone.
    ASSERT_EQ(0, SimWorldSetDataSource(mOutput, kSimDataSourceInternalSpeaker));
    SimWorldWaitIdle();
    // Still 3: a change after the stop no longer reaches the recorder.
    EXPECT_EQ(3u, CountContaining(mEvents.Logs(1), thru));
}

TEST_F(RecordControl, DataSourceChangeWithoutPlayThroughChangesNothing) {
    // The previous output is the loopback itself and no output-only device
    // is left: the recording runs without play-through.
    ASSERT_EQ(0, SimWorldRemoveDevice(mOutput));
    ASSERT_EQ(0, SimWorldRemoveDevice(mSpeakers));
    SetDefaultOutput(mLoopback);
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr);
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    // No line of SetDevices at all shows that the start did without play-through and did not fail
    // for it.
    EXPECT_EQ(0u, CountContaining(mEvents.Logs(1), "AudioThruEngine::SetDevices"));
    // All events are counted, not just the restarts, so even a log line about the change would be
    // noticed.
    size_t before = mEvents.Events().size();
    ASSERT_EQ(0, SimWorldSetDataSource(mLoopback, kSimDataSourceHeadphones));
    SimWorldWaitIdle();
    EXPECT_EQ(before, mEvents.Events().size());
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mLoopback, DefaultOutput());
}

TEST_F(RecordControl, PlatformErrorOnTheNotificationThreadIsContained) {
    ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr);
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
    Run(0.2);
    // The device list cannot be read while play-through is re-chosen.
    SimFault fault = {kSimFaultPropertyGet, kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kSimAnyScope,
                      kAudioHardwareUnspecifiedError, 0, 1};
    SimWorldAddFault(&fault);
    ASSERT_EQ(0, SimWorldSetDataSource(mOutput, kSimDataSourceHeadphones));
    SimWorldWaitIdle();
    // The error is caught on the thread that brought the notification and becomes one error line;
    // let through, it would end the whole process.
    EXPECT_EQ(1u, CountContaining(mEvents.Logs(2), "CAudioDevRecorder::ResetPlayer platform error"));
    Run(0.5);  // the capture goes on
    AudioDevStopRecord(mHandle);
    EXPECT_EQ(mOutput, DefaultOutput());
    ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    // 0.2 seconds before the failed restart and 0.5 after it make 0.7, so the capture lost nothing
    // while play-through was being chosen again.
    EXPECT_NEAR(0.7, filetest::Probe(mEvents.Events(kAudioDevEventFileClosed)[0].text).duration, 0.05);
}

TEST_F(RecordControl, SeveralHandlesRecordDifferentDevicesAtOnce) {
    AudioDevHandle second = AudioDevCreate();
    EventRecorder secondEvents;
    tagAudioDevRecorderParam a = Param("Built-in Microphone");
    tagAudioDevRecorderParam b = Param("USB Headset");
    // Each handle gets its own recorder of events and its own folder, so a file that went to the
    // wrong recording would upset the counts.
    b.pUserData = &secondEvents;
    std::string otherFolder = filetest::MakeTempFolder("kesto-record-b");
    b.pszFolder = otherFolder.c_str();
    ASSERT_EQ(0, AudioDevStartRecord(mHandle, &a));
    ASSERT_EQ(0, AudioDevStartRecord(second, &b));
    Run(1.0);
    // The second handle stops after 1.0 seconds and the first runs on to 1.5. The two lengths
    // below show that one stop does not end the other's recording.
    AudioDevStopRecord(second);
    Run(0.5);
    AudioDevStopRecord(mHandle);
    AudioDevDestroy(second);
    ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
    ASSERT_EQ(1u, secondEvents.Count(kAudioDevEventFileClosed));
    EXPECT_NEAR(1.5, filetest::Probe(mEvents.Events(kAudioDevEventFileClosed)[0].text).duration, 0.05);
    EXPECT_NEAR(1.0, filetest::Probe(secondEvents.Events(kAudioDevEventFileClosed)[0].text).duration, 0.05);
    filetest::RemoveTree(otherFolder);
}

// The user hears the recorded sound at the monitor gain (none at volume 0,
// above unity at 200); the file gets it at full level.
TEST_F(RecordControl, OutputPlaysAtMonitorGainWhileTheFileIsFullLevel) {
    struct Case {
        int32_t volume;
        // The three gains fit tan(volume / 200): 0 at volume 0, tan(0.5) or about 0.546 at 100,
        // and tan(1) or about 1.557 at 200.
        float gain;
    } cases[] = {{0, 0.0f}, {100, static_cast<float>(tan(0.5))}, {200, 1.5574077f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        mEvents.Clear();
        ASSERT_EQ(0, AudioDevSetVolume(mHandle, c.volume));
        ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
        // The capture begins before the start and has room for three seconds, which covers the two
        // seconds recorded. It counts frames, while the vector below holds two samples for each.
        ASSERT_EQ(0, SimWorldCaptureOutput(mOutput, 44100 * 3));
        tagAudioDevRecorderParam p = Param(nullptr);
        ASSERT_EQ(0, AudioDevStartRecord(mHandle, &p));
        Run(2.0);
        AudioDevStopRecord(mHandle);

        std::vector<float> played(44100 * 3 * 2);
        UInt32 frames = SimWorldReadOutput(mOutput, played.data(), 44100 * 3, nullptr);
        // Needed by the loop below too: with fewer than 44100 frames, the unsigned frames - 44100
        // would wrap round to a huge index.
        ASSERT_GT(frames, 44100u);
        // Peak of the last second played: the tone's 0.5 times the gain.
        float peak = 0;
        // Taking the last second leaves out the time before play-through had started, which the
        // capture also holds.
        for (UInt32 i = (frames - 44100) * 2; i < frames * 2; ++i) peak = std::max(peak, fabsf(played[i]));
        // At volume 200 this is 0.5 * 1.557, or about 0.779, which stays below full scale, so the
        // peak is not clipped.
        EXPECT_NEAR(0.5 * c.gain, peak, 0.01);

        ASSERT_EQ(1u, mEvents.Count(kAudioDevEventFileClosed));
        std::vector<int16_t> recorded = filetest::Decode(mEvents.Events(kAudioDevEventFileClosed)[0].text);
        // Two interleaved channels, so this asks for more than one second of sound.
        ASSERT_GT(recorded.size(), 44100u * 2);
        int16_t filePeak = 0;
        for (size_t i = recorded.size() / 2; i < recorded.size(); ++i)
            filePeak = std::max<int16_t>(filePeak, static_cast<int16_t>(abs(recorded[i])));
        // Half of full scale, about 16384, give or take 328, at each of the three volumes: the
        // gain acts on what is heard and does not reach the file.
        EXPECT_NEAR(0.5 * 32767, filePeak, 0.01 * 32767);
    }
}

TEST(Volume, MappingTable) {
    AudioDevHandle h = AudioDevCreate();
    // The figure fits the same curve read backwards: 200 * atan(0.7) is about 122.1, and the
    // fraction is dropped.
    EXPECT_EQ(122, AudioDevGetVolume(h)) << "a new handle's gain is 0.7";
    int lower = 0;
    for (int v = 0; v <= 200; ++v) {
        ASSERT_EQ(0, AudioDevSetVolume(h, v));
        int back = AudioDevGetVolume(h);
        // Turning a volume into a gain and back can land just below the whole number, and dropping
        // the fraction then gives one less.
        ASSERT_TRUE(back == v || back == v - 1) << v;
        if (back == v - 1) ++lower;
    }
    // Of the 201 volumes, 116 read back one lower. The exact number pins the arithmetic down:
    // another precision or way of rounding could keep each value within one and still change this
    // count.
    EXPECT_EQ(116, lower);
    struct Case {
        int set, get;
    } cases[] = {{0, 0}, {1, 1}, {100, 100}, {200, 200}, {2, 1}, {50, 49}, {150, 149}, {199, 198}};
    for (const Case& c : cases) {
        ASSERT_EQ(0, AudioDevSetVolume(h, c.set));
        EXPECT_EQ(c.get, AudioDevGetVolume(h)) << c.set;
    }
    // 150 reads back as 149, as in the table above, so 149 after the two refusals means that the
    // gain has not moved. 201 and -1 are the nearest values outside the range.
    ASSERT_EQ(0, AudioDevSetVolume(h, 150));
    EXPECT_EQ(kAudioDevErrParam, AudioDevSetVolume(h, 201));
    EXPECT_EQ(kAudioDevErrParam, AudioDevSetVolume(h, -1));
    EXPECT_EQ(149, AudioDevGetVolume(h)) << "a refused volume leaves the gain";
    AudioDevDestroy(h);
}
