// The simulated world's own cost, against a baseline measured in the same run:
//   WorldSystemOutputVsLame  CPU per second of audio of the world on the
//                            system-output path as a system recording sets
//                            it up (the demo programme played to the
//                            loopback device "Tovan Audio Device", which is
//                            the default output; two procedures reading its
//                            input, as the capture and the play-through do;
//                            one procedure playing to "Built-in Output"),
//                            with procedures that do next to nothing, so
//                            what is measured is the world; against LAME
//                            alone encoding the same seconds of stereo PCM
//                            at 192 kbit/s. Target: ratio <= 0.018 (the
//                            world under 2 M instructions per audio second
//                            beside the encoder's ~112 M).
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>

namespace {

const double kRate = 44100;
const UInt32 kFrames = 512;

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

OSStatus ReadOneSample(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                       AudioBufferList*, const AudioTimeStamp*, void* sink) {
    *static_cast<volatile float*>(sink) = static_cast<const float*>(input->mBuffers[0].mData)[0];
    return 0;
}

OSStatus PlayOneSample(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                       AudioBufferList* output, const AudioTimeStamp*, void* sink) {
    static_cast<float*>(output->mBuffers[0].mData)[0] = *static_cast<volatile float*>(sink);
    return 0;
}

// The world's CPU for `seconds` of audio on the system-output path.
double WorldCpu(double seconds) {
    SimWorldReset();
    SimDeviceConfig out = SimDeviceConfigMake("Built-in Output", 0, 2);
    const AudioObjectID output = SimWorldAddDevice(&out);
    SimDeviceConfig loop = SimDeviceConfigMake("Tovan Audio Device", 2, 2);
    loop.loopback = 1;
    const AudioObjectID loopback = SimWorldAddDevice(&loop);
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof loopback, &loopback);
    SimSignal demo = {};
    demo.kind = kSimSignalDemo;
    SimWorldSetSystemSignal(&demo);

    float sink = 0;
    AudioDeviceIOProcID capture = nullptr, thruIn = nullptr, thruOut = nullptr;
    AudioDeviceCreateIOProcID(loopback, ReadOneSample, &sink, &capture);
    AudioDeviceCreateIOProcID(loopback, ReadOneSample, &sink, &thruIn);
    AudioDeviceCreateIOProcID(output, PlayOneSample, &sink, &thruOut);
    const double start = CpuSeconds();
    AudioDeviceStart(loopback, capture);
    AudioDeviceStart(loopback, thruIn);
    AudioDeviceStart(output, thruOut);
    SimWorldAdvance(static_cast<UInt64>(seconds * 1e9));
    AudioDeviceStop(loopback, capture);
    AudioDeviceStop(loopback, thruIn);
    AudioDeviceStop(output, thruOut);
    const double cpu = CpuSeconds() - start;
    SimWorldReset();
    return cpu;
}

// LAME alone encoding `seconds` of a stereo tone in 512-frame calls.
double LameCpu(double seconds) {
    const UInt64 blocks = static_cast<UInt64>(seconds * kRate / kFrames);
    std::vector<short> block(2 * kFrames);
    std::vector<unsigned char> out(263552);
    const double start = CpuSeconds();
    lame_global_flags* lame = lame_init();
    lame_set_num_channels(lame, 2);
    lame_set_in_samplerate(lame, 44100);
    lame_set_out_samplerate(lame, 44100);
    lame_set_VBR(lame, vbr_off);
    lame_set_brate(lame, 192);
    lame_set_mode(lame, STEREO);
    lame_init_params(lame);
    volatile size_t bytes = 0;
    for (UInt64 b = 0; b < blocks; ++b) {
        for (UInt32 i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(b * kFrames + i) / kRate;
            const short v = static_cast<short>(lrint(8000 * sin(2 * M_PI * 440 * t)));
            block[2 * i] = v;
            block[2 * i + 1] = v;
        }
        const int n = lame_encode_buffer_interleaved(lame, block.data(), kFrames, out.data(), int(out.size()));
        if (n > 0) bytes = bytes + n;
    }
    lame_encode_flush(lame, out.data(), int(out.size()));
    lame_close(lame);
    return CpuSeconds() - start;
}

void WorldSystemOutputVsLame(benchmark::State& state) {
    const double seconds = 20;
    std::vector<double> world, lame;
    for (auto _ : state) {
        world.push_back(WorldCpu(seconds));
        lame.push_back(LameCpu(seconds));
    }
    // The least of each: the other work of a busy machine only ever adds.
    const double bestWorld = *std::min_element(world.begin(), world.end());
    const double bestLame = *std::min_element(lame.begin(), lame.end());
    state.counters["world_cpu_ms_per_audio_s"] = bestWorld * 1000 / seconds;
    state.counters["lame_cpu_ms_per_audio_s"] = bestLame * 1000 / seconds;
    state.counters["ratio"] = bestWorld / bestLame;
}
BENCHMARK(WorldSystemOutputVsLame)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
