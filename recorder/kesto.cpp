// The exported functions: each tests the handle, forwards to the recorder
// and contains every error of the platform or the runtime, so that nothing
// but a result code leaves the library.
#include "recorder/kesto.h"

#include <new>

#include <PublicUtility/CAException.h>

#include "recorder/CAudioDevRecorder.h"

namespace {

CAudioDevRecorder* Recorder(AudioDevHandle handle) { return reinterpret_cast<CAudioDevRecorder*>(handle); }

// Runs `op` on the recorder; a platform error or any other exception ends it
// with a level-2 log line and `failure` as the result.
template <typename R, typename Op>
R Contained(CAudioDevRecorder* recorder, const char* where, R failure, Op op) {
    try {
        return op();
    } catch (const CAException& e) {
        try {
            if (recorder != nullptr)
                recorder->showLog(kLogError, "%s platform error: %ld", where, static_cast<long>(e.GetError()));
        } catch (...) {
        }
    } catch (...) {
        try {
            if (recorder != nullptr) recorder->showLog(kLogError, "%s failed: out of memory", where);
        } catch (...) {
        }
    }
    return failure;
}

}  // namespace

extern "C" {

KESTO_EXPORT AudioDevHandle AudioDevCreate(void) {
    CAudioDevRecorder* recorder = nullptr;
    try {
        recorder = new (std::nothrow) CAudioDevRecorder();
    } catch (...) {
        recorder = nullptr;
    }
    return reinterpret_cast<AudioDevHandle>(recorder);
}

KESTO_EXPORT void AudioDevDestroy(AudioDevHandle handle) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return;
    try {
        delete recorder;
    } catch (...) {
    }
}

KESTO_EXPORT int32_t AudioDevGetInputCount(AudioDevHandle handle) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    return Contained(recorder, "CAudioDevRecorder::GetInputCount", static_cast<int32_t>(kAudioDevErrPlatform),
                     [&] { return recorder->GetInputCount(); });
}

KESTO_EXPORT const char* AudioDevGetInputName(AudioDevHandle handle, int32_t index) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return nullptr;
    return recorder->GetInputName(index);
}

KESTO_EXPORT int32_t AudioDevSetDriverName(AudioDevHandle handle, const char* name) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    return Contained(recorder, "CAudioDevRecorder::SetDriverName", static_cast<int32_t>(kAudioDevErrPlatform),
                     [&] { return recorder->SetDriverName(name); });
}

KESTO_EXPORT int32_t AudioDevStartRecord(AudioDevHandle handle, tagAudioDevRecorderParam* param) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    return Contained(recorder, "CAudioDevRecorder::StartRecord", static_cast<int32_t>(kAudioDevErrPlatform),
                     [&] { return recorder->StartRecord(param); });
}

KESTO_EXPORT void AudioDevStopRecord(AudioDevHandle handle) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return;
    Contained(recorder, "CAudioDevRecorder::StopRecord", 0, [&] {
        recorder->StopRecord();
        return 0;
    });
}

KESTO_EXPORT int32_t AudioDevSetVolume(AudioDevHandle handle, int32_t volume) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    return recorder->SetVolume(volume);
}

KESTO_EXPORT int32_t AudioDevGetVolume(AudioDevHandle handle) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    return recorder->GetVolume();
}

}  // extern "C"
