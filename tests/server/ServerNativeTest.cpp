// What only the native PipeWire backend promises (run against PipeWire
// alone, see tests/server/CMakeLists.txt): its loopback goes with its
// process, kill -9 included, and the next kesto run leaves the default
// alone; a virtual source recorded by name; a node whose description is not
// UTF-8 listed repaired, stopping nothing.
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include "ServerRecorderFixture.h"
#include "ServerSignals.h"

using namespace servertest;

namespace {

const int kRate = 48000;

double Seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string Output(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    *status = pclose(p);
    return out;
}

// A device of this process's view, by name; 0 if none.
AudioObjectID DeviceNamed(const char* wanted) {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return 0;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return 0;
    for (AudioObjectID id : ids) {
        AudioObjectPropertyAddress n = {kAudioDevicePropertyDeviceName, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMaster};
        char name[256];
        UInt32 s = sizeof name;
        if (AudioObjectGetPropertyData(id, &n, 0, nullptr, &s, name) == 0 && strcmp(name, wanted) == 0) return id;
    }
    return 0;
}

OSStatus SetDefaultOutput(AudioObjectID device) {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    return AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof device, &device);
}

class ServerNativeTest : public ServerRecorderFixture {
protected:
    // A tone (440 Hz, half of full scale) for `seconds`, as a WAV file.
    std::string ToneFile(double seconds) {
        std::vector<float> tone(static_cast<size_t>(kRate * seconds));
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * sin(2 * M_PI * 440.0 * i / kRate));
        const std::string wav = mFolder + "/tone.wav";
        EXPECT_TRUE(WriteWav(wav, tone, kRate));
        return wav;
    }
};

TEST_F(ServerNativeTest, AKilledHostTakesItsLoopbackAndTheNextRunLeavesTheDefault) {
    StartDaemon();
    ASSERT_TRUE(mDaemon.Native());
    const std::string wav = mFolder + "/programme.wav";
    ASSERT_TRUE(WriteWav(wav, Programme(kRate, 60.0, 5), kRate));
    Background player(mDaemon.PlayCommand(wav));
    const std::string stream = mDaemon.ApplicationStream();
    ASSERT_FALSE(stream.empty());
    ASSERT_EQ("speakers", mDaemon.SinkOfInput(stream));

    Background host(HostCommand(mFolder, "record --system --seconds 60 --folder " + filetest::Quote(mFolder) +
                                             " >/dev/null 2>&1"));
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.SinkOfInput(stream)); }, 20.0));
    ASSERT_FALSE(mDaemon.KestoNodes().empty());
    host.Kill();
    const double killed = Seconds();
    // The player is back on the speakers within a second (the session
    // manager's own move), and nothing of the host stays in the graph.
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.SinkOfInput(stream) == "speakers"; }, 1.0))
        << "after " << Seconds() - killed << " s: " << mDaemon.SinkOfInput(stream);
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.KestoNodes().empty(); }, 1.0)) << mDaemon.KestoNodes();
    // The session still has the vanished loopback as its configured default.
    EXPECT_TRUE(mDaemon.IsLoopbackSink(mDaemon.Graph("configured-sink"))) << mDaemon.Graph("configured-sink");

    // The next run makes a loopback of its own and does not take the default.
    int status = 0;
    Output(HostCommand(mFolder, "devices >/dev/null 2>&1"), &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("speakers", mDaemon.Graph("configured-sink"));
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
    EXPECT_EQ("speakers", mDaemon.SinkOfInput(stream));
    EXPECT_TRUE(mDaemon.KestoNodes().empty()) << mDaemon.KestoNodes();
}

