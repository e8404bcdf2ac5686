// One device of the simulated world: its configuration (the properties and
// IO procedure slots are the shared device model's, HalDevice), and its IO
// cycle, which runs without any lock.
//
// The IO cycle reads only atomics and buffers that were allocated when the
// device was made: everything a control call may change while the device
// runs (buffer size, rate, clock factor, mute, layout, short input, signal,
// capture) is an atomic value or an atomic pointer. A control call that
// replaces something a running cycle may be reading first publishes the new
// value and then waits for that cycle to end (WaitCycleEnd) before it
// releases the old one.
//
// Threads: the control operations on control threads with the world's
// mutex held; RunCycle on the device's IO thread (real-time mode) or
// the thread that advances the world (stepped mode); WaitCycleEnd on any
// thread but the IO thread of a running cycle (there it returns at once).
// Real-time: RunCycle, Period (and the model's, see HalDevice.h).
#ifndef PLATFORM_HAL_SIMDEVICE_H
#define PLATFORM_HAL_SIMDEVICE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <SimWorld/SimWorld.h>

#include "hal/HalDevice.h"
#include "sim/SimClock.h"
#include "sim/SimSignalSource.h"

// What every device's IO cycle shares with the world.
struct SimIoShared {
    std::atomic<AudioObjectID> mDefaultOutput{0};
    std::atomic<SimSignalSource*> mSystemSignal{nullptr};
    std::atomic<UInt64> mSystemFramesPlayed{0};
    std::atomic<UInt64> mSkippedCycles{0};  // real-time IO threads that fell far behind; a tally
};

// What a device keeps of what it finally plays (SimWorldCaptureOutput).
struct SimCapture {
    std::vector<float> mData;            // mMaxFrames frames, interleaved over all output channels
    UInt32 mMaxFrames = 0;
    UInt32 mChannels = 0;
    std::atomic<UInt32> mFrames{0};      // written by the IO cycle (release), read by control (acquire)
    std::atomic<double> mFirstSampleTime{0};
};

class SimDevice : public HalDevice {
public:
    static constexpr UInt32 kMaxExtraFrames = 4096;
    static constexpr UInt32 kMaxFrames = kMaxBufferFrames + kMaxExtraFrames;

    // Null for a bad config.
    static std::shared_ptr<SimDevice> Make(AudioObjectID id, const SimDeviceConfig& config,
                                           AudioObjectID firstStreamID);
    ~SimDevice() override;

    UInt32 StreamObjectCount() const { return InputStreams() + OutputStreams(); }

    // ---- Control of the cycle (any control thread) -----------------------
    void SetClockFactor(double factor) { mClockFactor.store(factor, std::memory_order_relaxed); }
    void SetNextSampleTime(Float64 sampleTime);
    void SetShortInput(UInt32 frames, UInt32 cycles);
    void SetOutputLayout(SimOutputLayout layout, UInt32 extraFrames);
    // Publishes the new signal and returns the old one, which the caller
    // releases after WaitCycleEnd.
    std::unique_ptr<SimSignalSource> ExchangeInputSignal(std::unique_ptr<SimSignalSource> signal);
    std::unique_ptr<SimCapture> ExchangeCapture(std::unique_ptr<SimCapture> capture);
    // Copies kept frames; returns the number kept in all.
    UInt32 ReadCapture(float* out, UInt32 maxFrames, Float64* firstSampleTime) const;
    UInt32 OutputChannels() const { return mOutputTotal; }

    // Nanoseconds of world time between two cycles.
    double Period() const;
    // Stepped mode: world time of the next cycle, and the end of a stall
    // of the kSimStallLate kind (world mutex held).
    double mNextDueNs = 0;
    double mStallUntilNs = 0;
    // When the next cycle runs: when it is due, or when the stall ends.
    double RunsAt() const { return mNextDueNs > mStallUntilNs ? mNextDueNs : mStallUntilNs; }
    // The next cycle's sample time is on by this many cycles' frames (any control thread).
    void SkipCycles(UInt32 cycles);

    // ---- The cycle ---------------------------------------------------------
    void RunCycle(UInt64 hostTimeNs, SimIoShared& shared);

    // ---- Real-time mode: the device's IO thread --------------------------
    // Makes the thread if there is none and tells it to take up the pace
    // from now (world mutex held).
    void StartIoThread(SimClock& clock, SimIoShared& shared);
    // Tells the thread to end and hands it over for joining outside the
    // world's mutex.
    std::thread TakeIoThread();

private:
    SimDevice() = default;

    UInt32 SafetyOffset(AudioObjectPropertyScope scope) const override;
    void BuildInput(UInt32 frames, Float64 rate);
    AudioBufferList* PrepareOutput(UInt32 frames, UInt32 layout, UInt32 extra);
    void AccumulateOutput(UInt32 frames, UInt32 layout);
    void IoThreadMain(SimClock* clock, SimIoShared* shared);

    // Fixed at creation.
    UInt32 mInputTotal = 0;        // over all streams
    UInt32 mOutputTotal = 0;
    UInt32 mInputSafetyOffset = 0;
    UInt32 mOutputSafetyOffset = 0;
    bool mLoopback = false;

    // Control values the cycle reads (relaxed: each is one value on its own).
    std::atomic<double> mClockFactor{1.0};
    std::atomic<UInt64> mOutputLayout{0};     // layout | extra frames << 32
    std::atomic<UInt64> mShortInput{0};       // frames | cycles << 32
    std::atomic<bool> mHasPendingSampleTime{false};
    std::atomic<Float64> mPendingSampleTime{0};
    std::atomic<UInt64> mSkippedFrames{0};
    std::atomic<SimSignalSource*> mInputSignal{nullptr};
    std::unique_ptr<SimSignalSource> mInputSignalOwner;   // world mutex
    std::atomic<SimCapture*> mCapture{nullptr};
    std::unique_ptr<SimCapture> mCaptureOwner;            // world mutex

    // Owned by the cycle.
    Float64 mSampleTime = 0;
    UInt32 mLoopFrames = 0;
    std::vector<float> mInputScratch;     // interleaved over all input channels
    std::vector<float> mInputData;        // per stream, interleaved
    std::vector<UInt64> mInputListStore;  // the input AudioBufferList
    std::vector<float> mOutputData;       // per buffer of the output layout
    std::vector<UInt64> mOutputListStore;
    std::vector<float> mMix;              // final output, interleaved over all output channels
    std::vector<float> mSystemScratch;
    std::vector<float> mLoop;             // the last cycle's final output (loopback; it and mMix change places each cycle)

    // Real-time mode.
    std::mutex mIoMutex;
    std::condition_variable mIoWake;
    bool mIoExit = false;      // guarded by mIoMutex
    bool mIoResync = false;    // guarded by mIoMutex
    std::thread mIoThread;     // world mutex
};

#endif
