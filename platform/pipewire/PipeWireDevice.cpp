#include "pipewire/PipeWireDevice.h"

#include <math.h>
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

#include "cf/Utf8.h"
#include "hal/ClientName.h"
#include "hal/MonotonicClock.h"

namespace {

const UInt32 kFloatBytes = sizeof(float);
// The carry of an output-only device holds a cycle and a graph quantum; the
// loopback's output ring a third of a second.
const uint32_t kOutputRingFrames = 16384;

pw_stream_events StreamEvents(void (*process)(void*),
                              void (*state)(void*, pw_stream_state, pw_stream_state, const char*)) {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = state;
    e.process = process;
    return e;
}

}  // namespace

// ---- Making ------------------------------------------------------------------

std::shared_ptr<PipeWireDevice> PipeWireDevice::Make(AudioObjectID id, const PipeWireNodeInfo& info,
                                                     pw_thread_loop* loop, pw_core* core, bool loopback,
                                                     StreamEndedProc ended, void* endedClient) {
    std::shared_ptr<PipeWireDevice> d(new PipeWireDevice());
    d->DescribeServerDevice(id, info.mInputChannels, info.mOutputChannels, info.mRate, kDefaultBufferFrames);
    d->mEndedProc = ended;
    d->mEndedClient = endedClient;
    d->mLoop = loop;
    d->mCore = core;
    d->mLoopback = loopback;
    d->mInfo = info;
    std::vector<AudioObjectPropertyAddress> none;  // nobody knows the device yet
    d->Update(info, &none);
    return d;
}

PipeWireDevice::~PipeWireDevice() = default;

// ---- Properties ----------------------------------------------------------------

void PipeWireDevice::Update(const PipeWireNodeInfo& info, std::vector<AudioObjectPropertyAddress>* changed) {
    // One mute a node: both directions of a device with both.
    if (HasOutput()) SetMute(kAudioObjectPropertyScopeOutput, info.mMute, changed);
    if (HasInput()) SetMute(kAudioObjectPropertyScopeInput, info.mMute, changed);
    // Channels and rate are the device's own from its first report (its
    // streams run at them).
    const UInt32 in = mInfo.mInputChannels, out = mInfo.mOutputChannels;
    const uint32_t rate = mInfo.mRate;
    mInfo = info;
    mInfo.mInputChannels = in;
    mInfo.mOutputChannels = out;
    mInfo.mRate = rate;
    mName = mInfo.mName;
    // The graph's own name of the node (the loopback's is the process's).
    mUID = RepairUtf8(mInfo.mNodeName.c_str());
}

UInt32 PipeWireDevice::SafetyOffset(AudioObjectPropertyScope scope) const {
    // The graph runs a node's input and output in the same cycle: what the
    // procedures get was complete at the cycle's start, what they give is
    // played from the next. Input 0; output one cycle, what the graph
    // holds of a stream's buffer beyond the cycle being played.
    if (scope == kAudioObjectPropertyScopeInput) return 0;
    return HasOutput() ? BufferFrames() : 0;
}

void PipeWireDevice::OnStartRunning() {
    if (!mBuffersMade) {
        mBuffersMade = true;
        // Every buffer the cycles use, at the largest size they take, made
        // when the device first runs (the graph lists many nodes that a
        // process never opens). The data thread sees them through the
        // stream's connection, made after this, or, for the loopback whose
        // sink runs already, through the start the model publishes after
        // this call.
        mPending.assign(static_cast<size_t>(kMaxBufferFrames) * std::max<UInt32>(mInputChannels, 1), 0.0f);
        mOutputData.assign(static_cast<size_t>(kMaxBufferFrames) * std::max<UInt32>(mOutputChannels, 1), 0.0f);
        mMix.assign(static_cast<size_t>(kMaxBufferFrames) * std::max<UInt32>(mOutputChannels, 1), 0.0f);
        mOutputRing.Make(HasOutput() ? kOutputRingFrames : 1, std::max<UInt32>(mOutputChannels, 1));
    }
}

bool PipeWireDevice::SetLoopbackMute(bool mute) {
    if (!mLoopback || !mInput.mStream) return false;
    float value = mute ? 1.0f : 0.0f;
    return pw_stream_set_control(mInput.mStream, SPA_PROP_mute, 1, &value, 0) >= 0;
}

// ---- Streams -----------------------------------------------------------------------

std::string PipeWireDevice::Latency() const {
    // Relaxed: lone values.
    return std::to_string(BufferFrames()) + "/" +
           std::to_string(static_cast<unsigned>(Rate()));
}

