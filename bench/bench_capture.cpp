// Benchmarks of the capture pipeline, each against a baseline measured in
// the same run:
//   CapturePipelineVsLame   CPU per second of audio of the whole pipeline
//                           (simulated device, input unit, capture callback,
//                           queue, encoder thread, LAME, MP3 file) against
//                           LAME alone encoding the same PCM into a file, with
//                           the writer's settings. Target: ratio <= 1.03.
//                           Also reported: the simulated device alone, and
//                           the ratio without it.
//   CaptureCallbackCost     the input unit's IO procedure with the capture
//                           callback (render, queue push, signal), timed per
//                           IO cycle from an IO procedure registered before it
//                           to one registered after it on the same device;
//                           median and 99.9th percentile against the buffer
//                           period. Target: p99.9 below 1% of the period.
//   CaptureCallbackRealTime the same timing with the device's own IO thread
//                           in real time (speed 1), on an idle machine and
//                           with every core busy; baseline: the two
//                           procedures with nothing between them under the
//                           same load. Target: p99.9 <= 20 us idle, <= 200 us
//                           busy.
//   CaptureMemoryOverAnHour an hour of audio in accelerated time, MP3 split
//                           at silences: resident memory and heap in use at 5
//                           minutes and at 60 minutes.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <malloc.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <SimWorld/SimWorld.h>

#include "capture/CAudioFileRecorder.h"

namespace {

const Float64 kRate = 44100;
const UInt32 kFrames = 512;
const UInt32 kChunk = 64;  // cycles between waits: well inside the queue's 86

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)))];
}

double MonotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

// Ten seconds of stereo programme, looped: 7 seconds of a chord with a
// little noise under a slow envelope, then 3 seconds of digital silence.
// Every value is an exact 16-bit step, so the device's float input and the
// PCM the baseline encodes are the same sound.
struct Programme {
    static const UInt32 kLength = 10 * 44100;
    std::vector<float> frames;   // interleaved stereo
    std::vector<short> pcm;      // the same, 16-bit
    Programme() : frames(2 * kLength), pcm(2 * kLength) {
        unsigned seed = 12345;
        for (UInt32 i = 0; i < kLength; ++i) {
            const double t = i / kRate;
            double v = 0;
            if (t < 7.0) {
                const double envelope = 0.5 * (1 - cos(2 * M_PI * t / 7.0));
                seed = seed * 1103515245u + 12345u;
                const double noise = ((seed >> 16) & 0x7FFF) / 32768.0 - 0.5;
                v = envelope * (0.3 * sin(2 * M_PI * 220 * t) + 0.2 * sin(2 * M_PI * 277.2 * t) +
                                0.15 * sin(2 * M_PI * 329.6 * t) + 0.05 * noise);
            }
            for (int c = 0; c < 2; ++c) {
                const short s = static_cast<short>(lrint((c == 0 ? v : 0.9 * v) * 32767));
                pcm[2 * i + c] = s;
                frames[2 * i + c] = s / 32768.0f;
            }
        }
    }
    // Copies `count` stereo frames from frame `frameIndex` of the looped
    // programme: the pipeline's device and the baseline both take their
    // sound through this, so neither pays more than the other for it.
    template <typename Sample>
    static void CopyLooped(const std::vector<Sample>& from, UInt64 frameIndex, UInt32 count, Sample* out) {
        UInt64 f = frameIndex % kLength;
        while (count != 0) {
            const UInt32 run = static_cast<UInt32>(std::min<UInt64>(count, kLength - f));
            memcpy(out, from.data() + 2 * f, static_cast<size_t>(run) * 2 * sizeof(Sample));
            out += 2 * static_cast<size_t>(run);
            count -= run;
            f = 0;
        }
    }
    static void Proc(void* context, UInt64 frameIndex, Float64, UInt32 channels, UInt32 count, float* out) {
        const Programme* self = static_cast<const Programme*>(context);
        if (channels == 2) {
            CopyLooped(self->frames, frameIndex, count, out);
            return;
        }
        for (UInt32 i = 0; i < count; ++i) {
            const UInt64 f = (frameIndex + i) % kLength;
            for (UInt32 c = 0; c < channels; ++c) out[i * channels + c] = self->frames[2 * f + (c & 1)];
        }
    }
};

