// AudioThruEngine: plays the sound arriving at one device's input through to
// another device's output at an adjustable gain. InputIOProc, on the input
// device's IO thread, stores each input block in a time-indexed ring under
// its input sample time; OutputIOProc, on the output device's IO thread,
// fetches the frames that lie the thru offset (mInToOutSampleOffset) before
// the output sample time and adds them, times the gain, to the output
// buffers. The two devices keep their own clocks: the engine relates their
// sample times once per start (the measuring cycle), and again after either
// clock restarts or jumps and when the read position has drifted out of
// the ring, or when a device's cycles grow beyond the buffer size the
// offset counts (another application changed it).
//
// From each measuring cycle on, the engine keeps the read position the
// same distance (the lag) behind the input's newest frame, where the input
// stands at the output cycle's host time (its latest cycle's sample time
// plus the host time since, at its nominal rate). The lag kept is the
// offset's latency plus how far the input had come since its latest cycle
// began, at most one input cycle (an input that has stopped delivering
// counts one cycle, so its late frames are found too far behind); measured
// again with the same cycles, it stays the least measured since the start.
// - A lag more than two cycles (the larger device's) beyond the one kept,
//   steady within one cycle for four output cycles, is input left waiting
//   by a stall of a device, the server or a thread: the frames it lies
//   behind are dropped at once (the read position jumps forward to the
//   lag kept), rather than played late for good.
// - A lag that drifts away from the one kept (the two clocks' crystals
//   differ) is pulled back by playing the input at a rate a little off
//   1:1 (a variable-rate resampler, libsoxr), adapted slowly (a PI loop on
//   the smoothed lag error, at most 2000 ppm off). The resampler takes
//   over once the smoothed error has stayed 8 frames or more, on one side,
//   for 400 cycles (a drift, not the passing error of late cycles) and has
//   grown no faster than 2000 ppm since the measuring cycle; until then,
//   and whenever the clocks drift faster (no crystal does), the input
//   plays frame for frame. Once it has taken over it plays until the
//   engine stops; frames the ring does not hold reach it as silence (and
//   count as not played: they play once the input delivers them).
// The lag rules need host times (ns) in both devices' time stamps; without
// them the input plays at the fixed offset alone.
// Whatever relates the clocks again, no input frame plays twice: frames
// before the newest one played play as silence (until the input's clock
// starts again). The one exception is the cycle after a fetch that failed,
// which plays the last frames fetched once more.
//
// Sample format: the ring holds input frames as opaque bytes; the mixing
// reads the work buffer and writes the output buffers as 32-bit float
// samples, interleaved per buffer.
//
// Threads:
// - control: the constructor, the destructor and every public operation
//   except the IO procedures run on one control thread at a time (the host's
//   thread, or the platform's notification thread when the recorder
//   re-targets play-through); the owner serialises them. SetVolume,
//   GetVolume and reading mRunning may run while the IO procedures run.
// - InputIOProc: the input device's IO thread. OutputIOProc: the output
//   device's IO thread. They run at the same time as each other and as
//   SetVolume/GetVolume, and never allocate, lock, wait, log or call the host.
// Real-time: only the two IO procedures (and SetVolume/GetVolume, which are
// one atomic access each); everything else calls the platform.
// Results: Start and SetDevices return nothing (failures are log lines);
// Stop answers whether the engine was running; SetVolume always 0.
#ifndef KESTO_PLAYTHRU_AUDIOTHRUENGINE_H
#define KESTO_PLAYTHRU_AUDIOTHRUENGINE_H

#include <atomic>

#include <CoreAudio/CoreAudio.h>
#include <soxr.h>

#include "log/MyLogObject.h"
#include "playthru/AudioDevice.h"
#include "playthru/AudioRingBuffer.h"
#include "recorder/kesto.h"

enum IOProcState { kIOProcOff = 0, kIOProcStarting = 1, kIOProcRunning = 2 };

class AudioThruEngine : public CMyLogObject {
public:
    enum { kChannelMapSize = 16 };

    // Gain 0.7, no devices, a ring of 4 bytes per frame and 88200 frames.
    AudioThruEngine();
    // SetDevices(0, 0) (which stops the engine and logs the device reset).
    ~AudioThruEngine();
    AudioThruEngine(const AudioThruEngine&) = delete;
    AudioThruEngine& operator=(const AudioThruEngine&) = delete;