OSStatus PipeWireDevice::OpenStream(Stream* s, bool input, const std::string& target, bool loopbackSink,
                                    const std::string& nodeName, const char* description) {
    const UInt32 channels = input ? mInputChannels : mOutputChannels;
    const std::string latency = Latency();
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_LATENCY, latency.c_str(),
                                             PW_KEY_APP_NAME, ClientName::Current().c_str(), nullptr);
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
    // The loopback's sink is the device's own node: when it goes, the device
    // goes with it (the registry tells), so it needs no state of its own.
    static const pw_stream_events loopbackSinkEvents = StreamEvents(OnInputProcess, nullptr);
    static const pw_stream_events inputEvents = StreamEvents(OnInputProcess, OnInputState);
    static const pw_stream_events outputEvents = StreamEvents(OnOutputProcess, OnOutputState);
    static const pw_stream_events loopbackOutputEvents = StreamEvents(OnLoopbackOutputProcess, OnOutputState);
    const pw_stream_events* events = loopbackSink ? &loopbackSinkEvents
                                     : input      ? &inputEvents
                                     : mLoopback  ? &loopbackOutputEvents
                                                  : &outputEvents;
    pw_stream_add_listener(s->mStream, &s->mListener, events, this);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<uint32_t>(Rate());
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
    // The loopback's sink is there from the connection on but runs only
    // while the device runs: an idle process costs the graph nothing.
    const uint32_t flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                           (loopbackSink ? PW_STREAM_FLAG_INACTIVE : PW_STREAM_FLAG_AUTOCONNECT);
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

void PipeWireDevice::OnInputState(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    static_cast<PipeWireDevice*>(data)->StreamStateChanged(kEndedInput, old, state, error);
}

void PipeWireDevice::OnOutputState(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    static_cast<PipeWireDevice*>(data)->StreamStateChanged(kEndedOutput, old, state, error);
}

void PipeWireDevice::StreamStateChanged(unsigned which, pw_stream_state old, pw_stream_state state,
                                        const char* error) {
    // This process destroys its streams with their listener removed first:
    // a stream that ends here was ended by the graph (its node destroyed by
    // a user, the connection lost).
    const bool ended =
        state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED);
    if (!ended || mGone) return;
    mEnded |= which;
    mEndedWhy = error != nullptr && *error != 0 ? error : "no reason given";
    if (mEndedProc) mEndedProc(mEndedClient);
}

void PipeWireDevice::TakeEndedStreams(std::vector<AudioObjectPropertyAddress>* changed) {
    const unsigned ended = mEnded;
    mEnded = 0;
    if (ended == 0 || mGone || !IsRunning()) return;
    if (ended & kEndedInput) {
        if (mRunLost) return;
        // Frames the node gives from now on do not reach the recording; a
        // new stream would leave a gap in it: the run is lost.
        mRunLost = true;
        changed->push_back(
            {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster});
        fprintf(stderr, "kesto: PipeWire ended the capture stream of \"%s\" (%s)\n", mName.c_str(), mEndedWhy.c_str());
        return;
    }
    // Sound played to the device, not recorded: a new stream goes on with it.
    fprintf(stderr, "kesto: PipeWire ended the playback stream to \"%s\" (%s); it is made again\n", mName.c_str(),
            mEndedWhy.c_str());
    CloseStream(&mOutput);
    Reconcile();
}

OSStatus PipeWireDevice::Reconcile(bool reopen) {
    if (mGone) return kAudioHardwareBadObjectError;
    if (!IsRunning()) mRunLost = false;  // a lost run has ended; the next one has streams of its own
    if (mLoopback && mInput.mStream) pw_stream_set_active(mInput.mStream, IsRunning());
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
    StopAll();
}

void PipeWireDevice::Release() {
    CloseStream(&mInput);
    CloseStream(&mOutput);
}

// ---- Cycles (data thread) ----------------------------------------------------------

void PipeWireDevice::BeginCycles() {
    if (TakeFreshStart()) {
        mSampleTime = 0;
        mPendingFrames = 0;
        if (HasOutput() && !mLoopback) mOutputRing.SkipAll();
    }
}

void PipeWireDevice::MarkGraphCycle(pw_stream* stream) {
    // The graph cycle's own time when the graph gives it (the same for
    // every node of the cycle), else the time the callback runs.
    pw_time time;
    memset(&time, 0, sizeof(time));
    mGraphCycleNs = pw_stream_get_time_n(stream, &time, sizeof(time)) == 0 && time.now > 0
                        ? static_cast<UInt64>(time.now)
                        : MonotonicNs();
}

