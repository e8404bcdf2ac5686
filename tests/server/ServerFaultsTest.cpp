// What a user meets on a real server while a recording runs: the default
// output changed by hand, the previous output going away, the server
// killed (and back again), and a host that died mid-recording.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <ostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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
    // The platform finds the server gone: the recording ends by itself, and
    // the host hears why.
    ASSERT_TRUE(WaitUntil([&] { return mEvents.Count(kAudioDevEventFileClosed) == 1; }, 10.0));
    EXPECT_TRUE(mEvents.HasError(kAudioDevErrDeviceLost));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ(1u, FinishedFiles());
    std::vector<std::string> errors = mEvents.Logs(2);
    ASSERT_FALSE(errors.empty()) << "the host hears of the failure";
    EXPECT_EQ("CAudioDevRecorder::DeviceLost the sound server went away; the recording stops", errors[0]);
    // No server: no devices, and a start says so.
    mEvents.Clear();
    EXPECT_EQ(0, AudioDevGetInputCount(mRecorder));
    EXPECT_EQ(kAudioDevErrNoServer, AudioDevStartRecord(mRecorder, &p)) << "no devices without a server";
    errors = mEvents.Logs(2);
    ASSERT_EQ(1u, errors.size());
    // Where the backend looked: natively PipeWire's socket, else libpulse's server.
    const std::string where = mDaemon.Native() ? "PipeWire at " + mDaemon.Folder() : "PULSE_SERVER=unix:";
    EXPECT_EQ(0u, errors[0].find("CAudioDevRecorder::StartRecord no sound server answers (" + where)) << errors[0];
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

// What goes away while a recording runs, and what the library says went.
struct Loss {
    const char* name;
    const char* device;  // null: the system output
    void (*cause)(PulseDaemon& daemon);
    const char* what;
};
void PrintTo(const Loss& c, std::ostream* os) { *os << c.name; }

void KillServer(PulseDaemon& daemon) { EXPECT_TRUE(daemon.Kill()); }
void RestartServer(PulseDaemon& daemon) {
    EXPECT_TRUE(daemon.Kill());
    EXPECT_TRUE(daemon.Restart());
}
// The user unloads the loopback's module (natively: destroys its node).
void UnloadLoopback(PulseDaemon& daemon) {
    if (!daemon.Native()) return daemon.RemoveSink("kesto_loopback");
    std::istringstream nodes(daemon.KestoNodes());
    for (std::string id, name; nodes >> id >> name;)
        if (daemon.IsLoopbackSink(name)) daemon.RemoveDevice(id);
}
void UnloadSine(PulseDaemon& daemon) { daemon.RemoveSource("sine"); }

// The first column of each line of `pactl list short KIND` whose second
// column is `owner` (any, when empty).
std::vector<std::string> ShortIndexes(const PulseDaemon& daemon, const std::string& kind,
                                      const std::string& owner = "") {
    std::vector<std::string> indexes;
    const std::string list = daemon.Pactl("list short " + kind);
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find('\n', at);
        if (end == std::string::npos) end = list.size();
        const std::string line = list.substr(at, end - at);
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && (owner.empty() || line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1) == owner))
            indexes.push_back(line.substr(0, tab));
        at = end + 1;
    }
    return indexes;
}

// A user ends the recorder's stream from the server's side (the only
// recording client on the test server), while the device stays.
void KillRecordStreams(PulseDaemon& daemon) {
    if (daemon.Native()) {
        // The graph's nodes of the recorder's capture streams, destroyed.
        bool found = false;
        std::istringstream nodes(daemon.KestoNodes());
        for (std::string id, name; nodes >> id >> name;) {
            if (name != "kesto-capture") continue;
            found = true;
            daemon.RemoveDevice(id);
        }
        EXPECT_TRUE(found) << daemon.KestoNodes();
        return;
    }
    const std::vector<std::string> outputs = ShortIndexes(daemon, "source-outputs");
    EXPECT_FALSE(outputs.empty());
    for (const std::string& index : outputs) EXPECT_TRUE(daemon.KillStream(true, std::stoul(index))) << index;
}

