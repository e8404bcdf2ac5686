/*
 * Decodes the sound of a media file into interleaved 16-bit samples, through FFmpeg functions
 * looked up at run time in a table that the readers share. Open picks the audio stream and
 * prepares its decoder; it must return true before Read is called. Read asks Decode for more until
 * it has the samples wanted or the stream ends, and copies them out of mPending, where mPendingAt
 * marks the first sample not yet handed out. The FFmpeg objects stay in the reader as void
 * pointers, are cast back where they are used, and are freed by the destructor.
 */
#include "host/AvAudioReader.h"

#include <dlfcn.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace {

// Two macros are needed because # takes its argument unexpanded: passing through KESTO_SONAME
// first turns a macro such as LIBAVUTIL_VERSION_MAJOR into its number, so that major N gives
// "libavutil.so.N".
#define KESTO_TEXT(x) #x
#define KESTO_SONAME(name, major) "lib" name ".so." KESTO_TEXT(major)

// The functions used, resolved from the libraries whose headers we were
// built with (their major versions are in the names).
struct AvLibrary {
    decltype(&avformat_open_input) openInput;
    decltype(&avformat_find_stream_info) findStreamInfo;
    decltype(&av_find_best_stream) findBestStream;
    decltype(&avformat_close_input) closeInput;
    decltype(&av_read_frame) readFrame;
    decltype(&avcodec_alloc_context3) allocContext;
    decltype(&avcodec_parameters_to_context) parametersToContext;
    decltype(&avcodec_open2) open;
    decltype(&avcodec_free_context) freeContext;
    decltype(&avcodec_send_packet) sendPacket;
    decltype(&avcodec_receive_frame) receiveFrame;
    decltype(&av_packet_alloc) packetAlloc;
    decltype(&av_packet_free) packetFree;
    decltype(&av_packet_unref) packetUnref;
    decltype(&av_frame_alloc) frameAlloc;
    decltype(&av_frame_free) frameFree;
    decltype(&av_log_set_level) logSetLevel;
    std::string error;  // empty when every function was found
};

template <typename F>
bool Resolve(void* lib, const char* name, F& fn, std::string& error) {
    // A library that failed to load must not reach dlsym: on Linux a null handle means
    // RTLD_DEFAULT and would search whatever else the process has loaded.
    fn = lib != nullptr ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    // The first failure is the one kept, so the reason a library did not load is not replaced by
    // the missing functions that follow from it.
    if (fn == nullptr && error.empty()) error = std::string("FFmpeg has no function ") + name;
    return fn != nullptr;
}

// Loaded once for the process, and kept (the libraries stay mapped).
const AvLibrary& Library() {
    static AvLibrary lib;
    static std::once_flag once;
    // Threads that arrive during the loading wait here, so none sees a half-filled table. A
    // failure is kept too: the loading is not tried again.
    std::call_once(once, [] {
        const char* names[] = {KESTO_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
                               KESTO_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
                               KESTO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)};
        void* handles[3];
        for (int i = 0; i < 3; ++i) {
            // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in
            // the middle of decoding.
            handles[i] = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
            if (handles[i] == nullptr && lib.error.empty())
                lib.error = std::string("cannot load ") + names[i] + ": " + dlerror();
        }
        void* util = handles[0];
        void* codec = handles[1];
        void* format = handles[2];
        std::string& e = lib.error;
        Resolve(format, "avformat_open_input", lib.openInput, e);
        Resolve(format, "avformat_find_stream_info", lib.findStreamInfo, e);
        Resolve(format, "av_find_best_stream", lib.findBestStream, e);
        Resolve(format, "avformat_close_input", lib.closeInput, e);
        Resolve(format, "av_read_frame", lib.readFrame, e);
        Resolve(codec, "avcodec_alloc_context3", lib.allocContext, e);
        Resolve(codec, "avcodec_parameters_to_context", lib.parametersToContext, e);
        Resolve(codec, "avcodec_open2", lib.open, e);
        Resolve(codec, "avcodec_free_context", lib.freeContext, e);
        Resolve(codec, "avcodec_send_packet", lib.sendPacket, e);
        Resolve(codec, "avcodec_receive_frame", lib.receiveFrame, e);
        Resolve(codec, "av_packet_alloc", lib.packetAlloc, e);
        Resolve(codec, "av_packet_free", lib.packetFree, e);
        Resolve(codec, "av_packet_unref", lib.packetUnref, e);
        Resolve(util, "av_frame_alloc", lib.frameAlloc, e);
        Resolve(util, "av_frame_free", lib.frameFree, e);
        // FFmpeg's own lines ("[mp3 @ 0x...] Failed to read frame size")
        // would come between the command's words: the reader says what failed.
        if (Resolve(util, "av_log_set_level", lib.logSetLevel, e)) lib.logSetLevel(AV_LOG_QUIET);
    });
    return lib;
}

