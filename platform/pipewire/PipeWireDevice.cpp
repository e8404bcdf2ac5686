#include "pipewire/PipeWireDevice.h"

#include <stddef.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>

#include <CoreFoundation/CoreFoundation.h>

namespace {

thread_local const PipeWireDevice* tCycleDevice = nullptr;

const UInt32 kFloatBytes = sizeof(float);
const Float64 kMinRate = 1000.0;
const Float64 kMaxRate = 384000.0;
// The carry of an output-only device holds a cycle and a graph quantum; the
// loopback's output ring a third of a second.
const uint32_t kOutputRingFrames = 16384;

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

UInt64 MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec);
}

}  // namespace

// ---- Making ------------------------------------------------------------------

std::shared_ptr<PipeWireDevice> PipeWireDevice::Make(AudioObjectID id, const PipeWireNodeInfo& info,
                                                     pw_thread_loop* loop, pw_core* core, bool loopback) {
    std::shared_ptr<PipeWireDevice> d(new PipeWireDevice());
    d->mID = id;
    d->mInfo = info;
    d->mLoop = loop;
    d->mCore = core;
    d->mLoopback = loopback;
    d->mInputChannels = info.mInputChannels;
    d->mOutputChannels = info.mOutputChannels;
    d->mRate.store(info.mRate, std::memory_order_relaxed);  // relaxed: a lone value
    return d;
}

PipeWireDevice::~PipeWireDevice() = default;

// ---- Properties ----------------------------------------------------------------

void PipeWireDevice::Update(const PipeWireNodeInfo& info, std::vector<AudioObjectPropertyAddress>* changed) {
    if (info.mMute != mInfo.mMute) {
        if (HasOutput()) changed->push_back(Address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput));
        if (HasInput()) changed->push_back(Address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput));
    }
    // Channels and rate are the device's own from its first report (its
    // streams run at them).
    const UInt32 in = mInfo.mInputChannels, out = mInfo.mOutputChannels;
    const uint32_t rate = mInfo.mRate;
    mInfo = info;
    mInfo.mInputChannels = in;
    mInfo.mOutputChannels = out;
    mInfo.mRate = rate;
}

UInt32 PipeWireDevice::Channels(AudioObjectPropertyScope scope) const {
    return scope == kAudioObjectPropertyScopeInput ? mInputChannels
           : scope == kAudioObjectPropertyScopeOutput ? mOutputChannels
                                                       : 0;
}

bool PipeWireDevice::HasProperty(const AudioObjectPropertyAddress& a) const {
    const bool master = a.mElement == kAudioObjectPropertyElementMaster;
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioDevicePropertyDeviceName:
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
        return Channels(a.mScope) > 0;
    case kAudioDevicePropertyMute:
        return master && Channels(a.mScope) > 0;
    default:
        // No data source: the graph's nodes that this backend lists carry
        // no ports of their own to choose between (see docs/sound-server.md).
        return false;
    }
}

OSStatus PipeWireDevice::IsPropertySettable(const AudioObjectPropertyAddress& a, Boolean* outSettable) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyStreamFormat:
    case kAudioDevicePropertyMute:
        *outSettable = 1;
        break;
    default:
        *outSettable = 0;
        break;
    }
    return 0;
}

UInt32 PipeWireDevice::SafetyOffset(AudioObjectPropertyScope scope) const {
    // The graph runs a node's input and output in the same cycle: what the
    // procedures get was complete at the cycle's start, what they give is
    // played from the next. Input 0; output one cycle, what the graph
    // holds of a stream's buffer beyond the cycle being played.
    const UInt32 n = mBufferFrames.load(std::memory_order_relaxed);  // relaxed: a lone value
    if (scope == kAudioObjectPropertyScopeInput) return 0;
    return HasOutput() ? n : 0;
}

void PipeWireDevice::FillFormat(AudioObjectPropertyScope scope, AudioStreamBasicDescription* f) const {
    const UInt32 channels = Channels(scope);
    memset(f, 0, sizeof(*f));
    f->mSampleRate = mRate.load(std::memory_order_relaxed);  // relaxed: a lone value
    f->mFormatID = kAudioFormatLinearPCM;
    f->mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    f->mBytesPerPacket = kFloatBytes * channels;
    f->mFramesPerPacket = 1;
    f->mBytesPerFrame = kFloatBytes * channels;
    f->mChannelsPerFrame = channels;
    f->mBitsPerChannel = 32;
}

