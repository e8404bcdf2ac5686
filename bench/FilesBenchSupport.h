// What the benchmarks of the file writers share: formats, a clock, and
// writing PCM the way the capture hands it over.
#ifndef KESTO_BENCH_FILESBENCHSUPPORT_H
#define KESTO_BENCH_FILESBENCHSUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "files/tovanAudioFile.h"

namespace filesbench {

inline double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The capture format: 16-bit signed interleaved stereo.
inline AudioStreamBasicDescription Pcm(double rate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = f.mBytesPerFrame = 4;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    return f;
}

inline AudioStreamBasicDescription Aac(double rate) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatMPEG4AAC;
    f.mChannelsPerFrame = 2;
    UInt32 size = sizeof f;
    AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &f);
    return f;
}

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

}  // namespace filesbench

#endif
