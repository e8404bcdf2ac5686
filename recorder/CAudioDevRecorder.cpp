#include "recorder/CAudioDevRecorder.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <PublicUtility/CACFString.h>
#include <PublicUtility/CAHALAudioDevice.h>
#include <PublicUtility/CAHALAudioSystemObject.h>

#include "recorder/DeviceList.h"

namespace {

// The play-through output is never the loopback device itself, whatever name
// the host selected it by.
const char kLoopbackDeviceName[] = "Tovan Audio Device";

const AudioObjectPropertyAddress kDataSourceAddress = {
    kAudioDevicePropertyDataSource, kAudioDevicePropertyScopeOutput, kAudioObjectPropertyElementMaster};

char* CopyString(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy != nullptr) memcpy(copy, s, n);
    return copy;
}

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// The device's name in Mac Roman for the device list of the start log;
// characters without a Mac Roman form become '?'.
void MacRomanName(const CAHALAudioDevice& device, char* out, size_t size) {
    out[0] = 0;
    CACFString name(device.CopyName());
    if (!name.IsValid()) return;
    CFIndex used = 0;
    CFStringGetBytes(name.GetCFString(), CFRangeMake(0, CFStringGetLength(name.GetCFString())),
                     kCFStringEncodingMacRoman, '?', false, reinterpret_cast<UInt8*>(out),
                     static_cast<CFIndex>(size - 1), &used);
    out[used] = 0;
}

}  // namespace

CAudioDevRecorder::CAudioDevRecorder()
    : mInputNamesBuilt(false),
      mPrevOutputID(0),
      mParam(),
      mDriverID(0),
      mPlayID(0),
      mInputID(0),
      mListening(false),
      mRecording(false) {}

CAudioDevRecorder::~CAudioDevRecorder() {
    // A handle destroyed while recording would leave the capture, the
    // encoder thread and the platform's callbacks running on freed memory,
    // and the system output on the loopback device.
    if (mRecording) {
        try {
            StopRecord();
        } catch (...) {
        }
    }
    ReleaseInputNames();
    FreeParamStrings();
}

void CAudioDevRecorder::ReleaseInputNames() {
    for (char* name : mInputNames) free(name);
    mInputNames.clear();
}

void CAudioDevRecorder::FreeParamStrings() {
    free(const_cast<char*>(mParam.pszFolder));
    free(const_cast<char*>(mParam.pszDeviceName));
    mParam.pszFolder = nullptr;
    mParam.pszDeviceName = nullptr;
}

int32_t CAudioDevRecorder::GetInputCount() {
    ReleaseInputNames();
    // The new (empty) list is in place before the first query, so a platform
    // error leaves the names appended up to that point.
    mInputNamesBuilt = true;
    DeviceList devices;
    for (AudioObjectID id : devices.IDs()) {
        CAHALAudioDevice device(id);
        if (device.GetNumberStreams(false) != 0 || device.GetNumberStreams(true) == 0) continue;
        CACFString name(device.CopyName());
        UInt32 length = CACFString::GetStringByteLength(name.GetCFString());
        mInputNames.reserve(mInputNames.size() + 1);  // may throw: before the buffer exists
        char* text = static_cast<char*>(calloc(length + 1, 1));
        if (text == nullptr) throw CAException(kAudioHardwareUnspecifiedError);
        UInt32 size = length + 1;
        if (name.IsValid()) CACFString::GetCString(name.GetCFString(), text, size);
        mInputNames.push_back(text);
    }
    return static_cast<int32_t>(mInputNames.size());
}

const char* CAudioDevRecorder::GetInputName(int32_t index) const {
    if (!mInputNamesBuilt || index < 0 || static_cast<size_t>(index) >= mInputNames.size()) return nullptr;
    return mInputNames[static_cast<size_t>(index)];
}

int32_t CAudioDevRecorder::SetDriverName(const char* name) {
    mDriverID = 0;
    if (name == nullptr) return -1;
    CACFString wanted(name);
    DeviceList devices;
    for (AudioObjectID id : devices.IDs()) {
        CAHALAudioDevice device(id);
        if (device.GetNumberStreams(true) == 0 || device.GetNumberStreams(false) == 0) continue;
        if (DeviceList::NameEquals(device, wanted.GetCFString())) {
            mDriverID = id;
            break;
        }
    }
    return mDriverID != 0 ? 0 : -1;
}

AudioObjectID CAudioDevRecorder::FindInputDevice(const char* name) {
    if (name == nullptr) return 0;
    CACFString wanted(name);
    DeviceList devices;
    for (AudioObjectID id : devices.IDs()) {
        CAHALAudioDevice device(id);
        if (device.GetNumberStreams(true) == 0) continue;
        if (DeviceList::NameEquals(device, wanted.GetCFString())) return id;
    }
    return 0;
}

