#include "recorder/CAudioDevRecorder.h"

#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <Kesto/KestoPlatform.h>
#include <PublicUtility/CACFString.h>
#include <PublicUtility/CAHALAudioDevice.h>
#include <PublicUtility/CAHALAudioSystemObject.h>

#include "log/HostCallback.h"
#include "recorder/Contained.h"
#include "recorder/DeviceList.h"
#include "recorder/HeldLog.h"
#include "recorder/SharedDevices.h"

namespace {

// The play-through output is never the loopback device itself, whatever name
// the host selected it by.
const char kLoopbackDeviceName[] = "Tovan Audio Device";

const AudioObjectPropertyAddress kDataSourceAddress = {
    kAudioDevicePropertyDataSource, kAudioDevicePropertyScopeOutput, kAudioObjectPropertyElementMaster};
const AudioObjectPropertyAddress kDevicesAddress = {
    kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};

// The record's corrections.
const int32_t kMinSampleRate = 8000, kMaxSampleRate = 48000, kDefaultSampleRate = 44100;
const int32_t kMinBitRate = 8, kMaxBitRate = 320, kDefaultBitRate = 192;
const char kDefaultFileExt[4] = "m4a";
// The monitor volume runs from 0 to this; the gain is tan(volume / this).
const int32_t kMaxVolume = 200;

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

// Holds mEngineLock. The recorder's lines (through Log()) and the engine's
// wait in a HeldLog and reach the host once the lock is released.
class CAudioDevRecorder::EngineSection {
public:
    enum { kRecorderSink = 0, kEngineSink = 1 };

    explicit EngineSection(CAudioDevRecorder& recorder)
        : mRecorder(recorder),
          mGuard(recorder.mEngineLock),
          mRecorderLog(mHeld.Tap(kRecorderSink, recorder.mCallback, recorder.mUserData)),
          mEngineCallback(nullptr),
          mEngineUserData(nullptr) {
        TakeEngineSink();
    }
    ~EngineSection() {
        mRecorder.mThruEngine.SetLogSink(mEngineCallback, mEngineUserData);
        mGuard.unlock();
        mHeld.Deliver();
    }
    EngineSection(const EngineSection&) = delete;
    EngineSection& operator=(const EngineSection&) = delete;