TEST_F(ServerNativeTest, AVirtualSourceIsRecordedByName) {
    StartDaemon();
    // A virtual source as PipeWire makes them: pw-loopback's playback side
    // as a source, fed what is played to its capture side, a sink.
    Background source("pw-loopback --capture-props='{ media.class = Audio/Sink node.name = tone_in }' "
                      "--playback-props='{ media.class = Audio/Source node.name = tone node.description = Tone }'");
    ASSERT_TRUE(WaitUntil([&] { return !mDaemon.Graph("node-id tone").empty(); }, 10.0));
    Background tone("pw-play --target tone_in " + filetest::Quote(ToneFile(30.0)));
    ASSERT_FALSE(mDaemon.ApplicationStream("pw-play").empty());
    MakeRecorder();
    tagAudioDevRecorderParam p = Param("Tone", "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(250));
    AudioDevStopRecord(mRecorder);
    EXPECT_TRUE(mEvents.Logs(2).empty()) << mEvents.Logs(2)[0];
    std::vector<RecordedEvent> closed = mEvents.Events(kAudioDevEventFileClosed);
    ASSERT_EQ(1u, closed.size());
    std::vector<int16_t> decoded = filetest::Decode(closed[0].text);
    ASSERT_GT(decoded.size(), 2u * kRate * 2);
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<float> s = Channel(decoded, channel);
        // The first half second may be the silence before the tone reached it.
        s.erase(s.begin(), s.begin() + kRate / 2);
        EXPECT_NEAR(440.0, ZeroCrossingFrequency(s, kRate), 0.5) << "channel " << channel;
        EXPECT_NEAR(0.5 / sqrt(2.0), Rms(s), 0.01) << "channel " << channel;
    }
}

TEST_F(ServerNativeTest, ANodeDescribedInAnotherEncodingIsListedRepairedAndStopsNothing) {
    StartDaemon();
    // Latin-1 bytes: "Gerät" and a lone continuation byte.
    Background odd(std::string(KESTO_BIN_DIR) + "/pipewire_odd_node latin 'Ger\\xe4t \\x80 X' >/dev/null");
    ASSERT_TRUE(WaitUntil([&] { return !mDaemon.Graph("node-id latin").empty(); }, 10.0));
    MakeRecorder();
    bool listed = false;
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    UInt32 size = 0;
    ASSERT_EQ(0, AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size));
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    ASSERT_EQ(0, AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()));
    for (AudioObjectID id : ids) {
        AudioObjectPropertyAddress n = {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMaster};
        CFStringRef s = nullptr;
        UInt32 sz = sizeof s;
        ASSERT_EQ(0, AudioObjectGetPropertyData(id, &n, 0, nullptr, &sz, &s)) << "device " << id;
        char buffer[256];
        ASSERT_TRUE(CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8));
        CFRelease(s);
        // Each byte that is no UTF-8 is U+FFFD.
        if (strcmp(buffer, "Ger\xEF\xBF\xBDt \xEF\xBF\xBD X") == 0) listed = true;
    }
    EXPECT_TRUE(listed);
    EXPECT_GE(AudioDevGetInputCount(mRecorder), 2);
    // Recordings start as ever, by name and of the system output.
    tagAudioDevRecorderParam p = Param("Sine", "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(20));
    AudioDevStopRecord(mRecorder);
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(20));
    AudioDevStopRecord(mRecorder);
    int status = 0;
    const std::string table = Output(HostCommand(mFolder, "devices --all 2>&1"), &status);
    EXPECT_EQ(0, status) << table;
    EXPECT_NE(std::string::npos, table.find("Ger\xEF\xBF\xBDt")) << table;
}

TEST_F(ServerNativeTest, AnotherProcesssRedirectionIsItsOwnUntilItEnds) {
    StartDaemon();
    Background host(HostCommand(mFolder, "record --system --seconds 60 --folder " + filetest::Quote(mFolder) +
                                             " >/dev/null 2>&1"));
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 20.0));
    const std::string hosts = mDaemon.DefaultSink();
    MakeRecorder();
    const AudioObjectID loopback = DeviceNamed("Tovan Audio Device"), speakers = DeviceNamed("Speakers");
    ASSERT_NE(0u, loopback);
    ASSERT_NE(0u, speakers);
    // The host's loopback is the default: neither this process's loopback
    // nor a switch back is this process's to make.
    EXPECT_EQ(kAudioDevicePermissionsError, SetDefaultOutput(loopback));
    EXPECT_EQ(kAudioDevicePermissionsError, SetDefaultOutput(speakers));
    EXPECT_EQ(hosts, mDaemon.DefaultSink());
    // Its claim goes with it.
    host.Kill();
    ASSERT_TRUE(WaitUntil([&] { return !mDaemon.IsLoopbackSink(mDaemon.DefaultSink()); }, 5.0));
    EXPECT_EQ(0, SetDefaultOutput(loopback));
    EXPECT_EQ(mDaemon.OwnLoopbackSink(), mDaemon.DefaultSink());
    EXPECT_EQ(0, SetDefaultOutput(speakers));
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
}