OSStatus PipeWireDevice::GetPropertyDataSize(const AudioObjectPropertyAddress& a, UInt32* outSize) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    switch (a.mSelector) {
    case kAudioObjectPropertyName:
        *outSize = sizeof(CFStringRef);
        break;
    case kAudioDevicePropertyDeviceName:
        *outSize = static_cast<UInt32>(mInfo.mName.size() + 1);
        break;
    case kAudioDevicePropertyStreams: {
        UInt32 n = a.mScope == kAudioObjectPropertyScopeInput    ? (HasInput() ? 1 : 0)
                   : a.mScope == kAudioObjectPropertyScopeOutput ? (HasOutput() ? 1 : 0)
                                                                 : (HasInput() ? 1 : 0) + (HasOutput() ? 1 : 0);
        *outSize = n * static_cast<UInt32>(sizeof(AudioStreamID));
        break;
    }
    case kAudioDevicePropertyStreamConfiguration:
        *outSize = static_cast<UInt32>(sizeof(AudioBufferList));
        break;
    case kAudioDevicePropertyStreamFormat:
        *outSize = sizeof(AudioStreamBasicDescription);
        break;
    case kAudioDevicePropertyNominalSampleRate:
        *outSize = sizeof(Float64);
        break;
    default:
        *outSize = sizeof(UInt32);
        break;
    }
    return 0;
}

OSStatus PipeWireDevice::GetPropertyData(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const {
    if (!HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    OSStatus err = 0;
    auto putU32 = [&](UInt32 v) {
        if (*ioSize < sizeof(v)) {
            err = kAudioHardwareBadPropertySizeError;
            return;
        }
        memcpy(out, &v, sizeof(v));
        *ioSize = sizeof(v);
    };
    switch (a.mSelector) {
    case kAudioObjectPropertyName: {
        if (*ioSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, mInfo.mName.c_str(), kCFStringEncodingUTF8);
        if (!s) return kAudioHardwareUnspecifiedError;
        memcpy(out, &s, sizeof(s));
        *ioSize = sizeof(s);
        break;
    }
    case kAudioDevicePropertyDeviceName: {
        const UInt32 size = *ioSize;
        if (size == 0) break;
        const UInt32 n = std::min<UInt32>(size - 1, static_cast<UInt32>(mInfo.mName.size()));
        memcpy(out, mInfo.mName.data(), n);
        static_cast<char*>(out)[n] = 0;
        *ioSize = n + 1;
        break;
    }
    case kAudioDevicePropertyDeviceIsAlive:
        putU32(mGone ? 0 : 1);
        break;
    case kAudioDevicePropertyStreams: {
        AudioStreamID ids[2];
        UInt32 count = 0;
        if (a.mScope != kAudioObjectPropertyScopeOutput && HasInput()) ids[count++] = mID + 1;
        if (a.mScope != kAudioObjectPropertyScopeInput && HasOutput()) ids[count++] = mID + 2;
        const UInt32 n = std::min<UInt32>(*ioSize / sizeof(AudioStreamID), count);
        if (n) memcpy(out, ids, n * sizeof(AudioStreamID));
        *ioSize = n * static_cast<UInt32>(sizeof(AudioStreamID));
        break;
    }
    case kAudioDevicePropertyStreamConfiguration: {
        if (*ioSize < sizeof(AudioBufferList)) return kAudioHardwareBadPropertySizeError;
        const UInt32 channels = Channels(a.mScope);
        AudioBufferList* list = static_cast<AudioBufferList*>(out);
        memset(list, 0, sizeof(*list));
        list->mNumberBuffers = channels > 0 ? 1 : 0;
        if (channels > 0) {
            list->mBuffers[0].mNumberChannels = channels;
            // Relaxed: a lone value.
            list->mBuffers[0].mDataByteSize = mBufferFrames.load(std::memory_order_relaxed) * kFloatBytes * channels;
        }
        *ioSize = sizeof(AudioBufferList);
        break;
    }
    case kAudioDevicePropertyStreamFormat: {
        if (*ioSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
        AudioStreamBasicDescription f;
        FillFormat(a.mScope, &f);
        memcpy(out, &f, sizeof(f));
        *ioSize = sizeof(f);
        break;
    }
    case kAudioDevicePropertyNominalSampleRate: {
        if (*ioSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        const Float64 r = mRate.load(std::memory_order_relaxed);  // relaxed: a lone value
        memcpy(out, &r, sizeof(r));
        *ioSize = sizeof(r);
        break;
    }
    case kAudioDevicePropertyBufferFrameSize:
        putU32(mBufferFrames.load(std::memory_order_relaxed));  // relaxed: a lone value
        break;
    case kAudioDevicePropertySafetyOffset:
        putU32(SafetyOffset(a.mScope));
        break;
    case kAudioDevicePropertyLatency:
        putU32(0);
        break;
    case kAudioDevicePropertyMute:
        putU32(mInfo.mMute ? 1 : 0);
        break;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
    return err;
}

OSStatus PipeWireDevice::SetRate(Float64 rate, std::vector<AudioObjectPropertyAddress>* changed) {
    if (!(rate >= kMinRate && rate <= kMaxRate)) return kAudioDeviceUnsupportedFormatError;
    if (rate == mRate.load(std::memory_order_relaxed)) return 0;  // relaxed: a lone value
    mRate.store(rate, std::memory_order_relaxed);  // relaxed: a lone value
    changed->push_back(Address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal));
    if (HasInput()) changed->push_back(Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput));
    if (HasOutput()) changed->push_back(Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput));
    return 0;
}

void PipeWireDevice::SetBufferFrames(UInt32 frames, std::vector<AudioObjectPropertyAddress>* changed) {
    frames = std::min(std::max(frames, kMinBufferFrames), kMaxBufferFrames);
    if (frames == mBufferFrames.load(std::memory_order_relaxed)) return;  // relaxed: a lone value
    mBufferFrames.store(frames, std::memory_order_relaxed);  // relaxed: a lone value
    changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal));
    if (HasInput()) changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput));
    if (HasOutput())
        changed->push_back(Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput));
    // The graph is asked for the new size as the streams' latency.
    const std::string latency = Latency();
    const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency.c_str());
    const spa_dict dict = SPA_DICT_INIT(&item, 1);
    for (Stream* s : {&mInput, &mOutput})
        if (s->mStream) pw_stream_update_properties(s->mStream, &dict);
}