    const CMyLogObject& Log() const { return mRecorderLog; }
    // The engine's present sink is the one it gets back at the end (after its
    // SetParam); its lines keep waiting here meanwhile.
    void TakeEngineSink() {
        AudioThruEngine& engine = mRecorder.mThruEngine;
        mEngineCallback = engine.mCallback;
        mEngineUserData = engine.mUserData;
        CMyLogObject tap = mHeld.Tap(kEngineSink, mEngineCallback, mEngineUserData);
        engine.SetLogSink(tap.mCallback, tap.mUserData);
    }

private:
    CAudioDevRecorder& mRecorder;
    std::unique_lock<std::mutex> mGuard;
    HeldLog mHeld;
    CMyLogObject mRecorderLog;
    AudioDevNotifyProc mEngineCallback;
    void* mEngineUserData;
};

CAudioDevRecorder::CAudioDevRecorder()
    : mGeneration(0),
      mStopFor(0),
      mStopThreadRunning(false),
      mStopThreadQuit(false),
      mStopThread(),
      mStopSignal(nullptr),
      mInputNamesBuilt(false),
      mPrevOutputID(0),
      mParam(),
      mDriverID(0),
      mPlayID(0),
      mInputID(0),
      mRateHeldID(0),
      mListening(false),
      mFollowingDevices(false),
      mRecording(false) {}

CAudioDevRecorder::~CAudioDevRecorder() {
    // A handle destroyed while recording would leave the capture, the
    // encoder thread and the platform's callbacks running on freed memory,
    // and the system output on the loopback device.
    {
        std::lock_guard<std::mutex> lock(mCallLock);
        if (mRecording || mPrevOutputID != 0) {
            Contained(this, "CAudioDevRecorder::StopRecord", 0, [&] {
                StopRecord();
                return 0;
            });
        }
    }
    EndStopThread();
    SharedDevices::ReleaseRedirection(this);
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
    std::unique_ptr<DeviceList> devices;
    try {
        devices.reset(new DeviceList());
    } catch (const CAException& e) {
        // No server: no devices, rather than a failure.
        if (e.GetError() == kAudioHardwareNotRunningError) return 0;
        throw;
    }
    devices->FirstOf(DeviceList::kInputOnly, [&](AudioObjectID, const CAHALAudioDevice& device) {
        CACFString name(device.CopyName());
        UInt32 length = CACFString::GetStringByteLength(name.GetCFString());
        mInputNames.reserve(mInputNames.size() + 1);  // may throw: before the buffer exists
        char* text = static_cast<char*>(calloc(length + 1, 1));
        if (text == nullptr) throw std::bad_alloc();
        UInt32 size = length + 1;
        if (name.IsValid()) CACFString::GetCString(name.GetCFString(), text, size);
        mInputNames.push_back(text);
        return false;
    });
    return static_cast<int32_t>(mInputNames.size());
}

const char* CAudioDevRecorder::GetInputName(int32_t index) const {
    if (!mInputNamesBuilt || index < 0 || static_cast<size_t>(index) >= mInputNames.size()) return nullptr;
    return mInputNames[static_cast<size_t>(index)];
}

int32_t CAudioDevRecorder::SetDriverName(const char* name) {
    mDriverID = 0;
    if (name == nullptr) return kAudioDevErrNoLoopback;
    CACFString wanted(name);
    try {
        mDriverID =
            DeviceList().FirstOf(DeviceList::kInputAndOutput, [&](AudioObjectID, const CAHALAudioDevice& device) {
                return DeviceList::NameEquals(device, wanted.GetCFString());
            });
    } catch (const CAException& e) {
        if (e.GetError() != kAudioHardwareNotRunningError) throw;
        return NoServer(*this, "CAudioDevRecorder::SetDriverName");
    }
    return mDriverID != 0 ? kAudioDevOK : kAudioDevErrNoLoopback;
}

int32_t CAudioDevRecorder::NoServer(const CMyLogObject& log, const char* where) {
    char server[256];
    KestoPlatformDescribeBackend(server, sizeof server);
    log.showLog(kLogError, "%s %s", where, server);
    return kAudioDevErrNoServer;
}

void CAudioDevRecorder::DeviceLostProc(void* client, const char* what) {
    CAudioDevRecorder* recorder = static_cast<CAudioDevRecorder*>(client);
    // The record is the recording's own copy, fixed until its stop, which
    // removes this listener first.
    recorder->showLog(kLogError, "CAudioDevRecorder::DeviceLost %s went away; the recording stops", what);
    HostCallback(recorder->mParam.pfnCallback)(kAudioDevEventError, kAudioDevErrDeviceLost, nullptr,
                                               recorder->mParam.pUserData);
    recorder->RequestStop();
}

AudioObjectID CAudioDevRecorder::FindInputDevice(const char* name) {
    if (name == nullptr) return 0;
    CACFString wanted(name);
    return DeviceList().FirstOf(DeviceList::kWithInput, [&](AudioObjectID, const CAHALAudioDevice& device) {
        return DeviceList::NameEquals(device, wanted.GetCFString());
    });
}

bool CAudioDevRecorder::CheckParam(tagAudioDevRecorderParam* param) {
    if (param == nullptr || param->pfnCallback == nullptr) return false;
    if (param->pszDeviceName == nullptr && mDriverID == 0) return false;

    SetLogSink(param->pfnCallback, param->pUserData);
    if (param->szFileExt[0] == 0) memcpy(param->szFileExt, kDefaultFileExt, sizeof kDefaultFileExt);
    if (!InRange(param->nSampleRate, kMinSampleRate, kMaxSampleRate)) param->nSampleRate = kDefaultSampleRate;
    if (!InRange(param->nBitRate, kMinBitRate, kMaxBitRate)) param->nBitRate = kDefaultBitRate;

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
        if (mThruEngine.mRunning || mRecording) return kAudioDevErrBusy;
    }
    // Made before anything changes, so that a stop asked for from a callback
    // of this recording always has a thread to carry it out.
    int threadStatus = StartStopThread();
    if (threadStatus != 0) return threadStatus;
    // One system output, one redirection: a second one would be undone by
    // the first stop and then record silence. A record that is refused
    // anyway is left to CheckParam.
    const bool systemOutput =
        param != nullptr && param->pfnCallback != nullptr && param->pszDeviceName == nullptr && mDriverID != 0;
    if (systemOutput && !SharedDevices::ClaimRedirection(this)) return kAudioDevErrBusy;
    if (!CheckParam(param)) {
        if (systemOutput) SharedDevices::ReleaseRedirection(this);
        return kAudioDevErrParam;
    }

