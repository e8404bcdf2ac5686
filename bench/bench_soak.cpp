// Soak: hours of system-output recording through the exported functions,
// over the stepped world, as fast as the machine goes. The system plays
// phrases of a tone with pauses between them, so silence splitting closes a
// file every few seconds while play-through runs all along.
//
// Recorded along the way:
// - descriptors (/proc/self/fd), threads (/proc/self/task) and resident
//   memory (VmRSS) before the handle exists, once the recording runs, at
//   the middle, at the end and after the handle is gone;
// - every block the recorded device delivered (a tap on its IO cycles), and
//   from those, by the silence-splitting rule, the blocks due to the host
//   as audio-data events, the files due and the blocks due in each file;
// - the events the host received.
// Afterwards every file (or every Nth, always with the first and the last)
// is decoded in full by ffmpeg, its length read by ffprobe and compared with
// the blocks written into it, and MP3 files are checked by mp3val.
//
// Usage: bench_soak [--hours H | --seconds S] [--ext mp3|m4a|wav]
//                   [--check-every N] [--jobs J] [--folder DIR] [--keep] [--no-files]
// --no-files records without a folder: no files, and every block delivered
// is due to the host as an audio-data event.
// Exit status 0 when every figure is as due, 1 otherwise.
#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>

#include "bench/BenchSupport.h"
#include "recorder/kesto.h"

namespace {

const double kRate = 44100;
const UInt32 kBlockFrames = 512;
const UInt64 kSecond = 1000000000ull;
const UInt64 kStep = kSecond / 4;  // well inside the queue's second of blocks

// The system's programme: kSoundSeconds of a tone (its pitch changes from
// phrase to phrase), then kPauseSeconds of exact silence; kSplitMs closes
// each file during the pause.
const double kSoundSeconds = 3.0;
const double kPauseSeconds = 1.5;
const int32_t kSplitMs = 1000;

void Programme(void*, UInt64 frameIndex, Float64 sampleRate, UInt32 channels, UInt32 frames, float* out) {
    const UInt64 sound = UInt64(kSoundSeconds * sampleRate), period = sound + UInt64(kPauseSeconds * sampleRate);
    for (UInt32 f = 0; f < frames; ++f) {
        const UInt64 i = frameIndex + f, phrase = i / period, at = i % period;
        const double pitch = 220.0 + 110.0 * double(phrase % 5);
        const float v = at < sound ? float(0.3 * sin(2 * M_PI * pitch * double(at) / sampleRate)) : 0.0f;
        for (UInt32 c = 0; c < channels; ++c) out[size_t(f) * channels + c] = v;
    }
}

// ---- What the host receives ----------------------------------------------

struct Received {
    Received(size_t files) { closedPaths.reserve(files); }
    std::atomic<UInt64> created{0}, closed{0}, audioData{0}, wrongBlocks{0}, errors{0}, errorLogs{0}, samples{0};
    std::mutex lock;
    std::vector<std::string> closedPaths;
    std::vector<std::string> errorTexts;
};

int OnEvent(int32_t event, int32_t status, void* data, void* user) {
    Received& r = *static_cast<Received*>(user);
    switch (event) {
    case kAudioDevEventFileCreated: r.created.fetch_add(1, std::memory_order_relaxed); break;  // relaxed: counts only
    case kAudioDevEventFileClosed: {
        r.closed.fetch_add(1, std::memory_order_relaxed);  // relaxed: a count
        std::lock_guard<std::mutex> hold(r.lock);
        r.closedPaths.push_back(static_cast<const char*>(data));
        break;
    }
    case kAudioDevEventAudioData:
        r.audioData.fetch_add(1, std::memory_order_relaxed);  // relaxed: a count
        if (status != int32_t((2 << 16) | kBlockFrames)) r.wrongBlocks.fetch_add(1, std::memory_order_relaxed);
        break;
    case kAudioDevEventError: r.errors.fetch_add(1, std::memory_order_relaxed); break;  // relaxed: a count
    case kAudioDevEventLog:
        if (status >= 2) {
            r.errorLogs.fetch_add(1, std::memory_order_relaxed);  // relaxed: a count
            std::lock_guard<std::mutex> hold(r.lock);
            if (r.errorTexts.size() < 10) r.errorTexts.push_back(static_cast<const char*>(data));
        }
        break;
    case kAudioDevEventSampleReady: r.samples.fetch_add(1, std::memory_order_relaxed); break;  // relaxed: a count
    default: break;
    }
    return 0;
}

// ---- What the recorded device delivers --------------------------------------

// Runs on the thread that advances the world (stepped mode), so plain fields do.
struct Tap {
    bool counting = false;
    // Per block delivered while counting: its first 16 samples are silence.
    // Filled in from the start, so that its pages do not count as the
    // recorder's memory growing.
    std::vector<UInt8> silent;
    size_t blocks = 0;
};

OSStatus TapProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                 AudioBufferList*, const AudioTimeStamp*, void* client) {
    Tap& tap = *static_cast<Tap*>(client);
    if (!tap.counting || input == nullptr || input->mNumberBuffers == 0) return 0;
    const float* samples = static_cast<const float*>(input->mBuffers[0].mData);
    // The encoder's test looks at the first 16 samples in 16-bit form: within
    // -10..10 is silence. The programme is exact zeros or a tone far above that.
    bool quiet = true;
    for (int i = 0; i < 16 && quiet; ++i) quiet = fabsf(samples[i]) * 32768.0f <= 10.0f;
    if (tap.blocks < tap.silent.size()) tap.silent[tap.blocks] = quiet ? 1 : 0;
    else tap.silent.push_back(quiet ? 1 : 0);
    ++tap.blocks;
    return 0;
}

