// The world's control functions (SimWorld.h): thin wrappers over the world.
// No C++ exception leaves them.
#include <string.h>

#include <SimWorld/SimWorld.h>

#include "hal/FaultTable.h"
#include "hal/Guard.h"
#include "hal/HalBackend.h"
#include "hal/Semaphore.h"
#if KESTO_HAVE_PULSE
#include "pulse/PulseWorld.h"
#endif
#if KESTO_HAVE_PIPEWIRE
#include "pipewire/PipeWireWorld.h"
#endif
#include "sim/SimWorld.h"

namespace {

// The control calls act on the simulated world, and choose it when no call
// chose a backend before; in a process on the sound server they answer
// kAudioHardwareIllegalOperationError (or change nothing).
template <typename F>
OSStatus Control(F&& f) {
    // Simulated() is asked first, so a process on the sound server gets the error without f
    // running or SimWorld::Get() being reached. Both the question and the call sit inside Guard,
    // so it covers an exception from either; otherwise f's own status is the result.
    return Guard([&] { return HalBackend::Simulated() ? f(SimWorld::Get()) : kAudioHardwareIllegalOperationError; });
}

}  // namespace

extern "C" {

// Only the pointer to the name is stored, so the string must stay valid as long as the config is
// used. A direction with channels gets exactly one stream: (name, 2, 0) gives one input stream of
// 2 channels and no output stream.
SimDeviceConfig SimDeviceConfigMake(const char* name, UInt32 inputChannels, UInt32 outputChannels) {
    SimDeviceConfig c;
    memset(&c, 0, sizeof(c));
    c.name = name;
    c.inputStreams = inputChannels ? 1 : 0;
    c.inputChannels = inputChannels;
    c.outputStreams = outputChannels ? 1 : 0;
    c.outputChannels = outputChannels;
    c.sampleRate = 44100.0;
    c.bufferFrames = 512;
    c.rateSettable = 1;
    return c;
}

AudioObjectID SimWorldAddDevice(const SimDeviceConfig* config) {
    if (!config) return 0;
    try {
        // The return value is an object ID with no room for a status, so 0 stands for a null
        // config, a process on the server and an exception alike.
        return HalBackend::Simulated() ? SimWorld::Get().AddDevice(*config) : 0;
    } catch (...) {
        return 0;
    }
}

OSStatus SimWorldRemoveDevice(AudioObjectID device) {
    return Control([&](SimWorld& w) { return w.RemoveDevice(device); });
}

OSStatus SimWorldSetDataSource(AudioObjectID device, UInt32 dataSourceID) {
    return Control([&](SimWorld& w) { return w.SetDataSource(device, dataSourceID); });
}

OSStatus SimWorldNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
    return Control([&](SimWorld& w) { return w.Notify(object, count, addresses); });
}

void SimWorldReset(void) {
    try {
        // There is no status to return: on the server nothing happens, and an exception ends here
        // unreported.
        if (HalBackend::Simulated()) SimWorld::Get().Reset();
    } catch (...) {
    }
}

void SimWorldLoadDefault(int realTime, double speed) {
    try {
        if (HalBackend::Simulated()) SimWorld::Get().LoadDefault(realTime != 0, speed);
    } catch (...) {
    }
}

OSStatus SimWorldSetRealTime(int realTime, double speed) {
    return Control([&](SimWorld& w) { return w.SetRealTime(realTime != 0, speed); });
}

