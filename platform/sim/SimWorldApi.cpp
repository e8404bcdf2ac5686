// The world's control functions (SimWorld.h): thin wrappers over the world.
// No C++ exception leaves them.
#include <string.h>

#include <SimWorld/SimWorld.h>

#include "hal/Guard.h"
#include "sim/SimWorld.h"

extern "C" {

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
        return SimWorld::Get().AddDevice(*config);
    } catch (...) {
        return 0;
    }
}

OSStatus SimWorldRemoveDevice(AudioObjectID device) {
    return Guard([&] { return SimWorld::Get().RemoveDevice(device); });
}

OSStatus SimWorldSetDataSource(AudioObjectID device, UInt32 dataSourceID) {
    return Guard([&] { return SimWorld::Get().SetDataSource(device, dataSourceID); });
}

OSStatus SimWorldNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses) {
    return Guard([&] { return SimWorld::Get().Notify(object, count, addresses); });
}

void SimWorldReset(void) {
    try {
        SimWorld::Get().Reset();
    } catch (...) {
    }
}

void SimWorldLoadDefault(int realTime, double speed) {
    try {
        SimWorld::Get().LoadDefault(realTime != 0, speed);
    } catch (...) {
    }
}

OSStatus SimWorldSetRealTime(int realTime, double speed) {
    return Guard([&] { return SimWorld::Get().SetRealTime(realTime != 0, speed); });
}

int SimWorldIsRealTime(void) {
    try {
        return SimWorld::Get().IsRealTime() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

UInt64 SimWorldNow(void) {
    try {
        return SimWorld::Get().Now();
    } catch (...) {
        return 0;
    }
}

OSStatus SimWorldAdvance(UInt64 nanoseconds) {
    return Guard([&] { return SimWorld::Get().Advance(nanoseconds); });
}

OSStatus SimWorldAdvanceCycles(AudioObjectID device, UInt32 cycles) {
    return Guard([&] { return SimWorld::Get().AdvanceCycles(device, cycles); });
}

void SimWorldWaitIdle(void) {
    try {
        SimWorld::Get().WaitIdle();
    } catch (...) {
    }
}

OSStatus SimWorldSetClockFactor(AudioObjectID device, double factor) {
    return Guard([&] { return SimWorld::Get().SetClockFactor(device, factor); });
}

OSStatus SimWorldSetNextSampleTime(AudioObjectID device, Float64 sampleTime) {
    return Guard([&] { return SimWorld::Get().SetNextSampleTime(device, sampleTime); });
}

OSStatus SimWorldSetShortInput(AudioObjectID device, UInt32 frames, UInt32 cycles) {
    return Guard([&] { return SimWorld::Get().SetShortInput(device, frames, cycles); });
}

OSStatus SimWorldSetOutputLayout(AudioObjectID device, SimOutputLayout layout, UInt32 extraFrames) {
    return Guard([&] { return SimWorld::Get().SetOutputLayout(device, layout, extraFrames); });
}

OSStatus SimWorldSetSystemSignal(const SimSignal* signal) {
    return Guard([&] { return SimWorld::Get().SetSystemSignal(signal); });
}

OSStatus SimWorldSetInputSignal(AudioObjectID device, const SimSignal* signal) {
    return Guard([&] { return SimWorld::Get().SetInputSignal(device, signal); });
}

UInt64 SimWorldSystemFramesPlayed(void) {
    try {
        return SimWorld::Get().SystemFramesPlayed();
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
    return Guard([&] { return SimWorld::Get().CaptureOutput(device, maxFrames); });
}

UInt32 SimWorldReadOutput(AudioObjectID device, float* out, UInt32 maxFrames, Float64* firstSampleTime) {
    try {
        return SimWorld::Get().ReadOutput(device, out, maxFrames, firstSampleTime);
    } catch (...) {
        return 0;
    }
}

int SimWorldAddFault(const SimFault* fault) {
    if (!fault) return 0;
    try {
        return SimWorld::Get().Faults().Add(*fault);
    } catch (...) {
        return 0;
    }
}

void SimWorldRemoveFault(int handle) {
    try {
        SimWorld::Get().Faults().Remove(handle);
    } catch (...) {
    }
}

void SimWorldClearFaults(void) {
    try {
        SimWorld::Get().Faults().Clear();
    } catch (...) {
    }
}

UInt32 SimWorldFaultHits(int handle) {
    try {
        return SimWorld::Get().Faults().Hits(handle);
    } catch (...) {
        return 0;
    }
}

OSStatus SimWorldCheckFault(SimFaultPoint point, AudioObjectID object, UInt32 selector, UInt32 scope) {
    OSStatus status = 0;
    if (SimWorld::Get().Faults().Check(point, object, selector, scope, &status)) return status;
    return 0;
}

}  // extern "C"
