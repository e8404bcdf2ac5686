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

const char kHeadphones[] =
    "load-module module-null-sink sink_name=headphones rate=48000 sink_properties=device.description=Headphones";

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
        ASSERT_EQ("kesto_loopback", mDaemon.DefaultSink());
    }

};

// Something that is not silence for the files to hold.
std::string PlayProgramme(const std::string& folder, std::vector<float>* programme) {
    *programme = Programme(48000, 20.0, 3);
    const std::string wav = folder + "/programme.wav";
    WriteWav(wav, *programme, 48000);
    return "paplay " + filetest::Quote(wav);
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

void ChooseHeadphones(const PulseDaemon& daemon) { daemon.Pactl("set-default-sink headphones"); }

void UnplugSpeakers(const PulseDaemon& daemon) {
    // The module that made the speakers goes (a USB device unplugged).
    std::string modules = daemon.Pactl("list short modules");
    size_t at = modules.find("sink_name=speakers");
    if (at == std::string::npos) return;
    size_t line = modules.rfind('\n', at);
    std::string index = modules.substr(line == std::string::npos ? 0 : line + 1);
    daemon.Pactl("unload-module " + index.substr(0, index.find('\t')));
}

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
    Background player(PlayProgramme(mFolder, &programme));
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
    mDaemon.Pactl("set-default-sink headphones");
    Background host(HostRecordingIn(mFolder));
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.DefaultSink() == "kesto_loopback"; }, 20.0));
    host.Kill();
    EXPECT_EQ("kesto_loopback", mDaemon.DefaultSink());
    // This process connects and finds the loopback the default with
    // nothing recording it: the output the host replaced comes back (not
    // merely the first output).
    MakeRecorder();
    EXPECT_EQ("headphones", mDaemon.DefaultSink());
}

TEST_F(ServerFaultsTest, TheLoopbackStaysTheDefaultWhileSomeoneRecordsIt) {
    StartDaemon(kHeadphones);
    Background host(HostRecordingIn(mFolder));
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.DefaultSink() == "kesto_loopback"; }, 20.0));
    // Another process connects while the host records.
    MakeRecorder();
    EXPECT_EQ("kesto_loopback", mDaemon.DefaultSink());
    host.Stop();
}

}  // namespace
