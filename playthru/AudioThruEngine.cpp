#include "playthru/AudioThruEngine.h"

#include <stdlib.h>
#include <string.h>

static_assert(std::atomic<Float64>::is_always_lock_free, "the IO procedures need lock-free 64-bit floats");
static_assert(std::atomic<Float32>::is_always_lock_free, "the IO procedures need lock-free 32-bit floats");

namespace {

// Failed fetches in a row, after frames were fetched, that make the output
// measure again; the first still plays the last frames fetched.
const UInt32 kFailedFetchesBeforeMeasure = 2;
// Two seconds of input frames.
const Float64 kRingSeconds = 2.0;
// The work buffer is one IO buffer; anything above this is not a real device.
const UInt64 kMaxWorkBytes = UInt64(64) << 20;
// Frames the work buffer holds at least: room for a device whose IO buffer
// grows while it plays (another application asks for a larger one).
const UInt32 kLargestCycleFrames = 8192;

UInt32 Minimum(UInt32 a, UInt32 b) {
    return a < b ? a : b;
}

UInt32 Maximum(UInt32 a, UInt32 b) {
    return a > b ? a : b;
}

// out[j] += in[j] * gain for `count` samples, four at a time so that the
// compiler can use vector instructions; every sample gets the one multiply
// and the one add it would get alone, so the sums are the same.
void AddScaled(Float32* __restrict out, const Float32* __restrict in, size_t count, Float32 gain) {
    size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        out[j] += in[j] * gain;
        out[j + 1] += in[j + 1] * gain;
        out[j + 2] += in[j + 2] * gain;
        out[j + 3] += in[j + 3] * gain;
    }
    for (; j < count; ++j) out[j] += in[j] * gain;
}

// The frames of the longest buffer in the list: what the output cycle plays.
UInt32 OutputFrames(const AudioBufferList* output) {
    UInt32 frames = 0;
    if (output == nullptr) return 0;
    for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
        const AudioBuffer& buffer = output->mBuffers[b];
        if (buffer.mNumberChannels == 0 || buffer.mData == nullptr) continue;
        frames = Maximum(frames, buffer.mDataByteSize / (sizeof(Float32) * buffer.mNumberChannels));
    }
    return frames;
}

}  // namespace

AudioThruEngine::AudioThruEngine()
    : mWorkBuffer(nullptr),
      mRunning(false),
      mVolume(0.7f),
      mInputProcState(kIOProcOff),
      mOutputProcState(kIOProcOff),
      mLastInputSampleTime(0),
      mSampleTimeDelta(0),
      mBufferSize(512),
      mExtraLatencyFrames(0),
      mInToOutSampleOffset(0),
      mInputBuffer(4, 88200),
      mInputIOProcID(nullptr),
      mOutputIOProcID(nullptr),
      mWorkFrames(0),
      mCycleFrames(0),
      mWorkStride(0),
      mMixChannels(0),
      mIdentityMap(true),
      mJumpFrames(0),
      mInputRestarts(0),
      mInputCycleFrames(0),
      mLatencyInputFrames(0),
      mLatencyOutputFrames(0),
      mSeenInputRestarts(0),
      mLastOutputSampleTime(0),
      mOutputTimeSeen(false),
      mOutputCycleFrames(0),
      mFetchedSinceMeasure(false),
      mFailedFetches(0) {
    for (UInt32 i = 0; i < kChannelMapSize; ++i) mChannelMap[i] = i;
}

AudioThruEngine::~AudioThruEngine() {
    SetDevices(0, 0);
}

void AudioThruEngine::SetParam(tagAudioDevRecorderParam param) {
    SetLogSink(param.pfnCallback, param.pUserData);
}

void AudioThruEngine::SetDevices(AudioDeviceID input, AudioDeviceID output) {
    Stop();
    showLog(kLogTrace, "AudioThruEngine::SetDevices input: %lu  output: %lu", (unsigned long)input,
            (unsigned long)output);
    OSStatus status = mInputDevice.Init(input, true);
    if (status != noErr) showLog(kLogTrace, "AudioThruEngine::SetDevices InputDevice.Init failed err: %ld", (long)status);
    status = mOutputDevice.Init(output, false);
    if (status != noErr)
        showLog(kLogTrace, "AudioThruEngine::SetDevices OutputDevice.Init failed err: %ld", (long)status);
}

