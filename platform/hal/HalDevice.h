// The device model that every backend's devices share: the properties the
// hardware layer answers (one table for every backend), the IO procedure
// slots with their start, stop and wait protocol, and the bracket of an IO
// cycle. A backend's device derives from it and adds only its own streams,
// clock and server calls; it describes itself by filling in the protected
// fields when it is made (and, where its server changes them, later with the
// world's lock held).
//
// Slots: a registration is a slot (free, registered, started). Control
// calls change the slots with the world's lock held; an IO cycle reads them
// without any lock. A stop or free stores the new state (seq_cst) and the
// caller then waits for the cycle running at that moment (WaitCycleEnd): a
// cycle that begins after the store (its odd mCycleSeq comes later in the
// one seq_cst order) no longer sees the slot started, so once WaitCycleEnd
// returns the procedure is not running and will not be called again.
//
// Threads:
// - the properties, the setters and the slot operations: control threads
//   (any thread but an IO thread of this device, listeners included) with
//   the world's lock held;
// - EnterCycle, LeaveCycle, ForEachStartedProc, TakeFreshStart: the thread
//   that runs the device's cycle;
// - WaitCycleEnd: any thread; on the IO thread of a running cycle of this
//   device (a procedure stopping itself) it returns at once;
// - IsRunning, BufferFrames, Rate: any thread.
// Real-time: the cycle's operations, IsRunning, BufferFrames, Rate.
// Results: the platform statuses the simulated world's document names for
// each property: kAudioHardwareUnknownPropertyError for a property the
// device lacks, kAudioHardwareBadPropertySizeError for a short block,
// kAudioHardwareUnspecifiedError when every slot is taken or a name is no
// UTF-8; the setters answer as the property's row says.
#ifndef PLATFORM_HAL_HALDEVICE_H
#define PLATFORM_HAL_HALDEVICE_H

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <CoreAudio/CoreAudio.h>

class HalDevice {
public:
    static constexpr UInt32 kMaxSlots = 16;
    static constexpr UInt32 kMinBufferFrames = 14;
    static constexpr UInt32 kMaxBufferFrames = 4096;

    virtual ~HalDevice() = default;
    HalDevice(const HalDevice&) = delete;
    HalDevice& operator=(const HalDevice&) = delete;

    AudioObjectID ID() const { return mID; }
    UInt32 InputStreams() const { return static_cast<UInt32>(mInputStreamIDs.size()); }
    UInt32 OutputStreams() const { return static_cast<UInt32>(mOutputStreamIDs.size()); }
    bool HasInput() const { return !mInputStreamIDs.empty(); }
    bool HasOutput() const { return !mOutputStreamIDs.empty(); }
    bool IsOutputOnly() const { return HasOutput() && !HasInput(); }
    bool IsInputOnly() const { return HasInput() && !HasOutput(); }
    // The device left its backend: every call on it answers
    // kAudioHardwareBadObjectError once its last cycle has ended.
    bool IsGone() const { return mGone; }
    // The device is still listed, but the server ended a stream of its
    // present run (a user killed it, say): its procedures get no more
    // input, so the device answers not alive (kAudioDevicePropertyDeviceIsAlive
    // 0) until it stops running. World lock.
    bool IsRunLost() const { return mRunLost; }

