// The recording file lifecycle: opening the recording file (and the sample
// WAV) of a new stretch of sound, and finishing them.
#include "capture/CAudioFileRecorder.h"
#include "recorder/ResultText.h"

#include <stdio.h>
#include <string.h>

namespace {

// Sample rate of the sample WAV, whatever the capture rate.
const double kSampleWavRate = 44100.0;

}  // namespace

// Takes a private copy of a path so that it can still be used after the file object that supplied
// it is closed. A null path gives an empty string.
CAudioFileRecorder::PathCopy::PathCopy(const char* path) {
    text[0] = '\0';
    if (path != nullptr) {
        // strncpy writes no terminator when the path fills the space, so the last byte is set by
        // hand. A path that is too long is cut, not refused.
        strncpy(text, path, sizeof text - 1);
        text[sizeof text - 1] = '\0';
    }
}

// Opens the recording file and, when asked for, the sample WAV. The result is the recording file's
// status alone: a lost sample is logged and reported to the host, but still returns 0.
int CAudioFileRecorder::CreateFile() {
    const tagAudioDevRecorderParam* param = mRecorderParam;
    AudioStreamBasicDescription fileFormat = mCaptureFormat;
    if (mOutputFileType == FILE_TYPE_M4A) {
        // Clears the PCM layout copied from the capture format. AudioFormatGetProperty then fills
        // in the remaining AAC fields from the format ID, channels and rate.
        memset(&fileFormat, 0, sizeof fileFormat);
        fileFormat.mFormatID = kAudioFormatMPEG4AAC;
        fileFormat.mChannelsPerFrame = 2;
        fileFormat.mSampleRate = static_cast<double>(param->nSampleRate);
        UInt32 size = sizeof fileFormat;
        OSStatus err = AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &fileFormat);
        if (err != 0) {
            showLog(kLogError, "CAudioFileRecorder::CreateFile AudioFormatGetProperty failed!");
            // Leaves before either file is attempted, so no created event is sent.
            return err;
        }
    } else {
        // MP3 and WAV keep the rest of the capture format; only the channel count and rate are
        // replaced.
        fileFormat.mChannelsPerFrame = 2;
        fileFormat.mSampleRate = static_cast<double>(param->nSampleRate);
    }

    const int status = mRecordFile.CreateTovanFile(param->pszFolder, mOutputFileType, fileFormat, mCaptureFormat,
                                                   false, param->nBitRate);
    if (status != 0)
        LogFileFailure("CAudioFileRecorder::CreateFile cannot create", mRecordFile.FailedPath(),
                       mRecordFile.FailedErrno(), status);

    bool sampleLost = false;
    // A sample is made only when no device is named.
    if (param->bSampleWav != 0 && param->pszDeviceName == nullptr) {
        AudioStreamBasicDescription sampleFormat = mCaptureFormat;
        sampleFormat.mChannelsPerFrame = 2;
        sampleFormat.mSampleRate = kSampleWavRate;
        const int sampleStatus =
            mSampleFile.CreateTovanFile(param->pszFolder, FILE_TYPE_WAV, sampleFormat, mCaptureFormat, true, 0);
        if (sampleStatus != 0) {
            showLog(kLogError, "CAudioFileRecorder::CreateFile creat temp file failed!");
            LogFileFailure("CAudioFileRecorder::CreateFile cannot create", mSampleFile.FailedPath(),
                           mSampleFile.FailedErrno(), sampleStatus);
            sampleLost = true;
        } else if (status != 0) {
            // No recording file to accompany: the encoder ends without a
            // CloseFile, so the sample would stay open and on disk.
            DropSampleFile();
        }
    }

    if (status == 0 && param->pfnCallback != nullptr) {
        HostCallback(param->pfnCallback)(kAudioDevEventFileCreated, 0, mRecordFile.FilePath(), param->pUserData);
        // After the file it belongs to; without a file the host has -7.
        if (sampleLost)
            HostCallback(param->pfnCallback)(kAudioDevEventError, kAudioDevErrSampleFailed, nullptr,
                                             param->pUserData);
    }
    return status;
}

// A nonzero sysErrno takes precedence and is printed as system text; otherwise the status is
// printed as text and number. A null path prints as empty, since %s must not receive null.
void CAudioFileRecorder::LogFileFailure(const char* context, const char* path, int sysErrno, int status) {
    if (sysErrno != 0)
        showLog(kLogError, "%s \"%s\": %s", context, path != nullptr ? path : "", strerror(sysErrno));
    else
        showLog(kLogError, "%s \"%s\": %s (%d)", context, path != nullptr ? path : "",
                StatusText(status, kKestoCodesFileWriter), status);
}

// Does nothing when no sample is open, so CloseFile can call it unconditionally.
void CAudioFileRecorder::DropSampleFile() {
    if (mSampleFile.FilePath() == nullptr) return;
    PathCopy path(mSampleFile.FilePath());
    mSampleFile.CloseTovanFile();
    remove(path.text);
}

int CAudioFileRecorder::CloseFile() {
    DropSampleFile();
    if (mRecordFile.FilePath() != nullptr) {
        // Copied before the close because the event below still needs the path.
        PathCopy path(mRecordFile.FilePath());
        mRecordFile.CloseTovanFile();
        // Sent after the close, so the host hears of the file once writing has ended.
        HostCallback(mRecorderParam->pfnCallback)(kAudioDevEventFileClosed, 0, path.text, mRecorderParam->pUserData);
    }
    return 0;
}