const Programme& TheProgramme() {
    static const Programme programme;
    return programme;
}

std::atomic<unsigned long> gEvents{0};
int QuietCallback(int32_t, int32_t, void*, void*) {
    gEvents.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

std::string MakeFolder() {
    char pattern[] = "/tmp/kesto-bench-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "/tmp";
}

void RemoveFolder(const std::string& folder) { (void)!system(("rm -rf '" + folder + "'").c_str()); }

// A world with one stereo input device hearing the programme.
AudioObjectID ProgrammeWorld() {
    SimWorldReset();
    SimDeviceConfig config = SimDeviceConfigMake("Mic", 2, 0);
    const AudioObjectID device = SimWorldAddDevice(&config);
    SimSignal signal = {};
    signal.kind = kSimSignalProcedure;
    signal.proc = &Programme::Proc;
    signal.context = const_cast<Programme*>(&TheProgramme());
    SimWorldSetInputSignal(device, &signal);
    return device;
}

tagAudioDevRecorderParam Mp3Param(const char* folder, int32_t silenceMs) {
    tagAudioDevRecorderParam p = {};
    p.pfnCallback = QuietCallback;
    p.pszFolder = folder;
    p.pszDeviceName = "Mic";
    p.nSilenceMs = silenceMs;
    memcpy(p.szFileExt, "mp3", 4);
    p.nSampleRate = 44100;
    p.nBitRate = 128;
    return p;
}

// Runs `cycles` cycles, waiting for the encoder every kChunk cycles
// (SimWorldWaitIdle counts a semaphore with a count above zero as busy, so
// no spinning is needed, which would add CPU of its own).
void RunCycles(CAudioFileRecorder& recorder, AudioObjectID device, UInt64 cycles) {
    (void)recorder;
    while (cycles != 0) {
        const UInt32 chunk = cycles < kChunk ? static_cast<UInt32>(cycles) : kChunk;
        SimWorldAdvanceCycles(device, chunk);
        SimWorldWaitIdle();
        cycles -= chunk;
    }
}

// LAME alone, set up as the MP3 writer sets it up, encoding `seconds` of
// the programme in 512-frame calls into a file.
double LameAloneCpu(const std::string& folder, double seconds) {
    const Programme& p = TheProgramme();
    const std::string path = folder + "/lame-alone.mp3";
    const double start = CpuSeconds();
    FILE* file = fopen(path.c_str(), "w+b");
    lame_global_flags* lame = lame_init();
    lame_set_error_protection(lame, 0);
    lame_set_num_channels(lame, 2);
    lame_set_in_samplerate(lame, 44100);
    lame_set_out_samplerate(lame, 44100);
    lame_set_disable_reservoir(lame, 0);
    lame_set_bWriteVbrTag(lame, 1);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, 128);
    lame_set_mode(lame, STEREO);
    id3tag_init(lame);
    id3tag_add_v2(lame);
    lame_set_write_id3tag_automatic(lame, 0);
    lame_init_params(lame);
    unsigned char tag[4096];
    const size_t tagSize = lame_get_id3v2_tag(lame, tag, sizeof tag);
    fwrite(tag, 1, std::min(tagSize, sizeof tag), file);
    std::vector<unsigned char> out(263552);
    const UInt64 blocks = static_cast<UInt64>(seconds * kRate / kFrames);
    std::vector<short> block(2 * kFrames);
    for (UInt64 b = 0; b < blocks; ++b) {
        Programme::CopyLooped(p.pcm, b * kFrames, kFrames, block.data());
        const int n = lame_encode_buffer_interleaved(lame, block.data(), kFrames, out.data(), int(out.size()));
        if (n > 0) fwrite(out.data(), 1, n, file);
    }
    const int n = lame_encode_flush(lame, out.data(), int(out.size()));
    if (n > 0) fwrite(out.data(), 1, n, file);
    lame_mp3_tags_fid(lame, file);
    fclose(file);
    lame_close(lame);
    return CpuSeconds() - start;
}

