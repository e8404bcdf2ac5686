// files_recorder_kill_child FOLDER EXT MOMENT REPORT_FD: records the
// microphone of a stepped world into FOLDER as EXT with silence splitting and
// dies by SIGKILL from its own event callback at MOMENT (0: the first file
// created, 1: its 100th block written, 2: it closed at the split, 3: the
// second file created). Writes 'c' for each file created, 'b' for each block
// written to an open file and 'x' for each file closed to REPORT_FD. Exit
// status: 2 bad arguments, 3 the recording did not start, 4 the moment never
// came.
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <SimWorld/SimWorld.h>

#include "recorder/kesto.h"

namespace {

// 3 s of a 440 Hz tone, 2 s of silence, then the tone again.
void ToneWithPause(void*, UInt64 frameIndex, Float64 rate, UInt32 channels, UInt32 frames, float* out) {
    for (UInt32 i = 0; i < frames; ++i) {
        double t = (frameIndex + i) / rate;
        bool sound = t < 3 || t >= 5;
        float v = sound ? static_cast<float>(0.5 * sin(2 * M_PI * 440 * t)) : 0.0f;
        for (UInt32 c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
}

struct KillSwitch {
    int moment;
    int report;
    int created = 0, blocks = 0;
};

int KillingCallback(int32_t event, int32_t, void*, void* userData) {
    KillSwitch& k = *static_cast<KillSwitch*>(userData);
    char tag = event == kAudioDevEventFileCreated ? 'c'
               : event == kAudioDevEventAudioData ? 'b'
               : event == kAudioDevEventFileClosed ? 'x'
                                                   : 0;
    if (tag != 0 && write(k.report, &tag, 1) != 1) _exit(5);
    if (event == kAudioDevEventFileCreated) ++k.created;
    if (event == kAudioDevEventAudioData && k.created > 0) ++k.blocks;
    bool now = (k.moment == 0 && event == kAudioDevEventFileCreated) || (k.moment == 1 && k.blocks == 100) ||
               (k.moment == 2 && event == kAudioDevEventFileClosed) ||
               (k.moment == 3 && event == kAudioDevEventFileCreated && k.created == 2);
    if (now) kill(getpid(), SIGKILL);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    SimWorldReset();
    SimDeviceConfig mic = SimDeviceConfigMake("Mic", 2, 0);
    AudioObjectID device = SimWorldAddDevice(&mic);
    SimSignal signal = {};
    signal.kind = kSimSignalProcedure;
    signal.proc = ToneWithPause;
    SimWorldSetInputSignal(device, &signal);
    KillSwitch k{atoi(argv[3]), atoi(argv[4])};
    tagAudioDevRecorderParam param = {};
    param.pfnCallback = KillingCallback;
    param.pUserData = &k;
    param.pszFolder = argv[1];
    param.pszDeviceName = "Mic";
    param.nSilenceMs = 1000;
    snprintf(param.szFileExt, sizeof param.szFileExt, "%s", argv[2]);
    param.nSampleRate = 44100;
    param.nBitRate = 128;
    AudioDevHandle handle = AudioDevCreate();
    if (handle == nullptr || AudioDevStartRecord(handle, &param) != 0) return 3;
    // Cycle by cycle, each one's block through the encoder before the next.
    for (int cycle = 0; cycle < 1000; ++cycle) {
        SimWorldAdvanceCycles(device, 1);
        SimWorldWaitIdle();
    }
    return 4;
}
