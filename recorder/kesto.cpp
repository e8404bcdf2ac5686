// The exported functions: each tests the handle, knows whether it was called
// inside the host's callback (and then does only what is safe there),
// serialises the calls on one handle, forwards to the recorder and contains
// every error of the platform or the runtime, so that nothing but a result
// code leaves the library.
#include "recorder/kesto.h"

#include <new>

#include <Kesto/KestoPlatform.h>

#include "capture/ResultText.h"
#include "log/HostCallback.h"
#include "recorder/CAudioDevRecorder.h"
#include "recorder/Contained.h"

namespace {

CAudioDevRecorder* Recorder(AudioDevHandle handle) { return reinterpret_cast<CAudioDevRecorder*>(handle); }

// Runs `op` on the recorder with its call lock held: calls from several host
// threads on one handle take turns. A stop asked for from the callback and
// not yet carried out comes first, so that the call finds the recording
// stopped. Any error ends it with `failure`.
template <typename R, typename Op>
R Serialised(CAudioDevRecorder* recorder, const char* where, R failure, Op op) {
    try {
        std::lock_guard<std::mutex> lock(recorder->mCallLock);
        recorder->CarryOutRequestedStop();
        return Contained(recorder, where, failure, op);
    } catch (...) {
        return failure;  // the lock itself failed
    }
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
    // Inside the callback some part of the library is on this thread's
    // stack and may be this very recorder.
    if (HostCallback::Inside()) {
        HostCallback::Refuse("AudioDevDestroy");
        return;
    }
    try {
        delete recorder;
    } catch (...) {
    }
}

KESTO_EXPORT int32_t AudioDevGetInputCount(AudioDevHandle handle) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    // A new list frees the names that a host thread may be reading.
    if (HostCallback::Inside()) {
        HostCallback::Refuse("AudioDevGetInputCount");
        return kAudioDevErrInCallback;
    }
    return Serialised(recorder, "CAudioDevRecorder::GetInputCount", static_cast<int32_t>(kAudioDevErrPlatform),
                      [&] { return recorder->GetInputCount(); });
}

KESTO_EXPORT const char* AudioDevGetInputName(AudioDevHandle handle, int32_t index) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return nullptr;
    if (HostCallback::Inside()) {
        HostCallback::Refuse("AudioDevGetInputName");
        return nullptr;
    }
    return Serialised(recorder, "CAudioDevRecorder::GetInputName", static_cast<const char*>(nullptr),
                      [&] { return recorder->GetInputName(index); });
}

KESTO_EXPORT int32_t AudioDevSetDriverName(AudioDevHandle handle, const char* name) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    if (HostCallback::Inside()) {
        HostCallback::Refuse("AudioDevSetDriverName");
        return kAudioDevErrInCallback;
    }
    return Serialised(recorder, "CAudioDevRecorder::SetDriverName", static_cast<int32_t>(kAudioDevErrPlatform),
                      [&] { return recorder->SetDriverName(name); });
}

KESTO_EXPORT int32_t AudioDevStartRecord(AudioDevHandle handle, tagAudioDevRecorderParam* param) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    if (HostCallback::Inside()) {
        HostCallback::Refuse("AudioDevStartRecord");
        return kAudioDevErrInCallback;
    }
    return Serialised(recorder, "CAudioDevRecorder::StartRecord", static_cast<int32_t>(kAudioDevErrPlatform),
                      [&] { return recorder->StartRecord(param); });
}

KESTO_EXPORT void AudioDevStopRecord(AudioDevHandle handle) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return;
    // The stop waits for the library's threads, one of which may be this one
    // or be waiting for this one: it is carried out once the callback has
    // returned, by the start in progress or by the handle's stop thread.
    if (HostCallback::Inside()) {
        recorder->RequestStop();
        return;
    }
    Serialised(recorder, "CAudioDevRecorder::StopRecord", 0, [&] {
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

// ---- Extension calls --------------------------------------------------------

KESTO_EXPORT const char* KestoResultText(int32_t kind, int32_t code) { return ResultText(kind, code); }

#define KESTO_STRINGIFY2(x) #x
#define KESTO_STRINGIFY(x) KESTO_STRINGIFY2(x)

KESTO_EXPORT const char* KestoGetVersion(int32_t* major, int32_t* minor, int32_t* patch) {
    if (major != nullptr) *major = KESTO_VERSION_MAJOR;
    if (minor != nullptr) *minor = KESTO_VERSION_MINOR;
    if (patch != nullptr) *patch = KESTO_VERSION_PATCH;
    return KESTO_STRINGIFY(KESTO_VERSION_MAJOR) "." KESTO_STRINGIFY(KESTO_VERSION_MINOR) "." KESTO_STRINGIFY(
        KESTO_VERSION_PATCH);
}

KESTO_EXPORT int32_t KestoSetClientName(const char* name) {
    try {
        return KestoPlatformSetClientName(name) == 0 ? kAudioDevOK : kAudioDevErrParam;
    } catch (...) {
        return kAudioDevErrPlatform;
    }
}

KESTO_EXPORT int32_t AudioDevSetSilenceParam(AudioDevHandle handle, const tagAudioDevSilenceParam* param) {
    CAudioDevRecorder* recorder = Recorder(handle);
    if (recorder == nullptr) return kAudioDevErrParam;
    // The rule belongs to the handle's next start, which a callback's
    // thread may be inside of.
    if (HostCallback::Inside()) {
        HostCallback::Refuse("AudioDevSetSilenceParam");
        return kAudioDevErrInCallback;
    }
    return Serialised(recorder, "CAudioDevRecorder::SetSilenceParam", static_cast<int32_t>(kAudioDevErrPlatform),
                      [&] { return recorder->SetSilenceParam(param); });
}

}  // extern "C"
