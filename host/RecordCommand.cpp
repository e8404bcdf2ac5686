// kesto record: records a device or the system output through libkesto
// (the options: RecordOptions; the simulated world's: SimulatedWorld).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/FrameSource.h"
#include "host/HostDevices.h"
#include "host/KestoApi.h"
#include "host/LevelMeter.h"
#include "host/OverviewPlugin.h"
#include "host/RecordInbox.h"
#include "host/RecordOptions.h"
#include "host/RecordTimeline.h"
#include "host/SimulatedWorld.h"

namespace {

const char kLoopbackName[] = "Tovan Audio Device";
const char kCommand[] = "kesto record";
// A capture delivers its first block within a few of its cycles; none in
// this long means the device gave no sound.
const double kNoSoundSeconds = 0.5;

// The signal that asked for the stop (0: none yet). The handler also writes
// a byte to the wake-up pipe, so that the main loop's poll returns at once.
volatile sig_atomic_t gStopSignal = 0;
int gWakeFd = -1;

extern "C" void OnStopSignal(int signal) {
    int saved = errno;
    gStopSignal = signal;
    if (gWakeFd >= 0) {
        char byte = 0;
        ssize_t written = write(gWakeFd, &byte, 1);
        (void)written;
    }
    errno = saved;
}

// While a recording runs, SIGINT, SIGTERM, SIGHUP (the terminal closed) and
// SIGPIPE (a reader of stdout went away) ask for the clean stop. A second
// SIGINT or SIGTERM ends the process the ordinary way, should the stop
// hang; SIGHUP and SIGPIPE stay caught, since a gone terminal or reader
// raises them again at each line printed. Afterwards SIGINT and SIGTERM act
// as usual, and SIGPIPE stays ignored: the summary may find no reader.
void SetStopHandlers(bool install) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = install ? OnStopSignal : SIG_DFL;
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_flags = 0;
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = install ? OnStopSignal : SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

const char* SignalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    }
    return "a signal";
}

// Why files cannot be made in `folder`, in the system's words: a file is
// created and removed again. Empty when that works.
std::string FolderProblem(const char* folder) {
    std::string probe = std::string(folder) + "/.kesto-XXXXXX";
    std::vector<char> path(probe.begin(), probe.end());
    path.push_back(0);
    int fd = mkstemp(path.data());
    if (fd < 0) return strerror(errno);
    close(fd);
    unlink(path.data());
    return "";
}

// The folder must be a folder the process may write into: said up front,
// as other recorders do, instead of a code at the first sound.
bool CheckFolder(const char* folder) {
    struct stat info;
    const char* problem = nullptr;
    if (stat(folder, &info) != 0)
        problem = strerror(errno);
    else if (!S_ISDIR(info.st_mode))
        problem = strerror(ENOTDIR);
    else if (access(folder, W_OK | X_OK) != 0)
        problem = strerror(errno);
    if (problem == nullptr) return true;
    fprintf(stderr, "%s: cannot record into '%s': %s\n", kCommand, folder, problem);
    return false;
}

// The picture's folder must take the file, before the recording begins.
bool CheckPicturePath(const char* path) {
    std::string folder = path;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat info;
    const char* problem = nullptr;
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode))
        problem = strerror(EISDIR);
    else if (stat(folder.c_str(), &info) != 0)
        problem = strerror(errno);
    else if (!S_ISDIR(info.st_mode))
        problem = strerror(ENOTDIR);
    else if (access(folder.c_str(), W_OK | X_OK) != 0)
        problem = strerror(errno);
    if (problem == nullptr) return true;
    fprintf(stderr, "%s: cannot write the picture '%s': %s\n", kCommand, path, problem);
    return false;
}

// What a result of AudioDevStartRecord means.
std::string DescribeStart(const KestoApi& api, int32_t code, const RecordOptions& o) {
    char text[512];
    switch (code) {
    case kAudioDevErrNotStarted:
        if (o.device != nullptr)
            snprintf(text, sizeof text, "no device is named \"%s\" (see kesto devices)", o.device);
        else
            snprintf(text, sizeof text, "the default output did not switch to \"%s\"", kLoopbackName);
        break;
    case kAudioDevErrParam:
        snprintf(text, sizeof text, "the recording was refused (code -5)");
        break;
    case kAudioDevErrBusy:
        snprintf(text, sizeof text, "a recording is already running (code -6)");
        break;
    case kAudioDevErrPlatform:
        snprintf(text, sizeof text, "the audio system failed while the recording started (code -3)");
        break;
    default:
        // A platform status, in the library's words.
        snprintf(text, sizeof text, "the capture could not be started: %s (%ld)",
                 api.KestoResultText != nullptr ? api.KestoResultText(kKestoCodesAudioDev, code) : "status",
                 static_cast<long>(code));
        break;
    }
    return text;
}

