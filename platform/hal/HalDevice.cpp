/*
 * Holds one audio device as the hardware layer's callers see it: its properties, its table of IO
 * procedure slots and the counter that marks its running cycle. The property setters change a
 * value and append the addresses that changed to the caller's list; they call no listener
 * themselves. Control calls change slots under the world lock while IO threads read them without
 * it, through atomics. To retire a procedure, a caller stops or frees its slot and then calls
 * WaitCycleEnd, which returns once a cycle that may still have seen the old state has left through
 * LeaveCycle.
 */
#include "hal/HalDevice.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <CoreFoundation/CoreFoundation.h>

namespace {

// The device whose cycle this thread is in, null outside one; WaitCycleEnd reads it to spot a call
// from within the cycle.
thread_local const HalDevice* tCycleDevice = nullptr;

const UInt32 kFloatBytes = sizeof(float);

// AudioBufferList already contains one AudioBuffer, so its size is the least answer. With 64-bit
// pointers two buffers take 8 + 2 * 16 = 40 bytes, and none gives 8, raised to 24.
UInt32 ListSize(UInt32 buffers) {
    size_t size = offsetof(AudioBufferList, mBuffers) + static_cast<size_t>(buffers) * sizeof(AudioBuffer);
    return static_cast<UInt32>(std::max(size, sizeof(AudioBufferList)));
}

bool IsDirection(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a;
    a.mSelector = selector;
    a.mScope = scope;
    a.mElement = kAudioObjectPropertyElementMaster;
    return a;
}

template <typename T>
OSStatus CheckGetSize(const UInt32* ioSize) {
    return *ioSize < sizeof(T) ? kAudioHardwareBadPropertySizeError : 0;
}

}  // namespace

// ---- Properties ----------------------------------------------------------------

UInt32 HalDevice::RoundBufferFrames(UInt32 frames) const {
    UInt64 f = std::max<UInt64>(frames, kMinBufferFrames);
    // Rounds up to a whole number of quanta: with a quantum of 128, 300 frames give 427 / 128 = 3
    // quanta, 384 frames. A quantum of 0 or 1 means no grid, and the test also keeps 0 out of the
    // division.
    if (mQuantum > 1) f = (f + mQuantum - 1) / mQuantum * mQuantum;
    if (f > kMaxBufferFrames) {
        f = kMaxBufferFrames;
        // The limit itself may lie off the grid, so the result goes down to the last multiple not
        // above it. A quantum larger than the limit has no such multiple but 0, and the plain
        // limit stands.
        if (mQuantum > 1 && mQuantum <= kMaxBufferFrames) f = kMaxBufferFrames / mQuantum * mQuantum;
    }
    return static_cast<UInt32>(f);
}

bool HalDevice::DirectionHasStreams(AudioObjectPropertyScope scope) const {
    if (scope == kAudioObjectPropertyScopeInput) return HasInput();
    if (scope == kAudioObjectPropertyScopeOutput) return HasOutput();
    return false;
}

bool HalDevice::HasDataSource(UInt32 id) const {
    return std::find(mDataSources.begin(), mDataSources.end(), id) != mDataSources.end();
}

// Gatekeeper of the property calls: IsPropertySettable, GetPropertyDataSize and GetPropertyData
// ask it first, and their switches rely on it. Only mute and the data sources look at the element.
bool HalDevice::HasProperty(const AudioObjectPropertyAddress& a) const {
    const bool master = a.mElement == kAudioObjectPropertyElementMaster;
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceName:
        return mHasName;
    case kAudioDevicePropertyDeviceUID:
        return !mUID.empty();
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyBufferFrameSize:
        return true;
    case kAudioDevicePropertyStreamConfiguration:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyLatency:
        // Asked per direction, not globally. A direction without streams still has these; its
        // stream configuration is an empty list, whereas a stream format needs a stream to
        // describe.
        return IsDirection(a.mScope);
    case kAudioDevicePropertyStreamFormat:
        return DirectionHasStreams(a.mScope);
    case kAudioDevicePropertyMute:
        if (!master) return false;
        if (a.mScope == kAudioObjectPropertyScopeInput) return mHasInputMute;
        if (a.mScope == kAudioObjectPropertyScopeOutput) return mHasOutputMute;
        return false;
    case kAudioDevicePropertyDataSource:
    case kAudioDevicePropertyDataSources:
        return master && !mDataSources.empty() && a.mScope == kAudioObjectPropertyScopeOutput;
    default:
        return false;
    }
}

