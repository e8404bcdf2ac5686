/*
 * Sets up the simulated audio devices for the recorder tests and wraps the system calls that read
 * or change the default output, a device's nominal rate and the thread count. Build comes first:
 * it resets the world and fills in the device ids that the tests then hand to the other functions.
 * Failed property calls are reported through gtest, so the getters return plain values.
 */
#include "support/DeskWorld.h"

#include <dirent.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <SimWorld/SimWorld.h>

void DeskWorld::Build() {
    SimWorldReset();
    SimDeviceConfig micConfig = SimDeviceConfigMake("Built-in Microphone", 1, 0);
    mic = SimWorldAddDevice(&micConfig);
    SimDeviceConfig outConfig = SimDeviceConfigMake("Built-in Output", 0, 2);
    outConfig.hasOutputMute = 1;
    outConfig.muteSettable = 1;
    outConfig.hasDataSource = 1;
    output = SimWorldAddDevice(&outConfig);
    SimDeviceConfig speakersConfig = SimDeviceConfigMake("External Speakers", 0, 2);
    speakers = SimWorldAddDevice(&speakersConfig);
    SimDeviceConfig headsetConfig = SimDeviceConfigMake("USB Headset", 1, 2);
    headset = SimWorldAddDevice(&headsetConfig);
    SimDeviceConfig loopConfig = SimDeviceConfigMake("Tovan Audio Device", 2, 2);
    loopConfig.loopback = 1;
    loopConfig.hasOutputMute = 1;
    loopConfig.hasInputMute = 1;
    loopConfig.muteSettable = 1;
    loopConfig.outputMute = 1;
    loopConfig.hasDataSource = 1;
    loopback = SimWorldAddDevice(&loopConfig);
    ASSERT_NE(0u, loopback);
    // An ASSERT inside this helper returns from the helper alone, so Build would go on after a
    // failure, with the test already marked as failed.
    SetDefaultOutput(output);

    SimSignal sine = {};
    sine.kind = kSimSignalSine;
    sine.frequency = 441;
    sine.amplitude = 0.5;
    ASSERT_EQ(0, SimWorldSetSystemSignal(&sine));
    ASSERT_EQ(0, SimWorldSetInputSignal(mic, &sine));
}

AudioObjectID DefaultOutput() {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    // EXPECT rather than ASSERT, which can only be used in functions returning void. If the call
    // fails without writing, the result stays 0.
    EXPECT_EQ(0, AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id));
    return id;
}

void SetDefaultOutput(AudioObjectID id) {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    ASSERT_EQ(0, AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof id, &id));
}

namespace {

const AudioObjectPropertyAddress kNominalRate = {kAudioDevicePropertyNominalSampleRate,
                                                 kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};

}  // namespace

Float64 NominalRate(AudioObjectID device) {
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    EXPECT_EQ(0, AudioObjectGetPropertyData(device, &kNominalRate, 0, nullptr, &size, &rate));
    return rate;
}

void SetNominalRate(AudioObjectID device, Float64 rate) {
    ASSERT_EQ(0, AudioObjectSetPropertyData(device, &kNominalRate, 0, nullptr, sizeof rate, &rate));
}

unsigned ThreadCount() {
    unsigned count = 0;
    // Each thread of the process has one entry in this folder, beside the dot entries skipped
    // below. A result of 0 therefore means that the folder could not be opened, since the caller
    // is itself a thread.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

unsigned ThreadCountSettlingAt(unsigned expected) {
    unsigned count = ThreadCount();
    // A count that is right at the first look returns at once. Otherwise each round yields the
    // processor, so that an exiting thread can finish, and then counts again; the caller must
    // compare the result, as it may still differ from `expected`.
    for (int look = 0; look < 100000 && count != expected; ++look) {
        sched_yield();
        count = ThreadCount();
    }
    return count;
}
