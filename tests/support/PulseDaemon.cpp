/*
 * Runs a sound server for a test through shell commands and turns their text output into answers a
 * test can compare. Launch copies the variables printed by the server script into this process's
 * environment, so the tools that popen starts later inherit them and reach the same server. Start
 * therefore comes before the queries; the folder, extra lines and server kind it records serve
 * Restart, Kill, Pause and Stop. Where the servers differ, a method branches on Native(): pactl
 * for the PulseAudio protocol, PipeWire's own tools and the Python graph helper otherwise. Several
 * native changes take effect with a delay and are polled for with WaitUntil.
 */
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

// Returns the command's standard output; callers that want stderr as well add 2>&1 themselves.
// `status` may be null; otherwise it gets -1 when no pipe could be opened, else what pclose
// reports.
std::string Run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buffer[4096];
    // Reads to the end before pclose: closing the pipe on a command that is still writing could
    // end it with SIGPIPE and make its status a failure.
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    // This is a wait status, not a bare exit code: on Linux an exit with 3 arrives as 768. Callers
    // compare it with 0 alone.
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s', and an empty
// string becomes '', which still counts as an argument.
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

// An unset variable, or a value that is neither of the two names, selects PulseAudio.
SoundServer TestSoundServer() {
    const char* name = getenv("KESTO_TEST_SOUND_SERVER");
    if (name && strcmp(name, "pipewire-native") == 0) return SoundServer::kPipeWireNative;
    return name && strcmp(name, "pipewire") == 0 ? SoundServer::kPipeWire : SoundServer::kPulseAudio;
}

// `done` runs at least once, even with zero seconds, and may run many times, so it has to bear
// repetition. The limit is checked between calls: a `done` that runs a slow command can stretch
// the wait past `seconds`.
bool WaitUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (done()) return true;
        // Asks once more at the end, so a condition that came true after the check above still
        // counts.
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool PulseDaemon::Start(const std::string& extra, SoundServer server) {
    // Under the test run's folder when it has one (scripts/test.sh stops
    // whatever daemon is left there at its end).
    const char* root = getenv("KESTO_PULSE_ROOT");
    // An empty KESTO_PULSE_ROOT counts as unset; otherwise the folder would land in the file
    // system's root.
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/kesto-pulse-test.XXXXXX";
    // mkdtemp overwrites the six X's in place, hence the writable pointer; afterwards `pattern`
    // holds the real folder name.
    if (!mkdtemp(&pattern[0])) return false;
    // Set before Launch, which reads all three. They remain when Launch fails, so Stop, called by
    // the destructor at the latest, still hands the folder to the script.
    mFolder = pattern;
    mExtra = extra;
    mServer = server;
    return Launch();
}

// Shared by Start and Restart: it uses the stored folder, so a restart gets the same one. The
// extra lines travel as an environment variable of this one command, quoted because they may hold
// spaces, quotes and newlines.
bool PulseDaemon::Launch() {
    int status = 0;
    const std::string out = Run("KESTO_PULSE_EXTRA=" + Quoted(mExtra) + " bash " + Script() +
                                    (mServer == SoundServer::kPipeWireNative ? " start-pipewire-native "
                                     : mServer == SoundServer::kPipeWire     ? " start-pipewire "
                                                                             : " start ") +
                                    Quoted(mFolder) + " " + std::to_string(getpid()),
                                &status);
    // Leaves before any setenv, so a failed start does not change this process's environment.
    if (status != 0) return false;
    // "export NAME=VALUE" lines.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("export ", 0) != 0) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // 7 is the length of "export ". For "export A=b=c" the first '=' is at 8, giving the name
        // "A" and the value "b=c"; the value is taken literally, without shell unquoting. The
        // final 1 overwrites, so values from a restart replace the earlier ones.
        setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    return true;
}

void PulseDaemon::Stop() {
    // An empty folder name means nothing was started or it was stopped already, which makes a
    // second call, such as the destructor's after an explicit Stop, do nothing.
    if (mFolder.empty()) return;
    Run("bash " + Script() + " stop " + Quoted(mFolder), nullptr);
    mFolder.clear();
}