// What the silence-splitting rule makes of the delivered blocks: a sound
// block opens a file when none is open and is handed to the host; it is
// written when no silent block came just before it. A silent block adds to
// the silence; while a file is open it is handed to the host until the
// silence reaches the split length, and the block that reaches it closes
// the file instead.
struct Due {
    UInt64 audioData = 0;
    std::vector<UInt64> blocksPerFile;
};

Due ApplyRule(const std::vector<UInt8>& silent, UInt64 threshold) {
    Due due;
    bool open = false;
    UInt64 silence = 0;
    for (UInt8 quiet : silent) {
        if (quiet) {
            silence += kBlockFrames;
            if (!open) continue;
            if (silence >= threshold) {
                open = false;
                continue;
            }
            ++due.audioData;
            continue;
        }
        const bool afterSilence = silence != 0;
        silence = 0;
        if (!open) {
            open = true;
            due.blocksPerFile.push_back(0);
        }
        ++due.audioData;
        if (!afterSilence) ++due.blocksPerFile.back();
    }
    return due;
}

// ---- The process -------------------------------------------------------------

struct Usage {
    long descriptors = 0, threads = 0, rssKiB = 0;
};

long CountEntries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    long n = 0;
    while (struct dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

long StatusField(const char* name) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(name);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, name, length) == 0 && line[length] == ':') value = atol(line + length + 1);
    fclose(f);
    return value;
}

Usage Sample() {
    Usage u;
    u.descriptors = CountEntries("/proc/self/fd") - 1;  // less the one reading the folder
    u.threads = CountEntries("/proc/self/task");
    u.rssKiB = StatusField("VmRSS");
    return u;
}

double ProcessCpu() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// ---- Checking the files --------------------------------------------------------

std::string Run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    *status = pclose(p);
    return out;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// "" when the file decodes in full, lasts the frames written into it
// (exactly for WAV; within the encoders' padding for MP3 and M4A) and, for
// MP3, mp3val finds nothing; else what is wrong.
std::string CheckFile(const std::string& path, const std::string& ext, UInt64 frames) {
    int status = 0;
    std::string errors = Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -f null - 2>&1", &status);
    if (status != 0 || !errors.empty()) return "ffmpeg: " + errors.substr(0, 200);
    std::string probe = Run("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts:format=duration "
                            "-of default=nw=1 " + Quote(path) + " 2>&1", &status);
    double seconds = -1;
    long long durationTs = -1;
    for (size_t at = 0; at < probe.size();) {
        size_t end = probe.find('\n', at);
        std::string line = probe.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("duration_ts=", 0) == 0) durationTs = atoll(line.c_str() + 12);
        if (line.rfind("duration=", 0) == 0) seconds = atof(line.c_str() + 9);
        at = end == std::string::npos ? probe.size() : end + 1;
    }
    char text[160];
    const double due = double(frames) / kRate;
    if (ext == "wav") {
        if (durationTs != (long long)frames) {
            snprintf(text, sizeof text, "%lld frames, %llu written", durationTs, (unsigned long long)frames);
            return text;
        }
    } else if (!(fabs(seconds - due) <= 0.1)) {
        snprintf(text, sizeof text, "lasts %.3f s, %.3f s written", seconds, due);
        return text;
    }
    if (ext == "mp3") {
        std::string report = Run("mp3val " + Quote(path) + " 2>&1", &status);
        if (report.find("WARNING") != std::string::npos || report.find("PROBLEM") != std::string::npos)
            return "mp3val: " + report.substr(0, 300);
    }
    return "";
}

struct Options {
    double seconds = 3600;
    std::string ext = "mp3";
    size_t checkEvery = 1;
    unsigned jobs = 4;
    std::string folder;
    bool keep = false;
    bool files = true;
};

