// The WAV and M4A writers in times real time (seconds of audio written per
// second of wall time), with and without rate conversion. The baseline is the
// audio's own duration: counter "x_realtime" is the ratio against it.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FilesBenchSupport.h"

using namespace filesbench;

namespace {

const double kSeconds = 20;

void BM_Writer(benchmark::State& state) {
    enum_tagFileType type = static_cast<enum_tagFileType>(state.range(0));
    double inRate = static_cast<double>(state.range(1));
    double outRate = static_cast<double>(state.range(2));
    char folder[] = "/tmp/kesto-bench-writer-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    size_t frames = static_cast<size_t>(inRate * kSeconds);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = static_cast<int16_t>(lrint(12000 * sin(2 * M_PI * 440 * i / inRate)));
        pcm[2 * i + 1] = static_cast<int16_t>(lrint(9000 * sin(2 * M_PI * 1234 * i / inRate)));
    }
    double wall = 0;
    for (auto _ : state) {
        double start = Now();
        CTovanExtAudioFile writer;
        AudioStreamBasicDescription format = type == FILE_TYPE_M4A ? Aac(outRate) : Pcm(outRate);
        if (writer.CreateTovanFile(folder, type, format, Pcm(inRate), false, 0) != 0) {
            state.SkipWithError("create failed");
            break;
        }
        if (WriteBlocks(writer, pcm) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        std::string path = writer.FilePath();
        writer.CloseTovanFile();
        wall += Now() - start;
        remove(path.c_str());
    }
    state.counters["x_realtime"] = wall > 0 ? kSeconds * static_cast<double>(state.iterations()) / wall : 0;
    rmdir(folder);
}

BENCHMARK(BM_Writer)
    ->ArgNames({"type", "in", "out"})
    ->Args({FILE_TYPE_WAV, 44100, 44100})
    ->Args({FILE_TYPE_WAV, 48000, 44100})
    ->Args({FILE_TYPE_M4A, 44100, 44100})
    ->Args({FILE_TYPE_M4A, 48000, 44100})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
