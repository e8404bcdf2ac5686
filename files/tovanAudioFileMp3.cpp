// The MP3 path of CTovanExtAudioFile: LAME encodes, a stdio stream opened for
// update ("w+b") receives the ID3v2 tag, the frames and, at the close, LAME's
// information frame rewritten over the first frame.
//
// Encoded frames gather in the output buffer and go to the file about once a
// second, each time up to the last whole frame and flushed: a process that
// dies mid-recording leaves a file of whole frames that plays up to about its
// last second, and the file costs one write a second rather than one per
// block. (LAME hands out bytes as the bit reservoir settles them, so its
// output often ends inside a frame.)
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "files/tovanAudioFile.h"

namespace {

// LAME prints its messages on stderr unless it is given handlers; a library
// has no business writing there.
void IgnoreLameMessage(const char*, va_list) {}

// Frames handed to one encode call. LAME needs 1.25 bytes per sample plus
// 7200 of output room at the output rate; with an output rate up to six times
// the input rate (8000 Hz capture, 48000 Hz file) this stays well inside the
// output buffer.
const unsigned int kMp3ChunkFrames = 16384;

// The length in bytes of the Layer III frame whose header starts at `h`, or
// 0 when `h` holds no such header.
size_t Mp3FrameLength(const unsigned char* h) {
    static const int kMpeg1Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kMpeg2Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int kMpeg1Rates[3] = {44100, 48000, 32000};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || (h[1] & 0x06) != 0x02) return 0;
    int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3;
    if (version == 1 || rateIndex == 3) return 0;
    int kbps = version == 3 ? kMpeg1Kbps[bitrateIndex] : kMpeg2Kbps[bitrateIndex];
    int rate = kMpeg1Rates[rateIndex] / (version == 3 ? 1 : version == 2 ? 2 : 4);
    if (kbps == 0) return 0;
    int padding = (h[2] >> 1) & 1;
    return static_cast<size_t>((version == 3 ? 144000 : 72000) * kbps / rate + padding);
}

}  // namespace

int CTovanExtAudioFile::InitializeLameStream() {
    // LAME takes one or two channels (it would even accept none).
    if (mFileFormat.mChannelsPerFrame > 2 || mFileFormat.mChannelsPerFrame == 0) return kTovanErrChannels;
    if (mLame == nullptr) return kTovanErrLameInit;

    lame_set_errorf(mLame, IgnoreLameMessage);
    lame_set_msgf(mLame, IgnoreLameMessage);
    lame_set_debugf(mLame, IgnoreLameMessage);

    lame_set_error_protection(mLame, 0);
    lame_set_num_channels(mLame, static_cast<int>(mFileFormat.mChannelsPerFrame));
    lame_set_in_samplerate(mLame, static_cast<int>(mClientFormat.mSampleRate));
    lame_set_out_samplerate(mLame, static_cast<int>(mFileFormat.mSampleRate));
    lame_set_disable_reservoir(mLame, 0);
    lame_set_bWriteVbrTag(mLame, 1);
    lame_set_VBR(mLame, vbr_off);
    lame_set_brate(mLame, mBitRate);
    lame_set_mode(mLame, STEREO);
    id3tag_init(mLame);
    id3tag_add_v2(mLame);
    lame_set_write_id3tag_automatic(mLame, 0);
    int result = lame_init_params(mLame);
    return result < 0 ? result : 0;
}

int CTovanExtAudioFile::PutMp3Bytes(const unsigned char* bytes, size_t count) {
    if (mMp3Failed) return kTovanErrShortWrite;
    if (count == 0) return 0;
    bool whole = fwrite(bytes, 1, count, mMp3File) == count;
    if (fflush(mMp3File) != 0 || !whole) {
        mMp3Failed = true;
        return kTovanErrShortWrite;
    }
    mMp3WholeBytes += static_cast<long>(count);
    return 0;
}

int CTovanExtAudioFile::FlushMp3Bytes(bool wholeFramesOnly) {
    size_t whole = mMp3Pending;
    if (wholeFramesOnly) {
        // The pending bytes begin with a frame: keep back a frame cut short.
        size_t at = 0;
        while (at + 4 <= mMp3Pending) {
            size_t length = Mp3FrameLength(mMp3Buffer + at);
            if (length == 0) {
                at = mMp3Pending;  // not frames as expected: all of it goes out
                break;
            }
            if (at + length > mMp3Pending) break;
            at += length;
        }
        whole = at < mMp3Pending ? at : mMp3Pending;
    }
    int result = PutMp3Bytes(mMp3Buffer, whole);
    memmove(mMp3Buffer, mMp3Buffer + whole, mMp3Pending - whole);
    mMp3Pending -= whole;
    return result;
}

void CTovanExtAudioFile::AbandonMp3File() {
    if (mMp3File != nullptr) fclose(mMp3File);
    if (mLame != nullptr) lame_close(mLame);
    mMp3File = nullptr;
    mLame = nullptr;
}