void PipeWireDevice::SetMute(bool mute, std::vector<AudioObjectPropertyAddress>* changed) {
    if (mInfo.mMute == mute) return;
    mInfo.mMute = mute;
    if (HasOutput()) changed->push_back(Address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput));
    if (HasInput()) changed->push_back(Address(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput));
}

bool PipeWireDevice::SetLoopbackMute(bool mute) {
    if (!mLoopback || !mInput.mStream) return false;
    float value = mute ? 1.0f : 0.0f;
    return pw_stream_set_control(mInput.mStream, SPA_PROP_mute, 1, &value, 0) >= 0;
}

// ---- IO procedure slots ----------------------------------------------------------

OSStatus PipeWireDevice::CreateSlot(AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID id) {
    for (Slot& s : mSlots) {
        // Relaxed: the world lock orders the slots' changes.
        if (s.mState.load(std::memory_order_relaxed) != kSlotFree) continue;
        s.mProc.store(proc, std::memory_order_relaxed);  // relaxed: published by the release below
        s.mClientData.store(clientData, std::memory_order_relaxed);  // relaxed: published by the release below
        s.mID = id;
        s.mSerial = mNextSerial++;
        // Release: a cycle that sees the slot started (a later store) sees these.
        s.mState.store(kSlotRegistered, std::memory_order_release);
        return 0;
    }
    return kAudioHardwareUnspecifiedError;
}

bool PipeWireDevice::HasID(AudioDeviceIOProcID id) const {
    for (const Slot& s : mSlots)
        // Relaxed: the world lock orders the slots' changes.
        if (s.mState.load(std::memory_order_relaxed) != kSlotFree && s.mID == id) return true;
    return false;
}

int PipeWireDevice::FindSlot(AudioDeviceIOProcID idOrProc) const {
    for (UInt32 i = 0; i < kMaxSlots; ++i)
        // Relaxed: the world lock orders the slots' changes.
        if (mSlots[i].mState.load(std::memory_order_relaxed) != kSlotFree && mSlots[i].mID == idOrProc)
            return static_cast<int>(i);
    // The procedure itself names its first registration on this device.
    int best = -1;
    for (UInt32 i = 0; i < kMaxSlots; ++i) {
        const Slot& s = mSlots[i];
        // Relaxed: the world lock orders the slots' changes.
        if (s.mState.load(std::memory_order_relaxed) == kSlotFree) continue;
        if (s.mProc.load(std::memory_order_relaxed) != idOrProc) continue;  // relaxed: as above
        if (best < 0 || s.mSerial < mSlots[best].mSerial) best = static_cast<int>(i);
    }
    return best;
}

