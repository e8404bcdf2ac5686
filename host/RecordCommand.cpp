// kesto record [--device NAME | --system] [--folder DIR] [--ext mp3|m4a|wav] [--rate HZ]
//              [--bitrate KBPS] [--silence MS] [--sample] [--volume 0-200] [--seconds N]
//              [--play FILE.wav] [--speed N] [--verbose]
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <Kesto/KestoPlatform.h>
#include <SimWorld/SimWorld.h>

#include "host/KestoApi.h"
#include "host/LevelMeter.h"
#include "host/RecordInbox.h"

namespace {

const char kLoopbackName[] = "Tovan Audio Device";
const char kCommand[] = "kesto record";

// Set by SIGINT and SIGTERM; the main loop stops the recording cleanly.
volatile sig_atomic_t gStopRequested = 0;

extern "C" void OnStopSignal(int) { gStopRequested = 1; }

void PrintRecordUsage(FILE* out) {
    fputs(
        "Usage: kesto record [OPTIONS]\n"
        "\n"
        "Records an input device, or the system's sound output through the loopback\n"
        "device \"Tovan Audio Device\", into files named after the local time.\n"
        "Ctrl-C stops: the open file is finished and the default output restored.\n"
        "\n"
        "Source:\n"
        "  --device NAME     record the input device NAME (see kesto devices)\n"
        "  --system          record the system output (the default)\n"
        "\n"
        "Files:\n"
        "  --folder DIR      folder of the files (default: the current folder)\n"
        "  --ext TYPE        mp3, m4a or wav (default: mp3)\n"
        "  --rate HZ         sample rate of the files, 8000 to 48000 (default: 44100)\n"
        "  --bitrate KBPS    MP3 bit rate, 8 to 320 (default: 192)\n"
        "  --silence MS      close the file after MS milliseconds of silence; the next\n"
        "                    sound opens a new one (default: 0, no splitting)\n"
        "  --sample          keep a WAV sample of the first 20 seconds of each file\n"
        "                    (system output only)\n"
        "\n"
        "Recording:\n"
        "  --volume V        monitor volume, 0 to 200\n"
        "  --seconds N       stop after N seconds (default: at Ctrl-C)\n"
        "  --verbose         show the trace log lines as well\n"
        "\n"
        "Simulated world:\n"
        "  --play FILE.wav   applications play this file to the system output\n"
        "                    (default: the demo programme)\n"
        "  --speed N         the world runs N times faster than real time; --seconds\n"
        "                    counts the world's seconds\n"
        "\n"
        "  -h, --help        show this help and exit\n"
        "\n"
        "Exit status: 0 when the recording ran without error, 1 when it failed or an\n"
        "error was reported during it, 2 for a bad command line.\n",
        out);
}

struct RecordOptions {
    const char* device = nullptr;
    bool system = false;
    const char* folder = ".";
    const char* ext = "mp3";
    long rate = 44100;
    long bitrate = 192;
    long silence = 0;
    bool sample = false;
    long volume = -1;      // -1: not given
    double seconds = 0;    // 0: until Ctrl-C
    const char* play = nullptr;
    double speed = 0;      // 0: not given
    bool verbose = false;
};

bool ParseLong(const char* text, long* out) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || value < INT32_MIN || value > INT32_MAX) return false;
    *out = value;
    return true;
}

bool ParsePositive(const char* text, double* out) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || *end != 0 || !(value > 0) || !isfinite(value)) return false;
    *out = value;
    return true;
}

bool KnownExt(const char* ext) { return strcmp(ext, "mp3") == 0 || strcmp(ext, "m4a") == 0 || strcmp(ext, "wav") == 0; }

