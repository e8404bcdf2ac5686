// Which world a process runs on: the server's, also while none answers
// (then without devices); the simulated one only when asked for: a control
// call of the simulated world first, or the call that takes it when no
// server answers.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CoreAudio/CoreAudio.h>
#include <Kesto/KestoPlatform.h>
#include <SimWorld/SimWorld.h>

#include "recorder/kesto.h"
#include "support/EventRecorder.h"
#include "support/PulseDaemon.h"

namespace {

UInt32 DeviceCount() {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return 0;
    return size / sizeof(AudioObjectID);
}

// No server: no devices, never made-up ones; a start says what is missing,
// and a server that comes up later is found.
TEST(ServerAbsentTest, NoServerMeansNoDevicesUntilOneComesUp) {
    setenv("PULSE_SERVER", "unix:/nonexistent/kesto/native", 1);
    setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/kesto", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, DeviceCount());
    // The lookup fails at once when nothing listens.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    char backend[256];
    EXPECT_EQ(kKestoBackendServer, KestoPlatformDescribeBackend(backend, sizeof backend));
    EXPECT_STREQ("no sound server answers (PULSE_SERVER=unix:/nonexistent/kesto/native)", backend);
    EXPECT_EQ(kKestoBackendServer, KestoPlatformUseServerOrSimulatedWorld()) << "chosen already";

    EventRecorder events;
    AudioDevHandle recorder = AudioDevCreate();
    ASSERT_NE(nullptr, recorder);
    EXPECT_EQ(0, AudioDevGetInputCount(recorder));
    EXPECT_EQ(kAudioDevErrNoServer, AudioDevSetDriverName(recorder, "Tovan Audio Device"));
    tagAudioDevRecorderParam p;
    memset(&p, 0, sizeof p);
    p.pfnCallback = EventRecorder::Callback;
    p.pUserData = &events;
    p.pszDeviceName = "Sine";
    memcpy(p.szFileExt, "wav", 4);
    EXPECT_EQ(kAudioDevErrNoServer, AudioDevStartRecord(recorder, &p));
    EXPECT_EQ(std::vector<std::string>{"CAudioDevRecorder::StartRecord no sound server answers "
                                       "(PULSE_SERVER=unix:/nonexistent/kesto/native)"},
              events.Logs(2));
    AudioDevStopRecord(recorder);

    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start());  // points PULSE_SERVER at itself
    EXPECT_TRUE(WaitUntil([&] { return AudioDevGetInputCount(recorder) >= 2; }, 10.0));
    EXPECT_EQ(kKestoBackendServer, KestoPlatformDescribeBackend(backend, sizeof backend));
    EXPECT_EQ(std::string::npos, std::string(backend).find("no sound server")) << backend;
    EXPECT_EQ(kAudioDevOK, AudioDevStartRecord(recorder, &p));
    AudioDevStopRecord(recorder);
    AudioDevDestroy(recorder);
}

// A listener added while no server answers hears of the devices of the
// server that comes up (on whichever backend serves it then), and its
// removal holds there.
TEST(ServerAbsentTest, AListenerAddedWithoutAServerHearsOfALaterServersDevices) {
    setenv("PULSE_SERVER", "unix:/nonexistent/kesto/native", 1);
    setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/kesto", 1);
    EXPECT_EQ(0u, DeviceCount());
    std::atomic<int> calls{0};
    AudioObjectPropertyListenerProc proc = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                                              void* client) -> OSStatus {
        static_cast<std::atomic<int>*>(client)->fetch_add(1);
        return 0;
    };
    const AudioObjectPropertyAddress devices = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMaster};
    ASSERT_EQ(0, AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, proc, &calls));
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    EXPECT_TRUE(WaitUntil([&] { return DeviceCount() >= 3; }, 10.0));
    EXPECT_TRUE(WaitUntil([&] { return calls.load() > 0; }, 5.0)) << "the listener hears of the devices";
    EXPECT_EQ(0, AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, proc, &calls));
    const int heard = calls.load();
    const UInt32 before = DeviceCount();
    daemon.RemoveSource("silence");
    EXPECT_TRUE(WaitUntil([&] { return DeviceCount() < before; }, 10.0));
    SimWorldWaitIdle();
    EXPECT_EQ(heard, calls.load()) << "removed, it is not called again";
}

// A host that must run without a server (a demo, the reference host) asks
// for the simulated world, which it then gets.
TEST(ServerAbsentTest, NoServerGivesTheSimulatedWorldWhenAskedFor) {
    setenv("PULSE_SERVER", "unix:/nonexistent/kesto/native", 1);
    EXPECT_EQ(kKestoBackendSimulated, KestoPlatformUseServerOrSimulatedWorld());
    EXPECT_EQ(5u, DeviceCount());  // the default world's devices
    char backend[64];
    EXPECT_EQ(kKestoBackendSimulated, KestoPlatformDescribeBackend(backend, sizeof backend));
    EXPECT_STREQ("simulated world", backend);
    // The simulated world's control calls work as ever.
    SimWorldReset();
    EXPECT_EQ(0u, DeviceCount());
}

// With a server, the same call chooses it.
TEST(ServerAbsentTest, AServerIsChosenWhenOneAnswers) {
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    EXPECT_EQ(kKestoBackendServer, KestoPlatformUseServerOrSimulatedWorld());
    EXPECT_GE(DeviceCount(), 3u);
}

TEST(ServerAbsentTest, ASimulatedWorldCallFirstChoosesTheSimulatedWorld) {
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    SimWorldLoadDefault(0, 1.0);
    char backend[64];
    EXPECT_EQ(kKestoBackendSimulated, KestoPlatformDescribeBackend(backend, sizeof backend));
    EXPECT_EQ(5u, DeviceCount());
}

TEST(ServerAbsentTest, TheFaultTableChoosesNothing) {
    PulseDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    SimFault fault = {kSimFaultFileWrite, kSimAnyObject, kSimAnySelector, kSimAnyScope, -50, 0, 1};
    int handle = SimWorldAddFault(&fault);
    ASSERT_GT(handle, 0);
    char backend[64];
    EXPECT_EQ(kKestoBackendServer, KestoPlatformDescribeBackend(backend, sizeof backend));
    // The platform's services still ask it.
    EXPECT_EQ(-50, SimWorldCheckFault(kSimFaultFileWrite, kSimAnyObject, 0, 0));
    EXPECT_EQ(0, SimWorldCheckFault(kSimFaultFileWrite, kSimAnyObject, 0, 0));
    EXPECT_EQ(1u, SimWorldFaultHits(handle));
}

}  // namespace