struct PipelineCost {
    double process = 0;  // every thread
    double io = 0;       // the thread that runs the IO cycles (device, unit, callback)
    double encoder = 0;  // the encoder thread
};

double ThreadCpu(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

PipelineCost PipelineCpu(const std::string& folder, double seconds) {
    PipelineCost cost;
    const AudioObjectID device = ProgrammeWorld();
    CAudioFileRecorder recorder;
    tagAudioDevRecorderParam param = Mp3Param(folder.c_str(), 0);
    const double start = CpuSeconds();
    const double ioStart = ThreadCpu(CLOCK_THREAD_CPUTIME_ID);
    if (recorder.Start(&param, device) != 0) return cost;
    clockid_t encoderClock;
    pthread_getcpuclockid(recorder.mEncodeThread, &encoderClock);
    RunCycles(recorder, device, static_cast<UInt64>(seconds * kRate / kFrames));
    // Read before Stop joins the thread (its clock goes with it); the file's
    // last flush after this is left out.
    cost.encoder = ThreadCpu(encoderClock);
    recorder.Stop();
    cost.io = ThreadCpu(CLOCK_THREAD_CPUTIME_ID) - ioStart;
    cost.process = CpuSeconds() - start;
    SimWorldReset();
    return cost;
}

OSStatus ReadOneSample(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* sink) {
    *static_cast<volatile float*>(sink) = static_cast<const float*>(input->mBuffers[0].mData)[0];
    return 0;
}

// The simulated device alone: the same cycles delivered to an IO procedure
// that reads one sample, stepped and waited for as the pipeline is.
double DeviceAloneCpu(double seconds) {
    const AudioObjectID device = ProgrammeWorld();
    float sink = 0;
    AudioDeviceIOProcID proc = nullptr;
    AudioDeviceCreateIOProcID(device, ReadOneSample, &sink, &proc);
    const double start = CpuSeconds();
    AudioDeviceStart(device, proc);
    for (UInt64 cycles = static_cast<UInt64>(seconds * kRate / kFrames); cycles != 0;) {
        const UInt32 chunk = cycles < kChunk ? static_cast<UInt32>(cycles) : kChunk;
        SimWorldAdvanceCycles(device, chunk);
        SimWorldWaitIdle();
        cycles -= chunk;
    }
    AudioDeviceStop(device, proc);
    const double cpu = CpuSeconds() - start;
    SimWorldReset();
    return cpu;
}

void CapturePipelineVsLame(benchmark::State& state) {
    // Short runs, alternating, and the least CPU of each kind: the other
    // work of a busy machine only ever adds.
    const double seconds = 20;
    const std::string folder = MakeFolder();
    std::vector<double> pipeline, lame, io, encoder, deviceAlone;
    for (auto _ : state) {
        deviceAlone.push_back(DeviceAloneCpu(seconds));
        lame.push_back(LameAloneCpu(folder, seconds));
        const PipelineCost cost = PipelineCpu(folder, seconds);
        pipeline.push_back(cost.process);
        io.push_back(cost.io);
        encoder.push_back(cost.encoder);
    }
    RemoveFolder(folder);
    auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    const double perSecond = 1000 / seconds;
    state.counters["pipeline_cpu_ms_per_audio_s"] = best(pipeline) * perSecond;
    state.counters["lame_cpu_ms_per_audio_s"] = best(lame) * perSecond;
    state.counters["io_thread_ms_per_audio_s"] = best(io) * perSecond;
    state.counters["encoder_thread_ms_per_audio_s"] = best(encoder) * perSecond;
    state.counters["device_alone_ms_per_audio_s"] = best(deviceAlone) * perSecond;
    state.counters["ratio"] = best(pipeline) / best(lame);
    // The same without the simulated device's own cost (a real device's
    // delivery costs the process next to nothing).
    state.counters["ratio_without_device"] = (best(pipeline) - best(deviceAlone)) / best(lame);
    state.counters["median_ratio"] = Percentile(pipeline, 0.5) / Percentile(lame, 0.5);
}
BENCHMARK(CapturePipelineVsLame)->Iterations(12)->Unit(benchmark::kMillisecond);

// ---- The capture callback per IO cycle -------------------------------------------

struct CycleTimer {
    double start = 0;
    std::vector<double> ns;  // reserved up front: the IO procedures do not allocate
};

OSStatus BeforeProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*, void* client) {
    static_cast<CycleTimer*>(client)->start = MonotonicNs();
    return 0;
}

