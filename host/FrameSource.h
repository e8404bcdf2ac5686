// FrameSource: the frames of a finished recording file as 16-bit
// interleaved samples, through libsndfile (WAV, MP3) or, for what it cannot
// read (M4A), through FFmpeg (AvAudioReader).
//
// Threads: one thread at a time per source. Not for real-time use.
#ifndef KESTO_HOST_FRAMESOURCE_H
#define KESTO_HOST_FRAMESOURCE_H

#include <stdint.h>

#include <string>

#include <sndfile.h>

#include "host/AvAudioReader.h"

class FrameSource {
public:
    FrameSource();
    ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // false: the reason is in `error`.
    bool Open(const char* path, std::string* error);
    int Channels() const;
    double Rate() const;
    // Up to `frames` frames into `out` (frames x Channels() samples); 0 at the end.
    long Read(short* out, long frames);

    // What a file holds: its length in seconds and the largest absolute
    // sample of left and right (a mono file's on both; further channels on
    // the right). false: the reason is in `error`.
    static bool Measure(const char* path, double* seconds, uint16_t peak[2], std::string* error);

private:
    SNDFILE* mFile;
    AvAudioReader mAv;
    int mChannels;
    int mRate;
};

#endif
