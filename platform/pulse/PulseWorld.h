// The sound-server backend of the hardware layer: one connection to the
// server (PulseAudio, or PipeWire's PulseAudio server) through libpulse's
// threaded main loop, the device list made from the server's sinks and
// sources, the default devices, and the listeners.
//
// Locking: the main loop's lock is the backend's lock. Every operation takes
// it for the control state and releases it before it waits for an IO cycle
// or calls client code; the server's callbacks run with it held on the
// server's thread. IO cycles never take it (see PulseDevice.h). Listeners
// run on the backend's notification thread, never inside a server callback,
// so a listener may call any platform function.
//
// The device list follows the server: each change the server announces
// (subscription) makes the backend read the sinks, sources and defaults
// again and tell the listeners what changed.
//
// Threads: every operation from any thread but the server's own; an IO
// procedure may call Stop and DestroyIOProcID on its own registration (they
// then return at once). None is real-time safe.
// Results: as the simulated world answers them (see SimWorld.h),
// kAudioHardwareUnspecifiedError for a request the server refused, and
// kAudioHardwareNotRunningError for the system object's properties while
// the server cannot be reached (the devices then answer
// kAudioHardwareBadObjectError).
#ifndef PLATFORM_PULSE_PULSEWORLD_H
#define PLATFORM_PULSE_PULSEWORLD_H

#include <memory>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include <CoreAudio/CoreAudio.h>

#include "pulse/PulseDevice.h"
#include "sim/SimNotifier.h"

class PulseWorld {
public:
    // Connects to the server that libpulse's own lookup finds (never
    // starting one); null when none answers within timeoutMs. At most one
    // world exists; Get answers it once Connect succeeded.
    static PulseWorld* Connect(int timeoutMs);
    // The world, connected when a server answers within timeoutMs; else one
    // without a server (no devices; the system object answers
    // kAudioHardwareNotRunningError), whose later calls look for a server
    // again, at most once a second.
    static PulseWorld& Open(int timeoutMs);
    static PulseWorld& Get();

    // ---- Hardware layer -----------------------------------------------------
    Boolean HasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);
    OSStatus IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                Boolean* outSettable);
    OSStatus GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                 UInt32* outSize);
    OSStatus GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32* ioSize,
                             void* outData);
    OSStatus SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 size,
                             const void* data);
    OSStatus AddListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                         AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus RemoveListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                            AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                            AudioDeviceIOProcID* outID);
    OSStatus DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus Start(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus Stop(AudioObjectID device, AudioDeviceIOProcID id);

    // ---- The backend itself ---------------------------------------------------
    // "PulseAudio 16.1" style: the server's name and version; while no
    // server answers, "no sound server answers" and where it was looked for.
    std::string Describe();
    // Nanoseconds on the monotonic clock since the connection was made.
    UInt64 Now() const;
    // Blocks until no notification is pending or running (true when it waited).
    bool WaitNotificationsIdle() { return mNotifier.WaitIdle(); }
    unsigned long NotificationsDelivered() { return mNotifier.Delivered(); }

private:
    PulseWorld();
    ~PulseWorld();

    // What one reading of the server's lists found.
    struct Snapshot {
        std::string mDefaultSink;
        std::string mDefaultSource;
        std::vector<PulseDeviceInfo> mSinks;
        std::vector<PulseDeviceInfo> mSources;
        std::vector<uint32_t> mMonitorOf;   // per source: the sink it monitors, or PA_INVALID_INDEX
        std::vector<uint32_t> mMonitors;    // per sink: its monitor source
        int mPending = 0;
        bool mFailed = false;
    };

    // Lock held throughout.
    bool ConnectLocked(int timeoutMs);
    void EnsureConnectedLocked();
    void DisconnectedLocked();
    bool WaitOperationLocked(pa_operation* op);
    void RequestRefreshLocked();
    bool RefreshAndWaitLocked();
    void ApplyLocked(const Snapshot& snapshot);
    void EnsureLoopbackLocked();
    void RecoverDefaultOutputLocked();
    OSStatus StorePreviousOutputLocked(const std::string& previous);
    OSStatus LoadLoopbackModuleLocked(const std::string& previous);
    OSStatus EndProcedure(AudioObjectID device, AudioDeviceIOProcID id, bool free);
    std::shared_ptr<PulseDevice> FindLocked(AudioObjectID id) const;
    std::shared_ptr<PulseDevice> FindAnyLocked(AudioObjectID id) const;  // also a device that has gone
    std::shared_ptr<PulseDevice> LoopbackLocked() const;
    std::shared_ptr<PulseDevice> BySinkLocked(const std::string& sink) const;
    AudioObjectID DefaultOutputLocked() const;
    AudioObjectID DefaultInputLocked() const;
    bool ObjectExistsLocked(AudioObjectID id) const;
    OSStatus SystemGetLocked(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const;
    OSStatus SystemSetLocked(const AudioObjectPropertyAddress& a, UInt32 size, const void* data);
    OSStatus SetDefaultOutputLocked(AudioObjectID device);
    OSStatus SetDefaultInputLocked(AudioObjectID device);
    OSStatus DeviceSetLocked(PulseDevice& device, const AudioObjectPropertyAddress& a, UInt32 size,
                             const void* data, std::vector<AudioObjectPropertyAddress>* changed);
    void PostLocked(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed);
    void PostSystemLocked(AudioObjectPropertySelector selector);

    // Server callbacks (server thread).
    static void OnContextState(pa_context* context, void* userdata);
    static void OnSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                               void* userdata);
    static void OnServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
    static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
    static void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata);
    static void OnSuccess(pa_context* context, int success, void* userdata);
    static void OnIndex(pa_context* context, uint32_t index, void* userdata);
    static void OnTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* userdata);
    void RefreshDoneLocked();
    // A sink or source list callback of a refresh: true when it brings an
    // item to take; the list's end (or failure) completes that list.
    bool TakeListItem(int eol);

    pa_threaded_mainloop* mLoop = nullptr;
    pa_context* mContext = nullptr;            // lock
    bool mConnected = false;                   // lock
    bool mTimedOut = false;                    // lock
    UInt64 mLastAttemptNs = 0;                 // lock
    UInt64 mStartNs = 0;                       // fixed at connection
    std::string mServerName;                   // lock
    std::string mServerVersion;                // lock

    std::vector<std::shared_ptr<PulseDevice>> mDevices;   // lock; in list order
    std::vector<std::shared_ptr<PulseDevice>> mGone;      // lock; devices that left (their IO may end late)
    std::string mDefaultSink;                  // lock
    std::string mDefaultSource;                // lock
    AudioObjectID mNextObjectID = 2;           // lock; never reused within a process
    uintptr_t mNextIOProcID = 0;               // lock

    std::unique_ptr<Snapshot> mReading;        // lock; the reading in progress
    bool mRefreshAgain = false;                // lock; a change came during the reading
    unsigned long mApplied = 0;                // lock; readings applied so far
    bool mReloadingLoopback = false;           // lock; the loopback's module is being replaced

    // Operation results handed from callbacks (lock).
    int mLastSuccess = 0;
    uint32_t mLastIndex = PA_INVALID_INDEX;

    SimNotifier mNotifier;
};

#endif
