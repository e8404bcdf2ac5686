#include "sim/SimDevice.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <CoreFoundation/CoreFoundation.h>

#include "sim/SimSemaphore.h"

namespace {

thread_local const SimDevice* tCycleDevice = nullptr;

const UInt32 kFloatBytes = sizeof(float);
const Float64 kMinRate = 1000.0;
const Float64 kMaxRate = 768000.0;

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

// The cycle's loops over whole buffers. With SSE2 sixteen floats a step;
// each sum is the plain loop's, element for element (same operands, same
// order, same rounding). A library memset or memcpy of a buffer this size
// is a string instruction that instruction counters count per byte, which
// would make the world look far dearer beside the product than it is.
void ZeroSamples(float* to, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_ps(to + i, zero);
        _mm_storeu_ps(to + i + 4, zero);
        _mm_storeu_ps(to + i + 8, zero);
        _mm_storeu_ps(to + i + 12, zero);
    }
#endif
    for (; i < n; ++i) to[i] = 0.0f;
}

void CopySamples(float* to, const float* from, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_ps(to + i, _mm_loadu_ps(from + i));
        _mm_storeu_ps(to + i + 4, _mm_loadu_ps(from + i + 4));
        _mm_storeu_ps(to + i + 8, _mm_loadu_ps(from + i + 8));
        _mm_storeu_ps(to + i + 12, _mm_loadu_ps(from + i + 12));
    }
#endif
    for (; i < n; ++i) to[i] = from[i];
}

// to[i] += from[i]
void AddSamples(float* to, const float* from, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        _mm_storeu_ps(to + i, _mm_add_ps(_mm_loadu_ps(to + i), _mm_loadu_ps(from + i)));
        _mm_storeu_ps(to + i + 4, _mm_add_ps(_mm_loadu_ps(to + i + 4), _mm_loadu_ps(from + i + 4)));
        _mm_storeu_ps(to + i + 8, _mm_add_ps(_mm_loadu_ps(to + i + 8), _mm_loadu_ps(from + i + 8)));
        _mm_storeu_ps(to + i + 12, _mm_add_ps(_mm_loadu_ps(to + i + 12), _mm_loadu_ps(from + i + 12)));
    }
#endif
    for (; i < n; ++i) to[i] += from[i];
}

}  // namespace

// ---- Making ------------------------------------------------------------------

std::shared_ptr<SimDevice> SimDevice::Make(AudioObjectID id, const SimDeviceConfig& c,
                                           AudioObjectID firstStreamID) {
    if (c.inputStreams > 16 || c.outputStreams > 16) return nullptr;
    if ((c.inputStreams > 0) != (c.inputChannels > 0)) return nullptr;
    if ((c.outputStreams > 0) != (c.outputChannels > 0)) return nullptr;
    if (c.inputChannels > 64 || c.outputChannels > 64) return nullptr;
    if (c.inputStreams == 0 && c.outputStreams == 0) return nullptr;
    if (!(c.sampleRate >= kMinRate && c.sampleRate <= kMaxRate)) return nullptr;
    if (c.bufferFrames == 0) return nullptr;
    if (c.loopback && (c.inputStreams == 0 || c.outputStreams == 0)) return nullptr;
    if (c.hasInputMute && c.inputStreams == 0) return nullptr;
    if ((c.hasOutputMute || c.hasDataSource) && c.outputStreams == 0) return nullptr;
    if (c.name) {
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, c.name, kCFStringEncodingUTF8);
        if (!s) return nullptr;  // not UTF-8
        CFRelease(s);
    }

    std::shared_ptr<SimDevice> d(new SimDevice());
    d->mID = id;
    d->mHasName = c.name != nullptr;
    if (c.name) d->mName = c.name;
    AudioObjectID stream = firstStreamID;
    for (UInt32 i = 0; i < c.inputStreams; ++i) d->mInputStreamIDs.push_back(stream++);
    for (UInt32 i = 0; i < c.outputStreams; ++i) d->mOutputStreamIDs.push_back(stream++);
    d->mInputChannels = c.inputChannels;
    d->mOutputChannels = c.outputChannels;
    d->mInputTotal = c.inputStreams * c.inputChannels;
    d->mOutputTotal = c.outputStreams * c.outputChannels;
    d->mInputSafetyOffset = c.inputSafetyOffset;
    d->mOutputSafetyOffset = c.outputSafetyOffset;
    d->mLoopback = c.loopback != 0;
    d->mHasOutputMute = c.hasOutputMute != 0;
    d->mHasInputMute = c.hasInputMute != 0;
    d->mMuteSettable = c.muteSettable != 0;
    d->mHasDataSource = c.hasDataSource != 0;
    d->mRateSettable = c.rateSettable != 0;
    d->mQuantum = c.bufferFrameQuantum;
    // Relaxed: no other thread sees the device before Make returns.
    d->mBufferFrames.store(d->RoundBufferFrames(c.bufferFrames), std::memory_order_relaxed);
    d->mRate.store(c.sampleRate, std::memory_order_relaxed);
    d->mOutputMute.store(c.outputMute ? 1 : 0, std::memory_order_relaxed);
    d->mInputMute.store(c.inputMute ? 1 : 0, std::memory_order_relaxed);

    // Every buffer the cycle uses, at the largest size it can take.
    size_t inSamples = static_cast<size_t>(kMaxFrames) * d->mInputTotal;
    size_t outSamples = static_cast<size_t>(kMaxFrames) * d->mOutputTotal;
    d->mInputScratch.assign(inSamples, 0.0f);
    d->mInputData.assign(inSamples, 0.0f);
    d->mInputListStore.assign((ListSize(c.inputStreams) + 7) / 8, 0);
    d->mOutputData.assign(outSamples, 0.0f);
    d->mOutputListStore.assign((ListSize(std::max(c.outputStreams, d->mOutputTotal)) + 7) / 8, 0);
    d->mMix.assign(outSamples, 0.0f);
    d->mSystemScratch.assign(outSamples, 0.0f);
    d->mLoop.assign(d->mLoopback ? outSamples : 0, 0.0f);
    return d;
}