bool PipeWireDevice::IsRunning() const {
    // Acquire: a started slot's procedure and data.
    return mStartedSlots.load(std::memory_order_acquire) > 0 || mHardwareStarted.load(std::memory_order_acquire);
}

void PipeWireDevice::OnStartRunning() {
    mFreshStart.store(true, std::memory_order_release);  // release: taken by the next cycle
    if (!mBuffersMade) {
        mBuffersMade = true;
        // Every buffer the cycles use, at the largest size they take, made
        // when the device first runs (the graph lists many nodes that a
        // process never opens). The data thread sees them through the
        // stream's connection, made after this, or through the acquire of
        // the started state for the loopback, whose sink runs already.
        mPending.assign(static_cast<size_t>(kMaxBufferFrames) * std::max<UInt32>(mInputChannels, 1), 0.0f);
        mOutputData.assign(static_cast<size_t>(kMaxBufferFrames) * std::max<UInt32>(mOutputChannels, 1), 0.0f);
        mMix.assign(static_cast<size_t>(kMaxBufferFrames) * std::max<UInt32>(mOutputChannels, 1), 0.0f);
        mOutputRing.Make(HasOutput() ? kOutputRingFrames : 1, std::max<UInt32>(mOutputChannels, 1));
    }
}

void PipeWireDevice::StartSlot(int slot) {
    Slot& s = mSlots[slot];
    // Relaxed: the world lock orders the slots' changes.
    if (s.mState.load(std::memory_order_relaxed) == kSlotStarted) return;
    if (!IsRunning()) OnStartRunning();
    s.mState.store(kSlotStarted, std::memory_order_seq_cst);  // seq_cst: pairs with the cycle's loads and WaitCycleEnd
    mStartedSlots.fetch_add(1, std::memory_order_seq_cst);  // seq_cst: as above
}

void PipeWireDevice::StopSlot(int slot) {
    Slot& s = mSlots[slot];
    // Relaxed: the world lock orders the slots' changes.
    if (s.mState.load(std::memory_order_relaxed) != kSlotStarted) return;
    // seq_cst: the caller then reads mCycleSeq (WaitCycleEnd).
    s.mState.store(kSlotRegistered, std::memory_order_seq_cst);
    mStartedSlots.fetch_sub(1, std::memory_order_seq_cst);  // seq_cst: as above
}

void PipeWireDevice::FreeSlot(int slot) {
    StopSlot(slot);
    mSlots[slot].mID = nullptr;
    // seq_cst: pairs with the cycle's loads and WaitCycleEnd.
    mSlots[slot].mState.store(kSlotFree, std::memory_order_seq_cst);
}

void PipeWireDevice::StartHardware() {
    if (mHardwareStarted.load(std::memory_order_relaxed)) return;  // relaxed: the world lock orders the changes
    if (!IsRunning()) OnStartRunning();
    mHardwareStarted.store(true, std::memory_order_seq_cst);  // seq_cst: pairs with the cycle's loads and WaitCycleEnd
}

// seq_cst: pairs with the cycle's loads and WaitCycleEnd.
void PipeWireDevice::StopHardware() { mHardwareStarted.store(false, std::memory_order_seq_cst); }

bool PipeWireDevice::InCycleOf(const PipeWireDevice* device) { return tCycleDevice == device; }

