#include "capture/CAudioFileRecorder.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

void ResetBufferList(AudioBufferList* list) {
    list->mNumberBuffers = 1;
    list->mBuffers[0].mNumberChannels = 0;
    list->mBuffers[0].mDataByteSize = 0;
    list->mBuffers[0].mData = nullptr;
}

}  // namespace

CAudioFileRecorder::CAudioFileRecorder()
    : mRecorderParam(nullptr), mInputUnit(nullptr), mCaptureFormat(), mDeviceChannels(2), mBufferSizeFrames(0),
      mMaxCycleFrames(0), mEncoderEnded(false), mPendingFrames(0), mEncodeThread(), mOutputFileType(FILE_TYPE_WAV),
      mNextSilenceRule(kAudioDevSilenceFirstSamples), mNextSilencePeakLimit(0), mSilenceRule(kAudioDevSilenceFirstSamples),
      mSilencePeakLimit(0), mQueueAllocated(false), mQueueMutex(), mDataSemaphore(nullptr),
      mSyncCreated(false), mThreadCreated(false) {
    ResetBufferList(&mCaptureBufferList);
    ResetBufferList(&mEncodeBufferList);
}

CAudioFileRecorder::~CAudioFileRecorder() {
    // A host that destroys without stopping still gets the thread joined and
    // the unit closed rather than a thread running on freed memory.
    ReleaseCapture();
    mQueue.Clear();
}

int CAudioFileRecorder::Start(tagAudioDevRecorderParam* param, unsigned long deviceID) {
    // Relaxed: only this (the control) thread writes mInputUnit.
    if (mInputUnit.load(std::memory_order_relaxed) != nullptr || mThreadCreated) return kCaptureErrBusy;
    // The encoder and the file lifecycle call the host without testing for
    // null: a record without a callback is refused like a bad record.
    if (param == nullptr || param->pfnCallback == nullptr) return kCaptureErrParam;
    mRecorderParam = param;
    SetLogSink(param->pfnCallback, param->pUserData);

    // The file-type table of files/, matched on all four bytes.
    const int type = FindFileType(param->szFileExt);
    if (type < 0) return kCaptureErrFileType;
    mOutputFileType = static_cast<enum_tagFileType>(type);

    mSilenceRule = mNextSilenceRule;
    mSilencePeakLimit = mNextSilencePeakLimit;

    int status = ConfigureAU(deviceID);
    if (status != 0) {
        ReleaseCapture();
        return status;
    }

    if (mBufferSizeFrames == 0) {
        showLog(kLogError, "CAudioFileRecorder::Start the device's IO buffer holds no frames");
        ReleaseCapture();
        return kCaptureErrNoFrames;
    }

    // Every buffer of the capture is made here, on the control thread, so
    // that the IO thread never allocates. A block is one IO buffer of the
    // start; the queue holds rate / buffer frames of them (86 of 2048 bytes
    // at 44100 Hz with 512 frames), at least one.
    const UInt32 bytesPerFrame = mCaptureFormat.mBytesPerFrame;
    const UInt32 blockBytes = bytesPerFrame * mBufferSizeFrames;
    const double count = mCaptureFormat.mSampleRate / mBufferSizeFrames;
    const unsigned long blockCount = count < 1.0 ? 1 : static_cast<unsigned long>(count);
    // The capture buffer takes the frames still waiting for their block
    // (fewer than a block) and behind them the largest cycle the unit may
    // bring, so a cycle of any size is rendered in place.
    const UInt32 captureBytes = bytesPerFrame * (mBufferSizeFrames - 1 + mMaxCycleFrames);
    mPendingFrames = 0;
    // Relaxed: published to both threads by the thread creation and the
    // unit's start below.
    mEncoderEnded.store(false, std::memory_order_relaxed);
    mCaptureBufferList.mBuffers[0].mData = calloc(1, captureBytes);
    mEncodeBufferList.mBuffers[0].mData = calloc(1, blockBytes);
    if (mCaptureBufferList.mBuffers[0].mData == nullptr || mEncodeBufferList.mBuffers[0].mData == nullptr ||
        mQueue.Alloc(blockBytes, blockCount) != 0) {
        ReleaseCapture();
        return kCaptureErrNoMemory;
    }
    mCaptureBufferList.mBuffers[0].mNumberChannels = mCaptureFormat.mChannelsPerFrame;
    mCaptureBufferList.mBuffers[0].mDataByteSize = captureBytes;
    mEncodeBufferList.mBuffers[0].mNumberChannels = mCaptureFormat.mChannelsPerFrame;
    mEncodeBufferList.mBuffers[0].mDataByteSize = blockBytes;
    mQueueAllocated = true;

    status = pthread_mutex_init(&mQueueMutex, nullptr);
    if (status == 0) {
        status = semaphore_create(mach_task_self(), &mDataSemaphore, SYNC_POLICY_FIFO, 0);
        if (status != KERN_SUCCESS) pthread_mutex_destroy(&mQueueMutex);
    }
    if (status != 0) {
        ReleaseCapture();
        return status;
    }
    mSyncCreated = true;

    status = pthread_create(&mEncodeThread, nullptr, EncodeThreadProc, this);
    if (status != 0) {
        ReleaseCapture();
        return status;
    }
    mThreadCreated = true;

    // Relaxed: the control thread reads its own store.
    status = AudioOutputUnitStart(mInputUnit.load(std::memory_order_relaxed));
    if (status != 0) {
        ReleaseCapture();
        return status;
    }
    return 0;
}