    // Takes the record's callback and user data as the log sink; nothing else
    // of the record is used.
    void SetParam(tagAudioDevRecorderParam param);
    // Stops the engine and wraps the two devices (input direction of
    // `input`, output direction of `output`), logging the ids and each
    // failed Init. Does not start.
    void SetDevices(AudioDeviceID input, AudioDeviceID output);
    // Starts play-through. Does nothing while running or when either device
    // id is 0. When the rates differ, sets the input device to the output's
    // rate; when that fails (or the device keeps its rate) logs the mismatch
    // and stays stopped. Failed registrations and starts are logged; the
    // engine then still counts as running.
    void Start();
    // Stops and removes the procedures and releases the work buffer: true
    // when the engine was running; false, with no platform call, otherwise.
    bool Stop();
    // Gain for every sample played through, as given (no range check); used
    // from the next output cycle on. Any thread; always 0.
    int32_t SetVolume(Float32 gain);
    // Any thread.
    Float32 GetVolume() const;
    // Stop, wrap `device` as the input, apply mBufferSize, clear the ring, Start.
    void SetInputDevice(AudioDeviceID device);
    // Stop, wrap `device` as the output, apply mBufferSize, Start.
    void SetOutputDevice(AudioDeviceID device);
    // Stop, set both devices' buffer sizes, and Start again when it was running.
    void SetBufferSize(UInt32 frames);
    // Extra delay in frames; recomputes the thru offset when running.
    void SetExtraLatency(SInt32 frames);
    // Channels of the output device's output direction; 0 without a device.
    UInt32 GetOutputNchnls();

    // The platform's IO procedures; the client data is the engine. Always 0.
    static OSStatus InputIOProc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                void* inClientData);
    static OSStatus OutputIOProc(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                 const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                 AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                 void* inClientData);

    // The frames fetched from the ring for one output cycle: room for the
    // larger of the output's and the input's IO buffer, and for cycles that
    // grow while the devices play. Created zero-filled by Start and released
    // by Stop (control, while the procedures are stopped); used only by the
    // output thread in between.
    UInt8* mWorkBuffer;
    // Written by control (SetDevices and the Set...Device operations) while
    // stopped; read by both IO threads (formats, buffer sizes, safety offsets).
    AudioDevice mInputDevice;
    AudioDevice mOutputDevice;
    // Written by control (Start sets it before the procedures start, Stop
    // clears it before they stop); read by the owner and the output thread.
    std::atomic<bool> mRunning;
    // Written by control (SetVolume); read by the output thread every cycle.
    std::atomic<Float32> mVolume;
    // Written by control while stopped (Start, Stop) and by the input thread.
    std::atomic<int> mInputProcState;
    // Written by control while stopped, by the input thread (off -> starting)
    // and by the output thread (starting -> running); read by the output thread.
    std::atomic<int> mOutputProcState;
    // Written by the input thread every cycle; read by the output thread when it measures.
    std::atomic<Float64> mLastInputSampleTime;
    // Written by the output thread when it measures; read by control (SetExtraLatency).
    std::atomic<Float64> mSampleTimeDelta;
    // Control only.
    UInt32 mBufferSize;
    // Written by control; read by the output thread when it measures.
    std::atomic<SInt32> mExtraLatencyFrames;
    // Written by the output thread when it measures and by control
    // (SetExtraLatency); read by the output thread every cycle.
    std::atomic<Float64> mInToOutSampleOffset;
    // Allocated and cleared by control while stopped; Store from the input
    // thread, Fetch from the output thread (see AudioRingBuffer).
    AudioRingBuffer mInputBuffer;
    // Output channel of each input channel; constant.
    UInt32 mChannelMap[kChannelMapSize];
    // Written by the output thread, read by anyone (tests, benchmarks):
    // the rate at which the output plays the input (input frames per
    // output frame; 1 while it plays frame for frame), and the stretches
    // of input dropped after a stall and their frames, since the start.
    std::atomic<Float64> mRateRatio;
    std::atomic<UInt32> mDroppedStretches;
    std::atomic<UInt64> mDroppedFrames;
    // Control only: the registrations made by Start (null: none).
    AudioDeviceIOProcID mInputIOProcID;
    AudioDeviceIOProcID mOutputIOProcID;