void PipeWireDevice::WaitCycleEnd() const {
    if (tCycleDevice == this) return;  // the caller is this device's running cycle
    const UInt64 seq = mCycleSeq.load(std::memory_order_seq_cst);  // seq_cst: read after the caller's stop
    if ((seq & 1) == 0) return;
    // A cycle takes microseconds; yield, then sleep briefly if it takes longer.
    for (int spins = 0; mCycleSeq.load(std::memory_order_acquire) == seq; ++spins) {  // acquire: the cycle's end
        if (spins < 1000) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// ---- Streams -----------------------------------------------------------------------

std::string PipeWireDevice::Latency() const {
    // Relaxed: lone values.
    return std::to_string(mBufferFrames.load(std::memory_order_relaxed)) + "/" +
           std::to_string(static_cast<unsigned>(mRate.load(std::memory_order_relaxed)));
}

OSStatus PipeWireDevice::OpenStream(Stream* s, bool input, const std::string& target, bool loopbackSink,
                                    const std::string& nodeName, const char* description) {
    const UInt32 channels = input ? mInputChannels : mOutputChannels;
    const std::string latency = Latency();
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_LATENCY, latency.c_str(),
                                             PW_KEY_APP_NAME, "kesto", nullptr);
    if (loopbackSink) {
        // A virtual sink that applications (and the session manager) see as
        // an output device, as pw-loopback's capture side is.
        pw_properties_set(props, PW_KEY_MEDIA_CLASS, "Audio/Sink");
        pw_properties_set(props, PW_KEY_NODE_NAME, nodeName.c_str());
        pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, description);
        pw_properties_set(props, "kesto.loopback", "true");
        // Its input is the device's input: its cycles run while nobody plays.
        pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
    } else {
        pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, input ? "Capture" : "Playback");
        pw_properties_set(props, PW_KEY_NODE_NAME, input ? "kesto-capture" : "kesto-playback");
        pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
        // A device's IO is that device's: never moved to another node.
        pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
        pw_properties_set(props, "stream.dont-remix", "true");
    }
    s->mStream = pw_stream_new(mCore, input ? "kesto input" : "kesto output", props);
    if (!s->mStream) return kAudioHardwareUnspecifiedError;
    static const pw_stream_events inputEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = OnInputProcess;
        return e;
    }();
    static const pw_stream_events outputEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = OnOutputProcess;
        return e;
    }();
    static const pw_stream_events loopbackOutputEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = OnLoopbackOutputProcess;
        return e;
    }();
    const pw_stream_events* events = input ? &inputEvents : mLoopback ? &loopbackOutputEvents : &outputEvents;
    pw_stream_add_listener(s->mStream, &s->mListener, events, this);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<uint32_t>(mRate.load(std::memory_order_relaxed));  // relaxed: a lone value
    info.channels = channels;
    if (channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else if (channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    } else {
        info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const uint32_t flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                           (loopbackSink ? 0 : PW_STREAM_FLAG_AUTOCONNECT);
    if (pw_stream_connect(s->mStream, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(flags), params, 1) < 0) {
        CloseStream(s);
        return kAudioHardwareUnspecifiedError;
    }
    return 0;
}

void PipeWireDevice::CloseStream(Stream* s) {
    if (!s->mStream) return;
    // Returns once the data thread has let go of the stream: its process
    // callback does not run again.
    spa_hook_remove(&s->mListener);
    pw_stream_destroy(s->mStream);
    s->mStream = nullptr;
}

OSStatus PipeWireDevice::MakeLoopbackSink(const std::string& nodeName, const char* description) {
    return OpenStream(&mInput, true, "", true, nodeName, description);
}

uint32_t PipeWireDevice::LoopbackNode() const {
    return mLoopback && mInput.mStream ? pw_stream_get_node_id(mInput.mStream) : SPA_ID_INVALID;
}

void PipeWireDevice::CloseStreams() {
    if (!mLoopback) CloseStream(&mInput);
    CloseStream(&mOutput);
}

OSStatus PipeWireDevice::Reconcile(bool reopen) {
    if (mGone) return kAudioHardwareBadObjectError;
    if (reopen || !IsRunning()) CloseStreams();
    if (!IsRunning()) return 0;
    OSStatus status = 0;
    if (HasInput() && !mLoopback && !mInput.mStream) status = OpenStream(&mInput, true, mInfo.mSerial, false, "", "");
    // The loopback plays into its own node only once a procedure has given
    // it sound (a recording never does).
    // Acquire: pairs with the data thread's store.
    const bool wantOutput = HasOutput() && (!mLoopback || mOutputUsed.load(std::memory_order_acquire));
    if (status == 0 && wantOutput && !mOutput.mStream) status = OpenStream(&mOutput, false, mInfo.mSerial, false, "", "");
    if (status != 0) CloseStreams();
    return status;
}

int PipeWireDevice::OnOutputWanted(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
    // On the loop's thread, with the world's lock held. Devices live as
    // long as the process (the world keeps the ones that went).
    PipeWireDevice* d = static_cast<PipeWireDevice*>(data);
    if (!d->mGone) d->Reconcile();
    return 0;
}

void PipeWireDevice::Gone() {
    mGone = true;
    for (UInt32 i = 0; i < kMaxSlots; ++i) FreeSlot(static_cast<int>(i));
    StopHardware();
}

void PipeWireDevice::Release() {
    CloseStream(&mInput);
    CloseStream(&mOutput);
}

// ---- Cycles (data thread) ----------------------------------------------------------

void PipeWireDevice::BeginCycles() {
    if (mFreshStart.exchange(false, std::memory_order_acquire)) {  // acquire: pairs with OnStartRunning
        mSampleTime = 0;
        mPendingFrames = 0;
        if (HasOutput() && !mLoopback) mOutputRing.SkipAll();
    }
}

void PipeWireDevice::RunCycle(const float* inputFrames) {
    // Relaxed: a lone value.
    const UInt32 frames = std::min(mBufferFrames.load(std::memory_order_relaxed), kMaxBufferFrames);
    AudioTimeStamp stamp;
    memset(&stamp, 0, sizeof(stamp));
    stamp.mSampleTime = mSampleTime;
    stamp.mHostTime = MonotonicNs();
    stamp.mRateScalar = 1.0;
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

    AudioBufferList inputList;
    const AudioBufferList* input = nullptr;
    if (inputFrames) {
        inputList.mNumberBuffers = 1;
        inputList.mBuffers[0].mNumberChannels = mInputChannels;
        inputList.mBuffers[0].mDataByteSize = frames * kFloatBytes * mInputChannels;
        inputList.mBuffers[0].mData = const_cast<float*>(inputFrames);
        input = &inputList;
    }
    const size_t outSamples = static_cast<size_t>(frames) * mOutputChannels;
    if (HasOutput()) memset(mMix.data(), 0, outSamples * sizeof(float));
    AudioBufferList outputList;
    for (Slot& s : mSlots) {
        // seq_cst: pairs with StopSlot/FreeSlot and the stopper's read of mCycleSeq.
        if (s.mState.load(std::memory_order_seq_cst) != kSlotStarted) continue;
        // Relaxed: the state's load above orders them after their stores.
        AudioDeviceIOProc proc = s.mProc.load(std::memory_order_relaxed);
        void* client = s.mClientData.load(std::memory_order_relaxed);
        AudioBufferList* output = nullptr;
        if (HasOutput()) {
            memset(mOutputData.data(), 0, outSamples * sizeof(float));
            outputList.mNumberBuffers = 1;
            outputList.mBuffers[0].mNumberChannels = mOutputChannels;
            outputList.mBuffers[0].mDataByteSize = frames * kFloatBytes * mOutputChannels;
            outputList.mBuffers[0].mData = mOutputData.data();
            output = &outputList;
        }
        AudioTimeStamp now = stamp, inTime = stamp, outTime = stamp;
        proc(mID, &now, input, &inTime, output, &outTime, client);
        if (HasOutput())
            for (size_t i = 0; i < outSamples; ++i) mMix[i] += mOutputData[i];
    }
    if (HasOutput()) {
        if (mLoopback && !mOutputUsed.load(std::memory_order_relaxed)) {  // relaxed: only this thread sets it
            bool sound = false;
            for (size_t i = 0; i < outSamples && !sound; ++i) sound = mMix[i] != 0.0f;
            if (sound) {
                // Release: read by the loop's thread, which opens the stream.
                mOutputUsed.store(true, std::memory_order_release);
                // Queued for the loop's thread without waiting (a write to
                // its ring and its eventfd).
                pw_loop_invoke(pw_thread_loop_get_loop(mLoop), OnOutputWanted, 0, nullptr, 0, false, this);
            }
        }
        // The loopback's stream into its node may lag (or not be there yet):
        // what does not fit is lost.
        mOutputRing.Write(mMix.data(), frames);
    }
    mSampleTime += frames;
}

void PipeWireDevice::TakeInput(const float* data, UInt32 count) {
    const UInt32 frames = std::min(mBufferFrames.load(std::memory_order_relaxed), kMaxBufferFrames);  // relaxed: a lone value
    const size_t channels = mInputChannels;
    while (count > 0) {
        if (mPendingFrames == 0 && count >= frames) {
            // A whole cycle in the graph's buffer: given as it is.
            RunCycle(data);
            data += frames * channels;
            count -= frames;
            continue;
        }
        const UInt32 take = std::min(count, frames - std::min(mPendingFrames, frames));
        memcpy(mPending.data() + mPendingFrames * channels, data, take * channels * sizeof(float));
        mPendingFrames += take;
        data += take * channels;
        count -= take;
        if (mPendingFrames >= frames) {
            RunCycle(mPending.data());
            mPendingFrames = 0;
        }
    }
}

void PipeWireDevice::OnInputProcess(void* data) {
    PipeWireDevice* d = static_cast<PipeWireDevice*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(d->mInput.mStream);
    if (!b) return;
    // seq_cst: pairs with the control calls' stores before WaitCycleEnd;
    // the running test below comes after this increment.
    d->mCycleSeq.fetch_add(1, std::memory_order_seq_cst);
    tCycleDevice = d;
    if (d->IsRunning()) {
        d->BeginCycles();
        const spa_data& sd = b->buffer->datas[0];
        const UInt32 stride = kFloatBytes * d->mInputChannels;
        if (sd.data && sd.chunk && stride > 0) {
            const uint32_t offset = std::min(sd.chunk->offset, sd.maxsize);
            const uint32_t size = std::min(sd.chunk->size, sd.maxsize - offset);
            d->TakeInput(reinterpret_cast<const float*>(static_cast<const uint8_t*>(sd.data) + offset), size / stride);
        }
    }
    tCycleDevice = nullptr;
    d->mCycleSeq.fetch_add(1, std::memory_order_seq_cst);  // seq_cst (and release): the cycle's end
    pw_stream_queue_buffer(d->mInput.mStream, b);
}

void PipeWireDevice::OnOutputProcess(void* data) {
    PipeWireDevice* d = static_cast<PipeWireDevice*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(d->mOutput.mStream);
    if (!b) return;
    spa_data& sd = b->buffer->datas[0];
    const UInt32 stride = kFloatBytes * d->mOutputChannels;
    if (!sd.data || stride == 0) {
        pw_stream_queue_buffer(d->mOutput.mStream, b);
        return;
    }
    UInt32 want = sd.maxsize / stride;
    if (b->requested > 0) want = std::min<UInt32>(want, static_cast<UInt32>(b->requested));
    d->mCycleSeq.fetch_add(1, std::memory_order_seq_cst);  // seq_cst: as in OnInputProcess
    tCycleDevice = d;
    UInt32 got = 0;
    if (d->IsRunning()) {
        d->BeginCycles();
        // Cycles until the graph's quantum is covered; what is left over
        // waits for the next quantum.
        const UInt32 frames = std::min(d->mBufferFrames.load(std::memory_order_relaxed), kMaxBufferFrames);  // relaxed: a lone value
        while (d->mOutputRing.Available() < want && d->mOutputRing.Space() >= frames && d->IsRunning())
            d->RunCycle(nullptr);
        got = d->mOutputRing.Read(static_cast<float*>(sd.data), want);
    }
    tCycleDevice = nullptr;
    d->mCycleSeq.fetch_add(1, std::memory_order_seq_cst);  // seq_cst (and release): the cycle's end
    if (got < want) memset(static_cast<float*>(sd.data) + static_cast<size_t>(got) * d->mOutputChannels, 0,
                           static_cast<size_t>(want - got) * stride);
    sd.chunk->offset = 0;
    sd.chunk->stride = static_cast<int32_t>(stride);
    sd.chunk->size = want * stride;
    pw_stream_queue_buffer(d->mOutput.mStream, b);
}

void PipeWireDevice::OnLoopbackOutputProcess(void* data) {
    // What the loopback's procedures played, into its own node: the frames
    // its cycles made (in its sink's process callback, the same thread).
    PipeWireDevice* d = static_cast<PipeWireDevice*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(d->mOutput.mStream);
    if (!b) return;
    spa_data& sd = b->buffer->datas[0];
    const UInt32 stride = kFloatBytes * d->mOutputChannels;
    if (sd.data && stride > 0) {
        UInt32 want = sd.maxsize / stride;
        if (b->requested > 0) want = std::min<UInt32>(want, static_cast<UInt32>(b->requested));
        const UInt32 got = d->mOutputRing.Read(static_cast<float*>(sd.data), want);
        if (got < want) memset(static_cast<float*>(sd.data) + static_cast<size_t>(got) * d->mOutputChannels, 0,
                               static_cast<size_t>(want - got) * stride);
        sd.chunk->offset = 0;
        sd.chunk->stride = static_cast<int32_t>(stride);
        sd.chunk->size = want * stride;
    }
    pw_stream_queue_buffer(d->mOutput.mStream, b);
}