// ": No space left on device" when the folder's file system is full, else
// nothing: a write's reason, asked afterwards.
std::string FullDisk(const char* folder) {
    struct statvfs fs;
    if (statvfs(folder, &fs) == 0 && fs.f_bavail == 0) return std::string(": ") + strerror(ENOSPC);
    return "";
}

// An error event in words, with the reason the system gives when it can be
// asked afterwards.
std::string DescribeErrorEvent(int32_t status, const char* folder) {
    switch (status) {
    case kAudioDevErrRender:
        return "rendering the input failed";
    case kAudioDevErrCreateFile: {
        std::string problem = FolderProblem(folder);
        return std::string("a recording file could not be created in '") + folder + "'" +
               (problem.empty() ? "" : ": " + problem) + "; nothing more is written";
    }
    case kAudioDevErrWriteFile:
        return std::string("writing the recording file in '") + folder + "' failed" + FullDisk(folder) +
               "; the file was finished, nothing more is written";
    case kAudioDevErrSampleFailed:
        return std::string("the 20-second sample could not be written in '") + folder + "'" + FullDisk(folder) +
               "; it was deleted, the recording goes on";
    }
    return "the recorder reported an error";
}

double SteadySeconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int64_t SteadyNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string PeakDb(uint16_t peak) {
    char text[16];
    if (peak == 0)
        snprintf(text, sizeof text, "-inf");
    else
        snprintf(text, sizeof text, "%.1f", 20.0 * log10(peak / 32768.0));
    return text;
}

// What the recording made and what the main loop shows, gathered from the
// messages.
struct RecordResult {
    std::vector<std::string> samples;
    int openFiles = 0;
    // Log lines and errors repeat once per capture cycle when the machine
    // cannot keep up: one line is shown, and then how often it came.
    std::string lastLine;
    uint64_t repeats = 0;
    double repeatsSince = 0;    // steady seconds of the first repeat not yet told
    bool encoderEnded = false;  // after -7 or -8 nothing more is written
    bool deviceLost = false;    // -11: the library stopped the recording
    // What went away, from the library's line that comes before -11 ("the
    // sound server", "the device \"Sine\"").
    std::string lostWhat;
    uint64_t skippedWarned = 0; // skipped cycles when the warning was given
    long captureRate = 0;       // the capture's rate, once the library has told it
};

class RecordSession {
public:
    RecordSession(const RecordOptions& o, const SimulatedWorld& world, RecordInbox& inbox, RecordTimeline& timeline)
        : mOptions(o), mWorld(world), mInbox(inbox), mTimeline(timeline), mMeter(isatty(STDOUT_FILENO) != 0) {}

    LevelMeter& Meter() { return mMeter; }
    // Before the recording: what the meter counts as silence (see
    // RecordInbox::SetSilencePeakLimit), and the device's rate before it.
    void SetSilencePeakLimit(double limit) { mSilencePeakLimit = limit; }
    void SetDeviceRate(double rate) { mDeviceRate = rate; }
    RecordResult& Result() { return mResult; }

    // Prints what the callback kept. final: the recording is over, every
    // count of repeats is told.
    void Drain(bool final = false);
    // Warns once when the world began skipping cycles.
    void CheckSkipped();
    void ShowMeter(double seconds);
    // False when a file made cannot be read back.
    bool PrintSummary();

private:
    void FlushRepeats();
    bool Repeated(const RecordInbox::Message& m);
    void Print(const RecordInbox::Message& m);

    const RecordOptions& mOptions;
    const SimulatedWorld& mWorld;
    RecordInbox& mInbox;
    RecordTimeline& mTimeline;
    LevelMeter mMeter;
    RecordResult mResult;
    double mSilencePeakLimit = 0;
    double mDeviceRate = 0;
};

