// The simulated world's own cost, against a baseline measured in the same run:
//   WorldSystemOutputVsLame  CPU per second of audio of the world on the
//                            system-output path as a system recording sets
//                            it up (the programme played to the loopback
//                            device "Tovan Audio Device", which is the
//                            default output; two procedures reading its
//                            input, as the capture and the play-through do;
//                            one procedure playing to "Built-in Output"),
//                            with procedures that do next to nothing, so
//                            what is measured is the world; against LAME
//                            alone encoding as many seconds of the same
//                            programme at 192 kbit/s. Target: ratio <= 0.018
//                            (the world under 2 M instructions per audio
//                            second beside the encoder's ~112 M; callgrind:
//                            SimDevice::RunCycle inclusive, less the signal's
//                            Render, per audio second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <SimWorld/SimWorld.h>

#include "bench/BenchSupport.h"

namespace {

using bench::CpuSeconds;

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
    const bench::SystemOutputWorld world = bench::MakeSystemOutputWorld();
    const AudioObjectID output = world.output, loopback = world.loopback;
    bench::SetDefaultOutput(loopback);
    // What applications play: the programme (what a signal costs to make is
    // the application's, not the world's).
    const SimSignal programme = bench::ProgrammeSignal();
    SimWorldSetSystemSignal(&programme);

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

void WorldSystemOutputVsLame(benchmark::State& state) {
    const double seconds = 20;
    const std::string folder = bench::MakeFolder();
    std::vector<double> world, lame;
    for (auto _ : state) {
        world.push_back(WorldCpu(seconds));
        lame.push_back(bench::LameAloneCpu(folder, seconds, 192));
    }
    bench::RemoveFolder(folder);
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
