// The MP3 writer's CPU per second of audio against the lame command-line
// encoder on the same PCM with the same settings: constant bit rate, plain
// stereo, information frame, no ReplayGain analysis (the writer does none).
// Counter "ratio" = writer CPU / lame CPU; target at most 1.02.
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FilesBenchSupport.h"

using namespace filesbench;

namespace {

const double kSeconds = 30;

double CpuSeconds(const struct rusage& u) {
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Music-like: a few partials with a slow vibrato and some noise.
std::vector<int16_t> MakeMusic(double rate, size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    unsigned seed = 12345;
    for (size_t i = 0; i < frames; ++i) {
        double t = i / rate;
        double base = 220 * (1 + 0.01 * sin(2 * M_PI * 5 * t));
        for (int c = 0; c < 2; ++c) {
            double v = 0;
            for (int k = 1; k <= 6; ++k) v += sin(2 * M_PI * base * k * (c ? 1.5 : 1) * t) / (k * 3.0);
            seed = seed * 1103515245u + 12345u;
            v += ((seed >> 16) % 2000 - 1000) / 40000.0;
            pcm[2 * i + c] = static_cast<int16_t>(lrint(12000 * v));
        }
    }
    return pcm;
}

// CPU of one lame run, from the child's resource usage.
double RunLame(const std::string& raw, const std::string& mp3, double inRate, double outRate, int bitRate) {
    char inKhz[32], outKhz[32], kbps[16];
    snprintf(inKhz, sizeof inKhz, "%g", inRate / 1000);
    snprintf(outKhz, sizeof outKhz, "%g", outRate / 1000);
    snprintf(kbps, sizeof kbps, "%d", bitRate);
    struct rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    pid_t pid = fork();
    if (pid == 0) {
        // lame's own warnings about its raw input reader are of no interest here.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execlp("lame", "lame", "--quiet", "-r", "-s", inKhz, "--bitwidth", "16", "--signed", "--little-endian",
               "-m", "s", "--cbr", "-b", kbps, "--resample", outKhz, "--noreplaygain", raw.c_str(), mp3.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    getrusage(RUSAGE_CHILDREN, &after);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return CpuSeconds(after) - CpuSeconds(before);
}

void BM_Mp3WriterAgainstLame(benchmark::State& state) {
    double inRate = static_cast<double>(state.range(0));
    double outRate = static_cast<double>(state.range(1));
    int bitRate = static_cast<int>(state.range(2));
    char folder[] = "/tmp/kesto-bench-mp3-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::vector<int16_t> pcm = MakeMusic(inRate, static_cast<size_t>(inRate * kSeconds));
    std::string raw = std::string(folder) + "/in.raw", mp3 = std::string(folder) + "/lame.mp3";
    FILE* f = fopen(raw.c_str(), "wb");
    fwrite(pcm.data(), 2, pcm.size(), f);
    fclose(f);

    double ours = 0, lame = 0;
    for (auto _ : state) {
        // Alternate, so that both see the same machine state.
        double l = RunLame(raw, mp3, inRate, outRate, bitRate);
        double w = WriterCpu(folder, FILE_TYPE_MP3, Pcm(outRate), pcm, inRate, bitRate);
        if (l <= 0 || w <= 0) {
            state.SkipWithError("an encoder failed (is lame installed?)");
            break;
        }
        lame += l;
        ours += w;
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["writer_cpu_per_audio_s"] = ours / runs / kSeconds;
    state.counters["lame_cpu_per_audio_s"] = lame / runs / kSeconds;
    state.counters["ratio"] = lame > 0 ? ours / lame : 0;
    remove(raw.c_str());
    remove(mp3.c_str());
    rmdir(folder);
}

BENCHMARK(BM_Mp3WriterAgainstLame)
    ->Args({44100, 44100, 192})
    ->Args({48000, 44100, 192})
    ->Args({44100, 44100, 128})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