void PipeWireDevice::RunCycle(const float* inputFrames, SInt64 framesAfterGraphCycle) {
    const UInt32 frames = std::min(BufferFrames(), kMaxBufferFrames);
    AudioTimeStamp stamp;
    memset(&stamp, 0, sizeof(stamp));
    stamp.mSampleTime = mSampleTime;
    // The host time of the cycle's first frame: a graph quantum cut into
    // several cycles gives each its own, so that sample time and host time
    // advance together (the same host time for cycles 512 frames apart
    // would tell a play-through that a clock runs by leaps).
    const Float64 rate = Rate() > 0 ? Rate() : 48000.0;
    stamp.mHostTime = mGraphCycleNs + static_cast<UInt64>(static_cast<SInt64>(llround(framesAfterGraphCycle * 1e9 / rate)));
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
    MixStartedProcs(stamp, input, frames, mOutputChannels, mOutputData.data(), mMix.data());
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
    const UInt32 frames = std::min(BufferFrames(), kMaxBufferFrames);
    const size_t channels = mInputChannels;
    // The graph's buffer holds the quantum before the graph cycle: its
    // frame i lies count - i frames before the cycle's time.
    const SInt64 total = count;
    while (count > 0) {
        const SInt64 position = total - SInt64(count);  // of the next frame taken, in the graph's buffer
        if (mPendingFrames == 0 && count >= frames) {
            // A whole cycle in the graph's buffer: given as it is.
            RunCycle(data, position - total);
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
            // The pending frames began before this buffer's `position` frames of it.
            RunCycle(mPending.data(), position + SInt64(take) - SInt64(mPendingFrames) - total);
            mPendingFrames = 0;
        }
    }
}

void PipeWireDevice::OnInputProcess(void* data) {
    PipeWireDevice* d = static_cast<PipeWireDevice*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(d->mInput.mStream);
    if (!b) return;
    const HalDevice* outer = d->EnterCycle();
    if (d->IsRunning()) {
        d->BeginCycles();
        d->MarkGraphCycle(d->mInput.mStream);
        const spa_data& sd = b->buffer->datas[0];
        const UInt32 stride = kFloatBytes * d->mInputChannels;
        if (sd.data && sd.chunk && stride > 0) {
            const uint32_t offset = std::min(sd.chunk->offset, sd.maxsize);
            const uint32_t size = std::min(sd.chunk->size, sd.maxsize - offset);
            d->TakeInput(reinterpret_cast<const float*>(static_cast<const uint8_t*>(sd.data) + offset), size / stride);
        }
    }
    d->LeaveCycle(outer);
    pw_stream_queue_buffer(d->mInput.mStream, b);
}

void PipeWireDevice::OnOutputProcess(void* data) { static_cast<PipeWireDevice*>(data)->PlayOutput(true); }

void PipeWireDevice::OnLoopbackOutputProcess(void* data) {
    // What the loopback's procedures played, into its own node: the frames
    // its cycles made (in its sink's process callback, the same thread).
    static_cast<PipeWireDevice*>(data)->PlayOutput(false);
}

void PipeWireDevice::PlayOutput(bool runCycles) {
    pw_buffer* b = pw_stream_dequeue_buffer(mOutput.mStream);
    if (!b) return;
    spa_data& sd = b->buffer->datas[0];
    const UInt32 stride = kFloatBytes * mOutputChannels;
    if (sd.data && stride > 0) {
        UInt32 want = sd.maxsize / stride;
        if (b->requested > 0) want = std::min<UInt32>(want, static_cast<UInt32>(b->requested));
        float* out = static_cast<float*>(sd.data);
        UInt32 got = 0;
        if (!runCycles) {
            got = mOutputRing.Read(out, want);
        } else {
            const HalDevice* outer = EnterCycle();
            if (IsRunning()) {
                BeginCycles();
                MarkGraphCycle(mOutput.mStream);
                // Cycles until the graph's quantum is covered; what is left
                // over waits for the next quantum. A cycle's first frame
                // plays after what the carry holds before it.
                const UInt32 frames = std::min(BufferFrames(), kMaxBufferFrames);
                while (mOutputRing.Available() < want && mOutputRing.Space() >= frames && IsRunning())
                    RunCycle(nullptr, SInt64(mOutputRing.Available()));
                got = mOutputRing.Read(out, want);
            }
            LeaveCycle(outer);
        }
        if (got < want)
            memset(out + static_cast<size_t>(got) * mOutputChannels, 0, static_cast<size_t>(want - got) * stride);
        sd.chunk->offset = 0;
        sd.chunk->stride = static_cast<int32_t>(stride);
        sd.chunk->size = want * stride;
    }
    pw_stream_queue_buffer(mOutput.mStream, b);
}
