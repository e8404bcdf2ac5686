// kesto overview [-o PICTURE.png] FILE...: a picture of finished recording
// files, read with libsndfile (WAV and MP3) or FFmpeg (M4A), placed by the
// local times in their names.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sndfile.h>

#include "host/FrameSource.h"
#include "host/KestoApi.h"
#include "host/OverviewPlugin.h"

namespace {

const char kCommand[] = "kesto overview";
// Frames a stretch of the picture: about a block of the recorder.
const long kStretchFrames = 512;

void PrintOverviewUsage(FILE* out) {
    fputs(
        "Usage: kesto overview [OPTIONS] FILE...\n"
        "\n"
        "Draws a picture of finished recording files (MP3, M4A or WAV) into a\n"
        "PNG: the level of left and right over time, each file's span, the gaps\n"
        "between them, and the first 20 s of each file that has its sample\n"
        "(\"NAME temp.wav\") beside it. Files named as kesto names them\n"
        "(\"AU2026-12-24 101500.mp3\") are placed at the times in their names\n"
        "(right after the file before where they would overlap it), others one\n"
        "after the other; a sample given among the files is drawn as its file's\n"
        "sample. Pauses left out of a file cannot be seen in the file: kesto\n"
        "record --overview draws them.\n"
        "\n"
        "Options:\n"
        "  -o, --output PNG   the picture (default: the first file's name with .png)\n"
        "  -h, --help         show this help and exit\n",
        out);
}

// The local time in a name "AU2026-12-24 101500..." (seconds since the
// epoch), or -1.
double TimeInName(const std::string& path) {
    // Only the last component is parsed, so a dated folder has no influence.
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct tm t;
    memset(&t, 0, sizeof t);
    // strptime may stop before the end of the name, so ".mp3" or any other text after the seconds
    // is accepted.
    const char* end = strptime(name.c_str(), "AU%Y-%m-%d %H%M%S", &t);
    if (end == nullptr) return -1;
    // Minus one lets mktime work out whether summer time applied on that date; the zero from
    // memset would declare standard time and shift summer recordings.
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    return when == static_cast<time_t>(-1) ? -1 : static_cast<double>(when);
}

// "rec/a.mp3" gives "rec/a temp.wav". A dot in a folder's name is no extension: "rec.d/a" gives
// "rec.d/a temp.wav".
std::string SamplePath(const std::string& path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + " temp.wav";
    return path.substr(0, dot) + " temp.wav";
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One file as read, before it has a place in the picture: its stretches count from its own start,
// and RunOverviewCommand shifts them onto the common axis.
struct ReadFile {
    std::string path;
    double named = -1;   // time in its name
    double seconds = 0;
    bool sample = false;
    std::vector<OverviewData::Stretch> stretches;  // from 0
};

// Reduces the file to one pair of peaks a block, so memory grows with the blocks and not with the
// samples. At 48000 Hz a full block of 512 frames covers about 10.7 ms.
bool Read(const char* path, ReadFile& out) {
    FrameSource source;
    std::string why;
    if (!source.Open(path, &why)) {
        fprintf(stderr, "%s: cannot read '%s': %s\n", kCommand, path, why.c_str());
        return false;
    }
    out.path = path;
    out.named = TimeInName(path);
    out.sample = Exists(SamplePath(path));
    const int channels = source.Channels();
    const double rate = source.Rate();
    std::vector<short> buffer(static_cast<size_t>(kStretchFrames * channels));
    long done = 0;
    for (;;) {
        long n = source.Read(buffer.data(), kStretchFrames);
        if (n <= 0) break;
        OverviewData::Stretch s;
        // Both times come from the running frame count rather than from added durations, so
        // rounding does not build up and each stretch starts exactly where the one before ended.
        s.start = done / rate;
        s.end = (done + n) / rate;
        s.peak[0] = s.peak[1] = 0;
        s.leftOut = false;
        for (long f = 0; f < n; ++f) {
            for (int c = 0; c < channels; ++c) {
                // Widened to int before the sign is changed: -32768 becomes 32768, which a short
                // cannot hold but uint16_t can.
                int v = buffer[static_cast<size_t>(f * channels + c)];
                uint16_t a = static_cast<uint16_t>(v < 0 ? -v : v);
                // A mono file shows on both sides; further channels on the right.
                int side = channels == 1 ? 0 : (c == 0 ? 0 : 1);
                s.peak[side] = std::max(s.peak[side], a);
            }
        }
        if (channels == 1) s.peak[1] = s.peak[0];
        out.stretches.push_back(s);
        done += n;
    }
    out.seconds = done / rate;
    return true;
}

}  // namespace

// Reads every file completely before placing the first, so one unreadable file ends the command
// without a picture. The exit status is 2 for a wrong command line, 1 when reading or drawing
// fails, and 0 otherwise.
int RunOverviewCommand(int argc, char** argv) {
    static const struct option kOptions[] = {{"output", required_argument, nullptr, 'o'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    std::string output;
    // Zero makes glibc's getopt start afresh, whatever an earlier scan left behind.
    optind = 0;
    // getopt's own messages are turned off for the ones below. The leading ':' in the option
    // string makes a missing value come back as ':' instead of '?'.
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":o:h", kOptions, nullptr)) != -1;) {
        if (code == 'h') {
            PrintOverviewUsage(stdout);
            return 0;
        }
        if (code == 'o') {
            output = optarg;
            // Further down an empty output means that no name was given, so an empty value has to
            // be refused here.
            if (output.empty()) {
                fprintf(stderr, "%s: --output '' is not a file name for the picture\n", kCommand);
                return 2;
            }
        } else if (code == ':') {
            fprintf(stderr, "%s: %s needs a value\n", kCommand, argv[optind - 1]);
            return 2;
        } else {
            fprintf(stderr, "%s: unknown option '%s' (see kesto overview --help)\n", kCommand, argv[optind - 1]);
            return 2;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "%s: no file given (see kesto overview --help)\n", kCommand);
        return 2;
    }
    std::vector<ReadFile> files;
    for (int i = optind; i < argc; ++i) {
        // A sample given with its file ("kesto overview rec/*") is drawn as
        // that file's sample, not as a recording of its own.
        bool isSample = false;
        // Paths are compared as text, so file and sample must be written with the same folder. A
        // sample's name without extension is always longer than its file's by " temp", so the
        // arguments cannot all be samples of one another: at least one is kept, and files[0]
        // exists below.
        for (int j = optind; j < argc && !isSample; ++j) isSample = j != i && SamplePath(argv[j]) == argv[i];
        if (isSample) continue;
        files.emplace_back();
        if (!Read(argv[i], files.back())) return 1;
    }
    if (output.empty()) {
        // Taken before the sort, so the default name follows the first recording as given, not the
        // earliest. "rec/a.mp3" gives "rec/a.png".
        std::string first = files[0].path;
        size_t dot = first.rfind('.'), slash = first.rfind('/');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) first.erase(dot);
        output = first + ".png";
    }

    // Placed by their names when every one is named so, else one after
    // the other in the order given.
    bool named = std::all_of(files.begin(), files.end(), [](const ReadFile& f) { return f.named >= 0; });
    // After the sort files[0] is the earliest and its time becomes zero on the axis. Files with
    // equal times keep the order given.
    if (named)
        std::stable_sort(files.begin(), files.end(), [](const ReadFile& a, const ReadFile& b) { return a.named < b.named; });
    OverviewData d;
    d.pausesKnown = false;
    double at = 0;
    // Files of a world run faster than real time overlap in named time:
    // each then follows the one before.
    bool moved = false;
    for (const ReadFile& f : files) {
        // With names 30 s apart, a first file of 20 s puts the second at max(20, 30) = 30 and
        // leaves a gap of 10 s; a first file of 40 s puts it at 40, which counts as moved.
        double start = named ? std::max(at, f.named - files[0].named) : at;
        moved = moved || (named && start > f.named - files[0].named);
        size_t slash = f.path.rfind('/');
        OverviewData::File pf;
        pf.name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
        pf.start = start;
        pf.end = start + f.seconds;
        // A file shorter than 20 s has its sample's band end with the file. Minus one lies below
        // any start, which OverviewData reads as no sample.
        pf.sampleEnd = f.sample ? start + std::min(20.0, f.seconds) : -1;
        d.samples = d.samples || f.sample;
        d.files.push_back(pf);
        // Copied, then shifted to the file's place. No file starts before the previous one ends,
        // so the stretches are appended in the time order that OverviewData asks for.
        for (OverviewData::Stretch s : f.stretches) {
            s.start += start;
            s.end += start;
            d.stretches.push_back(s);
        }
        at = pf.end;
    }
    // The last file placed also ends last, so its end is the length of the axis.
    d.seconds = at;
    char title[256];
    snprintf(title, sizeof title, "kesto overview: %zu file%s, %.1f s", files.size(), files.size() == 1 ? "" : "s",
             at);
    d.title = title;
    d.note = !named ? "Files placed one after the other; pauses left out of a file cannot be seen in it."
             : moved ? "Files placed at the times in their names, or right after the file before where they would "
                       "overlap it; pauses left out of a file cannot be seen in it."
                     : "Files placed at the times in their names; pauses left out of a file cannot be seen in it.";
    std::string error;
    if (!OverviewPlugin::Write(d, output.c_str(), &error)) {
        fprintf(stderr, "%s: %s\n", kCommand, error.c_str());
        return 1;
    }
    printf("Picture of %.1f s: %s\n", d.seconds, output.c_str());
    return 0;
}
