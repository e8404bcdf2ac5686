// CAudioDevRecorder: the controller behind each handle. It lists the input
// devices by name, selects the loopback device by name, starts and stops
// recordings of a named input device or of the system output (switching the
// default output to the loopback device and back), chooses the play-through
// output and follows its data source, and maps the monitor volume.
//
// Threads: the public operations run on a host thread holding mCallLock
// (the exported functions take it), or on the handle's stop thread, which
// takes it too; so one runs at a time. SetVolume and GetVolume need no lock
// and may run on any thread, inside the host's callback too. RequestStop
// runs on any thread, the capture IO thread included. ResetPlayer and
// FollowPlayDevice run on the platform's notification thread; they and the
// engine reconfiguration of the start and stop sequences are serialised by
// mEngineLock, which no IO procedure takes and under which the host is
// never called (the lines wait in a HeldLog).
// Real-time: only RequestStop, SetVolume and GetVolume.
// Errors: the platform's utility classes raise CAException; the device
// operations do not handle it. It ends the operation (temporary objects are
// released on the way out; state set before it stays) and is contained by
// the exported functions, the stop thread and the listener.
#ifndef KESTO_RECORDER_CAUDIODEVRECORDER_H
#define KESTO_RECORDER_CAUDIODEVRECORDER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <CoreAudio/CoreAudio.h>
#include <mach/mach.h>

#include "capture/CAudioFileRecorder.h"
#include "log/MyLogObject.h"
#include "playthru/AudioThruEngine.h"
#include "recorder/DeviceWatch.h"

class CAudioDevRecorder : public CMyLogObject {
public:
    // Control thread. Touches no device and starts no thread.
    CAudioDevRecorder();
    // Control thread, mCallLock not held. Stops a running (or half-started)
    // recording first (which restores the default output), ends the stop
    // thread, then releases everything.
    ~CAudioDevRecorder();
    CAudioDevRecorder(const CAudioDevRecorder&) = delete;
    CAudioDevRecorder& operator=(const CAudioDevRecorder&) = delete;

    // Builds a new list of the devices with input streams and no output
    // stream, in the platform's order; returns its length. A device without
    // a name is listed with the empty string.
    int32_t GetInputCount();
    // The name at index of the last list; null outside 0..count-1 or before
    // the first GetInputCount. Valid until the next GetInputCount.
    const char* GetInputName(int32_t index) const;
    // Selects the first device with input and output streams whose name
    // equals `name` (exactly, case-sensitive): kAudioDevOK, or
    // kAudioDevErrNoLoopback with the selection cleared.
    int32_t SetDriverName(const char* name);

    // kAudioDevOK (started); kAudioDevErrNotStarted (device not found, or
    // the default output did not become the loopback device: half-started);
    // kAudioDevErrParam (record refused); kAudioDevErrBusy (a recording
    // runs on this handle, or another handle or process redirects the
    // system output and this is a system-output recording: the platform
    // answers kAudioDevicePermissionsError to the switch then, logged at
    // level 2, nothing changed); kAudioDevErrStopped (a stop
    // was requested from the callback during the start: everything is
    // undone); an error number when the stop thread could not be made; or
    // the capture start's status (the redirection and play-through are then
    // undone again: nothing is left running).
    int32_t StartRecord(tagAudioDevRecorderParam* param);
    // Accepts and copies the host's record, correcting it in place (an empty
    // extension, a rate or bit rate out of range get the defaults). False,
    // with nothing kept, for a null record or callback, for a system-output
    // record without a selected loopback device, or when the strings cannot
    // be copied (no memory).
    bool CheckParam(tagAudioDevRecorderParam* param);
    // Notes the device's rate, starts play-through when there is an output
    // (mPlayID), then the capture of `idInput`: the capture start's status
    // (0 when started). Undoes nothing itself (see StartRecordInputOrUndo).
    int32_t StartRecordInput(AudioObjectID idInput);
    // Stops listener, play-through and capture, gives back the device's rate
    // and the default output. Every step runs even after a platform error;
    // the first such error is raised again at the end (CAException).
    void StopRecord();
    // Any thread, real-time safe: asks for the running recording to be
    // stopped. The stop thread carries it out as soon as it gets mCallLock;
    // a start in progress on this handle carries it out before it returns.
    // A later recording is not affected.
    void RequestStop();
    // Under mCallLock (the stop thread, or an exported function before its
    // own work): the stop that RequestStop asked for, if it is still due.
    // No exception leaves it; a platform error is logged.
    void CarryOutRequestedStop();

    // Under mCallLock. The silence rule of the next recordings (null: the
    // default rule): kAudioDevOK, or kAudioDevErrParam for a record too
    // small, an unknown rule or a bad level (the rule stays).
    int32_t SetSilenceParam(const tagAudioDevSilenceParam* param);

    // Any thread. Monitor volume 0..200: kAudioDevOK, or kAudioDevErrParam
    // outside the range (the gain stays).
    int32_t SetVolume(int32_t volume);
    int32_t GetVolume();