// Returns -1 when the options are good, else the exit status (0 after --help).
int ParseOptions(int argc, char** argv, RecordOptions& o) {
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            PrintRecordUsage(stdout);
            return 0;
        }
        if (strcmp(arg, "--system") == 0) {
            o.system = true;
            continue;
        }
        if (strcmp(arg, "--sample") == 0) {
            o.sample = true;
            continue;
        }
        if (strcmp(arg, "--verbose") == 0) {
            o.verbose = true;
            continue;
        }
        static const char* const kWithValue[] = {"--device",  "--folder",  "--ext",    "--rate",  "--bitrate",
                                                 "--silence", "--volume",  "--seconds", "--play", "--speed"};
        bool takesValue = false;
        for (const char* name : kWithValue) takesValue = takesValue || strcmp(arg, name) == 0;
        if (!takesValue) {
            fprintf(stderr, "%s: unknown option '%s' (see kesto record --help)\n", kCommand, arg);
            return 2;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: %s needs a value\n", kCommand, arg);
            return 2;
        }
        const char* value = argv[++i];
        bool good = true;
        const char* expected = nullptr;
        if (strcmp(arg, "--device") == 0) {
            o.device = value;
        } else if (strcmp(arg, "--folder") == 0) {
            o.folder = value;
        } else if (strcmp(arg, "--ext") == 0) {
            o.ext = value;
        } else if (strcmp(arg, "--play") == 0) {
            o.play = value;
        } else if (strcmp(arg, "--rate") == 0) {
            good = ParseLong(value, &o.rate);
            expected = "a whole number of Hz";
        } else if (strcmp(arg, "--bitrate") == 0) {
            good = ParseLong(value, &o.bitrate);
            expected = "a whole number of kbit/s";
        } else if (strcmp(arg, "--silence") == 0) {
            good = ParseLong(value, &o.silence) && o.silence >= 0;
            expected = "0 or more milliseconds";
        } else if (strcmp(arg, "--volume") == 0) {
            good = ParseLong(value, &o.volume) && o.volume >= 0 && o.volume <= 200;
            expected = "a volume from 0 to 200";
        } else if (strcmp(arg, "--seconds") == 0) {
            good = ParsePositive(value, &o.seconds);
            expected = "a number of seconds greater than 0";
        } else if (strcmp(arg, "--speed") == 0) {
            good = ParsePositive(value, &o.speed);
            expected = "a factor greater than 0";
        }
        if (!good) {
            fprintf(stderr, "%s: %s '%s' is not %s\n", kCommand, arg, value, expected);
            return 2;
        }
    }
    if (o.device != nullptr && o.system) {
        fprintf(stderr, "%s: --device and --system exclude each other\n", kCommand);
        return 2;
    }
    if (strlen(o.ext) > 3) {
        fprintf(stderr, "%s: unknown file type '%s' (mp3, m4a or wav)\n", kCommand, o.ext);
        return 2;
    }
    return -1;
}

// What a result of AudioDevStartRecord means.
std::string DescribeStart(int32_t code, const RecordOptions& o, const char* ext) {
    char text[512];
    switch (code) {
    case kAudioDevErrNotStarted:
        if (o.device != nullptr)
            snprintf(text, sizeof text, "no input device is named \"%s\" (see kesto devices)", o.device);
        else
            snprintf(text, sizeof text, "the default output did not switch to \"%s\"", kLoopbackName);
        break;
    case kAudioDevErrParam:
        if (!KnownExt(ext))
            snprintf(text, sizeof text, "unknown file type '%s' (mp3, m4a or wav)", ext);
        else
            snprintf(text, sizeof text, "the recording was refused (code -5)");
        break;
    case kAudioDevErrBusy:
        snprintf(text, sizeof text, "a recording is already running (code -6)");
        break;
    case kAudioDevErrPlatform:
        snprintf(text, sizeof text, "the audio system failed while the recording started (code -3)");
        break;
    default:
        snprintf(text, sizeof text, "the capture could not be started (status %ld)", static_cast<long>(code));
        break;
    }
    return text;
}

