#include "pulse/PulseDevice.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <CoreFoundation/CoreFoundation.h>

#include "cf/Utf8.h"
#include "hal/MonotonicClock.h"

namespace {

const UInt32 kFloatBytes = sizeof(float);
// The input ring holds over five seconds at 48 kHz: some sources hand over
// seconds at a time (a source with a fixed latency of 2 s does, and runs up
// to that much ahead), and the IO thread gives them out at the device's
// pace. The output ring holds a third of a second: the IO thread writes only
// what the server asked for.
const uint32_t kInputRingFrames = 262144;
const uint32_t kOutputRingFrames = 16384;
// At most this many frames held back are caught up at once (about 85 ms at
// 48 kHz): more is a source that runs ahead, and is given out at its pace.
const uint32_t kCatchUpFrames = 4096;
// The most sink latency an output's playback stream asks for.
const uint64_t kMaxSinkLatencyUs = 50000;

}  // namespace

// ---- Making ------------------------------------------------------------------

std::shared_ptr<PulseDevice> PulseDevice::Make(AudioObjectID id, const PulseDeviceInfo& info,
                                               pa_threaded_mainloop* loop, StreamEndedProc ended, void* endedClient) {
    std::shared_ptr<PulseDevice> d(new PulseDevice());
    d->DescribeServerDevice(id, info.mInputMap.channels, info.mOutputMap.channels, info.mRate, kDefaultBufferFrames);
    d->mLoop = loop;
    d->mEndedProc = ended;
    d->mEndedClient = endedClient;
    std::vector<AudioObjectPropertyAddress> none;  // nobody knows the device yet
    d->Update(info, &none);
    sem_init(&d->mWake, 0, 0);
    d->mKickFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->HasOutput() && d->mKickFd >= 0) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        d->mKickEvent = api->io_new(api, d->mKickFd, PA_IO_EVENT_INPUT, OnKick, d.get());
    }
    return d;
}

PulseDevice::~PulseDevice() {
    sem_destroy(&mWake);
    if (mKickFd >= 0) close(mKickFd);
}

UInt32 PulseDevice::PortID(const std::string& port) {
    // FNV-1a: the same port name gives the same id in every process.
    UInt32 h = 2166136261u;
    for (unsigned char c : port) h = (h ^ c) * 16777619u;
    return h ? h : 1;
}

// ---- Properties ----------------------------------------------------------------

void PulseDevice::Update(const PulseDeviceInfo& info, std::vector<AudioObjectPropertyAddress>* changed) {
    if (HasOutput()) SetMute(kAudioObjectPropertyScopeOutput, info.mOutputMute, changed);
    if (HasInput()) SetMute(kAudioObjectPropertyScopeInput, info.mInputMute, changed);
    std::vector<UInt32> sources;
    for (const std::string& port : info.mPorts) sources.push_back(PortID(port));
    ReplaceDataSources(std::move(sources), PortID(info.mActivePort), changed);
    // The rate is the backend's own (its streams run at it): the server's
    // later changes of the device's rate do not change it.
    mName = info.mName;
    // The sink's name for a device with output (the loopback's too), else
    // the source's, as pactl lists them.
    mUID = RepairUtf8(HasOutput() ? info.mSinkName.c_str() : info.mSourceName.c_str());
    mInfo = info;
}

UInt32 PulseDevice::SafetyOffset(AudioObjectPropertyScope scope) const {
    // What the backend's own streams hold beyond the cycle: input, how late
    // a cycle's last frames may come (the server hands over what its
    // source renders as it renders it; the cycles' intervals run up to a
    // quarter cycle longer than the cycle), output, the playback stream's
    // target length (frames written ahead of what is heard). See
    // docs/sound-server.md.
    const UInt32 n = mBufferFrames.load(std::memory_order_relaxed);  // relaxed: a lone value
    if (scope == kAudioObjectPropertyScopeInput) return HasInput() ? std::max<UInt32>(n / 4, 1) : 0;
    return HasOutput() ? n : 0;
}

// ---- IO procedure slots ----------------------------------------------------------

