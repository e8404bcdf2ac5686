// CAudioFileRecorder: records one input device into files. It opens the
// hardware input unit on the device, has it deliver 16-bit stereo at the
// device's own rate, cuts what the unit delivers into blocks of the IO
// buffer size the device had at the start (whatever sizes later cycles
// bring), pushes them into a CycleDataQueue, and runs an encoder thread that pops the blocks, tests
// them for silence, opens, writes and closes the recording files (and the
// 20-second sample WAV) and hands every block to the host.
//
// The class is split into three units:
//   CAudioFileRecorder.cpp         object, Start/Stop, ConfigureAU, the
//                                  capture callback (MyAudioInputProc,
//                                  AudioInputProc)
//   CAudioFileRecorderEncoder.cpp  EncodeThreadProc, AudioEncodeProc,
//                                  CheckSilence, IsPcm16Silence,
//                                  IsFloat32Silence
//   CAudioFileRecorderFiles.cpp    CreateFile, CloseFile
//
// Threads. Start, Stop, ConfigureAU and the destructor run on the control
// thread (the host's), one at a time. AudioInputProc runs on the unit's IO
// thread. AudioEncodeProc, CheckSilence, CreateFile and CloseFile run on the
// encoder thread. Start prepares everything the other two threads read
// before it creates the thread and starts the unit; Stop stops the unit
// (after which the callback does not run) and joins the thread before it
// releases anything. Between the two, the callback and the encoder share the
// queue under mQueueMutex and the stop flag mInputUnit (atomic).
#ifndef KESTO_CAPTURE_CAUDIOFILERECORDER_H
#define KESTO_CAPTURE_CAUDIOFILERECORDER_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <AudioUnit/AudioUnit.h>
#include <mach/mach.h>

#include "capture/CycleDataQueue.h"
#include "files/AUFileTypes.h"
#include "files/tovanAudioFile.h"
#include "log/MyLogObject.h"
#include "recorder/kesto.h"

// Statuses of Start besides those of the unit and the thread creation.
enum {
    kCaptureErrBusy = kAudioDevErrBusy,          // a capture is already running
    kCaptureErrParam = kAudioDevErrParam,        // no record, or a record without a callback
    kCaptureErrFileType = kAudioDevErrParam,     // szFileExt names no known file type
    kCaptureErrNoMemory = 12,                    // ENOMEM: a capture buffer or the queue
    // The device reports an IO buffer of 0 frames: nothing to cut blocks of.
    kCaptureErrNoFrames = kAudioUnitErr_InvalidPropertyValue
};

// The capture callback registered with the unit. Real-time. A null
// reference returns 0; otherwise AudioInputProc of the object.
OSStatus MyAudioInputProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                          const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                          AudioBufferList* ioData);
// The encoder thread's function; the argument is the CAudioFileRecorder.
// Returns null; no exception leaves it.
void* EncodeThreadProc(void* inRefCon);

class CAudioFileRecorder : public CMyLogObject {
public:
    // Control thread; not real-time. Touches no device.
    CAudioFileRecorder();
    // Control thread, after Stop; not real-time. A capture still running is
    // stopped as Stop does; then the queue and the two writers go.
    ~CAudioFileRecorder();
    CAudioFileRecorder(const CAudioFileRecorder&) = delete;
    CAudioFileRecorder& operator=(const CAudioFileRecorder&) = delete;

    // Control thread; not real-time. Captures `deviceID` into files as the
    // record says. The record must stay in place and unchanged until Stop.
    // Results: 0; -6 when a capture runs already; -5 for a null record or
    // callback, or when szFileExt names no known file type; a status of
    // ConfigureAU; kCaptureErrNoFrames for a device buffer of 0 frames; 12
    // (ENOMEM) when a buffer could not be allocated; the error number of the
    // thread creation; the status of starting the unit. After a failure nothing of this start is
    // left (the unit is closed) and Stop returns -1.
    int Start(tagAudioDevRecorderParam* param, unsigned long deviceID);
    // Control thread; not real-time. Stops the unit, lets the encoder finish
    // (it writes every block captured before the stop, those still queued
    // included, and closes the open file, with its events, before this
    // returns), and releases everything Start made, the unit included.
    // Results: -1 when no capture runs; else the status of stopping the unit.
    int Stop();
    // Control thread (from Start); not real-time. Opens the input unit into mInputUnit and
    // configures it for `deviceID`; logs each failure.
    // Results: 0, the open error widened, or the status of the failing step.
    int ConfigureAU(unsigned long deviceID);

    // IO thread, real-time: no allocation; takes only mQueueMutex, around
    // Overflow and Push; logs and calls the host only outside it.
    // Renders the cycle behind the frames still waiting for a block and
    // pushes every block that is complete: a short cycle waits for the
    // next, a long one gives several blocks. Once the encoder has ended on
    // an error, cycles are dropped unrendered and unlogged.
    // Results: 0; the render status; kAudioUnitErr_TooManyFramesToProcess
    // for a cycle larger than mMaxCycleFrames (skipped).
    OSStatus AudioInputProc(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                            UInt32 inBusNumber, UInt32 inNumberFrames);