    // Chooses mPlayID: the previous default output unless it is the loopback
    // device or gone, else the first output-only device, else 0.
    void InitPlayDevice();
    // Clears the device's output and input mute when it has both controls.
    static void UnmuteJackDevice(AudioObjectID device);
    // Restarts play-through with a freshly chosen output (notification thread).
    void ResetPlayer();
    // Data-source listener on the previous output device: ResetPlayer once
    // per notification that holds a data-source change; always returns 0.
    static OSStatus AudioObjectDataSourceListenerProc(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                      const AudioObjectPropertyAddress* inAddresses,
                                                      void* inClientData);

    // Device-list listener on the system object while play-through runs:
    // FollowPlayDevice once per notification; always returns 0.
    static OSStatus AudioObjectDevicesListenerProc(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                   const AudioObjectPropertyAddress* inAddresses, void* inClientData);
    // Notification thread: when the play-through output has left the device
    // list, play-through goes on to the output chosen again (the previous
    // output's fallback), at the same gain.
    void FollowPlayDevice();

    // The first device with at least one input stream whose name equals
    // `name`; 0 when there is none.
    static AudioObjectID FindInputDevice(const char* name);

    AudioObjectID DriverID() const { return mDriverID; }
    AudioObjectID PlayID() const { return mPlayID; }
    bool IsRecording() const { return mRecording; }

    // Held by the exported functions around every operation on the handle
    // but the volume, and by the stop thread around a requested stop.
    std::mutex mCallLock;

private:
    class EngineSection;
    friend void* StopThreadProc(void* recorder);

    // InitPlayDevice with its line going to `log`.
    void ChoosePlayDevice(const CMyLogObject& log);
    // ChoosePlayDevice for the stop and ResetPlayer; on a platform error
    // mPlayID keeps the output chosen before, and the error is raised again.
    void ChoosePlayDeviceAgain(const CMyLogObject& log);
    void ReleaseInputNames();
    // No sound server answers: a level-2 line naming the one looked for
    // (`where` begins it); kAudioDevErrNoServer.
    static int32_t NoServer(const CMyLogObject& log, const char* where);
    // mWatch's procedure (notification thread): the recorded device or the
    // server went away. A level-2 line, event 3 with kAudioDevErrDeviceLost,
    // and the stop is requested.
    static void DeviceLostProc(void* recorder, const char* what);
    void FreeParamStrings();
    void SetDataSourceListener(bool add);
    void SetDevicesListener(bool add);
    int32_t StartRecordChecked();
    int32_t StartRecordInputOrUndo(AudioObjectID idInput);
    // `result` of a capture start: one that failed is undone with everything
    // before it (StopRecord). Returns it.
    int32_t UndoUnlessStarted(int32_t result);
    // The listener, the device's rate noted and play-through from `idInput`
    // when there is an output (mPlayID); sets mInputID.
    void StartPlayThrough(AudioObjectID idInput);
    // Host thread, not real-time: returns once play-through has related its
    // devices' clocks for good (at most a second; at once on devices whose
    // cycles do not run by themselves).
    void WaitForPlayThroughToSettle();
    // Undoes StartPlayThrough (the ids chosen at the start stay).
    void UndoPlayThrough();
    // Makes the stop thread unless it runs: 0 or an error number.
    int StartStopThread();
    void EndStopThread();

    // Requests: mGeneration counts the starts (written under mCallLock);
    // RequestStop copies it into mStopFor from any thread; a stop is carried
    // out only for the recording whose number mStopFor holds.
    std::atomic<uint64_t> mGeneration;
    std::atomic<uint64_t> mStopFor;
    // The stop thread waits on mStopSignal. mStopThreadRunning is set
    // (release) once the thread and the semaphore exist, cleared before they
    // go; RequestStop signals only while it is set (acquire).
    std::atomic<bool> mStopThreadRunning;
    std::atomic<bool> mStopThreadQuit;
    pthread_t mStopThread;
    semaphore_t mStopSignal;

    std::vector<char*> mInputNames;  // owned UTF-8 strings
    bool mInputNamesBuilt;
    AudioObjectID mPrevOutputID;
    tagAudioDevRecorderParam mParam;  // own copy; its strings are owned copies
    CAudioFileRecorder mFileRecorder;
    AudioThruEngine mThruEngine;
    AudioObjectID mDriverID;
    AudioObjectID mPlayID;            // guarded by mEngineLock while a recording runs
    AudioObjectID mInputID;           // guarded by mEngineLock while a recording runs
    AudioObjectID mRateHeldID;        // the device whose nominal rate this recording holds; 0 none
    bool mListening;                  // the data-source listener is installed on mPrevOutputID
    DeviceWatch mWatch;               // the recorded device and the server, while recording
    bool mFollowingDevices;           // the device-list listener is installed (host's thread)
    bool mRecording;                  // StartRecord reported a started recording (under mCallLock)
    std::mutex mEngineLock;           // engine reconfiguration: host's thread and notification thread
};

// The stop thread's function; the argument is the recorder. Returns null;
// no exception leaves it.
void* StopThreadProc(void* recorder);

#endif