// The || binds tighter than the ?:, so the world is asked only when the backend is simulated. An
// exception answers 0, the same as a world that is not in real time.
int SimWorldIsRealTime(void) {
    try {
        // The server runs in real time.
        return !HalBackend::Simulated() || SimWorld::Get().IsRealTime() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

UInt64 SimWorldNow(void) {
    try {
        if (HalBackend::Simulated()) return SimWorld::Get().Now();
        // On the server: the monotonic clock since the connection.
#if KESTO_HAVE_PIPEWIRE
        if (HalBackend::Current() == HalBackend::kPipeWire) return PipeWireWorld::Get().Now();
#endif
#if KESTO_HAVE_PULSE
        return PulseWorld::Get().Now();
#endif
    } catch (...) {
    }
    return 0;
}

OSStatus SimWorldAdvance(UInt64 nanoseconds) {
    return Control([&](SimWorld& w) { return w.Advance(nanoseconds); });
}

OSStatus SimWorldAdvanceCycles(AudioObjectID device, UInt32 cycles) {
    return Control([&](SimWorld& w) { return w.AdvanceCycles(device, cycles); });
}

void SimWorldWaitIdle(void) {
    try {
        if (HalBackend::Simulated()) {
            SimWorld::Get().WaitIdle();
            return;
        }
        // On the server: the same two looks, at its notification thread.
        [[maybe_unused]] auto idle = [](auto& w) {
            for (;;) {
                unsigned long delivered = w.NotificationsDelivered();
                bool waited = SemaphoreRegistry::Get().WaitIdle();
                waited = w.WaitNotificationsIdle() || waited;
                if (!waited && w.NotificationsDelivered() == delivered) return;
            }
        };
#if KESTO_HAVE_PIPEWIRE
        if (HalBackend::Current() == HalBackend::kPipeWire) {
            idle(PipeWireWorld::Get());
            return;
        }
#endif
#if KESTO_HAVE_PULSE
        idle(PulseWorld::Get());
#endif
    } catch (...) {
    }
}

OSStatus SimWorldSetClockFactor(AudioObjectID device, double factor) {
    return Control([&](SimWorld& w) { return w.SetClockFactor(device, factor); });
}

OSStatus SimWorldStallDevice(AudioObjectID device, UInt64 nanoseconds, SimStallKind kind) {
    return Control([&](SimWorld& w) { return w.StallDevice(device, nanoseconds, kind); });
}

OSStatus SimWorldSetNextSampleTime(AudioObjectID device, Float64 sampleTime) {
    return Control([&](SimWorld& w) { return w.SetNextSampleTime(device, sampleTime); });
}

OSStatus SimWorldSetShortInput(AudioObjectID device, UInt32 frames, UInt32 cycles) {
    return Control([&](SimWorld& w) { return w.SetShortInput(device, frames, cycles); });
}

OSStatus SimWorldSetOutputLayout(AudioObjectID device, SimOutputLayout layout, UInt32 extraFrames) {
    return Control([&](SimWorld& w) { return w.SetOutputLayout(device, layout, extraFrames); });
}

OSStatus SimWorldSetSystemSignal(const SimSignal* signal) {
    return Control([&](SimWorld& w) { return w.SetSystemSignal(signal); });
}

OSStatus SimWorldSetInputSignal(AudioObjectID device, const SimSignal* signal) {
    return Control([&](SimWorld& w) { return w.SetInputSignal(device, signal); });
}

UInt64 SimWorldSystemFramesPlayed(void) {
    try {
        return HalBackend::Simulated() ? SimWorld::Get().SystemFramesPlayed() : 0;
    } catch (...) {
        return 0;
    }
}

UInt64 SimWorldSkippedCycles(void) {
    try {
        return SimWorld::Get().SkippedCycles();
    } catch (...) {
        return 0;
    }
}

OSStatus SimWorldCaptureOutput(AudioObjectID device, UInt32 maxFrames) {
    return Control([&](SimWorld& w) { return w.CaptureOutput(device, maxFrames); });
}

UInt32 SimWorldReadOutput(AudioObjectID device, float* out, UInt32 maxFrames, Float64* firstSampleTime) {
    try {
        if (HalBackend::Simulated()) return SimWorld::Get().ReadOutput(device, out, maxFrames, firstSampleTime);
    } catch (...) {
    }
    // Reached on the server or after an exception; a read that succeeds has returned above. The
    // time is cleared so that it holds a defined value along with the count of zero, and the
    // caller may pass null for it.
    if (firstSampleTime) *firstSampleTime = 0;
    return 0;
}

int SimWorldAddFault(const SimFault* fault) {
    if (!fault) return 0;
    try {
        return FaultTable::Process().Add(*fault);
    } catch (...) {
        return 0;
    }
}

void SimWorldRemoveFault(int handle) {
    try {
        FaultTable::Process().Remove(handle);
    } catch (...) {
    }
}

void SimWorldClearFaults(void) {
    try {
        FaultTable::Process().Clear();
    } catch (...) {
    }
}

UInt32 SimWorldFaultHits(int handle) {
    try {
        return FaultTable::Process().Hits(handle);
    } catch (...) {
        return 0;
    }
}

OSStatus SimWorldCheckFault(SimFaultPoint point, AudioObjectID object, UInt32 selector, UInt32 scope) {
    OSStatus status = 0;
    if (FaultTable::Process().Check(point, object, selector, scope, &status)) return status;
    return 0;
}

}  // extern "C"
