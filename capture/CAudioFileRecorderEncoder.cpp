// The encoder thread: pops the captured blocks, tests them for silence,
// writes them into the recording file and the sample WAV, and hands them to
// the host.
#include "capture/CAudioFileRecorder.h"

#include <math.h>
#include <string.h>

namespace {

// Length of the sample WAV kept of each recording file.
const double kSampleSeconds = 20.0;
// Samples of a block that the silence test reads (8 stereo frames).
const int kSilenceTestSamples = 16;
// The quietest level the block-peak rule takes: below the 16-bit scale's
// smallest step (-90.3 dBFS) every level means digital silence alike.
const double kMinSilenceLevelDbfs = -120.0;

}  // namespace

void* EncodeThreadProc(void* inRefCon) {
    if (inRefCon == nullptr) return nullptr;
    CAudioFileRecorder* self = static_cast<CAudioFileRecorder*>(inRefCon);
    // No exception leaves the thread: the platform's utility classes may
    // throw. The recording then ends here with its file finished.
    try {
        self->AudioEncodeProc();
    } catch (...) {
        // Relaxed: a flag alone (see AudioEncodeProc).
        self->mEncoderEnded.store(true, std::memory_order_relaxed);
        self->showLog(kLogError, "CAudioFileRecorder::EncodeThreadProc unexpected error, encoding ends");
        try {
            self->CloseFile();
        } catch (...) {
        }
    }
    return nullptr;
}

int CAudioFileRecorder::AudioEncodeProc() {
    const tagAudioDevRecorderParam* param = mRecorderParam;
    const HostCallback callback(param->pfnCallback);
    void* userData = param->pUserData;

    // nSilenceMs (signed) x rate / 1000, truncated to 64 bits, of which the
    // low 32 bits are the frame count; 0 turns splitting off.
    const int64_t thresholdFrames =
        static_cast<int64_t>(static_cast<double>(param->nSilenceMs) * mCaptureFormat.mSampleRate / 1000.0);
    const uint32_t threshold = static_cast<uint32_t>(static_cast<uint64_t>(thresholdFrames));
    const uint64_t sampleLimit =
        mCaptureFormat.mBytesPerPacket == 0
            ? 0
            : static_cast<uint64_t>(mCaptureFormat.mSampleRate * kSampleSeconds * mCaptureFormat.mBytesPerFrame /
                                    mCaptureFormat.mBytesPerPacket);
    const int32_t audioDataStatus = static_cast<int32_t>((mCaptureFormat.mChannelsPerFrame << 16) |
                                                         (mBufferSizeFrames & 0xFFFF));

    uint64_t silenceCount = 0;
    bool inSilence = true;
    bool lastInSilence = true;
    uint64_t sampleFrames = 0;
    int status = 0;
    void* block = mEncodeBufferList.mBuffers[0].mData;

    bool failed = false;
    for (;;) {
        // Acquire: pairs with the release store in Stop, which comes after
        // the unit's last cycle: once it reads stopped, every block captured
        // before the stop is in the queue, and is written below.
        const bool stopped = mInputUnit.load(std::memory_order_acquire) == nullptr;
        if (!stopped) semaphore_wait(mDataSemaphore);
        // Every block queued by now, one after another: an encoder that woke
        // late takes them in one turn (the waits for the blocks it took
        // then return at once).
        for (;;) {
            pthread_mutex_lock(&mQueueMutex);
            const int popped = mQueue.Pop(block);
            pthread_mutex_unlock(&mQueueMutex);
            if (popped != 0) break;

            if (param->pszFolder != nullptr) {
                const uint64_t countBefore = silenceCount;
                const int checked = CheckSilence(block, threshold, silenceCount, inSilence);
                if (checked != 0) {
                    // Before the host hears of the end, so that the capture drops
                    // its cycles from then on. Relaxed: a flag alone, nothing
                    // else is published with it.
                    mEncoderEnded.store(true, std::memory_order_relaxed);
                    callback(kAudioDevEventError, kAudioDevErrCreateFile, nullptr, userData);
                    return checked;
                }
                lastInSilence = inSilence;
                status = 0;
                if (inSilence) {
                    sampleFrames = 0;
                    continue;
                }
                if (threshold == 0 || silenceCount == countBefore) {
                    status = mRecordFile.WriteTovanFile(mBufferSizeFrames, &mEncodeBufferList);
                    if (status != 0) {
                        // Relaxed: as for a failed create above.
                        mEncoderEnded.store(true, std::memory_order_relaxed);
                        LogFileFailure("CAudioFileRecorder::AudioEncodeProc cannot write", mRecordFile.FilePath(),
                                       mRecordFile.FailedErrno(), status);
                        failed = true;
                        break;
                    }
                    if (sampleFrames < sampleLimit && mSampleFile.FilePath() != nullptr) {
                        const int sampleStatus = mSampleFile.WriteTovanFile(mBufferSizeFrames, &mEncodeBufferList);
                        sampleFrames += mBufferSizeFrames;
                        if (sampleStatus != 0) {
                            // A sample with a hole is no sample of the first 20
                            // seconds: it goes at once (its space comes back to
                            // the recording file) and no event 6 follows.
                            LogFileFailure("CAudioFileRecorder::AudioEncodeProc cannot write", mSampleFile.FilePath(),
                                           mSampleFile.FailedErrno(), sampleStatus);
                            DropSampleFile();
                            // The host asked for the sample: it must learn that none comes.
                            callback(kAudioDevEventError, kAudioDevErrSampleFailed, nullptr, userData);
                        }
                    }
                    if (sampleFrames >= sampleLimit && mSampleFile.FilePath() != nullptr) {
                        PathCopy path(mSampleFile.FilePath());
                        mSampleFile.CloseTovanFile();
                        callback(kAudioDevEventSampleReady, 0, path.text, userData);
                    }
                }
            }
            callback(kAudioDevEventAudioData, audioDataStatus, block, userData);
        }
        if (stopped || failed) break;
    }

    if (!lastInSilence) CloseFile();
    if (status != 0) callback(kAudioDevEventError, kAudioDevErrWriteFile, nullptr, userData);
    return status;
}