void RecordSession::FlushRepeats() {
    if (mResult.repeats != 0)
        fprintf(stderr, "%s: (the line above came %llu more time%s)\n", kCommand,
                static_cast<unsigned long long>(mResult.repeats), mResult.repeats == 1 ? "" : "s");
    mResult.repeats = 0;
}

// True when the message repeats the last log line or error: it is counted,
// not shown.
bool RecordSession::Repeated(const RecordInbox::Message& m) {
    if (m.event != kAudioDevEventLog && m.event != kAudioDevEventError) {
        FlushRepeats();
        mResult.lastLine.clear();
        return false;
    }
    char key[RecordInbox::kTextSize + 32];
    snprintf(key, sizeof key, "%ld %ld %s", static_cast<long>(m.event), static_cast<long>(m.status), m.text);
    if (mResult.lastLine == key) {
        if (mResult.repeats++ == 0) mResult.repeatsSince = SteadySeconds();
        return true;
    }
    FlushRepeats();
    mResult.lastLine = key;
    return false;
}

void RecordSession::Print(const RecordInbox::Message& m) {
    mTimeline.Note(m);
    if (Repeated(m)) return;
    switch (m.event) {
    case kAudioDevEventFileCreated:
        printf("File created: %s\n", m.text);
        ++mResult.openFiles;
        break;
    case kAudioDevEventFileClosed:
        printf("File closed: %s\n", m.text);
        --mResult.openFiles;
        break;
    case kAudioDevEventSampleReady:
        printf("Sample ready: %s\n", m.text);
        mResult.samples.push_back(m.text);
        break;
    case kAudioDevEventDeviceFormat:
        // The capture's own rate: the device's rate during the recording,
        // which play-through may have set to the output's.
        if (m.status > 0) mResult.captureRate = m.status;
        printf("Capturing at %ld Hz, stereo", static_cast<long>(m.status));
        if (mDeviceRate > 0 && static_cast<long>(mDeviceRate) != m.status)
            printf(" (the device ran at %.0f Hz before; play-through set it to its output's rate)", mDeviceRate);
        if (m.status != mOptions.rate) printf("; files at %ld Hz", mOptions.rate);
        printf("\n");
        if (mOptions.play != nullptr && mOptions.device == nullptr && mWorld.PlayRate() > 0 &&
            mWorld.PlayRate() != m.status)
            fprintf(stderr,
                    "%s: warning: '%s' is at %d Hz and is played as it is at %ld Hz, not resampled: it sounds "
                    "%s and %s\n",
                    kCommand, mOptions.play, mWorld.PlayRate(), static_cast<long>(m.status),
                    mWorld.PlayRate() < m.status ? "faster" : "slower",
                    mWorld.PlayRate() < m.status ? "higher" : "lower");
        break;
    case kAudioDevEventError:
        if (m.status == kAudioDevErrDeviceLost) {
            mResult.deviceLost = true;
            fprintf(stderr, "%s: error: %s went away; the recording stopped (%ld)\n", kCommand,
                    mResult.lostWhat.empty() ? "the recorded device" : mResult.lostWhat.c_str(),
                    static_cast<long>(m.status));
            break;
        }
        fprintf(stderr, "%s: error: %s (%ld)\n", kCommand, DescribeErrorEvent(m.status, mOptions.folder).c_str(),
                static_cast<long>(m.status));
        if (m.status == kAudioDevErrCreateFile || m.status == kAudioDevErrWriteFile) mResult.encoderEnded = true;
        break;
    case kAudioDevEventLog: {
        fprintf(stderr, "%s: %s: %s\n", kCommand, m.status >= 2 ? "log" : "trace", m.text);
        static const char kLost[] = "CAudioDevRecorder::DeviceLost ";
        const char* went = strstr(m.text, " went away");
        if (m.status >= 2 && strncmp(m.text, kLost, sizeof kLost - 1) == 0 && went != nullptr)
            mResult.lostWhat.assign(m.text + sizeof kLost - 1, went);
        break;
    }
    }
}