bool CAudioDevRecorder::CheckParam(tagAudioDevRecorderParam* param) {
    if (param == nullptr || param->pfnCallback == nullptr) return false;
    if (param->pszDeviceName == nullptr && mDriverID == 0) return false;

    SetLogSink(param->pfnCallback, param->pUserData);
    if (param->szFileExt[0] == 0) memcpy(param->szFileExt, "m4a", 4);
    if (!InRange(param->nSampleRate, 8000, 48000)) param->nSampleRate = 44100;
    if (!InRange(param->nBitRate, 8, 320)) param->nBitRate = 192;

    FreeParamStrings();
    mParam = *param;
    mParam.pszFolder = nullptr;
    mParam.pszDeviceName = nullptr;
    char* folder = CopyString(param->pszFolder);
    char* deviceName = CopyString(param->pszDeviceName);
    if ((param->pszFolder != nullptr && folder == nullptr) ||
        (param->pszDeviceName != nullptr && deviceName == nullptr)) {
        free(folder);
        free(deviceName);
        return false;
    }
    mParam.pszFolder = folder;
    mParam.pszDeviceName = deviceName;
    return true;
}

int32_t CAudioDevRecorder::StartRecord(tagAudioDevRecorderParam* param) {
    {
        // A capture without play-through counts as running too: a second start
        // would replace the record that the running capture reads.
        std::lock_guard<std::mutex> lock(mEngineLock);
        if (mThruEngine.mRunning || mRecording) return -6;
    }
    if (!CheckParam(param)) return -5;
    try {
        return StartRecordChecked();
    } catch (...) {
        // A platform error part way: undo whatever redirection and
        // play-through were set up, so the system keeps its output.
        if (mPrevOutputID != 0 || mRecording) {
            try {
                StopRecord();
            } catch (...) {
            }
        }
        throw;
    }
}

int32_t CAudioDevRecorder::StartRecordChecked() {
    {
        DeviceList devices;
        for (AudioObjectID id : devices.IDs()) {
            CAHALAudioDevice device(id);
            char name[1024];
            MacRomanName(device, name, sizeof name);
            showLog(kLogTrace, "CAudioDevRecorder::StartRecord DeviceID: %lu  DeviceName: %s",
                    static_cast<unsigned long>(id), name);
        }
    }

    CAHALAudioSystemObject system;
    mPrevOutputID = system.GetDefaultAudioDevice(false, false);
    {
        std::lock_guard<std::mutex> lock(mEngineLock);
        InitPlayDevice();
    }

    if (mParam.pszDeviceName != nullptr) {
        AudioObjectID input = FindInputDevice(mParam.pszDeviceName);
        mDriverID = 0;
        if (input == 0) return -2;
        return StartRecordInputOrUndo(input);
    }

    UnmuteJackDevice(mDriverID);
    system.SetDefaultAudioDevice(false, false, mDriverID);
    if (system.GetDefaultAudioDevice(false, false) != mDriverID) return -2;
    return StartRecordInputOrUndo(mDriverID);
}

int32_t CAudioDevRecorder::StartRecordInputOrUndo(AudioObjectID idInput) {
    int32_t result = StartRecordInput(idInput);
    mRecording = true;
    // A capture that did not start leaves nothing running: the host that
    // takes the failure at its word (a refused file type reads -5, as a
    // refused record does) would otherwise keep the system's sound on the
    // loopback device, and every later start would be refused with -6.
    if (result != 0) StopRecord();
    return result;
}

void CAudioDevRecorder::SetDataSourceListener(bool add) {
    if (mPrevOutputID == 0) return;
    CAHALAudioDevice previous(mPrevOutputID);
    if (add) {
        if (!previous.HasProperty(kDataSourceAddress)) return;
        previous.AddPropertyListener(kDataSourceAddress, AudioObjectDataSourceListenerProc, this);
        mListening = true;
        return;
    }
    if (!mListening) return;
    mListening = false;
    // Removed also when the device has gone meanwhile: a notification of it
    // may still be running, and the removal returns only once it is over.
    // Only a gone device's refusal is expected then.
    try {
        previous.RemovePropertyListener(kDataSourceAddress, AudioObjectDataSourceListenerProc, this);
    } catch (const CAException&) {
        if (previous.HasProperty(kDataSourceAddress)) throw;
    }
}

int32_t CAudioDevRecorder::StartRecordInput(AudioObjectID idInput) {
    SetDataSourceListener(true);
    {
        std::lock_guard<std::mutex> lock(mEngineLock);
        mInputID = idInput;
        showLog(kLogTrace, "CAudioDevRecorder::StartRecordInput PlayID: %lu  idInput: %lu",
                static_cast<unsigned long>(mPlayID), static_cast<unsigned long>(mInputID));
        if (mPlayID != 0) {
            mThruEngine.SetParam(mParam);
            mThruEngine.SetDevices(mInputID, mPlayID);
            mThruEngine.Start();
        }
    }
    return mFileRecorder.Start(&mParam, mInputID);
}

