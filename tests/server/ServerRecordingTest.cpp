// Recordings through the public recorder interface against a real sound
// server (PulseAudio, or PipeWire's PulseAudio server; see
// tests/server/CMakeLists.txt): an input device, and the system output with
// play-through to the previous output.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerRecorderFixture.h"
#include "ServerSignals.h"

using namespace servertest;

namespace {

const int kRate = 48000;
// Audio-data events of 512 frames at 48 kHz: about 2.7 seconds.
const size_t kBlocks = 250;

class ServerRecordingTest : public ServerRecorderFixture {
protected:
    void SetUp() override {
        StartDaemon();
        MakeRecorder();
    }

    // The index of the one application stream (one with a client: a
    // module's stream has none), once it is there; empty after 10 s.
    std::string ApplicationStream() {
        std::string input;
        WaitUntil(
            [&] {
                // "index<TAB>sink<TAB>client<TAB>driver<TAB>spec", "-" for no client.
                std::string list = mDaemon.Pactl("list short sink-inputs | awk -F'\t' '$3 != \"-\" {print $1}'");
                input = list.substr(0, list.find('\n'));
                return !input.empty();
            },
            10.0);
        return input;
    }

    // The one closed file, decoded; fails the test when there is not exactly one.
    std::vector<int16_t> TheFile() {
        std::vector<RecordedEvent> closed = mEvents.Events(kAudioDevEventFileClosed);
        EXPECT_EQ(1u, closed.size());
        if (closed.size() != 1) return {};
        std::string errors;
        EXPECT_TRUE(filetest::DecodesCleanly(closed[0].text, &errors)) << errors;
        return filetest::Decode(closed[0].text);
    }

};

TEST_F(ServerRecordingTest, AnInputDeviceGivesItsSound) {
    tagAudioDevRecorderParam p = Param("Sine", "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(kBlocks));
    AudioDevStopRecord(mRecorder);
    EXPECT_TRUE(mEvents.Logs(2).empty()) << mEvents.Logs(2)[0];

    std::vector<int16_t> decoded = TheFile();
    ASSERT_GT(decoded.size(), 2u * kRate);
    // The sine source: 440 Hz at half of full scale, on both channels.
    for (int channel = 0; channel < 2; ++channel) {
        std::vector<float> s = Channel(decoded, channel);
        EXPECT_NEAR(440.0, ZeroCrossingFrequency(s, kRate), 0.5) << "channel " << channel;
        EXPECT_NEAR(0.5 / sqrt(2.0), Rms(s), 0.01) << "channel " << channel;
    }
}

TEST_F(ServerRecordingTest, TheSystemOutputIsRecordedAndPlayedThrough) {
    // An application plays a known programme to the default output.
    const std::vector<float> programme = Programme(kRate, 12.0, 7);
    const std::string wav = mFolder + "/programme.wav";
    ASSERT_TRUE(WriteWav(wav, programme, kRate));
    Background player("paplay --client-name=player " + filetest::Quote(wav));
    const std::string input = ApplicationStream();
    ASSERT_FALSE(input.empty());
    EXPECT_EQ("speakers", mDaemon.SinkOfInput(input));

    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    ASSERT_EQ(0, AudioDevSetVolume(mRecorder, 100));  // gain tan(0.5)
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    // The output switched, and the player's stream followed it.
    EXPECT_EQ("kesto_loopback", mDaemon.DefaultSink());
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.SinkOfInput(input) == "kesto_loopback"; }, 5.0));
    // What is heard (the previous output's monitor) and what reaches the
    // loopback, recorded together.
    const std::string heard = mFolder + "/heard.wav", looped = mFolder + "/looped.wav";
    Background heardRecorder("parec -d speakers.monitor --latency-msec=10 --rate=48000 --channels=2 --file-format=wav " +
                             filetest::Quote(heard));
    Background loopRecorder("parec -d kesto_loopback.monitor --latency-msec=10 --rate=48000 --channels=2 --file-format=wav " +
                            filetest::Quote(looped));
    EXPECT_TRUE(WaitForBlocks(kBlocks));
    heardRecorder.Stop();
    loopRecorder.Stop();
    AudioDevStopRecord(mRecorder);

    // The system has its output back, and the player's stream with it.
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.SinkOfInput(input) == "speakers"; }, 5.0));
    EXPECT_TRUE(mEvents.Logs(2).empty()) << mEvents.Logs(2)[0];

    std::vector<float> recorded = Channel(TheFile(), 0);
    ASSERT_GT(recorded.size(), static_cast<size_t>(kRate));
    Alignment file = Align(recorded, programme, 10 * kRate);
    EXPECT_GT(file.correlation, 0.9);
    EXPECT_NEAR(1.0, file.gain, 0.05);

    // Play-through: the previous output plays what the loopback got, at
    // the monitor gain, a little later.
    std::vector<float> heardSamples = Channel(filetest::Decode(heard), 0);
    std::vector<float> loopedSamples = Channel(filetest::Decode(looped), 0);
    ASSERT_GT(heardSamples.size(), static_cast<size_t>(2 * kRate));
    ASSERT_GT(loopedSamples.size(), static_cast<size_t>(2 * kRate));
    // The first second of the monitors may still be settling (the recorders
    // start while play-through measures its clocks; a loaded machine is slow).
    heardSamples.erase(heardSamples.begin(), heardSamples.begin() + kRate);
    loopedSamples.erase(loopedSamples.begin(), loopedSamples.begin() + kRate);
    Alignment monitor = Align(heardSamples, programme, 10 * kRate);
    Alignment loop = Align(loopedSamples, programme, 10 * kRate);
    EXPECT_GT(monitor.correlation, 0.9);
    EXPECT_NEAR(tan(0.5), monitor.gain, 0.05);
    EXPECT_GT(loop.correlation, 0.9);
    // Both monitors were recorded from the same moment (within the few
    // milliseconds between the two starts), so the difference of their
    // positions in the programme is the play-through latency.
    const double latencyMs = (loop.lag - monitor.lag) * 1000.0 / kRate;
    printf("play-through latency: %.1f ms (file correlation %.4f, monitor %.4f at gain %.4f)\n", latencyMs,
           file.correlation, monitor.correlation, monitor.gain);
    EXPECT_GT(latencyMs, 0.0);
    EXPECT_LT(latencyMs, 200.0);
}