    // Relaxed load: only this thread (holding mCallLock) writes it. Release
    // store: a RequestStop that reads the new number reads it with acquire.
    const uint64_t generation = mGeneration.load(std::memory_order_relaxed) + 1;
    mGeneration.store(generation, std::memory_order_release);
    int32_t result;
    // A platform error part way: undo whatever redirection and play-through
    // were set up, so the system keeps its output.
    auto undo = [&] {
        try {
            StopRecord();
        } catch (...) {
        }
        SharedDevices::ReleaseRedirection(this);
    };
    try {
        result = StartRecordChecked();
        if (result == kAudioDevErrBusy) SharedDevices::ReleaseRedirection(this);
    } catch (const CAException& e) {
        undo();
        if (e.GetError() != kAudioHardwareNotRunningError) throw;
        return NoServer(*this, "CAudioDevRecorder::StartRecord");
    } catch (...) {
        undo();
        throw;
    }
    // Acquire: pairs with the release in RequestStop (same thread here, or a
    // request from another handle's callback).
    if (mStopFor.load(std::memory_order_acquire) == generation) {
        StopRecord();
        return kAudioDevErrStopped;
    }
    return result;
}

int32_t CAudioDevRecorder::StartRecordChecked() {
    DeviceList devices;
    devices.FirstOf(DeviceList::kAnyDevice, [&](AudioObjectID id, const CAHALAudioDevice& device) {
        char name[1024];
        MacRomanName(device, name, sizeof name);
        showLog(kLogTrace, "CAudioDevRecorder::StartRecord DeviceID: %lu  DeviceName: %s",
                static_cast<unsigned long>(id), name);
        return false;
    });

    CAHALAudioSystemObject system;
    mPrevOutputID = system.GetDefaultAudioDevice(false, false);
    {
        EngineSection section(*this);
        ChoosePlayDevice(section.Log());
    }

    if (mParam.pszDeviceName != nullptr) {
        AudioObjectID input = FindInputDevice(mParam.pszDeviceName);
        mDriverID = 0;
        if (input == 0) return kAudioDevErrNotStarted;
        return StartRecordInputOrUndo(input);
    }

    UnmuteJackDevice(mDriverID);
    // Play-through runs before the switch: the applications' sound that the
    // switch moves to the loopback device is played on at once, and the
    // listener loses no more than the server's move of their streams. Not
    // when the output is the loopback already (another program's recording,
    // which the switch then refuses, or one left behind): its sound would
    // be played twice meanwhile, and there is no sound to move.
    const bool redirected = mPrevOutputID == mDriverID;
    if (!redirected) {
        StartPlayThrough(mDriverID);
        WaitForPlayThroughToSettle();
    }
    try {
        system.SetDefaultAudioDevice(false, false, mDriverID);
    } catch (const CAException& e) {
        if (e.GetError() != kAudioDevicePermissionsError) throw;
        if (!redirected) UndoPlayThrough();
        // The platform's answer when another process redirects the system
        // output: a second redirection would play everything twice and be
        // undone by the first one's stop.
        showLog(kLogError, "CAudioDevRecorder::StartRecord another program records the system output; "
                           "this recording did not start");
        std::lock_guard<std::mutex> lock(mEngineLock);
        mPrevOutputID = 0;
        mPlayID = 0;
        return kAudioDevErrBusy;
    }
    if (system.GetDefaultAudioDevice(false, false) != mDriverID) {
        if (!redirected) UndoPlayThrough();
        return kAudioDevErrNotStarted;
    }
    if (redirected) return StartRecordInputOrUndo(mDriverID);
    // The capture joins the loopback device that already runs: it takes
    // every cycle from its start on.
    return UndoUnlessStarted(mFileRecorder.Start(&mParam, mInputID));
}