OSStatus HalDevice::IsPropertySettable(const AudioObjectPropertyAddress& a, Boolean* outSettable) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    bool settable = false;
    switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyDataSource:
        settable = true;
        break;
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyStreamFormat:
        // The rate is the part of the format that SetRate changes, so the two are settable
        // together.
        settable = mRateSettable;
        break;
    case kAudioDevicePropertyMute:
        settable = mMuteSettable;
        break;
    default:
        break;
    }
    *outSettable = settable ? 1 : 0;
    return 0;
}

UInt32 HalDevice::StreamConfigurationSize(AudioObjectPropertyScope scope) const {
    return ListSize(scope == kAudioObjectPropertyScopeInput ? InputStreams() : OutputStreams());
}

// Describes interleaved floats: one packet is one frame, so stereo gives 4 * 2 = 8 bytes for both.
// A scope other than input is taken as output; HasProperty has already refused the global scope
// for the format.
void HalDevice::FillFormat(AudioObjectPropertyScope scope, AudioStreamBasicDescription* f) const {
    const UInt32 channels = scope == kAudioObjectPropertyScopeInput ? mInputChannels : mOutputChannels;
    memset(f, 0, sizeof(*f));
    f->mSampleRate = Rate();
    f->mFormatID = kAudioFormatLinearPCM;
    f->mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    f->mBytesPerPacket = kFloatBytes * channels;
    f->mFramesPerPacket = 1;
    f->mBytesPerFrame = kFloatBytes * channels;
    f->mChannelsPerFrame = channels;
    f->mBitsPerChannel = 32;
}

OSStatus HalDevice::GetPropertyDataSize(const AudioObjectPropertyAddress& a, UInt32* outSize) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceUID:
        *outSize = sizeof(CFStringRef);
        break;
    case kAudioDevicePropertyDeviceName:
        *outSize = static_cast<UInt32>(mName.size() + 1);
        break;
    case kAudioDevicePropertyStreams: {
        const UInt32 n = a.mScope == kAudioObjectPropertyScopeInput    ? InputStreams()
                         : a.mScope == kAudioObjectPropertyScopeOutput ? OutputStreams()
                                                                       : InputStreams() + OutputStreams();
        *outSize = n * static_cast<UInt32>(sizeof(AudioStreamID));
        break;
    }
    case kAudioDevicePropertyStreamConfiguration:
        *outSize = StreamConfigurationSize(a.mScope);
        break;
    case kAudioDevicePropertyStreamFormat:
        *outSize = sizeof(AudioStreamBasicDescription);
        break;
    case kAudioDevicePropertyNominalSampleRate:
        *outSize = sizeof(Float64);
        break;
    case kAudioDevicePropertyDataSources:
        *outSize = static_cast<UInt32>(mDataSources.size() * sizeof(UInt32));
        break;
    // What is left are single UInt32 values: alive, buffer size, safety offset, latency, mute and
    // the current data source.
    default:
        *outSize = sizeof(UInt32);
        break;
    }
    return 0;
}