const char* DescribeErrorEvent(int32_t status) {
    switch (status) {
    case kAudioDevErrRender: return "rendering the input failed";
    case kAudioDevErrCreateFile: return "a recording file could not be created; nothing more is written";
    case kAudioDevErrWriteFile: return "writing the recording file failed; the file was finished, nothing more is written";
    }
    return "the recorder reported an error";
}

double WorldSeconds() { return static_cast<double>(SimWorldNow()) / 1e9; }

void SleepMs(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);  // a signal ends it early, which is what the loop wants
}

double SteadySeconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// While a recording runs, SIGINT and SIGTERM ask for the clean stop;
// otherwise (and after the first of them) they end the process as usual.
void SetStopHandlers(bool install) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = install ? OnStopSignal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the process the ordinary way, should the stop hang.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// What the recording made, gathered from the messages by the main loop.
struct RecordResult {
    std::vector<std::string> files;
    std::vector<std::string> samples;
    size_t replaced = 0;        // files created under the name of an earlier one
    // Log lines and errors repeat once per capture cycle when the machine
    // cannot keep up: one line is shown, and then how often it came.
    std::string lastLine;
    uint64_t repeats = 0;
    double repeatsSince = 0;    // steady seconds of the first repeat not yet told
    bool encoderEnded = false;  // after -7 or -8 nothing more is written
};

// Tells how often the last log line or error came again since it was shown.
void FlushRepeats(RecordResult& result) {
    if (result.repeats != 0)
        fprintf(stderr, "%s: (the line above came %llu more time%s)\n", kCommand,
                static_cast<unsigned long long>(result.repeats), result.repeats == 1 ? "" : "s");
    result.repeats = 0;
}

// True when the message repeats the last log line or error: it is counted,
// not shown.
bool Repeated(const RecordInbox::Message& m, RecordResult& result) {
    if (m.event != kAudioDevEventLog && m.event != kAudioDevEventError) {
        FlushRepeats(result);
        result.lastLine.clear();
        return false;
    }
    char key[RecordInbox::kTextSize + 32];
    snprintf(key, sizeof key, "%ld %ld %s", static_cast<long>(m.event), static_cast<long>(m.status), m.text);
    if (result.lastLine == key) {
        if (result.repeats++ == 0) result.repeatsSince = SteadySeconds();
        return true;
    }
    FlushRepeats(result);
    result.lastLine = key;
    return false;
}

void PrintMessage(const RecordInbox::Message& m, RecordResult& result) {
    if (Repeated(m, result)) return;
    switch (m.event) {
    case kAudioDevEventFileCreated:
        // Names have a resolution of one second: a file created in the same
        // second as an earlier one takes its place.
        if (std::find(result.files.begin(), result.files.end(), m.text) != result.files.end()) {
            printf("File created: %s (replaces the earlier file of that name)\n", m.text);
            ++result.replaced;
        } else {
            printf("File created: %s\n", m.text);
            result.files.push_back(m.text);
        }
        break;
    case kAudioDevEventFileClosed:
        printf("File closed: %s\n", m.text);
        break;
    case kAudioDevEventSampleReady:
        printf("Sample ready: %s\n", m.text);
        result.samples.push_back(m.text);
        break;
    case kAudioDevEventDeviceFormat:
        printf("Capturing at %ld Hz, stereo\n", static_cast<long>(m.status));
        break;
    case kAudioDevEventError:
        fprintf(stderr, "%s: error: %s (%ld)\n", kCommand, DescribeErrorEvent(m.status), static_cast<long>(m.status));
        if (m.status == kAudioDevErrCreateFile || m.status == kAudioDevErrWriteFile) result.encoderEnded = true;
        break;
    case kAudioDevEventLog:
        fprintf(stderr, "%s: %s: %s\n", kCommand, m.status >= 2 ? "log" : "trace", m.text);
        break;
    }
}