OSStatus AudioThruEngine::MatchSampleRate() {
    (void)mInputDevice.UpdateFormat();
    (void)mOutputDevice.UpdateFormat();
    if (mInputDevice.mFormat.mSampleRate == mOutputDevice.mFormat.mSampleRate) return noErr;
    OSStatus status = mInputDevice.SetSampleRate(mOutputDevice.mFormat.mSampleRate);
    showLog(kLogTrace, "reset sample rate, status: %ld, input:%f output :%f", (long)status,
            mInputDevice.mFormat.mSampleRate, mOutputDevice.mFormat.mSampleRate);
    return status;
}

void AudioThruEngine::Start() {
    // Relaxed: only this (the control) thread writes mRunning.
    if (mRunning.load(std::memory_order_relaxed) || mInputDevice.mID == 0 || mOutputDevice.mID == 0) return;

    if (mInputDevice.mFormat.mSampleRate != mOutputDevice.mFormat.mSampleRate) {
        // A device that answers success but keeps its rate would play at the
        // wrong speed: that is a mismatch as well.
        if (MatchSampleRate() != noErr || mInputDevice.mFormat.mSampleRate != mOutputDevice.mFormat.mSampleRate) {
            showLog(kLogError, "Error - sample rate mismatch: %f / %f", mInputDevice.mFormat.mSampleRate,
                    mOutputDevice.mFormat.mSampleRate);
            return;
        }
    }

    const UInt32 bytesPerFrame = mInputDevice.mFormat.mBytesPerFrame;
    const Float64 ringFrames = kRingSeconds * mInputDevice.mFormat.mSampleRate;
    const UInt32 capacity = ringFrames >= 1 && ringFrames < Float64(1u << 31) ? UInt32(ringFrames) : 0;
    mInputBuffer.Allocate(bytesPerFrame, capacity);

    // Each output cycle fetches the frames it plays, so that every one has
    // its input frame: one output buffer, never fewer than one input buffer
    // (the thru offset counts both buffer sizes, so a fetch of either length
    // lies inside what the input has stored), more when the output's cycles
    // grow while it plays.
    mCycleFrames = Maximum(mOutputDevice.mBufferFrameSize, mInputDevice.mBufferFrameSize);
    const UInt32 workFrames = Maximum(mCycleFrames, kLargestCycleFrames);
    const UInt64 workBytes = UInt64(bytesPerFrame) * workFrames;
    mWorkBuffer = workBytes > 0 && workBytes <= kMaxWorkBytes ? static_cast<UInt8*>(calloc(workBytes, 1)) : nullptr;
    mWorkFrames = mWorkBuffer != nullptr ? workFrames : 0;
    mWorkStride = bytesPerFrame / sizeof(Float32);
    mMixChannels = Minimum(Minimum(mInputDevice.mFormat.mChannelsPerFrame, kChannelMapSize), mWorkStride);
    mIdentityMap = true;
    for (UInt32 i = 0; i < mMixChannels; ++i) mIdentityMap = mIdentityMap && mChannelMap[i] == i;
    mJumpFrames = mInputBuffer.mCapacityFrames > 0 ? mInputBuffer.mCapacityFrames : 1;
    mSeenInputRestarts = mInputRestarts.load(std::memory_order_relaxed);  // relaxed: no procedure runs yet
    mOutputTimeSeen = false;
    mOutputCycleFrames = 0;
    // Relaxed: no procedure runs yet, and AudioDeviceStart below hands these over.
    mInputCycleFrames.store(0, std::memory_order_relaxed);
    mLatencyInputFrames.store(mInputDevice.mBufferFrameSize, std::memory_order_relaxed);
    mLatencyOutputFrames.store(mOutputDevice.mBufferFrameSize, std::memory_order_relaxed);

    // Relaxed: AudioDeviceStart below hands everything written here to the IO threads.
    mInputProcState.store(kIOProcStarting, std::memory_order_relaxed);
    mOutputProcState.store(kIOProcOff, std::memory_order_relaxed);

    OSStatus status = AudioDeviceCreateIOProcID(mInputDevice.mID, InputIOProc, this, &mInputIOProcID);
    if (status != noErr) {
        mInputIOProcID = nullptr;
        showLog(kLogError, "AudioDeviceCreateIOProcID InputIOProc failed, err: %ld", (long)status);
    }
    status = AudioDeviceCreateIOProcID(mOutputDevice.mID, OutputIOProc, this, &mOutputIOProcID);
    if (status != noErr) {
        mOutputIOProcID = nullptr;
        showLog(kLogError, "AudioDeviceCreateIOProcID OutputIOProc failed, err: %ld", (long)status);
    }

    // Before the procedures start: the measuring cycle computes the offset only while running.
    mRunning.store(true, std::memory_order_relaxed);  // relaxed: AudioDeviceStart orders it before the IO cycles

    // A null procedure id would start the device itself, so a procedure that
    // could not be registered is not started.
    if (mInputIOProcID != nullptr) {
        status = AudioDeviceStart(mInputDevice.mID, mInputIOProcID);
        if (status != noErr) showLog(kLogError, "AudioDeviceStart InputIOProc failed, err: %ld", (long)status);
    }
    if (mOutputIOProcID != nullptr) {
        status = AudioDeviceStart(mOutputDevice.mID, mOutputIOProcID);
        if (status != noErr) showLog(kLogError, "AudioDeviceStart OutputIOProc failed, err: %ld", (long)status);
    }
}

