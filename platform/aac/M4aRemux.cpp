/*
 * Rewrites a fragmented M4A file as a standard one without encoding the sound again. M4aRemux
 * opens the file, has ReserveTemporary create an empty file beside it, and lets CopyPackets move
 * the packets there with corrected times. Only a copy that was written and closed without error is
 * renamed over the original; after a failure the temporary file is removed and the original stays.
 */
#include "aac/M4aRemux.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// A name in the file's own folder (so the rename is atomic), hidden, and
// reserved exclusively so that two closes never share one; with the file's
// own permissions, which the rename hands on.
bool ReserveTemporary(const std::string& path, std::string& temporary) {
    // The file must already exist: its mode is needed for the temporary one.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<char> pattern(folder.begin(), folder.end());
    // "/a/b.m4a" gives the pattern "/a/.b.m4a.XXXXXX", and a bare "b.m4a" gives "./.b.m4a.XXXXXX".
    // mkstemp writes the letters it chose over the X's, hence the writable buffer.
    std::string tail = "/." + name + ".XXXXXX";
    pattern.insert(pattern.end(), tail.begin(), tail.end());
    pattern.push_back('\0');
    int fd = mkstemp(pattern.data());
    if (fd < 0) return false;
    // mkstemp creates the file for its owner alone, so without this the rename would narrow the
    // recording's permissions.
    bool ok = fchmod(fd, st.st_mode & 07777) == 0;
    // Only the name is needed from here on: CopyPackets opens the file again through FFmpeg.
    close(fd);
    if (!ok) {
        remove(pattern.data());
        return false;
    }
    temporary = pattern.data();
    return true;
}

// Copies every packet of `in`'s single audio stream into `out` at
// `temporary`: true when the standard file is complete on disk.
bool CopyPackets(AVFormatContext* in, AVFormatContext* out, const std::string& temporary, bool hasPackets,
                 int64_t firstPts, int64_t endPts, AVRational timeBase) {
    AVStream* source = in->streams[0];
    AVStream* target = avformat_new_stream(out, nullptr);
    if (target == nullptr || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0) return false;
    // Zero lets the muxer choose the tag that suits its own container.
    target->codecpar->codec_tag = 0;
    // This is only a request: avformat_write_header may set another time base, which is why the
    // packets are rescaled before they are written.
    target->time_base = source->time_base;
    if (avio_open(&out->pb, temporary.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    bool ok = avformat_write_header(out, nullptr) >= 0;
    AVPacket* packet = av_packet_alloc();
    AVPacket* held = av_packet_alloc();  // one packet behind, so the last can be told apart
    if (packet == nullptr || held == nullptr) ok = false;
    int64_t shift = 0;
    bool first = true, holding = false;
    while (ok) {
        int r = av_read_frame(in, packet);
        if (r < 0 && r != AVERROR_EOF) {
            ok = false;
            break;
        }
        bool end = r == AVERROR_EOF;
        if (!end && packet->stream_index != 0) {
            av_packet_unref(packet);
            continue;
        }
        if (!end) {
            // The first packet fixes one shift for the whole file. If it reads 0 and firstPts is
            // -1024 in the same time base, the shift is -1024 and each later packet moves by as
            // much, so the spacing is kept.
            if (first && hasPackets && packet->pts != AV_NOPTS_VALUE)
                shift = av_rescale_q(firstPts, timeBase, source->time_base) - packet->pts;
            first = false;
            if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
            if (packet->dts != AV_NOPTS_VALUE) packet->dts += shift;
        }
        if (holding) {
            // The fragments keep no duration for the last packet: the sound
            // ends where the encoder was given its last sample.
            if (end && hasPackets && held->pts != AV_NOPTS_VALUE) {
                // With endPts 2500 and a last packet at 2048, 452 units are left, so a duration of
                // 1024 becomes 452. A known duration is only ever shortened.
                int64_t left = av_rescale_q(endPts, timeBase, source->time_base) - held->pts;
                if (left > 0 && (held->duration <= 0 || left < held->duration)) held->duration = left;
            }
            av_packet_rescale_ts(held, source->time_base, target->time_base);
            held->stream_index = target->index;
            // The byte position belonged to the input file and means nothing in the new one.
            held->pos = -1;
            // av_write_frame leaves the packet with the caller, so it is released here whether or
            // not the write succeeded.
            ok = av_write_frame(out, held) >= 0;
            av_packet_unref(held);
        }
        if (end) break;
        av_packet_move_ref(held, packet);
        holding = true;
    }
    av_packet_free(&held);
    av_packet_free(&packet);
    // Output is buffered, so a full disk may show only in the trailer, in pb->error or at the
    // close. All three must pass before the caller may rename.
    if (ok && av_write_trailer(out) < 0) ok = false;
    if (out->pb->error < 0) ok = false;
    if (avio_closep(&out->pb) < 0) ok = false;
    return ok;
}

}  // namespace

bool M4aRemux(const std::string& path, bool hasPackets, int64_t firstPts, int64_t endPts, AVRational timeBase) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = in->nb_streams == 1 && in->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    std::string temporary;
    if (ok) ok = ReserveTemporary(path, temporary);
    if (ok) {
        AVFormatContext* out = nullptr;
        ok = avformat_alloc_output_context2(&out, nullptr, "ipod", temporary.c_str()) >= 0 && out != nullptr &&
             CopyPackets(in, out, temporary, hasPackets, firstPts, endPts, timeBase);
        if (out != nullptr) {
            if (out->pb != nullptr) avio_closep(&out->pb);
            avformat_free_context(out);
        }
        // The input is still open here; on POSIX systems the rename replaces the name and leaves
        // the open file readable until it is closed.
        if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
        if (!ok) remove(temporary.c_str());
    }
    avformat_close_input(&in);
    return ok;
}
