#include "playthru/AudioThruEngine.h"

#include <math.h>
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

// The lag rules (see the header).
// Output cycles in a row whose lag lies beyond the drop threshold, steady,
// before the frames it lies behind are dropped.
const UInt32 kSteadyCycles = 4;
// The drop threshold, in cycles of the larger device, beyond the measured lag.
const Float64 kDropCycles = 2;
// Largest departure of the play rate from 1:1.
const Float64 kMaxCorrection = 0.002;
// Smoothed lag error (frames) at which the resampler takes over.
const Float64 kEngageFrames = 8;
// Cycles in a row the smoothed error must stay there first.
const UInt32 kDriftCycles = 400;
// mPlayedEnd before anything played.
const SInt64 kNothingPlayed = -(SInt64(1) << 62);
// Weight of a cycle's lag error in the smoothed error (about 1.2 s of
// 512-frame cycles), and the loop's gains per frame of smoothed error:
// critically damped, with a time constant of about 14 s at 512-frame
// cycles (a drift of 100 ppm then departs at most about 16 frames).
const Float64 kErrorSmoothing = 0.01;
const Float64 kProportionalGain = 4.7e-6;
const Float64 kIntegralGain = 2.8e-9;
// Input frames handed to the resampler at a time.
const UInt32 kFeedFrames = 256;
// Largest rate the resampler is made for (input frames per output frame).
const Float64 kResamplerMaxRatio = 2.0;
// A fresh resampler is first handed this many frames of what already
// played, its output discarded, so that it plays on from the read position
// without its start-up (it lags its input by about 1.7 frames once under
// way; kResamplerLagFrames makes up for that, to within a third of a frame).
const UInt32 kPrimeFrames = 128;
const SInt64 kResamplerLagFrames = 2;

Float64 Clamp(Float64 v, Float64 limit) {
    return v > limit ? limit : v < -limit ? -limit : v;
}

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
      mRateRatio(1.0),
      mDroppedStretches(0),
      mDroppedFrames(0),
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
      mInputStampCount(0),
      mLastInputHostTime(0),
      mInputHostValid(false),
      mInputFramesPerNs(0),
      mResampler(nullptr),
      mFeedBuffer(nullptr),
      mLagKnown(false),
      mLagSeen(false),
      mLagTarget(0),
      mLagLatency(0),
      mLagError(0),
      mExcessCycles(0),
      mExcessLeast(0),
      mExcessMost(0),
      mFramesSinceMeasure(0),
      mAdapting(false),
      mRateIntegral(0),
      mReadFrame(0),
      mFeedFrame(0),
      mResync(false),
      mFeedMissed(false),
      mFeedAhead(false),
      mDriftCycles(0),
      mDriftUp(false),
      mPlayedEnd(kNothingPlayed),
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

    // The resampler that keeps the lag when the clocks drift: made here, so
    // that the output thread never allocates. Without it (no memory, or a
    // frame that is not whole 32-bit samples) the input plays frame for frame.
    ReleaseResampler();
    mInputFramesPerNs = mInputDevice.mFormat.mSampleRate / 1e9;
    if (mWorkBuffer != nullptr && mWorkStride > 0 && bytesPerFrame == mWorkStride * sizeof(Float32)) {
        mFeedBuffer = static_cast<UInt8*>(calloc(size_t(kFeedFrames) * bytesPerFrame, 1));
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
        if (mFeedBuffer != nullptr)
            mResampler = soxr_create(kResamplerMaxRatio, 1.0, mWorkStride, &error, &io, &quality, nullptr);
        if (mResampler != nullptr && (error != nullptr || soxr_set_io_ratio(mResampler, 1.0, 0) != nullptr ||
                                      soxr_set_input_fn(mResampler, Feed, this, kFeedFrames) != nullptr))
            ReleaseResampler();
        if (mResampler == nullptr) ReleaseResampler();
    }
    // Output thread's state (no procedure runs yet).
    mLagKnown = false;
    mLagSeen = false;
    mLagError = 0;
    mExcessCycles = 0;
    mFramesSinceMeasure = 0;
    mAdapting = false;
    mRateIntegral = 0;
    mResync = false;
    mDriftCycles = 0;
    mPlayedEnd = kNothingPlayed;
    // Relaxed: as above.
    mInputHostValid.store(false, std::memory_order_relaxed);
    mRateRatio.store(1.0, std::memory_order_relaxed);
    mDroppedStretches.store(0, std::memory_order_relaxed);
    mDroppedFrames.store(0, std::memory_order_relaxed);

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
    ReleaseResampler();
    return true;
}

