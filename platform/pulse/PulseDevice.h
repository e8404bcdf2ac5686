// One device of the sound-server backend: a sink (output only), a source
// that is not a monitor (input only), or the loopback device (a null sink
// and its monitor, both directions). The shared device model (HalDevice)
// answers the property questions from what the server last reported and
// keeps the IO procedure slots; this class runs the device's server
// streams and its IO cycles on an IO thread of its own.
//
// IO: while the device runs it has one server stream per direction at the
// device's rate, 32-bit float interleaved, with the device's channel map.
// The server's callbacks move sound between those streams and two lock-free
// rings (PulseRing) and post the IO thread's semaphore; the IO thread cuts
// fixed cycles of N frames (the buffer frame size) from them: a device with
// input runs a cycle when N frames have arrived, at most one per N frames of
// the device's rate on the monotonic clock (a source that hands over
// seconds at once is given out at its pace; a cycle costs the IO thread one
// wake-up, the callback's or its own timer's); an output-only device runs
// one whenever the server asks for more than its ring holds, and the
// server's thread then writes all the ring holds. A cycle reads only
// atomics and buffers allocated when the device first started running,
// takes no lock and allocates nothing.
//
// Threads: Update and the stream operations with the world's lock held (the
// server's main-loop lock), on control threads or on the server's thread;
// the cycles on the IO thread; the model's operations as HalDevice.h says.
// Real-time: the IO thread's cycle (and the model's, see HalDevice.h).
// Results: platform statuses, as the simulated devices answer them.
#ifndef PLATFORM_PULSE_PULSEDEVICE_H
#define PLATFORM_PULSE_PULSEDEVICE_H

#include <semaphore.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include <CoreAudio/CoreAudio.h>

#include "hal/HalDevice.h"
#include "pulse/PulseRing.h"

// What the server reports about a device.
struct PulseDeviceInfo {
    std::string mName;                           // the description, UTF-8
    std::string mSinkName;                       // output side; empty without one
    std::string mSourceName;                     // input side; empty without one
    uint32_t mSinkIndex = PA_INVALID_INDEX;
    uint32_t mSourceIndex = PA_INVALID_INDEX;
    pa_channel_map mOutputMap{};                 // channels: 0 without output
    pa_channel_map mInputMap{};                  // channels: 0 without input
    uint32_t mRate = 48000;                      // the server's own rate of the device
    bool mOutputMute = false;
    bool mInputMute = false;
    std::vector<std::string> mPorts;             // the sink's ports
    std::string mActivePort;
    std::string mPreviousOutput;                 // loopback: the output to give back
    uint32_t mModule = PA_INVALID_INDEX;         // the module that made the sink (loopback)
};

class PulseDevice : public HalDevice, public std::enable_shared_from_this<PulseDevice> {
public:
    static constexpr UInt32 kDefaultBufferFrames = 512;

    // Called on the server's thread (world lock held) when the server ended
    // one of the device's streams by itself: the world reads its lists again
    // and then calls TakeEndedStreams if the device is still listed. Answers
    // the serial number of the first reading that began after the end.
    typedef unsigned long (*StreamEndedProc)(void* client);

    // Stream ids are id + 1 (input) and id + 2 (output).
    static std::shared_ptr<PulseDevice> Make(AudioObjectID id, const PulseDeviceInfo& info, pa_threaded_mainloop* loop,
                                             StreamEndedProc ended = nullptr, void* endedClient = nullptr);
    ~PulseDevice() override;

    bool IsLoopback() const { return HasInput() && HasOutput(); }
    const PulseDeviceInfo& Info() const { return mInfo; }
    // A port's data-source id: a hash of its name, never 0.
    static UInt32 PortID(const std::string& port);

    // Takes the server's latest report; appends the addresses that changed
    // (world lock held).
    void Update(const PulseDeviceInfo& info, std::vector<AudioObjectPropertyAddress>* changed);

