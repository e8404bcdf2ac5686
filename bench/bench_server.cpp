// Benchmarks against a real PulseAudio daemon (a private one, started by
// scripts/pulse-test-server.sh), each against a baseline measured in the
// same run on the same server:
//   ServerMp3RecordingCpu   CPU (user + system) of `kesto record --system`
//                           writing MP3 for 10 s while an application plays,
//                           against `parec | lame` on the same stream with the
//                           same settings. Target: ratio <= 1.0.
//   ServerPlayThroughLatency the play-through latency of a system-output
//                           recording (a programme played, its arrival on the
//                           loopback's monitor and on the previous output's
//                           monitor, both recorded from the same moment and
//                           lined up with the programme) against the latency
//                           of module-loopback between the same two, measured
//                           the same way (module-loopback asked for 13 ms;
//                           its default of 200 ms measures about 156 ms).
//                           Target: ratio <= 2.
// Needs pulseaudio, pactl, paplay, parec and lame (scripts/install-deps.sh).
#include <benchmark/benchmark.h>
#include <math.h>
#include <signal.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

const int kRate = 48000;

std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// A daemon for the whole run.
struct Daemon {
    std::string dir;
    Daemon() {
        char pattern[] = "/tmp/kesto-bench-pulse.XXXXXX";
        dir = mkdtemp(pattern);
        std::string env = Run("bash " KESTO_SOURCE_DIR "/scripts/pulse-test-server.sh start " + dir + " " +
                              std::to_string(getpid()));
        for (size_t at = 0; (at = env.find("export ", at)) != std::string::npos;) {
            size_t eq = env.find('=', at), end = env.find('\n', at);
            setenv(env.substr(at + 7, eq - at - 7).c_str(), env.substr(eq + 1, end - eq - 1).c_str(), 1);
            at = end;
        }
    }
    ~Daemon() { Run("bash " KESTO_SOURCE_DIR "/scripts/pulse-test-server.sh stop " + dir); }
};

Daemon& TheDaemon() {
    static Daemon d;
    return d;
}

// Tones at unrelated frequencies whose levels change every 50 ms.
std::vector<float> Programme(double seconds) {
    std::vector<float> out(static_cast<size_t>(kRate * seconds));
    const double freqs[5] = {173.0, 331.0, 587.0, 941.0, 1409.0};
    std::mt19937 random(11);
    std::uniform_real_distribution<double> level(0.0, 1.0);
    double amps[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < out.size(); ++i) {
        if (i % (kRate / 20) == 0)
            for (double& a : amps) a = level(random);
        double v = 0;
        for (int k = 0; k < 5; ++k) v += amps[k] * sin(2 * M_PI * freqs[k] * i / kRate);
        out[i] = static_cast<float>(0.09 * v);
    }
    return out;
}

std::string ProgrammeFile(const std::vector<float>& programme) {
    const std::string path = TheDaemon().dir + "/programme.wav";
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> stereo(programme.size() * 2);
    for (size_t i = 0; i < programme.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = programme[i];
    sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(programme.size()));
    sf_close(f);
    return path;
}

