// One device of the native PipeWire backend: a graph node of class
// Audio/Sink (output only), Audio/Source (input only) or Audio/Duplex (both),
// or the loopback device, a virtual sink that this process owns (both
// directions: what applications play into it is its input). It answers the
// hardware layer's property questions from what the graph last reported,
// keeps the IO procedure slots, and runs the IO cycles inside the graph.
//
// The properties, the IO procedure slots and the cycle's bracket are the
// shared device model's (HalDevice); this class adds the graph's streams.
//
// IO: while the device runs it has one stream of ours per direction in the
// graph, 32-bit float interleaved at the device's rate and channel count,
// with the buffer frame size asked for as the node's latency. The streams'
// process callbacks run in the graph's data thread (PW_STREAM_FLAG_RT_PROCESS)
// and run the cycles there, with nothing between the graph and the
// procedures: input is cut into cycles of N frames (the buffer frame size)
// as it comes, whatever the graph's quantum; an output-only device runs as
// many cycles as the graph asks frames for, keeping what is left for the
// next; the loopback's output (a procedure that plays to it) goes to a
// stream of ours into its own node. A cycle reads only atomics and buffers
// made when the device first ran, takes no lock and allocates nothing.
//
// Threads: as HalDevice.h says for the model's operations; the stream
// operations with the world's lock held (the thread loop's lock), on
// control threads or on the loop's thread; the process callbacks on the
// data thread.
// Real-time: the process callbacks and their cycles.
// Results: platform statuses, as HalDevice.h says.
#ifndef PLATFORM_PIPEWIRE_PIPEWIREDEVICE_H
#define PLATFORM_PIPEWIRE_PIPEWIREDEVICE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>

#include <CoreAudio/CoreAudio.h>

#include "hal/HalDevice.h"
#include "pulse/PulseRing.h"

// What the graph reports about a node.
struct PipeWireNodeInfo {
    uint32_t mNode = SPA_ID_INVALID;     // the node's global id
    std::string mSerial;                 // object.serial: what streams target
    std::string mNodeName;               // node.name
    std::string mName;                   // node.description, made valid UTF-8
    UInt32 mInputChannels = 0;
    UInt32 mOutputChannels = 0;
    uint32_t mRate = 48000;
    bool mMute = false;                  // the node's Props
};

class PipeWireDevice : public HalDevice, public std::enable_shared_from_this<PipeWireDevice> {
public:
    static constexpr UInt32 kDefaultBufferFrames = 512;

    // Stream ids are id + 1 (input) and id + 2 (output). `loopback`: the
    // device of this process's own virtual sink (MakeLoopbackSink).
    // `ended` is called (loop thread, world lock held) when the graph ends
    // a stream of the device's that this process did not close; the world
    // then lets TakeEndedStreams decide, once the graph's news before that
    // moment (the node itself gone) have come.
    using StreamEndedProc = void (*)(void* client);
    static std::shared_ptr<PipeWireDevice> Make(AudioObjectID id, const PipeWireNodeInfo& info,
                                                pw_thread_loop* loop, pw_core* core, bool loopback,
                                                StreamEndedProc ended, void* endedClient);
    ~PipeWireDevice() override;

    bool IsLoopback() const { return mLoopback; }
    const PipeWireNodeInfo& Info() const { return mInfo; }

    // Takes the graph's latest report; appends the addresses that changed
    // (world lock held).
    void Update(const PipeWireNodeInfo& info, std::vector<AudioObjectPropertyAddress>* changed);
    // The loopback's mute is its own sink's control (both scopes); false
    // when refused.
    bool SetLoopbackMute(bool mute);

