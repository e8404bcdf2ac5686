/*
 * Encodes interleaved 16-bit samples to AAC and writes them as a fragmented M4A file, which Finish
 * then has rewritten as a standard one. Write gathers samples in mFrame; a full frame goes through
 * SendFrame to the encoder, Drain collects the packets that come out, and WritePacket hands them
 * to the muxer. Open must succeed before Write or Finish. mFill counts the samples waiting in the
 * frame, mPts those already sent, and mWholeBytes marks the file length up to which writing
 * succeeded, where Finish cuts the file after a failure.
 */
#include "aac/M4aWriter.h"

#include <unistd.h>

#include <mutex>

#include <AudioToolbox/AudioToolbox.h>

#include "aac/M4aRemux.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

namespace {

// FFmpeg logs to stderr by default; the library's callers never asked for it.
void SilenceFFmpeg() {
    // The log level is global to the process, so it is set once even when several writers open on
    // different threads.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// A fragment about every second: what a killed recording loses at most.
const char* const kFragmentMicroseconds = "1000000";

}  // namespace

M4aWriter::M4aWriter()
    : mFormat(nullptr),
      mCodec(nullptr),
      mStream(nullptr),
      mFrame(nullptr),
      mPacket(nullptr),
      mChannels(0),
      mFrameSize(0),
      mFill(0),
      mPts(0),
      mFirstPts(0),
      mHasPackets(false),
      mWholeBytes(0),
      mFailed(false),
      mOpen(false) {}

M4aWriter::~M4aWriter() { Release(); }

// Can be called in any state and more than once: the pointers are null or valid, and each is null
// afterwards. It writes no trailer, so a file dropped here ends with the fragments it has. mStream
// belongs to mFormat and is only cleared.
void M4aWriter::Release() {
    if (mFormat != nullptr) {
        if (mOpen) avio_closep(&mFormat->pb);
        avformat_free_context(mFormat);
        mFormat = nullptr;
    }
    mOpen = false;
    mStream = nullptr;
    avcodec_free_context(&mCodec);
    av_frame_free(&mFrame);
    av_packet_free(&mPacket);
}

bool M4aWriter::SupportsRate(int sampleRate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return false;
    // An encoder without a list states no limits; a list ends with 0.
    if (codec->supported_samplerates == nullptr) return sampleRate > 0;
    for (const int* rate = codec->supported_samplerates; *rate != 0; ++rate)
        if (*rate == sampleRate) return true;
    return false;
}

OSStatus M4aWriter::Open(const char* path, int sampleRate, int channels) {
    SilenceFFmpeg();
    // Opening again drops whatever an earlier Open left behind, so one object can write several
    // files in turn.
    Release();
    mPath = path;
    mChannels = channels;
    mFill = 0;
    mPts = 0;
    mFirstPts = 0;
    mHasPackets = false;
    mWholeBytes = 0;
    mFailed = false;

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return kAudioFileUnsupportedDataFormatError;
    if (avformat_alloc_output_context2(&mFormat, nullptr, "ipod", path) < 0 || mFormat == nullptr)
        return kAudioFileUnsupportedFileTypeError;

    mCodec = avcodec_alloc_context3(codec);
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (mCodec == nullptr || mFrame == nullptr || mPacket == nullptr) {
        Release();
        return kAudioFileUnspecifiedError;
    }
    mCodec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    mCodec->sample_rate = sampleRate;
    av_channel_layout_default(&mCodec->ch_layout, channels);
    mCodec->profile = FF_PROFILE_AAC_LOW;
    // Times count samples per channel: at 44100 Hz a pts of 44100 is one second.
    mCodec->time_base = AVRational{1, sampleRate};
    // Must be set before avcodec_open2. The encoder then puts its configuration in the codec's
    // extradata, which is copied to the stream below and ends up in the file's header.
    if (mFormat->oformat->flags & AVFMT_GLOBALHEADER) mCodec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(mCodec, codec, nullptr) < 0) {
        Release();
        return kAudioFileUnsupportedDataFormatError;
    }
    mFrameSize = mCodec->frame_size > 0 ? mCodec->frame_size : 1024;