    // ---- Properties (world lock held) -------------------------------------
    bool HasProperty(const AudioObjectPropertyAddress& address) const;
    OSStatus IsPropertySettable(const AudioObjectPropertyAddress& address, Boolean* outSettable) const;
    OSStatus GetPropertyDataSize(const AudioObjectPropertyAddress& address, UInt32* outSize) const;
    OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32* ioSize, void* outData) const;

    // The values as the world sets them, once the backend's server (where it
    // has a say) agreed; each appends the addresses that changed and tells
    // nobody when the value stays.
    // Rounded up to the quantum, kept within kMinBufferFrames..kMaxBufferFrames.
    void SetBufferFrames(UInt32 frames, std::vector<AudioObjectPropertyAddress>* changed);
    // The caller checked the range (RateInRange).
    void SetRate(Float64 rate, std::vector<AudioObjectPropertyAddress>* changed);
    void SetMute(AudioObjectPropertyScope scope, bool mute, std::vector<AudioObjectPropertyAddress>* changed);
    // kAudioHardwareUnknownPropertyError without a data source,
    // kAudioHardwareIllegalOperationError for an id not in the list.
    OSStatus SetDataSource(UInt32 id, std::vector<AudioObjectPropertyAddress>* changed);
    // The data sources as the backend's server reports them (none: an empty
    // list) and the current one; a change of the current one is told.
    void ReplaceDataSources(std::vector<UInt32> ids, UInt32 current,
                            std::vector<AudioObjectPropertyAddress>* changed);
    bool RateInRange(Float64 rate) const { return rate >= mMinRate && rate <= mMaxRate; }
    bool RateSettable() const { return mRateSettable; }
    bool MuteSettable() const { return mMuteSettable; }
    bool HasDataSource(UInt32 id) const;
    void FillFormat(AudioObjectPropertyScope scope, AudioStreamBasicDescription* format) const;

    // Relaxed: each is a value on its own; a change takes effect at a cycle's start.
    UInt32 BufferFrames() const { return mBufferFrames.load(std::memory_order_relaxed); }
    Float64 Rate() const { return mRate.load(std::memory_order_relaxed); }

    // ---- IO procedure slots (world lock held) -----------------------------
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
    // Stops and frees every slot and the hardware.
    void StopAll();
    // A started procedure or the started device itself.
    bool IsRunning() const;

    // ---- The cycle ----------------------------------------------------------
    // Brackets one cycle on the thread that runs it; the value EnterCycle
    // answers goes to LeaveCycle (cycles of several devices may nest on one
    // thread in stepped mode).
    const HalDevice* EnterCycle();
    void LeaveCycle(const HalDevice* outer);
    // True once after the device started running: the cycle starts its
    // sample time (and its rings) afresh.
    bool TakeFreshStart() { return mFreshStart.exchange(false, std::memory_order_acquire); }  // acquire: pairs with the start
    // Calls each started procedure in slot order with the cycle's time
    // stamps and input; prepare() gives its output buffers (or null) and
    // done() takes what it played.
    // One output cycle of a server's device: each started procedure gets
    // the cycle's time stamps, its input and a silent interleaved buffer of
    // `frames` x `channels` floats in `scratch` (none when the device has no
    // output), and `mix` (the same size) ends up holding the sum of what
    // they played. Real-time: it only clears, calls and adds.
    void MixStartedProcs(const AudioTimeStamp& stamp, const AudioBufferList* input, UInt32 frames, UInt32 channels,
                         float* scratch, float* mix) {
        const size_t samples = static_cast<size_t>(frames) * channels;
        const bool output = HasOutput();
        if (output) memset(mix, 0, samples * sizeof(float));
        AudioBufferList outputList;
        ForEachStartedProc(
            stamp, input,
            [&]() -> AudioBufferList* {
                if (!output) return nullptr;
                memset(scratch, 0, samples * sizeof(float));
                outputList.mNumberBuffers = 1;
                outputList.mBuffers[0].mNumberChannels = channels;
                outputList.mBuffers[0].mDataByteSize = static_cast<UInt32>(samples * sizeof(float));
                outputList.mBuffers[0].mData = scratch;
                return &outputList;
            },
            [&] {
                if (output)
                    for (size_t i = 0; i < samples; ++i) mix[i] += scratch[i];
            });
    }
    template <typename Prepare, typename Done>
    void ForEachStartedProc(const AudioTimeStamp& stamp, const AudioBufferList* input, Prepare&& prepare,
                            Done&& done) {
        for (Slot& s : mSlots) {
            // seq_cst: pairs with StopSlot/FreeSlot and the stopper's read of mCycleSeq.
            if (s.mState.load(std::memory_order_seq_cst) != kSlotStarted) continue;
            // Relaxed: published by CreateSlot's release store, seen through the load above.
            AudioDeviceIOProc proc = s.mProc.load(std::memory_order_relaxed);
            void* client = s.mClientData.load(std::memory_order_relaxed);
            AudioBufferList* output = prepare();
            AudioTimeStamp now = stamp, inTime = stamp, outTime = stamp;
            proc(mID, &now, input, &inTime, output, &outTime, client);
            done();
        }
    }

    // Blocks until the cycle running now, if any, has ended.
    void WaitCycleEnd() const;
    static bool InCycleOf(const HalDevice* device);