    // ---- Streams (world lock held) --------------------------------------
    // The loopback's own node: a virtual sink whose input is what
    // applications play into it. Made once, at the connection; it goes
    // with the connection (and with the process, however it ends).
    OSStatus MakeLoopbackSink(const std::string& nodeName, const char* description);
    // The node id of the loopback's sink once the graph has made it.
    uint32_t LoopbackNode() const;
    // Opens the streams when the device runs and has none, closes them when
    // it does not run; `reopen` closes open streams first (a new rate).
    // Answers kAudioHardwareUnspecifiedError when the graph refuses a stream.
    OSStatus Reconcile(bool reopen = false);
    // The graph lost the node (or the connection): no cycle calls a
    // procedure any more. Release then destroys the streams (not from
    // inside the core's own error event).
    void Gone();
    void Release();
    // A stream the graph ended while the device still runs: a capture
    // stream loses the run (the device tells it is not alive: a new stream
    // would leave a gap in the recording); a playback stream is made again.
    // Appends the addresses that changed (world lock held).
    void TakeEndedStreams(std::vector<AudioObjectPropertyAddress>* changed);

private:
    PipeWireDevice() = default;
    // A stream of ours and its listener.
    struct Stream {
        pw_stream* mStream = nullptr;
        spa_hook mListener{};
    };

    UInt32 SafetyOffset(AudioObjectPropertyScope scope) const override;
    void OnStartRunning() override;
    void CloseStreams();
    OSStatus OpenStream(Stream* stream, bool input, const std::string& target, bool loopbackSink,
                        const std::string& nodeName, const char* description);
    void CloseStream(Stream* stream);
    std::string Latency() const;

    // Loop thread: a loopback's procedures played sound to it.
    static int OnOutputWanted(spa_loop* loop, bool async, uint32_t seq, const void* data, size_t size,
                              void* userData);

    // Loop thread: a stream's state (ended from outside: error, unconnected).
    static void OnInputState(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void OnOutputState(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    void StreamStateChanged(unsigned which, pw_stream_state old, pw_stream_state state, const char* error);

    // Data thread.
    static void OnInputProcess(void* data);
    static void OnOutputProcess(void* data);
    static void OnLoopbackOutputProcess(void* data);
    // Fills the output stream's next buffer: by running the device's cycles
    // (`runCycles`), or from what the loopback's cycles left in the ring.
    void PlayOutput(bool runCycles);
    void TakeInput(const float* frames, UInt32 count);
    // `framesAfterGraphCycle`: where the cycle's first frame lies from the
    // graph cycle's time (input: before it, negative; output: after it).
    void RunCycle(const float* input, SInt64 framesAfterGraphCycle);
    void MarkGraphCycle(pw_stream* stream);
    void BeginCycles();

    // Fixed at creation.
    bool mLoopback = false;
    pw_thread_loop* mLoop = nullptr;
    pw_core* mCore = nullptr;

    StreamEndedProc mEndedProc = nullptr;
    void* mEndedClient = nullptr;

    // World lock.
    enum { kEndedInput = 1, kEndedOutput = 2 };
    unsigned mEnded = 0;      // streams the graph ended, not yet taken
    std::string mEndedWhy;    // the graph's reason for the latest
    PipeWireNodeInfo mInfo;
    Stream mInput;            // the loopback's sink, or a capture stream on the node
    Stream mOutput;           // playback into the node
    bool mBuffersMade = false;

    // A loopback's procedures have played sound to it (set by the data
    // thread; the loop's thread then opens the stream into the node).
    std::atomic<bool> mOutputUsed{false};

    // Data thread only (made before the first cycle can see the device run).
    Float64 mSampleTime = 0;
    UInt64 mGraphCycleNs = 0;      // the current graph cycle's time (MarkGraphCycle)
    std::vector<float> mPending;   // input frames waiting for their cycle
    UInt32 mPendingFrames = 0;
    std::vector<float> mOutputData;
    std::vector<float> mMix;
    // Output made by cycles and not yet taken by the graph: an output-only
    // device's carry between the graph's quanta (producer and consumer the
    // data thread), the loopback's frames for its output stream.
    PulseRing mOutputRing;
};

#endif