bool ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--hours" && hasValue) o->seconds = atof(argv[++i]) * 3600;
        else if (a == "--seconds" && hasValue) o->seconds = atof(argv[++i]);
        else if (a == "--ext" && hasValue) o->ext = argv[++i];
        else if (a == "--check-every" && hasValue) o->checkEvery = size_t(std::max(1, atoi(argv[++i])));
        else if (a == "--jobs" && hasValue) o->jobs = unsigned(std::max(1, atoi(argv[++i])));
        else if (a == "--folder" && hasValue) o->folder = argv[++i];
        else if (a == "--keep") o->keep = true;
        else if (a == "--no-files") o->files = false;
        else return false;
    }
    return o->seconds > 0 && (o->ext == "mp3" || o->ext == "m4a" || o->ext == "wav");
}

void PrintUsage(const char* when, const Usage& u) {
    printf("  %-8s descriptors %4ld  threads %3ld  rss %7ld KiB\n", when, u.descriptors, u.threads, u.rssKiB);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!ParseOptions(argc, argv, &opt)) {
        fprintf(stderr,
                "usage: %s [--hours H | --seconds S] [--ext mp3|m4a|wav] [--check-every N] [--jobs J] "
                "[--folder DIR] [--keep] [--no-files]\n",
                argv[0]);
        return 2;
    }
    bool madeFolder = false;
    if (opt.folder.empty()) {
        char pattern[] = "/tmp/kesto-soak-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            perror("mkdtemp");
            return 2;
        }
        opt.folder = pattern;
        madeFolder = true;
    }

    // The world: the system's output device, the loopback device, the programme.
    const bench::SystemOutputWorld world = bench::MakeSystemOutputWorld();
    const AudioObjectID output = world.output, loopback = world.loopback;
    SimSignal programme = {kSimSignalProcedure, 0, 0, Programme, nullptr, nullptr};
    if (output == 0 || loopback == 0 || SimWorldSetSystemSignal(&programme) != 0) {
        fprintf(stderr, "the world could not be built\n");
        return 2;
    }
    Tap tap;
    tap.silent.assign(size_t((opt.seconds + 10) * kRate / kBlockFrames), 0);
    AudioDeviceIOProcID tapID = nullptr;
    if (AudioDeviceCreateIOProcID(loopback, TapProc, &tap, &tapID) != 0 || AudioDeviceStart(loopback, tapID) != 0) {
        fprintf(stderr, "the tap could not be started\n");
        return 2;
    }
    SimWorldAdvance(kSecond / 10);  // the tap's device running, the programme under way

    Received received(size_t(opt.seconds / (kSoundSeconds + kPauseSeconds)) + 16);
    const Usage before = Sample();
    AudioDevHandle handle = AudioDevCreate();
    if (handle == nullptr || AudioDevSetDriverName(handle, "Tovan Audio Device") != 0) {
        fprintf(stderr, "no recorder\n");
        return 2;
    }
    tagAudioDevRecorderParam param = {};
    param.pfnCallback = OnEvent;
    param.pUserData = &received;
    param.pszFolder = opt.files ? opt.folder.c_str() : nullptr;
    param.nSilenceMs = kSplitMs;
    memcpy(param.szFileExt, opt.ext.c_str(), 4);
    param.nSampleRate = int32_t(kRate);
    param.nBitRate = 192;

    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpu();
    const int32_t started = AudioDevStartRecord(handle, &param);
    if (started != 0) {
        fprintf(stderr, "AudioDevStartRecord: %d\n", started);
        return 2;
    }
    tap.counting = true;

    // Each sample is taken at the first step from its moment on at which no
    // file is open, so that the figures compare like with like (an open
    // file holds a descriptor); the run goes on until the end's is taken.
    const UInt64 steps = std::max<UInt64>(UInt64(opt.seconds * kSecond / kStep), 1);
    const UInt64 moments[] = {std::min<UInt64>(UInt64(kSecond / kStep), steps - 1), steps / 2, steps - 1};
    Usage samples[3];
    size_t taken = 0;
    int reported = 0;
    UInt64 s = 0;
    for (; taken < 3; ++s) {
        SimWorldAdvance(kStep);
        SimWorldWaitIdle();
        // relaxed: the events of the blocks fed so far were delivered before SimWorldWaitIdle returned
        const bool betweenFiles = received.created.load(std::memory_order_relaxed) == received.closed.load(std::memory_order_relaxed);
        while (taken < 3 && s >= moments[taken] && betweenFiles) samples[taken++] = Sample();
        const int tenth = int(std::min<UInt64>(s + 1, steps) * 10 / steps);
        if (tenth > reported) {
            reported = tenth;
            fprintf(stderr, "  %3d%%  %.0f s of audio, %llu files\n", tenth * 10, double(s + 1) * kStep / kSecond,
                    (unsigned long long)received.closed.load());
        }
    }
    const Usage& running = samples[0];
    const Usage& middle = samples[1];
    const Usage& end = samples[2];
    tap.counting = false;
    AudioDevStopRecord(handle);
    const double cpu = ProcessCpu() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    AudioDevDestroy(handle);
    AudioDeviceStop(loopback, tapID);
    AudioDeviceDestroyIOProcID(loopback, tapID);
    SimWorldAdvance(kSecond / 10);
    SimWorldWaitIdle();
    const Usage after = Sample();

    const double audio = double(s) * kStep / kSecond;
    tap.silent.resize(tap.blocks);
    Due due;
    if (opt.files) due = ApplyRule(tap.silent, UInt64(double(kSplitMs) * kRate / 1000.0));
    else due.audioData = tap.blocks;
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> hold(received.lock);
        paths = received.closedPaths;
    }

    if (opt.files)
        printf("soak: %.0f s of audio (%.2f h) into %s files, a split every %.1f s\n", audio, audio / 3600,
               opt.ext.c_str(), kSoundSeconds + kPauseSeconds);
    else
        printf("soak: %.0f s of audio (%.2f h), no files\n", audio, audio / 3600);
    printf("  wall %.1f s (%.0fx real time), cpu %.1f s (%.2f ms per second of audio)\n", wall, audio / wall, cpu,
           cpu * 1000 / audio);
    PrintUsage("before", before);
    PrintUsage("start", running);
    PrintUsage("middle", middle);
    PrintUsage("end", end);
    PrintUsage("after", after);
    printf("  memory growth from start to end %ld KiB\n", end.rssKiB - running.rssKiB);
    printf("  blocks fed %zu, audio-data events %llu (due %llu), of another size %llu\n",
           tap.blocks, (unsigned long long)received.audioData.load(), (unsigned long long)due.audioData,
           (unsigned long long)received.wrongBlocks.load());
    printf("  files created %llu, closed %llu, due %zu; error events %llu, error lines %llu\n",
           (unsigned long long)received.created.load(), (unsigned long long)received.closed.load(),
           due.blocksPerFile.size(), (unsigned long long)received.errors.load(),
           (unsigned long long)received.errorLogs.load());
    for (const std::string& t : received.errorTexts) printf("    error line: %s\n", t.c_str());

    bool ok = received.audioData.load() == due.audioData && received.wrongBlocks.load() == 0 &&
              received.created.load() == due.blocksPerFile.size() && paths.size() == due.blocksPerFile.size() &&
              received.errors.load() == 0 && received.errorLogs.load() == 0 &&
              end.descriptors == running.descriptors && end.threads == running.threads &&
              after.descriptors == before.descriptors && after.threads == before.threads;

    // The files: every Nth, the first and the last.
    std::vector<size_t> chosen;
    for (size_t i = 0; i < paths.size(); ++i)
        if (i % opt.checkEvery == 0 || i + 1 == paths.size()) chosen.push_back(i);
    std::vector<std::string> verdicts(chosen.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    const auto check0 = std::chrono::steady_clock::now();
    for (unsigned j = 0; j < opt.jobs; ++j)
        workers.emplace_back([&] {
            // relaxed: each index is taken once; the join publishes the verdicts
            for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chosen.size();) {
                const size_t i = chosen[k];
                const UInt64 frames = i < due.blocksPerFile.size() ? due.blocksPerFile[i] * kBlockFrames : 0;
                verdicts[k] = CheckFile(paths[i], opt.ext, frames);
            }
        });
    for (std::thread& w : workers) w.join();
    const double checkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - check0).count();
    size_t bad = 0;
    for (size_t k = 0; k < chosen.size(); ++k) {
        if (verdicts[k].empty()) continue;
        if (bad++ < 10) printf("    %s: %s\n", paths[chosen[k]].c_str(), verdicts[k].c_str());
    }
    printf("  files checked %zu of %zu (every %zu%s, with the first and the last) in %.1f s: %zu bad\n",
           chosen.size(), paths.size(), opt.checkEvery, opt.checkEvery == 1 ? ", that is all" : "", checkSeconds,
           bad);
    ok = ok && bad == 0;

    if (!opt.keep) {
        std::error_code ignored;
        for (const std::string& p : paths) std::filesystem::remove(p, ignored);
        if (madeFolder) std::filesystem::remove_all(opt.folder, ignored);
    }
    printf("  %s\n", ok ? "every figure as due" : "FAILED");
    SimWorldReset();
    return ok ? 0 : 1;
}
