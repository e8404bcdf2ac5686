// What the benchmarks of the capture, the recorder and the world share: a
// programme of sound that the simulated devices and the LAME baseline both
// take, LAME alone with the MP3 writer's settings, a CPU clock, a folder.
#ifndef KESTO_BENCH_BENCHSUPPORT_H
#define KESTO_BENCH_BENCHSUPPORT_H

#include <lame/lame.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>

namespace bench {

const Float64 kRate = 44100;
const UInt32 kFrames = 512;

// Process CPU seconds (every thread).
inline double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Ten seconds of stereo programme, looped: 7 seconds of a chord with a
// little noise under a slow envelope, then 3 seconds of digital silence.
// Every value is an exact 16-bit step, so the device's float input and the
// PCM the baseline encodes are the same sound.
struct Programme {
    static const UInt32 kLength = 10 * 44100;
    std::vector<float> frames;   // interleaved stereo
    std::vector<short> pcm;      // the same, 16-bit
    Programme() : frames(2 * kLength), pcm(2 * kLength) {
        unsigned seed = 12345;
        for (UInt32 i = 0; i < kLength; ++i) {
            const double t = i / kRate;
            double v = 0;
            if (t < 7.0) {
                const double envelope = 0.5 * (1 - cos(2 * M_PI * t / 7.0));
                seed = seed * 1103515245u + 12345u;
                const double noise = ((seed >> 16) & 0x7FFF) / 32768.0 - 0.5;
                v = envelope * (0.3 * sin(2 * M_PI * 220 * t) + 0.2 * sin(2 * M_PI * 277.2 * t) +
                                0.15 * sin(2 * M_PI * 329.6 * t) + 0.05 * noise);
            }
            for (int c = 0; c < 2; ++c) {
                const short s = static_cast<short>(lrint((c == 0 ? v : 0.9 * v) * 32767));
                pcm[2 * i + c] = s;
                frames[2 * i + c] = s / 32768.0f;
            }
        }
    }
    // Copies `count` stereo frames from frame `frameIndex` of the looped
    // programme: the pipeline's device and the baseline both take their
    // sound through this, so neither pays more than the other for it.
    template <typename Sample>
    static void CopyLooped(const std::vector<Sample>& from, UInt64 frameIndex, UInt32 count, Sample* out) {
        UInt64 f = frameIndex % kLength;
        while (count != 0) {
            const UInt32 run = static_cast<UInt32>(std::min<UInt64>(count, kLength - f));
            memcpy(out, from.data() + 2 * f, static_cast<size_t>(run) * 2 * sizeof(Sample));
            out += 2 * static_cast<size_t>(run);
            count -= run;
            f = 0;
        }
    }
    static void Proc(void* context, UInt64 frameIndex, Float64, UInt32 channels, UInt32 count, float* out) {
        const Programme* self = static_cast<const Programme*>(context);
        if (channels == 2) {
            CopyLooped(self->frames, frameIndex, count, out);
            return;
        }
        for (UInt32 i = 0; i < count; ++i) {
            const UInt64 f = (frameIndex + i) % kLength;
            for (UInt32 c = 0; c < channels; ++c) out[i * channels + c] = self->frames[2 * f + (c & 1)];
        }
    }
};

inline const Programme& TheProgramme() {
    static const Programme programme;
    return programme;
}

// The programme as a world signal: copied in runs, so making it costs next
// to nothing.
inline SimSignal ProgrammeSignal() {
    SimSignal signal = {};
    signal.kind = kSimSignalProcedure;
    signal.proc = &Programme::Proc;
    signal.context = const_cast<Programme*>(&TheProgramme());
    return signal;
}

// A world of its own with the two devices of a system-output recording: the
// system's output device and the loopback device.
struct SystemOutputWorld {
    AudioObjectID output;
    AudioObjectID loopback;
};
inline SystemOutputWorld MakeSystemOutputWorld() {
    SimWorldReset();
    SimDeviceConfig out = SimDeviceConfigMake("Built-in Output", 0, 2);
    SimDeviceConfig loop = SimDeviceConfigMake("Tovan Audio Device", 2, 2);
    loop.loopback = 1;
    SystemOutputWorld w;
    w.output = SimWorldAddDevice(&out);
    w.loopback = SimWorldAddDevice(&loop);
    return w;
}

// Makes `device` the system's default output.
inline void SetDefaultOutput(AudioObjectID device) {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof device, &device);
}

// A fresh folder of the benchmark's own; empty when none could be made (a
// recording into it then fails, and nothing else is touched).
inline std::string MakeFolder() {
    char pattern[] = "/tmp/kesto-bench-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

// Removes a folder MakeFolder made, and nothing else.
inline void RemoveFolder(const std::string& folder) {
    if (folder.rfind("/tmp/kesto-bench-", 0) != 0 || folder.find('\'') != std::string::npos) return;
    (void)!system(("rm -rf '" + folder + "'").c_str());
}

// LAME alone, set up as the MP3 writer sets it up, encoding `seconds` of
// the programme in 512-frame calls into a file at `kbps`.
inline double LameAloneCpu(const std::string& folder, double seconds, int kbps = 128) {
    const Programme& p = TheProgramme();
    const std::string path = folder + "/lame-alone.mp3";
    const double start = CpuSeconds();
    FILE* file = fopen(path.c_str(), "w+b");
    lame_global_flags* lame = lame_init();
    lame_set_error_protection(lame, 0);
    lame_set_num_channels(lame, 2);
    lame_set_in_samplerate(lame, 44100);
    lame_set_out_samplerate(lame, 44100);
    lame_set_disable_reservoir(lame, 0);
    lame_set_bWriteVbrTag(lame, 1);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, kbps);
    lame_set_mode(lame, STEREO);
    id3tag_init(lame);
    id3tag_add_v2(lame);
    lame_set_write_id3tag_automatic(lame, 0);
    lame_init_params(lame);
    unsigned char tag[4096];
    const size_t tagSize = lame_get_id3v2_tag(lame, tag, sizeof tag);
    fwrite(tag, 1, std::min(tagSize, sizeof tag), file);
    std::vector<unsigned char> out(263552);
    const UInt64 blocks = static_cast<UInt64>(seconds * kRate / kFrames);
    std::vector<short> block(2 * kFrames);
    for (UInt64 b = 0; b < blocks; ++b) {
        Programme::CopyLooped(p.pcm, b * kFrames, kFrames, block.data());
        const int n = lame_encode_buffer_interleaved(lame, block.data(), kFrames, out.data(), int(out.size()));
        if (n > 0) fwrite(out.data(), 1, n, file);
    }
    const int n = lame_encode_flush(lame, out.data(), int(out.size()));
    if (n > 0) fwrite(out.data(), 1, n, file);
    lame_mp3_tags_fid(lame, file);
    fclose(file);
    lame_close(lame);
    return CpuSeconds() - start;
}

}  // namespace bench

#endif