const Loss kLosses[] = {
    {"TheServerIsKilled", "Sine", KillServer, "the sound server"},
    {"TheServerRestarts", nullptr, RestartServer, "the sound server"},
    {"TheLoopbacksModuleIsUnloaded", nullptr, UnloadLoopback, "the device \"Tovan Audio Device\""},
    {"TheRecordedSourceIsUnloaded", "Sine", UnloadSine, "the device \"Sine\""},
    // A new stream would leave a gap in the file: the recording is lost.
    {"TheRecordStreamIsKilled", "Sine", KillRecordStreams,
     "the stream from the device \"Sine\" (the sound server ended it)"},
    {"TheLoopbacksRecordStreamIsKilled", nullptr, KillRecordStreams,
     "the stream from the device \"Tovan Audio Device\" (the sound server ended it)"},
};

class ServerLossTest : public ServerFaultsTest, public ::testing::WithParamInterface<Loss> {};

// Natively the loopback records its own sink node, not a stream of its
// own: ending it is TheLoopbacksModuleIsUnloaded.
const char kNoLoopbackStream[] = "natively the loopback's record side is its own node (TheLoopbacksModuleIsUnloaded)";
bool NoStreamToKill(const Loss& c) {
    return c.cause == KillRecordStreams && c.device == nullptr && TestSoundServer() == SoundServer::kPipeWireNative;
}

// The recording ends at once by itself: the line says what went away, -11
// follows, the file is finished with what was recorded and decodes.
TEST_P(ServerLossTest, EndsTheRecordingAndSaysWhatWentAway) {
    const Loss& c = GetParam();
    if (NoStreamToKill(c)) GTEST_SKIP() << kNoLoopbackStream;
    StartDaemon(kHeadphones);
    MakeRecorder();
    if (c.device == nullptr) {
        StartSystemRecording();
    } else {
        tagAudioDevRecorderParam p = Param(c.device, "mp3");
        ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    }
    ASSERT_TRUE(WaitForBlocks(100));
    c.cause(mDaemon);
    ASSERT_TRUE(WaitUntil([&] { return mEvents.Count(kAudioDevEventFileClosed) == 1; }, 10.0)) << mEvents.Sequence();
    const size_t blocks = mEvents.Count(kAudioDevEventAudioData);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nothing more comes
    EXPECT_EQ(blocks, mEvents.Count(kAudioDevEventAudioData));
    EXPECT_EQ("0 2x" + std::to_string(blocks) + " 3(-11) 1", mEvents.Sequence());
    const std::vector<std::string> errors = mEvents.Logs(2);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ("CAudioDevRecorder::DeviceLost " + std::string(c.what) + " went away; the recording stops", errors[0]);
    AudioDevStopRecord(mRecorder);
    ASSERT_EQ(1u, FinishedFiles());
    // Every block handed over was written: 512 frames at 48 kHz each (an
    // MP3 holds whole frames of 1152, and the encoder's delay).
    const std::string file = mEvents.Events(kAudioDevEventFileClosed)[0].text;
    EXPECT_NEAR(blocks * 512 / 48000.0, filetest::Probe(file).duration, 0.1) << file;
    if (c.cause == UnloadLoopback) {
        EXPECT_EQ("speakers", mDaemon.DefaultSink()) << "the output given back";
    }
}

