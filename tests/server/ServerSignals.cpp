/*
 * Builds a repeatable test signal, measures recordings of it by level, frequency and normalised
 * correlation, and runs shell commands as child processes. Align searches coarsely and then
 * finely, scoring both passes with the same file-local Correlation. Background and Watched fork,
 * exec through sh and hold the child's pid until it is reaped; -1 then makes a further end do
 * nothing. Watched also reads a pipe, but only inside its waiting calls, so Output holds what
 * those have collected so far.
 */
#include "ServerSignals.h"

#include "support/FileTools.h"
#include "support/PulseDaemon.h"

#include <math.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <sndfile.h>

namespace servertest {

std::vector<float> Channel(const std::vector<int16_t>& stereo, int channel) {
    std::vector<float> out;
    out.reserve(stereo.size() / 2);
    for (size_t i = static_cast<size_t>(channel); i < stereo.size(); i += 2) out.push_back(stereo[i] / 32768.0f);
    return out;
}

// Counts upward crossings only, one per period, so n crossings span n - 1 periods. At 48000 Hz,
// crossings at samples 100, 148 and 196 give 2 * 48000 / 96 = 1000 Hz.
double ZeroCrossingFrequency(const std::vector<float>& s, double rate) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // A single crossing spans no period, and last - first would be 0.
    if (crossings < 2) return 0;
    return (crossings - 1) * rate / static_cast<double>(last - first);
}

double Rms(const std::vector<float>& s) {
    double sum = 0;
    for (float v : s) sum += static_cast<double>(v) * v;
    return s.empty() ? 0 : sqrt(sum / s.size());
}

std::vector<float> Programme(double rate, double seconds, unsigned seed) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    const double freqs[5] = {173.0, 331.0, 587.0, 941.0, 1409.0};
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(0.0, 1.0);
    std::vector<float> out(frames);
    const size_t step = static_cast<size_t>(rate * 0.05);
    double amps[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < frames; ++i) {
        // At 48000 Hz a step is 2400 frames. Frame 0 draws too, so the initial zeros are never
        // heard.
        if (i % step == 0)
            for (double& a : amps) a = level(random);
        double v = 0;
        for (int k = 0; k < 5; ++k) v += amps[k] * sin(2 * M_PI * freqs[k] * i / rate);
        // Five tones of amplitude below 1 sum to less than 5, so the peak stays below 0.45.
        out[i] = static_cast<float>(0.09 * v);
    }
    return out;
}

bool WriteWav(const std::string& path, const std::vector<float>& samples, int rate) {
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<float> stereo(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = samples[i];
    // Counts frames, not floats: the result is compared with the mono length, half of what stereo
    // holds.
    const sf_count_t written = sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return written == static_cast<sf_count_t>(samples.size());
}

namespace {

// Needs lag >= 0. The energies cover only the overlap, so samples past the end of b do not lower
// the score. The gain comes from levels alone: an inverted copy at half level gives gain 0.5 and
// correlation -1.
double Correlation(const std::vector<float>& a, const std::vector<float>& b, long lag, size_t step, double* gain) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); i += step) {
        const size_t j = i + static_cast<size_t>(lag);
        if (j >= b.size()) break;
        ab += static_cast<double>(a[i]) * b[j];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[j]) * b[j];
    }
    if (gain) *gain = bb > 0 ? sqrt(aa / bb) : 0;
    return aa > 0 && bb > 0 ? ab / sqrt(aa * bb) : 0;
}

}  // namespace

double CorrelationAt(const std::vector<float>& recorded, size_t at, const std::vector<float>& reference,
                     size_t referenceAt, size_t length, size_t step) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < length; i += step) {
        const double a = recorded[at + i], b = reference[referenceAt + i];
        ab += a * b;
        aa += a * a;
        bb += b * b;
    }
    return aa > 0 && bb > 0 ? ab / sqrt(aa * bb) : 0;
}

