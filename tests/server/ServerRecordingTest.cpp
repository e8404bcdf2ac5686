// Recordings through the public recorder interface against a real sound
// server (PulseAudio, or PipeWire's PulseAudio server; see
// tests/server/CMakeLists.txt): an input device, and the system output with
// play-through to the previous output.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// `samples` from the first one that is not silent on.
std::vector<float> FromFirstSound(const std::vector<float>& samples) {
    size_t first = 0;
    while (first < samples.size() && fabs(samples[first]) < 1e-3) ++first;
    return std::vector<float>(samples.begin() + first, samples.end());
}

class ServerRecordingTest : public ServerRecorderFixture {
protected:
    void SetUp() override {
        StartDaemon();
        MakeRecorder();
    }

    std::string ApplicationStream() { return mDaemon.ApplicationStream(); }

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
    Background player(mDaemon.PlayCommand(wav));
    const std::string input = ApplicationStream();
    ASSERT_FALSE(input.empty());
    EXPECT_EQ("speakers", mDaemon.SinkOfInput(input));

    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    ASSERT_EQ(0, AudioDevSetVolume(mRecorder, 100));  // gain tan(0.5)
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    // The output switched, and the player's stream followed it.
    const std::string loopback = mDaemon.OwnLoopbackSink();
    EXPECT_EQ(loopback, mDaemon.DefaultSink());
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.SinkOfInput(input) == loopback; }, 5.0));
    // What is heard (the previous output's monitor) and what reaches the
    // loopback, recorded together.
    const std::string heard = mFolder + "/heard.wav", looped = mFolder + "/looped.wav";
    Background heardRecorder(mDaemon.MonitorCommand("speakers", heard));
    Background loopRecorder(mDaemon.MonitorCommand(loopback, looped));
    EXPECT_TRUE(WaitForBlocks(kBlocks));
    heardRecorder.Stop();
    loopRecorder.Stop();
    AudioDevStopRecord(mRecorder);

    // The system has its output back, and the player's stream with it.
    EXPECT_EQ("speakers", mDaemon.DefaultSink());
    EXPECT_TRUE(WaitUntil([&] { return mDaemon.SinkOfInput(input) == "speakers"; }, 5.0));
    EXPECT_TRUE(mEvents.Logs(2).empty()) << mEvents.Logs(2)[0];

    // The file may begin before the player's first sound came (a server
    // that starts a new stream late): it is lined up from its first sound.
    std::vector<float> recorded = FromFirstSound(Channel(TheFile(), 0));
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
    Background player(mDaemon.PlayCommand(wav));
    ASSERT_FALSE(ApplicationStream().empty());
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    const std::string heard = mFolder + "/heard.wav", looped = mFolder + "/looped.wav";
    Background heardRecorder(mDaemon.MonitorCommand("speakers", heard));
    Background loopRecorder(mDaemon.MonitorCommand(mDaemon.OwnLoopbackSink(), looped));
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
    auto bestLatencyMs = [&](std::initializer_list<double> froms, double* bestCorrelation) {
        double best = -1;
        *bestCorrelation = 0;
        for (double from : froms) {
            double correlation = 0;
            const double latency = latencyMs(from, 0.6, &correlation);
            if (correlation > *bestCorrelation) best = latency, *bestCorrelation = correlation;
        }
        return best;
    };
    // Several stretches each side: on a loaded machine (the monitors' own
    // processes late) one may line up poorly.
    double beforeLineUp = 0, afterLineUp = 0;
    const double before = bestLatencyMs({1.4, 1.7, 2.0, 2.4}, &beforeLineUp);
    const double after = bestLatencyMs({3.3 + 2.0, 3.3 + 2.4, 3.3 + 2.8, 3.3 + 3.2}, &afterLineUp);
    printf("play-through latency: %.1f ms before the stall, %.1f ms 2 s after it (line-ups %.2f, %.2f)\n", before,
           after, beforeLineUp, afterLineUp);
    EXPECT_GT(beforeLineUp, 0.6);
    EXPECT_GT(before, 0.0);
    // Under ThreadSanitizer this process runs several times slower than the
    // graph's clock, and its way back after the stall takes longer than the
    // product's: there the scenario runs for its races, its time unmeasured.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_GT(afterLineUp, 0.6);
    // Late by the stall would be some 300 ms more; loosely, half of that.
    EXPECT_LT(after, before + 150.0);
#endif
}