// `kesto record` as a user runs it stops at once, says what went away,
// exits 1, and its summary tells what the file holds.
TEST_P(ServerLossTest, KestoRecordStopsSaysWhatWentAwayAndExitsOne) {
    const Loss& c = GetParam();
    if (NoStreamToKill(c)) GTEST_SKIP() << kNoLoopbackStream;
    StartDaemon(kHeadphones);
    std::string source = c.device == nullptr ? "--system" : std::string("--device ") + c.device;
    Watched host(HostCommand(mFolder, "record " + source + " --ext mp3 --seconds 60 --folder " +
                                          filetest::Quote(mFolder)));
    ASSERT_TRUE(host.WaitForOutput("File created: ", 20.0)) << host.Output();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a file with some seconds in it
    c.cause(mDaemon);
    EXPECT_EQ(1, host.Finish(20.0)) << host.Output();
    const std::string out = host.Output();
    EXPECT_NE(std::string::npos, out.find("kesto record: error: " + std::string(c.what) + " went away")) << out;
    EXPECT_NE(std::string::npos, out.find("The recording ended early: " + std::string(c.what) + " went away."))
        << out;
    EXPECT_EQ(std::string::npos, out.find("Errors: none")) << out;
    size_t at = out.find("File closed: ");
    ASSERT_NE(std::string::npos, at) << out;
    const std::string file = out.substr(at + 13, out.find('\n', at) - at - 13);
    std::string errors;
    EXPECT_TRUE(filetest::DecodesCleanly(file, &errors)) << errors;
    // The summary's lengths are the file's, as ffprobe reads it (it counts
    // whole MP3 frames, the decoder that kesto reads with leaves out the
    // encoder's delay and padding: up to 0.05 s apart, and 0.05 of rounding).
    const double duration = filetest::Probe(file).duration;
    at = out.find("  " + file + "  ");
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_NEAR(duration, atof(out.c_str() + at + file.size() + 4), 0.1) << out;
    at = out.find("\nRecorded ");
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_NEAR(duration, atof(out.c_str() + at + 10), 0.1) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerLossTest, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<Loss>& info) { return info.param.name; });

// The play-through stream killed from the server's side loses no recorded
// sound: a new one plays on to the same output, and the recording goes on
// without an error.
TEST_F(ServerFaultsTest, AKilledPlayThroughStreamIsMadeAgain) {
    StartDaemon(kHeadphones);
    MakeRecorder();
    std::vector<float> programme;
    StartSystemRecording();
    Background player(PlayProgramme(mDaemon, mFolder, &programme));
    ASSERT_TRUE(WaitForBlocks(60));
    // The play-through's streams on the speakers: through the PulseAudio
    // protocol the sink inputs there (the programme plays to the loopback),
    // natively the graph's nodes of the recorder's playback streams.
    std::function<std::vector<std::string>()> playThrough;
    if (mDaemon.Native()) {
        playThrough = [&] {
            std::vector<std::string> ids;
            std::istringstream nodes(mDaemon.KestoNodes());
            for (std::string id, name; nodes >> id >> name;)
                if (name == "kesto-playback") ids.push_back(id);
            return ids;
        };
    } else {
        const std::vector<std::string> speakers = ShortIndexes(mDaemon, "sinks");
        std::string speakersIndex;
        const std::string sinks = mDaemon.Pactl("list short sinks");
        for (const std::string& index : speakers)
            if (sinks.find(index + "\tspeakers\t") != std::string::npos) speakersIndex = index;
        ASSERT_FALSE(speakersIndex.empty()) << sinks;
        playThrough = [this, speakersIndex] { return ShortIndexes(mDaemon, "sink-inputs", speakersIndex); };
    }
    std::vector<std::string> before;
    ASSERT_TRUE(WaitUntil([&] { return !(before = playThrough()).empty(); }, 10.0));
    for (const std::string& index : before) {
        if (mDaemon.Native()) mDaemon.RemoveDevice(index);
        else ASSERT_TRUE(mDaemon.KillStream(false, std::stoul(index))) << index;
    }
    std::vector<std::string> after;
    EXPECT_TRUE(WaitUntil(
        [&] {
            after = playThrough();
            return !after.empty() && after != before;
        },
        10.0))
        << (mDaemon.Native() ? mDaemon.KestoNodes() : mDaemon.Pactl("list short sink-inputs"));
    const size_t blocks = mEvents.Count(kAudioDevEventAudioData);
    ASSERT_TRUE(WaitForBlocks(blocks + 60));
    EXPECT_EQ(0u, mEvents.Events(kAudioDevEventError).size()) << mEvents.Sequence();
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ(1u, FinishedFiles());
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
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