    // ---- Streams (world lock held) --------------------------------------
    // Opens the streams when the device runs and has none, closes them when
    // it does not run; `reopen` closes open streams first (a new rate).
    // Answers kAudioHardwareUnspecifiedError when the server refuses a stream.
    OSStatus Reconcile(pa_context* context, pa_threaded_mainloop* loop, bool reopen = false);
    // The server lost the device (or the connection): no cycle calls a
    // procedure any more and the IO thread ends.
    void Gone();
    // The device is still listed after the server ended a stream of it
    // (world lock, any thread): an ended record stream loses the run's input
    // from then on, so the run is lost (IsRunLost; the is-alive address is
    // appended); an ended playback stream loses no recorded sound and is
    // made again at once. Both say so on stderr.
    // `reading`: the serial number of the reading that lists the device (a
    // reading begun before the end may still list a device that has gone).
    void TakeEndedStreams(unsigned long reading, std::vector<AudioObjectPropertyAddress>* changed);

private:
    PulseDevice() = default;

    UInt32 SafetyOffset(AudioObjectPropertyScope scope) const override;
    void OnStartRunning() override;
    void OnStarted() override;
    void CloseStreams();
    // `sinkLatency`: the sink's configured latency before this stream (an
    // output-only device's; 0 when unknown). Kept for a stream made again
    // on the server's thread, which cannot wait to ask.
    bool OpenPlayback(pa_context* context, pa_usec_t sinkLatency);
    // The sink's configured latency as the server reports it now; waits for
    // the answer (world lock held, not on the server's thread). 0 if none.
    pa_usec_t SinkLatencyNow(pa_context* context, pa_threaded_mainloop* loop) const;
    void Kick();
    void Wake();

    // Server callbacks (server thread, world lock held by the main loop).
    static void OnStreamState(pa_stream* stream, void* userdata);
    static void OnRead(pa_stream* stream, size_t bytes, void* userdata);
    static void OnWrite(pa_stream* stream, size_t bytes, void* userdata);
    static void OnKick(pa_mainloop_api* api, pa_io_event* event, int fd, pa_io_event_flags_t flags,
                       void* userdata);
    void FeedPlayback();

    // IO thread.
    enum CycleResult { kCycleRan, kCycleIdle, kCycleEarly };
    void IoThreadMain();
    CycleResult RunCycle(UInt64* due);

    // World lock.
    PulseDeviceInfo mInfo;
    pa_threaded_mainloop* mLoop = nullptr;
    pa_stream* mRecord = nullptr;
    pa_stream* mPlayback = nullptr;
    pa_context* mContext = nullptr;           // the connection the streams were made on
    pa_io_event* mKickEvent = nullptr;
    bool mThreadStarted = false;
    bool mOpening = false;                    // Reconcile waits for its streams: it handles their failure
    StreamEndedProc mEndedProc = nullptr;
    void* mEndedClient = nullptr;
    // The server ended these streams by itself (kEnded* bits) and why (a
    // libpulse error code).
    enum { kEndedRecord = 1, kEndedPlayback = 2 };
    unsigned mEnded = 0;
    pa_usec_t mSinkLatency = 0;               // the last OpenPlayback's
    int mEndedError = 0;
    unsigned long mEndedReading = 0;          // the first reading that tells whether the device stays

    // Both streams are ready (written on the server's thread).
    std::atomic<bool> mStreamsLive{false};
    // Frames the playback stream wants beyond what was written (written on
    // the server's thread, read by the IO thread).
    std::atomic<UInt32> mOutputDemand{0};
    std::atomic<bool> mIoExit{false};
    // When the next input cycle is due (monotonic ns; written by the IO
    // thread, read by the record stream's callback).
    std::atomic<UInt64> mDueNs{0};
    // A loopback's procedures have played sound to it (set by the IO thread,
    // read by the server's thread, which then opens its playback stream).
    std::atomic<bool> mOutputUsed{false};
    // Where in the input ring the frames of the streams open now begin
    // (written on the server's thread when streams close, read by the IO
    // thread at a fresh start): what lies before it is a past run's.
    std::atomic<uint32_t> mInputFreshFrom{0};

    // Between the server's thread and the IO thread.
    PulseRing mInputRing;     // producer: the record stream; consumer: the IO thread
    PulseRing mOutputRing;    // producer: the IO thread; consumer: the playback stream
    sem_t mWake;              // posted by the server's callbacks and control calls
    int mKickFd = -1;         // eventfd: the IO thread tells the server's thread that output is ready

    // Owned by the IO thread.
    Float64 mSampleTime = 0;
    std::vector<float> mInputData;
    std::vector<float> mOutputData;
    std::vector<float> mMix;
};

#endif