SimDevice::~SimDevice() {
    std::thread t = TakeIoThread();
    if (t.joinable()) t.join();
}

UInt32 SimDevice::RoundBufferFrames(UInt32 frames) const {
    UInt64 f = std::max<UInt64>(frames, kMinBufferFrames);
    if (mQuantum > 1) f = (f + mQuantum - 1) / mQuantum * mQuantum;
    if (f > kMaxBufferFrames) {
        f = kMaxBufferFrames;
        if (mQuantum > 1 && mQuantum <= kMaxBufferFrames) f = kMaxBufferFrames / mQuantum * mQuantum;
    }
    return static_cast<UInt32>(f);
}

// ---- Properties ----------------------------------------------------------------

bool SimDevice::DirectionHasStreams(AudioObjectPropertyScope scope) const {
    if (scope == kAudioObjectPropertyScopeInput) return InputStreams() > 0;
    if (scope == kAudioObjectPropertyScopeOutput) return OutputStreams() > 0;
    return false;
}

bool SimDevice::HasProperty(const AudioObjectPropertyAddress& a) const {
    bool master = a.mElement == kAudioObjectPropertyElementMaster;
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceName:
        return mHasName;
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyStreams:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyBufferFrameSize:
        return true;
    case kAudioDevicePropertyStreamConfiguration:
    case kAudioDevicePropertySafetyOffset:
    case kAudioDevicePropertyLatency:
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
        return master && mHasDataSource && a.mScope == kAudioObjectPropertyScopeOutput;
    default:
        return false;
    }
}

OSStatus SimDevice::IsPropertySettable(const AudioObjectPropertyAddress& a, Boolean* outSettable) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    bool settable = false;
    switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyDataSource:
        settable = true;
        break;
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyStreamFormat:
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

UInt32 SimDevice::StreamConfigurationSize(AudioObjectPropertyScope scope) const {
    return ListSize(scope == kAudioObjectPropertyScopeInput ? InputStreams() : OutputStreams());
}

void SimDevice::FillFormat(AudioObjectPropertyScope scope, AudioStreamBasicDescription* f) const {
    UInt32 channels = scope == kAudioObjectPropertyScopeInput ? mInputChannels : mOutputChannels;
    memset(f, 0, sizeof(*f));
    f->mSampleRate = mRate.load(std::memory_order_relaxed);  // relaxed: a value on its own
    f->mFormatID = kAudioFormatLinearPCM;
    f->mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    f->mBytesPerPacket = kFloatBytes * channels;
    f->mFramesPerPacket = 1;
    f->mBytesPerFrame = kFloatBytes * channels;
    f->mChannelsPerFrame = channels;
    f->mBitsPerChannel = 32;
}

OSStatus SimDevice::GetPropertyDataSize(const AudioObjectPropertyAddress& a, UInt32* outSize) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
        *outSize = sizeof(CFStringRef);
        break;
    case kAudioDevicePropertyDeviceName:
        *outSize = static_cast<UInt32>(mName.size() + 1);
        break;
    case kAudioDevicePropertyStreams: {
        UInt32 n = a.mScope == kAudioObjectPropertyScopeInput    ? InputStreams()
                   : a.mScope == kAudioObjectPropertyScopeOutput ? OutputStreams()
                                                                 : StreamObjectCount();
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
        *outSize = 2 * sizeof(UInt32);
        break;
    default:
        *outSize = sizeof(UInt32);
        break;
    }
    return 0;
}