    // Encoder thread; not real-time. The encoder loop: each wake-up takes
    // every block queued by then; after the stop, the rest of the queue.
    // Results: 0 after a stop; the status
    // of CreateFile or of the failed write that ended it.
    int AudioEncodeProc();
    // Encoder thread; not real-time (it opens and closes files). The silence
    // test of one block, which opens and closes the recording files. Results: 0, or the status of a failed CreateFile.
    int CheckSilence(void* block, uint32_t threshold, uint64_t& silenceCount, bool& inSilence);
    // Control thread, no capture starting meanwhile; not real-time. The
    // silence rule of the next Start (a running capture keeps its own):
    // kAudioDevSilenceFirstSamples, or kAudioDevSilenceBlockPeak with its
    // level in dBFS. Results: 0; kCaptureErrParam for an unknown rule or a
    // level outside -120..0 or NaN (the rule stays).
    int SetSilenceRule(int32_t rule, double levelDbfs);
    // Any thread, real-time safe. True when each of the `count` samples lies
    // in -10..10 (a count of 0 or less: true).
    static bool IsPcm16Silence(const short* samples, int count);
    // Any thread, real-time safe. True when the largest magnitude of the
    // `count` samples lies below `peakLimit` (on the 16-bit scale; a count
    // of 0 or less: true).
    static bool IsPcm16PeakBelow(const short* samples, int count, double peakLimit);
    // Any thread, real-time safe. True when each of the `count` samples lies
    // in -0.001..0.001 (NaN passes; a count of 0 or less: true).
    static bool IsFloat32Silence(const float* samples, int count);

    // Encoder thread; not real-time. Opens the recording file (and the sample WAV when due)
    // for a new stretch of sound; event 0 on success. Results: 0, the status
    // of the format service (M4A), or the status of creating the file.
    int CreateFile();
    // Encoder thread; not real-time. Closes and deletes the open sample WAV,
    // if any; no event. A sample that failed a write or whose recording file
    // closed early goes this way.
    void DropSampleFile();
    // Encoder thread; not real-time. Drops an open sample WAV (closed and deleted), finishes
    // the recording file and raises event 1. Result: 0.
    int CloseFile();

    tagAudioDevRecorderParam* mRecorderParam;
    // The open unit, null when none. Also the encoder's stop flag: Stop clears
    // it (release) once the unit has stopped, then signals mDataSemaphore; the
    // encoder reads it (acquire) at the top of every turn.
    std::atomic<AudioUnit> mInputUnit;
    AudioStreamBasicDescription mCaptureFormat;
    UInt32 mDeviceChannels;
    // Frames of one block: the device's IO buffer size at the start. Fixed
    // for the recording, while the device may change its buffer size.
    UInt32 mBufferSizeFrames;
    // The most frames one cycle may bring: the unit's maximum frames per
    // slice (at least mBufferSizeFrames). Set by Start.
    UInt32 mMaxCycleFrames;
    // The encoder has ended on an error (-7, -8, an unexpected one) while
    // the unit still runs: nothing pops the queue any more. Written by the
    // encoder thread before it raises the error, cleared by Start before
    // the thread exists; the callback then drops its cycles without a word
    // (the host has the error event and its line) instead of logging an
    // overflow for every block until the stop.
    std::atomic<bool> mEncoderEnded;
    // Frames at the start of the capture buffer that wait for the rest of
    // their block. IO thread only while the unit runs; Start clears it.
    UInt32 mPendingFrames;
    // The IO thread renders here: room for a block less one frame waiting
    // plus the largest cycle. Owned by this object.
    AudioBufferList mCaptureBufferList;
    AudioBufferList mEncodeBufferList;   // encoder pops here; allocated by Start, released by Stop
    pthread_t mEncodeThread;
    CTovanExtAudioFile mRecordFile;
    CTovanExtAudioFile mSampleFile;
    enum_tagFileType mOutputFileType;
    // The silence rule: the next Start's (mNext..., control thread) and the
    // running capture's (copied by Start before the encoder exists; the
    // encoder only reads it). The limit is the block-peak rule's level on
    // the 16-bit scale: 32768 x 10^(dBFS / 20).
    int32_t mNextSilenceRule;
    double mNextSilencePeakLimit;
    int32_t mSilenceRule;
    double mSilencePeakLimit;
    CycleDataQueue mQueue;
    // The queue holds storage for this capture. Set by Start before the unit
    // starts, cleared by Stop after it stopped; the callback pushes only when
    // it is set.
    bool mQueueAllocated;
    pthread_mutex_t mQueueMutex;
    semaphore_t mDataSemaphore;

    // A copy of a writer's path, taken before the close releases it; on the
    // stack, so that an event costs no allocation.
    struct PathCopy {
        explicit PathCopy(const char* path);
        char text[4096];
    };

private:
    // Encoder thread. Logs at level 2 "<context> \"<path>\": <reason>", the
    // reason being the system's text for `sysErrno`, or the status when the
    // failure has no error number.
    void LogFileFailure(const char* context, const char* path, int sysErrno, int status);

    // What the current Start has made, so that a failed Start and Stop
    // release exactly that. Control thread only.
    bool mSyncCreated;
    bool mThreadCreated;

    // Control thread. Releases everything a Start made, in reverse order:
    // unit, encoder thread, buffers, queue, mutex and semaphore. Returns the
    // status of stopping the unit (0 when none ran).
    int ReleaseCapture();
};

#endif