// Sizes fall into two groups: single values and the stream configuration need room for the whole
// and fail otherwise, while the name as a C string and the lists of ids are cut to the room given.
// On success *ioSize is the number of bytes written.
OSStatus HalDevice::GetPropertyData(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    OSStatus err = 0;
    auto putU32 = [&](UInt32 v) {
        if ((err = CheckGetSize<UInt32>(ioSize)) != 0) return;
        memcpy(out, &v, sizeof(v));
        *ioSize = sizeof(v);
    };
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceUID: {
        if ((err = CheckGetSize<CFStringRef>(ioSize)) != 0) break;
        const std::string& text = a.mSelector == kAudioObjectPropertyName ? mName : mUID;
        // The reference is new and passes to the caller, who releases it. Creation gives null for
        // bytes that are not UTF-8, hence the check.
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
        if (!s) return kAudioHardwareUnspecifiedError;
        memcpy(out, &s, sizeof(s));
        *ioSize = sizeof(s);
        break;
    }
    case kAudioDevicePropertyDeviceName: {
        // NUL-terminated, cut to the caller's size.
        const UInt32 size = *ioSize;
        if (size == 0) break;
        // One byte is kept for the NUL: a size of 5 takes 4 bytes of a longer name and reports 5.
        const UInt32 n = std::min<UInt32>(size - 1, static_cast<UInt32>(mName.size()));
        memcpy(out, mName.data(), n);
        static_cast<char*>(out)[n] = 0;
        *ioSize = n + 1;
        break;
    }
    case kAudioDevicePropertyDeviceIsAlive:
        putU32(mGone || mRunLost ? 0 : 1);
        break;
    case kAudioDevicePropertyStreams: {
        std::vector<AudioStreamID> ids;
        // Each test shuts out only the opposite direction, so the global scope lists the inputs
        // and then the outputs.
        if (a.mScope != kAudioObjectPropertyScopeOutput)
            ids.insert(ids.end(), mInputStreamIDs.begin(), mInputStreamIDs.end());
        if (a.mScope != kAudioObjectPropertyScopeInput)
            ids.insert(ids.end(), mOutputStreamIDs.begin(), mOutputStreamIDs.end());
        const UInt32 n = std::min<UInt32>(*ioSize / sizeof(AudioStreamID), static_cast<UInt32>(ids.size()));
        if (n) memcpy(out, ids.data(), n * sizeof(AudioStreamID));
        *ioSize = n * static_cast<UInt32>(sizeof(AudioStreamID));
        break;
    }
    case kAudioDevicePropertyStreamConfiguration: {
        const UInt32 size = StreamConfigurationSize(a.mScope);
        if (*ioSize < size) return kAudioHardwareBadPropertySizeError;
        const bool input = a.mScope == kAudioObjectPropertyScopeInput;
        const UInt32 streams = input ? InputStreams() : OutputStreams();
        const UInt32 channels = input ? mInputChannels : mOutputChannels;
        const UInt32 frames = BufferFrames();
        memset(out, 0, size);
        AudioBufferList* list = static_cast<AudioBufferList*>(out);
        list->mNumberBuffers = streams;
        for (UInt32 i = 0; i < streams; ++i) {
            list->mBuffers[i].mNumberChannels = channels;
            // Describes a buffer's layout only, so mData stays null; 512 frames of stereo give 512
            // * 4 * 2 = 4096 bytes.
            list->mBuffers[i].mDataByteSize = frames * kFloatBytes * channels;
            list->mBuffers[i].mData = nullptr;
        }
        *ioSize = size;
        break;
    }
    case kAudioDevicePropertyStreamFormat: {
        if ((err = CheckGetSize<AudioStreamBasicDescription>(ioSize)) != 0) break;
        AudioStreamBasicDescription f;
        FillFormat(a.mScope, &f);
        memcpy(out, &f, sizeof(f));
        *ioSize = sizeof(f);
        break;
    }
    case kAudioDevicePropertyNominalSampleRate: {
        if ((err = CheckGetSize<Float64>(ioSize)) != 0) break;
        const Float64 r = Rate();
        memcpy(out, &r, sizeof(r));
        *ioSize = sizeof(r);
        break;
    }
    case kAudioDevicePropertyBufferFrameSize:
        putU32(BufferFrames());
        break;
    case kAudioDevicePropertySafetyOffset:
        putU32(SafetyOffset(a.mScope));
        break;
    case kAudioDevicePropertyLatency:
        putU32(0);
        break;
    case kAudioDevicePropertyMute:
        // Relaxed: each mute is a value on its own.
        putU32(a.mScope == kAudioObjectPropertyScopeInput ? mInputMute.load(std::memory_order_relaxed)
                                                          : mOutputMute.load(std::memory_order_relaxed));
        break;
    case kAudioDevicePropertyDataSource:
        putU32(mDataSource);
        break;
    case kAudioDevicePropertyDataSources: {
        const UInt32 n = std::min<UInt32>(*ioSize / sizeof(UInt32), static_cast<UInt32>(mDataSources.size()));
        if (n) memcpy(out, mDataSources.data(), n * sizeof(UInt32));
        *ioSize = n * static_cast<UInt32>(sizeof(UInt32));
        break;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
    return err;
}

// Rounds before it compares, so a request that lands on the current size reports no change. A
// change is reported globally and again for each direction the device has.
void HalDevice::SetBufferFrames(UInt32 frames, std::vector<AudioObjectPropertyAddress>* changed) {
    frames = RoundBufferFrames(frames);
    // Relaxed: a value on its own; only control calls (world lock) store it.
    if (frames == mBufferFrames.load(std::memory_order_relaxed)) return;
    mBufferFrames.store(frames, std::memory_order_relaxed);
    changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal));
    if (HasInput()) changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput));
    if (HasOutput()) changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput));
}