bool PulseDaemon::Kill() {
    int status = 0;
    const std::string pid = Run("cat " + Quoted(mFolder + "/pid"), &status);
    const pid_t p = static_cast<pid_t>(atol(pid.c_str()));
    // atol gives 0 for text that is no number. Zero and negative values must not reach kill, where
    // they address process groups or, with -1, every process this user may signal.
    if (status != 0 || p <= 0) return false;
    kill(p, SIGKILL);
    // Ended once it is a zombie: the shell that started it is gone and
    // whoever reaps it may take its time.
    const std::string stat = "/proc/" + std::to_string(p) + "/stat";
    return WaitUntil(
        [&] {
            FILE* f = fopen(stat.c_str(), "r");
            // No stat file: the process has been reaped, which is as good as a zombie here.
            if (!f) return true;
            char state = 0;
            // Skips the pid and the program name in parentheses, so "123 (pulseaudio) Z" gives
            // 'Z'. Starred fields are not counted, which is why success is n == 1. The name must
            // hold no space, since %*s ends at one.
            const int n = fscanf(f, "%*d %*s %c", &state);
            fclose(f);
            return n == 1 && state == 'Z';
        },
        5.0);
}

// Blocks the calling thread for the whole pause, and continues the processes before it returns.
bool PulseDaemon::Pause(double seconds) {
    // The server's processes: PulseAudio's pid, or those of PipeWire's
    // list whose program is the graph or its PulseAudio server.
    std::vector<pid_t> paused;
    int status = 0;
    // Either file may be absent: cat's complaint is dropped and its status ignored, and whatever
    // pids were printed are used.
    std::istringstream pids(Run("cat " + Quoted(mFolder + "/pid") + " " + Quoted(mFolder + "/pids") + " 2>/dev/null", &status));
    for (long p = 0; pids >> p;) {
        if (p <= 0) continue;
        FILE* f = fopen(("/proc/" + std::to_string(p) + "/comm").c_str(), "r");
        if (!f) continue;
        char name[64] = {0};
        const bool read = fgets(name, sizeof name, f) != nullptr;
        fclose(f);
        // The kernel ends comm with a newline, which would spoil the comparisons below. Checking
        // the name keeps other programs in the list running and skips a pid that now belongs to
        // something else.
        const std::string program = read ? std::string(name, strcspn(name, "\n")) : "";
        if (program != "pulseaudio" && program != "pipewire" && program != "pipewire-pulse") continue;
        // A pid can stand in both files; it is stopped and continued once.
        if (std::find(paused.begin(), paused.end(), pid_t(p)) != paused.end()) continue;
        if (kill(pid_t(p), SIGSTOP) == 0) paused.push_back(pid_t(p));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (pid_t p : paused) kill(p, SIGCONT);
    return !paused.empty();
}

std::string PulseDaemon::Shell(const std::string& command, int* status) const {
    return Run(command + " 2>&1", status);
}

// The arguments reach the shell unquoted. ApplicationStream relies on that to add a pipe, and
// Devices to add a second command; names with spaces need quoting by the caller.
std::string PulseDaemon::Pactl(const std::string& arguments, int* status) const {
    return Run("pactl " + arguments + " 2>&1", status);
}

bool PulseDaemon::KillStream(bool record, uint32_t index) const {
    // A process of its own (tests/server/KillStreamTool.cpp): this one keeps
    // the backend's connection alone.
    int status = -1;
    // The tool's text is dropped and its exit status is the answer. A record stream with index 7
    // runs server_kill_stream with the arguments "record 7".
    Run(Quoted(std::string(KESTO_BIN_DIR) + "/server_kill_stream") + (record ? " record " : " playback ") +
            std::to_string(index) + " 2>&1",
        &status);
    return status == 0;
}

// Errors are discarded and the status is not passed on, so callers take an empty string as "not
// found". Trailing newlines and spaces go, because answers are compared with names and pasted into
// further commands.
std::string PulseDaemon::Graph(const std::string& arguments) const {
    std::string s = Run("/usr/bin/python3 " + std::string(KESTO_SOURCE_DIR) + "/tests/support/pw_graph.py " + arguments +
                            " 2>/dev/null",
                        nullptr);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string PulseDaemon::DefaultSink() const {
    if (Native()) return Graph("default-sink");
    // pactl ends the name with a newline; without the trimming below, comparing it with a sink's
    // name would fail.
    std::string s = Pactl("get-default-sink");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string PulseDaemon::DefaultSource() const {
    if (Native()) return Graph("default-source");
    std::string s = Pactl("get-default-source");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

namespace {

// A node of the graph described as pw-cli's create-node takes it.
std::string NullNode(const std::string& name, const std::string& description, int rate, int channels) {
    // Indexed by channel count minus one, so 6 channels take "FL FR FC LFE RL RR". Counts outside
    // 1 to 6 fall back to stereo instead of reading past the table.
    const char* positions[] = {"MONO", "FL FR", "FL FR FC", "FL FR RL RR", "FL FR FC RL RR", "FL FR FC LFE RL RR"};
    const std::string position = channels >= 1 && channels <= 6 ? positions[channels - 1] : "FL FR";
    std::string quoted;
    // The description sits between double quotes in the node's text, so quotes and backslashes in
    // it get a backslash.
    for (char c : description) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    // object.linger keeps the node alive after the client that created it disconnects; pw-cli
    // exits right after creating it.
    return "{ factory.name = support.null-audio-sink node.name = " + name + " node.description = \"" + quoted +
           "\" media.class = Audio/Sink audio.rate = " + std::to_string(rate) + " audio.position = [ " + position +
           " ] object.linger = true }";
}

}  // namespace

// Static, with the server as a parameter, because the line is needed before Start has set mServer.
// For sink "a" described "My Sink" the PulseAudio form ends in
// sink_properties='device.description="My Sink"': the inner quotes keep the space within the
// property.
std::string PulseDaemon::NullSinkLine(const std::string& name, const std::string& description, int rate,
                                      int channels, SoundServer server) {
    if (server == SoundServer::kPipeWireNative) return "create-node adapter " + Quoted(NullNode(name, description, rate, channels));
    return "load-module module-null-sink sink_name=" + name + " rate=" + std::to_string(rate) +
           " channels=" + std::to_string(channels) + " sink_properties='device.description=\"" + description + "\"'";
}

std::string PulseDaemon::AddNullSink(const std::string& name, const std::string& description) const {
    if (!Native()) {
        // The handle here is the module index that pactl prints; natively it is a node id.
        // RemoveDevice reads it according to the same mServer.
        std::string index = Pactl("load-module module-null-sink sink_name=" + name +
                                  " sink_properties=device.description=" + description);
        while (!index.empty() && index.back() == '\n') index.pop_back();
        return index;
    }
    Run("pw-cli create-node adapter " + Quoted(NullNode(name, description, 48000, 2)) + " >/dev/null 2>&1", nullptr);
    std::string id;
    // The node may show up in the graph some time after pw-cli returns, so its id is looked up by
    // name until there is one. After 5 s without it `id` is still empty.
    WaitUntil([&] { return !(id = Graph("node-id " + name)).empty(); }, 5.0);
    return id;
}

void PulseDaemon::RemoveDevice(const std::string& handle) const {
    if (Native()) Run("pw-cli destroy " + handle + " >/dev/null 2>&1", nullptr);
    else Pactl("unload-module " + handle);
}

void PulseDaemon::RemoveSink(const std::string& name) const { RemoveNode(name, "sink_name="); }

void PulseDaemon::RemoveSource(const std::string& name) const { RemoveNode(name, "source_name="); }

void PulseDaemon::RemoveNode(const std::string& name, const std::string& key) const {
    if (Native()) {
        const std::string id = Graph("node-id " + name);
        if (!id.empty()) RemoveDevice(id);
        return;
    }
    // The module that made the device goes (a USB device unplugged).
    std::string modules = Pactl("list short modules");
    size_t at = modules.find(key + name);
    if (at == std::string::npos) return;
    size_t line = modules.rfind('\n', at);
    // Goes back from the match to the start of its line, or of the text when no newline precedes
    // it, then cuts at the first tab: "22<TAB>module-null-sink<TAB>sink_name=foo" gives "22".
    std::string index = modules.substr(line == std::string::npos ? 0 : line + 1);
    Pactl("unload-module " + index.substr(0, index.find('\t')));
}

void PulseDaemon::SetDefaultSink(const std::string& name) const {
    if (!Native()) {
        Pactl("set-default-sink " + name);
        return;
    }
    // This writes the configured default, a request that the session manager has to act on. Hence
    // the wait below until DefaultSink reports the name; the method returns after 5 s either way.
    Run("pw-metadata 0 default.configured.audio.sink " + Quoted("{ \"name\": \"" + name + "\" }") +
            " Spa:String:JSON >/dev/null 2>&1",
        nullptr);
    WaitUntil([&] { return DefaultSink() == name; }, 5.0);
}

void PulseDaemon::SetSinkMute(const std::string& name, bool mute) const {
    if (!Native()) {
        Pactl("set-sink-mute " + name + (mute ? " 1" : " 0"));
        return;
    }
    const std::string id = Graph("node-id " + name);
    Run("pw-cli set-param " + id + " Props " + Quoted(std::string("{ mute: ") + (mute ? "true" : "false") + " }") +
            " >/dev/null 2>&1",
        nullptr);
}

bool PulseDaemon::SinkMuted(const std::string& name) const {
    if (Native()) return Graph("mute " + name) == "yes";
    // An answer without "yes" counts as not muted, also when pactl printed an error instead.
    return Pactl("get-sink-mute " + name).find("yes") != std::string::npos;
}

bool PulseDaemon::SourceMuted(const std::string& name) const {
    if (Native()) return Graph("mute " + name) == "yes";
    return Pactl("get-source-mute " + name).find("yes") != std::string::npos;
}

bool PulseDaemon::IsLoopbackSink(const std::string& name) const {
    // Natively one a process, "kesto_loopback-<pid>"; through the PulseAudio
    // protocol one for all.
    if (Native()) return name.rfind("kesto_loopback-", 0) == 0;
    return name == "kesto_loopback";
}

std::string PulseDaemon::OwnLoopbackSink() const {
    return Native() ? "kesto_loopback-" + std::to_string(getpid()) : "kesto_loopback";
}

std::string PulseDaemon::OwnLoopbackSource() const {
    // Natively one node name serves for playing and recording; through the PulseAudio protocol a
    // sink is recorded from its monitor source, named with the suffix ".monitor".
    return Native() ? OwnLoopbackSink() : "kesto_loopback.monitor";
}

// Builds the command without running it. Natively the application.name given here is what
// ApplicationStream can search for.
std::string PulseDaemon::PlayCommand(const std::string& wav, const std::string& client) const {
    if (Native()) return "pw-play -P " + Quoted("{ application.name = " + client + " }") + " " + Quoted(wav);
    return "paplay --client-name=" + client + " " + Quoted(wav);
}

std::string PulseDaemon::MonitorCommand(const std::string& sink, const std::string& wav) const {
    // stream.capture.sink makes pw-record take a sink's output instead of a source. The latency of
    // 480/48000 is 10 ms, the same as parec is asked for below.
    if (Native())
        return "pw-record -P '{ stream.capture.sink = true node.latency = 480/48000 }' --target " + sink +
               " --rate 48000 --channels 2 " + Quoted(wav);
    return "parec -d " + sink + ".monitor --latency-msec=10 --rate=48000 --channels=2 --file-format=wav " + Quoted(wav);
}

std::string PulseDaemon::ApplicationStream(const std::string& client) const {
    std::string input;
    WaitUntil(
        [&] {
            if (Native()) {
                input = Graph("stream " + client);
            } else {
                // "index<TAB>sink<TAB>client<TAB>driver<TAB>spec", "-" for no client.
                std::string list = Pactl("list short sink-inputs | awk -F'\t' '$3 != \"-\" {print $1}'");
                input = list.substr(0, list.find('\n'));
            }
            return !input.empty();
        },
        10.0);
    return input;
}

void PulseDaemon::MoveStream(const std::string& stream, const std::string& sink) const {
    if (!Native()) {
        Pactl("move-sink-input " + stream + " " + sink);
        return;
    }
    // As a volume control moves it: the session manager's target for the
    // stream, which it then keeps.
    Run("pw-metadata " + stream + " target.node " + Graph("node-id " + sink) + " >/dev/null 2>&1", nullptr);
    // The metadata is a request as well; this waits until the stream is seen on the sink, for up
    // to 5 s.
    WaitUntil([&] { return SinkOfInput(stream) == sink; }, 5.0);
}

std::string PulseDaemon::StoredPreviousOutput() const {
    if (Native()) return Graph("metadata kesto.previous_output");
    const std::string sinks = Pactl("list sinks");
    const std::string key = "kesto.previous_output = \"";
    const size_t at = sinks.find(key);
    if (at == std::string::npos) return "";
    // The value runs from behind the opening quote to the next one: kesto.previous_output = "usb"
    // gives usb.
    const size_t from = at + key.size();
    return sinks.substr(from, sinks.find('"', from) - from);
}

std::string PulseDaemon::Describe() const {
    if (Native()) return "PipeWire " + Graph("version");
    const std::string info = Pactl("info");
    auto field = [&](const std::string& key) {
        const size_t at = info.find(key + ": ");
        if (at == std::string::npos) return std::string("(no " + key + ")");
        // The 2 skips the colon and space: "Server Name: pulseaudio" gives "pulseaudio". A missing
        // field yields a visible "(no Server Name)" instead of an empty string.
        const size_t from = at + key.size() + 2;
        return info.substr(from, info.find('\n', from) - from);
    };
    return field("Server Name") + " " + field("Server Version");
}

// Natively from the graph (tests/support/pw_graph.py); through the
// PulseAudio protocol from pactl: each sink an output, the sink described
// "Tovan Audio Device" with its monitor both, each source that is no monitor
// an input.
std::vector<std::string> PulseDaemon::Devices() const {
    std::string text;
    if (Native()) {
        text = Graph("devices " + std::to_string(getpid()));
    } else {
        // LANG=C keeps pactl's field names in English, which the lookups depend on. Blocks are
        // split at blank lines, and setdefault keeps the first value of a repeated key. Channels
        // are the commas in the channel map plus one: "front-left,front-right" is 2, so a stereo
        // sink "Speakers" prints "Speakers|0|2".
        const std::string script =
            "import os,subprocess\n"
            "def blocks(kind):\n"
            "  out=subprocess.check_output(['pactl','list',kind],env=dict(os.environ,LANG='C')).decode()\n"
            "  res=[]\n"
            "  for b in out.split('\\n\\n'):\n"
            "    d={}\n"
            "    for line in b.split('\\n'):\n"
            "      k,_,v=line.strip().partition(': ')\n"
            "      d.setdefault(k,v)\n"
            "    if 'Name' in d: res.append(d)\n"
            "  return res\n"
            "sinks=blocks('sinks'); sources=blocks('sources')\n"
            "ch=lambda x: x['Channel Map'].count(',')+1\n"
            "loop=[s for s in sinks if s['Description']=='Tovan Audio Device'][:1]\n"
            "for s in sinks:\n"
            "  if s in loop:\n"
            "    m=[x for x in sources if x['Name']==s['Monitor Source']][0]\n"
            "    print('%s|%d|%d'%(s['Description'],ch(m),ch(s)))\n"
            "  else: print('%s|0|%d'%(s['Description'],ch(s)))\n"
            "for s in sources:\n"
            "  if s['Monitor of Sink']=='n/a': print('%s|%d|0'%(s['Description'],ch(s)))\n";
        // Written to a file: the script has quotes of both kinds.
        const std::string path = mFolder + "/devices.py";
        FILE* f = fopen(path.c_str(), "w");
        if (f) {
            fputs(script.c_str(), f);
            fclose(f);
        }
        // The semicolon ends the pactl call, whose output is thrown away, and the script runs as a
        // second command of the same shell; its output is what comes back.
        text = Pactl("info >/dev/null; /usr/bin/python3 " + path);
    }
    std::vector<std::string> out;
    size_t start = 0;
    // Empty lines are skipped and a last line without a newline still counts: "a\n\nb" gives "a"
    // and "b".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string PulseDaemon::KestoNodes() const { return Graph("kesto-nodes"); }

// Takes two lookups, since the stream list gives the sink by index only: input "7" in
// "7<TAB>1<TAB>..." leads to sink "1", and "1<TAB>foo<TAB>..." then gives "foo". Empty when either
// is not listed.
std::string PulseDaemon::SinkOfInput(const std::string& input) const {
    if (Native()) return Graph("sink-of " + input);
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