void RecordSession::Drain(bool final) {
    std::unique_ptr<RecordInbox::Message> m(new RecordInbox::Message);
    bool any = false;
    while (mInbox.Take(*m)) {
        if (!any) mMeter.Clear();
        any = true;
        Print(*m);
    }
    RecordInbox::Level level;
    while (mInbox.TakeLevel(level)) mTimeline.Note(level);
    if (mResult.repeats != 0 && (final || SteadySeconds() - mResult.repeatsSince >= 2.0)) {
        mMeter.Clear();
        FlushRepeats();
        any = true;
    }
    if (any) {
        fflush(stdout);
        fflush(stderr);
    }
}

void RecordSession::CheckSkipped() {
    uint64_t skipped = mWorld.SkippedCycles();
    if (skipped == 0 || mResult.skippedWarned != 0) return;
    mMeter.Clear();
    fprintf(stderr,
            "%s: warning: this machine cannot keep up with the world at speed %g: it skipped %llu IO cycle%s, "
            "whose sound is missing from the recording (try a lower --speed)\n",
            kCommand, mWorld.Speed(), static_cast<unsigned long long>(skipped), skipped == 1 ? "" : "s");
    fflush(stderr);
    mResult.skippedWarned = skipped;
}

void RecordSession::ShowMeter(double seconds) {
    if (!mMeter.Enabled()) return;
    MeterReading r;
    r.seconds = seconds;
    mInbox.TakePeaks(r.peak);
    r.clips = mInbox.Clips();
    int32_t loudest = std::max(r.peak[0], r.peak[1]);
    if (mResult.openFiles <= 0)
        r.state = MeterReading::kWaiting;
    else
        r.state = (mSilencePeakLimit > 0 ? loudest >= mSilencePeakLimit : loudest > 10) ? MeterReading::kRecording
                                                                                       : MeterReading::kSilent;
    mMeter.Show(r);
}

bool RecordSession::PrintSummary() {
    // What the files hold, read back from them: a recording cut short (a
    // device gone, a full disk) is told as it is, not by the time it ran.
    struct Measured {
        bool read;
        double seconds;
        uint16_t peak[2];
        std::string error;
    };
    const std::vector<RecordTimeline::File>& files = mTimeline.Files();
    std::vector<Measured> measured(files.size());
    double total = 0;
    bool allRead = true;
    for (size_t i = 0; i < files.size(); ++i) {
        Measured& m = measured[i];
        m.read = FrameSource::Measure(files[i].path.c_str(), &m.seconds, m.peak, &m.error);
        if (m.read) total += m.seconds;
        allRead = allRead && m.read;
    }
    printf("\nRecorded %.1f s.\n", total);
    printf("Files made: %zu\n", files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const Measured& m = measured[i];
        if (m.read)
            printf("  %s  %.1f s, peak L %s R %s dB\n", files[i].path.c_str(), m.seconds, PeakDb(m.peak[0]).c_str(),
                   PeakDb(m.peak[1]).c_str());
        else
            printf("  %s  cannot be read: %s\n", files[i].path.c_str(), m.error.c_str());
    }
    printf("Samples: %zu\n", mResult.samples.size());
    for (const std::string& s : mResult.samples) printf("  %s\n", s.c_str());
    printf("Blocks seen: %llu\n", static_cast<unsigned long long>(mInbox.Blocks()));
    if (mInbox.Clips() != 0) printf("Clipped samples: %llu\n", static_cast<unsigned long long>(mInbox.Clips()));
    uint64_t skipped = mWorld.SkippedCycles();
    if (skipped != 0)
        printf("Cycles skipped (the machine could not keep up with speed %g): %llu\n", mWorld.Speed(),
               static_cast<unsigned long long>(skipped));
    uint32_t errors = mInbox.Errors();
    if (errors == 0) {
        printf("Errors: none\n");
    } else {
        printf("Errors: %u (render %u, file creation %u, writing %u, device lost %u, sample %u, other %u)\n", errors,
               mInbox.RenderErrors(), mInbox.CreateErrors(), mInbox.WriteErrors(), mInbox.DeviceLostErrors(),
               mInbox.SampleErrors(), mInbox.OtherErrors());
    }
    if (mInbox.BlocksLost() != 0) {
        printf("Blocks lost (the encoder fell behind");
        if (mWorld.Speed() > 1) printf("; the machine could not keep up with speed %g", mWorld.Speed());
        printf("): %u\n", mInbox.BlocksLost());
    }
    if (mInbox.ErrorLogs() != 0) printf("Error log lines: %u\n", mInbox.ErrorLogs());
    if (mInbox.Dropped() != 0) printf("Messages not shown (too many at once): %u\n", mInbox.Dropped());
    if (mInbox.LevelsDropped() != 0)
        printf("Block levels not kept (too many at once): %llu\n",
               static_cast<unsigned long long>(mInbox.LevelsDropped()));
    fflush(stdout);
    return allRead;
}