void PulseDevice::OnStartRunning() {
    if (!mThreadStarted) {
        mThreadStarted = true;
        // Every buffer the cycle uses, at the largest size it can take, made
        // when the device first runs (a server lists many devices that a
        // process never opens); the thread made below sees them.
        mInputRing.Make(HasInput() ? kInputRingFrames : 1, std::max<UInt32>(mInputChannels, 1));
        mOutputRing.Make(HasOutput() ? kOutputRingFrames : 1, std::max<UInt32>(mOutputChannels, 1));
        mInputData.assign(static_cast<size_t>(kMaxBufferFrames) * mInputChannels, 0.0f);
        mOutputData.assign(static_cast<size_t>(kMaxBufferFrames) * mOutputChannels, 0.0f);
        mMix.assign(static_cast<size_t>(kMaxBufferFrames) * mOutputChannels, 0.0f);
        // The thread keeps the device alive; it ends when the device is gone.
        std::shared_ptr<PulseDevice> self = shared_from_this();
        std::thread([self] { self->IoThreadMain(); }).detach();
    }
}

void PulseDevice::OnStarted() {
    // The IO thread may have looked while the device was not running yet and
    // gone to wait for frames that are already there (the stream is woken
    // only when a cycle's frames come together): it looks again now.
    Wake();
}

// ---- Streams -------------------------------------------------------------------------

void PulseDevice::Wake() { sem_post(&mWake); }

void PulseDevice::Kick() {
    const uint64_t one = 1;
    if (mKickFd >= 0) {
        ssize_t ignored = write(mKickFd, &one, sizeof one);
        (void)ignored;  // a full counter already wakes the server's thread
    }
}

void PulseDevice::CloseStreams() {
    mStreamsLive.store(false, std::memory_order_release);  // release: the IO thread stops taking frames
    for (pa_stream** s : {&mRecord, &mPlayback}) {
        if (!*s) continue;
        pa_stream_set_state_callback(*s, nullptr, nullptr);
        pa_stream_set_read_callback(*s, nullptr, nullptr);
        pa_stream_set_write_callback(*s, nullptr, nullptr);
        pa_stream_disconnect(*s);
        pa_stream_unref(*s);
        *s = nullptr;
    }
    // No frame is written until the next record stream opens: the next run's
    // frames begin here. Release: pairs with the fresh start's acquire.
    if (HasInput()) mInputFreshFrom.store(mInputRing.Written(), std::memory_order_release);
    mOutputDemand.store(0, std::memory_order_relaxed);  // relaxed: a lone value
    mEnded = 0;
}