// Prints what the callback kept. final: the recording is over, every count
// of repeats is told.
void DrainMessages(RecordInbox& inbox, LevelMeter& meter, RecordResult& result, bool final = false) {
    std::unique_ptr<RecordInbox::Message> m(new RecordInbox::Message);
    bool any = false;
    while (inbox.Take(*m)) {
        if (!any) meter.Clear();
        any = true;
        PrintMessage(*m, result);
    }
    if (result.repeats != 0 && (final || SteadySeconds() - result.repeatsSince >= 2.0)) {
        meter.Clear();
        FlushRepeats(result);
        any = true;
    }
    if (any) {
        fflush(stdout);
        fflush(stderr);
    }
}

void PrintSummary(const RecordInbox& inbox, const RecordResult& result, double seconds) {
    printf("\nRecorded %.1f s.\n", seconds);
    if (result.replaced == 0)
        printf("Files made: %zu\n", result.files.size());
    else
        printf("Files made: %zu (%zu more were created under the name of an earlier one and replaced it)\n",
               result.files.size(), result.replaced);
    for (const std::string& f : result.files) printf("  %s\n", f.c_str());
    printf("Samples: %zu\n", result.samples.size());
    for (const std::string& s : result.samples) printf("  %s\n", s.c_str());
    printf("Blocks seen: %llu\n", static_cast<unsigned long long>(inbox.Blocks()));
    uint32_t errors = inbox.Errors();
    if (errors == 0) {
        printf("Errors: none\n");
    } else {
        printf("Errors: %u (render %u, file creation %u, writing %u, other %u)\n", errors, inbox.RenderErrors(),
               inbox.CreateErrors(), inbox.WriteErrors(), inbox.OtherErrors());
    }
    if (inbox.ErrorLogs() != 0) printf("Error log lines: %u\n", inbox.ErrorLogs());
    if (inbox.Dropped() != 0) printf("Messages not shown (too many at once): %u\n", inbox.Dropped());
    fflush(stdout);
}

}  // namespace