int CAudioFileRecorder::CheckSilence(void* block, uint32_t threshold, uint64_t& silenceCount, bool& inSilence) {
    bool silent = false;
    if (threshold != 0 && mSilenceRule == kAudioDevSilenceBlockPeak) {
        // The capture format is always 16-bit integers (ConfigureAU).
        silent = IsPcm16PeakBelow(static_cast<const short*>(block),
                                  static_cast<int>(mBufferSizeFrames * mCaptureFormat.mChannelsPerFrame),
                                  mSilencePeakLimit);
    } else if (threshold != 0) {
        silent = (mCaptureFormat.mFormatFlags & kAudioFormatFlagIsFloat) != 0
                     ? IsFloat32Silence(static_cast<const float*>(block), kSilenceTestSamples)
                     : IsPcm16Silence(static_cast<const short*>(block), kSilenceTestSamples);
    }
    if (silent) {
        silenceCount += mBufferSizeFrames;
        if (silenceCount < threshold || inSilence) return 0;
        CloseFile();
        inSilence = true;
        return 0;
    }
    silenceCount = 0;
    if (!inSilence) return 0;
    const int status = CreateFile();
    if (status != 0) return status;
    inSilence = false;
    return 0;
}

bool CAudioFileRecorder::IsPcm16Silence(const short* samples, int count) {
    for (int i = 0; i < count; ++i)
        if (static_cast<uint16_t>(samples[i] + 10) > 20) return false;
    return true;
}

bool CAudioFileRecorder::IsPcm16PeakBelow(const short* samples, int count, double peakLimit) {
    int peak = 0;
    for (int i = 0; i < count; ++i) {
        const int magnitude = samples[i] < 0 ? -static_cast<int>(samples[i]) : samples[i];
        if (magnitude > peak) peak = magnitude;
    }
    return peak < peakLimit;
}

int CAudioFileRecorder::SetSilenceRule(int32_t rule, double levelDbfs) {
    if (rule == kAudioDevSilenceFirstSamples) {
        mNextSilenceRule = rule;
        return 0;
    }
    // The comparisons are false for NaN.
    if (rule != kAudioDevSilenceBlockPeak || !(levelDbfs >= kMinSilenceLevelDbfs && levelDbfs <= 0.0))
        return kCaptureErrParam;
    mNextSilenceRule = rule;
    mNextSilencePeakLimit = 32768.0 * pow(10.0, levelDbfs / 20.0);
    return 0;
}

bool CAudioFileRecorder::IsFloat32Silence(const float* samples, int count) {
    for (int i = 0; i < count; ++i) {
        const double x = samples[i];
        if (x > 0.001 || x < -0.001) return false;
    }
    return true;
}
