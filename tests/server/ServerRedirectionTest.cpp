// The system output's redirection as the whole server sees it: one
// recorder at a time in any process, a claim that dies with its process,
// play-through that follows an output that goes away, and a server that
// comes back with the loopback as its saved default.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <SimWorld/SimWorld.h>

#include "ServerRecorderFixture.h"
#include "ServerSignals.h"

using namespace servertest;

namespace {

const std::string kHeadphones = PulseDaemon::NullSinkLine("headphones", "Headphones");

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string ReadText(const std::string& path) {
    std::vector<unsigned char> bytes = filetest::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string ShellOutput(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    pclose(p);
    return text;
}

class ServerRedirectionTest : public ServerRecorderFixture {
protected:
    // `kesto record --system` in another process, for a minute, its output
    // in the folder's host.log.
    std::string HostRecording(int seconds = 60) {
        return HostCommand(mFolder, "record --system --seconds " + std::to_string(seconds) + " --folder " +
                                        filetest::Quote(mFolder) + " >" + filetest::Quote(mFolder + "/host.log") +
                                        " 2>&1");
    }
    int32_t StartSystem() {
        EXPECT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
        tagAudioDevRecorderParam p = Param(nullptr, "wav");
        return AudioDevStartRecord(mRecorder, &p);
    }
};

TEST_F(ServerRedirectionTest, ASecondProcessRecordingTheSystemOutputIsRefused) {
    StartDaemon();
    Background host(HostRecording());
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 20.0));
    MakeRecorder();
    // Refused, said why, nothing changed.
    EXPECT_EQ(kAudioDevErrBusy, StartSystem());
    EXPECT_TRUE(Contains(mEvents.Logs(2), "another program records the system output"));
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    AudioDevStopRecord(mRecorder);
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    // A recording of an input here leaves the other process's output alone
    // at its stop.
    tagAudioDevRecorderParam sine = Param("Sine", "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &sine));
    EXPECT_TRUE(WaitForBlocks(20));
    AudioDevStopRecord(mRecorder);
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    // The other process gives the output back; then this one may record.
    host.Stop();
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.DefaultSink() == "speakers"; }, 10.0));
    // Its stop gave the output back; nothing was left to repair.
    const std::string log = ReadText(mFolder + "/host.log");
    EXPECT_EQ(std::string::npos, log.find("with nothing recording it")) << log;
    mEvents.Clear();
    ASSERT_EQ(0, StartSystem());
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
}

TEST_F(ServerRedirectionTest, AnotherProcessIsRefusedWhileThisOneRecords) {
    StartDaemon();
    MakeRecorder();
    ASSERT_EQ(0, StartSystem());
    // The host says why and fails; this recording keeps the output.
    const int status = system(HostRecording(3).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    const std::string log = ReadText(mFolder + "/host.log");
    EXPECT_NE(std::string::npos, log.find("another program records the system output")) << log;
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    mEvents.Clear();
    EXPECT_TRUE(WaitForBlocks(20));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
}

// This process watches the default output for a loopback left there; a
// recording of another process that switches it meanwhile is left alone.
TEST_F(ServerRedirectionTest, AConnectedProcessLeavesAnotherProcesssRecordingAlone) {
    StartDaemon();
    MakeRecorder();
    Background host(HostRecording());
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 20.0));
    EXPECT_FALSE(WaitUntil([&] { return !mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 3.0));
    SimWorldWaitIdle();
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    host.Stop();
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.DefaultSink() == "speakers"; }, 10.0));
}

TEST_F(ServerRedirectionTest, TheClaimOfAProcessThatDiedDoesNotBlock) {
    StartDaemon();
    Background host(HostRecording());
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 20.0));
    host.Kill();
    MakeRecorder();
    ASSERT_EQ(0, StartSystem());
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    EXPECT_TRUE(WaitForBlocks(20));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
    EXPECT_FALSE(Contains(mEvents.Logs(2), "another program"));
}