void HalDevice::SetRate(Float64 rate, std::vector<AudioObjectPropertyAddress>* changed) {
    // Relaxed: a value on its own; only control calls (world lock) store it.
    if (rate == mRate.load(std::memory_order_relaxed)) return;
    mRate.store(rate, std::memory_order_relaxed);
    changed->push_back(Address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal));
    if (HasInput()) changed->push_back(Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput));
    if (HasOutput()) changed->push_back(Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput));
}

// Scope is taken to be one direction: anything but input goes to the output's mute, and the same
// scope goes into the reported address.
void HalDevice::SetMute(AudioObjectPropertyScope scope, bool mute, std::vector<AudioObjectPropertyAddress>* changed) {
    std::atomic<UInt32>& value = scope == kAudioObjectPropertyScopeInput ? mInputMute : mOutputMute;
    const UInt32 v = mute ? 1 : 0;
    // Relaxed: a value on its own; only control calls (world lock) store it.
    if (value.load(std::memory_order_relaxed) == v) return;
    value.store(v, std::memory_order_relaxed);
    changed->push_back(Address(kAudioDevicePropertyMute, scope));
}

// A device without data sources lacks the property altogether, while an id outside its list is a
// refused operation. Choosing the current source succeeds and reports nothing.
OSStatus HalDevice::SetDataSource(UInt32 id, std::vector<AudioObjectPropertyAddress>* changed) {
    if (mDataSources.empty()) return kAudioHardwareUnknownPropertyError;
    if (!HasDataSource(id)) return kAudioHardwareIllegalOperationError;
    if (id != mDataSource) {
        mDataSource = id;
        changed->push_back(Address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput));
    }
    return 0;
}

void HalDevice::ReplaceDataSources(std::vector<UInt32> ids, UInt32 current,
                                   std::vector<AudioObjectPropertyAddress>* changed) {
    if (ids.empty()) current = 0;
    // Compared before the members are overwritten. With an empty list the property itself
    // disappears, so no new current source is reported.
    if (!ids.empty() && current != mDataSource)
        changed->push_back(Address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput));
    mDataSources = std::move(ids);
    mDataSource = current;
}

// ---- IO procedure slots ----------------------------------------------------------

