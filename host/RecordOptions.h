// RecordOptions: the command line of "kesto record", read with getopt_long
// and checked before anything is started, so that every bad command line
// ends with status 2 and a sentence that names the option and what it takes.
//
// Threads: the host's main thread only. Not for real-time use.
#ifndef KESTO_HOST_RECORDOPTIONS_H
#define KESTO_HOST_RECORDOPTIONS_H

#include <stdio.h>

struct RecordOptions {
    const char* device = nullptr;
    bool system = false;
    const char* folder = ".";
    char ext[4] = {'m', 'p', '3', 0};  // lower case, as the recorder's record wants it
    long rate = 44100;
    long bitrate = 192;
    long silence = 0;
    bool silenceLevelGiven = false;
    double silenceLevel = 0;  // dBFS, with silenceLevelGiven
    bool sample = false;
    long volume = -1;      // -1: not given
    double seconds = 0;    // 0: until Ctrl-C
    const char* play = nullptr;
    double speed = 0;      // 0: not given
    const char* overview = nullptr;
    bool verbose = false;
};

// Limits that the recorder applies to its record: values outside are
// refused here rather than silently replaced by its defaults.
enum { kMinRate = 8000, kMaxRate = 48000, kMinBitRate = 8, kMaxBitRate = 320, kMaxVolume = 200 };

// Reads argv[1..argc-1] (argv[0] is the command's own name, as getopt_long
// wants it). Result: -1 when the options are good (warnings about options
// that have no effect go to `err`), else the exit status: 0 after --help
// (printed to `out`), 2 for a bad command line (the reason printed to `err`).
int ParseRecordOptions(int argc, char** argv, RecordOptions& options, FILE* out, FILE* err);

void PrintRecordUsage(FILE* out);

#endif
