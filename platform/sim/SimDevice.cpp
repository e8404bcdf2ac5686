#include "sim/SimDevice.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <CoreFoundation/CoreFoundation.h>

#include "hal/Semaphore.h"

namespace {

const UInt32 kFloatBytes = sizeof(float);
const Float64 kMinRate = 1000.0;
const Float64 kMaxRate = 768000.0;

UInt32 ListSize(UInt32 buffers) {
    size_t size = offsetof(AudioBufferList, mBuffers) + static_cast<size_t>(buffers) * sizeof(AudioBuffer);
    return static_cast<UInt32>(std::max(size, sizeof(AudioBufferList)));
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
    if (c.hasDataSource) {
        d->mDataSources = {kSimDataSourceInternalSpeaker, kSimDataSourceHeadphones};
        d->mDataSource = kSimDataSourceInternalSpeaker;
    }
    d->mRateSettable = c.rateSettable != 0;
    d->mMinRate = kMinRate;
    d->mMaxRate = kMaxRate;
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

UInt32 SimDevice::SafetyOffset(AudioObjectPropertyScope scope) const {
    return scope == kAudioObjectPropertyScopeInput ? mInputSafetyOffset : mOutputSafetyOffset;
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
    const HalDevice* outer = EnterCycle();
    // Threads the procedures signal are woken when the cycle ends.
    SemaphoreRegistry::BeginCycleWakes();

    // Relaxed: values on their own; a change takes effect at a cycle's start.
    UInt32 frames = std::min(mBufferFrames.load(std::memory_order_relaxed), kMaxBufferFrames);
    Float64 rate = mRate.load(std::memory_order_relaxed);
    if (TakeFreshStart()) {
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

    ForEachStartedProc(
        stamp, input, [&] { return hasOutput ? PrepareOutput(frames, layout, extra) : nullptr; },
        [&] {
            if (hasOutput) AccumulateOutput(frames, layout);
        });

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

    SemaphoreRegistry::EndCycleWakes();
    LeaveCycle(outer);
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
