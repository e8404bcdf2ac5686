// CAudioDevRecorder: the controller behind each handle. It lists the input
// devices by name, selects the loopback device by name, starts and stops
// recordings of a named input device or of the system output (switching the
// default output to the loopback device and back), chooses the play-through
// output and follows its data source, and maps the monitor volume.
//
// Threads: every public operation runs on the host's thread; a handle is
// driven from one host thread at a time. ResetPlayer runs on the platform's
// notification thread; it and the engine reconfiguration of the start and
// stop sequences are serialised by mEngineLock, which no IO procedure takes.
// Real-time: none of these operations.
// Errors: the platform's utility classes raise CAException; the device
// operations do not handle it. It ends the operation (temporary objects are
// released on the way out; state set before it stays) and is contained by
// the exported functions and by the listener.
#ifndef KESTO_RECORDER_CAUDIODEVRECORDER_H
#define KESTO_RECORDER_CAUDIODEVRECORDER_H

#include <stdint.h>

#include <mutex>
#include <vector>

#include <CoreAudio/CoreAudio.h>

#include "capture/CAudioFileRecorder.h"
#include "playthru/AudioThruEngine.h"
#include "recorder/MyLogObject.h"

class CAudioDevRecorder : public CMyLogObject {
public:
    CAudioDevRecorder();
    // Stops a running recording first (which restores the default output),
    // then releases everything.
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
    // equals `name` (exactly, case-sensitive): 0, or -1 with the selection
    // cleared.
    int32_t SetDriverName(const char* name);

    // 0 (started), -2 (device not found, or the default output did not
    // become the loopback device), -5 (record refused), -6 (a recording
    // runs), or the capture start's status (the redirection and
    // play-through are then undone again: nothing is left running).
    int32_t StartRecord(tagAudioDevRecorderParam* param);
    // Accepts and copies the host's record, correcting it in place.
    bool CheckParam(tagAudioDevRecorderParam* param);
    int32_t StartRecordInput(AudioObjectID idInput);
    void StopRecord();

    // Monitor volume 0..200: 0, or -5 outside the range (the gain stays).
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

    // The first device with at least one input stream whose name equals
    // `name`; 0 when there is none.
    static AudioObjectID FindInputDevice(const char* name);

    AudioObjectID DriverID() const { return mDriverID; }
    AudioObjectID PlayID() const { return mPlayID; }
    bool IsRecording() const { return mRecording; }

private:
    // InitPlayDevice for the stop and ResetPlayer; on a platform error
    // mPlayID keeps the output chosen before, and the error is raised again.
    void ChoosePlayDeviceAgain();
    void ReleaseInputNames();
    void FreeParamStrings();
    void SetDataSourceListener(bool add);
    int32_t StartRecordChecked();
    int32_t StartRecordInputOrUndo(AudioObjectID idInput);

    std::vector<char*> mInputNames;  // owned UTF-8 strings
    bool mInputNamesBuilt;
    AudioObjectID mPrevOutputID;
    tagAudioDevRecorderParam mParam;  // own copy; its strings are owned copies
    CAudioFileRecorder mFileRecorder;
    AudioThruEngine mThruEngine;
    AudioObjectID mDriverID;
    AudioObjectID mPlayID;            // guarded by mEngineLock while a recording runs
    AudioObjectID mInputID;           // guarded by mEngineLock while a recording runs
    bool mListening;                  // the data-source listener is installed on mPrevOutputID
    bool mRecording;                  // StartRecord reported a started recording (host's thread only)
    std::mutex mEngineLock;           // engine reconfiguration: host's thread and notification thread
};

#endif