// The pipe that wakes the main loop: written by the stop signals' handler
// and by the inbox, read by the loop's poll.
class WakePipe {
public:
    WakePipe() : mFds{-1, -1} {}
    ~WakePipe() {
        gWakeFd = -1;
        for (int fd : mFds)
            if (fd >= 0) close(fd);
    }
    bool Open() {
        if (pipe2(mFds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        gWakeFd = mFds[1];
        return true;
    }
    int ReadEnd() const { return mFds[0]; }
    int WriteEnd() const { return mFds[1]; }
    // Takes every byte the pipe holds.
    void Empty() {
        char bytes[64];
        while (read(mFds[0], bytes, sizeof bytes) > 0) {
        }
    }

private:
    int mFds[2];
};

}  // namespace

int RunRecordCommand(const KestoApi& api, int argc, char** argv) {
    RecordOptions o;
    int parsed = ParseRecordOptions(argc, argv, o, stdout, stderr);
    if (parsed >= 0) return parsed;
    if (!CheckFolder(o.folder)) return 1;
    if (o.overview != nullptr && !CheckPicturePath(o.overview)) return 1;

    // The world: what applications play, and how fast it runs.
    SimulatedWorld world;
    if (world.Configure(o.play, o.speed, stderr) != 0) return 1;

    WakePipe wake;
    if (!wake.Open()) {
        fprintf(stderr, "%s: cannot make a pipe: %s\n", kCommand, strerror(errno));
        return 1;
    }

    char backend[256];
    world.ChooseBackend(backend, sizeof backend);
    printf("Sound system: %s\n", backend);

    // The device as the user typed it: its name, the same in any case, or
    // the server's own name of it; a near miss is answered, not recorded.
    std::vector<HostDevice> devices;
    ListHostDevices(devices);
    std::string deviceName;
    if (o.device != nullptr) {
        DeviceChoice choice = ChooseDevice(devices, o.device);
        if (!choice.found && !choice.suggestion.empty()) {
            fprintf(stderr, "%s: no device is named \"%s\"; did you mean \"%s\"? (see kesto devices)\n", kCommand,
                    o.device, choice.suggestion.c_str());
            return 1;
        }
        deviceName = choice.name;
        o.device = deviceName.c_str();
    }
    // The recorded device's rate before the start, which play-through may
    // change for the length of the recording.
    double deviceRate = 0;
    for (const HostDevice& d : devices)
        if (d.name == (o.device != nullptr ? o.device : kLoopbackName) && d.inputStreams > 0) {
            deviceRate = d.rate;
            break;
        }

    AudioDevHandle recorder = api.AudioDevCreate();
    if (recorder == nullptr) {
        fprintf(stderr, "%s: could not create a recorder\n", kCommand);
        return 1;
    }
    // The inbox outlives the handle: the recorder may log through the
    // callback until AudioDevDestroy returns.
    std::unique_ptr<RecordInbox> inbox(new RecordInbox(o.verbose));
    inbox->KeepLevels();
    inbox->SetWakeFd(wake.WriteEnd());
    RecordTimeline timeline(o.silence > 0, world.Speed());
    RecordSession session(o, world, *inbox, timeline);
    session.SetDeviceRate(deviceRate);
    auto finish = [&](int status) {
        api.AudioDevDestroy(recorder);
        session.Drain(true);
        return status;
    };

    if (o.device == nullptr) {
        int32_t code = api.AudioDevSetDriverName(recorder, kLoopbackName);
        if (code == kAudioDevErrNoLoopback) {
            fprintf(stderr, "%s: the loopback device \"%s\" is not installed\n", kCommand, kLoopbackName);
            return finish(1);
        }
        if (code != 0) {
            fprintf(stderr, "%s: the loopback device \"%s\" could not be selected (code %ld)\n", kCommand,
                    kLoopbackName, static_cast<long>(code));
            return finish(1);
        }
    }
    if (o.volume >= 0) {
        int32_t code = api.AudioDevSetVolume(recorder, static_cast<int32_t>(o.volume));
        if (code != 0) {
            fprintf(stderr, "%s: the volume %ld was refused (code %ld)\n", kCommand, o.volume,
                    static_cast<long>(code));
            return finish(1);
        }
    }

    if (o.silenceLevelGiven && o.silence > 0) {
        tagAudioDevSilenceParam rule;
        memset(&rule, 0, sizeof rule);
        rule.nSize = sizeof rule;
        rule.nRule = kAudioDevSilenceBlockPeak;
        rule.dLevelDbfs = o.silenceLevel;
        int32_t code = api.AudioDevSetSilenceParam != nullptr ? api.AudioDevSetSilenceParam(recorder, &rule)
                                                               : static_cast<int32_t>(kAudioDevErrParam);
        if (code != 0) {
            fprintf(stderr, "%s: the silence level %g dBFS was refused (code %ld%s)\n", kCommand, o.silenceLevel,
                    static_cast<long>(code),
                    api.AudioDevSetSilenceParam == nullptr ? ": this libkesto has no silence levels" : "");
            return finish(1);
        }
        inbox->SetSilencePeakLimit(32768.0 * pow(10.0, o.silenceLevel / 20.0));
        session.SetSilencePeakLimit(32768.0 * pow(10.0, o.silenceLevel / 20.0));
    }

    tagAudioDevRecorderParam param;
    memset(&param, 0, sizeof param);
    param.pfnCallback = RecordInbox::Notify;
    param.pUserData = inbox.get();
    param.pszFolder = o.folder;
    param.pszDeviceName = o.device;
    param.nSilenceMs = static_cast<int32_t>(o.silence);
    param.bSampleWav = o.sample ? 1 : 0;
    memcpy(param.szFileExt, o.ext, sizeof o.ext);
    param.nSampleRate = static_cast<int32_t>(o.rate);
    param.nBitRate = static_cast<int32_t>(o.bitrate);

    SetStopHandlers(true);
    const double startWorld = world.Seconds();
    timeline.Begin(SteadyNs());
    int32_t started = api.AudioDevStartRecord(recorder, &param);
    if (started != 0) {
        // Whatever was set up before the failure (the output switched to the
        // loopback device, play-through) is undone by the stop; a refused
        // record leaves nothing to undo and the stop changes nothing.
        if (started != kAudioDevErrBusy) api.AudioDevStopRecord(recorder);
        SetStopHandlers(false);
        session.Drain();
        fprintf(stderr, "%s: %s\n", kCommand, DescribeStart(api, started, o).c_str());
        return finish(1);
    }
    // The length asked for is of sound, as arecord's is: the frames the
    // capture gave, at its rate. A start that takes long (the output's
    // switch and play-through settling on a busy server) does not eat into
    // it, nor does a machine so busy that the blocks come late. A device
    // that gives less than that is given the asked time and a little more
    // by the clock. The clock counts, from the start's return, before the
    // capture's rate is known and when splitting at silences (the library
    // hands over no block in a pause).
    const double recordingWorld = world.Seconds();
    const double kLateSeconds = 2.0;
    auto captured = [&]() -> double {
        const long rate = session.Result().captureRate;
        return rate > 0 && o.silence == 0 ? static_cast<double>(inbox->Frames()) / rate : -1.0;
    };
    if (o.device != nullptr)
        printf("Recording \"%s\" into %s as %s; %s.\n", o.device, o.folder, param.szFileExt,
               o.seconds > 0 ? "it stops by itself" : "Ctrl-C stops");
    else
        printf("Recording the system output into %s as %s; %s.\n", o.folder, param.szFileExt,
               o.seconds > 0 ? "it stops by itself" : "Ctrl-C stops");
    fflush(stdout);

    // The loop sleeps until a message comes, a signal, the meter's next
    // refresh or the end; without a terminal it still looks twice a second
    // for the block levels.
    const int kMeterMs = 100, kQuietMs = 500;
    double elapsed = 0;
    while (gStopSignal == 0 && !session.Result().encoderEnded && !session.Result().deviceLost) {
        elapsed = world.Seconds() - recordingWorld;
        inbox->ClearWake();
        wake.Empty();
        session.Drain();
        const double sound = captured();
        if (o.seconds > 0 && ((sound >= 0 ? sound : elapsed) >= o.seconds || elapsed >= o.seconds + kLateSeconds))
            break;
        session.CheckSkipped();
        session.ShowMeter(elapsed);
        double timeoutMs = session.Meter().Enabled() ? kMeterMs : kQuietMs;
        if (o.seconds > 0)
            timeoutMs = std::min(timeoutMs, (o.seconds - (sound >= 0 ? sound : elapsed)) / world.Speed() * 1000.0);
        if (session.Result().repeats != 0)
            timeoutMs = std::min(timeoutMs, (2.0 - (SteadySeconds() - session.Result().repeatsSince)) * 1000.0);
        struct pollfd p = {wake.ReadEnd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max(1.0, ceil(timeoutMs))));  // a signal ends it early too
    }
    const double recorded = world.Seconds() - startWorld;
    const double ran = world.Seconds() - recordingWorld;
    int stopSignal = gStopSignal;
    session.CheckSkipped();