void AudioThruEngine::ReleaseResampler() {
    if (mResampler != nullptr) soxr_delete(mResampler);
    mResampler = nullptr;
    free(mFeedBuffer);
    mFeedBuffer = nullptr;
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
    // The sample time and host time as one pair: the count is odd while they change.
    const UInt32 count = engine->mInputStampCount.load(std::memory_order_relaxed);  // relaxed: only this thread writes it
    engine->mInputStampCount.store(count + 1, std::memory_order_relaxed);  // relaxed: the release stores below order it first
    // Release: a reader that sees a new value also sees the odd count.
    engine->mLastInputSampleTime.store(sampleTime, std::memory_order_release);
    const bool hostValid = (inInputTime->mFlags & kAudioTimeStampHostTimeValid) != 0;
    engine->mLastInputHostTime.store(inInputTime->mHostTime, std::memory_order_release);  // release: as above
    engine->mInputHostValid.store(hostValid, std::memory_order_release);                    // release: as above
    engine->mInputStampCount.store(count + 2, std::memory_order_release);  // release: the pair is whole
    bool restarted = false;
    if (engine->mInputProcState.load(std::memory_order_relaxed) == kIOProcStarting) {  // relaxed: this thread's own state
        engine->mInputProcState.store(kIOProcRunning, std::memory_order_relaxed);      // relaxed: read back only here
        // Release: the output's measuring cycle sees the sample time stored above.
        engine->mOutputProcState.store(kIOProcStarting, std::memory_order_release);
    } else {
        restarted = sampleTime < previous || sampleTime - previous >= Float64(engine->mJumpFrames);
        // The step of the sample time is the length of the device's cycles,
        // also after another application changed its buffer size.
        const Float64 step = sampleTime - previous;
        const Float64 held = inInputData != nullptr && inInputData->mNumberBuffers > 0 && engine->mInputBuffer.mBytesPerFrame > 0
                                 ? Float64(inInputData->mBuffers[0].mDataByteSize / engine->mInputBuffer.mBytesPerFrame)
                                 : 0;
        if (!restarted && step > 0 && step <= held)
            engine->mInputCycleFrames.store(UInt32(step), std::memory_order_relaxed);  // relaxed: a lone value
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

void AudioThruEngine::Remeasure(const AudioTimeStamp& outputTime) {
    Measure(outputTime);
    if (mWorkBuffer != nullptr) memset(mWorkBuffer, 0, size_t(mWorkFrames) * mInputBuffer.mBytesPerFrame);
}

namespace {

// The input's latest sample time and host time, read as one pair; false
// when the input thread kept changing them (four tries).
bool ReadInputStamp(const std::atomic<UInt32>& count, const std::atomic<Float64>& sampleTime,
                    const std::atomic<UInt64>& hostTime, const std::atomic<bool>& hostValid, Float64* time,
                    UInt64* host, bool* valid) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const UInt32 before = count.load(std::memory_order_acquire);  // acquire: the pair written before it
        if (before & 1u) continue;
        // Acquire: a newer value makes the check below see an odd or newer count.
        *time = sampleTime.load(std::memory_order_acquire);
        *host = hostTime.load(std::memory_order_acquire);
        *valid = hostValid.load(std::memory_order_acquire);
        if (count.load(std::memory_order_relaxed) == before) return true;  // relaxed: the acquire loads keep it after them
    }
    return false;
}

}  // namespace