int CTovanExtAudioFile::CreateMp3FIle(const char* path) {
    mMp3HasSound = false;
    mMp3Pending = 0;
    mMp3WholeBytes = 0;
    mMp3Failed = false;
    mMp3File = fopen(path, "w+b");
    if (mMp3File == nullptr) return kTovanErrOpen;
    // The writer gathers its own runs of whole frames: unbuffered, each run
    // reaches the file in one write, never split where the stream's buffer
    // happens to end.
    setvbuf(mMp3File, nullptr, _IONBF, 0);
    mLame = lame_init();
    if (mLame == nullptr) {
        AbandonMp3File();
        return kTovanErrLameInit;
    }
    int result = InitializeLameStream();
    if (result != 0) {
        AbandonMp3File();
        return result;
    }

    // Reserve the ID3v2 tag at the start; the tag rewriter replaces it later.
    size_t size = lame_get_id3v2_tag(mLame, nullptr, 0);
    if (size == 0) return 0;
    unsigned char* tag = static_cast<unsigned char*>(calloc(size, 1));
    if (tag == nullptr) return 0;
    size_t length = lame_get_id3v2_tag(mLame, tag, size);
    if (length > size)
        result = kTovanErrTagSize;
    else
        result = PutMp3Bytes(tag, length);
    free(tag);
    if (result != 0) AbandonMp3File();
    return result;
}

int CTovanExtAudioFile::WriteMp3File(short* samples, unsigned int frames) {
    if (mMp3Buffer == nullptr) {
        mMp3Buffer = static_cast<unsigned char*>(malloc(kMp3BufferSize));
        if (mMp3Buffer == nullptr) return kTovanErrNoMemory;
    }
    if (mMp3File == nullptr || mLame == nullptr) return kTovanErrOpen;

    mMp3Bytes = 0;
    if (frames != 0) mMp3HasSound = true;
    unsigned int channels = mFileFormat.mChannelsPerFrame;
    double outPerIn = mFileFormat.mSampleRate / mClientFormat.mSampleRate;
    unsigned int done = 0;
    do {
        unsigned int chunk = frames - done < kMp3ChunkFrames ? frames - done : kMp3ChunkFrames;
        // LAME's worst case for one call: 1.25 bytes a sample and 7200.
        size_t worst = static_cast<size_t>(chunk * outPerIn * channels * 1.25) + 7200;
        if (kMp3BufferSize - mMp3Pending < worst && FlushMp3Bytes(true) != 0) return kTovanErrShortWrite;
        int n = lame_encode_buffer_interleaved(mLame, samples == nullptr ? nullptr : samples + done * channels,
                                               static_cast<int>(chunk), mMp3Buffer + mMp3Pending,
                                               kMp3BufferSize - static_cast<int>(mMp3Pending));
        mMp3Bytes = n;
        if (n < 0) return n;
        mMp3Pending += static_cast<size_t>(n);
        done += chunk;
    } while (done < frames);
    size_t second = mBitRate > 0 ? static_cast<size_t>(mBitRate) * 125 : 4096;
    if (mMp3Pending >= second && FlushMp3Bytes(true) != 0) return kTovanErrShortWrite;
    return 0;
}

int CTovanExtAudioFile::CloseMp3File() {
    int written = 0;
    // A file that received no sound (a stop right after the block that opened
    // it) would be only its tag, which players and tools refuse: it gets a
    // quarter of a second of silence (ten frames) so it is a playable MP3.
    if (!mMp3HasSound) {
        static const short kSilence[11520 * 2] = {};
        written = WriteMp3File(const_cast<short*>(kSilence), 11520);
    }
    if (mMp3Buffer != nullptr) {
        int n = lame_encode_flush(mLame, mMp3Buffer + mMp3Pending, kMp3BufferSize - static_cast<int>(mMp3Pending));
        if (n > 0) mMp3Pending += static_cast<size_t>(n);
        if (FlushMp3Bytes(false) != 0) written = kTovanErrShortWrite;
        free(mMp3Buffer);
        mMp3Buffer = nullptr;
    }
    // Rewrites the information frame over the first frame, after the tag:
    // this reads the stream back, hence the update mode. After a failed
    // write its counts would be LAME's, not the file's: the first frame
    // stays the neutral one LAME wrote at the start.
    if (!mMp3Failed) lame_mp3_tags_fid(mLame, mMp3File);
    if (fflush(mMp3File) != 0 || ferror(mMp3File)) written = kTovanErrShortWrite;
    if (fclose(mMp3File) != 0) written = kTovanErrShortWrite;
    // A write cut short leaves part of a frame: the file ends with the last
    // whole write instead.
    if (mMp3Failed) {
        written = kTovanErrShortWrite;
        if (truncate(mFilePath, mMp3WholeBytes) != 0) written = kTovanErrShortWrite;
    }
    int result = lame_close(mLame);
    mMp3File = nullptr;
    mLame = nullptr;
    return written != 0 ? written : result;
}