Alignment Align(const std::vector<float>& recorded, const std::vector<float>& reference, long maxLag) {
    // Coarse: every 8th lag over a few thousand samples of the recording;
    // then every lag near the best one, over all of it.
    std::vector<float> head(recorded.begin(), recorded.begin() + std::min<size_t>(recorded.size(), 24000));
    Alignment best;
    // Below any possible correlation, so the first lag is taken even when silence scores 0.
    best.correlation = -2;
    for (long lag = 0; lag <= maxLag; lag += 8) {
        const double c = Correlation(head, reference, lag, 4, nullptr);
        if (c > best.correlation) {
            best.correlation = c;
            best.lag = lag;
        }
    }
    const long centre = best.lag;
    // The coarse score covers only every 4th sample of the head, so it must not compete with
    // scores over the whole recording.
    best.correlation = -2;
    // Reaches two coarse steps to either side, but never below 0: a centre of 8 tries lags 0 to
    // 24.
    for (long lag = std::max(0L, centre - 16); lag <= centre + 16; ++lag) {
        double gain = 0;
        const double c = Correlation(recorded, reference, lag, 1, &gain);
        if (c > best.correlation) {
            best.correlation = c;
            best.lag = lag;
            best.gain = gain;
        }
    }
    return best;
}

std::string HostCommand(const std::string& folder, const std::string& arguments) {
    const std::string suppressions = folder + "/tsan.supp";
    filetest::WriteBytes(suppressions, std::vector<unsigned char>{'r', 'a', 'c', 'e', ':', 'p', 'a', '_', 'm', 'u',
                                                                   't', 'e', 'x', '_', 'l', 'o', 'c', 'k', '\n'});
    // Starting with env keeps the line valid after the "exec " that Background and Watched put in
    // front. The shell expands TSAN_OPTIONS, so options already set are kept.
    return "env TSAN_OPTIONS=\"${TSAN_OPTIONS:-}:suppressions=" + suppressions + "\" " + std::string(KESTO_BIN_DIR) +
           "/kesto " + arguments;
}

Background::Background(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        // With exec the command replaces the shell, so mPid is the command itself and signals
        // reach it directly.
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        // _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    mPid = pid;
}

void Background::End(int signal) {
    // Also covers a failed fork; kill with pid -1 would signal every process it may.
    if (mPid <= 0) return;
    kill(mPid, signal);
    int status = 0;
    waitpid(mPid, &status, 0);
    mPid = -1;
}

Watched::Watched(const std::string& command) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While the parent held this write end, reading would never reach end of file and Finish could
    // not stop draining.
    close(fds[1]);
    mPid = pid;
    mFd = fds[0];
}

Watched::~Watched() {
    Finish(0);
    if (mFd >= 0) close(mFd);
}

void Watched::ReadSome(int timeoutMs) {
    if (mFd < 0) return;
    struct pollfd p = {mFd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(mFd, buffer, sizeof buffer);
    if (n > 0) {
        mOutput.append(buffer, static_cast<size_t>(n));
    } else {
        // End of file or a read error; the -1 ends the drain loop in Finish.
        close(mFd);
        mFd = -1;
    }
}

bool Watched::WaitForOutput(const std::string& text, double seconds) {
    return WaitUntil(
        [&] {
            ReadSome(10);
            // Searches everything collected so far, so text that came earlier or was split between
            // reads is found.
            return mOutput.find(text) != std::string::npos;
        },
        seconds);
}

int Watched::Finish(double seconds) {
    if (mPid <= 0) return -1;
    int status = 0;
    const bool ended = WaitUntil(
        [&] {
            // Reading while waiting keeps a talkative child from blocking on a full pipe and never
            // ending.
            ReadSome(10);
            return waitpid(mPid, &status, WNOHANG) == mPid;
        },
        seconds);
    if (!ended) {
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
    }
    while (mFd >= 0) ReadSome(100);
    mPid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Watched::Output() const { return mOutput; }

}  // namespace servertest
