/*
 * Turns the command line of "kesto record" into a RecordOptions. ParseRecordOptions walks argv
 * with getopt_long and hands numbers and file types to small parsers that refuse a value as a
 * whole rather than take part of it. A bad value or unknown option ends the walk at its first
 * occurrence with one sentence on `err`. Checks that involve two options wait until the walk is
 * over, so the order in which options were typed does not matter. The scan position lives in
 * getopt's globals, so two calls must not run at the same time.
 */
#include "host/RecordOptions.h"

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kCommand[] = "kesto record";

// Long options without a short form.
enum { kOptSystem = 256, kOptSample, kOptVolume, kOptPlay, kOptSpeed, kOptOverview, kOptVerbose, kOptSilenceLevel };

// The last column is the code getopt_long returns. An entry with a letter shares its case in the
// switch with the short option, and the others start at 256, above any character, so they cannot
// collide with a letter. getopt_long also accepts an unambiguous beginning of a name ("--vol 50"
// is --volume), so a new name can make a shortened one ambiguous. The all-zero entry ends the
// table for getopt_long and for OptionName.
const struct option kLongOptions[] = {
    {"device", required_argument, nullptr, 'd'},
    {"system", no_argument, nullptr, kOptSystem},
    {"folder", required_argument, nullptr, 'o'},
    {"ext", required_argument, nullptr, 'e'},
    {"rate", required_argument, nullptr, 'r'},
    {"bitrate", required_argument, nullptr, 'b'},
    {"silence", required_argument, nullptr, 's'},
    {"silence-level", required_argument, nullptr, kOptSilenceLevel},
    {"sample", no_argument, nullptr, kOptSample},
    {"volume", required_argument, nullptr, kOptVolume},
    {"seconds", required_argument, nullptr, 't'},
    {"play", required_argument, nullptr, kOptPlay},
    {"speed", required_argument, nullptr, kOptSpeed},
    {"overview", required_argument, nullptr, kOptOverview},
    {"verbose", no_argument, nullptr, kOptVerbose},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// Leading ':': a missing value is told apart from an unknown option.
const char kShortOptions[] = ":d:o:f:e:r:b:s:t:h";

// The option as the user spelled it, for messages: "--rate" or "-r".
void OptionName(int code, char* out, size_t size) {
    // Only the code is known here, so 'r' gives "--rate" for either form.
    for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == code) {
            snprintf(out, size, "--%s", o->name);
            return;
        }
    }
    // Reached by letters without a table entry, such as 'f', which gives "-f".
    snprintf(out, size, "-%c", code);
}

// Decimal only, both limits included. `out` is written only on success, so a refused value leaves
// the default in place.
bool ParseLong(const char* text, long min, long max, long* out) {
    // Without this test an empty text would pass as 0: strtol converts nothing and leaves `end` on
    // the terminating zero.
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    long value = strtol(text, &end, 10);
    // "48000" with limits 8000 and 48000 passes; "48000Hz" stops at 'H' and is refused, and so is
    // "7999".
    if (errno != 0 || *end != 0 || value < min || value > max) return false;
    *out = value;
    return true;
}

bool ParseLevel(const char* text, double* out) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused too: every
    // comparison with it is false.
    if (errno != 0 || *end != 0 || !(value >= -120.0 && value <= 0.0)) return false;
    *out = value;
    return true;
}

// Zero is refused because 0 in RecordOptions already means that the option was not given.
bool ParsePositive(const char* text, double* out) {
    if (text == nullptr || *text == 0) return false;
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    // The negated comparison catches "nan", and isfinite catches "inf", which is greater than 0.
    if (errno != 0 || *end != 0 || !(value > 0) || !isfinite(value)) return false;
    *out = value;
    return true;
}

// mp3, m4a or wav in any case, stored in lower case.
bool ParseExt(const char* text, char* ext) {
    size_t n = strlen(text);
    // Must come before the loop: `lower` has room for three letters and the terminating zero.
    if (n != 3) return false;
    char lower[4];
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    lower[3] = 0;
    if (strcmp(lower, "mp3") != 0 && strcmp(lower, "m4a") != 0 && strcmp(lower, "wav") != 0) return false;
    // Copies four bytes, the terminating zero included, so `ext` must have room for four. "MP3"
    // arrives as "mp3"; a refused type leaves `ext` untouched.
    memcpy(ext, lower, sizeof lower);
    return true;
}

}  // namespace

