// Start-up and memory of the host programme against lame in the same run:
// wall time of "kesto --version" and "kesto devices" against "lame
// --version" (counter "ratio"; goal: "kesto devices" within 5 ms, counter
// "ms_per_run"), and the peak resident memory of a short MP3 or WAV recording
// against lame encoding the same length of sound (counter "rss_ratio"; goal:
// the recording within 10 MiB, counter "rss_mib").
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FilesBenchSupport.h"

using namespace filesbench;

namespace {

const std::string kKesto = std::string(KESTO_BIN_DIR) + "/kesto";

void BM_StartUp(benchmark::State& state) {
    std::vector<std::string> command = {kKesto, state.range(0) == 0 ? "--version" : "devices"};
    const std::vector<std::string> baseline = {"lame", "--version"};
    double ours = 0, lame = 0;
    for (auto _ : state) {
        // Alternate, so that both see the same machine state.
        ChildRun l = RunChild(baseline), k = RunChild(command);
        if (!l.ok || !k.ok) {
            state.SkipWithError("a programme failed (is lame installed?)");
            break;
        }
        lame += l.wallSeconds;
        ours += k.wallSeconds;
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["ms_per_run"] = ours / runs * 1000;
    state.counters["lame_ms_per_run"] = lame / runs * 1000;
    state.counters["ratio"] = lame > 0 ? ours / lame : 0;
}

BENCHMARK(BM_StartUp)->ArgNames({"devices"})->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordingMemory(benchmark::State& state) {
    const char* ext = state.range(0) == 0 ? "mp3" : "wav";
    const double seconds = 10;
    char folder[] = "/tmp/kesto-bench-rss-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // lame's input: the same length of a tone, as raw PCM.
    std::string raw = std::string(folder) + "/in.raw", mp3 = std::string(folder) + "/lame.mp3";
    std::vector<int16_t> pcm(static_cast<size_t>(44100 * seconds) * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(lrint(8000 * sin(i * 0.031)));
    FILE* f = fopen(raw.c_str(), "wb");
    if (f == nullptr || fwrite(pcm.data(), 2, pcm.size(), f) != pcm.size() || fclose(f) != 0) {
        state.SkipWithError("cannot write lame's input");
        return;
    }
    const std::vector<std::string> record = {kKesto, "record", "--folder", folder, "--ext", ext,
                                             "--seconds", "10", "--speed", "20"};
    const std::vector<std::string> lame = {"lame", "--quiet", "-r", "-s", "44.1", "--bitwidth", "16", "--signed",
                                           "--little-endian", "-b", "192", raw, mp3};
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ChildRun l = RunChild(lame), k = RunChild(record);
        if (!l.ok || !k.ok) {
            state.SkipWithError("a programme failed (is lame installed?)");
            break;
        }
        theirs = l.maxRssMib > theirs ? l.maxRssMib : theirs;
        ours = k.maxRssMib > ours ? k.maxRssMib : ours;
        RunChild({"sh", "-c", std::string("rm -f ") + folder + "/AU*"});
    }
    state.counters["rss_mib"] = ours;
    state.counters["lame_rss_mib"] = theirs;
    state.counters["rss_ratio"] = theirs > 0 ? ours / theirs : 0;
    remove(raw.c_str());
    remove(mp3.c_str());
    rmdir(folder);
}

BENCHMARK(BM_RecordingMemory)->ArgNames({"wav"})->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