int CAudioFileRecorder::Stop() {
    // Relaxed: only this (the control) thread writes mInputUnit.
    if (mInputUnit.load(std::memory_order_relaxed) == nullptr) return -1;
    return ReleaseCapture();
}

int CAudioFileRecorder::ReleaseCapture() {
    int status = 0;
    // Relaxed: only this (the control) thread writes mInputUnit.
    AudioUnit unit = mInputUnit.load(std::memory_order_relaxed);
    if (unit != nullptr) {
        // Once the stop returns the callback is not running and is not called
        // again, so nothing below races with it.
        status = AudioOutputUnitStop(unit);
        AudioUnitUninitialize(unit);
        CloseComponent(unit);
        // Release: the encoder's acquire load at the top of its turn sees the
        // stop; the semaphore signal below wakes it if it waits.
        mInputUnit.store(nullptr, std::memory_order_release);
    }
    if (mThreadCreated) {
        semaphore_signal(mDataSemaphore);
        pthread_join(mEncodeThread, nullptr);
        mThreadCreated = false;
    }
    free(mCaptureBufferList.mBuffers[0].mData);
    ResetBufferList(&mCaptureBufferList);
    free(mEncodeBufferList.mBuffers[0].mData);
    ResetBufferList(&mEncodeBufferList);
    mBufferSizeFrames = 0;
    mMaxCycleFrames = 0;
    mPendingFrames = 0;
    mQueue.Clear();
    mQueueAllocated = false;
    if (mSyncCreated) {
        pthread_mutex_destroy(&mQueueMutex);
        semaphore_destroy(mach_task_self(), mDataSemaphore);
        mDataSemaphore = nullptr;
        mSyncCreated = false;
    }
    return status;
}