// The output the user listens on goes away mid-recording (a USB device
// unplugged: its module unloaded): play-through goes on to the output left,
// at the monitor gain, and the stop makes it the default.
TEST_F(ServerRedirectionTest, PlayThroughGoesOnWhenThePreviousOutputGoesAway) {
    StartDaemon(kHeadphones);
    mDaemon.SetDefaultSink("headphones");
    MakeRecorder();
    const int rate = 48000;
    const std::vector<float> programme = Programme(rate, 20.0, 11);
    const std::string wav = mFolder + "/programme.wav";
    ASSERT_TRUE(WriteWav(wav, programme, rate));
    Background player(mDaemon.PlayCommand(wav));
    ASSERT_EQ(0, AudioDevSetVolume(mRecorder, 100));  // gain tan(0.5)
    ASSERT_EQ(0, StartSystem());
    ASSERT_TRUE(WaitForBlocks(60));
    mDaemon.RemoveSink("headphones");
    const std::string heard = mFolder + "/heard.wav";
    Background heardRecorder(mDaemon.MonitorCommand("speakers", heard));
    EXPECT_TRUE(WaitForBlocks(400));
    heardRecorder.Stop();
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ("speakers", mDaemon.DefaultSink());

    std::vector<float> heardSamples = Channel(filetest::Decode(heard), 0);
    ASSERT_GT(heardSamples.size(), static_cast<size_t>(3 * rate));
    // The first second may still hold the switch.
    heardSamples.erase(heardSamples.begin(), heardSamples.begin() + rate);
    // Half a second at a time, each lined up on its own: the play-through
    // started anew on the output left may settle its lag once (a window
    // that holds that step lines up worse), but every other window is the
    // programme at the monitor gain.
    const size_t window = rate / 2;
    size_t windows = 0, good = 0;
    for (size_t at = 0; at + window <= heardSamples.size(); at += window, ++windows) {
        const std::vector<float> part(heardSamples.begin() + at, heardSamples.begin() + at + window);
        const Alignment monitor = Align(part, programme, 12 * rate);
        const bool ok = monitor.correlation > 0.9 && fabs(monitor.gain - tan(0.5)) < 0.05;
        if (ok) ++good;
        printf("window %zu: correlation %.3f, gain %.3f\n", windows, monitor.correlation, monitor.gain);
    }
    EXPECT_GE(windows, 4u);
    EXPECT_GE(good + 1, windows) << "windows of the programme at the monitor gain";
}

// The server goes down while a recording runs and comes back with the
// state it saved, which names the loopback as the default output: it makes
// the loopback the default again as soon as the loopback is back (the
// first kesto after the restart makes it). The repair holds: after the
// first `kesto devices`, and for as long as a process of ours is connected.
TEST_F(ServerRedirectionTest, AServerBackWithTheLoopbackAsItsSavedDefaultGetsItsOutputBack) {
    const bool pipewire = TestSoundServer() != SoundServer::kPulseAudio;
    // PipeWire's session manager keeps its defaults by itself; PulseAudio
    // with the module a desktop's configuration loads.
    StartDaemon(pipewire ? "" : "load-module module-default-device-restore");
    const std::string saved = pipewire ? mDaemon.Folder() + "/home/state/wireplumber/default-nodes" : "";
    auto savedDefault = [&] {
        if (pipewire) return ReadText(saved).find("default.configured.audio.sink=kesto_loopback") != std::string::npos;
        return ShellOutput("cat " + filetest::Quote(mDaemon.Folder()) + "/state/*-default-sink 2>/dev/null") ==
               "kesto_loopback\n";
    };
    {
        Background host(HostRecording());
        ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 20.0));
        // PulseAudio saves a changed default five seconds later.
        ASSERT_TRUE(WaitUntil(savedDefault, 20.0));
        ASSERT_TRUE(mDaemon.Kill());
        host.Kill();
    }
    ASSERT_TRUE(mDaemon.Restart());
    ASSERT_TRUE(savedDefault());

    const int status = system(HostCommand(mFolder, "devices >/dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Had the server switched after the host's repair, it would show now.
    EXPECT_FALSE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 2.0));
    EXPECT_EQ("speakers", mDaemon.DefaultSink());

    // The server makes the loopback the default again, with nothing
    // recording, while this process is connected.
    MakeRecorder();
    mDaemon.SetDefaultSink(mDaemon.OwnLoopbackSink());
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.DefaultSink() == "speakers"; }, 10.0));
    // A recording of this process keeps it, of course.
    ASSERT_EQ(0, StartSystem());
    EXPECT_TRUE(WaitForBlocks(50));
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.DefaultSink())) << mDaemon.DefaultSink();
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
}

}  // namespace

