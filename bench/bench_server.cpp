// Benchmarks against a real PulseAudio daemon (a private one, started by
// scripts/pulse-test-server.sh), each against a baseline measured in the
// same run on the same server. Arg 0: the daemon without other clients (its
// own loopback that keeps the speakers busy is unloaded meanwhile); arg 1:
// with it, as the tests have it.
//   ServerMp3RecordingCpu   CPU (user + system) of `kesto record --system`
//                           writing MP3 for 10 s while an application plays,
//                           and of the server meanwhile (from /proc), against
//                           `parec | lame` on the same stream with the same
//                           settings plus module-loopback (latency_msec=20)
//                           playing it through to the speakers, and the
//                           server meanwhile. Also each side's and the
//                           server's wake-ups a second, and the latency the
//                           server runs the speakers at: before (without
//                           kesto's stream), with kesto's, with
//                           module-loopback's. Targets: ratio <= 1.5, the
//                           speakers' latency with kesto's stream no lower
//                           than before.
//   ServerPlayThroughLatency the play-through latency of a system-output
//                           recording (a programme played, its arrival on the
//                           loopback's monitor and on the previous output's
//                           monitor, both recorded from the same moment and
//                           lined up with the programme) against the latency
//                           of module-loopback (latency_msec=20) between the
//                           same two, measured the same way. Target: ratio <= 2.
//   ServerStartBreak        what the listener hears on the previous output as
//                           a system-output recording starts while an
//                           application plays: the longest silence and the
//                           programme lost across it, against the same for the
//                           server's own move of that stream into the loopback
//                           (`pactl move-sink-input`, play-through running),
//                           in the same run. Target: ratio (silence) <= 1,
//                           nothing lost.
//   ServerCaptureJitter     intervals between the capture cycles of the
//                           loopback device (512 frames at 48 kHz) while an
//                           application plays, p50, p99 and max, against the
//                           intervals at which a plain libpulse record stream
//                           on the same monitor, asking for 512-frame
//                           fragments, completes each 512 frames; both at
//                           once, for --capture-seconds=S (or
//                           KESTO_BENCH_SECONDS; default 20) with every
//                           other core busy. Also: blocks lost (cycles
//                           missing against the elapsed time) and cycles
//                           that came over two cycles late. Target: p99
//                           ratio <= 1, nothing lost (also over 600 s).
//   NativeRecordingCpu      against a native PipeWire daemon of its own
//                           (pipewire and wireplumber, no PulseAudio server),
//                           side by side in one run, --native-rounds=R rounds
//                           (default 3) of --native-seconds=S (default 10),
//                           an application playing throughout: the CPU of
//                           `kesto record --system` to MP3 192 k with its
//                           play-through, plus the daemon's (pipewire and
//                           wireplumber, from /proc) while it runs, against
//                           `pw-record | lame` of a pw-loopback's sink doing
//                           the same play-through to the speakers, plus the
//                           daemon's. Also each side's wake-ups a second (its
//                           own processes and the daemon's threads). Target:
//                           ratio <= 1.2. --native-quantum=Q forces the
//                           graph's quantum for both sides.
//   NativePlayThroughLatency the play-through latency of the same two (a
//                           programme's arrival at the loopback's monitor and
//                           at the speakers', recorded from one moment), the
//                           graph's quantum forced to 1024 for both. Target:
//                           ratio <= 2.
//   ServerStallRecovery     args (server, stall ms): on a daemon of its own
//                           (0 PulseAudio, 1 PipeWire through pipewire-pulse,
//                           2 PipeWire natively), side by side in one run,
//                           kesto's play-through of the system output and the
//                           server's own loopback (module-loopback
//                           latency_msec=20; natively pw-loopback at the same
//                           forced quantum, 1024) playing the same application
//                           stream from the loopback device to a sink of its
//                           own; the server stopped (SIGSTOP) 4 s in. Each
//                           side's latency window by window against the
//                           loopback device's monitor: the usual (median
//                           before), 2 s after, the time until back within
//                           1.5x the usual, the ratio. Target: kesto back
//                           within 1.5x within 2 s.
// Needs pulseaudio, pactl, paplay, parec and lame (scripts/install-deps.sh);
// the native runs pipewire, wireplumber, pw-play, pw-record and pw-loopback.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pulse/pulseaudio.h>

#include "support/PulseDaemon.h"