// A programme that an application plays on across the start of a recording
// of the system output is in the file from the start's return on, every
// frame: window by window the file matches the programme at one lag. (Frames
// lost on the way, by the server's move of the stream or by the capture,
// would shift the lag or leave a window silent.)
TEST_F(ServerRecordingTest, AProgrammePlayedAcrossTheStartIsInTheFileWithoutAGap) {
    const std::vector<float> programme = Programme(kRate, 12.0, 5);
    const std::string wav = mFolder + "/programme.wav";
    ASSERT_TRUE(WriteWav(wav, programme, kRate));
    Background player(mDaemon.PlayCommand(wav));
    const std::string input = ApplicationStream();
    ASSERT_FALSE(input.empty());
    // The player has played for a while: its stream runs steadily.
    usleep(500000);

    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(kBlocks));
    AudioDevStopRecord(mRecorder);
    EXPECT_TRUE(mEvents.Logs(2).empty()) << mEvents.Logs(2)[0];

    std::vector<float> recorded = Channel(TheFile(), 0);
    ASSERT_GT(recorded.size(), static_cast<size_t>(2 * kRate));
    // The file begins with the capture, just before the start returned: the
    // loopback may be silent until the player's stream has moved to it.
    const std::vector<float> rest = FromFirstSound(recorded);
    const double leadMs = (recorded.size() - rest.size()) * 1000.0 / kRate;
    ASSERT_GT(rest.size(), static_cast<size_t>(kRate)) << "no sound in the file";
    const size_t kWindow = kRate / 100;  // 10 ms
    const Alignment at = Align(rest, programme, 11 * kRate);
    ASSERT_GT(at.correlation, 0.9);
    // Every window of the rest at that one lag.
    size_t bad = 0, checked = 0, firstBad = 0;
    for (size_t w = 0; w + kWindow <= rest.size() && w + at.lag + kWindow <= programme.size(); w += kWindow) {
        const std::vector<float> expected(programme.begin() + w + at.lag, programme.begin() + w + at.lag + kWindow);
        if (Rms(expected) < 0.01) continue;  // the programme itself nearly silent here
        ++checked;
        if (CorrelationAt(rest, w, programme, w + at.lag, kWindow) < 0.9) {
            if (bad++ == 0) firstBad = w;
        }
    }
    printf("lead %.1f ms, programme from %.1f ms, %zu of %zu windows off\n", leadMs, at.lag * 1000.0 / kRate, bad,
           checked);
    EXPECT_GT(checked, 150u);
    EXPECT_EQ(0u, bad) << "the first window off at " << firstBad * 1000.0 / kRate << " ms after the sound began";
}

// The listener on the previous output loses none of an application's
// programme when a recording of the system output starts: what is heard
// directly up to the switch, and through play-through after it, is one
// programme, only later after the break.
TEST_F(ServerRecordingTest, TheListenerMissesNoneOfTheProgrammeAcrossTheStart) {
    const std::vector<float> programme = Programme(kRate, 12.0, 3);
    const std::string wav = mFolder + "/programme.wav", heard = mFolder + "/heard.wav";
    ASSERT_TRUE(WriteWav(wav, programme, kRate));
    Background heardRecorder(mDaemon.MonitorCommand("speakers", heard));
    Background player(mDaemon.PlayCommand(wav));
    ASSERT_FALSE(ApplicationStream().empty());
    usleep(1000000);
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(150));
    heardRecorder.Stop();
    AudioDevStopRecord(mRecorder);

    // Window by window, where in the programme the heard sound is: between
    // two windows that match it, the programme goes on no further than the
    // sound heard in between (silence, a break, is not sound heard; sound
    // heard again may make it go on less far).
    const std::vector<float> h = FromFirstSound(Channel(filetest::Decode(heard), 0));
    const long w = kRate / 10, near = kRate / 4, part = kRate / 200;
    long lastAt = -1, lastLag = 0, lostFrames = 0, matched = 0, silent = 0;
    for (long at = 0; at + w <= static_cast<long>(h.size()); at += w) {
        const std::vector<float> window(h.begin() + at, h.begin() + at + w);
        long silentHere = 0;
        for (long i = 0; i < w; i += part)
            if (Rms(std::vector<float>(window.begin() + i, window.begin() + i + part)) < 0.005) silentHere += part;
        silent += silentHere;
        if (silentHere > 0) continue;
        long best = 0;
        double bestC = -2;
        // The whole programme for the first window, then near the last lag
        // (heard[at + i] = programme[at + lag + i]; the lag falls by the
        // play-through's latency at the switch).
        const long from = lastAt < 0 ? -at : std::max(-at, lastLag - near);
        const long to = lastAt < 0 ? 11 * kRate : lastLag + near;
        for (long lag = from; lag <= to && at + lag + w <= static_cast<long>(programme.size()); lag += 2) {
            const double c = CorrelationAt(h, at, programme, at + lag, w, 4);
            if (c > bestC) {
                bestC = c;
                best = lag;
            }
        }
        if (bestC < 0.9) continue;  // a window across the switch holds both
        ++matched;
        // The programme went on by (at + best) - (lastAt + lastLag); the sound
        // heard meanwhile was at - lastAt less the silence.
        if (lastAt >= 0) lostFrames += std::max(0L, best - lastLag + silent);
        silent = 0;
        lastAt = at;
        lastLag = best;
    }
    const double lostMs = lostFrames * 1000.0 / kRate;
    printf("programme lost %.1f ms (%ld windows matched)\n", lostMs, matched);
    EXPECT_GT(matched, 15);
    // Within the silence's 5 ms parts.
    EXPECT_LT(lostMs, 10.0);
}

