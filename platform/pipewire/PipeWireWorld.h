// The native PipeWire backend of the hardware layer: one connection to the
// PipeWire daemon through libpipewire's thread loop, the device list made
// from the graph's audio nodes, the defaults from the session manager's
// "default" metadata, the listeners, and the loopback device, a virtual
// sink that this process owns.
//
// Locking: the thread loop's lock is the backend's lock. Every operation
// takes it for the control state and releases it before it waits for an IO
// cycle or calls client code; the registry, node and metadata events run
// with it held on the loop's thread. IO cycles run in the graph's data
// thread and never take it (see PipeWireDevice.h). Listeners run on the
// backend's notification thread, never inside a PipeWire callback, so a
// listener may call any platform function.
//
// Threads, real-time and results of the hardware layer's operations: as
// HalWorld.h says; while the daemon cannot be reached the system object's
// properties answer kAudioHardwareNotRunningError and the devices
// kAudioHardwareBadObjectError; a default output that another live
// process's loopback holds answers kAudioDevicePermissionsError to a change.
// The backend's own operations: any thread but the loop's own; none is
// real-time safe.
#ifndef PLATFORM_PIPEWIRE_PIPEWIREWORLD_H
#define PLATFORM_PIPEWIRE_PIPEWIREWORLD_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <CoreAudio/CoreAudio.h>

#include "pipewire/PipeWireDevice.h"
#include "hal/HalWorld.h"

class PipeWireWorld : public HalWorld {
public:
    // Connects to the daemon that answers on PipeWire's native socket (the
    // PIPEWIRE_REMOTE / PIPEWIRE_RUNTIME_DIR / XDG_RUNTIME_DIR lookup of
    // libpipewire); null when none answers within timeoutMs. At most one
    // world exists; Get answers it once Connect succeeded.
    static PipeWireWorld* Connect(int timeoutMs);
    static PipeWireWorld& Get();

    // The hardware layer's operations are the shared world's (HalWorld).

    // ---- The backend itself ---------------------------------------------------
    // "PipeWire 0.3.65": the daemon's version (the last daemon reached).
    std::string Describe() override;
    // The application's name on the daemon (its client), for a connection
    // made already; a later one takes it by itself.
    void Rename(const std::string& name);
    // Nanoseconds on the monotonic clock since the connection was made.
    UInt64 Now() const;
    bool WaitNotificationsIdle() { return mNotifier.WaitIdle(); }
    unsigned long NotificationsDelivered() { return mNotifier.Delivered(); }

private:
    PipeWireWorld() = default;
    ~PipeWireWorld() override;

    // The backend's table (HalWorld).
    void LockControl() override { pw_thread_loop_lock(mLoop); }
    void UnlockControl() override { pw_thread_loop_unlock(mLoop); }
    void PrepareCallLocked() override { EnsureConnectedLocked(); }
    bool ReachableLocked() const override { return mConnected; }
    size_t DeviceCountLocked() const override { return mDevices.size(); }
    std::shared_ptr<HalDevice> DeviceAtLocked(size_t index) const override { return mDevices[index]; }
    std::shared_ptr<HalDevice> GoneDeviceLocked(AudioObjectID id) const override;
    AudioObjectID DefaultDeviceLocked(bool output) const override;
    OSStatus DefaultRequestedLocked(bool output, HalDevice& device) override;
    OSStatus ChangeDefaultDeviceLocked(bool output, HalDevice& device) override;
    OSStatus CommitMuteLocked(HalDevice& device, AudioObjectPropertyScope scope, bool mute) override;
    void RateChangedLocked(HalDevice& device) override;
    OSStatus StartedLocked(HalDevice& device, int slot, bool began) override;
    void StoppedUnlocked(HalDevice& device) override;

    // One audio node of the graph, as its events last told it.
    struct Node {
        PipeWireWorld* mWorld = nullptr;
        uint32_t mID = SPA_ID_INVALID;
        pw_proxy* mProxy = nullptr;
        spa_hook mProxyListener{};
        spa_hook mNodeListener{};
        std::string mMediaClass;
        PipeWireNodeInfo mInfo;
        bool mKestoLoopback = false;   // a loopback node of a kesto process
        bool mHasInfo = false;         // its channels are known: it is listed
    };

    // Lock held throughout.
    bool ConnectLocked(int timeoutMs);
    void EnsureConnectedLocked();
    void DisconnectedLocked();
    void DropConnectionLocked();
    bool SyncLocked(int timeoutMs);
    void ApplyLocked();
    void RepairDefaultOutputLocked();
    void WatchDefaultOutputLocked();
    // Makes the output the loopback replaced (else the first output-only
    // node) the configured default; `wait`: until the session took it.
    void GiveOutputBackLocked(bool wait);
    OSStatus MakeLoopbackLocked();
    OSStatus SetConfiguredLocked(const char* key, const std::string& nodeName);
    bool WaitDefaultLocked(const std::string* value, const std::string& nodeName, int timeoutMs);
    // The default output is another live process's loopback: that process
    // redirects the system output.
    bool OtherRedirectsLocked() const;
    std::shared_ptr<PipeWireDevice> FindLocked(AudioObjectID id) const;
    std::shared_ptr<PipeWireDevice> ByNodeNameLocked(const std::string& name, bool output) const;

    // PipeWire events (loop thread, lock held).
    static void OnCoreInfo(void* data, const pw_core_info* info);
    static void OnCoreDone(void* data, uint32_t id, int seq);
    // A device's stream ended by the graph (PipeWireDevice::StreamEndedProc).
    static void OnStreamEnded(void* client);
    static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);
    static void OnGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                         const spa_dict* props);
    static void OnGlobalRemove(void* data, uint32_t id);
    static void OnNodeInfo(void* data, const pw_node_info* info);
    static void OnNodeParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next, const spa_pod* param);
    static int OnMetadataProperty(void* data, uint32_t subject, const char* key, const char* type,
                                  const char* value);

    pw_thread_loop* mLoop = nullptr;
    pw_context* mContext = nullptr;
    pw_core* mCore = nullptr;                   // lock
    spa_hook mCoreListener{};
    pw_registry* mRegistry = nullptr;           // lock
    spa_hook mRegistryListener{};
    pw_metadata* mMetadata = nullptr;           // lock; the "default" metadata
    spa_hook mMetadataListener{};
    uint32_t mMetadataID = SPA_ID_INVALID;      // lock
    bool mConnected = false;                    // lock
    int mPendingSeq = -1;                       // lock; the sync being waited for
    bool mSynced = false;                       // lock
    int mEndedSeq = -1;                         // lock; the sync after a stream the graph ended
    UInt64 mLastAttemptNs = 0;                  // lock
    UInt64 mStartNs = 0;                        // fixed at connection
    std::string mServerVersion;                 // lock

    std::map<uint32_t, std::unique_ptr<Node>> mNodes;      // lock; by global id
    std::vector<std::shared_ptr<PipeWireDevice>> mDevices; // lock; in list order
    std::vector<std::shared_ptr<PipeWireDevice>> mGone;    // lock; devices that left
    std::shared_ptr<PipeWireDevice> mLoopback;             // lock; this process's own
    std::string mDefaultSink;                   // lock; default.audio.sink's node name
    std::string mDefaultSource;                 // lock
    std::string mConfiguredSink;                // lock; default.configured.audio.sink
    std::string mPreviousOutput;                // lock; kesto.previous_output
    bool mRedirecting = false;                  // lock; this process made its loopback the default
    AudioObjectID mNextObjectID = 2;            // lock; never reused within a process
};

#endif