void CAudioDevRecorder::StopRecord() {
    // Every step runs even when an earlier one meets a platform error, so
    // that the capture is always stopped and its files finished; the first
    // error is raised again at the end.
    bool failed = false;
    OSStatus firstError = 0;
    auto note = [&](const CAException& e) {
        if (!failed) firstError = e.GetError();
        failed = true;
    };

    // The listener goes first (without the engine lock: its removal waits for
    // a running notification, which may itself wait for the lock).
    try {
        SetDataSourceListener(false);
    } catch (const CAException& e) {
        note(e);
    }
    {
        std::lock_guard<std::mutex> lock(mEngineLock);
        if (mPrevOutputID != 0) {
            try {
                ChoosePlayDeviceAgain();
            } catch (const CAException& e) {
                note(e);
            }
        }
        mThruEngine.Stop();
    }
    mFileRecorder.Stop();
    mRecording = false;
    try {
        if (mPlayID != 0) {
            CAHALAudioSystemObject system;
            system.SetDefaultAudioDevice(false, false, mPlayID);
        }
    } catch (const CAException& e) {
        note(e);
    }
    {
        std::lock_guard<std::mutex> lock(mEngineLock);
        mPrevOutputID = 0;
        mPlayID = 0;
        mInputID = 0;
    }
    if (failed) throw CAException(firstError);
}

void CAudioDevRecorder::InitPlayDevice() {
    mPlayID = 0;
    AudioObjectID fallback = 0;
    CACFString loopbackName(kLoopbackDeviceName);
    DeviceList devices;
    for (AudioObjectID id : devices.IDs()) {
        CAHALAudioDevice device(id);
        if (fallback == 0 && device.GetNumberStreams(false) != 0 && device.GetNumberStreams(true) == 0)
            fallback = id;
        if (id == mPrevOutputID) {
            if (!DeviceList::NameEquals(device, loopbackName.GetCFString())) {
                mPlayID = id;
                break;
            }
        }
    }
    if (mPlayID == 0) mPlayID = fallback;
    showLog(kLogTrace, "CAudioDevRecorder::InitPlayDevice mPlayID: %lu  PrevOutputID: %lu",
            static_cast<unsigned long>(mPlayID), static_cast<unsigned long>(mPrevOutputID));
}

void CAudioDevRecorder::ChoosePlayDeviceAgain() {
    // When the devices cannot be read, the output chosen before is still the
    // best place for the system's sound: with none, the stop would leave the
    // default output on the loopback device.
    AudioObjectID chosenBefore = mPlayID;
    try {
        InitPlayDevice();
    } catch (...) {
        mPlayID = chosenBefore;
        throw;
    }
}

void CAudioDevRecorder::UnmuteJackDevice(AudioObjectID id) {
    CAHALAudioDevice device(id);
    if (!device.HasMuteControl(kAudioDevicePropertyScopeOutput, kAudioObjectPropertyElementMaster) ||
        !device.HasMuteControl(kAudioDevicePropertyScopeInput, kAudioObjectPropertyElementMaster))
        return;
    const AudioObjectPropertyScope scopes[] = {kAudioDevicePropertyScopeOutput, kAudioDevicePropertyScopeInput};
    for (AudioObjectPropertyScope scope : scopes) {
        if (device.GetMuteControlValue(scope, kAudioObjectPropertyElementMaster) &&
            device.MuteControlIsSettable(scope, kAudioObjectPropertyElementMaster))
            device.SetMuteControlValue(scope, kAudioObjectPropertyElementMaster, false);
    }
}

void CAudioDevRecorder::ResetPlayer() {
    std::lock_guard<std::mutex> lock(mEngineLock);
    if (!mThruEngine.mRunning) return;
    mThruEngine.Stop();
    ChoosePlayDeviceAgain();
    mThruEngine.SetDevices(mInputID, mPlayID);
    mThruEngine.Start();
}

OSStatus CAudioDevRecorder::AudioObjectDataSourceListenerProc(AudioObjectID, UInt32 inNumberAddresses,
                                                               const AudioObjectPropertyAddress* inAddresses,
                                                               void* inClientData) {
    CAudioDevRecorder* recorder = static_cast<CAudioDevRecorder*>(inClientData);
    if (recorder == nullptr || inAddresses == nullptr) return 0;
    for (UInt32 i = 0; i < inNumberAddresses; ++i) {
        if (inAddresses[i].mSelector != kAudioDevicePropertyDataSource) continue;
        // Nothing may leave the notification thread: a device that fails here
        // leaves play-through stopped and the recording going on.
        try {
            recorder->ResetPlayer();
        } catch (const CAException& e) {
            recorder->showLog(kLogError, "CAudioDevRecorder::ResetPlayer platform error: %ld",
                              static_cast<long>(e.GetError()));
        } catch (...) {
            recorder->showLog(kLogError, "CAudioDevRecorder::ResetPlayer failed");
        }
        break;
    }
    return 0;
}

int32_t CAudioDevRecorder::SetVolume(int32_t volume) {
    if (static_cast<uint32_t>(volume) > 200) return -5;
    float gain = static_cast<float>(tan(static_cast<double>(static_cast<float>(volume)) / 200.0));
    return mThruEngine.SetVolume(gain);
}

int32_t CAudioDevRecorder::GetVolume() {
    double gain = static_cast<double>(mThruEngine.GetVolume());
    return static_cast<int32_t>(atan(gain) * 200.0);
}
