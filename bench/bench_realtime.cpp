// Recordings in real time (speed 1, the devices' own IO threads), against
// LAME alone encoding the same seconds of the same programme with the MP3
// writer's settings, measured in the same run:
//   RealTimeRecordingVsLame/0  the system output: the programme played to
//                              the default output, recorded through the
//                              loopback "Tovan Audio Device" with play-through
//                              to "Built-in Output", MP3 at 192 kbit/s.
//   RealTimeRecordingVsLame/1  a named input device hearing the programme.
// Counters: the process's CPU per audio second over the recording's steady
// part (start-up and stop left out), the busiest thread's (the encoder), the
// rest (IO threads, notifications), and ratio = process / LAME; also the
// CPU of the same pattern of sleeps and wake-ups with no audio work
// (wake_floor) and floor_ratio = (LAME + that) / LAME, the least ratio any
// recording woken once a buffer can reach on the machine.
// Target: ratio <= 1.2.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>
#include <mach/mach.h>

#include "bench/BenchSupport.h"
#include "recorder/kesto.h"

namespace {

int Quiet(int32_t, int32_t, void*, void*) { return 0; }

// CPU nanoseconds of each thread of the process, by thread id.
std::map<long, double> ThreadCpu() {
    std::map<long, double> cpu;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return cpu;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) continue;
        double ns = 0;
        if (fscanf(f, "%lf", &ns) == 1) cpu[atol(e->d_name)] = ns;
        fclose(f);
    }
    closedir(tasks);
    return cpu;
}

struct RecordingCost {
    double process = 0;  // seconds
    double busiest = 0;  // seconds, the busiest thread
};

RecordingCost RecordInRealTime(bool system, const std::string& folder, double seconds) {
    const AudioObjectID output = bench::MakeSystemOutputWorld().output;
    SimDeviceConfig mic = SimDeviceConfigMake("Mic", 2, 0);
    const AudioObjectID input = SimWorldAddDevice(&mic);
    bench::SetDefaultOutput(output);
    const SimSignal programme = bench::ProgrammeSignal();
    SimWorldSetSystemSignal(&programme);
    SimWorldSetInputSignal(input, &programme);
    SimWorldSetRealTime(1, 1.0);

    AudioDevHandle h = AudioDevCreate();
    AudioDevSetDriverName(h, "Tovan Audio Device");
    tagAudioDevRecorderParam p = {};
    p.pfnCallback = Quiet;
    p.pszFolder = folder.c_str();
    p.pszDeviceName = system ? nullptr : "Mic";
    memcpy(p.szFileExt, "mp3", 4);
    p.nSampleRate = 44100;
    p.nBitRate = 192;
    RecordingCost cost;
    if (AudioDevStartRecord(h, &p) == 0) {
        usleep(500000);  // past the start
        const std::map<long, double> before = ThreadCpu();
        const double start = bench::CpuSeconds();
        usleep(static_cast<useconds_t>(seconds * 1e6));
        cost.process = bench::CpuSeconds() - start;
        for (const auto& t : ThreadCpu()) {
            auto b = before.find(t.first);
            cost.busiest = std::max(cost.busiest, (t.second - (b != before.end() ? b->second : 0)) / 1e9);
            if (getenv("KESTO_BENCH_THREADS"))
                fprintf(stderr, "thread %ld: %.3f ms/s\n", t.first, (t.second - (b != before.end() ? b->second : 0)) / 1e6 / seconds);
        }
        AudioDevStopRecord(h);
    }
    AudioDevDestroy(h);
    SimWorldReset();
    return cost;
}

// The wake-ups alone: two threads paced at the buffer period as the two
// devices' IO threads are (the recorded device and the play-through's
// output), the first signalling a semaphore each period that a third
// thread, standing in for the encoder, waits on. No audio work at all: what
// sleeping and waking costs on this machine, the floor under any recording
// with one cycle and one encoder wake-up a buffer.
double WakeFloorCpu(int pacedThreads, double seconds) {
    semaphore_t blocks = nullptr;
    semaphore_create(mach_task_self(), &blocks, SYNC_POLICY_FIFO, 0);
    const long periods = static_cast<long>(seconds * bench::kRate / bench::kFrames);
    const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 * bench::kFrames / bench::kRate));
    const double start = bench::CpuSeconds();
    std::thread encoder([&] {
        for (long i = 0; i < periods; ++i) semaphore_wait(blocks);
    });
    std::vector<std::thread> paced;
    for (int t = 0; t < pacedThreads; ++t) {
        paced.emplace_back([&, t] {
            auto due = std::chrono::steady_clock::now();
            for (long i = 0; i < periods; ++i) {
                due += period;
                std::this_thread::sleep_until(due);
                if (t == 0) semaphore_signal(blocks);
            }
        });
    }
    for (std::thread& t : paced) t.join();
    encoder.join();
    const double cpu = bench::CpuSeconds() - start;
    semaphore_destroy(mach_task_self(), blocks);
    return cpu;
}

void RealTimeRecordingVsLame(benchmark::State& state) {
    const double seconds = 20;
    const std::string folder = bench::MakeFolder();
    const bool system = state.range(0) == 0;
    RecordingCost recording;
    double lame = 0, floor = 0;
    for (auto _ : state) {
        recording = RecordInRealTime(system, folder, seconds);
        lame = bench::LameAloneCpu(folder, seconds, 192);
        const double floorSeconds = 5;
        floor = WakeFloorCpu(2, floorSeconds) * seconds / floorSeconds;
    }
    bench::RemoveFolder(folder);
    state.counters["process_ms_per_audio_s"] = recording.process * 1000 / seconds;
    state.counters["encoder_ms_per_audio_s"] = recording.busiest * 1000 / seconds;
    state.counters["others_ms_per_audio_s"] = (recording.process - recording.busiest) * 1000 / seconds;
    state.counters["lame_ms_per_audio_s"] = lame * 1000 / seconds;
    state.counters["wake_floor_ms_per_audio_s"] = floor * 1000 / seconds;
    state.counters["ratio"] = lame > 0 ? recording.process / lame : 0;
    // The least ratio any recording with these wake-ups could reach here.
    state.counters["floor_ratio"] = lame > 0 ? (lame + floor) / lame : 0;
}
BENCHMARK(RealTimeRecordingVsLame)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
