#include "aac/M4aRemux.h"

#include <errno.h>
#include <fcntl.h>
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

const int kTargetBufferSize = 1 << 16;

// Where the standard file is written: an open descriptor in the file's own
// folder (so the final rename is atomic), unnamed where the file system can
// (a process killed while writing it leaves nothing behind), else under a
// hidden name reserved exclusively, so two closes never share one.
struct Target {
    int fd = -1;
    std::string name;  // empty while the target has no name
};

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string HiddenName(const std::string& path, const std::string& tail) {
    size_t slash = path.rfind('/');
    return FolderOf(path) + "/." + (slash == std::string::npos ? path : path.substr(slash + 1)) + tail;
}

// With the file's own permissions, which the rename hands on.
bool OpenTarget(const std::string& path, Target& target) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    target.fd = open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (target.fd < 0) {
        std::string pattern = HiddenName(path, ".XXXXXX");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        target.fd = mkstemp(buffer.data());
        if (target.fd < 0) return false;
        target.name = buffer.data();
    }
    return fchmod(target.fd, mode) == 0;
}

// On disk for good (a power cut after the rename must not find an empty
// file), then given the file's name in one step.
bool PublishTarget(const std::string& path, Target& target) {
    if (fsync(target.fd) != 0) return false;
    for (int attempt = 0; target.name.empty() && attempt < 100; ++attempt) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", target.fd);
        std::string name = HiddenName(path, "." + std::to_string(getpid()) + "-" + std::to_string(attempt));
        if (linkat(AT_FDCWD, link, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            target.name = name;
        else if (errno != EEXIST)
            return false;
    }
    if (target.name.empty() || rename(target.name.c_str(), path.c_str()) != 0) return false;
    target.name.clear();
    return true;
}

void CloseTarget(Target& target) {
    if (target.fd >= 0) close(target.fd);
    target.fd = -1;
    if (!target.name.empty()) remove(target.name.c_str());
    target.name.clear();
}

int WriteTarget(void* opaque, uint8_t* bytes, int size) {
    int fd = static_cast<Target*>(opaque)->fd;
    for (int done = 0; done < size;) {
        ssize_t n = write(fd, bytes + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? AVERROR(errno) : AVERROR(EIO);
        done += static_cast<int>(n);
    }
    return size;
}

int64_t SeekTarget(void* opaque, int64_t offset, int whence) {
    int fd = static_cast<Target*>(opaque)->fd;
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Copies every packet of `in`'s single audio stream into `out`, which writes
// through its own IO context: true when the standard file is complete.
bool CopyPackets(AVFormatContext* in, AVFormatContext* out, bool hasPackets, int64_t firstPts, int64_t endPts,
                 AVRational timeBase) {
    AVStream* source = in->streams[0];
    AVStream* target = avformat_new_stream(out, nullptr);
    if (target == nullptr || avcodec_parameters_copy(target->codecpar, source->codecpar) < 0) return false;
    target->codecpar->codec_tag = 0;
    target->time_base = source->time_base;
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
                int64_t left = av_rescale_q(endPts, timeBase, source->time_base) - held->pts;
                if (left > 0 && (held->duration <= 0 || left < held->duration)) held->duration = left;
            }
            av_packet_rescale_ts(held, source->time_base, target->time_base);
            held->stream_index = target->index;
            held->pos = -1;
            ok = av_write_frame(out, held) >= 0;
            av_packet_unref(held);
        }
        if (end) break;
        av_packet_move_ref(held, packet);
        holding = true;
    }
    av_packet_free(&held);
    av_packet_free(&packet);
    if (ok && av_write_trailer(out) < 0) ok = false;
    avio_flush(out->pb);
    return ok && out->pb->error >= 0;
}

}  // namespace

bool M4aRemux(const std::string& path, bool hasPackets, int64_t firstPts, int64_t endPts, AVRational timeBase) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return false;
    bool ok = in->nb_streams == 1 && in->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    Target target;
    if (ok) ok = OpenTarget(path, target);
    if (ok) {
        AVFormatContext* out = nullptr;
        unsigned char* buffer = nullptr;
        ok = avformat_alloc_output_context2(&out, nullptr, "ipod", nullptr) >= 0 && out != nullptr &&
             (buffer = static_cast<unsigned char*>(av_malloc(kTargetBufferSize))) != nullptr;
        if (ok) {
            out->pb = avio_alloc_context(buffer, kTargetBufferSize, 1, &target, nullptr, WriteTarget, SeekTarget);
            if (out->pb == nullptr) {
                av_free(buffer);
                ok = false;
            } else {
                out->flags |= AVFMT_FLAG_CUSTOM_IO;
                ok = CopyPackets(in, out, hasPackets, firstPts, endPts, timeBase);
            }
        }
        if (out != nullptr) {
            if (out->pb != nullptr) {
                av_freep(&out->pb->buffer);
                avio_context_free(&out->pb);
            }
            avformat_free_context(out);
        }
        if (ok) ok = PublishTarget(path, target);
    }
    CloseTarget(target);
    avformat_close_input(&in);
    return ok;
}
