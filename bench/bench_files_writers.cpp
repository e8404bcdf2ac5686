// The WAV and M4A writers in times real time (seconds of audio written per
// second of wall time), with and without rate conversion. The baseline is the
// audio's own duration: counter "x_realtime" is the ratio against it.
//
// The WAV writer's CPU (user and system) against the command-line tools on
// the same sound, measured alternately in one run: a plain copy against sox
// (counter "ratio", target at most 1.5), 48 kHz to 44.1 kHz against ffmpeg
// with its soxr resampler (target at most 1.05).
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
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

// Seconds of sound in each BM_Writer pass; at 48 kHz this is 960000 stereo frames, or 3.84 MB of
// 16-bit samples built before timing starts.
const double kSeconds = 20;

// Arguments are the file type, the input rate and the output rate. The clock spans creating,
// writing and closing, so work left until the close is counted, while building the sound and
// deleting the file are not.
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
        // The client side stays PCM at the input rate; only the file's format varies, so unequal
        // rates make the writer convert.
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
    // Total audio over total wall time: three passes of 20 s written in 0.5 s altogether give 120.
    state.counters["x_realtime"] = wall > 0 ? kSeconds * static_cast<double>(state.iterations()) / wall : 0;
    rmdir(folder);
}

// Long enough that a tool's process start, which RunTool counts, weighs little; at 48 kHz the
// samples take 57.6 MB.
const double kToolSeconds = 300;

// User plus system time of all children waited for so far. It only grows, so callers subtract two
// readings, and a child counts only once it has been reaped.
double ChildrenCpu() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU of one run of a tool, from the children's resource usage; -1 when it failed.
double RunTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call; execvp does not modify the strings.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    double before = ChildrenCpu();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        // Silences the tool's stderr and gives it an empty stdin; stdout is left as it was.
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 2);
        }
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the parent's copied stdio buffers and exit
        // handlers, and 127 makes the parent return -1.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ChildrenCpu() - before;
}

// Appends the low bytes of value, least significant first, as WAV headers need: 44100 (0xAC44) in
// 4 bytes becomes 44 AC 00 00.
void PutLe(std::vector<unsigned char>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The tools' input: the same PCM in a plain 16-bit stereo WAV file.
bool WriteWavInput(const std::string& path, const std::vector<int16_t>& pcm, double rate) {
    uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
    std::vector<unsigned char> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte prefix: 44 header bytes less 8 is 36, plus the
    // samples.
    PutLe(h, 36 + data, 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // Format chunk: 16 bytes long, PCM (1), 2 channels, rate, bytes per second (176400 at 44100
    // Hz), 4 bytes per frame, 16 bits.
    PutLe(h, 16, 4);
    PutLe(h, 1, 2);
    PutLe(h, 2, 2);
    PutLe(h, static_cast<uint32_t>(rate), 4);
    PutLe(h, static_cast<uint32_t>(rate) * 4, 4);
    PutLe(h, 4, 2);
    PutLe(h, 16, 2);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    PutLe(h, data, 4);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(h.data(), 1, h.size(), f) == h.size() && fwrite(pcm.data(), 2, pcm.size(), f) == pcm.size();
    // fclose comes first so that the file is closed even after a short write, and a failed final
    // flush also counts.
    return fclose(f) == 0 && ok;
}

void BM_WavWriterAgainstTools(benchmark::State& state) {
    double inRate = static_cast<double>(state.range(0));
    double outRate = static_cast<double>(state.range(1));
    char folder[] = "/tmp/kesto-bench-wav-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    size_t frames = static_cast<size_t>(inRate * kToolSeconds);
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        pcm[2 * i] = static_cast<int16_t>(lrint(12000 * sin(2 * M_PI * 440 * i / inRate)));
        pcm[2 * i + 1] = static_cast<int16_t>(lrint(9000 * sin(2 * M_PI * 1234 * i / inRate)));
    }
    std::string in = std::string(folder) + "/in.wav", out = std::string(folder) + "/tool.wav";
    if (!WriteWavInput(in, pcm, inRate)) {
        state.SkipWithError("cannot write the tools' input");
        return;
    }
    std::vector<std::string> tool;
    // Equal rates need no resampling, so sox just copies; otherwise ffmpeg converts, with -y to
    // overwrite any earlier output.
    if (inRate == outRate)
        tool = {"sox", in, out};
    else
        tool = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in, "-af", "aresample=resampler=soxr", "-ar",
                std::to_string(static_cast<int>(outRate)), "-c:a", "pcm_s16le", out};
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        // Alternate, so that both see the same machine state.
        double t = RunTool(tool);
        double w = WriterCpu(folder, FILE_TYPE_WAV, Pcm(outRate), pcm, inRate, 0);
        remove(out.c_str());
        // Checked before adding, so both sums cover the same rounds; RunTool's -1 lands here too.
        if (t <= 0 || w <= 0) {
            state.SkipWithError("a writer failed (are sox and ffmpeg installed?)");
            break;
        }
        theirs += t;
        ours += w;
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["writer_cpu_per_audio_s"] = ours / runs / kToolSeconds;
    state.counters["tool_cpu_per_audio_s"] = theirs / runs / kToolSeconds;
    // A ratio of sums, not a mean of ratios: 3 s against 2 s gives 1.5.
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
    remove(in.c_str());
    rmdir(folder);
}

// The reported time covers tool and writer together; only the counters separate them. The first
// pair selects sox, the second ffmpeg.
BENCHMARK(BM_WavWriterAgainstTools)
    ->ArgNames({"in", "out"})
    ->Args({44100, 44100})
    ->Args({48000, 44100})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each type runs once without and once with rate conversion.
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