void CAudioDevRecorder::WaitForPlayThroughToSettle() {
    // Devices whose cycles come late by up to their safety offsets (a sound
    // server's) settle in play-through's first few hundred milliseconds:
    // the engine relates their clocks, relates them again when the output's
    // first cycles run ahead of the input (a server fills a new stream's
    // buffer at once), and the server's buffers find their level. Sound that
    // came meanwhile would be skipped; the loopback device is silent until
    // the switch, so the switch waits until the relation has held for
    // kHeldSeconds of the input's frames. Devices without safety offsets
    // (the simulated world's) keep exact time and are not waited for.
    const double kHeldSeconds = 0.3;
    const int kPollMs = 5, kFirstCycleMs = 200, kMostMs = 1000;
    if (!mThruEngine.mRunning.load() ||
        (mThruEngine.mInputDevice.mSafetyOffset == 0 && mThruEngine.mOutputDevice.mSafetyOffset == 0))
        return;
    const Float64 heldFrames = kHeldSeconds * mThruEngine.mInputDevice.mFormat.mSampleRate;
    Float64 offset = -1, since = 0;
    for (int waited = 0; waited < kMostMs; waited += kPollMs) {
        if (!mThruEngine.mRunning.load()) return;
        if (mThruEngine.mInputProcState.load() != kIOProcRunning) {
            if (waited >= kFirstCycleMs) return;  // no cycles: nothing to wait for
        } else if (mThruEngine.mOutputProcState.load() == kIOProcRunning) {
            const Float64 now = mThruEngine.mInToOutSampleOffset.load();
            const Float64 input = mThruEngine.mLastInputSampleTime.load();
            if (now != offset) {
                offset = now;
                since = input;
            } else if (input - since >= heldFrames) {
                return;
            }
        }
        usleep(kPollMs * 1000);
    }
}

void CAudioDevRecorder::UndoPlayThrough() {
    SetDataSourceListener(false);
    {
        EngineSection section(*this);
        mThruEngine.Stop();
        mInputID = 0;
    }
    if (mRateHeldID != 0) {
        const AudioObjectID held = mRateHeldID;
        mRateHeldID = 0;
        SharedDevices::ReleaseRate(held);
    }
}

int32_t CAudioDevRecorder::StartRecordInputOrUndo(AudioObjectID idInput) {
    return UndoUnlessStarted(StartRecordInput(idInput));
}

