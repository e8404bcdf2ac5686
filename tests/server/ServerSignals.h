// What the server tests measure in sound: the known signals they play, and
// frequency, level and alignment of what came back.
#ifndef KESTO_TESTS_SERVER_SERVERSIGNALS_H
#define KESTO_TESTS_SERVER_SERVERSIGNALS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace servertest {

// One channel of interleaved 16-bit stereo, as floats.
std::vector<float> Channel(const std::vector<int16_t>& stereo, int channel);
// Frequency from the zero crossings (a clean tone); 0 without any.
double ZeroCrossingFrequency(const std::vector<float>& samples, double rate);
double Rms(const std::vector<float>& samples);

// A known programme that cannot line up with itself at a wrong lag: a sum
// of tones at unrelated frequencies whose amplitudes change every 50 ms
// (seeded), peak below 0.5; both channels alike.
std::vector<float> Programme(double rate, double seconds, unsigned seed);
// Writes mono floats as a 16-bit stereo WAV; true on success.
bool WriteWav(const std::string& path, const std::vector<float>& samples, int rate);

struct Alignment {
    long lag = 0;             // recorded[i] lines up with reference[i + lag]
    double correlation = 0;   // normalised, over the overlap
    double gain = 0;          // recorded level / reference level over the overlap
};
// The normalised correlation of `length` samples of `recorded` from `at`
// with those of `reference` from `referenceAt`, every `step`-th sample; 0
// when either is silent there. Both ranges must lie inside.
double CorrelationAt(const std::vector<float>& recorded, size_t at, const std::vector<float>& reference,
                     size_t referenceAt, size_t length, size_t step = 1);
// The lag (0 to maxLag) at which `recorded` best matches `reference`.
Alignment Align(const std::vector<float>& recorded, const std::vector<float>& reference, long maxLag);

// The kesto host with `arguments`, as a shell command line run as a user
// runs it. Under ThreadSanitizer it leaves out what the test programs leave
// out (see tests/support/PulseDaemon.cpp), through a suppressions file it
// writes into `folder`: the host has no such list of its own.
std::string HostCommand(const std::string& folder, const std::string& arguments);

// A command run in the background (through sh -c, exec'd), as an
// application the user runs; Stop ends it (SIGTERM) and reaps it.
class Background {
public:
    explicit Background(const std::string& command);
    ~Background() { Stop(); }
    void Stop() { End(15); }
    // As a crash: SIGKILL.
    void Kill() { End(9); }
    bool Running() const { return mPid > 0; }

private:
    void End(int signal);
    int mPid = -1;
};

// A command run in the background as above, whose stdout and stderr
// together are kept as they come.
class Watched {
public:
    explicit Watched(const std::string& command);
    ~Watched();
    // Until the output holds `text` (false after `seconds`).
    bool WaitForOutput(const std::string& text, double seconds);
    // Waits for the end (SIGKILL after `seconds`): the exit status, or -1
    // when it had to be killed or did not exit by itself.
    int Finish(double seconds);
    std::string Output() const;

private:
    int mPid = -1;
    int mFd = -1;
    std::string mOutput;
    void ReadSome(int timeoutMs);
};

}  // namespace servertest

#endif