// The server stops for 300 ms mid-recording (a loaded machine): both
// devices' cycles pause, the server then renders the time it missed at
// once, and the loopback's frames come late. Two seconds after, the
// play-through is back near its usual latency (checked loosely here; the
// figures are bench_server's ServerStallRecovery), not late by the stall
// for the rest of the recording.
TEST_F(ServerRecordingTest, PlayThroughIsOnTimeAgainAfterTheServerStalls) {
    const std::vector<float> programme = Programme(kRate, 14.0, 11);
    const std::string wav = mFolder + "/programme.wav";
    ASSERT_TRUE(WriteWav(wav, programme, kRate));
    Background player("paplay --client-name=player " + filetest::Quote(wav));
    ASSERT_FALSE(ApplicationStream().empty());
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    const std::string heard = mFolder + "/heard.wav", looped = mFolder + "/looped.wav";
    Background heardRecorder("parec -d speakers.monitor --latency-msec=10 --rate=48000 --channels=2 --file-format=wav " +
                             filetest::Quote(heard));
    Background loopRecorder("parec -d kesto_loopback.monitor --latency-msec=10 --rate=48000 --channels=2 --file-format=wav " +
                            filetest::Quote(looped));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(mDaemon.Pause(0.3));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    heardRecorder.Stop();
    loopRecorder.Stop();
    AudioDevStopRecord(mRecorder);
    EXPECT_TRUE(mEvents.Logs(2).empty()) << mEvents.Logs(2)[0];

    // The latency over a stretch of both monitors' recordings (they began
    // together, and the stall is in both timelines alike).
    std::vector<float> heardSamples = Channel(filetest::Decode(heard), 0);
    std::vector<float> loopedSamples = Channel(filetest::Decode(looped), 0);
    // The latency (ms) over a stretch, and how well both monitors lined up.
    auto latencyMs = [&](double from, double seconds, double* correlation) {
        *correlation = 0;
        const size_t a = size_t(from * kRate), n = size_t(seconds * kRate);
        if (heardSamples.size() < a + n || loopedSamples.size() < a + n) return -1.0;
        const std::vector<float> h(heardSamples.begin() + a, heardSamples.begin() + a + n);
        const std::vector<float> l(loopedSamples.begin() + a, loopedSamples.begin() + a + n);
        const Alignment monitor = Align(h, programme, 10 * kRate), loop = Align(l, programme, 10 * kRate);
        *correlation = std::min(monitor.correlation, loop.correlation);
        return (loop.lag - monitor.lag) * 1000.0 / kRate;
    };
    // The best lined-up of a few stretches (a stretch may hold the moment
    // the engine drops what lay behind, or the start's settling).
    auto bestLatencyMs = [&](std::initializer_list<double> froms) {
        double best = -1, bestCorrelation = 0;
        for (double from : froms) {
            double correlation = 0;
            const double latency = latencyMs(from, 0.6, &correlation);
            if (correlation > bestCorrelation) best = latency, bestCorrelation = correlation;
        }
        EXPECT_GT(bestCorrelation, 0.6);
        return best;
    };
    const double before = bestLatencyMs({1.4, 2.0, 2.4});
    const double after = bestLatencyMs({3.3 + 2.0, 3.3 + 2.6, 3.3 + 3.2});
    printf("play-through latency: %.1f ms before the stall, %.1f ms 2 s after it\n", before, after);
    EXPECT_GT(before, 0.0);
    // Late by the stall would be some 300 ms more; loosely, half of that.
    EXPECT_LT(after, before + 150.0);
}

class ServerPinnedStreamTest : public ServerRecordingTest {
protected:
    void SetUp() override {
        StartDaemon("load-module module-null-sink sink_name=headphones rate=48000 "
                    "sink_properties=device.description=Headphones");
        MakeRecorder();
    }
};

TEST_F(ServerPinnedStreamTest, AStreamPinnedToItsDeviceStaysThere) {
    const std::string wav = mFolder + "/programme.wav";
    ASSERT_TRUE(WriteWav(wav, Programme(kRate, 12.0, 5), kRate));
    Background player("paplay " + filetest::Quote(wav));
    const std::string input = ApplicationStream();
    ASSERT_FALSE(input.empty());
    // The user moves it to the headphones by hand (as a volume control
    // does): the server then keeps it there. (A stream sent to the device
    // that is the default at that moment follows the default.)
    mDaemon.Pactl("move-sink-input " + input + " headphones");
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_EQ("kesto_loopback", mDaemon.DefaultSink());
    EXPECT_TRUE(WaitForBlocks(50));
    EXPECT_EQ("headphones", mDaemon.SinkOfInput(input));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ("headphones", mDaemon.SinkOfInput(input));
}

}  // namespace