bool AudioThruEngine::Stop() {
    if (!mRunning.load(std::memory_order_relaxed)) return false;  // relaxed: only control writes it
    mRunning.store(false, std::memory_order_relaxed);  // relaxed: a measuring cycle that still sees true is harmless

    // Once these return the procedures are not running and are not called again.
    if (mInputIOProcID != nullptr) (void)AudioDeviceStop(mInputDevice.mID, mInputIOProcID);
    if (mOutputIOProcID != nullptr) (void)AudioDeviceStop(mOutputDevice.mID, mOutputIOProcID);

    // Relaxed: the procedures have stopped; the next AudioDeviceStart orders these.
    mInputProcState.store(kIOProcOff, std::memory_order_relaxed);
    mOutputProcState.store(kIOProcOff, std::memory_order_relaxed);

    if (mInputIOProcID != nullptr) (void)AudioDeviceDestroyIOProcID(mInputDevice.mID, mInputIOProcID);
    if (mOutputIOProcID != nullptr) (void)AudioDeviceDestroyIOProcID(mOutputDevice.mID, mOutputIOProcID);
    mInputIOProcID = nullptr;
    mOutputIOProcID = nullptr;

    free(mWorkBuffer);
    mWorkBuffer = nullptr;
    mWorkFrames = 0;
    return true;
}

int32_t AudioThruEngine::SetVolume(Float32 gain) {
    mVolume.store(gain, std::memory_order_relaxed);  // relaxed: a lone value, nothing else depends on it
    return 0;
}

Float32 AudioThruEngine::GetVolume() const {
    return mVolume.load(std::memory_order_relaxed);  // relaxed: a lone value
}

void AudioThruEngine::SetInputDevice(AudioDeviceID device) {
    Stop();
    (void)mInputDevice.Init(device, true);
    (void)mInputDevice.SetBufferSize(mBufferSize);
    mInputBuffer.Clear();
    Start();
}

void AudioThruEngine::SetOutputDevice(AudioDeviceID device) {
    Stop();
    (void)mOutputDevice.Init(device, false);
    (void)mOutputDevice.SetBufferSize(mBufferSize);
    Start();
}

void AudioThruEngine::SetBufferSize(UInt32 frames) {
    bool wasRunning = Stop();
    mBufferSize = frames;
    (void)mInputDevice.SetBufferSize(frames);
    (void)mOutputDevice.SetBufferSize(frames);
    if (wasRunning) Start();
}