// The defaults and limits are typed out in the text (44100, 192, 8000 to 48000), so a change to
// RecordOptions or its limits has to be repeated here.
void PrintRecordUsage(FILE* out) {
    fputs(
        "Usage: kesto record [OPTIONS]\n"
        "\n"
        "Records an input device, or the system's sound output through the loopback\n"
        "device \"Tovan Audio Device\", into files named after the local time.\n"
        "Ctrl-C, a closed terminal (SIGHUP), SIGTERM or a closed pipe (SIGPIPE) stop\n"
        "cleanly: the open file is finished and the default output restored. A\n"
        "recorded device or sound server that goes away ends the recording (exit 1).\n"
        "\n"
        "It records the sound server's devices (PulseAudio or PipeWire); when no\n"
        "server answers it asks for the simulated world instead and says so on its\n"
        "first line (\"Sound system: simulated world (no sound server answers)\").\n"
        "\n"
        "Source:\n"
        "  -d, --device NAME    record the device NAME: an input device, or a device\n"
        "                       with both directions, such as a headset (see kesto\n"
        "                       devices). NAME is its name in any case, or the sound\n"
        "                       server's own name of it (kesto devices --json); a name\n"
        "                       a few letters off is answered with the name meant\n"
        "      --system         record the system output (the default)\n"
        "\n"
        "Files:\n"
        "  -o, -f, --folder DIR\n"
        "                       folder of the files (default: the current folder)\n"
        "  -e, --ext TYPE       mp3, m4a or wav, in any case (default: mp3)\n"
        "  -r, --rate HZ        sample rate of the files, 8000 to 48000 (default: 44100)\n"
        "  -b, --bitrate KBPS   MP3 bit rate, 8 to 320 (default: 192)\n"
        "  -s, --silence MS     split at pauses (default: 0, no splitting: everything is\n"
        "                       written, pauses included). A pause of MS milliseconds\n"
        "                       closes the file and the next sound opens a new one.\n"
        "                       By default silence is digital silence: a block (about\n"
        "                       11 ms) whose first 16 samples lie from -10 to +10, on\n"
        "                       the 16-bit scale of +-32768.\n"
        "                       While splitting is on, silent blocks are left out of\n"
        "                       the files: a pause shorter than MS is cut out of the\n"
        "                       file it falls in, and the first block of sound after\n"
        "                       any pause is not written either.\n"
        "      --silence-level DBFS\n"
        "                       with --silence: a block is silent when its peak, over\n"
        "                       all its samples, lies below DBFS (-120 to 0; -60 takes\n"
        "                       a quiet room's noise or a hum for silence), instead of\n"
        "                       digital silence\n"
        "      --sample         keep a WAV sample of the first 20 seconds of each file,\n"
        "                       named \"... temp.wav\" (system-output recordings only)\n"
        "      --overview PNG   draw a picture of the recording into PNG when it ends:\n"
        "                       level of left and right over time, files, splits, pauses\n"
        "                       left out and samples (see also kesto overview)\n"
        "\n"
        "Recording:\n"
        "      --volume V       monitor volume, 0 to 200\n"
        "  -t, --seconds N      stop after N seconds of sound (default: at Ctrl-C)\n"
        "      --verbose        show the trace log lines as well\n"
        "\n"
        "Simulated world (these record the simulated world, also where a sound\n"
        "server runs):\n"
        "      --play FILE.wav  applications play this file to the system output\n"
        "                       (default: the demo programme); it is played as it is,\n"
        "                       at the output's rate, not resampled\n"
        "      --speed N        the world runs N times faster than real time; --seconds\n"
        "                       counts the world's seconds. A machine that cannot keep\n"
        "                       up skips cycles: the summary says how many\n"
        "\n"
        "  -h, --help           show this help and exit\n"
        "\n"
        "Options take their value as the next word or after '=' (--rate=48000).\n"
        "\n"
        "Exit status: 0 when the recording ran without error, 1 when it failed or an\n"
        "error was reported during it, 2 for a bad command line.\n",
        out);
}

