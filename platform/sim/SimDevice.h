// One device of the simulated world: its configuration and properties
// (answered under the world's mutex), its IO procedure slots, and its IO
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
// Threads: the property and slot operations on control threads with the
// world's mutex held; RunCycle on the device's IO thread (real-time mode) or
// the thread that advances the world (stepped mode); WaitCycleEnd on any
// thread but the IO thread of a running cycle (there it returns at once).
// Real-time: RunCycle, IsRunning, Period.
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

#include "sim/SimClock.h"
#include "sim/SimFaultTable.h"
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

class SimDevice {
public:
    static constexpr UInt32 kMaxSlots = 16;
    static constexpr UInt32 kMinBufferFrames = 14;
    static constexpr UInt32 kMaxBufferFrames = 4096;
    static constexpr UInt32 kMaxExtraFrames = 4096;
    static constexpr UInt32 kMaxFrames = kMaxBufferFrames + kMaxExtraFrames;

    // Null for a bad config.
    static std::shared_ptr<SimDevice> Make(AudioObjectID id, const SimDeviceConfig& config,
                                           AudioObjectID firstStreamID);
    ~SimDevice();

    AudioObjectID ID() const { return mID; }
    UInt32 InputStreams() const { return static_cast<UInt32>(mInputStreamIDs.size()); }
    UInt32 OutputStreams() const { return static_cast<UInt32>(mOutputStreamIDs.size()); }
    UInt32 StreamObjectCount() const { return InputStreams() + OutputStreams(); }
    bool IsOutputOnly() const { return OutputStreams() > 0 && InputStreams() == 0; }
    bool IsInputOnly() const { return InputStreams() > 0 && OutputStreams() == 0; }

    // ---- Properties (world mutex held) -----------------------------------
    bool HasProperty(const AudioObjectPropertyAddress& address) const;
    OSStatus IsPropertySettable(const AudioObjectPropertyAddress& address, Boolean* outSettable) const;
    OSStatus GetPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32* outSize) const;
    OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32* ioSize, void* outData) const;
    // Changed addresses are appended to `changed`.
    OSStatus SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 size, const void* data,
                             SimFaultTable& faults, std::vector<AudioObjectPropertyAddress>* changed);
    // As a user switching outputs would (SimWorldSetDataSource).
    OSStatus SetDataSource(UInt32 id, std::vector<AudioObjectPropertyAddress>* changed);

    // ---- IO procedures (world mutex held) --------------------------------
    // 0, or kAudioHardwareUnspecifiedError when every slot is taken.
    OSStatus CreateSlot(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID id);
    // The slot of a registration id, or of the first registration of a
    // procedure; -1 when none.
    int FindSlot(AudioDeviceIOProcID idOrProc) const;
    bool HasID(AudioDeviceIOProcID id) const;
    // True when the device started running because of this start.
    bool StartSlot(int slot);
    void StopSlot(int slot);
    void FreeSlot(int slot);
    bool StartHardware();
    void StopHardware();
    // Stops and frees every slot (the device is unplugged or the world resets).
    void StopAll();
    bool IsRunning() const;

    // Blocks until the cycle running now, if any, has ended.
    void WaitCycleEnd() const;
    static bool InCycleOf(const SimDevice* device);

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
    enum SlotState { kSlotFree = 0, kSlotRegistered = 1, kSlotStarted = 2 };
    struct Slot {
        std::atomic<int> mState{kSlotFree};
        std::atomic<AudioDeviceIOProc> mProc{nullptr};
        std::atomic<void*> mClientData{nullptr};
        AudioDeviceIOProcID mID = nullptr;   // world mutex
        unsigned long mSerial = 0;           // registration order (world mutex)
    };

    bool DirectionHasStreams(AudioObjectPropertyScope scope) const;
    UInt32 StreamConfigurationSize(AudioObjectPropertyScope scope) const;
    void FillFormat(AudioObjectPropertyScope scope, AudioStreamBasicDescription* format) const;
    OSStatus SetRate(Float64 rate, const AudioObjectPropertyAddress& address, SimFaultTable& faults,
                     std::vector<AudioObjectPropertyAddress>* changed);
    UInt32 RoundBufferFrames(UInt32 frames) const;
    void OnStartRunning();
    void BuildInput(UInt32 frames, Float64 rate);
    AudioBufferList* PrepareOutput(UInt32 frames, UInt32 layout, UInt32 extra);
    void AccumulateOutput(UInt32 frames, UInt32 layout);
    void IoThreadMain(SimClock* clock, SimIoShared* shared);

    // Fixed at creation.
    AudioObjectID mID = 0;
    bool mHasName = false;
    std::string mName;
    std::vector<AudioStreamID> mInputStreamIDs;
    std::vector<AudioStreamID> mOutputStreamIDs;
    UInt32 mInputChannels = 0;     // per stream
    UInt32 mOutputChannels = 0;    // per stream
    UInt32 mInputTotal = 0;        // over all streams
    UInt32 mOutputTotal = 0;
    UInt32 mInputSafetyOffset = 0;
    UInt32 mOutputSafetyOffset = 0;
    bool mLoopback = false;
    bool mHasOutputMute = false;
    bool mHasInputMute = false;
    bool mMuteSettable = false;
    bool mHasDataSource = false;
    bool mRateSettable = false;
    UInt32 mQuantum = 0;

    // Control values the cycle reads (relaxed: each is one value on its own).
    std::atomic<UInt32> mBufferFrames{512};
    std::atomic<Float64> mRate{44100.0};
    std::atomic<double> mClockFactor{1.0};
    std::atomic<UInt32> mOutputMute{0};
    std::atomic<UInt32> mInputMute{0};
    std::atomic<UInt64> mOutputLayout{0};     // layout | extra frames << 32
    std::atomic<UInt64> mShortInput{0};       // frames | cycles << 32
    std::atomic<bool> mHasPendingSampleTime{false};
    std::atomic<Float64> mPendingSampleTime{0};
    std::atomic<bool> mFreshStart{false};
    std::atomic<UInt64> mSkippedFrames{0};
    std::atomic<SimSignalSource*> mInputSignal{nullptr};
    std::unique_ptr<SimSignalSource> mInputSignalOwner;   // world mutex
    std::atomic<SimCapture*> mCapture{nullptr};
    std::unique_ptr<SimCapture> mCaptureOwner;            // world mutex
    UInt32 mDataSource = kSimDataSourceInternalSpeaker;   // world mutex

    // Slots and running state.
    Slot mSlots[kMaxSlots];
    unsigned long mNextSerial = 1;            // world mutex
    std::atomic<UInt32> mStartedSlots{0};
    std::atomic<bool> mHardwareStarted{false};
    // Odd while a cycle runs (seq_cst: pairs with the stores of the control
    // calls that then wait for the cycle, see WaitCycleEnd).
    mutable std::atomic<UInt64> mCycleSeq{0};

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
