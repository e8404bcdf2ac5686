#include "support/PulseDaemon.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>

namespace {

std::string Run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Script() { return std::string(KESTO_SOURCE_DIR) + "/scripts/pulse-test-server.sh"; }

}  // namespace

#if defined(__SANITIZE_THREAD__)
// libpulse is not built for ThreadSanitizer: it hands its objects between
// its threads through its own atomics and an eventfd, which the sanitizer
// cannot see, so the first lock of a mutex it made on another thread looks
// like a race with that mutex's allocation. Only that report is left out;
// what the backend shares with the server's thread is ordered by that mutex
// (which the sanitizer sees) or by atomics of its own. In the test programs,
// which the sanitizer asks for this when they start.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
#endif

SoundServer TestSoundServer() {
    const char* name = getenv("KESTO_TEST_SOUND_SERVER");
    return name && strcmp(name, "pipewire") == 0 ? SoundServer::kPipeWire : SoundServer::kPulseAudio;
}

bool WaitUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool PulseDaemon::Start(const std::string& extra, SoundServer server) {
    // Under the test run's folder when it has one (scripts/test.sh stops
    // whatever daemon is left there at its end).
    const char* root = getenv("KESTO_PULSE_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/kesto-pulse-test.XXXXXX";
    if (!mkdtemp(&pattern[0])) return false;
    mFolder = pattern;
    mExtra = extra;
    mServer = server;
    return Launch();
}

bool PulseDaemon::Launch() {
    int status = 0;
    const std::string out = Run("KESTO_PULSE_EXTRA=" + Quoted(mExtra) + " bash " + Script() +
                                    (mServer == SoundServer::kPipeWire ? " start-pipewire " : " start ") +
                                    Quoted(mFolder) + " " + std::to_string(getpid()),
                                &status);
    if (status != 0) return false;
    // "export NAME=VALUE" lines.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("export ", 0) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    return true;
}

void PulseDaemon::Stop() {
    if (mFolder.empty()) return;
    Run("bash " + Script() + " stop " + Quoted(mFolder), nullptr);
    mFolder.clear();
}

bool PulseDaemon::Kill() {
    int status = 0;
    const std::string pid = Run("cat " + Quoted(mFolder + "/pid"), &status);
    const pid_t p = static_cast<pid_t>(atol(pid.c_str()));
    if (status != 0 || p <= 0) return false;
    kill(p, SIGKILL);
    // Ended once it is a zombie: the shell that started it is gone and
    // whoever reaps it may take its time.
    const std::string stat = "/proc/" + std::to_string(p) + "/stat";
    return WaitUntil(
        [&] {
            FILE* f = fopen(stat.c_str(), "r");
            if (!f) return true;
            char state = 0;
            const int n = fscanf(f, "%*d %*s %c", &state);
            fclose(f);
            return n == 1 && state == 'Z';
        },
        5.0);
}

bool PulseDaemon::Pause(double seconds) {
    // The server's processes: PulseAudio's pid, or those of PipeWire's
    // list whose program is the graph or its PulseAudio server.
    std::vector<pid_t> paused;
    int status = 0;
    std::istringstream pids(Run("cat " + Quoted(mFolder + "/pid") + " " + Quoted(mFolder + "/pids") + " 2>/dev/null", &status));
    for (long p = 0; pids >> p;) {
        if (p <= 0) continue;
        FILE* f = fopen(("/proc/" + std::to_string(p) + "/comm").c_str(), "r");
        if (!f) continue;
        char name[64] = {0};
        const bool read = fgets(name, sizeof name, f) != nullptr;
        fclose(f);
        const std::string program = read ? std::string(name, strcspn(name, "\n")) : "";
        if (program != "pulseaudio" && program != "pipewire" && program != "pipewire-pulse") continue;
        if (std::find(paused.begin(), paused.end(), pid_t(p)) != paused.end()) continue;
        if (kill(pid_t(p), SIGSTOP) == 0) paused.push_back(pid_t(p));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (pid_t p : paused) kill(p, SIGCONT);
    return !paused.empty();
}

std::string PulseDaemon::Pactl(const std::string& arguments, int* status) const {
    return Run("pactl " + arguments + " 2>&1", status);
}

bool PulseDaemon::KillStream(bool record, uint32_t index) const {
    // A process of its own (tests/server/KillStreamTool.cpp): this one keeps
    // the backend's connection alone.
    int status = -1;
    Run(Quoted(std::string(KESTO_BIN_DIR) + "/server_kill_stream") + (record ? " record " : " playback ") +
            std::to_string(index) + " 2>&1",
        &status);
    return status == 0;
}

std::string PulseDaemon::DefaultSink() const {
    std::string s = Pactl("get-default-sink");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string PulseDaemon::SinkOfInput(const std::string& input) const {
    // "index<TAB>sink<TAB>client<TAB>driver<TAB>spec"; the sink by index.
    std::istringstream lines(Pactl("list short sink-inputs"));
    std::string line, sinkIndex;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string index, sink;
        f >> index >> sink;
        if (index == input) sinkIndex = sink;
    }
    if (sinkIndex.empty()) return "";
    std::istringstream sinks(Pactl("list short sinks"));
    while (std::getline(sinks, line)) {
        std::istringstream f(line);
        std::string index, name;
        f >> index >> name;
        if (index == sinkIndex) return name;
    }
    return "";
}