int RunRecordCommand(const KestoApi& api, int argc, char** argv) {
    RecordOptions o;
    int parsed = ParseOptions(argc, argv, o);
    if (parsed >= 0) return parsed;

    struct stat folderInfo;
    if (stat(o.folder, &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
        fprintf(stderr, "%s: the folder '%s' does not exist\n", kCommand, o.folder);
        return 1;
    }

    // The world: what applications play, and how fast it runs. Before any
    // of these calls it is the default world in real time.
    if (o.play != nullptr) {
        SimSignal signal;
        memset(&signal, 0, sizeof signal);
        signal.kind = kSimSignalFile;
        signal.path = o.play;
        if (SimWorldSetSystemSignal(&signal) != 0) {
            fprintf(stderr, "%s: cannot play '%s': not a readable sound file\n", kCommand, o.play);
            return 1;
        }
    }
    if (o.speed > 0 && SimWorldSetRealTime(1, o.speed) != 0) {
        fprintf(stderr, "%s: the world cannot run at speed %g\n", kCommand, o.speed);
        return 1;
    }

    char backend[128];
    KestoPlatformDescribeBackend(backend, sizeof backend);
    printf("Sound system: %s\n", backend);

    AudioDevHandle recorder = api.AudioDevCreate();
    if (recorder == nullptr) {
        fprintf(stderr, "%s: could not create a recorder\n", kCommand);
        return 1;
    }
    // The inbox outlives the handle: the recorder may log through the
    // callback until AudioDevDestroy returns.
    std::unique_ptr<RecordInbox> inbox(new RecordInbox(o.verbose));
    LevelMeter meter(isatty(STDOUT_FILENO) != 0);
    RecordResult result;
    auto finish = [&](int status) {
        api.AudioDevDestroy(recorder);
        DrainMessages(*inbox, meter, result, true);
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

    tagAudioDevRecorderParam param;
    memset(&param, 0, sizeof param);
    param.pfnCallback = RecordInbox::Notify;
    param.pUserData = inbox.get();
    param.pszFolder = o.folder;
    param.pszDeviceName = o.device;
    param.nSilenceMs = static_cast<int32_t>(o.silence);
    param.bSampleWav = o.sample ? 1 : 0;
    memcpy(param.szFileExt, o.ext, strlen(o.ext) + 1);
    param.nSampleRate = static_cast<int32_t>(o.rate);
    param.nBitRate = static_cast<int32_t>(o.bitrate);

    SetStopHandlers(true);
    int32_t started = api.AudioDevStartRecord(recorder, &param);
    if (started != 0) {
        // Whatever was set up before the failure (the output switched to the
        // loopback device, play-through) is undone by the stop; a refused
        // record leaves nothing to undo and the stop changes nothing.
        if (started != kAudioDevErrBusy) api.AudioDevStopRecord(recorder);
        SetStopHandlers(false);
        DrainMessages(*inbox, meter, result);
        fprintf(stderr, "%s: %s\n", kCommand, DescribeStart(started, o, o.ext).c_str());
        return finish(1);
    }
    // The library writes the values in use back into the record.
    if (param.nSampleRate != o.rate)
        fprintf(stderr, "%s: the rate %ld Hz is outside 8000 to 48000; recording at %ld Hz\n", kCommand, o.rate,
                static_cast<long>(param.nSampleRate));
    if (param.nBitRate != o.bitrate && strcmp(param.szFileExt, "mp3") == 0)
        fprintf(stderr, "%s: the bit rate %ld kbit/s is outside 8 to 320; using %ld kbit/s\n", kCommand, o.bitrate,
                static_cast<long>(param.nBitRate));
    if (o.device != nullptr)
        printf("Recording \"%s\" into %s as %s; %s.\n", o.device, o.folder, param.szFileExt,
               o.seconds > 0 ? "it stops by itself" : "Ctrl-C stops");
    else
        printf("Recording the system output into %s as %s; %s.\n", o.folder, param.szFileExt,
               o.seconds > 0 ? "it stops by itself" : "Ctrl-C stops");
    fflush(stdout);

    const double startWorld = WorldSeconds();
    double lastMeter = 0;
    while (!gStopRequested && !result.encoderEnded) {
        double elapsed = WorldSeconds() - startWorld;
        if (o.seconds > 0 && elapsed >= o.seconds) break;
        DrainMessages(*inbox, meter, result);
        double now = SteadySeconds();
        if (meter.Enabled() && now - lastMeter >= 0.1) {
            meter.Show(elapsed, inbox->TakePeak());
            lastMeter = now;
        }
        // At most 20 ms, and no later than the end of the world's seconds.
        long sleepMs = 20;
        if (o.seconds > 0) {
            double remainingReal = (o.seconds - elapsed) / (o.speed > 0 ? o.speed : 1.0);
            sleepMs = std::min(sleepMs, static_cast<long>(ceil(remainingReal * 1000.0)));
        }
        SleepMs(std::max(sleepMs, 1L));
    }
    const double recorded = WorldSeconds() - startWorld;
    bool interrupted = gStopRequested != 0;

    // Stops the capture: the encoder finishes the open file (its close event
    // arrives before this returns) and the default output is restored.
    api.AudioDevStopRecord(recorder);
    SetStopHandlers(false);
    DrainMessages(*inbox, meter, result);
    meter.Clear();
    if (interrupted) printf("Stopped.\n");
    if (result.encoderEnded) printf("The recording ended early: nothing more could be written.\n");

    api.AudioDevDestroy(recorder);
    DrainMessages(*inbox, meter, result, true);
    PrintSummary(*inbox, result, recorded);

    uint32_t errors = inbox->Errors();
    if (errors != 0) {
        fprintf(stderr, "%s: the recording reported %u error%s\n", kCommand, errors, errors == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