// Sample `i` of channel `c` of a decoded frame, as a value from -1 to 1.
double SampleAt(const AVFrame* f, int c, int i, int channels) {
    AVSampleFormat format = static_cast<AVSampleFormat>(f->format);
    bool planar = format >= AV_SAMPLE_FMT_U8P && format <= AV_SAMPLE_FMT_DBLP;
    // The planar formats follow the packed ones in the same order, so one subtraction maps them:
    // FLTP is 8, U8P is 5, and 8 - 5 = 3 is FLT.
    AVSampleFormat packed = planar ? static_cast<AVSampleFormat>(format - AV_SAMPLE_FMT_U8P) : format;
    // Planar frames have one plane per channel, packed ones a single plane. extended_data also
    // reaches channels beyond the fixed size of the frame's data array.
    const uint8_t* plane = f->extended_data[planar ? c : 0];
    // In a packed stereo frame, sample 3 of channel 1 is at 3 * 2 + 1 = 7; in a planar one it is
    // at 3 of plane 1.
    size_t at = planar ? static_cast<size_t>(i) : static_cast<size_t>(i) * channels + c;
    switch (packed) {
    // Unsigned bytes have their silence at 128: 0 becomes -1 and 255 becomes 127 / 128.
    case AV_SAMPLE_FMT_U8: return (plane[at] - 128) / 128.0;
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(plane)[at] / 32768.0;
    case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t*>(plane)[at] / 2147483648.0;
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(plane)[at];
    case AV_SAMPLE_FMT_DBL: return reinterpret_cast<const double*>(plane)[at];
    default: return 0;
    }
}

short ToShort(double v) {
    double s = round(v * 32768.0);
    return static_cast<short>(std::min(32767.0, std::max(-32768.0, s)));
}

}  // namespace

AvAudioReader::AvAudioReader()
    : mFormat(nullptr), mCodec(nullptr), mPacket(nullptr), mFrame(nullptr), mStream(-1), mChannels(0), mRate(0),
      mDraining(false), mPendingAt(0) {}

AvAudioReader::~AvAudioReader() {
    // Open sets mFormat before the other pointers, so null here means there is nothing to free,
    // and FFmpeg is not loaded just to find that out.
    if (mFormat == nullptr) return;
    const AvLibrary& av = Library();
    AVFrame* frame = static_cast<AVFrame*>(mFrame);
    AVPacket* packet = static_cast<AVPacket*>(mPacket);
    AVCodecContext* codec = static_cast<AVCodecContext*>(mCodec);
    AVFormatContext* format = static_cast<AVFormatContext*>(mFormat);
    // These functions accept a pointer to null, so a reader whose Open failed halfway is released
    // the same way.
    av.frameFree(&frame);
    av.packetFree(&packet);
    av.freeContext(&codec);
    av.closeInput(&format);
}