OSStatus SimDevice::GetPropertyData(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    OSStatus err = 0;
    auto putU32 = [&](UInt32 v) {
        if ((err = CheckGetSize<UInt32>(ioSize)) != 0) return;
        memcpy(out, &v, sizeof(v));
        *ioSize = sizeof(v);
    };
    switch (a.mSelector) {
    case kAudioObjectPropertyName: {
        if ((err = CheckGetSize<CFStringRef>(ioSize)) != 0) break;
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, mName.c_str(), kCFStringEncodingUTF8);
        if (!s) return kAudioHardwareUnspecifiedError;
        memcpy(out, &s, sizeof(s));
        *ioSize = sizeof(s);
        break;
    }
    case kAudioDevicePropertyDeviceName: {
        // NUL-terminated, cut to the caller's size.
        UInt32 size = *ioSize;
        if (size == 0) break;
        UInt32 n = std::min<UInt32>(size - 1, static_cast<UInt32>(mName.size()));
        memcpy(out, mName.data(), n);
        static_cast<char*>(out)[n] = 0;
        *ioSize = n + 1;
        break;
    }
    case kAudioDevicePropertyDeviceIsAlive:
        putU32(1);
        break;
    case kAudioDevicePropertyStreams: {
        std::vector<AudioStreamID> ids;
        if (a.mScope != kAudioObjectPropertyScopeOutput)
            ids.insert(ids.end(), mInputStreamIDs.begin(), mInputStreamIDs.end());
        if (a.mScope != kAudioObjectPropertyScopeInput)
            ids.insert(ids.end(), mOutputStreamIDs.begin(), mOutputStreamIDs.end());
        UInt32 n = std::min<UInt32>(*ioSize / sizeof(AudioStreamID), static_cast<UInt32>(ids.size()));
        if (n) memcpy(out, ids.data(), n * sizeof(AudioStreamID));
        *ioSize = n * static_cast<UInt32>(sizeof(AudioStreamID));
        break;
    }
    case kAudioDevicePropertyStreamConfiguration: {
        UInt32 size = StreamConfigurationSize(a.mScope);
        if (*ioSize < size) return kAudioHardwareBadPropertySizeError;
        bool input = a.mScope == kAudioObjectPropertyScopeInput;
        UInt32 streams = input ? InputStreams() : OutputStreams();
        UInt32 channels = input ? mInputChannels : mOutputChannels;
        UInt32 frames = mBufferFrames.load(std::memory_order_relaxed);  // relaxed: a value on its own
        memset(out, 0, size);
        AudioBufferList* list = static_cast<AudioBufferList*>(out);
        list->mNumberBuffers = streams;
        for (UInt32 i = 0; i < streams; ++i) {
            list->mBuffers[i].mNumberChannels = channels;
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
        Float64 r = mRate.load(std::memory_order_relaxed);  // relaxed: a value on its own
        memcpy(out, &r, sizeof(r));
        *ioSize = sizeof(r);
        break;
    }
    case kAudioDevicePropertyBufferFrameSize:
        putU32(mBufferFrames.load(std::memory_order_relaxed));  // relaxed: a value on its own
        break;
    case kAudioDevicePropertySafetyOffset:
        putU32(a.mScope == kAudioObjectPropertyScopeInput ? mInputSafetyOffset : mOutputSafetyOffset);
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
        const UInt32 ids[2] = {kSimDataSourceInternalSpeaker, kSimDataSourceHeadphones};
        UInt32 n = std::min<UInt32>(*ioSize / sizeof(UInt32), 2);
        if (n) memcpy(out, ids, n * sizeof(UInt32));
        *ioSize = n * static_cast<UInt32>(sizeof(UInt32));
        break;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
    return err;
}

OSStatus SimDevice::SetRate(Float64 rate, const AudioObjectPropertyAddress& a, SimFaultTable& faults,
                            std::vector<AudioObjectPropertyAddress>* changed) {
    if (!mRateSettable) return kAudioHardwareUnsupportedOperationError;
    if (!(rate >= kMinRate && rate <= kMaxRate)) return kAudioDeviceUnsupportedFormatError;
    OSStatus refused = 0;
    if (faults.Check(kSimFaultRateRefused, mID, a.mSelector, a.mScope, &refused)) return refused;
    // Relaxed: a value on its own; only control calls (world mutex) store it.
    if (rate == mRate.load(std::memory_order_relaxed)) return 0;
    mRate.store(rate, std::memory_order_relaxed);
    changed->push_back(Address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal));
    if (InputStreams()) changed->push_back(Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput));
    if (OutputStreams()) changed->push_back(Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput));
    return 0;
}