    mFrame->format = AV_SAMPLE_FMT_FLTP;
    mFrame->sample_rate = sampleRate;
    // av_frame_get_buffer sizes the buffers from format, layout and nb_samples, so all three are
    // set before it is called.
    mFrame->nb_samples = mFrameSize;
    if (av_channel_layout_copy(&mFrame->ch_layout, &mCodec->ch_layout) < 0 || av_frame_get_buffer(mFrame, 0) < 0) {
        Release();
        return kAudioFileUnspecifiedError;
    }

    mStream = avformat_new_stream(mFormat, nullptr);
    if (mStream == nullptr || avcodec_parameters_from_context(mStream->codecpar, mCodec) < 0) {
        Release();
        return kAudioFileUnspecifiedError;
    }
    mStream->time_base = mCodec->time_base;

    if (avio_open(&mFormat->pb, path, AVIO_FLAG_WRITE) < 0) {
        Release();
        return kAudioFilePermissionsError;
    }
    // From here on Release has to close the file as well; before this there is none to close.
    mOpen = true;
    // Each fragment reaches the disk as soon as it is complete.
    mFormat->flush_packets = 1;
    AVDictionary* options = nullptr;
    // The header is written at once and describes no samples; each fragment brings its own index.
    // That makes the file playable without a trailer.
    av_dict_set(&options, "movflags", "+empty_moov", 0);
    av_dict_set(&options, "frag_duration", kFragmentMicroseconds, 0);
    int r = avformat_write_header(mFormat, &options);
    av_dict_free(&options);
    if (r < 0) {
        Release();
        return kAudioFileUnspecifiedError;
    }
    avio_flush(mFormat->pb);
    // Write errors are kept in the buffer's state, so the flush comes first and the check after
    // it.
    if (mFormat->pb->error < 0) {
        Release();
        return kAudioFileUnspecifiedError;
    }
    // At this point the header alone is whole: if the first fragment fails, the file is cut back
    // to this length.
    mWholeBytes = avio_tell(mFormat->pb);
    return 0;
}

OSStatus M4aWriter::WritePacket() {
    av_packet_rescale_ts(mPacket, mCodec->time_base, mStream->time_base);
    mPacket->stream_index = mStream->index;
    // The first packet may lie before 0 because of the encoder's delay. Its time is kept for
    // M4aRemux, since the fragments do not hold it.
    if (!mHasPackets) {
        mFirstPts = mPacket->pts;
        mHasPackets = true;
    }
    int r = av_interleaved_write_frame(mFormat, mPacket);  // takes the packet's data
    if (r < 0 || mFormat->pb->error < 0) return kAudioFileUnspecifiedError;
    // The packet went out flushed: whatever the file holds now is whole.
    mWholeBytes = avio_tell(mFormat->pb);
    return 0;
}

// Takes packets until the encoder has no more to give. EAGAIN means it wants another frame first,
// and EOF that it is empty after the closing null frame; both are normal ends.
OSStatus M4aWriter::Drain() {
    for (;;) {
        int r = avcodec_receive_packet(mCodec, mPacket);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return kAudioFileUnspecifiedError;
        OSStatus status = WritePacket();
        if (status != 0) return status;
    }
}

// Sends the mFill samples gathered so far. For 2500 samples in frames of 1024 the times are 0,
// 1024 and 2048, the last frame holds 452, and mPts ends at 2500. Only the last frame may be
// short, and it is not made ready for reuse.
OSStatus M4aWriter::SendFrame(bool last) {
    mFrame->nb_samples = mFill;
    mFrame->pts = mPts;
    mPts += mFill;
    mFill = 0;
    OSStatus status = avcodec_send_frame(mCodec, mFrame) < 0 ? kAudioFileUnspecifiedError : Drain();
    if (last) return status;
    // Whatever happened, the frame is whole and ours again for the next
    // samples (the encoder may still hold a reference to its buffers).
    mFrame->nb_samples = mFrameSize;
    if (av_frame_make_writable(mFrame) < 0 && status == 0) status = kAudioFileUnspecifiedError;
    return status;
}