namespace {

const int kRate = 48000;
// The length of the capture run (--capture-seconds=S).
double gCaptureSeconds = 0;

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

std::string ProgrammeFile(const std::vector<float>& programme, const std::string& folder = TheDaemon().dir) {
    const std::string path = folder + "/programme.wav";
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

UInt64 NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec);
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
// set); its CPU seconds, its own children's included. `sleeps`, when given,
// gets how often its threads went to sleep (voluntary context switches:
// each is one wake-up later).
double Reap(pid_t pid, int signal, long* sleeps = nullptr) {
    if (signal) kill(-pid, signal);
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    if (sleeps) *sleeps = usage.ru_nvcsw;
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double CpuOfGroupWhileItRuns(pid_t pid, long* sleeps) {
    // The group's own children were reaped by the shell: their time is in
    // the shell's children's time, which wait4 of the shell does not give;
    // the shell therefore waits for them (the commands end with `wait`).
    return Reap(pid, 0, sleeps);
}

// The daemon's CPU seconds and wake-ups (voluntary context switches) so
// far, summed over its threads: the server works for both sides.
struct ServerUse {
    double cpu = 0;
    long wakeups = 0;
};

ServerUse ServerUseNow() {
    ServerUse use;
    FILE* f = fopen((TheDaemon().dir + "/pid").c_str(), "r");
    int pid = 0;
    if (!f) return use;
    if (fscanf(f, "%d", &pid) != 1) pid = 0;
    fclose(f);
    if (pid <= 0) return use;
    const std::string tasks = Run("ls /proc/" + std::to_string(pid) + "/task");
    for (size_t at = 0; at < tasks.size();) {
        const size_t end = tasks.find('\n', at);
        const std::string task = tasks.substr(at, end - at);
        at = end == std::string::npos ? tasks.size() : end + 1;
        if (task.empty()) continue;
        const std::string base = "/proc/" + std::to_string(pid) + "/task/" + task;
        if (FILE* s = fopen((base + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (fscanf(s, "%llu", &ns) == 1) use.cpu += ns / 1e9;
            fclose(s);
        }
        if (FILE* s = fopen((base + "/status").c_str(), "r")) {
            char line[256];
            while (fgets(line, sizeof line, s))
                if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) use.wakeups += atol(line + 24);
            fclose(s);
        }
    }
    return use;
}

// The latency the server runs the speakers at ("configured ... usec" of
// `pactl list sinks`), in ms; -1 if not found.
double SpeakersConfiguredMs() {
    const std::string list = Run("pactl list sinks");
    const size_t at = list.find("Name: speakers");
    if (at == std::string::npos) return -1;
    const size_t c = list.find("configured ", at);
    return c == std::string::npos ? -1 : atof(list.c_str() + c + 11) / 1000.0;
}

// Arg 0 of a benchmark: a daemon without other clients (its own loopback
// that keeps the speakers busy, from the silent source, is unloaded for the
// benchmark); 1: with it, as the tests have it.
struct DaemonClients {
    bool unloaded = false;
    explicit DaemonClients(bool keep) {
        if (keep) return;
        Run("pactl unload-module module-loopback");
        unloaded = true;
    }
    ~DaemonClients() {
        if (unloaded) Run("pactl load-module module-loopback source=silence sink=speakers latency_msec=20");
    }
};

void ServerMp3RecordingCpu(benchmark::State& state) {
    TheDaemon();
    const std::vector<float> programme = Programme(60.0);
    const std::string wav = ProgrammeFile(programme);
    double kesto = 0, baseline = 0, before = -1, kestoSink = -1, baselineSink = -1;
    double kestoSeconds = 10, baselineSeconds = 10;
    long kestoSleeps = 0, baselineSleeps = 0;
    ServerUse kestoServer, baselineServer;
    DaemonClients clients(state.range(0) != 0);
    for (auto _ : state) {
        pid_t player = Spawn("exec paplay " + wav);
        usleep(500000);
        // Without kesto's stream: the application's stream and the daemon's
        // own loopback on the speakers.
        before = SpeakersConfiguredMs();
        ServerUse s0 = ServerUseNow();
        UInt64 t0 = NowNs();
        pid_t rec = Spawn("exec " KESTO_BIN_DIR "/kesto record --system --seconds 10 --ext mp3 --rate 48000 "
                          "--bitrate 192 --folder " + TheDaemon().dir + " >/dev/null 2>&1");
        usleep(5000000);
        kestoSink = SpeakersConfiguredMs();
        kesto = CpuOfGroupWhileItRuns(rec, &kestoSleeps);
        kestoSeconds = (NowNs() - t0) / 1e9;
        ServerUse s1 = ServerUseNow();
        kestoServer.cpu = s1.cpu - s0.cpu;
        kestoServer.wakeups = s1.wakeups - s0.wakeups;
        // The same by hand: the loopback the default, its monitor recorded
        // and encoded, and module-loopback playing it through to the
        // speakers at 20 ms.
        Run("pactl set-default-sink kesto_loopback");
        const std::string module = Run("pactl load-module module-loopback source=kesto_loopback.monitor "
                                       "sink=speakers latency_msec=20");
        s0 = ServerUseNow();
        t0 = NowNs();
        pid_t base = Spawn("timeout 10 parec -d kesto_loopback.monitor --format=s16le --rate=48000 --channels=2 | "
                           "lame -r -s 48 --bitwidth 16 --signed --little-endian -b 192 --silent - " +
                           TheDaemon().dir + "/baseline.mp3; wait");
        usleep(5000000);
        baselineSink = SpeakersConfiguredMs();
        baseline = CpuOfGroupWhileItRuns(base, &baselineSleeps);
        baselineSeconds = (NowNs() - t0) / 1e9;
        s1 = ServerUseNow();
        baselineServer.cpu = s1.cpu - s0.cpu;
        baselineServer.wakeups = s1.wakeups - s0.wakeups;
        Run("pactl unload-module " + module);
        Run("pactl set-default-sink speakers");
        Reap(player, SIGTERM);
    }
    const double kestoTotal = kesto + kestoServer.cpu, baselineTotal = baseline + baselineServer.cpu;
    state.counters["kesto_cpu_s"] = kesto;
    state.counters["kesto_server_cpu_s"] = kestoServer.cpu;
    state.counters["parec_lame_cpu_s"] = baseline;
    state.counters["baseline_server_cpu_s"] = baselineServer.cpu;
    // Both sides with the server's share, per second of their run.
    state.counters["ratio"] = baselineTotal > 0 ? (kestoTotal / kestoSeconds) / (baselineTotal / baselineSeconds) : 0;
    state.counters["ratio_own"] = baseline > 0 ? (kesto / kestoSeconds) / (baseline / baselineSeconds) : 0;
    // Wake-ups a second of each side's processes and of the server while
    // each side ran.
    state.counters["kesto_wakeups_per_s"] = kestoSleeps / kestoSeconds;
    state.counters["kesto_server_wakeups_per_s"] = kestoServer.wakeups / kestoSeconds;
    state.counters["baseline_wakeups_per_s"] = baselineSleeps / baselineSeconds;
    state.counters["baseline_server_wakeups_per_s"] = baselineServer.wakeups / baselineSeconds;
    // The speakers' latency as the server runs it: before (without kesto's
    // stream), while kesto plays through, while module-loopback does.
    state.counters["speakers_before_ms"] = before;
    state.counters["speakers_kesto_ms"] = kestoSink;
    state.counters["speakers_baseline_ms"] = baselineSink;
}
BENCHMARK(ServerMp3RecordingCpu)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A device of this process's own view of the server, by name; 0 if none.
AudioObjectID DeviceNamed(const char* wanted) {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 size = 0;
    AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
    for (AudioObjectID id : ids) {
        AudioObjectPropertyAddress n = {kAudioDevicePropertyDeviceName, kAudioObjectPropertyScopeGlobal, 0};
        char name[128];
        UInt32 s = sizeof name;
        if (AudioObjectGetPropertyData(id, &n, 0, nullptr, &s, name) == 0 && strcmp(name, wanted) == 0) return id;
    }
    return 0;
}

UInt32 DeviceValue(AudioObjectID device, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = {selector, scope, 0};
    UInt32 value = 0, size = sizeof value;
    AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &value);
    return value;
}

// The play-through engine's offset in frames, from what the two devices
// tell it: the input's safety offset and buffer, the output's safety offset
// and buffer.
UInt32 EngineOffsetFrames() {
    const AudioObjectID in = DeviceNamed("Tovan Audio Device"), out = DeviceNamed("Speakers");
    return DeviceValue(in, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput) +
           DeviceValue(in, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal) +
           DeviceValue(out, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput) +
           DeviceValue(out, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal);
}

// What the server says of kesto's play-through stream (the one on the
// speakers): its buffer's latency and its sink's, in ms; -1 if not found.
void PlayThroughStreamLatency(double* bufferMs, double* sinkMs) {
    *bufferMs = *sinkMs = -1;
    const std::string list = Run("pactl list sink-inputs");
    for (size_t at = 0; (at = list.find("Sink Input #", at)) != std::string::npos; ++at) {
        const size_t end = std::min(list.find("Sink Input #", at + 1), list.size());
        const std::string one = list.substr(at, end - at);
        if (one.find("application.name = \"kesto\"") == std::string::npos) continue;
        const size_t b = one.find("Buffer Latency: "), k = one.find("Sink Latency: ");
        if (b != std::string::npos) *bufferMs = atof(one.c_str() + b + 16) / 1000.0;
        if (k != std::string::npos) *sinkMs = atof(one.c_str() + k + 14) / 1000.0;
    }
}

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
    DaemonClients clients(state.range(0) != 0);
    const std::vector<float> programme = Programme(40.0);
    const std::string wav = ProgrammeFile(programme);
    double kesto = -1, loopback = -1, offsetMs = 0, bufferMs = 0, sinkMs = 0;
    for (auto _ : state) {
        pid_t player = Spawn("exec paplay " + wav);
        pid_t rec = Spawn("exec " KESTO_BIN_DIR "/kesto record --system --seconds 6 --ext wav --folder " +
                          TheDaemon().dir + " >/dev/null 2>&1");
        usleep(1000000);  // the recording has started and play-through settled
        offsetMs = EngineOffsetFrames() * 1000.0 / kRate;
        // The buffer rises and falls with each write: its mean over a second.
        bufferMs = sinkMs = 0;
        for (int i = 0; i < 10; ++i) {
            double b, k;
            PlayThroughStreamLatency(&b, &k);
            bufferMs += b / 10;
            sinkMs += k / 10;
            usleep(100000);
        }
        kesto = MonitorLatencyMs(programme, 3.0);
        Reap(rec, 0);
        // module-loopback from the loopback's monitor to the speakers.
        std::string module = Run("pactl load-module module-loopback source=kesto_loopback.monitor sink=speakers latency_msec=20");
        Run("pactl set-default-sink kesto_loopback");
        usleep(2000000);
        loopback = MonitorLatencyMs(programme, 3.0);
        Run("pactl unload-module " + module);
        Run("pactl set-default-sink speakers");
        Reap(player, SIGTERM);
    }
    state.counters["kesto_ms"] = kesto;
    // Where the time goes: the engine's offset; the input cycle (its first
    // frame is a cycle old when the cycle runs); the play-through stream's
    // buffer in the server; the rest is the input's delivery and pacing and
    // the phase between the two devices' cycles.
    const double cycleMs = 512 * 1000.0 / kRate;
    state.counters["engine_offset_ms"] = offsetMs;
    state.counters["stream_buffer_ms"] = bufferMs;
    state.counters["stream_sink_ms"] = sinkMs;
    state.counters["rest_ms"] = kesto - offsetMs - cycleMs - bufferMs;
    state.counters["module_loopback_ms"] = loopback;
    state.counters["ratio"] = loopback > 0 ? kesto / loopback : 0;
}
BENCHMARK(ServerPlayThroughLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A break in what the listener hears near sample `from` (searched up to
// `span` samples on): the longest stretch of 5 ms windows without sound, and
// the programme lost across it: heard[t] = programme[t + lag] before and
// after, so lost = break + (lag after - lag before). All in ms; -1 if none.
struct Break {
    double silentMs = -1;
    double lostMs = -1;
};

const long kNoLag = LONG_MIN;

long LagNear(const std::vector<float>& heard, size_t at, const std::vector<float>& programme) {
    // Position() looks at the recording from its second half second on.
    if (at < static_cast<size_t>(kRate / 2)) return kNoLag;
    std::vector<float> piece(heard.begin() + (at - kRate / 2),
                             heard.begin() + std::min(heard.size(), at + static_cast<size_t>(kRate / 2)));
    const long p = Position(piece, programme);
    return p < 0 ? kNoLag : p - static_cast<long>(at - kRate / 2);
}

Break FindBreak(const std::vector<float>& heard, size_t from, size_t span, const std::vector<float>& programme) {
    Break b;
    const size_t w = kRate / 200;
    size_t bestStart = 0, bestLength = 0, runStart = 0, run = 0;
    for (size_t at = from; at + w <= heard.size() && at < from + span; at += w) {
        double e = 0;
        for (size_t i = at; i < at + w; ++i) e += heard[i] * heard[i];
        if (sqrt(e / w) < 0.005) {
            if (run++ == 0) runStart = at;
            if (run * w > bestLength) {
                bestLength = run * w;
                bestStart = runStart;
            }
        } else {
            run = 0;
        }
    }
    if (bestLength == 0) return b;
    b.silentMs = bestLength * 1000.0 / kRate;
    const long before = LagNear(heard, bestStart > static_cast<size_t>(kRate) ? bestStart - kRate / 2 : 0, programme);
    const long after = LagNear(heard, bestStart + bestLength + kRate / 2, programme);
    if (before != kNoLag && after != kNoLag)
        b.lostMs = b.silentMs + (after - before) * 1000.0 / kRate;
    return b;
}

// What the listener hears when a recording of the system output starts:
// the break on the previous output (the speakers' monitor) while an
// application plays, against the break that the server's own move of the
// same stream to the loopback device (`pactl move-sink-input`, the
// play-through running) makes in the same run. Target: ratio <= 1.
void ServerStartBreak(benchmark::State& state) {
    TheDaemon();
    DaemonClients clients(state.range(0) != 0);
    const std::vector<float> programme = Programme(30.0);
    const std::string wav = ProgrammeFile(programme);
    Break start, move;
    for (auto _ : state) {
        const std::string heard = TheDaemon().dir + "/heard-start.wav";
        pid_t listener = Spawn("exec parec -d speakers.monitor --latency-msec=10 --rate=48000 --channels=2 "
                               "--file-format=wav " + heard);
        const UInt64 t0 = NowNs();
        pid_t player = Spawn("exec paplay --client-name=player " + wav);
        usleep(1500000);
        const UInt64 startAt = NowNs();
        pid_t rec = Spawn("exec " KESTO_BIN_DIR "/kesto record --system --seconds 7 --ext wav --folder " +
                          TheDaemon().dir + " >/dev/null 2>&1");
        usleep(2500000);
        // The player's stream: back on the speakers, then moved by the server
        // into the loopback again.
        const std::string stream =
            Run("pactl list short sink-inputs | awk -F'\t' '$3 != \"-\" {print $1}' | head -1");
        const std::string index = stream.substr(0, stream.find('\n'));
        Run("pactl move-sink-input " + index + " speakers");
        usleep(1500000);
        const UInt64 moveAt = NowNs();
        Run("pactl move-sink-input " + index + " kesto_loopback");
        usleep(1500000);
        Reap(listener, SIGTERM);
        Reap(rec, 0);
        Reap(player, SIGTERM);
        const std::vector<float> samples = ReadLeft(heard);
        const auto sampleAt = [&](UInt64 t) { return static_cast<size_t>((t - t0) / 1e9 * kRate); };
        const size_t span = kRate;  // a second from the command on
        start = FindBreak(samples, sampleAt(startAt), span, programme);
        move = FindBreak(samples, sampleAt(moveAt), span, programme);
    }
    state.counters["start_silent_ms"] = start.silentMs;
    state.counters["start_lost_ms"] = start.lostMs;
    state.counters["move_silent_ms"] = move.silentMs;
    state.counters["move_lost_ms"] = move.lostMs;
    state.counters["ratio"] = move.silentMs > 0 ? start.silentMs / move.silentMs : 0;
}
BENCHMARK(ServerStartBreak)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Moments at which blocks of 512 frames were complete, kept without
// allocating on the thread that notes them.
struct Moments {
    std::vector<UInt64> at = std::vector<UInt64>(1 << 20);
    std::atomic<size_t> count{0};
    void Note(UInt64 t) {
        const size_t i = count.load(std::memory_order_relaxed);
        if (i < at.size()) at[i] = t;
        count.store(i + 1, std::memory_order_release);
    }
    // Intervals longer than `ms`, skipping the first second.
    size_t LongerThan(double ms) const {
        const size_t n = std::min(count.load(std::memory_order_acquire), at.size());
        size_t late = 0;
        for (size_t i = 100; i < n; ++i) late += (at[i] - at[i - 1]) / 1e6 > ms;
        return late;
    }
    // p50, p99, max of the intervals in ms, skipping the first second.
    std::vector<double> Intervals() const {
        const size_t n = std::min(count.load(std::memory_order_acquire), at.size());
        std::vector<double> d;
        for (size_t i = 100; i < n; ++i) d.push_back((at[i] - at[i - 1]) / 1e6);
        std::sort(d.begin(), d.end());
        if (d.empty()) return {0, 0, 0};
        return {d[d.size() / 2], d[d.size() * 99 / 100], d.back()};
    }
};

OSStatus NoteCycle(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void* data) {
    static_cast<Moments*>(data)->Note(now->mHostTime);
    return 0;
}

AudioObjectID LoopbackDevice() { return DeviceNamed("Tovan Audio Device"); }

// The baseline: libpulse's own record stream on the loopback's monitor.
struct PlainRecorder {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Moments moments;
    UInt64 frames = 0;
    static void OnRead(pa_stream* s, size_t, void* data) {
        PlainRecorder* r = static_cast<PlainRecorder*>(data);
        const void* p;
        size_t bytes;
        while (pa_stream_peek(s, &p, &bytes) == 0 && bytes > 0) {
            const UInt64 before = r->frames / 512;
            r->frames += bytes / 8;
            if (r->frames / 512 != before) r->moments.Note(NowNs());
            pa_stream_drop(s);
        }
    }
    void Start() {
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "baseline");
        pa_context_set_state_callback(
            context, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
            loop);
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_threaded_mainloop_wait(loop);
        pa_sample_spec spec = {PA_SAMPLE_FLOAT32NE, 48000, 2};
        stream = pa_stream_new(context, "baseline", &spec, nullptr);
        pa_stream_set_read_callback(stream, OnRead, this);
        pa_buffer_attr attr;
        memset(&attr, 0xff, sizeof attr);
        attr.fragsize = 512 * 8;
        pa_stream_connect_record(stream, "kesto_loopback.monitor", &attr, PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_unlock(loop);
    }
    void Stop() {
        pa_threaded_mainloop_lock(loop);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};

void ServerCaptureJitter(benchmark::State& state) {
    TheDaemon();
    const char* env = getenv("KESTO_BENCH_SECONDS");
    const double seconds = gCaptureSeconds > 0 ? gCaptureSeconds : env ? atof(env) : 20.0;
    const std::vector<float> programme = Programme(seconds + 5);
    const std::string wav = ProgrammeFile(programme);
    std::vector<double> ours, theirs;
    double lost = 0, late = 0;
    for (auto _ : state) {
        AudioObjectID device = LoopbackDevice();
        Run("pactl set-default-sink kesto_loopback");
        pid_t player = Spawn("exec paplay " + wav);
        // Every other core busy.
        std::atomic<bool> busy{true};
        std::vector<std::thread> burners;
        for (unsigned i = 1; i < std::thread::hardware_concurrency(); ++i)
            burners.emplace_back([&] {
                volatile double x = 1;
                while (busy.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
            });
        Moments mine;
        AudioDeviceIOProcID id = nullptr;
        AudioDeviceCreateIOProcID(device, NoteCycle, &mine, &id);
        PlainRecorder plain;
        plain.Start();
        const UInt64 start = NowNs();
        AudioDeviceStart(device, id);
        usleep(static_cast<useconds_t>(seconds * 1e6));
        AudioDeviceStop(device, id);
        const double elapsed = (NowNs() - start) / 1e9;
        AudioDeviceDestroyIOProcID(device, id);
        plain.Stop();
        busy.store(false);
        for (auto& t : burners) t.join();
        Reap(player, SIGTERM);
        Run("pactl set-default-sink speakers");
        ours = mine.Intervals();
        late = static_cast<double>(mine.LongerThan(2 * 512 * 1000.0 / 48000));
        theirs = plain.moments.Intervals();
        // Cycles missing against the time the device ran (the start takes a
        // cycle or two).
        lost = elapsed * 48000 / 512 - static_cast<double>(mine.count.load());
    }
    state.counters["p50_ms"] = ours[0];
    state.counters["p99_ms"] = ours[1];
    state.counters["max_ms"] = ours[2];
    state.counters["server_p50_ms"] = theirs[0];
    state.counters["server_p99_ms"] = theirs[1];
    state.counters["server_max_ms"] = theirs[2];
    state.counters["p99_ratio"] = theirs[1] > 0 ? ours[1] / theirs[1] : 0;
    state.counters["cycles_missing"] = lost;
    state.counters["cycles_late"] = late;
    state.counters["seconds"] = seconds;
}
BENCHMARK(ServerCaptureJitter)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Against a native PipeWire daemon --------------------------------------------

int gNativeRounds = 3;
double gNativeSeconds = 10;
// The graph's quantum for the CPU run, both sides (--native-quantum=Q; 0:
// the graph's own choice, which kesto's 512-frame cycles make 512).
int gNativeQuantum = 0;

// A native daemon of the benchmark's own; its clients get `env` before
// their command (the process's own environment names the PulseAudio daemon).
struct NativeDaemon {
    std::string dir, env;
    std::vector<int> daemons;  // pipewire and wireplumber
    NativeDaemon() {
        char pattern[] = "/tmp/kesto-bench-pipewire.XXXXXX";
        dir = mkdtemp(pattern);
        Run("bash " KESTO_SOURCE_DIR "/scripts/pulse-test-server.sh start-pipewire-native " + dir + " " +
            std::to_string(getpid()) + " >/dev/null");
        env = "env PIPEWIRE_RUNTIME_DIR=" + dir + "/run PULSE_SERVER=unix:/nonexistent/kesto-bench ";
        FILE* f = fopen((dir + "/pids").c_str(), "r");
        int pid;
        while (f && fscanf(f, "%d", &pid) == 1) {
            const std::string comm = Run("cat /proc/" + std::to_string(pid) + "/comm 2>/dev/null");
            if (comm == "pipewire\n" || comm == "wireplumber\n") daemons.push_back(pid);
        }
        if (f) fclose(f);
    }
    ~NativeDaemon() { Run("bash " KESTO_SOURCE_DIR "/scripts/pulse-test-server.sh stop " + dir); }
    // CPU seconds of the daemons so far (every thread).
    double Cpu() const {
        double total = 0;
        for (int pid : daemons) {
            const std::string stat = Run("cat /proc/" + std::to_string(pid) + "/stat 2>/dev/null");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            unsigned long utime = 0, stime = 0;
            // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
            sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
            total += static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
        }
        return total;
    }
    // Voluntary context switches of the daemons' threads so far: each is a
    // sleep, so one wake-up later.
    long Wakeups() const {
        long total = 0;
        for (int pid : daemons)
            total += atol(Run("cat /proc/" + std::to_string(pid) +
                              "/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n+0}'")
                              .c_str());
        return total;
    }
    void SetDefaultSink(const std::string& name) const {
        Run(env + "pw-metadata 0 default.configured.audio.sink '{ \"name\": \"" + name + "\" }' Spa:String:JSON >/dev/null");
        for (int i = 0; i < 100; ++i) {
            if (Run(env + "pw-metadata 0 default.audio.sink").find("\"" + name + "\"") != std::string::npos) return;
            usleep(20000);
        }
    }
};

NativeDaemon& TheNativeDaemon() {
    static NativeDaemon d;
    return d;
}

// The pw-loopback of the baseline: its capture side a sink, its playback to
// the speakers.
std::string NativeLoopbackCommand(double seconds) {
    return "timeout " + std::to_string(seconds) +
           " pw-loopback --capture-props='{ media.class = Audio/Sink node.name = bench_loop }' "
           "--playback-props='{ target.object = speakers node.dont-reconnect = true }'";
}

void NativeRecordingCpu(benchmark::State& state) {
    NativeDaemon& d = TheNativeDaemon();
    const std::vector<float> programme = Programme(gNativeSeconds * 2 * gNativeRounds + 20);
    const std::string wav = ProgrammeFile(programme, d.dir);
    const std::string secs = std::to_string(gNativeSeconds);
    std::vector<double> ratios;
    double kesto = 0, kestoDaemon = 0, base = 0, baseDaemon = 0;
    long kestoWake = 0, kestoDaemonWake = 0, baseWake = 0, baseDaemonWake = 0;
    Run(d.env + "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(gNativeQuantum) + " >/dev/null");
    for (auto _ : state) {
        pid_t player = Spawn("exec " + d.env + "pw-play " + wav);
        usleep(500000);
        for (int round = 0; round < gNativeRounds; ++round) {
            // kesto: the whole process, its play-through included.
            double cpu0 = d.Cpu();
            long wake0 = d.Wakeups(), sleeps = 0;
            pid_t rec = Spawn("exec " + d.env + KESTO_BIN_DIR "/kesto record --system --seconds " + secs +
                              " --ext mp3 --rate 48000 --bitrate 192 --folder " + d.dir + " >/dev/null 2>&1");
            const double k = CpuOfGroupWhileItRuns(rec, &sleeps);
            const double kd = d.Cpu() - cpu0;
            kesto += k;
            kestoDaemon += kd;
            kestoWake += sleeps;
            kestoDaemonWake += d.Wakeups() - wake0;
            // The same by hand: pw-loopback's sink the default, its monitor
            // recorded and encoded, its playback to the speakers.
            cpu0 = d.Cpu();
            wake0 = d.Wakeups();
            pid_t base1 = Spawn("exec " + d.env + NativeLoopbackCommand(gNativeSeconds + 0.5));
            usleep(300000);
            d.SetDefaultSink("bench_loop");
            pid_t base2 = Spawn(d.env + "timeout " + secs +
                                " pw-record --target bench_loop -P '{ stream.capture.sink = true }' --format s16 "
                                "--rate 48000 --channels 2 - | lame -r -s 48 --bitwidth 16 --signed --little-endian "
                                "-b 192 --silent - " + d.dir + "/baseline.mp3; wait");
            long s1 = 0, s2 = 0;
            const double b2 = CpuOfGroupWhileItRuns(base2, &s2);
            const double b1 = Reap(base1, 0, &s1);
            const double bd = d.Cpu() - cpu0;
            d.SetDefaultSink("speakers");
            base += b1 + b2;
            baseDaemon += bd;
            baseWake += s1 + s2;
            baseDaemonWake += d.Wakeups() - wake0;
            ratios.push_back((k + kd) / std::max(1e-9, b1 + b2 + bd));
        }
        Reap(player, SIGTERM);
    }
    Run(d.env + "pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null");
    const double n = gNativeRounds, seconds = gNativeSeconds * n;
    std::sort(ratios.begin(), ratios.end());
    state.counters["forced_quantum"] = gNativeQuantum;
    state.counters["kesto_cpu_s"] = kesto / n;
    state.counters["kesto_daemon_cpu_s"] = kestoDaemon / n;
    state.counters["pwrecord_lame_pwloopback_cpu_s"] = base / n;
    state.counters["baseline_daemon_cpu_s"] = baseDaemon / n;
    state.counters["ratio"] = (kesto + kestoDaemon) / std::max(1e-9, base + baseDaemon);
    state.counters["ratio_min"] = ratios.empty() ? 0 : ratios.front();
    state.counters["ratio_max"] = ratios.empty() ? 0 : ratios.back();
    state.counters["kesto_wakeups_per_s"] = kestoWake / seconds;
    state.counters["kesto_daemon_wakeups_per_s"] = kestoDaemonWake / seconds;
    state.counters["baseline_wakeups_per_s"] = baseWake / seconds;
    state.counters["baseline_daemon_wakeups_per_s"] = baseDaemonWake / seconds;
}
BENCHMARK(NativeRecordingCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Both monitors recorded for `seconds` from one moment; the latency in ms
// from `loop`'s arrival to the speakers'.
double NativeMonitorLatencyMs(const NativeDaemon& d, const std::vector<float>& programme, const std::string& loop,
                              double seconds) {
    const std::string looped = d.dir + "/looped.wav", heard = d.dir + "/heard.wav";
    const std::string rec = "exec " + d.env + "pw-record -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 ";
    pid_t a = Spawn(rec + "--target " + loop + " " + looped);
    pid_t b = Spawn(rec + "--target speakers " + heard);
    usleep(static_cast<useconds_t>(seconds * 1e6));
    Reap(a, SIGTERM);
    Reap(b, SIGTERM);
    const long loopAt = Position(ReadLeft(looped), programme);
    const long heardAt = Position(ReadLeft(heard), programme);
    if (loopAt < 0 || heardAt < 0) return -1;
    return (loopAt - heardAt) * 1000.0 / kRate;
}

void NativePlayThroughLatency(benchmark::State& state) {
    NativeDaemon& d = TheNativeDaemon();
    const std::vector<float> programme = Programme(40.0);
    const std::string wav = ProgrammeFile(programme, d.dir);
    // One quantum for both (the graph's default in a virtual machine).
    Run(d.env + "pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null");
    double kesto = -1, loopback = -1;
    for (auto _ : state) {
        pid_t player = Spawn("exec " + d.env + "pw-play " + wav);
        pid_t rec = Spawn("exec " + d.env + KESTO_BIN_DIR "/kesto record --system --seconds 6 --ext wav --folder " +
                          d.dir + " >/dev/null 2>&1");
        usleep(1500000);  // the recording has started and play-through settled
        kesto = NativeMonitorLatencyMs(d, programme, "kesto_loopback-" + std::to_string(rec), 3.0);
        Reap(rec, 0);
        pid_t loop = Spawn("exec " + d.env + NativeLoopbackCommand(8.0));
        usleep(300000);
        d.SetDefaultSink("bench_loop");
        usleep(1000000);
        loopback = NativeMonitorLatencyMs(d, programme, "bench_loop", 3.0);
        d.SetDefaultSink("speakers");
        Reap(loop, SIGTERM);
        Reap(player, SIGTERM);
    }
    Run(d.env + "pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null");
    state.counters["kesto_ms"] = kesto;
    state.counters["pw_loopback_ms"] = loopback;
    state.counters["quantum"] = 1024;
    state.counters["ratio"] = loopback > 0 ? kesto / loopback : 0;
}
BENCHMARK(NativePlayThroughLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();


// ---- Play-through after a stall of the server ------------------------------------

// The lag (frames) at which `heard` over [at, at + length) lines up best
// with `source` earlier in the same timeline (heard[at + i] is
// source[at + i - lag]), from 0 to `maxLag`, and how well. `near` (>= 0):
// the lag of the window before, tried first.
struct Lag {
    long frames = -1;
    double correlation = 0;
};

double CorrelationAt(const std::vector<float>& heard, const std::vector<float>& source, size_t at, size_t length,
                     long lag, size_t step) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < length; i += step) {
        const double a = heard[at + i], b = source[at + i - static_cast<size_t>(lag)];
        ab += a * b;
        aa += a * a;
        bb += b * b;
    }
    return aa > 0 && bb > 0 ? ab / sqrt(aa * bb) : 0;
}

Lag BestLag(const std::vector<float>& heard, const std::vector<float>& source, size_t at, size_t length, long from,
            long to, long lagStep, size_t sampleStep) {
    Lag best;
    for (long lag = std::max(0L, from); lag <= to && lag <= static_cast<long>(at); lag += lagStep) {
        const double c = CorrelationAt(heard, source, at, length, lag, sampleStep);
        if (c > best.correlation) best.correlation = c, best.frames = lag;
    }
    return best;
}

Lag LagAt(const std::vector<float>& heard, const std::vector<float>& source, size_t at, size_t length, long maxLag,
          long near) {
    if (at + length > heard.size() || at + length > source.size()) return Lag();
    // The programme's tones lie below 1.5 kHz: every 8th lag and sample
    // finds the neighbourhood, every one near it the lag.
    if (near >= 0) {
        const Lag local = BestLag(heard, source, at, length, near - 96, near + 96, 1, 2);
        if (local.correlation > 0.9) return BestLag(heard, source, at, length, local.frames, local.frames, 1, 1);
    }
    const Lag coarse = BestLag(heard, source, at, length, 0, maxLag, 8, 8);
    if (coarse.frames < 0) return coarse;
    return BestLag(heard, source, at, length, coarse.frames - 8, coarse.frames + 8, 1, 1);
}

// One channel of a recording; empty when it cannot be read.
std::vector<float> ReadChannel(const std::string& path, int channel) {
    SF_INFO info = {};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> all(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> one;
    if (channel >= info.channels) return one;
    for (size_t i = channel; i < all.size(); i += info.channels) one.push_back(all[i]);
    return one;
}

// On PipeWire: one recording stream with a channel for the front-left
// monitor port of each of `sinks`, linked by hand. Monitors recorded by
// streams of their own each lose what a stall costs them on their own
// (their lags then differ by it); in one stream they lose it alike.
pid_t RecordTogether(const std::string& pwEnv, const std::string& wav, const std::vector<std::string>& sinks) {
    const char* channels[] = {"FL", "FR", "FC"};
    const pid_t pid = Spawn("exec " + pwEnv + "pw-record -P '{ node.name = kesto_bench_monitors node.autoconnect = false }' "
                            "--channels 3 --channel-map FL,FR,FC --rate 48000 " + wav);
    for (int i = 0; i < 100 && Run(pwEnv + "pw-link -i").find("kesto_bench_monitors:input_FC") == std::string::npos; ++i)
        usleep(20000);
    const std::string outputs = Run(pwEnv + "pw-link -o");
    for (size_t k = 0; k < sinks.size() && k < 3; ++k) {
        // The sink's monitor port of the front left (a null sink's
        // "monitor_FL"; the first FL port the node has otherwise).
        std::string port, any;
        for (size_t at = 0; at < outputs.size();) {
            const size_t end = std::min(outputs.find('\n', at), outputs.size());
            const std::string line = outputs.substr(at, end - at);
            at = end + 1;
            if (line.rfind(sinks[k] + ":", 0) != 0 || line.find("FL") == std::string::npos) continue;
            if (line.find("monitor") != std::string::npos && port.empty()) port = line;
            if (any.empty()) any = line;
        }
        if (port.empty()) port = any;
        Run(pwEnv + "pw-link '" + port + "' kesto_bench_monitors:input_" + channels[k] + " >/dev/null 2>&1");
    }
    return pid;
}

// One side's latency through a run with a stall: each 200 ms window of what
// it played (every 100 ms) lined up with the loopback's monitor.
struct LatencyPoint {
    double at;  // s from the start of the recordings
    double ms;
};

std::vector<LatencyPoint> LatencySeries(const std::vector<float>& heard, const std::vector<float>& source,
                                        double maxLagSeconds) {
    std::vector<LatencyPoint> series;
    const size_t length = kRate / 5, step = kRate / 10;
    long near = -1;
    for (size_t at = kRate / 2; at + length <= std::min(heard.size(), source.size()); at += step) {
        const Lag lag = LagAt(heard, source, at, length, static_cast<long>(maxLagSeconds * kRate), near);
        // A window that holds a drop, or the stall itself, lines up badly.
        if (lag.correlation < 0.6) {
            near = -1;
            continue;
        }
        near = lag.frames;
        series.push_back({static_cast<double>(at) / kRate, lag.frames * 1000.0 / kRate});
    }
    return series;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The figures of one side: its usual latency (the median before the
// stall), the median 2 to 2.5 s after it, the time from the stall's end
// until it stays within 1.5x the usual (-1: not by the end of the run),
// the most after it, the median of the run's last second, and the slope
// (least squares) from 1 s after the stall on.
struct Recovery {
    double usualMs = -1, after2sMs = -1, backS = -1, peakMs = -1, endMs = -1, slopeMsPerS = 0;
};

Recovery RecoveryOf(const std::vector<LatencyPoint>& series, double stallStart, double stallEnd) {
    Recovery r;
    std::vector<double> before, after2s, end;
    const double last = series.empty() ? 0 : series.back().at;
    for (const LatencyPoint& p : series) {
        if (p.at >= 1.0 && p.at + 0.2 < stallStart) before.push_back(p.ms);
        if (p.at >= stallEnd + 2.0 && p.at < stallEnd + 2.5) after2s.push_back(p.ms);
        if (p.at > last - 1.0) end.push_back(p.ms);
        if (p.at >= stallStart) r.peakMs = std::max(r.peakMs, p.ms);
    }
    r.usualMs = Median(before);
    r.after2sMs = Median(after2s);
    r.endMs = Median(end);
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const LatencyPoint& p : series) {
        if (p.at < stallEnd + 1.0) continue;
        n += 1, sx += p.at, sy += p.ms, sxx += p.at * p.at, sxy += p.at * p.ms;
    }
    if (n >= 2 && n * sxx - sx * sx > 0) r.slopeMsPerS = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    if (r.usualMs < 0) return r;
    // From the last window after the stall that was out of bounds.
    double lastOut = stallEnd;
    bool back = true;
    for (const LatencyPoint& p : series) {
        if (p.at < stallStart || p.ms <= 1.5 * r.usualMs) continue;
        lastOut = std::max(lastOut, p.at + 0.2);
        back = p.at + 0.2 < last;
    }
    // Nothing lined up after the stall (the side went silent) is not back.
    const bool heardAfter = !series.empty() && series.back().at >= stallEnd;
    if (back && heardAfter && series.back().ms <= 1.5 * r.usualMs) r.backS = lastOut - stallEnd;
    return r;
}

// The variables a daemon of PulseDaemon sets in this process; back as they
// were when the benchmark ends (the other benchmarks use their own daemon).
struct SavedEnvironment {
    static constexpr const char* kNames[] = {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_COOKIE",
                                             "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"};
    std::vector<std::pair<bool, std::string>> values;
    SavedEnvironment() {
        for (const char* name : kNames) {
            const char* v = getenv(name);
            values.emplace_back(v != nullptr, v ? v : "");
        }
    }
    ~SavedEnvironment() {
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i].first) setenv(kNames[i], values[i].second.c_str(), 1);
            else unsetenv(kNames[i]);
        }
    }
};

// Arg 0: the server (0 PulseAudio, 1 PipeWire through pipewire-pulse, 2
// PipeWire alone, spoken to natively); arg 1: the stall in ms. A daemon of
// its own with a second null sink "Loop Out". Side by side in one run: kesto
// records the system output with play-through to the speakers, and the
// server's own loopback (module-loopback latency_msec=20; natively
// pw-loopback, the quantum forced to 1024 for both) plays the same
// application stream, from the loopback device's monitor, to "Loop Out".
// The monitors of the loopback device, the speakers and "Loop Out" are
// recorded from one moment; 4 s in the server is stopped (SIGSTOP) for the
// stall; each side's latency is lined up window by window against the
// loopback device's monitor.
void ServerStallRecovery(benchmark::State& state) {
    const SoundServer server = state.range(0) == 2   ? SoundServer::kPipeWireNative
                               : state.range(0) == 1 ? SoundServer::kPipeWire
                                                     : SoundServer::kPulseAudio;
    const double pause = state.range(1) / 1000.0;
    SavedEnvironment saved;
    // The native backend is chosen only when no PulseAudio server is named.
    if (server == SoundServer::kPipeWireNative) setenv("PULSE_SERVER", "unix:/nonexistent/kesto-bench", 1);
    else unsetenv("PIPEWIRE_REMOTE"), unsetenv("PIPEWIRE_RUNTIME_DIR");
    PulseDaemon daemon;
    if (!daemon.Start(PulseDaemon::NullSinkLine("loopout", "Loop Out", 48000, 2, server), server)) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    const std::string dir = daemon.Folder();
    const double before = 4.0, after = 6.0;
    const std::vector<float> programme = Programme(before + pause + after + 15);
    const std::string wav = ProgrammeFile(programme, dir);
    Recovery kesto, loopback;
    double stallStart = 0, stallEnd = 0;
    for (auto _ : state) {
        if (daemon.Native()) Run("pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null");
        // PipeWire's graph under either protocol, for the monitors' recorder.
        const std::string pwEnv = daemon.Native() ? "" : "env PIPEWIRE_RUNTIME_DIR=" + dir + "/run ";
        pid_t player = Spawn("exec " + daemon.PlayCommand(wav));
        daemon.ApplicationStream();
        const double seconds = 3 + before + pause + after + 2;
        pid_t rec = Spawn("exec " KESTO_BIN_DIR "/kesto record --system --seconds " + std::to_string(seconds) +
                          " --ext wav --folder " + dir + " >/dev/null 2>&1");
        std::string sink;
        WaitUntil([&] { return daemon.IsLoopbackSink(sink = daemon.DefaultSink()); }, 5.0);
        // The server's loopback to a sink that is never the default (one sent
        // to the default would follow it into the loopback device).
        std::string module;
        pid_t pwLoopback = -1;
        if (daemon.Native()) {
            pwLoopback = Spawn("exec pw-loopback --capture-props='{ stream.capture.sink = true target.object = " +
                               sink + " node.dont-reconnect = true }' --playback-props='{ target.object = loopout "
                               "node.dont-reconnect = true }'");
        } else {
            module = Run("pactl load-module module-loopback source=" + sink + ".monitor sink=loopout latency_msec=20");
        }
        usleep(2000000);
        const std::string looped = dir + "/looped.wav", heard = dir + "/heard.wav", heardLoop = dir + "/heard-loop.wav";
        const std::string together = dir + "/monitors.wav";
        const UInt64 t0 = NowNs();
        pid_t a = -1, b = -1, c = -1;
        if (daemon.Server() == SoundServer::kPulseAudio) {
            a = Spawn("exec " + daemon.MonitorCommand("speakers", heard));
            b = Spawn("exec " + daemon.MonitorCommand(sink, looped));
            c = Spawn("exec " + daemon.MonitorCommand("loopout", heardLoop));
        } else {
            a = RecordTogether(pwEnv, together, {sink, "speakers", "loopout"});
        }
        usleep(static_cast<useconds_t>(before * 1e6));
        stallStart = (NowNs() - t0) / 1e9;
        if (!daemon.Pause(pause)) state.SkipWithError("the server did not stop");
        stallEnd = (NowNs() - t0) / 1e9;
        usleep(static_cast<useconds_t>(after * 1e6));
        for (pid_t p : {a, b, c})
            if (p > 0) Reap(p, SIGTERM);
        if (pwLoopback > 0) Reap(pwLoopback, SIGTERM);
        if (!module.empty()) Run("pactl unload-module " + module);
        Reap(rec, SIGINT);
        Reap(player, SIGTERM);
        if (daemon.Native()) Run("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null");
        const bool one = daemon.Server() != SoundServer::kPulseAudio;
        const std::vector<float> source = one ? ReadChannel(together, 0) : ReadLeft(looped);
        const std::vector<float> heardKesto = one ? ReadChannel(together, 1) : ReadLeft(heard);
        const std::vector<float> heardLoopback = one ? ReadChannel(together, 2) : ReadLeft(heardLoop);
        kesto = RecoveryOf(LatencySeries(heardKesto, source, pause + 0.6), stallStart, stallEnd);
        loopback = RecoveryOf(LatencySeries(heardLoopback, source, pause + 0.6), stallStart, stallEnd);
    }
    daemon.Stop();
    const auto report = [&](const std::string& side, const Recovery& r) {
        state.counters[side + "_usual_ms"] = r.usualMs;
        state.counters[side + "_after_2s_ms"] = r.after2sMs;
        state.counters[side + "_back_s"] = r.backS;
        state.counters[side + "_after_2s_ratio"] = r.usualMs > 0 ? r.after2sMs / r.usualMs : 0;
        state.counters[side + "_peak_ms"] = r.peakMs;
        state.counters[side + "_end_ms"] = r.endMs;
        state.counters[side + "_slope_ms_per_s"] = r.slopeMsPerS;
    };
    report("kesto", kesto);
    report(daemon.Native() ? "pw_loopback" : "module_loopback", loopback);
    state.counters["stall_ms"] = (stallEnd - stallStart) * 1000;
}
BENCHMARK(ServerStallRecovery)
    ->Args({0, 300})
    ->Args({0, 2000})
    ->Args({1, 300})
    ->Args({1, 2000})
    ->Args({2, 300})
    ->Args({2, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // --capture-seconds=S and the --native-* options are ours; the rest is Google Benchmark's.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--capture-seconds=", 18) == 0) gCaptureSeconds = atof(argv[i] + 18);
        else if (strncmp(argv[i], "--native-seconds=", 17) == 0) gNativeSeconds = atof(argv[i] + 17);
        else if (strncmp(argv[i], "--native-rounds=", 16) == 0) gNativeRounds = std::max(1, atoi(argv[i] + 16));
        else if (strncmp(argv[i], "--native-quantum=", 17) == 0) gNativeQuantum = atoi(argv[i] + 17);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