OSStatus SimDevice::SetPropertyData(const AudioObjectPropertyAddress& a, UInt32 size, const void* data,
                                    SimFaultTable& faults, std::vector<AudioObjectPropertyAddress>* changed) {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    Boolean settable = 0;
    IsPropertySettable(a, &settable);
    switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize: {
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        UInt32 frames = RoundBufferFrames(v);
        // Relaxed: a value on its own; only control calls (world mutex) store it.
        if (frames != mBufferFrames.load(std::memory_order_relaxed)) {
            mBufferFrames.store(frames, std::memory_order_relaxed);
            changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal));
            if (InputStreams())
                changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput));
            if (OutputStreams())
                changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput));
        }
        return 0;
    }
    case kAudioDevicePropertyNominalSampleRate: {
        if (size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        Float64 r;
        memcpy(&r, data, sizeof(r));
        return SetRate(r, a, faults, changed);
    }
    case kAudioDevicePropertyStreamFormat: {
        if (size < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
        AudioStreamBasicDescription want, have;
        memcpy(&want, data, sizeof(want));
        FillFormat(a.mScope, &have);
        // Only the rate can change; the sample layout is the device's.
        if (want.mFormatID != have.mFormatID || want.mFormatFlags != have.mFormatFlags ||
            want.mBytesPerFrame != have.mBytesPerFrame || want.mChannelsPerFrame != have.mChannelsPerFrame ||
            want.mBitsPerChannel != have.mBitsPerChannel || want.mFramesPerPacket != have.mFramesPerPacket ||
            want.mBytesPerPacket != have.mBytesPerPacket)
            return kAudioDeviceUnsupportedFormatError;
        return SetRate(want.mSampleRate, a, faults, changed);
    }
    case kAudioDevicePropertyMute: {
        if (!settable) return kAudioHardwareUnsupportedOperationError;
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        v = v ? 1 : 0;
        std::atomic<UInt32>& mute = a.mScope == kAudioObjectPropertyScopeInput ? mInputMute : mOutputMute;
        // Relaxed: a value on its own; only control calls (world mutex) store it.
        if (mute.load(std::memory_order_relaxed) != v) {
            mute.store(v, std::memory_order_relaxed);
            changed->push_back(Address(kAudioDevicePropertyMute, a.mScope));
        }
        return 0;
    }
    case kAudioDevicePropertyDataSource: {
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        return SetDataSource(v, changed);
    }
    default:
        return kAudioHardwareUnsupportedOperationError;
    }
}

OSStatus SimDevice::SetDataSource(UInt32 id, std::vector<AudioObjectPropertyAddress>* changed) {
    if (!mHasDataSource) return kAudioHardwareUnknownPropertyError;
    if (id != kSimDataSourceInternalSpeaker && id != kSimDataSourceHeadphones)
        return kAudioHardwareIllegalOperationError;
    if (id != mDataSource) {
        mDataSource = id;
        changed->push_back(Address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput));
    }
    return 0;
}

// ---- IO procedure slots ----------------------------------------------------------

OSStatus SimDevice::CreateSlot(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID id) {
    for (Slot& s : mSlots) {
        // Relaxed: only control calls (world mutex) change the slots; the release
        // store of the state below publishes procedure and client to the cycle.
        if (s.mState.load(std::memory_order_relaxed) != kSlotFree) continue;
        s.mProc.store(proc, std::memory_order_relaxed);
        s.mClientData.store(clientData, std::memory_order_relaxed);
        s.mID = id;
        s.mSerial = mNextSerial++;
        // Release: a cycle that sees the slot started (a later store) sees these.
        s.mState.store(kSlotRegistered, std::memory_order_release);
        return 0;
    }
    return kAudioHardwareUnspecifiedError;
}

bool SimDevice::HasID(AudioDeviceIOProcID id) const {
    for (const Slot& s : mSlots)
        // Relaxed: only control calls (world mutex) change the slots.
        if (s.mState.load(std::memory_order_relaxed) != kSlotFree && s.mID == id) return true;
    return false;
}

int SimDevice::FindSlot(AudioDeviceIOProcID idOrProc) const {
    for (UInt32 i = 0; i < kMaxSlots; ++i) {
        // Relaxed here and below: only control calls (world mutex) change the slots.
        if (mSlots[i].mState.load(std::memory_order_relaxed) != kSlotFree && mSlots[i].mID == idOrProc)
            return static_cast<int>(i);
    }
    // The procedure itself names its first registration on this device.
    int best = -1;
    for (UInt32 i = 0; i < kMaxSlots; ++i) {
        const Slot& s = mSlots[i];
        if (s.mState.load(std::memory_order_relaxed) == kSlotFree) continue;
        if (s.mProc.load(std::memory_order_relaxed) != idOrProc) continue;
        if (best < 0 || s.mSerial < mSlots[best].mSerial) best = static_cast<int>(i);
    }
    return best;
}