void AudioThruEngine::SetExtraLatency(SInt32 frames) {
    mExtraLatencyFrames.store(frames, std::memory_order_relaxed);  // relaxed: a lone value
    if (mRunning.load(std::memory_order_relaxed)) ComputeThruOffset();  // relaxed: only control writes it
}

UInt32 AudioThruEngine::GetOutputNchnls() {
    if (mOutputDevice.mID == 0) return 0;
    return mOutputDevice.CountChannels();
}

void AudioThruEngine::ComputeThruOffset() {
    if (!mRunning.load(std::memory_order_relaxed)) {  // relaxed: a lone flag
        mInToOutSampleOffset.store(0, std::memory_order_relaxed);  // relaxed: a lone value
        return;
    }
    // Relaxed: lone values, each a whole buffer size.
    UInt32 sum = mInputDevice.mSafetyOffset + mLatencyInputFrames.load(std::memory_order_relaxed) +
                 mOutputDevice.mSafetyOffset + mLatencyOutputFrames.load(std::memory_order_relaxed) +
                 UInt32(mExtraLatencyFrames.load(std::memory_order_relaxed));
    SInt32 latency = SInt32(sum);
    Float64 delta = mSampleTimeDelta.load(std::memory_order_relaxed);  // relaxed: a lone value
    mInToOutSampleOffset.store(Float64(latency) + delta, std::memory_order_relaxed);  // relaxed: a lone value
}

OSStatus AudioThruEngine::InputIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inInputData,
                                      const AudioTimeStamp* inInputTime, AudioBufferList*, const AudioTimeStamp*,
                                      void* inClientData) {
    AudioThruEngine* engine = static_cast<AudioThruEngine*>(inClientData);
    if (engine == nullptr || inInputTime == nullptr) return noErr;
    const Float64 sampleTime = inInputTime->mSampleTime;

    // Relaxed: only this thread writes these while the procedure runs.
    const Float64 previous = engine->mLastInputSampleTime.load(std::memory_order_relaxed);
    engine->mLastInputSampleTime.store(sampleTime, std::memory_order_relaxed);  // relaxed: the releases below publish it
    bool restarted = false;
    if (engine->mInputProcState.load(std::memory_order_relaxed) == kIOProcStarting) {  // relaxed: this thread's own state
        engine->mInputProcState.store(kIOProcRunning, std::memory_order_relaxed);      // relaxed: read back only here
        // Release: the output's measuring cycle sees the sample time stored above.
        engine->mOutputProcState.store(kIOProcStarting, std::memory_order_release);
    } else {
        restarted = sampleTime < previous || sampleTime - previous >= Float64(engine->mJumpFrames);
        // The step of the sample time is the length of the device's cycles,
        // also after another application changed its buffer size.
        if (!restarted && sampleTime > previous)
            engine->mInputCycleFrames.store(UInt32(sampleTime - previous), std::memory_order_relaxed);  // relaxed: a lone value
    }

    const AudioRingBuffer& ring = engine->mInputBuffer;
    const UInt32 bytesPerFrame = ring.mBytesPerFrame;
    if (inInputData != nullptr && inInputData->mNumberBuffers > 0 && inInputData->mBuffers[0].mData != nullptr &&
        bytesPerFrame > 0 && sampleTime >= -Float64(AudioRingBuffer::kMaxFrameNumber) &&
        sampleTime <= Float64(AudioRingBuffer::kMaxFrameNumber)) {
        // Every frame the buffer holds: fewer than the device's buffer size in
        // a short cycle, more when the device's buffer grew since the start.
        const AudioBuffer& buffer = inInputData->mBuffers[0];
        UInt32 frames = buffer.mDataByteSize / bytesPerFrame;
        (void)engine->mInputBuffer.Store(buffer.mData, frames, SInt64(sampleTime));
    }
    if (restarted) {
        UInt32 count = engine->mInputRestarts.load(std::memory_order_relaxed);  // relaxed: only this thread writes it
        engine->mInputRestarts.store(count + 1, std::memory_order_release);  // release: publishes the new sample time
    }
    return noErr;
}

