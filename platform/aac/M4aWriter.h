// AAC LC in an MPEG-4 audio file (.m4a) through FFmpeg: libavcodec's own AAC
// encoder at its default bit rate, libavformat's "ipod" muxer. The encoder
// takes frames of exactly its frame size (1024), so the writer collects the
// incoming samples into one frame and hands over only full frames; the last,
// shorter one goes at Finish.
//
// While recording, the file is fragmented: an empty index first, then one
// fragment (its own index and its sound) about every second, so a process
// that dies mid-recording leaves a file that plays up to its last fragment.
// Finish turns it into a standard file with one index (M4aRemux), as players
// expect; when that cannot be done the fragmented file stays, whole.
//
// Threads: one thread at a time per object. Real-time: no.
#ifndef PLATFORM_AAC_M4AWRITER_H
#define PLATFORM_AAC_M4AWRITER_H

#include <stdint.h>

#include <string>

#include <CoreAudio/CoreAudioTypes.h>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;

class M4aWriter {
public:
    M4aWriter();
    // Releases everything; a file that was not finished keeps the fragments
    // written so far.
    ~M4aWriter();
    M4aWriter(const M4aWriter&) = delete;
    M4aWriter& operator=(const M4aWriter&) = delete;

    // The AAC encoder takes this rate (8000, 11025, ... 48000, 96000). Any thread.
    static bool SupportsRate(int sampleRate);
    // Creates (or truncates) the file and writes its header: 0,
    // kAudioFileUnsupportedDataFormatError (the encoder refuses rate or
    // channels), kAudioFilePermissionsError (the file cannot be created) or
    // kAudioFileUnspecifiedError.
    OSStatus Open(const char* path, int sampleRate, int channels);
    // Interleaved 16-bit frames of the file's channel count: 0 or
    // kAudioFileUnspecifiedError (encoding or writing failed; every later
    // write fails too, and the file keeps what was written before).
    OSStatus Write(const SInt16* samples, UInt32 frames);
    // Encodes what is left, writes the last fragment and closes the file,
    // then makes it a standard file. After a failed write the file is cut
    // back to its last whole fragment, so it still plays. 0, or
    // kAudioFileUnspecifiedError when sound was lost.
    OSStatus Finish();

private:
    OSStatus SendFrame(bool last);
    OSStatus Drain();
    OSStatus WritePacket();
    void Release();

    std::string mPath;
    AVFormatContext* mFormat;
    AVCodecContext* mCodec;
    AVStream* mStream;
    AVFrame* mFrame;
    AVPacket* mPacket;
    int mChannels;
    int mFrameSize;
    int mFill;          // samples per channel already in mFrame
    int64_t mPts;       // in samples
    int64_t mFirstPts;  // of the first packet, in the stream's time base
    bool mHasPackets;
    int64_t mWholeBytes;  // the file's length after its last whole write
    bool mFailed;         // a write failed: sound was lost
    bool mOpen;           // the file's header is written and the pb is open
};

#endif
