// AvAudioReader: reads the sound of a file that libsndfile cannot read (an
// M4A) with FFmpeg's libavformat and libavcodec, as 16-bit interleaved
// frames. The libraries are loaded by their versioned names when the first
// such file is opened, so that the host's other commands do not pay for
// loading them.
//
// Threads: one thread at a time per reader. Not for real-time use.
#ifndef KESTO_HOST_AVAUDIOREADER_H
#define KESTO_HOST_AVAUDIOREADER_H

#include <string>
#include <vector>

class AvAudioReader {
public:
    AvAudioReader();
    ~AvAudioReader();
    AvAudioReader(const AvAudioReader&) = delete;
    AvAudioReader& operator=(const AvAudioReader&) = delete;

    // Opens the file's first audio stream. false: the reason is in `error`.
    bool Open(const char* path, std::string* error);
    int Channels() const { return mChannels; }
    int Rate() const { return mRate; }
    // Up to `frames` frames into `out` (frames × Channels() samples). Result:
    // the frames read, 0 at the end (or after an error of the decoder).
    long Read(short* out, long frames);

private:
    bool Decode();  // appends the next decoded frames to mPending; false at the end

    void* mFormat;    // AVFormatContext
    void* mCodec;     // AVCodecContext
    void* mPacket;    // AVPacket
    void* mFrame;     // AVFrame
    int mStream;
    int mChannels;
    int mRate;
    bool mDraining;
    std::vector<short> mPending;
    size_t mPendingAt;
};

#endif