bool SimDevice::IsRunning() const {
    // Acquire: the IO thread's loop reads the starts and stops (seq_cst
    // stores) here too.
    return mStartedSlots.load(std::memory_order_acquire) > 0 || mHardwareStarted.load(std::memory_order_acquire);
}

void SimDevice::OnStartRunning() {
    mFreshStart.store(true, std::memory_order_release);  // release: pairs with the cycle's acquire exchange
}

bool SimDevice::StartSlot(int slot) {
    Slot& s = mSlots[slot];
    if (s.mState.load(std::memory_order_relaxed) == kSlotStarted) return false;  // relaxed: control calls only
    bool wasRunning = IsRunning();
    if (!wasRunning) OnStartRunning();
    // seq_cst: in one order with the stops and the cycle's reads (see StopSlot).
    s.mState.store(kSlotStarted, std::memory_order_seq_cst);
    mStartedSlots.fetch_add(1, std::memory_order_seq_cst);
    return !wasRunning;
}

void SimDevice::StopSlot(int slot) {
    Slot& s = mSlots[slot];
    if (s.mState.load(std::memory_order_relaxed) != kSlotStarted) return;  // relaxed: control calls only
    // seq_cst: the caller then reads mCycleSeq (WaitCycleEnd).
    s.mState.store(kSlotRegistered, std::memory_order_seq_cst);
    mStartedSlots.fetch_sub(1, std::memory_order_seq_cst);
}

void SimDevice::FreeSlot(int slot) {
    StopSlot(slot);
    mSlots[slot].mID = nullptr;
    mSlots[slot].mState.store(kSlotFree, std::memory_order_seq_cst);  // seq_cst: as in StopSlot
}

bool SimDevice::StartHardware() {
    if (mHardwareStarted.load(std::memory_order_relaxed)) return false;  // relaxed: control calls only
    bool wasRunning = IsRunning();
    if (!wasRunning) OnStartRunning();
    mHardwareStarted.store(true, std::memory_order_seq_cst);  // seq_cst: as for a slot
    return !wasRunning;
}

void SimDevice::StopHardware() { mHardwareStarted.store(false, std::memory_order_seq_cst); }  // seq_cst: as for a slot

void SimDevice::StopAll() {
    for (UInt32 i = 0; i < kMaxSlots; ++i) FreeSlot(static_cast<int>(i));
    StopHardware();
}

bool SimDevice::InCycleOf(const SimDevice* device) { return tCycleDevice == device; }