OSStatus AfterProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void* client) {
    CycleTimer* timer = static_cast<CycleTimer*>(client);
    if (timer->ns.size() < timer->ns.capacity()) timer->ns.push_back(MonotonicNs() - timer->start);
    return 0;
}

// Times the cycles between the two procedures, with or without the capture
// between them: `cycles` stepped cycles, or with `realTimeSeconds` above 0
// that long in real time at speed 1, the cycles coming from the device's
// own IO thread as on a real machine.
std::vector<double> TimeCycles(bool withCapture, const std::string& folder, UInt64 cycles,
                               double realTimeSeconds = 0) {
    const AudioObjectID device = ProgrammeWorld();
    if (realTimeSeconds > 0) {
        SimWorldSetRealTime(1, 1.0);
        cycles = static_cast<UInt64>(realTimeSeconds * kRate / kFrames);
    }
    CycleTimer timer;
    timer.ns.reserve(cycles + 64);
    AudioDeviceIOProcID before = nullptr, after = nullptr;
    AudioDeviceCreateIOProcID(device, BeforeProc, &timer, &before);
    CAudioFileRecorder recorder;
    tagAudioDevRecorderParam param = Mp3Param(folder.c_str(), 0);
    if (withCapture) recorder.Start(&param, device);  // the unit's procedure comes between
    AudioDeviceCreateIOProcID(device, AfterProc, &timer, &after);
    AudioDeviceStart(device, before);
    AudioDeviceStart(device, after);
    if (realTimeSeconds > 0) {
        usleep(static_cast<useconds_t>(realTimeSeconds * 1e6));
    } else if (withCapture) {
        RunCycles(recorder, device, cycles);
    } else {
        for (UInt64 done = 0; done < cycles; done += kChunk) SimWorldAdvanceCycles(device, kChunk);
    }
    AudioDeviceStop(device, before);
    AudioDeviceStop(device, after);
    recorder.Stop();
    SimWorldReset();
    return timer.ns;
}

void ReportTail(benchmark::State& state, const std::vector<double>& capture, const std::vector<double>& empty) {
    const double period = kFrames / kRate * 1e9;
    state.counters["cycles"] = static_cast<double>(capture.size());
    state.counters["period_us"] = period / 1000;
    state.counters["median_us"] = Percentile(capture, 0.5) / 1000;
    state.counters["p99_us"] = Percentile(capture, 0.99) / 1000;
    state.counters["p999_us"] = Percentile(capture, 0.999) / 1000;
    state.counters["max_us"] = Percentile(capture, 1.0) / 1000;
    state.counters["empty_median_us"] = Percentile(empty, 0.5) / 1000;
    state.counters["empty_p999_us"] = Percentile(empty, 0.999) / 1000;
    state.counters["median_of_period_pct"] = 100 * Percentile(capture, 0.5) / period;
    state.counters["p999_of_period_pct"] = 100 * Percentile(capture, 0.999) / period;
}