void AudioThruEngine::Measure(const AudioTimeStamp& outputTime) {
    const Float64 outputSampleTime = outputTime.mSampleTime;
    mFetchedSinceMeasure = false;
    mFailedFetches = 0;
    mSeenInputRestarts = mInputRestarts.load(std::memory_order_acquire);  // acquire: the input time that came with it
    Float64 input = 0;
    UInt64 inputHost = 0;
    bool inputHostValid = false;
    const bool whole = ReadInputStamp(mInputStampCount, mLastInputSampleTime, mLastInputHostTime, mInputHostValid,
                                      &input, &inputHost, &inputHostValid);
    if (!whole) input = mLastInputSampleTime.load(std::memory_order_relaxed);  // relaxed: ordered by the acquires before
    mSampleTimeDelta.store(outputSampleTime - input, std::memory_order_relaxed);  // relaxed: a lone value
    // The latency counts each device's cycles as they now run, when they
    // grew beyond the buffer sizes read at the start.
    const UInt32 inputCycle = mInputCycleFrames.load(std::memory_order_relaxed);  // relaxed: a lone value
    mLatencyInputFrames.store(Maximum(mInputDevice.mBufferFrameSize, inputCycle), std::memory_order_relaxed);  // relaxed: a lone value
    mLatencyOutputFrames.store(Maximum(mOutputDevice.mBufferFrameSize, mOutputCycleFrames), std::memory_order_relaxed);  // relaxed: a lone value
    ComputeThruOffset();

    // The lag kept from now on: the offset's latency, plus how far the
    // input has come since its latest cycle began. That is under one input
    // cycle when the input runs; an input that has stopped delivering (a
    // stall) counts one cycle, so that the frames it delivers late are
    // found too far behind and dropped.
    mLagError = 0;
    mExcessCycles = 0;
    mFramesSinceMeasure = 0;
    mRateIntegral = 0;
    mDriftCycles = 0;
    mResync = mAdapting;
    mLagKnown = whole && inputHostValid && (outputTime.mFlags & kAudioTimeStampHostTimeValid) != 0;
    if (mLagKnown) {
        const Float64 since = Float64(SInt64(outputTime.mHostTime - inputHost)) * mInputFramesPerNs;
        const Float64 cycle = Float64(mLatencyInputFrames.load(std::memory_order_relaxed));  // relaxed: this thread wrote it
        const Float64 phase = since < 0 ? 0 : since > cycle ? cycle : since;
        const Float64 offset = mInToOutSampleOffset.load(std::memory_order_relaxed);  // relaxed: this thread wrote it
        const Float64 latency = offset - (outputSampleTime - input) -
                                Float64(mExtraLatencyFrames.load(std::memory_order_relaxed));  // relaxed: a lone value
        // Measured again (a stall, a clock that restarted) with the same
        // cycles, the lag kept stays the least since the start: a phase
        // found while the input delivered nothing is not the input's.
        const Float64 target = latency + phase;
        mLagTarget = mLagSeen && latency == mLagLatency && mLagTarget < target ? mLagTarget : target;
        mLagLatency = latency;
        mLagSeen = true;
    }
}

