// Recording control: how many buffer periods from AudioDevStartRecord to the
// first audio-data event and from AudioDevStopRecord to its return, and the
// CPU of a whole system-output recording with play-through per second of
// audio against the capture pipeline alone, measured in the same run.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>

#include "bench/BenchSupport.h"
#include "capture/CAudioFileRecorder.h"
#include "recorder/kesto.h"

namespace {

// The start and CPU benchmarks step the simulated clock by hand, so their results don't depend on
// waiting out the audio; the stop benchmark runs the world in real time because it measures a
// wait. Each measurement begins with BuildWorld, which clears whatever the previous one left, and
// drives either the AudioDev handle or a bare CAudioFileRecorder with parameters from Param.
const UInt32 kFrames = 512;
const double kRate = 44100;
// UInt32 divided by double is a floating-point division: 512 / 44100 is about 0.01161 s.
const double kPeriod = kFrames / kRate;

// Relaxed increments are enough, since the count alone is read and no other data is published
// through it.
std::atomic<int> gAudioData{0};

int OnEvent(int32_t event, int32_t, void*, void*) {
    if (event == kAudioDevEventAudioData) gAudioData.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// CPU time of the whole process, so work done on IO or encoder threads counts wherever it runs,
// while time spent asleep does not.
double ProcessCpu() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct World {
    AudioObjectID output = 0, loopback = 0;
};

World BuildWorld() {
    SimWorldReset();
    World w;
    SimDeviceConfig out = SimDeviceConfigMake("Built-in Output", 0, 2);
    w.output = SimWorldAddDevice(&out);
    SimDeviceConfig loop = SimDeviceConfigMake("Tovan Audio Device", 2, 2);
    loop.loopback = 1;
    w.loopback = SimWorldAddDevice(&loop);
    // The built-in output is made the default before any recording starts; CaptureAloneCpu
    // overrides this afterwards.
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof w.output, &w.output);
    SimSignal demo = {};
    demo.kind = kSimSignalDemo;
    SimWorldSetSystemSignal(&demo);
    return w;
}

// The struct keeps the caller's folder pointer, so that string must outlive the struct's use. The
// device name stays null, which selects the system output.
tagAudioDevRecorderParam Param(const char* folder, const char* ext) {
    tagAudioDevRecorderParam p = {};
    p.pfnCallback = OnEvent;
    p.pszFolder = folder;
    // Copies exactly four bytes, the three letters and the terminator of "mp3"; ext must therefore
    // be at least that long.
    memcpy(p.szFileExt, ext, 4);
    p.nSampleRate = 44100;
    p.nBitRate = 192;
    return p;
}

void BM_StartToFirstAudioData(benchmark::State& state) {
    for (auto _ : state) {
        World w = BuildWorld();
        AudioDevHandle h = AudioDevCreate();
        AudioDevSetDriverName(h, "Tovan Audio Device");
        tagAudioDevRecorderParam p = Param(nullptr, "mp3");
        // Cleared before the start, so events of earlier recordings don't count but one raised
        // during the start does, giving 0 periods.
        gAudioData = 0;
        AudioDevStartRecord(h, &p);
        int cycles = 0;
        // Gives up after 100 cycles, so a result of 100 can also mean that no audio data came.
        while (gAudioData.load() == 0 && cycles < 100) {
            SimWorldAdvanceCycles(w.loopback, 1);
            // Lets the work set off by this cycle finish before the count is read again; otherwise
            // a late event would be charged to the next cycle.
            SimWorldWaitIdle();
            ++cycles;
        }
        AudioDevStopRecord(h);
        AudioDevDestroy(h);
        state.counters["periods"] = cycles;
    }
}
BENCHMARK(BM_StartToFirstAudioData)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StopToReturn(benchmark::State& state) {
    for (auto _ : state) {
        BuildWorld();
        SimWorldSetRealTime(1, 1.0);
        AudioDevHandle h = AudioDevCreate();
        AudioDevSetDriverName(h, "Tovan Audio Device");
        const std::string folder = bench::MakeFolder();
        tagAudioDevRecorderParam p = Param(folder.c_str(), "mp3");
        AudioDevStartRecord(h, &p);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto t0 = std::chrono::steady_clock::now();
        AudioDevStopRecord(h);
        // Wall time rather than CPU time, because blocking inside the stop is part of what is
        // measured. A stop of 23.2 ms is reported as about 2 periods.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        AudioDevDestroy(h);
        SimWorldReset();
        bench::RemoveFolder(folder);
        state.counters["periods"] = seconds / kPeriod;
    }
}
BENCHMARK(BM_StopToReturn)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU per second of audio: the whole system-output recording with
// play-through, and the capture pipeline alone on the same device and
// signal, alternated three times; the smallest of each counts.
// "ratio" = whole / capture alone.
const double kAudioSeconds = 20;

double WholeRecordingCpu() {
    BuildWorld();
    AudioDevHandle h = AudioDevCreate();
    AudioDevSetDriverName(h, "Tovan Audio Device");
    const std::string folder = bench::MakeFolder();
    tagAudioDevRecorderParam p = Param(folder.c_str(), "mp3");
    // Taken after the setup and before the start, so the cost includes starting and stopping as
    // well as the steady part.
    double c0 = ProcessCpu();
    AudioDevStartRecord(h, &p);
    // 20 s * 4 = 80 steps of 250 ms each. Waiting for idle after each step keeps the work for one
    // step from piling up behind the next.
    for (int i = 0; i < kAudioSeconds * 4; ++i) {
        SimWorldAdvance(250000000ull);
        SimWorldWaitIdle();
    }
    AudioDevStopRecord(h);
    double cpu = ProcessCpu() - c0;
    AudioDevDestroy(h);
    SimWorldReset();
    bench::RemoveFolder(folder);
    return cpu;
}

double CaptureAloneCpu() {
    World w = BuildWorld();
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    // No AudioDev handle is involved here, so the default output is pointed at the loopback by
    // hand, to bring the system signal to the device being captured.
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof w.loopback, &w.loopback);
    CAudioFileRecorder capture;
    const std::string folder = bench::MakeFolder();
    tagAudioDevRecorderParam q = Param(folder.c_str(), "mp3");
    double c0 = ProcessCpu();
    capture.Start(&q, w.loopback);
    for (int i = 0; i < kAudioSeconds * 4; ++i) {
        SimWorldAdvance(250000000ull);
        SimWorldWaitIdle();
    }
    // Stopped inside the measured span, as in WholeRecordingCpu, so that both figures cover the
    // same phases.
    capture.Stop();
    double cpu = ProcessCpu() - c0;
    SimWorldReset();
    bench::RemoveFolder(folder);
    return cpu;
}

void BM_SystemRecordingCpu(benchmark::State& state) {
    for (auto _ : state) {
        // Starting values far above any real cost, so the first round always replaces them.
        double whole = 1e9, alone = 1e9;
        // Alternating the two spreads slow changes in machine load over both, and taking the
        // minimum drops rounds disturbed by other work. With minima of 0.30 s and 0.25 s the
        // counters read 0.015, 0.0125 and a ratio of 1.2.
        for (int round = 0; round < 3; ++round) {
            whole = std::min(whole, WholeRecordingCpu());
            alone = std::min(alone, CaptureAloneCpu());
        }
        state.counters["whole_cpu_per_s"] = whole / kAudioSeconds;
        state.counters["capture_cpu_per_s"] = alone / kAudioSeconds;
        state.counters["ratio"] = whole / alone;
    }
}
BENCHMARK(BM_SystemRecordingCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
