/*
 * Opens a sound file with libsndfile first and turns to AvAudioReader only when that fails.
 * Whether mFile is set records the outcome, and Read picks its reader by it, while channels and
 * rate are copied out of whichever reader opened the file. Measure runs the same path on a source
 * of its own, reading to the end.
 */
#include "host/FrameSource.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

FrameSource::FrameSource() : mFile(nullptr), mChannels(0), mRate(0) {}

FrameSource::~FrameSource() {
    if (mFile != nullptr) sf_close(mFile);
}

bool FrameSource::Open(const char* path, std::string* error) {
    SF_INFO info;
    // For reading, libsndfile expects the format field to be 0 on entry.
    memset(&info, 0, sizeof info);
    mFile = sf_open(path, SFM_READ, &info);
    if (mFile != nullptr) {
        mChannels = info.channels;
        mRate = info.samplerate;
        return true;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        *error = strerror(errno);
        return false;
    }
    // Only regular files are judged by size, since a pipe also reports 0.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        *error = "the file is empty";
        return false;
    }
    std::string sndfileSays = sf_strerror(nullptr);
    std::string avSays;
    if (!mAv.Open(path, &avSays)) {
        *error = avSays + " (libsndfile: " + sndfileSays + ")";
        return false;
    }
    mChannels = mAv.Channels();
    mRate = mAv.Rate();
    return true;
}

int FrameSource::Channels() const { return std::max(mChannels, 1); }

double FrameSource::Rate() const { return mRate > 0 ? mRate : 44100; }

long FrameSource::Read(short* out, long frames) {
    if (mFile != nullptr) return static_cast<long>(sf_readf_short(mFile, out, frames));
    return mAv.Read(out, frames);
}

bool FrameSource::Measure(const char* path, double* seconds, uint16_t peak[2], std::string* error) {
    FrameSource source;
    if (!source.Open(path, error)) return false;
    const int channels = source.Channels();
    const long kFrames = 4096;
    std::vector<short> buffer(static_cast<size_t>(kFrames * channels));
    long done = 0;
    peak[0] = peak[1] = 0;
    for (long n; (n = source.Read(buffer.data(), kFrames)) > 0; done += n) {
        for (long i = 0; i < n * channels; ++i) {
            int v = buffer[static_cast<size_t>(i)];
            // Negated as an int, -32768 gives 32768, which fits uint16_t but not short.
            uint16_t a = static_cast<uint16_t>(v < 0 ? -v : v);
            // With three channels, sample 3 counts as left, samples 4 and 5 as right.
            int side = channels == 1 || i % channels == 0 ? 0 : 1;
            peak[side] = std::max(peak[side], a);
        }
    }
    if (channels == 1) peak[1] = peak[0];
    *seconds = done / source.Rate();
    return true;
}