std::vector<float> ReadLeft(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> all(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> left;
    for (size_t i = 0; i < all.size(); i += info.channels) left.push_back(all[i]);
    return left;
}

// The position in the programme at which `recorded` (from its second half
// second on) lines up best; -1 when nothing correlates.
long Position(const std::vector<float>& recorded, const std::vector<float>& programme) {
    if (recorded.size() < static_cast<size_t>(kRate)) return -1;
    const size_t skip = kRate / 2, length = kRate / 2;
    long best = -1;
    double bestC = 0.5;
    for (long lag = 0; lag + skip + length < programme.size(); ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < length; i += 4) {
            const double a = recorded[skip + i], b = programme[lag + i];
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        const double c = aa > 0 && bb > 0 ? ab / sqrt(aa * bb) : 0;
        if (c > bestC) {
            bestC = c;
            best = lag - static_cast<long>(skip);
        }
    }
    return best;
}

pid_t Spawn(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for a child (after a signal to its process group when `signal` is
// set); its CPU seconds, its own children's included.
double Reap(pid_t pid, int signal) {
    if (signal) kill(-pid, signal);
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double CpuOfGroupWhileItRuns(pid_t pid) {
    // The group's own children were reaped by the shell: their time is in
    // the shell's children's time, which wait4 of the shell does not give;
    // the shell therefore waits for them (the commands end with `wait`).
    return Reap(pid, 0);
}

void ServerMp3RecordingCpu(benchmark::State& state) {
    TheDaemon();
    const std::vector<float> programme = Programme(60.0);
    const std::string wav = ProgrammeFile(programme);
    double kesto = 0, baseline = 0;
    for (auto _ : state) {
        pid_t player = Spawn("exec paplay " + wav);
        pid_t rec = Spawn("exec " KESTO_BIN_DIR "/kesto record --system --seconds 10 --ext mp3 --rate 48000 "
                          "--bitrate 192 --folder " + TheDaemon().dir + " >/dev/null 2>&1");
        kesto = CpuOfGroupWhileItRuns(rec);
        // The same stream by hand: the loopback the default, its monitor
        // recorded and encoded.
        Run("pactl set-default-sink kesto_loopback");
        pid_t base = Spawn("timeout 10 parec -d kesto_loopback.monitor --format=s16le --rate=48000 --channels=2 | "
                           "lame -r -s 48 --bitwidth 16 --signed --little-endian -b 192 --silent - " +
                           TheDaemon().dir + "/baseline.mp3; wait");
        baseline = CpuOfGroupWhileItRuns(base);
        Run("pactl set-default-sink speakers");
        Reap(player, SIGTERM);
    }
    state.counters["kesto_cpu_s"] = kesto;
    state.counters["parec_lame_cpu_s"] = baseline;
    state.counters["ratio"] = baseline > 0 ? kesto / baseline : 0;
}
BENCHMARK(ServerMp3RecordingCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Records both monitors for `seconds` from one moment; the latency in ms
// between the loopback's monitor and the speakers' monitor.
double MonitorLatencyMs(const std::vector<float>& programme, double seconds) {
    const std::string looped = TheDaemon().dir + "/looped.wav", heard = TheDaemon().dir + "/heard.wav";
    pid_t a = Spawn("exec parec -d kesto_loopback.monitor --rate=48000 --channels=2 --file-format=wav " + looped);
    pid_t b = Spawn("exec parec -d speakers.monitor --rate=48000 --channels=2 --file-format=wav " + heard);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    Reap(a, SIGTERM);
    Reap(b, SIGTERM);
    const long loopAt = Position(ReadLeft(looped), programme);
    const long heardAt = Position(ReadLeft(heard), programme);
    if (loopAt < 0 || heardAt < 0) return -1;
    return (loopAt - heardAt) * 1000.0 / kRate;
}

void ServerPlayThroughLatency(benchmark::State& state) {
    TheDaemon();
    const std::vector<float> programme = Programme(40.0);
    const std::string wav = ProgrammeFile(programme);
    double kesto = -1, loopback = -1;
    for (auto _ : state) {
        pid_t player = Spawn("exec paplay " + wav);
        pid_t rec = Spawn("exec " KESTO_BIN_DIR "/kesto record --system --seconds 6 --ext wav --folder " +
                          TheDaemon().dir + " >/dev/null 2>&1");
        usleep(2000000);  // the recording has started and play-through settled
        kesto = MonitorLatencyMs(programme, 3.0);
        Reap(rec, 0);
        // module-loopback from the loopback's monitor to the speakers.
        std::string module = Run("pactl load-module module-loopback source=kesto_loopback.monitor sink=speakers latency_msec=13");
        Run("pactl set-default-sink kesto_loopback");
        usleep(2000000);
        loopback = MonitorLatencyMs(programme, 3.0);
        Run("pactl unload-module " + module);
        Run("pactl set-default-sink speakers");
        Reap(player, SIGTERM);
    }
    state.counters["kesto_ms"] = kesto;
    state.counters["module_loopback_ms"] = loopback;
    state.counters["ratio"] = loopback > 0 ? kesto / loopback : 0;
}
BENCHMARK(ServerPlayThroughLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