pa_usec_t PulseDevice::SinkLatencyNow(pa_context* context, pa_threaded_mainloop* loop) const {
    struct Query {
        pa_threaded_mainloop* loop;
        pa_usec_t latency;
    } query = {loop, 0};
    pa_operation* op = pa_context_get_sink_info_by_index(
        context, mInfo.mSinkIndex,
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            Query* q = static_cast<Query*>(userdata);
            if (!eol && info) q->latency = info->configured_latency;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (!op) return 0;
    // A lost connection cancels the operation, so this wait ends.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
    pa_operation_unref(op);
    return query.latency;
}

bool PulseDevice::OpenPlayback(pa_context* context, pa_usec_t sinkLatency) {
    const UInt32 n = mBufferFrames.load(std::memory_order_relaxed);  // relaxed: a lone value
    const uint32_t rate = static_cast<uint32_t>(mRate.load(std::memory_order_relaxed) + 0.5);  // relaxed: a lone value
    pa_sample_spec spec = {PA_SAMPLE_FLOAT32NE, rate, static_cast<uint8_t>(mOutputChannels)};
    mPlayback = pa_stream_new(context, "kesto output", &spec, &mInfo.mOutputMap);
    if (!mPlayback) return false;
    mSinkLatency = sinkLatency;
    mOutputRing.SkipAll();  // this thread is the ring's consumer
    pa_stream_set_state_callback(mPlayback, OnStreamState, this);
    pa_stream_set_write_callback(mPlayback, OnWrite, this);
    pa_buffer_attr attr;
    memset(&attr, 0xff, sizeof attr);
    const UInt32 frameBytes = kFloatBytes * mOutputChannels;
    if (HasInput()) {
        // The loopback's own playback: nobody hears the null sink.
        attr.tlength = n * frameBytes;
    } else {
        // The server runs a sink at the least latency its streams ask for,
        // and with PA_STREAM_ADJUST_LATENCY gives the sink (tlength - 2 x
        // minreq) / 2. Ours asks for no less than the sink ran at before
        // (the user's output does not run hotter, and wake more often, for
        // our sake), at least half a cycle, at most kMaxSinkLatencyUs (the
        // play-through's latency grows twice as much). A write is a whole
        // cycle whatever minreq is, so a small one costs no more requests.
        const uint64_t floorUs = static_cast<uint64_t>(n) * 500000u / rate;
        const uint64_t sinkUs = std::min<uint64_t>(std::max<uint64_t>(sinkLatency, floorUs), kMaxSinkLatencyUs);
        const uint32_t sinkFrames = static_cast<uint32_t>((sinkUs * rate + 999999u) / 1000000u);  // not below
        const uint32_t minreq = std::max<UInt32>(n / 4, 1);
        attr.minreq = minreq * frameBytes;
        attr.tlength = (2 * sinkFrames + 2 * minreq) * frameBytes;
    }
    if (pa_stream_connect_playback(mPlayback, mInfo.mSinkName.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                   nullptr, nullptr) >= 0)
        return true;
    pa_stream_set_state_callback(mPlayback, nullptr, nullptr);
    pa_stream_set_write_callback(mPlayback, nullptr, nullptr);
    pa_stream_unref(mPlayback);
    mPlayback = nullptr;
    return false;
}

OSStatus PulseDevice::Reconcile(pa_context* context, pa_threaded_mainloop* loop, bool reopen) {
    const bool want = IsRunning() && !mGone;
    const bool open = mRecord != nullptr || mPlayback != nullptr;
    if (open && (!want || reopen)) CloseStreams();
    if (!want) mRunLost = false;  // a lost run has ended; the next one has streams of its own
    if (!want || (open && !reopen)) return 0;
    if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) return kAudioHardwareBadObjectError;
    mContext = context;

    const uint32_t rate = static_cast<uint32_t>(mRate.load(std::memory_order_relaxed) + 0.5);  // relaxed: a lone value
    if (HasInput()) {
        pa_sample_spec spec = {PA_SAMPLE_FLOAT32NE, rate, static_cast<uint8_t>(mInputChannels)};
        mRecord = pa_stream_new(context, "kesto input", &spec, &mInfo.mInputMap);
        if (mRecord) {
            pa_stream_set_state_callback(mRecord, OnStreamState, this);
            pa_stream_set_read_callback(mRecord, OnRead, this);
            pa_buffer_attr attr;
            memset(&attr, 0xff, sizeof attr);
            // A whole cycle a fragment: the server then keeps the source's
            // latency at a cycle, and a source that can hand over larger
            // pieces does (fewer wake-ups of the server's thread and ours).
            attr.fragsize = mBufferFrames.load(std::memory_order_relaxed) * kFloatBytes * mInputChannels;  // relaxed: a lone value
            if (pa_stream_connect_record(mRecord, mInfo.mSourceName.c_str(), &attr,
                                         static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                        PA_STREAM_DONT_MOVE)) < 0) {
                CloseStreams();
                return kAudioHardwareUnspecifiedError;
            }
        }
    }
    // The loopback plays only once a procedure has given it sound (see
    // RunCycle): its monitor's record stream keeps the null sink running.
    // Acquire: pairs with the IO thread's store.
    if (HasOutput() && (!HasInput() || mOutputUsed.load(std::memory_order_acquire)) &&
        !OpenPlayback(context, HasInput() ? 0 : SinkLatencyNow(context, loop))) {
        CloseStreams();
        return kAudioHardwareUnspecifiedError;
    }
    if (HasInput() && !mRecord) {
        CloseStreams();
        return kAudioHardwareUnspecifiedError;
    }
    // The start returns once the server has accepted the streams (or refused
    // them); a lost connection fails them too, so this wait ends.
    mOpening = true;
    for (;;) {
        bool pending = false, failed = false;
        for (pa_stream* s : {mRecord, mPlayback}) {
            if (!s) continue;
            const pa_stream_state_t st = pa_stream_get_state(s);
            pending = pending || st == PA_STREAM_CREATING || st == PA_STREAM_UNCONNECTED;
            failed = failed || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
        }
        if (failed) {
            mOpening = false;
            CloseStreams();
            return kAudioHardwareUnspecifiedError;
        }
        if (!pending) break;
        pa_threaded_mainloop_wait(loop);
    }
    mOpening = false;
    return 0;
}