int CAudioFileRecorder::ConfigureAU(unsigned long deviceID) {
    ComponentDescription desc = {kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0,
                                 0};
    Component comp = FindNextComponent(nullptr, &desc);
    if (comp == nullptr) {
        showLog(kLogError, "CAudioFileRecorder::ConfigureAU FindNextComponent is NULL");
    } else {
        AudioUnit unit = nullptr;
        OSErr openErr = OpenAComponent(comp, &unit);
        if (openErr != 0) {
            showLog(kLogError, "CAudioFileRecorder::ConfigureAU OpenAComponent failed!");
            mInputUnit.store(nullptr, std::memory_order_relaxed);  // no other thread runs yet
            return static_cast<int>(openErr);
        }
        mInputUnit.store(unit, std::memory_order_relaxed);  // published by the thread creation
    }
    AudioUnit unit = mInputUnit.load(std::memory_order_relaxed);  // this thread's own store

    UInt32 enableIO = 1;
    OSStatus err = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &enableIO,
                                        sizeof enableIO);
    if (err != 0) {
        showLog(kLogError, "CAudioFileRecorder::ConfigureAU Enable input on the AUHAL failed!");
    } else {
        enableIO = 0;
        err = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &enableIO,
                                   sizeof enableIO);
        if (err != 0) showLog(kLogError, "CAudioFileRecorder::ConfigureAU Disable Output on the AUHAL failed!");
    }

    AudioDeviceID device = static_cast<AudioDeviceID>(deviceID);
    err = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                               sizeof device);
    if (err != 0) {
        showLog(kLogError, "CAudioFileRecorder::ConfigureAU Set the current device to the default input unit failed!");
        return err;
    }

    AURenderCallbackStruct input = {MyAudioInputProc, this};
    err = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &input,
                               sizeof input);
    if (err != 0) showLog(kLogError, "CAudioFileRecorder::ConfigureAU Setup render callback failed!");

    AudioStreamBasicDescription deviceFormat = {};
    UInt32 size = sizeof deviceFormat;
    err = AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &deviceFormat, &size);
    if (err != 0) {
        showLog(kLogError, "CAudioFileRecorder::ConfigureAU get hardware device format failed!");
        return err;
    }
    showLog(kLogTrace,
            "CAudioFileRecorder::ConfigureAU DeviceFormat: \nSampleRate: %f\nFormatID: %lu\nFormatFlags: "
            "%lu\nBytesPerPacket: %lu\nFramesPerPacket: %lu\nBytesPerFrame: %lu\nChannelsPerFrame: "
            "%lu\nBitsPerChannel: %lu\nReserved: %lu\n",
            deviceFormat.mSampleRate, static_cast<unsigned long>(deviceFormat.mFormatID),
            static_cast<unsigned long>(deviceFormat.mFormatFlags),
            static_cast<unsigned long>(deviceFormat.mBytesPerPacket),
            static_cast<unsigned long>(deviceFormat.mFramesPerPacket),
            static_cast<unsigned long>(deviceFormat.mBytesPerFrame),
            static_cast<unsigned long>(deviceFormat.mChannelsPerFrame),
            static_cast<unsigned long>(deviceFormat.mBitsPerChannel),
            static_cast<unsigned long>(deviceFormat.mReserved));
    mDeviceChannels = deviceFormat.mChannelsPerFrame;
    mCaptureFormat.mSampleRate = deviceFormat.mSampleRate;
    mCaptureFormat.mFormatID = kAudioFormatLinearPCM;
    mCaptureFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    mCaptureFormat.mBytesPerPacket = 4;
    mCaptureFormat.mFramesPerPacket = 1;
    mCaptureFormat.mBytesPerFrame = 4;
    mCaptureFormat.mChannelsPerFrame = 2;
    mCaptureFormat.mBitsPerChannel = 16;
    mCaptureFormat.mReserved = 0;
    if (mRecorderParam != nullptr && mRecorderParam->pfnCallback != nullptr) {
        HostCallback(mRecorderParam->pfnCallback)(
            kAudioDevEventDeviceFormat, static_cast<int32_t>(deviceFormat.mSampleRate),
            reinterpret_cast<void*>(static_cast<uintptr_t>(mCaptureFormat.mChannelsPerFrame)),
            mRecorderParam->pUserData);
    }

    err = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &mCaptureFormat,
                               sizeof mCaptureFormat);
    if (err != 0) {
        showLog(kLogError, "CAudioFileRecorder::ConfigureAU Set the AudioOutputUnit output data format failed!");
        return err;
    }

    UInt32 frames = 0;
    size = sizeof frames;
    err = AudioUnitGetProperty(unit, kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0, &frames, &size);
    if (err != 0) {
        showLog(kLogError, "CAudioFileRecorder::ConfigureAU Get the number of frames in the IO buffer(s) failed!");
        return err;
    }
    mBufferSizeFrames = frames;
    showLog(kLogTrace, "CAudioFileRecorder::ConfigureAU BufferSizeFrames: %lu",
            static_cast<unsigned long>(mBufferSizeFrames));
    // Another application may change the device's buffer size while we
    // record; the unit never brings more than its maximum frames per slice
    // in one cycle. A unit that does not tell is taken to bring one buffer.
    UInt32 maxFrames = 0;
    size = sizeof maxFrames;
    if (AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames,
                             &size) != 0)
        maxFrames = 0;
    mMaxCycleFrames = maxFrames > mBufferSizeFrames ? maxFrames : mBufferSizeFrames;

    err = AudioUnitInitialize(unit);
    if (err != 0) {
        showLog(kLogError, "CAudioFileRecorder::ConfigureAU AudioUnitInitialize failed!");
        return err;
    }
    return 0;
}