protected:
    HalDevice() = default;

    // The device starts running (world lock held; before the start is
    // visible to its cycle).
    virtual void OnStartRunning() {}
    // A procedure or the device was started (world lock held; after the
    // start is visible): a backend whose IO thread waits wakes it.
    virtual void OnStarted() {}
    virtual UInt32 SafetyOffset(AudioObjectPropertyScope scope) const = 0;
    UInt32 RoundBufferFrames(UInt32 frames) const;
    // A sound server's device: one stream a direction it has (ids id + 1
    // for input, id + 2 for output), a mute each, the server's range of
    // rates, running at `rate` with cycles of `bufferFrames`. Called by a
    // backend's Make, before any other thread sees the device.
    void DescribeServerDevice(AudioObjectID id, UInt32 inputChannels, UInt32 outputChannels, Float64 rate,
                              UInt32 bufferFrames);

    // What the device is, filled in by the backend (fixed once the device
    // is listed, unless a field says otherwise).
    AudioObjectID mID = 0;
    bool mHasName = true;
    std::string mName;                          // world lock; the backend may rename
    std::string mUID;                           // world lock; a server's own name; empty: none
    std::vector<AudioStreamID> mInputStreamIDs;
    std::vector<AudioStreamID> mOutputStreamIDs;
    UInt32 mInputChannels = 0;                  // per stream
    UInt32 mOutputChannels = 0;                 // per stream
    bool mHasInputMute = false;
    bool mHasOutputMute = false;
    bool mMuteSettable = true;
    bool mRateSettable = true;
    Float64 mMinRate = 1000.0;
    Float64 mMaxRate = 768000.0;
    UInt32 mQuantum = 0;                        // buffer sizes are multiples of it (0, 1: any)
    std::vector<UInt32> mDataSources;           // world lock; empty: no data-source property
    UInt32 mDataSource = 0;                     // world lock
    bool mGone = false;                         // world lock
    bool mRunLost = false;                      // world lock; see IsRunLost

    // Control values the cycle reads (relaxed: each is one value on its own).
    std::atomic<UInt32> mBufferFrames{512};
    std::atomic<Float64> mRate{44100.0};
    std::atomic<UInt32> mInputMute{0};
    std::atomic<UInt32> mOutputMute{0};

private:
    enum SlotState { kSlotFree = 0, kSlotRegistered = 1, kSlotStarted = 2 };
    struct Slot {
        std::atomic<int> mState{kSlotFree};
        std::atomic<AudioDeviceIOProc> mProc{nullptr};
        std::atomic<void*> mClientData{nullptr};
        AudioDeviceIOProcID mID = nullptr;   // world lock
        unsigned long mSerial = 0;           // registration order (world lock)
    };

    bool DirectionHasStreams(AudioObjectPropertyScope scope) const;
    UInt32 StreamConfigurationSize(AudioObjectPropertyScope scope) const;

    Slot mSlots[kMaxSlots];
    unsigned long mNextSerial = 1;           // world lock
    std::atomic<UInt32> mStartedSlots{0};
    std::atomic<bool> mHardwareStarted{false};
    // Set by the start of a run, taken by the next cycle.
    std::atomic<bool> mFreshStart{false};
    // Odd while a cycle runs (seq_cst: pairs with the stores of the control
    // calls that then wait for the cycle, see WaitCycleEnd).
    mutable std::atomic<UInt64> mCycleSeq{0};
};

#endif