TEST_F(ServerNativeTest, ARestartedDaemonsSavedDefaultIsRepaired) {
    StartDaemon();
    MakeRecorder();
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    ASSERT_EQ(mDaemon.OwnLoopbackSink(), mDaemon.DefaultSink());
    ASSERT_TRUE(WaitForBlocks(20));
    // The session manager keeps the chosen default on disk; the daemon dies
    // mid-recording and comes back with it.
    usleep(1500000);
    ASSERT_TRUE(mDaemon.Kill());
    AudioDevStopRecord(mRecorder);
    ASSERT_TRUE(mDaemon.Restart());
    // This process connects again (at its next call) and makes its loopback
    // anew, under the same name; the default is the speakers, not it.
    EXPECT_TRUE(WaitUntil([&] { return AudioDevGetInputCount(mRecorder) >= 2; }, 10.0));
    EXPECT_TRUE(WaitUntil([&] { return !mDaemon.Graph("node-id " + mDaemon.OwnLoopbackSink()).empty(); }, 10.0));
    EXPECT_EQ("speakers", mDaemon.Graph("configured-sink"));
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
}

// Stamps of the cycles an IO procedure saw (allocation-free in the cycle).
struct StampLog {
    static const size_t kMax = 400;
    Float64 sampleTime[kMax];
    UInt64 hostTime[kMax];
    std::atomic<size_t> count{0};
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inTime,
                         AudioBufferList*, const AudioTimeStamp* outTime, void* client) {
        StampLog* log = static_cast<StampLog*>(client);
        const AudioTimeStamp* t = in ? inTime : outTime;
        const size_t i = log->count.load(std::memory_order_relaxed);
        if (t == nullptr || i >= kMax) return 0;
        log->sampleTime[i] = t->mSampleTime;
        log->hostTime[i] = t->mHostTime;
        log->count.store(i + 1, std::memory_order_release);
        return 0;
    }
};

// At a graph quantum of 1024 frames the output's cycles of 512 come two to
// a quantum: each has a host time as far on as its sample time (a
// play-through measures the input's position at the output's host time),
// not the time the two were run, one right after the other.
TEST_F(ServerNativeTest, CyclesOfOneQuantumHaveHostTimesAsFarApartAsTheirSampleTimes) {
    StartDaemon();
    ASSERT_TRUE(mDaemon.Native());
    int status = 0;
    Output("pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    AudioObjectID output = 0;
    UInt32 size = sizeof output;
    ASSERT_EQ(0, AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &output));
    StampLog log;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(output, StampLog::Proc, &log, &proc));
    ASSERT_EQ(0, AudioDeviceStart(output, proc));
    EXPECT_TRUE(WaitUntil([&] { return log.count.load(std::memory_order_acquire) >= StampLog::kMax; }, 20.0));
    AudioDeviceStop(output, proc);
    AudioDeviceDestroyIOProcID(output, proc);
    Output("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null 2>&1", &status);
    const size_t n = log.count.load(std::memory_order_acquire);
    ASSERT_GT(n, 100u);
    // The first cycles may come while the graph settles on the quantum.
    size_t bad = 0;
    for (size_t i = n / 2; i + 1 < n; ++i) {
        const double frames = log.sampleTime[i + 1] - log.sampleTime[i];
        const double ns = double(SInt64(log.hostTime[i + 1] - log.hostTime[i]));
        if (fabs(ns - frames * 1e9 / kRate) > 1e6 && bad++ < 5)
            ADD_FAILURE() << "cycle " << i << ": " << frames << " frames on, " << ns / 1e6 << " ms later";
    }
    EXPECT_EQ(0u, bad);
}

}  // namespace