OSStatus MyAudioInputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                          UInt32 inBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData) {
    (void)ioData;  // the sound is rendered into the object's own buffer list
    if (inRefCon == nullptr) return 0;
    return static_cast<CAudioFileRecorder*>(inRefCon)->AudioInputProc(ioActionFlags, inTimeStamp, inBusNumber,
                                                                       inNumberFrames);
}

OSStatus CAudioFileRecorder::AudioInputProc(AudioUnitRenderActionFlags* ioActionFlags,
                                            const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                            UInt32 inNumberFrames) {
    // Every value read here was set by Start before the unit started and is
    // changed by Stop only after the unit stopped; mPendingFrames belongs to
    // this thread while the unit runs.
    if (!mQueueAllocated) return 0;  // never push into storage that is not there
    // Relaxed: a flag alone, nothing else is published with it.
    // Nothing pops the queue any more: every further block would be an
    // overflow line, for as long as the host lets the capture run.
    if (mEncoderEnded.load(std::memory_order_relaxed)) return 0;
    if (inNumberFrames > mMaxCycleFrames) {
        // The unit promised no more than this; the capture buffer holds no
        // more behind the waiting frames, so the cycle is skipped.
        showLog(kLogError, "CAudioFileRecorder::AudioInputProc Too many frames: %lu > %lu",
                static_cast<unsigned long>(inNumberFrames), static_cast<unsigned long>(mMaxCycleFrames));
        return kAudioUnitErr_TooManyFramesToProcess;
    }

    const UInt32 bytesPerFrame = mCaptureFormat.mBytesPerFrame;
    const UInt32 blockBytes = mBufferSizeFrames * bytesPerFrame;
    UInt8* const base = static_cast<UInt8*>(mCaptureBufferList.mBuffers[0].mData);
    // The cycle goes right behind the frames that wait for their block.
    AudioBufferList target;
    target.mNumberBuffers = 1;
    target.mBuffers[0].mNumberChannels = mCaptureFormat.mChannelsPerFrame;
    target.mBuffers[0].mDataByteSize = inNumberFrames * bytesPerFrame;
    target.mBuffers[0].mData = base + mPendingFrames * bytesPerFrame;
    // Relaxed: written by the control thread before the unit started.
    OSStatus err = AudioUnitRender(mInputUnit.load(std::memory_order_relaxed), ioActionFlags, inTimeStamp,
                                   inBusNumber, inNumberFrames, &target);
    if (err != 0) {
        showLog(kLogError, "CAudioFileRecorder::AudioInputProc Render into audio buffer failed! Err: %ld",
                static_cast<long>(err));
        if (mRecorderParam != nullptr && mRecorderParam->pfnCallback != nullptr)
            HostCallback(mRecorderParam->pfnCallback)(kAudioDevEventError, kAudioDevErrRender, nullptr,
                                                      mRecorderParam->pUserData);
        return err;
    }

    if (mDeviceChannels == 1) {
        SInt16* samples = static_cast<SInt16*>(target.mBuffers[0].mData);
        for (UInt32 f = 0; f < inNumberFrames; ++f) samples[2 * f + 1] = samples[2 * f];
    }

    const UInt32 frames = mPendingFrames + inNumberFrames;
    const UInt32 blocks = frames / mBufferSizeFrames;
    UInt32 pushed = 0;
    if (blocks != 0) {
        pthread_mutex_lock(&mQueueMutex);
        for (UInt32 b = 0; b < blocks; ++b) {
            if (mQueue.Overflow()) continue;
            mQueue.Push(base + b * blockBytes);
            ++pushed;
        }
        pthread_mutex_unlock(&mQueueMutex);
    }
    // The rest waits at the start of the buffer for the next cycle.
    mPendingFrames = frames - blocks * mBufferSizeFrames;
    if (blocks != 0 && mPendingFrames != 0) memmove(base, base + blocks * blockBytes, mPendingFrames * bytesPerFrame);

    for (UInt32 b = 0; b < pushed; ++b) semaphore_signal(mDataSemaphore);
    for (UInt32 b = pushed; b < blocks; ++b) showLog(kLogError, "CAudioFileRecorder::AudioInputProc Buffer overflow");
    return 0;
}