void AudioThruEngine::Remeasure(Float64 outputSampleTime) {
    Measure(outputSampleTime);
    if (mWorkBuffer != nullptr) memset(mWorkBuffer, 0, size_t(mWorkFrames) * mInputBuffer.mBytesPerFrame);
}

void AudioThruEngine::Measure(Float64 outputSampleTime) {
    mFetchedSinceMeasure = false;
    mFailedFetches = 0;
    mSeenInputRestarts = mInputRestarts.load(std::memory_order_acquire);  // acquire: the input time that came with it
    Float64 input = mLastInputSampleTime.load(std::memory_order_relaxed);  // relaxed: ordered by the acquires before
    mSampleTimeDelta.store(outputSampleTime - input, std::memory_order_relaxed);  // relaxed: a lone value
    // The latency counts each device's cycles as they now run, when they
    // grew beyond the buffer sizes read at the start.
    const UInt32 inputCycle = mInputCycleFrames.load(std::memory_order_relaxed);  // relaxed: a lone value
    mLatencyInputFrames.store(Maximum(mInputDevice.mBufferFrameSize, inputCycle), std::memory_order_relaxed);  // relaxed: a lone value
    mLatencyOutputFrames.store(Maximum(mOutputDevice.mBufferFrameSize, mOutputCycleFrames), std::memory_order_relaxed);  // relaxed: a lone value
    ComputeThruOffset();
}

OSStatus AudioThruEngine::OutputIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                       const AudioTimeStamp*, AudioBufferList* outOutputData,
                                       const AudioTimeStamp* inOutputTime, void* inClientData) {
    AudioThruEngine* engine = static_cast<AudioThruEngine*>(inClientData);
    if (engine == nullptr || inOutputTime == nullptr) return noErr;
    // Acquire: with kIOProcStarting comes the input sample time stored before it.
    const int state = engine->mOutputProcState.load(std::memory_order_acquire);
    if (state == kIOProcOff) return noErr;
    const Float64 sampleTime = inOutputTime->mSampleTime;

    if (state == kIOProcStarting) {
        engine->Measure(sampleTime);
        engine->mOutputProcState.store(kIOProcRunning, std::memory_order_relaxed);  // relaxed: read back only here
        engine->mLastOutputSampleTime = sampleTime;
        engine->mOutputTimeSeen = true;
        return noErr;
    }

    // Either clock went back or jumped: relate the two again, and start over
    // in silence rather than repeating frames of the old stream.
    const bool inputRestarted =
        engine->mInputRestarts.load(std::memory_order_relaxed) != engine->mSeenInputRestarts;  // relaxed: Measure acquires
    const Float64 step = sampleTime - engine->mLastOutputSampleTime;
    const bool outputRestarted = engine->mOutputTimeSeen && (step < 0 || step >= Float64(engine->mJumpFrames));
    if (engine->mOutputTimeSeen && !outputRestarted && step > 0) engine->mOutputCycleFrames = UInt32(step);
    engine->mLastOutputSampleTime = sampleTime;
    engine->mOutputTimeSeen = true;
    if (inputRestarted || outputRestarted) {
        engine->Remeasure(sampleTime);
        return noErr;
    }
    // A device's cycles grew beyond the buffer size the offset counts
    // (another application asked for a larger buffer): the read position is
    // now too close to the newest input. Relate the clocks again with the
    // new lengths and play on.
    // Relaxed: lone values; a step read a cycle late only delays this by one.
    if (engine->mOutputCycleFrames > engine->mLatencyOutputFrames.load(std::memory_order_relaxed) ||
        engine->mInputCycleFrames.load(std::memory_order_relaxed) >
            engine->mLatencyInputFrames.load(std::memory_order_relaxed))
        engine->Measure(sampleTime);

    // The frames this cycle plays: those of its buffers, as far as a cycle
    // of the device runs (a buffer may hold more than it plays) and the
    // work buffer holds them; frames beyond get nothing.
    const UInt32 cycle = Maximum(engine->mCycleFrames, engine->mOutputCycleFrames);
    const UInt32 frames = Minimum(Minimum(OutputFrames(outOutputData), cycle), engine->mWorkFrames);
    if (engine->mWorkBuffer == nullptr || frames == 0) return noErr;
    const Float64 wanted = sampleTime - engine->mInToOutSampleOffset.load(std::memory_order_relaxed);  // relaxed: a lone value
    // When the ring does not hold the frames the work buffer keeps what it
    // held: zeros before the first fetch, else the last frames fetched. A
    // read position before frame 0 wants frames that were never captured;
    // fetching frame 0 instead would play the first frames early, and again.
    bool copied = false;
    bool ahead = false;  // the frames wanted are newer than the newest input
    if (wanted >= 0) {
        const SInt64 first = wanted < Float64(AudioRingBuffer::kMaxFrameNumber) ? SInt64(wanted)
                                                                                : AudioRingBuffer::kMaxFrameNumber;
        ahead = engine->mInputBuffer.Fetch(engine->mWorkBuffer, frames, first, &copied) > 0 && !copied;
    }
    if (copied) {
        engine->mFetchedSinceMeasure = true;
        engine->mFailedFetches = 0;
    } else if ((engine->mFetchedSinceMeasure || ahead) && ++engine->mFailedFetches >= kFailedFetchesBeforeMeasure) {
        // The read position has left the ring (the clocks drifted apart):
        // playing the last frames on and on would be a buzz until the next
        // start; relate the clocks again and start over in silence. The
        // same when it is ahead of the input before anything has played:
        // the clocks were related while one device was still catching up
        // (a server that hands a device's first cycles over late), and at
        // the same pace the read position would stay ahead, silent, for
        // the whole recording.
        engine->Remeasure(sampleTime);
        return noErr;
    }
    engine->Mix(outOutputData, frames);
    return noErr;
}

