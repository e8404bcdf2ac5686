// A private PulseAudio daemon (or PipeWire with its PulseAudio server, or
// PipeWire alone, spoken to natively) for one test process, started and stopped by
// scripts/pulse-test-server.sh, with this process's environment pointed at
// it. Start it before the process's first platform call: the backend is
// chosen then, once.
//
// Threads: the test's main thread. Not for real-time use (runs the script
// and pactl). Results: Start, Kill and Restart answer true on success.
#ifndef KESTO_TESTS_SUPPORT_PULSEDAEMON_H
#define KESTO_TESTS_SUPPORT_PULSEDAEMON_H

#include <functional>
#include <string>
#include <vector>

// Which server the test runs against: PipeWire serving the PulseAudio
// protocol with KESTO_TEST_SOUND_SERVER=pipewire (the test list's second run
// of every server test), PipeWire alone with
// KESTO_TEST_SOUND_SERVER=pipewire-native (the third run: the backend then
// speaks PipeWire's own protocol), else PulseAudio.
enum class SoundServer { kPulseAudio, kPipeWire, kPipeWireNative };
SoundServer TestSoundServer();

class PulseDaemon {
public:
    ~PulseDaemon() { Stop(); }

    // Starts a daemon (the script's devices, plus `extra` configuration
    // lines); true once it answers.
    bool Start(const std::string& extra = "", SoundServer server = TestSoundServer());
    // Stops it and removes its folder.
    void Stop();
    // Kills it as a crash would (SIGKILL); its folder stays, so Restart
    // brings a new daemon up at the same address.
    bool Kill();
    bool Restart() { return Launch(); }
    // Stops the server (SIGSTOP) for `seconds`, then lets it go on, as a
    // loaded machine or a debugger would: PulseAudio's daemon, or PipeWire
    // itself with its PulseAudio server. True when it was stopped.
    bool Pause(double seconds);

    // pactl's output for these arguments, against this daemon.
    std::string Pactl(const std::string& arguments, int* status = nullptr) const;
    // Asks the server to end a client's stream, as a user's mixer does
    // (pactl has no such command): a record stream (source output) or a
    // playback stream (sink input) by its index. True when the server did.
    // Needs the server_kill_stream tool built beside the tests.
    bool KillStream(bool record, uint32_t index) const;
    // A shell command's output (stderr too) against this daemon.
    std::string Shell(const std::string& command, int* status = nullptr) const;
    // The default sink's name, as pactl (or, natively, the session's
    // metadata) tells it.
    std::string DefaultSink() const;
    std::string DefaultSource() const;
    // The name of the sink a sink input plays to, by the input's index (or
    // the stream's node id).
    std::string SinkOfInput(const std::string& input) const;
    const std::string& Folder() const { return mFolder; }
    SoundServer Server() const { return mServer; }
    bool Native() const { return mServer == SoundServer::kPipeWireNative; }

    // ---- The same on every server -----------------------------------------
    // A configuration line for Start that makes a null sink.
    static std::string NullSinkLine(const std::string& name, const std::string& description, int rate = 48000,
                                    int channels = 2, SoundServer server = TestSoundServer());
    // Makes a null sink now; a handle for RemoveDevice, empty on failure.
    std::string AddNullSink(const std::string& name, const std::string& description) const;
    void RemoveDevice(const std::string& handle) const;
    // Removes the sink named `name`, whoever made it (a device unplugged).
    void RemoveSink(const std::string& name) const;
    void RemoveSource(const std::string& name) const;
    // As the user's volume control does it.
    void SetDefaultSink(const std::string& name) const;
    void SetSinkMute(const std::string& name, bool mute) const;
    // The mute of a sink, or of a source (natively: the node's).
    bool SinkMuted(const std::string& name) const;
    bool SourceMuted(const std::string& name) const;
    // Whether `name` is a loopback sink of kesto's.
    bool IsLoopbackSink(const std::string& name) const;
    // This process's loopback: its sink, and the source that records it.
    std::string OwnLoopbackSink() const;
    std::string OwnLoopbackSource() const;
    // A shell command that plays `wav` to the default output as the
    // application `client`.
    std::string PlayCommand(const std::string& wav, const std::string& client = "player") const;
    // A shell command that records what `sink` plays (its monitor) into `wav`.
    std::string MonitorCommand(const std::string& sink, const std::string& wav) const;
    // The playback stream of the application `client`, once it is there;
    // empty after 10 s.
    std::string ApplicationStream(const std::string& client = "player") const;
    // The user moves a stream to `sink` by hand.
    void MoveStream(const std::string& stream, const std::string& sink) const;
    // The output kesto keeps to give back (its loopback's property, or
    // natively the session's metadata); empty when none.
    std::string StoredPreviousOutput() const;
    // "description|input channels|output channels" of each device as the
    // server lists them, the loopback "Tovan Audio Device" (this process's,
    // natively) both ways.
    std::vector<std::string> Devices() const;
    // The daemon's name and version as the backend gives them.
    std::string Describe() const;
    // Nodes of kesto's in the graph (natively), one a line.
    std::string KestoNodes() const;
    // The graph helper's answer (natively).
    std::string Graph(const std::string& arguments) const;

private:
    bool Launch();
    // Removes the device `name`: natively its node, else the module whose
    // arguments hold `key` + `name`.
    void RemoveNode(const std::string& name, const std::string& key) const;
    std::string mFolder;
    std::string mExtra;
    SoundServer mServer = SoundServer::kPulseAudio;
};

// Calls `done` every few milliseconds until it answers true or `seconds`
// have passed; its last answer.
bool WaitUntil(const std::function<bool()>& done, double seconds);

#endif
