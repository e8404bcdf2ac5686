// Which world a process runs on: the simulated one when no server answers,
// or when a control call of the simulated world came first.
#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <CoreAudio/CoreAudio.h>
#include <Kesto/KestoPlatform.h>
#include <SimWorld/SimWorld.h>

#include "support/PulseDaemon.h"

namespace {

UInt32 DeviceCount() {
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMaster};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return 0;
    return size / sizeof(AudioObjectID);
}

TEST(ServerAbsentTest, NoServerMeansTheSimulatedWorld) {
    setenv("PULSE_SERVER", "unix:/nonexistent/kesto/native", 1);
    setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent/kesto", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(5u, DeviceCount());  // the default world's devices
    // The lookup fails at once when nothing listens.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    char backend[64];
    EXPECT_EQ(kKestoBackendSimulated, KestoPlatformDescribeBackend(backend, sizeof backend));
    EXPECT_STREQ("simulated world", backend);
    // The simulated world's control calls work as ever.
    SimWorldReset();
    EXPECT_EQ(0u, DeviceCount());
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