void CaptureCallbackCost(benchmark::State& state) {
    const UInt64 cycles = 50000;  // about 10 minutes of audio
    const std::string folder = MakeFolder();
    std::vector<double> capture, empty;
    for (auto _ : state) {
        empty = TimeCycles(false, folder, cycles);
        capture = TimeCycles(true, folder, cycles);
    }
    RemoveFolder(folder);
    ReportTail(state, capture, empty);
}
BENCHMARK(CaptureCallbackCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The capture callback in real time ----------------------------------------------

// Spins on every core until stopped: a machine with no core to spare.
class BusyCores {
public:
    explicit BusyCores(bool on) {
        const long cores = on ? sysconf(_SC_NPROCESSORS_ONLN) : 0;
        for (long i = 0; i < cores; ++i) mThreads.emplace_back([this] { Spin(); });
    }
    ~BusyCores() {
        mStop.store(true, std::memory_order_relaxed);  // relaxed: only a stop flag
        for (std::thread& t : mThreads) t.join();
    }

private:
    void Spin() {
        volatile unsigned long sink = 0;
        while (!mStop.load(std::memory_order_relaxed)) {  // relaxed: only a stop flag
            for (int i = 0; i < 10000; ++i) sink = sink + i;
        }
    }
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

// The capture callback's tail in real time, on an idle machine (argument 0)
// and with a spinning thread on every core (1). Baseline in the same run:
// the same two procedures with nothing between them, under the same load.
// Targets: p99.9 <= 20 us idle, <= 200 us with every core busy.
void CaptureCallbackRealTime(benchmark::State& state) {
    const double seconds = 30;
    const std::string folder = MakeFolder();
    std::vector<double> capture, empty;
    for (auto _ : state) {
        BusyCores busy(state.range(0) != 0);
        empty = TimeCycles(false, folder, 0, seconds);
        capture = TimeCycles(true, folder, 0, seconds);
    }
    RemoveFolder(folder);
    ReportTail(state, capture, empty);
}
BENCHMARK(CaptureCallbackRealTime)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Memory over an hour ------------------------------------------------------------

double ResidentKiB() {
    FILE* statm = fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (statm != nullptr) {
        if (fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024.0);
}

double HeapKiB() { return mallinfo2().uordblks / 1024.0; }

void CaptureMemoryOverAnHour(benchmark::State& state) {
    const std::string folder = MakeFolder();
    double rss5 = 0, rss60 = 0, heap5 = 0, heap60 = 0;
    for (auto _ : state) {
        const AudioObjectID device = ProgrammeWorld();
        CAudioFileRecorder recorder;
        // The programme's 3-second pauses split at 2 seconds: a new file
        // every 10 seconds, 360 in the hour.
        tagAudioDevRecorderParam param = Mp3Param(folder.c_str(), 2000);
        recorder.Start(&param, device);
        const UInt64 perMinute = static_cast<UInt64>(60 * kRate / kFrames);
        RunCycles(recorder, device, 5 * perMinute);
        rss5 = ResidentKiB();
        heap5 = HeapKiB();
        RunCycles(recorder, device, 55 * perMinute);
        rss60 = ResidentKiB();
        heap60 = HeapKiB();
        recorder.Stop();
        SimWorldReset();
    }
    RemoveFolder(folder);
    state.counters["rss_5min_KiB"] = rss5;
    state.counters["rss_60min_KiB"] = rss60;
    state.counters["rss_growth_KiB"] = rss60 - rss5;
    state.counters["heap_5min_KiB"] = heap5;
    state.counters["heap_60min_KiB"] = heap60;
    state.counters["heap_growth_KiB"] = heap60 - heap5;
    state.counters["rss_ratio"] = rss5 > 0 ? rss60 / rss5 : 0;
}
BENCHMARK(CaptureMemoryOverAnHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