// On failure, whatever was already made stays in the members for the destructor, so the error
// paths free nothing. Call it once per reader: it stores new objects without releasing earlier
// ones.
bool AvAudioReader::Open(const char* path, std::string* error) {
    const AvLibrary& av = Library();
    if (!av.error.empty()) {
        *error = av.error;
        return false;
    }
    AVFormatContext* format = nullptr;
    if (av.openInput(&format, path, nullptr, nullptr) != 0) {
        *error = "FFmpeg cannot open it";
        return false;
    }
    mFormat = format;
    mPacket = av.packetAlloc();
    mFrame = av.frameAlloc();
    const AVCodec* decoder = nullptr;
    // Some containers reveal the stream's parameters only in their packets, so FFmpeg reads ahead
    // first. The two -1 ask for no particular stream and no related one: FFmpeg chooses what it
    // rates best, which need not be the first.
    if (av.findStreamInfo(format, nullptr) < 0 ||
        (mStream = av.findBestStream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0)) < 0 || decoder == nullptr) {
        *error = "it holds no sound that FFmpeg can decode";
        return false;
    }
    AVCodecContext* codec = av.allocContext(decoder);
    mCodec = codec;
    if (codec == nullptr || mPacket == nullptr || mFrame == nullptr ||
        av.parametersToContext(codec, format->streams[mStream]->codecpar) < 0 || av.open(codec, decoder, nullptr) < 0) {
        *error = "FFmpeg cannot decode its sound";
        return false;
    }
    // At least 1, since Read divides by it.
    mChannels = std::max(codec->ch_layout.nb_channels, 1);
    mRate = codec->sample_rate;
    return true;
}

// Appends one decoded frame to mPending. It asks the decoder first and feeds it a packet when it
// has nothing to give, because one packet may yield several frames or none.
bool AvAudioReader::Decode() {
    const AvLibrary& av = Library();
    AVFormatContext* format = static_cast<AVFormatContext*>(mFormat);
    AVCodecContext* codec = static_cast<AVCodecContext*>(mCodec);
    AVPacket* packet = static_cast<AVPacket*>(mPacket);
    AVFrame* frame = static_cast<AVFrame*>(mFrame);
    for (;;) {
        int got = av.receiveFrame(codec, frame);
        if (got == 0) {
            // Drops the samples already handed out before appending, so the buffer does not grow
            // with the length of the file.
            mPending.erase(mPending.begin(), mPending.begin() + static_cast<long>(mPendingAt));
            mPendingAt = 0;
            // The output keeps the channel count found by Open: a mono frame with samples 5 and 6
            // in a stereo reader becomes 5, 0, 6, 0.
            int channels = std::min(mChannels, std::max(frame->ch_layout.nb_channels, 1));
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < mChannels; ++c)
                    mPending.push_back(c < channels ? ToShort(SampleAt(frame, c, i, channels)) : 0);
            return true;
        }
        // Once draining, no packets are left to send, so anything but a frame ends the sound.
        if (got != AVERROR(EAGAIN) || mDraining) return false;
        // The decoder wants more: the next packet of the stream, or the end.
        int read;
        while ((read = av.readFrame(format, packet)) == 0 && packet->stream_index != mStream) av.packetUnref(packet);
        // The end of the file and a read error are treated alike. The null packet tells the
        // decoder that no more input comes, and the loop then collects the frames it was still
        // holding back.
        if (read != 0) {
            mDraining = true;
            av.sendPacket(codec, nullptr);
            continue;
        }
        av.sendPacket(codec, packet);
        // The decoder keeps its own reference to the data, so ours is dropped before the packet is
        // used again.
        av.packetUnref(packet);
    }
}

long AvAudioReader::Read(short* out, long frames) {
    if (mCodec == nullptr || frames <= 0) return 0;
    // Counts samples, not frames: 1024 stereo frames are 2048 samples.
    size_t wanted = static_cast<size_t>(frames) * mChannels;
    while (mPending.size() - mPendingAt < wanted && Decode()) {
    }
    size_t n = std::min(wanted, mPending.size() - mPendingAt);
    // Hands out whole frames only, so the channels stay in step from one call to the next.
    n -= n % static_cast<size_t>(mChannels);
    memcpy(out, mPending.data() + mPendingAt, n * sizeof(short));
    mPendingAt += n;
    return static_cast<long>(n / mChannels);
}