// Fills `o` in place over its defaults; an option given twice keeps the last value. After a result
// of 2, `o` may be partly filled. The text members point into argv and are not copied, so argv
// must outlive `o`.
int ParseRecordOptions(int argc, char** argv, RecordOptions& o, FILE* out, FILE* err) {
    // getopt_long keeps its place in globals: start from the first argument,
    // and say nothing itself (the messages below name the command).
    optind = 0;
    opterr = 0;
    char name[32];
    for (;;) {
        int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (code == -1) break;
        // Null for options that take no value. Their cases leave `good` true, so the message after
        // the switch never prints it.
        const char* value = optarg;
        bool good = true;
        const char* expected = nullptr;
        switch (code) {
        case 'h':
            // Help ends the walk at once: whatever follows it is not looked at, while a bad option
            // before it has already returned 2.
            PrintRecordUsage(out);
            return 0;
        case kOptSystem: o.system = true; break;
        case kOptSample: o.sample = true; break;
        case kOptVerbose: o.verbose = true; break;
        case 'd':
            o.device = value;
            // "--device=" delivers an empty text rather than a missing value, so it has to be
            // refused here.
            good = *value != 0;
            expected = "a device name";
            break;
        case 'o':
        case 'f':
            o.folder = value;
            good = *value != 0;
            expected = "a folder";
            break;
        case kOptPlay:
            o.play = value;
            good = *value != 0;
            expected = "a sound file";
            break;
        case kOptOverview:
            o.overview = value;
            good = *value != 0;
            expected = "a file name for the picture";
            break;
        case 'e':
            good = ParseExt(value, o.ext);
            expected = "a file type: mp3, m4a or wav";
            break;
        case 'r':
            // The sentence below repeats the limits as text and must change together with kMinRate
            // and kMaxRate.
            good = ParseLong(value, kMinRate, kMaxRate, &o.rate);
            expected = "a rate from 8000 to 48000 Hz";
            break;
        case 'b':
            good = ParseLong(value, kMinBitRate, kMaxBitRate, &o.bitrate);
            expected = "a bit rate from 8 to 320 kbit/s";
            break;
        case 's':
            // 0 is allowed and means no splitting. The upper limit keeps the value within 32 bits
            // even where long is wider.
            good = ParseLong(value, 0, INT32_MAX, &o.silence);
            expected = "0 or more milliseconds";
            break;
        case kOptSilenceLevel:
            good = ParseLevel(value, &o.silenceLevel);
            // 0 dBFS is both a valid level and the member's default, so only this flag tells
            // whether a level was given.
            o.silenceLevelGiven = true;
            expected = "a level from -120 to 0 dBFS";
            break;
        case kOptVolume:
            // 0 is a real volume here; "not given" stays apart from it as -1.
            good = ParseLong(value, 0, kMaxVolume, &o.volume);
            expected = "a volume from 0 to 200";
            break;
        case 't':
            good = ParsePositive(value, &o.seconds);
            expected = "a number of seconds greater than 0";
            break;
        case kOptSpeed:
            good = ParsePositive(value, &o.speed);
            expected = "a factor greater than 0";
            break;
        case ':':
            // optopt is the short option, or the long option's value.
            OptionName(optopt, name, sizeof name);
            if (optopt == 0) snprintf(name, sizeof name, "%s", argv[optind - 1]);
            fprintf(err, "%s: %s needs a value (see kesto record --help)\n", kCommand, name);
            return 2;
        default:
            // A long option given a value it does not take ("--help=1")
            // comes back with its code, as an unknown short option does.
            if (optopt >= kOptSystem || (optopt != 0 && strncmp(argv[optind - 1], "--", 2) == 0 &&
                                         strchr(argv[optind - 1], '=') != nullptr)) {
                // "--verbose=1" gets here because its code, 262, is not below kOptSystem;
                // "--help=1" has the code 'h' and is recognised by its leading "--" and its '='.
                OptionName(optopt, name, sizeof name);
                fprintf(err, "%s: %s takes no value (see kesto record --help)\n", kCommand, name);
            } else if (optopt != 0)
                fprintf(err, "%s: unknown option '-%c' (see kesto record --help)\n", kCommand, optopt);
            else
                fprintf(err, "%s: unknown option '%s' (see kesto record --help)\n", kCommand, argv[optind - 1]);
            return 2;
        }
        if (!good) {
            OptionName(code, name, sizeof name);
            fprintf(err, "%s: %s '%s' is not %s\n", kCommand, name, value, expected);
            return 2;
        }
    }
    // getopt_long moves words that are not options to the end of argv, so the first of them stands
    // at optind, even if options followed it.
    if (optind < argc) {
        fprintf(err, "%s: unexpected argument '%s' (see kesto record --help)\n", kCommand, argv[optind]);
        return 2;
    }
    // `system` is true only when --system was typed. With neither option it stays false, although
    // the system output is then recorded.
    if (o.device != nullptr && o.system) {
        fprintf(err, "%s: --device and --system exclude each other\n", kCommand);
        return 2;
    }
    // From here on the combinations are only warned about; the result stays -1. An explicit
    // "--silence 0" warns just like a missing one.
    if (o.silenceLevelGiven && o.silence == 0)
        fprintf(err, "%s: warning: --silence-level has no effect without --silence (nothing is split)\n", kCommand);
    if (o.device != nullptr && o.sample)
        fprintf(err,
                "%s: warning: --sample keeps samples of system-output recordings only; a recording of \"%s\" "
                "gets none\n",
                kCommand, o.device);
    if (o.device != nullptr && o.play != nullptr)
        fprintf(err,
                "%s: warning: --play: applications play to the system output, which a recording of \"%s\" "
                "does not capture\n",
                kCommand, o.device);
    return -1;
}
