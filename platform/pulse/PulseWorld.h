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
// Threads, real-time and results of the hardware layer's operations: as
// HalWorld.h says; while the server cannot be reached the system object's
// properties answer kAudioHardwareNotRunningError and the devices
// kAudioHardwareBadObjectError. The backend's own operations: any thread
// but the server's own; none is real-time safe.
#ifndef PLATFORM_PULSE_PULSEWORLD_H
#define PLATFORM_PULSE_PULSEWORLD_H

#include <memory>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include <CoreAudio/CoreAudio.h>

#include "pulse/PulseDevice.h"
#include "hal/HalWorld.h"

class PulseWorld : public HalWorld {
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

    // The hardware layer's operations are the shared world's (HalWorld).

    // ---- The backend itself ---------------------------------------------------
    // "PulseAudio 16.1" style: the server's name and version; while no
    // server answers, "no sound server answers" and where it was looked for.
    std::string Describe() override;
    // Gives the connection the application name `name` at once (the
    // server shows it for the client; streams made later carry it).
    void Rename(const std::string& name);
    // Nanoseconds on the monotonic clock since the connection was made.
    UInt64 Now() const;
    // Whether a server answers now (no new attempt is made).
    bool Reachable();
    // Blocks until no notification is pending or running (true when it waited).
    bool WaitNotificationsIdle() { return mNotifier.WaitIdle(); }
    unsigned long NotificationsDelivered() { return mNotifier.Delivered(); }

private:
    PulseWorld();
    ~PulseWorld() override;

    // The backend's table (HalWorld).
    void LockControl() override { pa_threaded_mainloop_lock(mLoop); }
    void UnlockControl() override { pa_threaded_mainloop_unlock(mLoop); }
    void PrepareCallLocked() override { EnsureConnectedLocked(); }
    bool ReachableLocked() const override { return mConnected; }
    size_t DeviceCountLocked() const override { return mDevices.size(); }
    std::shared_ptr<HalDevice> DeviceAtLocked(size_t index) const override { return mDevices[index]; }
    std::shared_ptr<HalDevice> GoneDeviceLocked(AudioObjectID id) const override;
    AudioObjectID DefaultDeviceLocked(bool output) const override;
    OSStatus DefaultRequestedLocked(bool output, HalDevice& device) override;
    OSStatus ChangeDefaultDeviceLocked(bool output, HalDevice& device) override;
    OSStatus CommitMuteLocked(HalDevice& device, AudioObjectPropertyScope scope, bool mute) override;
    OSStatus CommitDataSourceLocked(HalDevice& device, UInt32 id) override;
    void RateChangedLocked(HalDevice& device) override;
    OSStatus StartingLocked(HalDevice& device) override;
    OSStatus StartedLocked(HalDevice& device, int slot, bool began) override;
    void StoppedUnlocked(HalDevice& device) override;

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
        unsigned long mSerial = 0;          // readings are numbered from 1 as they begin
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
    // After the connection: the loopback made when missing, and the default
    // output given back when the server brought the loopback back as its
    // default (see the .cpp).
    void SettleLoopbackLocked();
    // Listener of the system's default output on the notification thread:
    // the repair again whenever the default becomes the loopback.
    static OSStatus OnDefaultOutputChanged(AudioObjectID object, UInt32 count,
                                           const AudioObjectPropertyAddress* addresses, void* userdata);
    // The redirection of the system output, claimed for the whole server
    // (see SetDefaultOutputLocked): 0, kAudioDevicePermissionsError when
    // another live client holds it, kAudioHardwareUnspecifiedError when the
    // server refused.
    OSStatus ClaimRedirectionLocked();
    void ReleaseRedirectionLocked();
    bool SetClaimLocked(bool claim);  // this client's claim set or emptied; false when refused
    // Clients other than this one that claim the redirection; -1 when the
    // server could not be asked.
    int OtherClaimsLocked();
    OSStatus StorePreviousOutputLocked(const std::string& previous);
    OSStatus LoadLoopbackModuleLocked(const std::string& previous);
    std::shared_ptr<PulseDevice> FindLocked(AudioObjectID id) const;
    std::shared_ptr<PulseDevice> LoopbackLocked() const;
    std::shared_ptr<PulseDevice> BySinkLocked(const std::string& sink) const;
    AudioObjectID DefaultOutputLocked() const;
    AudioObjectID DefaultInputLocked() const;
    // After the server accepted `sink` as the default: until its reports
    // name it too (at most a second).
    void ConfirmDefaultSinkLocked(const std::string& sink);
    OSStatus SetDefaultInputLocked(AudioObjectID device);

    // Server callbacks (server thread).
    static void OnContextState(pa_context* context, void* userdata);
    static void OnSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                               void* userdata);
    static void OnServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
    static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
    static void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata);
    static void OnSuccess(pa_context* context, int success, void* userdata);
    static unsigned long OnStreamEnded(void* userdata);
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

    std::unique_ptr<Snapshot> mReading;        // lock; the reading in progress
    bool mRefreshAgain = false;                // lock; a change came during the reading
    unsigned long mApplied = 0;                // lock; readings applied so far
    unsigned long mReadingsBegun = 0;          // lock
    bool mReloadingLoopback = false;           // lock; the loopback's module is being replaced
    bool mClaimed = false;                     // lock; this client claims the redirection

    // Operation results handed from callbacks (lock).
    int mLastSuccess = 0;
    uint32_t mLastIndex = PA_INVALID_INDEX;
};

#endif
