// What the benchmarks of the file writers share: formats, a clock, and
// writing PCM the way the capture hands it over.
#ifndef KESTO_BENCH_FILESBENCHSUPPORT_H
#define KESTO_BENCH_FILESBENCHSUPPORT_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/tovanAudioFile.h"
#include "support/FileTools.h"

namespace filesbench {

inline double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The capture format (16-bit signed interleaved stereo) and an AAC
// description, as the tests make them.
inline AudioStreamBasicDescription Pcm(double rate) { return filetest::PcmFormat(rate); }
inline AudioStreamBasicDescription Aac(double rate) { return filetest::AacFormat(rate); }

// In blocks of 512 frames, what the capture hands over per cycle: 0 or the
// first failing write's code.
inline int WriteBlocks(CTovanExtAudioFile& writer, const std::vector<int16_t>& pcm) {
    const UInt32 block = 512;
    size_t frames = pcm.size() / 2;
    for (size_t done = 0; done < frames; done += block) {
        UInt32 n = static_cast<UInt32>(frames - done < block ? frames - done : block);
        AudioBufferList list{1, {{2, n * 4, const_cast<int16_t*>(pcm.data() + 2 * done)}}};
        int r = writer.WriteTovanFile(n, &list);
        if (r != 0) return r;
    }
    return 0;
}

inline double ProcessCpu() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The process CPU of writing `pcm` (at `inRate`) into one file of `type` and
// closing it; the file is removed. -1 when a step failed.
inline double WriterCpu(const char* folder, enum_tagFileType type, AudioStreamBasicDescription fileFormat,
                        const std::vector<int16_t>& pcm, double inRate, int bitRate) {
    double start = ProcessCpu();
    CTovanExtAudioFile writer;
    if (writer.CreateTovanFile(folder, type, fileFormat, Pcm(inRate), false, bitRate) != 0) return -1;
    if (WriteBlocks(writer, pcm) != 0) return -1;
    std::string path = writer.FilePath();
    if (writer.CloseTovanFile() != 0) return -1;
    double cpu = ProcessCpu() - start;
    remove(path.c_str());
    return cpu;
}

struct ChildRun {
    bool ok = false;        // exited with status 0
    double wallSeconds = 0;
    double cpuSeconds = 0;  // user and system
    double maxRssMib = 0;   // peak resident set
};

// Runs a programme (found on PATH) with its standard streams on /dev/null.
inline ChildRun RunChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildRun run;
    double start = Now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3 && null >= 0; ++fd) dup2(null, fd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage u;
    if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return run;
    run.wallSeconds = Now() - start;
    run.cpuSeconds = u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
    run.maxRssMib = u.ru_maxrss / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace filesbench

#endif