    // Stops the capture: the encoder finishes the open file (its close event
    // arrives before this returns) and the default output is restored.
    api.AudioDevStopRecord(recorder);
    SetStopHandlers(false);
    session.Drain();
    session.Meter().Clear();
    if (stopSignal == SIGINT)
        printf("Stopped.\n");
    else if (stopSignal != 0)
        printf("Stopped by %s.\n", SignalName(stopSignal));
    if (session.Result().encoderEnded) printf("The recording ended early: nothing more could be written.\n");
    if (session.Result().deviceLost)
        printf("The recording ended early: %s went away.\n",
               session.Result().lostWhat.empty() ? "the recorded device" : session.Result().lostWhat.c_str());

    api.AudioDevDestroy(recorder);
    session.Drain(true);
    timeline.Finish(recorded);
    int status = session.PrintSummary() ? 0 : 1;
    if (o.overview != nullptr) {
        char title[512];
        snprintf(title, sizeof title, "kesto record: %s%s%s, %.1f s, %zu file%s", o.device ? "\"" : "",
                 o.device ? o.device : "the system output", o.device ? "\"" : "", recorded, timeline.Files().size(),
                 timeline.Files().size() == 1 ? "" : "s");
        OverviewData data = timeline.Overview(title, o.sample && o.device == nullptr);
        if (o.silence > 0) {
            char note[256];
            snprintf(note, sizeof note, "Split at pauses of %ld ms; shorter pauses are left out of the files.",
                     o.silence);
            data.note = note;
        }
        std::string error;
        if (OverviewPlugin::Write(data, o.overview, &error)) {
            printf("Picture of %.1f s: %s\n", data.seconds, o.overview);
        } else {
            fprintf(stderr, "%s: %s\n", kCommand, error.c_str());
            status = 1;
        }
        fflush(stdout);
    }

    // A device that gave not one block in half a second or more recorded
    // nothing: that is no success, whatever else went right. (Splitting at
    // silences, blocks come only with sound: a quiet output gives none.)
    if (inbox->Blocks() == 0 && ran >= kNoSoundSeconds && o.silence == 0) {
        fprintf(stderr, "%s: error: no sound came from %s%s%s in %.1f s; nothing was recorded\n", kCommand,
                o.device ? "\"" : "", o.device ? o.device : "the system output", o.device ? "\"" : "", ran);
        status = 1;
    }
    // Sound the files lack: in a world running faster than real time it is
    // the machine's limit, told as skipped cycles are; in real time it is a
    // recording that lost part of itself.
    if (inbox->BlocksLost() != 0 && world.Speed() <= 1) {
        fprintf(stderr, "%s: error: %u block%s of sound could not be queued (the encoder fell behind); the files lack them\n",
                kCommand, inbox->BlocksLost(), inbox->BlocksLost() == 1 ? "" : "s");
        status = 1;
    }
    uint32_t errors = inbox->Errors();
    if (errors != 0) {
        fprintf(stderr, "%s: the recording reported %u error%s\n", kCommand, errors, errors == 1 ? "" : "s");
        return 1;
    }
    return status;
}