OSStatus HalDevice::CreateSlot(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID id) {
    for (Slot& s : mSlots) {
        // Relaxed: only control calls (world lock) change the slots; the release
        // store of the state below publishes procedure and client to the cycle.
        if (s.mState.load(std::memory_order_relaxed) != kSlotFree) continue;
        s.mProc.store(proc, std::memory_order_relaxed);
        s.mClientData.store(clientData, std::memory_order_relaxed);
        s.mID = id;
        // Slots are reused, so their position says nothing about age; the serial does, for
        // FindSlot.
        s.mSerial = mNextSerial++;
        // Release: a cycle that sees the slot started (a later store) sees these.
        s.mState.store(kSlotRegistered, std::memory_order_release);
        return 0;
    }
    return kAudioHardwareUnspecifiedError;
}

bool HalDevice::HasID(AudioDeviceIOProcID id) const {
    for (const Slot& s : mSlots)
        // Relaxed: only control calls (world lock) change the slots.
        if (s.mState.load(std::memory_order_relaxed) != kSlotFree && s.mID == id) return true;
    return false;
}

// Accepts an id from CreateSlot or the procedure itself, ids first; the result is -1 when neither
// matches, and must be tested before it indexes a slot.
int HalDevice::FindSlot(AudioDeviceIOProcID idOrProc) const {
    for (UInt32 i = 0; i < kMaxSlots; ++i) {
        // Relaxed here and below: only control calls (world lock) change the slots.
        if (mSlots[i].mState.load(std::memory_order_relaxed) != kSlotFree && mSlots[i].mID == idOrProc)
            return static_cast<int>(i);
    }
    // The procedure itself names its first registration on this device.
    int best = -1;
    for (UInt32 i = 0; i < kMaxSlots; ++i) {
        const Slot& s = mSlots[i];
        if (s.mState.load(std::memory_order_relaxed) == kSlotFree) continue;
        if (s.mProc.load(std::memory_order_relaxed) != idOrProc) continue;
        // The oldest registration wins, not the lowest index. Say a procedure holds slots 0 and 1
        // with serials 5 and 6, and slot 0 is freed and registered again as 7: slot 1 is then the
        // first.
        if (best < 0 || s.mSerial < mSlots[best].mSerial) best = static_cast<int>(i);
    }
    return best;
}

bool HalDevice::IsRunning() const {
    // Acquire: a started slot's procedure and data; the IO threads' loops
    // read the starts and stops (seq_cst stores) here too.
    return mStartedSlots.load(std::memory_order_acquire) > 0 || mHardwareStarted.load(std::memory_order_acquire);
}

// True only when this call took the device from idle to running. A slot already started changes
// nothing, which keeps mStartedSlots equal to the number of started slots.
bool HalDevice::StartSlot(int slot) {
    Slot& s = mSlots[slot];
    if (s.mState.load(std::memory_order_relaxed) == kSlotStarted) return false;  // relaxed: control calls only
    const bool wasRunning = IsRunning();
    if (!wasRunning) {
        mFreshStart.store(true, std::memory_order_release);  // release: taken by the next cycle
        // Runs before the slot counts as started; OnStarted follows once the start is visible to
        // the IO threads.
        OnStartRunning();
    }
    // seq_cst: in one order with the stops and the cycle's reads (see StopSlot).
    s.mState.store(kSlotStarted, std::memory_order_seq_cst);
    mStartedSlots.fetch_add(1, std::memory_order_seq_cst);
    OnStarted();
    return !wasRunning;
}

// Returns without waiting: a cycle under way may still call the procedure. The slot stays
// registered and can be started again.
void HalDevice::StopSlot(int slot) {
    Slot& s = mSlots[slot];
    if (s.mState.load(std::memory_order_relaxed) != kSlotStarted) return;  // relaxed: control calls only
    // seq_cst: the caller then reads mCycleSeq (WaitCycleEnd).
    s.mState.store(kSlotRegistered, std::memory_order_seq_cst);
    mStartedSlots.fetch_sub(1, std::memory_order_seq_cst);
}

