// The MP3 path of CTovanExtAudioFile: LAME encodes, a stdio stream opened for
// update ("w+b") receives the ID3v2 tag, the frames and, at the close, LAME's
// information frame rewritten over the first frame.
#include <stdarg.h>
#include <stdlib.h>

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
    if (count == 0) return 0;
    return fwrite(bytes, 1, count, mMp3File) == count ? 0 : kTovanErrShortWrite;
}

void CTovanExtAudioFile::AbandonMp3File() {
    if (mMp3File != nullptr) fclose(mMp3File);
    if (mLame != nullptr) lame_close(mLame);
    mMp3File = nullptr;
    mLame = nullptr;
}

int CTovanExtAudioFile::CreateMp3FIle(const char* path) {
    mMp3HasSound = false;
    mMp3File = fopen(path, "w+b");
    if (mMp3File == nullptr) return kTovanErrOpen;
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
    unsigned int done = 0;
    do {
        unsigned int chunk = frames - done < kMp3ChunkFrames ? frames - done : kMp3ChunkFrames;
        int n = lame_encode_buffer_interleaved(mLame, samples == nullptr ? nullptr : samples + done * channels,
                                               static_cast<int>(chunk), mMp3Buffer, kMp3BufferSize);
        mMp3Bytes = n;
        if (n < 0) return n;
        if (PutMp3Bytes(mMp3Buffer, static_cast<size_t>(n)) != 0) return kTovanErrShortWrite;
        done += chunk;
    } while (done < frames);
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
        int n = lame_encode_flush(mLame, mMp3Buffer, kMp3BufferSize);
        if (n > 0) written = PutMp3Bytes(mMp3Buffer, static_cast<size_t>(n));
        free(mMp3Buffer);
        mMp3Buffer = nullptr;
    }
    // Rewrites the information frame over the first frame, after the tag:
    // this reads the stream back, hence the update mode.
    lame_mp3_tags_fid(mLame, mMp3File);
    if (fflush(mMp3File) != 0 || ferror(mMp3File)) written = kTovanErrShortWrite;
    if (fclose(mMp3File) != 0) written = kTovanErrShortWrite;
    int result = lame_close(mLame);
    mMp3File = nullptr;
    mLame = nullptr;
    return written != 0 ? written : result;
}