void SimDevice::WaitCycleEnd() const {
    if (tCycleDevice == this) return;  // the caller is this device's running cycle
    UInt64 seq = mCycleSeq.load(std::memory_order_seq_cst);  // seq_cst: after the caller's seq_cst stores
    if ((seq & 1) == 0) return;
    // A cycle takes microseconds; yield, then sleep briefly if it takes longer.
    // Acquire: pairs with the cycle's closing increment.
    for (int spins = 0; mCycleSeq.load(std::memory_order_acquire) == seq; ++spins) {
        if (spins < 1000) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// ---- Control of the cycle -----------------------------------------------------------

void SimDevice::SetNextSampleTime(Float64 sampleTime) {
    mPendingSampleTime.store(sampleTime, std::memory_order_relaxed);  // relaxed: published by the flag below
    mHasPendingSampleTime.store(true, std::memory_order_release);  // release: the value above
}

void SimDevice::SkipCycles(UInt32 cycles) {
    // Relaxed: a lone count, taken whole by the next cycle.
    mSkippedFrames.fetch_add(static_cast<UInt64>(cycles) * mBufferFrames.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
}

void SimDevice::SetShortInput(UInt32 frames, UInt32 cycles) {
    // Relaxed: the one word is the whole hand-over.
    mShortInput.store(static_cast<UInt64>(frames) | (static_cast<UInt64>(cycles) << 32),
                      std::memory_order_relaxed);
}

void SimDevice::SetOutputLayout(SimOutputLayout layout, UInt32 extraFrames) {
    UInt64 extra = layout == kSimOutputLongBuffers ? std::min(extraFrames, kMaxExtraFrames) : 0;
    mOutputLayout.store(static_cast<UInt64>(layout) | (extra << 32), std::memory_order_relaxed);  // relaxed: one word
}

std::unique_ptr<SimSignalSource> SimDevice::ExchangeInputSignal(std::unique_ptr<SimSignalSource> signal) {
    // seq_cst: the caller then waits for a cycle that may still read the old one.
    mInputSignal.store(signal.get(), std::memory_order_seq_cst);
    std::swap(signal, mInputSignalOwner);
    return signal;
}

std::unique_ptr<SimCapture> SimDevice::ExchangeCapture(std::unique_ptr<SimCapture> capture) {
    mCapture.store(capture.get(), std::memory_order_seq_cst);  // seq_cst: as above
    std::swap(capture, mCaptureOwner);
    return capture;
}

UInt32 SimDevice::ReadCapture(float* out, UInt32 maxFrames, Float64* firstSampleTime) const {
    const SimCapture* c = mCaptureOwner.get();
    if (!c) {
        if (firstSampleTime) *firstSampleTime = 0;
        return 0;
    }
    UInt32 kept = c->mFrames.load(std::memory_order_acquire);  // acquire: the frames written
    UInt32 n = std::min(kept, maxFrames);
    if (out && n) memcpy(out, c->mData.data(), static_cast<size_t>(n) * c->mChannels * sizeof(float));
    // Relaxed: ordered by the acquire load of mFrames above.
    if (firstSampleTime) *firstSampleTime = kept ? c->mFirstSampleTime.load(std::memory_order_relaxed) : 0;
    return kept;
}

double SimDevice::Period() const {
    // Relaxed: values on their own.
    double rate = mRate.load(std::memory_order_relaxed) * mClockFactor.load(std::memory_order_relaxed);
    if (!(rate > 0)) rate = 44100.0;
    return static_cast<double>(mBufferFrames.load(std::memory_order_relaxed)) * 1e9 / rate;
}

// ---- The cycle ----------------------------------------------------------------------

void SimDevice::BuildInput(UInt32 frames, Float64 rate) {
    UInt32 declared = frames;
    UInt64 shortInput = mShortInput.load(std::memory_order_relaxed);  // relaxed: one word
    while ((shortInput >> 32) != 0) {
        UInt64 next = (shortInput & 0xFFFFFFFFu) | (((shortInput >> 32) - 1) << 32);
        // Relaxed: the value is the whole hand-over.
        if (mShortInput.compare_exchange_weak(shortInput, next, std::memory_order_relaxed)) {
            declared = std::min(frames, static_cast<UInt32>(shortInput & 0xFFFFFFFFu));
            break;
        }
    }
    // With one stream the stream's buffer is laid out as the scratch is, so
    // the sound is built in place rather than copied over each cycle.
    const bool inPlace = InputStreams() == 1;
    float* scratch = inPlace ? mInputData.data() : mInputScratch.data();
    size_t samples = static_cast<size_t>(frames) * mInputTotal;
    SimSignalSource* signal = mInputSignal.load(std::memory_order_seq_cst);  // pairs with ExchangeInputSignal
    if (signal) signal->Render(signal->TakeFrames(frames), rate, mInputTotal, frames, scratch);
    if (mLoopback) {
        // What was played to the output in the previous cycle, channel for channel.
        UInt32 n = std::min(mLoopFrames, frames);
        if (mInputTotal == mOutputTotal) {
            size_t looped = static_cast<size_t>(n) * mInputTotal;
            if (signal) {
                AddSamples(scratch, mLoop.data(), looped);
            } else {
                // 0 + x is x: the played output is a sum that started from
                // +0, so it holds no -0 that the addition would turn into +0.
                CopySamples(scratch, mLoop.data(), looped);
                ZeroSamples(scratch + looped, samples - looped);
            }
        } else {
            if (!signal) ZeroSamples(scratch, samples);
            UInt32 ch = std::min(mInputTotal, mOutputTotal);
            for (UInt32 f = 0; f < n; ++f)
                for (UInt32 c = 0; c < ch; ++c)
                    scratch[static_cast<size_t>(f) * mInputTotal + c] +=
                        mLoop[static_cast<size_t>(f) * mOutputTotal + c];
        }
    } else if (!signal) {
        ZeroSamples(scratch, samples);
    }
    if (mInputMute.load(std::memory_order_relaxed)) ZeroSamples(scratch, samples);  // relaxed: a value on its own

    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(mInputListStore.data());
    list->mNumberBuffers = InputStreams();
    for (UInt32 s = 0; s < InputStreams(); ++s) {
        float* buf = mInputData.data() + static_cast<size_t>(s) * mInputChannels * kMaxFrames;
        if (!inPlace) {
            for (UInt32 f = 0; f < frames; ++f)
                for (UInt32 c = 0; c < mInputChannels; ++c)
                    buf[static_cast<size_t>(f) * mInputChannels + c] =
                        scratch[static_cast<size_t>(f) * mInputTotal + s * mInputChannels + c];
        }
        list->mBuffers[s].mNumberChannels = mInputChannels;
        list->mBuffers[s].mDataByteSize = declared * kFloatBytes * mInputChannels;
        list->mBuffers[s].mData = buf;
    }
}

AudioBufferList* SimDevice::PrepareOutput(UInt32 frames, UInt32 layout, UInt32 extra) {
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(mOutputListStore.data());
    if (layout == kSimOutputMonoBuffers) {
        list->mNumberBuffers = mOutputTotal;
        for (UInt32 c = 0; c < mOutputTotal; ++c) {
            float* buf = mOutputData.data() + static_cast<size_t>(c) * kMaxFrames;
            ZeroSamples(buf, frames);
            list->mBuffers[c].mNumberChannels = 1;
            list->mBuffers[c].mDataByteSize = frames * kFloatBytes;
            list->mBuffers[c].mData = buf;
        }
        return list;
    }
    UInt32 n = frames + (layout == kSimOutputLongBuffers ? extra : 0);
    list->mNumberBuffers = OutputStreams();
    for (UInt32 s = 0; s < OutputStreams(); ++s) {
        float* buf = mOutputData.data() + static_cast<size_t>(s) * mOutputChannels * kMaxFrames;
        ZeroSamples(buf, static_cast<size_t>(n) * mOutputChannels);
        list->mBuffers[s].mNumberChannels = mOutputChannels;
        list->mBuffers[s].mDataByteSize = n * kFloatBytes * mOutputChannels;
        list->mBuffers[s].mData = buf;
    }
    return list;
}

void SimDevice::AccumulateOutput(UInt32 frames, UInt32 layout) {
    float* mix = mMix.data();
    if (layout == kSimOutputMonoBuffers) {
        for (UInt32 c = 0; c < mOutputTotal; ++c) {
            const float* buf = mOutputData.data() + static_cast<size_t>(c) * kMaxFrames;
            for (UInt32 f = 0; f < frames; ++f) mix[static_cast<size_t>(f) * mOutputTotal + c] += buf[f];
        }
        return;
    }
    // Frames beyond the buffer size (long buffers) are not played.
    if (OutputStreams() == 1) {
        // One stream: its buffer is laid out as the mix is.
        AddSamples(mix, mOutputData.data(), static_cast<size_t>(frames) * mOutputTotal);
        return;
    }
    for (UInt32 s = 0; s < OutputStreams(); ++s) {
        const float* buf = mOutputData.data() + static_cast<size_t>(s) * mOutputChannels * kMaxFrames;
        for (UInt32 f = 0; f < frames; ++f)
            for (UInt32 c = 0; c < mOutputChannels; ++c)
                mix[static_cast<size_t>(f) * mOutputTotal + s * mOutputChannels + c] +=
                    buf[static_cast<size_t>(f) * mOutputChannels + c];
    }
}

void SimDevice::RunCycle(UInt64 hostTimeNs, SimIoShared& shared) {
    // seq_cst: pairs with the control calls' stores before WaitCycleEnd.
    mCycleSeq.fetch_add(1, std::memory_order_seq_cst);
    const SimDevice* outer = tCycleDevice;
    tCycleDevice = this;
    // Threads the procedures signal are woken when the cycle ends.
    SimSemaphoreRegistry::BeginCycleWakes();

    // Relaxed: values on their own; a change takes effect at a cycle's start.
    UInt32 frames = std::min(mBufferFrames.load(std::memory_order_relaxed), kMaxBufferFrames);
    Float64 rate = mRate.load(std::memory_order_relaxed);
    if (mFreshStart.exchange(false, std::memory_order_acquire)) {  // acquire: pairs with OnStartRunning
        mSampleTime = 0;
        mLoopFrames = 0;
    }
    if (mHasPendingSampleTime.exchange(false, std::memory_order_acquire))  // acquire: the value
        mSampleTime = mPendingSampleTime.load(std::memory_order_relaxed);
    mSampleTime += static_cast<Float64>(mSkippedFrames.exchange(0, std::memory_order_relaxed));  // relaxed: a lone count

    AudioTimeStamp stamp;
    memset(&stamp, 0, sizeof(stamp));
    stamp.mSampleTime = mSampleTime;
    stamp.mHostTime = hostTimeNs;
    stamp.mRateScalar = mClockFactor.load(std::memory_order_relaxed);  // relaxed: a value on its own
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

    const AudioBufferList* input = nullptr;
    if (mInputTotal > 0) {
        BuildInput(frames, rate);
        input = reinterpret_cast<const AudioBufferList*>(mInputListStore.data());
    }
    bool hasOutput = mOutputTotal > 0;
    size_t outSamples = static_cast<size_t>(frames) * mOutputTotal;
    if (hasOutput) ZeroSamples(mMix.data(), outSamples);
    UInt64 layoutWord = mOutputLayout.load(std::memory_order_relaxed);  // relaxed: one word
    UInt32 layout = static_cast<UInt32>(layoutWord & 0xFFFFFFFFu);
    UInt32 extra = static_cast<UInt32>(layoutWord >> 32);

    for (Slot& s : mSlots) {
        // seq_cst: pairs with StopSlot/FreeSlot and the stopper's read of mCycleSeq.
        if (s.mState.load(std::memory_order_seq_cst) != kSlotStarted) continue;
        // Relaxed: published by CreateSlot's release store, seen through the load above.
        AudioDeviceIOProc proc = s.mProc.load(std::memory_order_relaxed);
        void* client = s.mClientData.load(std::memory_order_relaxed);
        AudioBufferList* output = hasOutput ? PrepareOutput(frames, layout, extra) : nullptr;
        AudioTimeStamp now = stamp, inTime = stamp, outTime = stamp;
        proc(mID, &now, input, &inTime, output, &outTime, client);
        if (hasOutput) AccumulateOutput(frames, layout);
    }

    if (hasOutput) {
        if (shared.mDefaultOutput.load(std::memory_order_relaxed) == mID) {  // relaxed: see SetDefaultOutputLocked
            // What applications play goes to the default output, continuing
            // where it stood.
            // seq_cst: pairs with its exchange.
            SimSignalSource* system = shared.mSystemSignal.load(std::memory_order_seq_cst);
            shared.mSystemFramesPlayed.fetch_add(frames, std::memory_order_relaxed);  // relaxed: a tally
            if (system) {
                system->Render(system->TakeFrames(frames), rate, mOutputTotal, frames, mSystemScratch.data());
                AddSamples(mMix.data(), mSystemScratch.data(), outSamples);
            }
        }
        // Relaxed: a value on its own.
        if (mOutputMute.load(std::memory_order_relaxed)) ZeroSamples(mMix.data(), outSamples);
        SimCapture* capture = mCapture.load(std::memory_order_seq_cst);  // pairs with ExchangeCapture
        if (capture) {
            UInt32 kept = capture->mFrames.load(std::memory_order_relaxed);  // only this cycle writes it
            UInt32 n = std::min(frames, capture->mMaxFrames - kept);
            // Relaxed: published by the release store of mFrames below.
            if (kept == 0 && n > 0) capture->mFirstSampleTime.store(mSampleTime, std::memory_order_relaxed);
            if (n) {
                memcpy(capture->mData.data() + static_cast<size_t>(kept) * mOutputTotal, mMix.data(),
                       static_cast<size_t>(n) * mOutputTotal * sizeof(float));
                capture->mFrames.store(kept + n, std::memory_order_release);  // release: the frames
            }
        }
        if (mLoopback) {
            // The final output becomes what the input returns next cycle; the
            // buffers change places instead of copying (both are allocated
            // at the largest size, so nothing is allocated).
            mMix.swap(mLoop);
            mLoopFrames = frames;
        }
    }
    mSampleTime += frames;

    SimSemaphoreRegistry::EndCycleWakes();
    tCycleDevice = outer;
    mCycleSeq.fetch_add(1, std::memory_order_seq_cst);  // seq_cst (and release): the cycle's end
}

// ---- Real-time mode --------------------------------------------------------------------

void SimDevice::StartIoThread(SimClock& clock, SimIoShared& shared) {
    {
        std::lock_guard<std::mutex> lock(mIoMutex);
        mIoResync = true;
        mIoExit = false;
        mIoWake.notify_all();
    }
    if (!mIoThread.joinable()) mIoThread = std::thread([this, &clock, &shared] { IoThreadMain(&clock, &shared); });
}

std::thread SimDevice::TakeIoThread() {
    {
        std::lock_guard<std::mutex> lock(mIoMutex);
        mIoExit = true;
        mIoWake.notify_all();
    }
    return std::move(mIoThread);
}

void SimDevice::IoThreadMain(SimClock* clock, SimIoShared* shared) {
    using Steady = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mIoMutex);
    bool paced = false;
    Steady::time_point due;
    auto period = [&] {
        double speed = clock->Speed();
        if (!(speed > 0)) speed = 1.0;
        return std::chrono::nanoseconds(static_cast<SInt64>(Period() / speed));
    };
    while (!mIoExit) {
        if (!IsRunning()) {
            paced = false;
            // A resync raised while the device was not running is consumed
            // here, or the wait below would return at once for ever.
            mIoResync = false;
            mIoWake.wait(lock, [&] { return mIoExit || mIoResync; });
            continue;
        }
        if (mIoResync || !paced) {
            mIoResync = false;
            paced = true;
            due = Steady::now() + period();
        }
        if (mIoWake.wait_until(lock, due, [&] { return mIoExit || mIoResync; })) continue;
        if (!IsRunning()) continue;
        lock.unlock();
        RunCycle(clock->Now(), *shared);
        lock.lock();
        due += period();
        Steady::time_point now = Steady::now();
        if (due + 8 * period() < now) {
            // Far behind (a stalled machine): the missed cycles are dropped
            // rather than run in a burst, and counted for those who ask.
            shared->mSkippedCycles.fetch_add(static_cast<UInt64>((now - due) / period()), std::memory_order_relaxed);
            due = now;
        }
    }
}