void PulseDevice::OnStreamState(pa_stream* stream, void* userdata) {
    PulseDevice* d = static_cast<PulseDevice*>(userdata);
    // The loopback's cycles follow its input: its playback stream, made
    // while it runs, does not hold them up.
    bool ready = true;
    for (pa_stream* s : {d->mRecord, d->HasInput() ? nullptr : d->mPlayback})
        if (s && pa_stream_get_state(s) != PA_STREAM_READY) ready = false;
    // Release: the IO thread then reads the rings the callbacks fill.
    d->mStreamsLive.store(ready, std::memory_order_release);
    d->Wake();
    pa_threaded_mainloop_signal(d->mLoop, 0);
    // A stream that ends while it runs was ended by the server (killed by a
    // user, its device removed, the connection lost); the streams this
    // backend closes have no callback any more. Whether the device is still
    // there the server's lists tell, read after this.
    const pa_stream_state_t st = pa_stream_get_state(stream);
    if (d->mOpening || (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED)) return;
    d->mEnded |= stream == d->mRecord ? kEndedRecord : kEndedPlayback;
    d->mEndedError = d->mContext ? pa_context_errno(d->mContext) : PA_ERR_UNKNOWN;
    if (d->mEndedProc) d->mEndedReading = d->mEndedProc(d->mEndedClient);
}

void PulseDevice::TakeEndedStreams(unsigned long reading, std::vector<AudioObjectPropertyAddress>* changed) {
    if (mEnded == 0 || !IsRunning() || reading < mEndedReading) return;
    const char* why = pa_strerror(mEndedError);
    if (mEnded & kEndedRecord) {
        mEnded = 0;
        if (mRunLost) return;
        // Frames the source renders from now on do not reach the recording;
        // a new stream would leave a gap in it: the run is lost.
        mRunLost = true;
        changed->push_back({kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal,
                            kAudioObjectPropertyElementMaster});
        fprintf(stderr, "kesto: the sound server ended the record stream of \"%s\" (%s)\n", mName.c_str(), why);
        return;
    }
    mEnded = 0;
    // Sound played to the device, not recorded: a new stream goes on with it.
    fprintf(stderr, "kesto: the sound server ended the playback stream to \"%s\" (%s); it is made again\n",
            mName.c_str(), why);
    if (mPlayback) {
        pa_stream_set_state_callback(mPlayback, nullptr, nullptr);
        pa_stream_set_write_callback(mPlayback, nullptr, nullptr);
        pa_stream_unref(mPlayback);
        mPlayback = nullptr;
    }
    if (mContext && pa_context_get_state(mContext) == PA_CONTEXT_READY) OpenPlayback(mContext, mSinkLatency);
}

void PulseDevice::OnRead(pa_stream* stream, size_t readable, void* userdata) {
    PulseDevice* d = static_cast<PulseDevice*>(userdata);
    const size_t frameBytes = static_cast<size_t>(kFloatBytes) * d->mInputChannels;
    const uint32_t before = d->mInputRing.Available();
    // Takes what the callback announced and no more: one more peek to find
    // the queue empty would be one more library call for every fragment.
    while (readable > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // A hole (no data) is silence; frames that do not fit are lost.
        d->mInputRing.Write(static_cast<const float*>(data), static_cast<uint32_t>(bytes / frameBytes));
        pa_stream_drop(stream);
        readable = bytes < readable ? readable - bytes : 0;
    }
    // The IO thread has work once a cycle's frames are there: it is woken
    // when they come together (a fragment is often a few frames only;
    // waking it for each would cost more than the cycles). While it waits
    // for a cycle's time it wakes by itself.
    // Before the cycle is due the IO thread sleeps until then by itself.
    const uint32_t frames = d->mBufferFrames.load(std::memory_order_relaxed);  // relaxed: a lone value
    if (before < frames && d->mInputRing.Available() >= frames &&
        MonotonicNs() >= d->mDueNs.load(std::memory_order_relaxed))  // relaxed: see IoThreadMain
        d->Wake();
}