// The latency the server runs the speakers at ("configured ... usec" of
// `pactl list sinks`), in microseconds; -1 if not told.
long SpeakersConfiguredUs(const PulseDaemon& daemon) {
    const std::string list = daemon.Pactl("list sinks");
    const size_t at = list.find("Name: speakers");
    const size_t c = at == std::string::npos ? at : list.find("configured ", at);
    return c == std::string::npos ? -1 : atol(list.c_str() + c + 11);
}

// Play-through to the user's output does not make the server run that
// output at a lower latency (more often) than it ran before the recording.
TEST_F(ServerRecordingTest, ThePreviousOutputRunsAtNoLowerLatencyWhilePlayingThrough) {
    // PipeWire alone runs one quantum for every node its driver drives: the
    // speakers, the loopback and play-through's stream alike, so the
    // speakers' latency there is the graph's, asked by the loopback's own
    // node as much as by play-through, and no tool of 0.3.65 tells it
    // without a terminal (pw-top).
    if (mDaemon.Native()) GTEST_SKIP() << "natively a sink runs at the graph's one quantum, not a latency of its own";
    const long before = SpeakersConfiguredUs(mDaemon);
    ASSERT_GE(before, 0);
    // pipewire-pulse tells 0 for every sink: its graph's quantum is not a
    // sink's latency.
    if (before == 0) GTEST_SKIP() << "the server does not tell the latency it runs a sink at";
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_TRUE(WaitForBlocks(50));
    // Only play-through plays on the speakers now (the daemon's own loopback
    // followed the default output).
    const long during = SpeakersConfiguredUs(mDaemon);
    AudioDevStopRecord(mRecorder);
    printf("speakers: %ld us before, %ld us while playing through\n", before, during);
    EXPECT_GE(during, before);
}

class ServerPinnedStreamTest : public ServerRecordingTest {
protected:
    void SetUp() override {
        StartDaemon(PulseDaemon::NullSinkLine("headphones", "Headphones"));
        MakeRecorder();
    }
};

TEST_F(ServerPinnedStreamTest, AStreamPinnedToItsDeviceStaysThere) {
    const std::string wav = mFolder + "/programme.wav";
    ASSERT_TRUE(WriteWav(wav, Programme(kRate, 12.0, 5), kRate));
    Background player(mDaemon.PlayCommand(wav));
    const std::string input = ApplicationStream();
    ASSERT_FALSE(input.empty());
    // The user moves it to the headphones by hand (as a volume control
    // does): the server then keeps it there. (A stream sent to the device
    // that is the default at that moment follows the default.)
    mDaemon.MoveStream(input, "headphones");
    // Under PipeWire the session manager carries the move out, and takes it
    // as the user's choice, a moment later.
    ASSERT_TRUE(WaitUntil([&] { return mDaemon.SinkOfInput(input) == "headphones"; }, 5.0))
        << mDaemon.SinkOfInput(input);
    ASSERT_EQ(0, AudioDevSetDriverName(mRecorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = Param(nullptr, "wav");
    ASSERT_EQ(0, AudioDevStartRecord(mRecorder, &p));
    EXPECT_EQ(mDaemon.OwnLoopbackSink(), mDaemon.DefaultSink());
    EXPECT_TRUE(WaitForBlocks(50));
    EXPECT_EQ("headphones", mDaemon.SinkOfInput(input));
    AudioDevStopRecord(mRecorder);
    EXPECT_EQ("headphones", mDaemon.SinkOfInput(input));
}

}  // namespace
