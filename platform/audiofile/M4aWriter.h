// AAC LC in an MPEG-4 audio file (.m4a) through FFmpeg: libavcodec's own AAC
// encoder at its default bit rate, libavformat's "ipod" muxer. The encoder
// takes frames of exactly its frame size (1024), so the writer collects the
// incoming samples into one frame and hands over only full frames; the last,
// shorter one goes at Finish.
//
// Threads: one thread at a time per object. Real-time: no.
#ifndef PLATFORM_AUDIOFILE_M4AWRITER_H
#define PLATFORM_AUDIOFILE_M4AWRITER_H

#include <stdint.h>

#include <CoreAudio/CoreAudioTypes.h>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;

class M4aWriter {
public:
    M4aWriter();
    // Releases everything; a file that was not finished stays unreadable.
    ~M4aWriter();
    M4aWriter(const M4aWriter&) = delete;
    M4aWriter& operator=(const M4aWriter&) = delete;

    // The AAC encoder takes this rate (8000, 11025, ... 48000, 96000). Any thread.
    static bool SupportsRate(int sampleRate);
    // Creates (or truncates) the file and writes its header: 0,
    // kAudioFileUnsupportedDataFormatError (the encoder refuses rate or
    // channels) or kAudioFilePermissionsError (the file cannot be created).
    OSStatus Open(const char* path, int sampleRate, int channels);
    // Interleaved 16-bit frames of the file's channel count: 0 or
    // kAudioFileUnspecifiedError (encoding or writing failed).
    OSStatus Write(const SInt16* samples, UInt32 frames);
    // Encodes what is left, writes the index and closes the file.
    OSStatus Finish();

private:
    OSStatus SendFrame(bool last);
    OSStatus Drain();
    void Release();

    AVFormatContext* mFormat;
    AVCodecContext* mCodec;
    AVStream* mStream;
    AVFrame* mFrame;
    AVPacket* mPacket;
    int mChannels;
    int mFrameSize;
    int mFill;       // samples per channel already in mFrame
    int64_t mPts;    // in samples
    bool mOpen;      // the file's header is written and the pb is open
};

#endif