Float64 AudioThruEngine::KeepLag(const AudioTimeStamp& outputTime, Float64 readFrame, UInt32 frames) {
    if (!mLagKnown || (outputTime.mFlags & kAudioTimeStampHostTimeValid) == 0) return readFrame;
    Float64 input = 0;
    UInt64 inputHost = 0;
    bool inputHostValid = false;
    if (!ReadInputStamp(mInputStampCount, mLastInputSampleTime, mLastInputHostTime, mInputHostValid, &input,
                        &inputHost, &inputHostValid) ||
        !inputHostValid)
        return readFrame;
    const Float64 newest = input + Float64(SInt64(outputTime.mHostTime - inputHost)) * mInputFramesPerNs;
    const Float64 target = mLagTarget + Float64(mExtraLatencyFrames.load(std::memory_order_relaxed));  // relaxed: a lone value
    const Float64 error = newest - readFrame - target;
    // Relaxed: values this thread wrote.
    const Float64 cycle = Float64(Maximum(mLatencyInputFrames.load(std::memory_order_relaxed),
                                          mLatencyOutputFrames.load(std::memory_order_relaxed)));

    if (error > kDropCycles * cycle) {
        // Input left waiting: once the excess holds steady, drop what it lies behind.
        if (mExcessCycles == 0 || error < mExcessLeast) mExcessLeast = error;
        if (mExcessCycles == 0 || error > mExcessMost) mExcessMost = error;
        ++mExcessCycles;
        if (mExcessMost - mExcessLeast > cycle) {
            // Still growing (the input catching up): the steady cycles count from here.
            mExcessCycles = 1;
            mExcessLeast = mExcessMost = error;
        }
        if (mExcessCycles < kSteadyCycles) return readFrame;
        const Float64 drop = floor(mExcessLeast);
        // Only to frames the ring holds: while the input is itself stalled
        // its position at the host time lies beyond what it delivered.
        if (readFrame + drop + Float64(frames) > Float64(mInputBuffer.EndFrame())) {
            mExcessCycles = 0;
            return readFrame;
        }
        mExcessCycles = 0;
        // Relaxed: counters on their own.
        mDroppedStretches.store(mDroppedStretches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        mDroppedFrames.store(mDroppedFrames.load(std::memory_order_relaxed) + UInt64(drop), std::memory_order_relaxed);
        if (mAdapting) {
            mReadFrame += drop;
            mFeedFrame += SInt64(drop);
        } else {
            // Relaxed: a lone value (control writes it only in SetExtraLatency).
            mInToOutSampleOffset.store(mInToOutSampleOffset.load(std::memory_order_relaxed) - drop,
                                       std::memory_order_relaxed);
        }
        return readFrame + drop;
    }
    mExcessCycles = 0;

    // Drift: a slow pull on the play rate.
    mLagError += (error - mLagError) * kErrorSmoothing;
    mFramesSinceMeasure += frames;
    if (fabs(mLagError) < kEngageFrames) {
        mDriftCycles = 0;
    } else if (mDriftCycles == 0 || mDriftUp != (mLagError > 0)) {
        mDriftCycles = 1;
        mDriftUp = mLagError > 0;
    } else if (mDriftCycles < kDriftCycles) {
        ++mDriftCycles;
    }
    if (!mAdapting && mResampler != nullptr && mDriftCycles >= kDriftCycles &&
        fabs(error) <= kMaxCorrection * mFramesSinceMeasure + kEngageFrames) {
        mAdapting = true;
        mResync = true;
    }
    if (mAdapting) {
        mRateIntegral = Clamp(mRateIntegral + kIntegralGain * mLagError, kMaxCorrection);
        const Float64 ratio = 1.0 + Clamp(kProportionalGain * mLagError + mRateIntegral, kMaxCorrection);
        mRateRatio.store(ratio, std::memory_order_relaxed);  // relaxed: a lone value
    }
    return readFrame;
}

size_t AudioThruEngine::Feed(void* client, soxr_in_t* data, size_t requested) {
    AudioThruEngine* engine = static_cast<AudioThruEngine*>(client);
    const UInt32 frames = UInt32(requested < kFeedFrames ? requested : kFeedFrames);
    bool copied = false;
    const Float64 result = engine->mInputBuffer.Fetch(engine->mFeedBuffer, frames, engine->mFeedFrame, &copied);
    if (!copied) {
        // Frames the ring does not hold play as silence.
        memset(engine->mFeedBuffer, 0, size_t(frames) * engine->mInputBuffer.mBytesPerFrame);
        engine->mFeedMissed = true;
        engine->mFeedAhead = engine->mFeedAhead || result > 0;
    }
    engine->mFeedFrame += frames;
    // Only frames the ring held count as played: silence handed over for
    // frames not yet delivered must not keep them from playing once they
    // come (the read position would stay that far ahead of the input, the
    // input would play as silence for good).
    if (copied && engine->mFeedFrame > engine->mPlayedEnd) engine->mPlayedEnd = engine->mFeedFrame;
    *data = engine->mFeedBuffer;
    return frames;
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
        engine->Measure(*inOutputTime);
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
    if (engine->mOutputTimeSeen && !outputRestarted && step > 0 && step <= Float64(OutputFrames(outOutputData)))
        engine->mOutputCycleFrames = UInt32(step);
    engine->mLastOutputSampleTime = sampleTime;
    engine->mOutputTimeSeen = true;
    if (inputRestarted || outputRestarted) {
        // An input clock that started again numbers a new stream.
        if (inputRestarted) engine->mPlayedEnd = kNothingPlayed;
        engine->Remeasure(*inOutputTime);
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
        engine->Measure(*inOutputTime);

    // The frames this cycle plays: those of its buffers, as far as a cycle
    // of the device runs (a buffer may hold more than it plays) and the
    // work buffer holds them; frames beyond get nothing.
    const UInt32 cycle = Maximum(engine->mCycleFrames, engine->mOutputCycleFrames);
    const UInt32 frames = Minimum(Minimum(OutputFrames(outOutputData), cycle), engine->mWorkFrames);
    if (engine->mWorkBuffer == nullptr || frames == 0) return noErr;
    const Float64 due = sampleTime - engine->mInToOutSampleOffset.load(std::memory_order_relaxed);  // relaxed: a lone value
    if (engine->mAdapting && !engine->mResync) {
        (void)engine->KeepLag(*inOutputTime, engine->mReadFrame, frames);
        return engine->PlayResampled(outOutputData, *inOutputTime, frames);
    }
    const Float64 wanted = engine->KeepLag(*inOutputTime, due, frames);
    if (engine->mAdapting) {
        // The resampler takes over (or the read position moved): it reads on from here.
        engine->mResync = false;
        SInt64 from = wanted >= 0 ? SInt64(wanted) : SInt64(floor(wanted));
        // Never back over frames already played.
        if (from < engine->mPlayedEnd) from = engine->mPlayedEnd;
        const SInt64 playedEnd = engine->mPlayedEnd;
        engine->mFeedFrame = from - SInt64(kPrimeFrames) + kResamplerLagFrames;
        (void)soxr_set_io_ratio(engine->mResampler, engine->mRateRatio.load(std::memory_order_relaxed), 0);  // relaxed: this thread wrote it
        (void)soxr_output(engine->mResampler, engine->mWorkBuffer, Minimum(kPrimeFrames, engine->mWorkFrames));
        engine->mPlayedEnd = playedEnd > from ? playedEnd : from;
        engine->mReadFrame = Float64(from);
        return engine->PlayResampled(outOutputData, *inOutputTime, frames);
    }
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
        if (copied) {
            // Frames an earlier cycle played (the clocks were related again
            // behind them) are not heard again.
            if (first < engine->mPlayedEnd) {
                const SInt64 again = engine->mPlayedEnd - first;
                const UInt32 silent = again < SInt64(frames) ? UInt32(again) : frames;
                memset(engine->mWorkBuffer, 0, size_t(silent) * engine->mInputBuffer.mBytesPerFrame);
            }
            if (first + SInt64(frames) > engine->mPlayedEnd) engine->mPlayedEnd = first + SInt64(frames);
        }
    }
    if (engine->NoteFetch(copied, ahead, *inOutputTime)) return noErr;
    engine->Mix(outOutputData, frames);
    return noErr;
}

bool AudioThruEngine::NoteFetch(bool copied, bool ahead, const AudioTimeStamp& outputTime) {
    if (copied) {
        mFetchedSinceMeasure = true;
        mFailedFetches = 0;
    } else if ((mFetchedSinceMeasure || ahead) && ++mFailedFetches >= kFailedFetchesBeforeMeasure) {
        // The read position has left the ring (the clocks drifted apart):
        // playing the last frames on and on would be a buzz until the next
        // start; relate the clocks again and start over in silence. The
        // same when it is ahead of the input before anything has played:
        // the clocks were related while one device was still catching up
        // (a server that hands a device's first cycles over late), and at
        // the same pace the read position would stay ahead, silent, for
        // the whole recording.
        Remeasure(outputTime);
        return true;
    }
    return false;
}

OSStatus AudioThruEngine::PlayResampled(AudioBufferList* output, const AudioTimeStamp& outputTime, UInt32 frames) {
    const Float64 ratio = mRateRatio.load(std::memory_order_relaxed);  // relaxed: this thread wrote it
    (void)soxr_set_io_ratio(mResampler, ratio, 0);
    mFeedMissed = false;
    mFeedAhead = false;
    const size_t done = soxr_output(mResampler, mWorkBuffer, frames);
    // The offset, for whoever reads it: how far before this cycle's output
    // sample time lies the input frame it began with.
    mInToOutSampleOffset.store(outputTime.mSampleTime - mReadFrame, std::memory_order_relaxed);  // relaxed: a lone value
    mReadFrame += Float64(done) * ratio;
    if (NoteFetch(!mFeedMissed, mFeedAhead, outputTime)) return noErr;
    Mix(output, UInt32(done));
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