void HalDevice::FreeSlot(int slot) {
    // Stopping first takes a started slot out of mStartedSlots; for a slot that is free or only
    // registered it does nothing, so StopAll can free them all.
    StopSlot(slot);
    mSlots[slot].mID = nullptr;
    mSlots[slot].mState.store(kSlotFree, std::memory_order_seq_cst);  // seq_cst: as in StopSlot
}

// Keeps the device running with no procedure started, as IsRunning counts this flag beside the
// slots. The hooks and the result follow StartSlot.
bool HalDevice::StartHardware() {
    if (mHardwareStarted.load(std::memory_order_relaxed)) return false;  // relaxed: control calls only
    const bool wasRunning = IsRunning();
    if (!wasRunning) {
        mFreshStart.store(true, std::memory_order_release);  // release: taken by the next cycle
        OnStartRunning();
    }
    mHardwareStarted.store(true, std::memory_order_seq_cst);  // seq_cst: as for a slot
    OnStarted();
    return !wasRunning;
}

void HalDevice::StopHardware() { mHardwareStarted.store(false, std::memory_order_seq_cst); }  // seq_cst: as for a slot

void HalDevice::StopAll() {
    for (UInt32 i = 0; i < kMaxSlots; ++i) FreeSlot(static_cast<int>(i));
    StopHardware();
}

// ---- The cycle ------------------------------------------------------------------------

const HalDevice* HalDevice::EnterCycle() {
    // seq_cst: pairs with the control calls' stores before WaitCycleEnd; the
    // cycle's reads of the slots come after this increment.
    mCycleSeq.fetch_add(1, std::memory_order_seq_cst);
    // Cycles can nest on a thread; the device outside is handed back so that LeaveCycle can
    // restore it.
    const HalDevice* outer = tCycleDevice;
    tCycleDevice = this;
    return outer;
}

// Takes what the matching EnterCycle returned. The second increment makes the counter even again.
void HalDevice::LeaveCycle(const HalDevice* outer) {
    tCycleDevice = outer;
    mCycleSeq.fetch_add(1, std::memory_order_seq_cst);  // seq_cst (and release): the cycle's end
}

bool HalDevice::InCycleOf(const HalDevice* device) { return tCycleDevice == device; }

void HalDevice::WaitCycleEnd() const {
    if (tCycleDevice == this) return;  // the caller is this device's running cycle
    const UInt64 seq = mCycleSeq.load(std::memory_order_seq_cst);  // seq_cst: after the caller's seq_cst stores
    // Odd means inside a cycle, because entering and leaving add one each. From 7 the loop below
    // waits for a different value: 8 is the end, and 9 a later cycle, which entered after the
    // caller's stores and so sees them.
    if ((seq & 1) == 0) return;
    // A cycle takes microseconds; yield, then sleep briefly if it takes longer.
    // Acquire: pairs with the cycle's closing increment.
    for (int spins = 0; mCycleSeq.load(std::memory_order_acquire) == seq; ++spins) {
        if (spins < 1000) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Runs once for a device, before other threads can see it, as the stream ids are appended. Each
// direction with channels gets one stream holding all of them.
void HalDevice::DescribeServerDevice(AudioObjectID id, UInt32 inputChannels, UInt32 outputChannels, Float64 rate,
                                     UInt32 bufferFrames) {
    mID = id;
    mInputChannels = inputChannels;
    mOutputChannels = outputChannels;
    // The stream ids derive from the device's: device 40 has input 41 and output 42, so devices
    // need ids at least 3 apart. An output-only device still uses 42.
    if (mInputChannels > 0) mInputStreamIDs.push_back(id + 1);
    if (mOutputChannels > 0) mOutputStreamIDs.push_back(id + 2);
    mHasInputMute = HasInput();
    mHasOutputMute = HasOutput();
    mMinRate = 1000.0;
    mMaxRate = 384000.0;  // PulseAudio's limit, and PipeWire's
    // Relaxed: no other thread sees the device yet.
    mBufferFrames.store(bufferFrames, std::memory_order_relaxed);
    mRate.store(rate, std::memory_order_relaxed);
}