int32_t CAudioDevRecorder::UndoUnlessStarted(int32_t result) {
    mRecording = true;
    // A capture that did not start leaves nothing running: the host that
    // takes the failure at its word (a refused file type reads -5, as a
    // refused record does) would otherwise keep the system's sound on the
    // loopback device, and every later start would be refused as busy.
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

void CAudioDevRecorder::SetDevicesListener(bool add) {
    if (add == mFollowingDevices) return;
    CAHALAudioSystemObject system;
    if (add) system.AddPropertyListener(kDevicesAddress, AudioObjectDevicesListenerProc, this);
    else system.RemovePropertyListener(kDevicesAddress, AudioObjectDevicesListenerProc, this);
    mFollowingDevices = add;
}

int32_t CAudioDevRecorder::StartRecordInput(AudioObjectID idInput) {
    StartPlayThrough(idInput);
    return mFileRecorder.Start(&mParam, mInputID);
}

void CAudioDevRecorder::StartPlayThrough(AudioObjectID idInput) {
    SetDataSourceListener(true);
    mWatch.Start(idInput, DeviceLostProc, this);
    // An output that goes away mid-recording (unplugged, its module
    // unloaded) would otherwise take play-through with it for good.
    if (mPlayID != 0) SetDevicesListener(true);
    // Noted before play-through may set the device to its output's rate.
    SharedDevices::HoldRate(idInput);
    mRateHeldID = idInput;
    {
        EngineSection section(*this);
        mInputID = idInput;
        section.Log().showLog(kLogTrace, "CAudioDevRecorder::StartRecordInput PlayID: %lu  idInput: %lu",
                              static_cast<unsigned long>(mPlayID), static_cast<unsigned long>(mInputID));
        if (mPlayID != 0) {
            mThruEngine.SetParam(mParam);
            section.TakeEngineSink();
            mThruEngine.SetDevices(mInputID, mPlayID);
            mThruEngine.Start();
        }
    }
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

    // The listeners go first (without the engine lock: their removal waits
    // for a running notification, which may itself wait for the lock).
    mWatch.Stop();
    try {
        SetDataSourceListener(false);
    } catch (const CAException& e) {
        note(e);
    }
    try {
        SetDevicesListener(false);
    } catch (const CAException& e) {
        mFollowingDevices = false;
        note(e);
    }
    {
        EngineSection section(*this);
        if (mPrevOutputID != 0) {
            try {
                ChoosePlayDeviceAgain(section.Log());
            } catch (const CAException& e) {
                note(e);
            }
        }
        mThruEngine.Stop();
    }
    mFileRecorder.Stop();
    mRecording = false;
    // Once nothing records or plays through any more.
    if (mRateHeldID != 0) {
        const AudioObjectID held = mRateHeldID;
        mRateHeldID = 0;
        try {
            SharedDevices::ReleaseRate(held);
        } catch (const CAException& e) {
            note(e);
        }
    }
    // While another handle redirects, the default output is its loopback
    // device, and it gives the output back at its own stop. The platform
    // refuses, with kAudioDevicePermissionsError, while another process
    // redirects: that one gives it back.
    try {
        if (mPlayID != 0 && !SharedDevices::RedirectedByOther(this)) {
            CAHALAudioSystemObject system;
            system.SetDefaultAudioDevice(false, false, mPlayID);
        }
    } catch (const CAException& e) {
        if (e.GetError() != kAudioDevicePermissionsError) note(e);
    }
    SharedDevices::ReleaseRedirection(this);
    {
        std::lock_guard<std::mutex> lock(mEngineLock);
        mPrevOutputID = 0;
        mPlayID = 0;
        mInputID = 0;
    }
    if (failed) throw CAException(firstError);
}

void CAudioDevRecorder::RequestStop() {
    // Acquire: pairs with the release store of the start, so that the number
    // read is the running recording's. Release: pairs with the acquire loads
    // of the start and of the stop thread.
    mStopFor.store(mGeneration.load(std::memory_order_acquire), std::memory_order_release);
    // Acquire: the semaphore exists while the flag is set.
    if (mStopThreadRunning.load(std::memory_order_acquire)) semaphore_signal(mStopSignal);
}

int CAudioDevRecorder::StartStopThread() {
    // Relaxed: written only under mCallLock, which this thread holds.
    if (mStopThreadRunning.load(std::memory_order_relaxed)) return 0;
    kern_return_t kern = semaphore_create(mach_task_self(), &mStopSignal, SYNC_POLICY_FIFO, 0);
    if (kern != KERN_SUCCESS) return kern;
    mStopThreadQuit.store(false, std::memory_order_relaxed);  // published by the thread creation
    int status = pthread_create(&mStopThread, nullptr, StopThreadProc, this);
    if (status != 0) {
        semaphore_destroy(mach_task_self(), mStopSignal);
        mStopSignal = nullptr;
        return status;
    }
    // Release: pairs with the acquire in RequestStop.
    mStopThreadRunning.store(true, std::memory_order_release);
    return 0;
}

void CAudioDevRecorder::EndStopThread() {
    // Relaxed: only the control thread writes it, and no recording of this
    // handle runs any more, so none of its threads requests a stop.
    if (!mStopThreadRunning.load(std::memory_order_relaxed)) return;
    mStopThreadRunning.store(false, std::memory_order_relaxed);
    // Release: the thread reads it (acquire) after its wait.
    mStopThreadQuit.store(true, std::memory_order_release);
    semaphore_signal(mStopSignal);
    pthread_join(mStopThread, nullptr);
    semaphore_destroy(mach_task_self(), mStopSignal);
    mStopSignal = nullptr;
}

void CAudioDevRecorder::CarryOutRequestedStop() {
    // Acquire: pairs with the release in RequestStop. Relaxed: mGeneration
    // is written under mCallLock, which this thread holds.
    if (mStopFor.load(std::memory_order_acquire) != mGeneration.load(std::memory_order_relaxed)) return;
    if (!mRecording && mPrevOutputID == 0) return;
    Contained(this, "CAudioDevRecorder::StopRecord", 0, [&] {
        StopRecord();
        return 0;
    });
}

void* StopThreadProc(void* arg) {
    CAudioDevRecorder* recorder = static_cast<CAudioDevRecorder*>(arg);
    for (;;) {
        semaphore_wait(recorder->mStopSignal);
        // Acquire: pairs with the release in EndStopThread.
        if (recorder->mStopThreadQuit.load(std::memory_order_acquire)) break;
        try {
            std::lock_guard<std::mutex> lock(recorder->mCallLock);
            recorder->CarryOutRequestedStop();
        } catch (...) {
        }
    }
    return nullptr;
}

void CAudioDevRecorder::InitPlayDevice() { ChoosePlayDevice(*this); }

void CAudioDevRecorder::ChoosePlayDevice(const CMyLogObject& log) {
    mPlayID = 0;
    AudioObjectID fallback = 0;
    CACFString loopbackName(kLoopbackDeviceName);
    mPlayID = DeviceList().FirstOf(DeviceList::kAnyDevice, [&](AudioObjectID id, const CAHALAudioDevice& device) {
        if (fallback == 0 && DeviceList::IsOf(device, DeviceList::kOutputOnly)) fallback = id;
        return id == mPrevOutputID && !DeviceList::NameEquals(device, loopbackName.GetCFString());
    });
    if (mPlayID == 0) mPlayID = fallback;
    log.showLog(kLogTrace, "CAudioDevRecorder::InitPlayDevice mPlayID: %lu  PrevOutputID: %lu",
                static_cast<unsigned long>(mPlayID), static_cast<unsigned long>(mPrevOutputID));
}

void CAudioDevRecorder::ChoosePlayDeviceAgain(const CMyLogObject& log) {
    // When the devices cannot be read, the output chosen before is still the
    // best place for the system's sound: with none, the stop would leave the
    // default output on the loopback device.
    AudioObjectID chosenBefore = mPlayID;
    try {
        ChoosePlayDevice(log);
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
    EngineSection section(*this);
    if (!mThruEngine.mRunning) return;
    mThruEngine.Stop();
    ChoosePlayDeviceAgain(section.Log());
    mThruEngine.SetDevices(mInputID, mPlayID);
    mThruEngine.Start();
}

void CAudioDevRecorder::FollowPlayDevice() {
    EngineSection section(*this);
    if (!mThruEngine.mRunning || mPlayID == 0) return;
    const DeviceList devices;
    const std::vector<AudioObjectID>& ids = devices.IDs();
    if (std::find(ids.begin(), ids.end(), mPlayID) != ids.end()) return;
    section.Log().showLog(kLogTrace, "CAudioDevRecorder::FollowPlayDevice the play-through output %lu went away",
                          static_cast<unsigned long>(mPlayID));
    mThruEngine.Stop();
    ChoosePlayDeviceAgain(section.Log());
    mThruEngine.SetDevices(mInputID, mPlayID);
    mThruEngine.Start();
}

OSStatus CAudioDevRecorder::AudioObjectDevicesListenerProc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                                                           void* inClientData) {
    CAudioDevRecorder* recorder = static_cast<CAudioDevRecorder*>(inClientData);
    if (recorder == nullptr) return 0;
    // Nothing may leave the notification thread: a device that fails here
    // leaves play-through stopped and the recording going on.
    Contained(recorder, "CAudioDevRecorder::FollowPlayDevice", 0, [&] {
        recorder->FollowPlayDevice();
        return 0;
    });
    return 0;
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
        Contained(recorder, "CAudioDevRecorder::ResetPlayer", 0, [&] {
            recorder->ResetPlayer();
            return 0;
        });
        break;
    }
    return 0;
}

int32_t CAudioDevRecorder::SetVolume(int32_t volume) {
    if (static_cast<uint32_t>(volume) > static_cast<uint32_t>(kMaxVolume)) return kAudioDevErrParam;
    float gain = static_cast<float>(tan(static_cast<double>(static_cast<float>(volume)) / kMaxVolume));
    return mThruEngine.SetVolume(gain);
}

int32_t CAudioDevRecorder::GetVolume() {
    double gain = static_cast<double>(mThruEngine.GetVolume());
    return static_cast<int32_t>(atan(gain) * kMaxVolume);
}

int32_t CAudioDevRecorder::SetSilenceParam(const tagAudioDevSilenceParam* param) {
    if (param == nullptr) return mFileRecorder.SetSilenceRule(kAudioDevSilenceFirstSamples, 0.0);
    // The fields of this version; a larger record's later fields are a
    // newer host's, not read here.
    if (param->nSize < offsetof(tagAudioDevSilenceParam, dLevelDbfs) + sizeof param->dLevelDbfs)
        return kAudioDevErrParam;
    return mFileRecorder.SetSilenceRule(param->nRule, param->dLevelDbfs) == 0 ? kAudioDevOK : kAudioDevErrParam;
}
