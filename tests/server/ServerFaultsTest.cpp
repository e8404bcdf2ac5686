// What a user meets on a real server while a recording runs: the default
// output changed by hand, the previous output going away, the server
// killed (and back again), and a host that died mid-recording.
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CoreAudio/CoreAudio.h>
#include "ServerRecorderFixture.h"
#include "ServerSignals.h"

using namespace servertest;

namespace {

const std::string kHeadphones = PulseDaemon::NullSinkLine("headphones", "Headphones");

class ServerFaultsTest : public ServerRecorderFixture {
protected:
    // Every created file was closed and decodes; how many there were.
    size_t FinishedFiles() {
        std::vector<RecordedEvent> created = mEvents.Events(kAudioDevEventFileCreated);
        std::vector<RecordedEvent> closed = mEvents.Events(kAudioDevEventFileClosed);
        EXPECT_EQ(created.size(), closed.size());
        for (const RecordedEvent& e : closed) {
            std::string errors;
            EXPECT_TRUE(filetest::DecodesCleanly(e.text, &errors)) << e.text << ": " << errors;
            EXPECT_EQ("", filetest::Mp3ValProblems(e.text)) << e.text;
        }
        return closed.size();
    }

    void StartSystemRecording() {
        ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
        tagAudioDevRecorderParam p = Param(nullptr, "mp3");
        ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
        ASSERT_EQ(mDaemon.OwnLoopbackSink(), mDaemon.DefaultSink());
    }

};

// Something that is not silence for the files to hold.
std::string PlayProgramme(const PulseDaemon& daemon, const std::string& folder, std::vector<float>* programme) {
    *programme = Programme(48000, 20.0, 3);
    const std::string wav = folder + "/programme.wav";
    WriteWav(wav, *programme, 48000);
    return daemon.PlayCommand(wav);
}

// A change of the outputs while the system output is recorded, and the
// default output the stop leaves.
struct OutputChange {
    const char* name;
    void (*change)(const PulseDaemon& daemon);
    const char* defaultAfterStop;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const OutputChange& c, std::ostream* os) { *os << c.name; }

void ChooseHeadphones(const PulseDaemon& daemon) { daemon.SetDefaultSink("headphones"); }

// The speakers go (a USB device unplugged).
void UnplugSpeakers(const PulseDaemon& daemon) { daemon.RemoveSink("speakers"); }

const OutputChange kOutputChanges[] = {
    // The stop gives back the output the recording replaced.
    {"TheUserChoosesAnotherOutput", ChooseHeadphones, "speakers"},
    // That output is gone: the first output-only device becomes the default.
    {"ThePreviousOutputGoesAway", UnplugSpeakers, "headphones"},
};

class ServerOutputChangeTest : public ServerFaultsTest, public ::testing::WithParamInterface<OutputChange> {};

TEST_P(ServerOutputChangeTest, MidRecording) {
    StartDaemon(kHeadphones);
    MakeRecorder();
    std::vector<float> programme;
    StartSystemRecording();
    Background player(PlayProgramme(mDaemon, mFolder, &programme));
    ASSERT_TRUE(WaitForBlocks(60));
    GetParam().change(mDaemon);
    ASSERT_TRUE(WaitForBlocks(60));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ(GetParam().defaultAfterStop, mDaemon.DefaultSink());
    EXPECT_GE(FinishedFiles(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerOutputChangeTest, ::testing::ValuesIn(kOutputChanges),
                         [](const ::testing::TestParamInfo<OutputChange>& info) { return info.param.name; });

TEST_F(ServerFaultsTest, TheServerIsKilledMidRecordingAndComesBack) {
    StartDaemon(kHeadphones);
    MakeRecorder();
    tagAudioDevRecorderParam p = Param("Sine", "mp3");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    ASSERT_TRUE(WaitForBlocks(100));
    ASSERT_TRUE(mDaemon.Kill());
    // The platform finds the server gone: the system answers that it does
    // not run; nothing arrives any more. The host's stop ends the recording
    // without hanging, and says that the platform failed.
    AudioObjectPropertyAddress devices = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMaster};
    EXPECT_TRUE(WaitUntil(
        [&] {
            UInt32 size = 0;
            return AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) ==
                   kAudioHardwareNotRunningError;
        },
        10.0));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ(1u, FinishedFiles());
    std::vector<std::string> errors = mEvents.Logs(2);
    ASSERT_FALSE(errors.empty()) << "the host hears of the failure";
    EXPECT_NE(std::string::npos, errors[0].find("platform error")) << errors[0];
    EXPECT_EQ(kAudioDevErrPlatform, AudioDevStartRecord(mRecorder, &p)) << "no devices without a server";
    AudioDevStopRecord(mRecorder);

    // The server is back: a later start finds it.
    ASSERT_TRUE(mDaemon.Restart());
    EXPECT_TRUE(WaitUntil([&] { return AudioDevGetInputCount(mRecorder) >= 2; }, 10.0));
    mEvents.Clear();
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(100));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ(1u, FinishedFiles());
}

// `kesto record --system` as a user runs it, for a minute.
std::string HostRecordingIn(const std::string& folder) {
    return HostCommand(folder, "record --system --seconds 60 --folder " + filetest::Quote(folder) + " >/dev/null 2>&1");
}

TEST_F(ServerFaultsTest, AHostThatDiedLeavesTheOutputToTheNextConnection) {
    StartDaemon(kHeadphones);
    // The user listens on headphones; a host records the system output and
    // is killed.
    mDaemon.SetDefaultSink("headphones");
    Background host(HostRecordingIn(mFolder));
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 20.0));
    host.Kill();
    // Through the PulseAudio protocol the loopback stays, and the default
    // with it; natively it went with its process, and the session manager
    // chose an output by its own rule (its configured default still names
    // the loopback).
    if (!mDaemon.Native()) {
        EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink()));
    }
    // This process connects and finds the loopback the default with
    // nothing recording it: the output the host replaced comes back (not
    // merely the first output).
    MakeRecorder();
    EXPECT_EQ("headphones", mDaemon.DefaultSink());
}

TEST_F(ServerFaultsTest, TheLoopbackStaysTheDefaultWhileSomeoneRecordsIt) {
    StartDaemon(kHeadphones);
    Background host(HostRecordingIn(mFolder));
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 20.0));
    const std::string hosts = mDaemon.DefaultSink();
    // Another process connects while the host records.
    MakeRecorder();
    EXPECT_EQ(hosts, mDaemon.DefaultSink());
    host.Stop();
}

}  // namespace