void AudioThruEngine::Mix(AudioBufferList* output, UInt32 workFrames) const {
    if (output == nullptr) return;
    const Float32 gain = mVolume.load(std::memory_order_relaxed);  // relaxed: a lone value
    const Float32* work = reinterpret_cast<const Float32*>(mWorkBuffer);
    // The usual case: the first buffer is laid out as the work buffer and
    // takes every channel mixed, each into itself; then no other buffer
    // takes any, and the mix is one run over contiguous samples.
    if (mIdentityMap && mMixChannels == mWorkStride && output->mNumberBuffers > 0) {
        AudioBuffer& first = output->mBuffers[0];
        if (first.mNumberChannels == mWorkStride) {
            if (first.mData == nullptr) return;
            const UInt32 frames = Minimum(first.mDataByteSize / (sizeof(Float32) * mWorkStride), workFrames);
            AddScaled(static_cast<Float32*>(first.mData), work, size_t(frames) * mWorkStride, gain);
            return;
        }
    }
    for (UInt32 i = 0; i < mMixChannels; ++i) {
        // Find the buffer that holds output channel c, numbering the channels across the list.
        const UInt32 c = mChannelMap[i];
        UInt32 base = 0;
        AudioBuffer* buffer = nullptr;
        for (UInt32 b = 0; b < output->mNumberBuffers; ++b) {
            const UInt32 channels = output->mBuffers[b].mNumberChannels;
            if (c < base + channels) {
                buffer = &output->mBuffers[b];
                break;
            }
            base += channels;
        }
        if (buffer == nullptr || buffer->mDataByteSize == 0 || buffer->mData == nullptr) continue;
        const UInt32 channels = buffer->mNumberChannels;
        // Frames beyond those fetched get nothing.
        const UInt32 frames = Minimum(buffer->mDataByteSize / (sizeof(Float32) * channels), workFrames);
        // The platform's buffers never overlap the engine's work buffer.
        Float32* __restrict out = static_cast<Float32*>(buffer->mData) + (c - base);
        const Float32* __restrict in = work + i;
        const size_t stride = mWorkStride;
        for (UInt32 k = 0; k < frames; ++k) out[size_t(k) * channels] += in[size_t(k) * stride] * gain;
    }
}