void PulseDevice::OnWrite(pa_stream*, size_t, void* userdata) { static_cast<PulseDevice*>(userdata)->FeedPlayback(); }

void PulseDevice::OnKick(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
    uint64_t count;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;  // the counter is only a wake-up
    PulseDevice* d = static_cast<PulseDevice*>(userdata);
    // Acquire: pairs with the IO thread's store.
    if (!d->mPlayback && d->mRecord && d->mContext && d->mOutputUsed.load(std::memory_order_acquire))
        d->OpenPlayback(d->mContext, 0);
    if (d->mPlayback) d->FeedPlayback();
}

void PulseDevice::FeedPlayback() {
    if (!mPlayback) return;
    const size_t frameBytes = static_cast<size_t>(kFloatBytes) * mOutputChannels;
    // A stream that is not ready (yet, or any more) answers -1.
    const size_t writable = pa_stream_writable_size(mPlayback);
    if (writable == static_cast<size_t>(-1)) return;
    const uint32_t want = static_cast<uint32_t>(writable / frameBytes);
    // Everything the ring holds goes, also beyond what the server asked for:
    // the server then asks again only once it has played that much, so a
    // cycle's frames cost one request and one write, not one for each of the
    // server's small requests (the frames would wait in the ring otherwise,
    // so the sound is not later for it).
    uint32_t n = mOutputRing.Available();
    if (n > 0) {
        void* data = nullptr;
        size_t bytes = n * frameBytes;
        if (pa_stream_begin_write(mPlayback, &data, &bytes) == 0 && data && bytes >= frameBytes) {
            n = std::min<uint32_t>(n, static_cast<uint32_t>(bytes / frameBytes));
            n = mOutputRing.Read(static_cast<float*>(data), n);
            pa_stream_write(mPlayback, data, n * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        } else {
            if (data) pa_stream_cancel_write(mPlayback);
            n = 0;
        }
    }
    // Release: read by the IO thread's next look.
    mOutputDemand.store(want > n ? want - n : 0, std::memory_order_release);
    if (want > n) Wake();
}

void PulseDevice::Gone() {
    mGone = true;
    StopAll();
    CloseStreams();
    if (mKickEvent) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(mLoop);
        api->io_free(mKickEvent);
        mKickEvent = nullptr;
    }
    mIoExit.store(true, std::memory_order_release);  // release: the thread ends at its next look
    Wake();
}

// ---- The IO thread -----------------------------------------------------------------------