// Takes any number of frames and leaves what does not fill an encoder frame for the next call or
// for Finish.
OSStatus M4aWriter::Write(const SInt16* samples, UInt32 frames) {
    if (!mOpen) return kAudioFileNotOpenError;
    if (mFailed) return kAudioFileUnspecifiedError;
    // Maps -32768 to -1.0 and 32767 to just below 1.0, the range of the encoder's float samples.
    const float scale = 1.0f / 32768.0f;
    UInt32 done = 0;
    while (done < frames) {
        int room = mFrameSize - mFill;
        // With a frame size of 1024, 1000 samples waiting and 100 given, 24 complete the frame and
        // are sent; the next turn stores the other 76.
        int take = frames - done < static_cast<UInt32>(room) ? static_cast<int>(frames - done) : room;
        const SInt16* in = samples + static_cast<size_t>(done) * mChannels;
        for (int c = 0; c < mChannels; ++c) {
            // The encoder takes one plane per channel, so interleaved samples are spread out here,
            // behind those already waiting.
            float* out = reinterpret_cast<float*>(mFrame->extended_data[c]) + mFill;
            for (int i = 0; i < take; ++i) out[i] = in[static_cast<size_t>(i) * mChannels + c] * scale;
        }
        mFill += take;
        done += static_cast<UInt32>(take);
        if (mFill == mFrameSize) {
            OSStatus status = SendFrame(false);
            if (status != 0) {
                // The failure is remembered: later calls are refused, and Finish skips the encoder
                // and the trailer and cuts the file back.
                mFailed = true;
                return status;
            }
        }
    }
    return 0;
}

// Each step runs only if those before it succeeded, but the file is closed in any case. The order
// matters: the partial frame, then the end signal, then the remaining packets, then the trailer.
OSStatus M4aWriter::Finish() {
    if (!mOpen) return kAudioFileNotOpenError;
    OSStatus status = mFailed ? kAudioFileUnspecifiedError : 0;
    if (status == 0 && mFill > 0) status = SendFrame(true);
    // A null frame tells the encoder that no more sound follows, so it gives out the packets it
    // still holds back.
    if (status == 0 && avcodec_send_frame(mCodec, nullptr) < 0) status = kAudioFileUnspecifiedError;
    if (status == 0) status = Drain();
    if (status == 0 && (av_write_trailer(mFormat) < 0 || mFormat->pb->error < 0)) status = kAudioFileUnspecifiedError;
    if (avio_closep(&mFormat->pb) < 0 && status == 0) status = kAudioFileUnspecifiedError;
    mOpen = false;
    // Copied now because Release frees the stream and the codec, while M4aRemux needs the times
    // after the file is closed.
    AVRational timeBase = mStream->time_base;
    // After a failure this can lie past the packets that were kept; M4aRemux does not lengthen a
    // packet's known duration to reach it.
    int64_t endPts = av_rescale_q(mPts, mCodec->time_base, timeBase);
    Release();
    // A write that failed part way leaves a fragment cut short: without it
    // the file plays to the end of the fragment before.
    if (status != 0 && truncate(mPath.c_str(), mWholeBytes) != 0) return status;
    // The fragmented file is whole now: a standard file in its place is
    // better for players, but not needed to keep the sound.
    M4aRemux(mPath, mHasPackets, mFirstPts, endPts, timeBase);
    // The status tells how the writing went: a failed recording stays an error even when its
    // shortened file was turned into a standard one.
    return status;
}
