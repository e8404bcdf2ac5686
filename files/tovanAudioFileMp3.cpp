// The MP3 path of CTovanExtAudioFile: LAME encodes, a stdio stream opened for
// update on the reserved (empty) file receives the ID3v2 tag, the frames
// and, at the close, LAME's information frame rewritten over the first frame.
//
// Encoded frames gather in the output buffer and go to the file about once a
// second, each time up to the last whole frame: a process that dies
// mid-recording leaves a file of whole frames that plays up to about its
// last second, and the file costs one write a second rather than one per
// block. (LAME hands out bytes as the bit reservoir settles them, so its
// output often ends inside a frame.)
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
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

// The length of the MPEG audio Layer III frame whose header is `h`, or 0
// when `h` is not such a header.
unsigned int Mp3FrameLength(const unsigned char h[4]) {
    static const unsigned short kMpeg1Kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const unsigned short kMpeg2Kbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const unsigned int kMpeg1Rates[3] = {44100, 48000, 32000};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || (h[1] & 0x06) != 0x02) return 0;  // sync, Layer III
    const unsigned int version = (h[1] >> 3) & 3;                                   // 3: MPEG-1, 2: MPEG-2, 0: 2.5
    const unsigned int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || rateIndex == 3) return 0;
    const unsigned int kbps = version == 3 ? kMpeg1Kbps[bitrateIndex] : kMpeg2Kbps[bitrateIndex];
    if (kbps == 0) return 0;
    const unsigned int rate = kMpeg1Rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    return (version == 3 ? 144000u : 72000u) * kbps / rate + padding;
}

// Where the last whole frame ends among the frames that begin at `start`
// and stop by `end` in the file `fd`; `start` when there is none.
long long EndOfWholeFrames(int fd, long long start, long long end) {
    long long at = start;
    unsigned char header[4];
    while (at + 4 <= end && pread(fd, header, 4, static_cast<off_t>(at)) == 4) {
        const unsigned int length = Mp3FrameLength(header);
        if (length == 0 || at + length > end) break;
        at += length;
    }
    return at;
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
    if (mMp3Damaged) return kTovanErrShortWrite;
    if (count == 0) return 0;
    // The stream is unbuffered, so a write that returns has reached the
    // file whole or in part, and the part is known.
    const size_t put = fwrite(bytes, 1, count, mMp3File);
    mMp3GoodEnd += static_cast<long long>(put);
    if (put == count) return 0;
    mFailedErrno = errno;
    // A frame cut off in the middle would be garbage in the stream, and any
    // frame after the gap would follow frames that are missing: the file
    // ends with the last whole frame that reached it (the encoder's output
    // does not end on frame boundaries).
    mMp3Damaged = true;
    clearerr(mMp3File);
    const long long end = EndOfWholeFrames(fileno(mMp3File), mMp3AudioStart, mMp3GoodEnd);
    if (ftruncate(fileno(mMp3File), static_cast<off_t>(end)) == 0) {
        mMp3GoodEnd = end;
        fseeko(mMp3File, static_cast<off_t>(end), SEEK_SET);
    }
    return kTovanErrShortWrite;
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
    mMp3GoodEnd = 0;
    mMp3AudioStart = 0;
    mMp3Damaged = false;
    // The name is reserved (the file exists, empty): opened for update
    // without erasing, so it stays the file this writer created.
    mMp3File = fopen(path, "r+b");
    if (mMp3File == nullptr) {
        mFailedErrno = errno;
        return kTovanErrOpen;
    }
    // Every write goes straight to the file (the buffering is ours, in whole
    // frames), so a full disk shows at the write that meets it, already at
    // the tag.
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
    if (tag == nullptr) {
        AbandonMp3File();
        return kTovanErrNoMemory;
    }
    size_t length = lame_get_id3v2_tag(mLame, tag, size);
    if (length > size)
        result = kTovanErrTagSize;
    else
        result = PutMp3Bytes(tag, length);
    mMp3AudioStart = mMp3GoodEnd;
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
    if (mMp3Damaged) return kTovanErrShortWrite;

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
    // The first failure is the one reported; the later steps still run so
    // that the file is finished and everything is released.
    int result = 0;
    // A file that received no sound (a stop right after the block that opened
    // it) would be only its tag, which players and tools refuse: it gets a
    // quarter of a second of silence (ten frames) so it is a playable MP3.
    if (!mMp3HasSound && !mMp3Damaged) {
        static const short kSilence[11520 * 2] = {};
        result = WriteMp3File(const_cast<short*>(kSilence), 11520);
    }
    if (mMp3Buffer != nullptr) {
        if (!mMp3Damaged) {
            int n = lame_encode_flush(mLame, mMp3Buffer + mMp3Pending,
                                      kMp3BufferSize - static_cast<int>(mMp3Pending));
            if (n > 0) mMp3Pending += static_cast<size_t>(n);
            // The frames encoded before a failed flush still go to the file.
            int flushed = FlushMp3Bytes(false);
            if (result == 0) result = n < 0 ? n : flushed;
        }
        free(mMp3Buffer);
        mMp3Buffer = nullptr;
    }
    // Rewrites the information frame over the first frame, after the tag:
    // this reads the stream back, hence the update mode. A damaged file
    // keeps LAME's blank first frame: a CBR stream plays and measures right
    // without the count, and the count would include the frames lost.
    if (!mMp3Damaged) lame_mp3_tags_fid(mLame, mMp3File);
    if ((fflush(mMp3File) != 0 || ferror(mMp3File)) && result == 0) result = kTovanErrShortWrite;
    if (fclose(mMp3File) != 0 && result == 0) result = kTovanErrShortWrite;
    if (mMp3Damaged && result == 0) result = kTovanErrShortWrite;
    int closed = lame_close(mLame);
    mMp3File = nullptr;
    mLame = nullptr;
    mMp3Damaged = false;
    return result != 0 ? result : closed;
}