void PulseDevice::IoThreadMain() {
    UInt64 due = 0;     // monotonic ns at which the next input cycle is due
    bool timed = false;  // the next cycle is due at `due`: sleep until then at most
    for (;;) {
        if (timed) {
            struct timespec ts = {static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
            while (sem_clockwait(&mWake, CLOCK_MONOTONIC, &ts) != 0 && errno == EINTR) {
            }
        } else {
            while (sem_wait(&mWake) != 0 && errno == EINTR) {
            }
        }
        if (mIoExit.load(std::memory_order_acquire)) return;  // acquire: pairs with Gone
        timed = false;
        for (;;) {
            // The running test below comes after the cycle's start.
            const HalDevice* outer = EnterCycle();
            const CycleResult result =
                // Acquire: pairs with OnStreamState.
                IsRunning() && mStreamsLive.load(std::memory_order_acquire) ? RunCycle(&due) : kCycleIdle;
            LeaveCycle(outer);
            if (result == kCycleRan) continue;
            // Frames there before their time, or a cycle's frames still to
            // come before it is due: this thread wakes by itself when it is
            // due (the stream callback does not wake it before, see OnRead),
            // so a cycle costs one wake-up.
            timed = result == kCycleEarly || (HasInput() && due > MonotonicNs());
            // Relaxed: a lone value; an older one only makes OnRead wake this
            // thread once more.
            mDueNs.store(due, std::memory_order_relaxed);
            break;
        }
    }
}

PulseDevice::CycleResult PulseDevice::RunCycle(UInt64* due) {
    // Relaxed: a lone value.
    const UInt32 frames = std::min(mBufferFrames.load(std::memory_order_relaxed), kMaxBufferFrames);
    const UInt64 now = MonotonicNs();
    if (TakeFreshStart()) {
        mSampleTime = 0;
        *due = now;
        // Frames a past run left are dropped; those of this run's stream are
        // kept, also when they came before this first cycle (a source that
        // hands over seconds at a time may have given them already).
        // Acquire: pairs with CloseStreams.
        if (HasInput()) mInputRing.SkipTo(mInputFreshFrom.load(std::memory_order_acquire));  // this thread is the consumer
    }
    const AudioBufferList* input = nullptr;
    AudioBufferList inputList;
    if (HasInput()) {
        const uint32_t available = mInputRing.Available();
        if (available < frames) return kCycleIdle;
        // Cycles come at the device's rate even when the server hands over
        // much at once; after a gap (the stream was late) the pace starts
        // again from now rather than catching up in a burst. A few cycles
        // held back (the server delivered unevenly) are caught up at once:
        // left waiting they would add to the latency for good.
        // Relaxed: a lone value.
        const UInt64 period = static_cast<UInt64>(frames * 1e9 / mRate.load(std::memory_order_relaxed));
        const bool behind = available >= 3 * frames && available <= kCatchUpFrames;
        // The loopback behind by a cycle or more (the server stopped for a
        // while, then its null sink rendered the time it missed at once)
        // runs at twice its pace until it has caught up: its frames are
        // late, never early, and given out at the pace they would make the
        // play-through late by the stall for good.
        const UInt64 step = HasOutput() && available >= 2 * frames ? period / 2 : period;
        if (!behind && now < *due) return kCycleEarly;
        *due = behind || now > *due + 2 * period ? now + step : *due + step;
        mInputRing.Read(mInputData.data(), frames);
        inputList.mNumberBuffers = 1;
        inputList.mBuffers[0].mNumberChannels = mInputChannels;
        inputList.mBuffers[0].mDataByteSize = frames * kFloatBytes * mInputChannels;
        inputList.mBuffers[0].mData = mInputData.data();
        input = &inputList;
    } else {
        // Acquire: pairs with FeedPlayback. An output-only device runs when
        // the server wants more than the ring holds.
        const UInt32 demand = mOutputDemand.load(std::memory_order_acquire);
        if (demand <= mOutputRing.Available() || mOutputRing.Space() < frames) return kCycleIdle;
    }

    AudioTimeStamp stamp;
    memset(&stamp, 0, sizeof(stamp));
    stamp.mSampleTime = mSampleTime;
    stamp.mHostTime = now;
    stamp.mRateScalar = 1.0;
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

    const size_t outSamples = static_cast<size_t>(frames) * mOutputChannels;
    MixStartedProcs(stamp, input, frames, mOutputChannels, mOutputData.data(), mMix.data());
    if (HasOutput()) {
        // The loopback's first sound opens its playback stream (the
        // server's thread does, when kicked).
        if (HasInput() && !mOutputUsed.load(std::memory_order_relaxed)) {  // relaxed: only this thread sets it
            bool sound = false;
            for (size_t i = 0; i < outSamples && !sound; ++i) sound = mMix[i] != 0.0f;
            if (sound) mOutputUsed.store(true, std::memory_order_release);  // release: read by the server's thread
        }
        // A loopback whose playback stream lags (or is not there yet) drops
        // what does not fit.
        mOutputRing.Write(mMix.data(), frames);
        if (!HasInput() || mOutputUsed.load(std::memory_order_relaxed)) Kick();  // relaxed: as above
    }
    mSampleTime += frames;
    return kCycleRan;
}
