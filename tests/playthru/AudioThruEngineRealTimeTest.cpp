// The engine with the world in real-time mode: each device on its own IO
// thread, the control thread changing the gain and restarting play-through
// while they run (as the recorder's data-source listener does).
#include <math.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <SimWorld/SimWorld.h>

#include "playthru/AudioThruEngine.h"

namespace {

const double kSpeed = 8.0;  // world seconds per real second

class RealTime : public ::testing::Test {
protected:
    void SetUp() override {
        SimWorldReset();
        SimDeviceConfig out = SimDeviceConfigMake("Speakers", 0, 2);
        out.outputSafetyOffset = 40;
        mOutput = SimWorldAddDevice(&out);
        SimDeviceConfig loop = SimDeviceConfigMake("Tovan Audio Device", 2, 2);
        loop.loopback = 1;
        loop.inputSafetyOffset = 24;
        mLoopback = SimWorldAddDevice(&loop);
        SimSignal sine = {kSimSignalSine, 441, 0.5, nullptr, nullptr, nullptr};
        ASSERT_EQ(0, SimWorldSetInputSignal(mLoopback, &sine));
        ASSERT_EQ(0, SimWorldCaptureOutput(mOutput, kCaptureFrames));
        ASSERT_EQ(0, SimWorldSetRealTime(1, kSpeed));
    }
    void TearDown() override { SimWorldReset(); }

    // Waits until the output has played `frames` frames in all, changing the
    // gain meanwhile; false when that takes far too long.
    bool PlayUntil(AudioThruEngine& engine, UInt32 frames) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; SimWorldReadOutput(mOutput, nullptr, 0, nullptr) < frames; ++i) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            engine.SetVolume(i % 2 ? 0.7f : 0.35f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        engine.SetVolume(0.7f);
        return true;
    }

    static const UInt32 kCaptureFrames = 44100 * 5;
    AudioObjectID mOutput = 0, mLoopback = 0;
};

TEST_F(RealTime, PlaysThroughWhileTheControlThreadChangesAndRestarts) {
    AudioThruEngine engine;
    engine.SetDevices(mLoopback, mOutput);
    engine.Start();
    ASSERT_TRUE(engine.mRunning);
    ASSERT_TRUE(PlayUntil(engine, 44100 / 2));
    // Re-target while both IO threads run: stop, wrap the devices again, start.
    EXPECT_TRUE(engine.Stop());
    engine.SetDevices(mLoopback, mOutput);
    engine.Start();
    ASSERT_TRUE(PlayUntil(engine, 44100 * 3 / 2));
    engine.SetExtraLatency(64);
    // Long enough for the input to wrap around the two-second ring.
    ASSERT_TRUE(PlayUntil(engine, 44100 * 9 / 2));
    EXPECT_TRUE(engine.Stop());

    std::vector<float> played(size_t(kCaptureFrames) * 2);
    UInt32 kept = SimWorldReadOutput(mOutput, played.data(), kCaptureFrames, nullptr);
    played.resize(size_t(kept) * 2);
    float peak = 0;
    for (float v : played) peak = fmaxf(peak, fabsf(v));
    EXPECT_GT(peak, 0.1f);             // the sine came through
    EXPECT_LE(peak, 0.7f * 0.5f + 1e-4f);  // at no more than the largest gain
}

}  // namespace