private:
    // Set by Start (control, before the procedures start); read by the output thread.
    UInt32 mWorkFrames;       // frames in mWorkBuffer
    UInt32 mCycleFrames;      // frames an output cycle fetches at least (as far as its buffers hold them)
    UInt32 mWorkStride;       // 32-bit samples per work-buffer frame
    UInt32 mMixChannels;      // input channels mixed: within the frame, the map and the format
    bool mIdentityMap;        // each input channel mixed goes to the output channel of its number
    SInt64 mJumpFrames;       // a sample-time step this large is a clock that jumped (the ring's capacity)
    // Written by the input thread when its sample time goes back or jumps;
    // acquired by the output thread, which then measures again.
    std::atomic<UInt32> mInputRestarts;
    // Written by the input thread every cycle after its first: the step of
    // its sample time (the device's cycle length) when its buffer holds
    // that many frames (a longer step skipped cycles); read by the output
    // thread when it measures. Reset by Start before the procedures start.
    std::atomic<UInt32> mInputCycleFrames;
    // The two buffer sizes the thru offset counts: set by Start (the sizes
    // the devices reported), then by the output thread when it measures
    // (larger when the devices' cycles grew); read wherever the offset is
    // computed (the output thread, or control in SetExtraLatency).
    std::atomic<UInt32> mLatencyInputFrames;
    std::atomic<UInt32> mLatencyOutputFrames;
    // The latest input cycle's host time (ns; valid only with the flag),
    // written with mLastInputSampleTime as one pair under this count (odd
    // while the input thread writes).
    std::atomic<UInt32> mInputStampCount;
    std::atomic<UInt64> mLastInputHostTime;
    std::atomic<bool> mInputHostValid;
    // Set by Start (control, before the procedures start); used by the
    // output thread: the input's frames per ns of host time, and the
    // resampler with the input frames it is handed (kFeedFrames), both
    // made by Start and released by Stop (null: play frame for frame).
    Float64 mInputFramesPerNs;
    soxr_t mResampler;
    UInt8* mFeedBuffer;
    // Output thread only (reset by Start before the procedures start).
    bool mLagKnown;          // the measuring cycle had host times
    bool mLagSeen;           // a lag was measured since the start
    Float64 mLagTarget;      // the lag kept, less the extra latency
    Float64 mLagLatency;     // the offset's latency it was measured with, less the extra latency
    Float64 mLagError;       // smoothed lag less its target, frames
    UInt32 mExcessCycles;    // cycles in a row with the lag beyond the drop threshold
    Float64 mExcessLeast;    // their least and most excess
    Float64 mExcessMost;
    Float64 mFramesSinceMeasure;
    bool mAdapting;          // the resampler plays
    Float64 mRateIntegral;
    Float64 mReadFrame;      // adapting: the input frame the next output frame plays
    SInt64 mFeedFrame;       // adapting: the next input frame handed to the resampler
    bool mResync;            // adapting: the read position moved; the next cycle feeds from there
    bool mFeedMissed;        // adapting: a frame handed over this cycle was not in the ring
    bool mFeedAhead;         // adapting: and it lay beyond the newest input
    UInt32 mDriftCycles;     // cycles in a row with the smoothed error at kEngageFrames or more, of one sign
    bool mDriftUp;           // that sign: the lag too long
    SInt64 mPlayedEnd;       // one past the newest input frame played (kNothingPlayed: none since the input's clock began)
    UInt32 mSeenInputRestarts;
    Float64 mLastOutputSampleTime;
    bool mOutputTimeSeen;
    // The step of the output's sample time at its latest cycle, when the
    // cycle's buffers hold that many frames (a longer step is a clock that
    // skipped cycles, not a longer cycle); 0 before the second cycle.
    UInt32 mOutputCycleFrames;
    bool mFetchedSinceMeasure;  // a fetch copied frames since the last measuring cycle
    UInt32 mFailedFetches;      // fetches in a row that copied nothing, after one that did

    // Rereads both formats: 0 when the rates agree; else sets the input
    // device to the output's rate, logs the attempt and returns its status.
    OSStatus MatchSampleRate();
    // mInToOutSampleOffset = both devices' safety offsets and buffer sizes +
    // the extra latency + mSampleTimeDelta while running; 0 otherwise.
    void ComputeThruOffset();
    // Output thread: relates the output's sample time to the input's, and
    // (with host times) measures the lag the engine keeps from then on.
    void Measure(const AudioTimeStamp& outputTime);
    // Output thread: Measure, and silence in the work buffer.
    void Remeasure(const AudioTimeStamp& outputTime);
    // Output thread: the lag rules for one cycle that reads from `readFrame`
    // on and plays `frames`; may move the read position (a drop) and the
    // rate. Answers the read position to use.
    Float64 KeepLag(const AudioTimeStamp& outputTime, Float64 readFrame, UInt32 frames);
    // Output thread: counts a fetch that copied nothing; relates the clocks
    // again (true) after too many in a row.
    bool NoteFetch(bool copied, bool ahead, const AudioTimeStamp& outputTime);
    // Output thread: plays the cycle through the resampler.
    OSStatus PlayResampled(AudioBufferList* output, const AudioTimeStamp& outputTime, UInt32 frames);
    // Output thread: the resampler's source (soxr's input function).
    static size_t Feed(void* engine, soxr_in_t* data, size_t requested);
    // Control: releases the resampler and its buffer.
    void ReleaseResampler();
    // Output thread: adds the first `workFrames` frames of the work buffer,
    // times the gain, to the output buffers.
    void Mix(AudioBufferList* output, UInt32 workFrames) const;
};

#endif
