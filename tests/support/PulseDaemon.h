// A private PulseAudio daemon (or PipeWire with its PulseAudio server) for
// one test process, started and stopped by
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

// Which server answers the PulseAudio protocol: PipeWire when the test runs
// with KESTO_TEST_SOUND_SERVER=pipewire (the test list's second run of every
// server test), else PulseAudio.
enum class SoundServer { kPulseAudio, kPipeWire };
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
    // The default sink's name, as pactl tells it.
    std::string DefaultSink() const;
    // The name of the sink a sink input plays to, by the input's index.
    std::string SinkOfInput(const std::string& input) const;
    const std::string& Folder() const { return mFolder; }

private:
    bool Launch();
    std::string mFolder;
    std::string mExtra;
    SoundServer mServer = SoundServer::kPulseAudio;
};

// Calls `done` every few milliseconds until it answers true or `seconds`
// have passed; its last answer.
bool WaitUntil(const std::function<bool()>& done, double seconds);

#endif
