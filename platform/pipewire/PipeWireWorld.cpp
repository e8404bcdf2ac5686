#include "pipewire/PipeWireWorld.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>
#include <spa/utils/json.h>

#include "cf/Utf8.h"
#include "hal/ClientName.h"
#include "hal/MonotonicClock.h"


namespace {

PipeWireWorld* gWorld = nullptr;

// The loopback device's fixed name, the beginning of the node names of this
// backend's loopback sinks (one a process: "kesto_loopback-<pid>"), and the
// metadata key that keeps the output to give back.
const char kLoopbackName[] = "Tovan Audio Device";
const char kLoopbackNodeName[] = "kesto_loopback";
const char kPreviousOutputKey[] = "kesto.previous_output";
const char kDefaultSinkKey[] = "default.audio.sink";
const char kDefaultSourceKey[] = "default.audio.source";
const char kConfiguredSinkKey[] = "default.configured.audio.sink";
const char kConfiguredSourceKey[] = "default.configured.audio.source";

const UInt64 kReconnectIntervalNs = 1000000000ull;
const int kReconnectTimeoutMs = 1000;
// How long a default set waits for the session manager to take it.
const int kDefaultTimeoutMs = 2000;




class LoopLock {
public:
    explicit LoopLock(pw_thread_loop* loop) : mLoop(loop) { pw_thread_loop_lock(mLoop); }
    ~LoopLock() { Unlock(); }
    void Unlock() {
        if (mLoop) pw_thread_loop_unlock(mLoop);
        mLoop = nullptr;
    }

private:
    pw_thread_loop* mLoop;
};

// The node name in a default's metadata value, { "name": "..." }; empty
// when there is none.
std::string NameInJson(const char* value) {
    if (!value) return "";
    spa_json it[2];
    spa_json_init(&it[0], value, strlen(value));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return "";
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        if (strcmp(key, "name") == 0) {
            char name[1024];
            if (spa_json_get_string(&it[1], name, sizeof name) <= 0) return "";
            return name;
        }
        const char* skipped;
        if (spa_json_next(&it[1], &skipped) <= 0) return "";
    }
    return "";
}

std::string JsonName(const std::string& name) {
    std::string quoted;
    for (char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "{ \"name\": \"" + quoted + "\" }";
}

UInt32 ChannelsOfProps(const spa_dict* props) {
    const char* channels = spa_dict_lookup(props, SPA_KEY_AUDIO_CHANNELS);
    if (channels && atoi(channels) > 0) return static_cast<UInt32>(atoi(channels));
    const char* position = spa_dict_lookup(props, SPA_KEY_AUDIO_POSITION);
    if (!position) return 0;
    // "[ FL FR ]" or "FL,FR": the names between separators.
    UInt32 n = 0;
    bool inName = false;
    for (const char* p = position; *p; ++p) {
        const bool sep = *p == ' ' || *p == ',' || *p == '[' || *p == ']';
        if (!sep && !inName) ++n;
        inName = !sep;
    }
    return n;
}

// An integer of a format: its value, or a choice's default; 0 if none.
UInt32 FormatValue(const spa_pod* format, uint32_t key) {
    const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, key);
    if (!prop) return 0;
    uint32_t count = 0, choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    int32_t v = 0;
    if (count == 0 || spa_pod_get_int(value, &v) < 0 || v <= 0) return 0;
    return static_cast<UInt32>(v);
}

// The native socket's place, by libpipewire's own lookup; empty when no
// folder is set.
std::string SocketPath() {
    const char* name = getenv("PIPEWIRE_REMOTE");
    if (!name || !*name) name = "pipewire-0";
    if (name[0] == '/') return name;
    const char* dir = getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) dir = getenv("USERPROFILE");
    if (!dir || !*dir) return "";
    return std::string(dir) + "/" + name;
}

// Whether a daemon listens on the native socket, asked without starting
// any thread.
bool DaemonListens() {
    const std::string path = SocketPath();
    if (path.empty()) return false;
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    return e;
}();

}  // namespace

// ---- Connection ---------------------------------------------------------------------

PipeWireWorld::~PipeWireWorld() {
    // Only a world that never connected is destroyed (Connect's failure path).
    if (mLoop) pw_thread_loop_stop(mLoop);
    if (mCore) pw_core_disconnect(mCore);
    if (mContext) pw_context_destroy(mContext);
    if (mLoop) pw_thread_loop_destroy(mLoop);
    mNotifier.Shutdown();
}

PipeWireWorld* PipeWireWorld::Connect(int timeoutMs) {
    if (gWorld) return gWorld;
    if (!DaemonListens()) return nullptr;
    pw_init(nullptr, nullptr);
    PipeWireWorld* w = new PipeWireWorld();
    w->mLoop = pw_thread_loop_new("kesto-pipewire", nullptr);
    if (!w->mLoop) {
        delete w;
        return nullptr;
    }
    // The real-time client configuration: the data thread, which runs the
    // IO cycles, gets the priority the daemon's own clients get.
    w->mContext = pw_context_new(pw_thread_loop_get_loop(w->mLoop),
                                 pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!w->mContext || pw_thread_loop_start(w->mLoop) < 0) {
        delete w;
        return nullptr;
    }
    bool ok;
    {
        LoopLock lock(w->mLoop);
        ok = w->ConnectLocked(timeoutMs);
    }
    if (!ok) {
        delete w;
        return nullptr;
    }
    w->mStartNs = MonotonicNs();
    w->mNotifier.Clear();
    gWorld = w;  // never destroyed: its threads may run while the process exits
    return w;
}

PipeWireWorld& PipeWireWorld::Get() { return *gWorld; }

UInt64 PipeWireWorld::Now() const { return MonotonicNs() - mStartNs; }

void PipeWireWorld::Rename(const std::string& name) {
    LoopLock lock(mLoop);
    if (!mConnected || !mCore) return;  // the next connection takes the name
    const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_APP_NAME, name.c_str());
    const spa_dict dict = SPA_DICT_INIT(&item, 1);
    pw_core_update_properties(mCore, &dict);
    SyncLocked(kReconnectTimeoutMs);
}

std::string PipeWireWorld::Describe() {
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (!mConnected) return "no sound server answers (PipeWire at " + SocketPath() + ")";
    return "PipeWire " + (mServerVersion.empty() ? std::string(pw_get_library_version()) : mServerVersion);
}

bool PipeWireWorld::SyncLocked(int timeoutMs) {
    if (!mCore) return false;
    mSynced = false;
    mPendingSeq = pw_core_sync(mCore, PW_ID_CORE, 0);
    timespec end;
    pw_thread_loop_get_time(mLoop, &end, static_cast<int64_t>(timeoutMs) * SPA_NSEC_PER_MSEC);
    while (!mSynced && mCore) {
        if (pw_thread_loop_timed_wait_full(mLoop, &end) != 0) break;
    }
    return mSynced;
}

bool PipeWireWorld::ConnectLocked(int timeoutMs) {
    mLastAttemptNs = MonotonicNs();
    DropConnectionLocked();
    // The application by the name the host gives it (else the process's).
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, ClientName::Current().c_str(), nullptr);
    mCore = pw_context_connect(mContext, props, 0);
    if (!mCore) return false;
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = OnCoreInfo;
        e.done = OnCoreDone;
        e.error = OnCoreError;
        return e;
    }();
    pw_core_add_listener(mCore, &mCoreListener, &coreEvents, this);
    mRegistry = pw_core_get_registry(mCore, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = OnGlobal;
        e.global_remove = OnGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(mRegistry, &mRegistryListener, &registryEvents, this);
    mConnected = true;
    // The globals, then what the nodes and the metadata tell once bound.
    if (!SyncLocked(timeoutMs) || !SyncLocked(timeoutMs)) {
        DropConnectionLocked();
        return false;
    }
    RepairDefaultOutputLocked();
    if (MakeLoopbackLocked() != 0)
        fprintf(stderr, "kesto: PipeWire refused to make the loopback device \"%s\"\n", kLoopbackName);
    ApplyLocked();
    return mConnected;
}

void PipeWireWorld::DropConnectionLocked() {
    for (auto& n : mNodes) {
        spa_hook_remove(&n.second->mNodeListener);
        spa_hook_remove(&n.second->mProxyListener);
        pw_proxy_destroy(n.second->mProxy);
    }
    mNodes.clear();
    if (mLoopback) {
        mLoopback->Release();
        mLoopback = nullptr;
    }
    for (const auto& d : mGone) d->Release();
    if (mMetadata) {
        spa_hook_remove(&mMetadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(mMetadata));
        mMetadata = nullptr;
    }
    mMetadataID = SPA_ID_INVALID;
    mEndedSeq = -1;  // a sync of this connection's, never to be answered
    if (mRegistry) {
        spa_hook_remove(&mRegistryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(mRegistry));
        mRegistry = nullptr;
    }
    if (mCore) {
        spa_hook_remove(&mCoreListener);
        pw_core_disconnect(mCore);
        mCore = nullptr;
    }
    mConnected = false;
}

void PipeWireWorld::OnCoreInfo(void* data, const pw_core_info* info) {
    PipeWireWorld* w = static_cast<PipeWireWorld*>(data);
    if (info && info->version) w->mServerVersion = info->version;
}

void PipeWireWorld::OnCoreDone(void* data, uint32_t id, int seq) {
    PipeWireWorld* w = static_cast<PipeWireWorld*>(data);
    if (id == PW_ID_CORE && seq == w->mPendingSeq) {
        w->mSynced = true;
        pw_thread_loop_signal(w->mLoop, false);
    }
    if (id == PW_ID_CORE && seq == w->mEndedSeq) {
        // The graph's news from before the stream ended have come: a device
        // whose node went has gone with it; the others lost only a stream.
        w->mEndedSeq = -1;
        for (const auto& d : w->mDevices) {
            std::vector<AudioObjectPropertyAddress> changed;
            d->TakeEndedStreams(&changed);
            if (!changed.empty()) w->PostLocked(d->ID(), changed);
        }
    }
}

void PipeWireWorld::OnStreamEnded(void* client) {
    PipeWireWorld* w = static_cast<PipeWireWorld*>(client);
    // A lost connection answers no sync: its devices go with it.
    if (w->mCore && w->mConnected) w->mEndedSeq = pw_core_sync(w->mCore, PW_ID_CORE, 0);
}

void PipeWireWorld::OnCoreError(void* data, uint32_t id, int, int res, const char*) {
    PipeWireWorld* w = static_cast<PipeWireWorld*>(data);
    // The connection itself failed (the daemon went away): every device
    // with it. Another object's error (a stream's target went) is that
    // object's.
    if (id == PW_ID_CORE && res == -EPIPE) w->DisconnectedLocked();
    pw_thread_loop_signal(w->mLoop, false);
}

void PipeWireWorld::DisconnectedLocked() {
    if (!mConnected) return;
    mConnected = false;
    mRedirecting = false;  // its loopback went with the connection
    // The nodes are gone with the daemon; their proxies, the streams and
    // the core are let go by the next connection attempt (not from inside
    // the core's own event).
    for (auto& n : mNodes) n.second->mHasInfo = false;
    if (mLoopback) mLoopback->Gone();
    // Told before the devices go, so that a listener knows why they went.
    PostSystemLocked(kAudioHardwarePropertyServiceRestarted);
    ApplyLocked();
    mDefaultSink.clear();
    mDefaultSource.clear();
}

void PipeWireWorld::EnsureConnectedLocked() {
    if (mConnected) return;
    if (MonotonicNs() - mLastAttemptNs < kReconnectIntervalNs) return;
    if (!DaemonListens()) {
        mLastAttemptNs = MonotonicNs();
        DropConnectionLocked();
        return;
    }
    ConnectLocked(kReconnectTimeoutMs);
}

// ---- The graph's objects -----------------------------------------------------------------

void PipeWireWorld::OnGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    PipeWireWorld* w = static_cast<PipeWireWorld*>(data);
    if (!props || !w->mRegistry) return;
    if (strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        if (!name || strcmp(name, "default") != 0 || w->mMetadata) return;
        w->mMetadata = static_cast<pw_metadata*>(
            pw_registry_bind(w->mRegistry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!w->mMetadata) return;
        w->mMetadataID = id;
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = OnMetadataProperty;
            return e;
        }();
        pw_metadata_add_listener(w->mMetadata, &w->mMetadataListener, &metadataEvents, w);
        return;
    }
    if (strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!mediaClass) return;
    const std::string c = mediaClass;
    // Output-only, input-only (virtual sources too), both.
    const bool sink = c == "Audio/Sink", source = c.rfind("Audio/Source", 0) == 0, duplex = c == "Audio/Duplex";
    if (!sink && !source && !duplex) return;
    std::unique_ptr<Node> node(new Node());
    node->mWorld = w;
    node->mID = id;
    node->mMediaClass = c;
    node->mInfo.mNode = id;
    node->mProxy = static_cast<pw_proxy*>(pw_registry_bind(w->mRegistry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!node->mProxy) return;
    static const pw_node_events nodeEvents = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = OnNodeInfo;
        e.param = OnNodeParam;
        return e;
    }();
    pw_node_add_listener(reinterpret_cast<pw_node*>(node->mProxy), &node->mNodeListener, &nodeEvents, node.get());
    uint32_t ids[2] = {SPA_PARAM_Props, SPA_PARAM_EnumFormat};
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->mProxy), ids, 2);
    w->mNodes[id] = std::move(node);
}

void PipeWireWorld::OnGlobalRemove(void* data, uint32_t id) {
    PipeWireWorld* w = static_cast<PipeWireWorld*>(data);
    if (id == w->mMetadataID && w->mMetadata) {
        spa_hook_remove(&w->mMetadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(w->mMetadata));
        w->mMetadata = nullptr;
        w->mMetadataID = SPA_ID_INVALID;
        return;
    }
    auto it = w->mNodes.find(id);
    if (it == w->mNodes.end()) return;
    spa_hook_remove(&it->second->mNodeListener);
    spa_hook_remove(&it->second->mProxyListener);
    pw_proxy_destroy(it->second->mProxy);
    w->mNodes.erase(it);
    w->ApplyLocked();
}

void PipeWireWorld::OnNodeInfo(void* data, const pw_node_info* info) {
    Node* n = static_cast<Node*>(data);
    // The properties come only with the events that change them.
    if (!info || !info->props || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
    const spa_dict* props = info->props;
    PipeWireNodeInfo& d = n->mInfo;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    const char* rate = spa_dict_lookup(props, SPA_KEY_AUDIO_RATE);
    d.mNodeName = name ? name : "";
    d.mName = RepairUtf8(description ? description : name ? name : "");
    d.mSerial = serial ? serial : std::to_string(n->mID);
    if (rate && atoi(rate) > 0) d.mRate = static_cast<uint32_t>(atoi(rate));
    const char* loopback = spa_dict_lookup(props, "kesto.loopback");
    n->mKestoLoopback = loopback && strcmp(loopback, "true") == 0;
    const UInt32 channels = ChannelsOfProps(props);
    if (channels > 0) {
        const bool sink = n->mMediaClass == "Audio/Sink", duplex = n->mMediaClass == "Audio/Duplex";
        d.mOutputChannels = sink || duplex ? channels : 0;
        d.mInputChannels = sink ? 0 : channels;
    }
    // Listed once its channels are known (from here or its formats).
    const bool had = n->mHasInfo;
    n->mHasInfo = d.mInputChannels + d.mOutputChannels > 0;
    if (n->mHasInfo || had) n->mWorld->ApplyLocked();
}

void PipeWireWorld::OnNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    Node* n = static_cast<Node*>(data);
    if (!param) return;
    if (id == SPA_PARAM_Props) {
        bool mute = n->mInfo.mMute;
        if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_Props, nullptr, SPA_PROP_mute, SPA_POD_OPT_Bool(&mute)) < 0)
            return;
        if (mute == n->mInfo.mMute) return;
        n->mInfo.mMute = mute;
    } else if (id == SPA_PARAM_EnumFormat) {
        if (n->mInfo.mInputChannels + n->mInfo.mOutputChannels > 0) return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_audio ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        // A node that takes a range offers its default first (a choice).
        const UInt32 channels = FormatValue(param, SPA_FORMAT_AUDIO_channels);
        if (channels == 0) return;
        const bool sink = n->mMediaClass == "Audio/Sink", duplex = n->mMediaClass == "Audio/Duplex";
        n->mInfo.mOutputChannels = sink || duplex ? channels : 0;
        n->mInfo.mInputChannels = sink ? 0 : channels;
        const UInt32 rate = FormatValue(param, SPA_FORMAT_AUDIO_rate);
        if (rate > 0) n->mInfo.mRate = rate;
        n->mHasInfo = !n->mInfo.mNodeName.empty() || n->mHasInfo;
    } else {
        return;
    }
    n->mWorld->ApplyLocked();
}

int PipeWireWorld::OnMetadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    PipeWireWorld* w = static_cast<PipeWireWorld*>(data);
    if (subject != PW_ID_CORE) return 0;
    if (!key) {
        // Everything cleared.
        w->mDefaultSink.clear();
        w->mDefaultSource.clear();
        w->mConfiguredSink.clear();
        w->mPreviousOutput.clear();
    } else if (strcmp(key, kDefaultSinkKey) == 0) {
        w->mDefaultSink = NameInJson(value);
    } else if (strcmp(key, kDefaultSourceKey) == 0) {
        w->mDefaultSource = NameInJson(value);
    } else if (strcmp(key, kConfiguredSinkKey) == 0) {
        w->mConfiguredSink = NameInJson(value);
        w->WatchDefaultOutputLocked();
    } else if (strcmp(key, kPreviousOutputKey) == 0) {
        w->mPreviousOutput = NameInJson(value);
    } else {
        return 0;
    }
    w->ApplyLocked();
    pw_thread_loop_signal(w->mLoop, false);
    return 0;
}

void PipeWireWorld::ApplyLocked() {
    std::vector<AudioObjectID> oldIDs;
    for (const auto& d : mDevices) oldIDs.push_back(d->ID());
    const AudioObjectID oldOutput = mDevices.empty() ? 0 : DefaultDeviceLocked(true);
    const AudioObjectID oldInput = mDevices.empty() ? 0 : DefaultDeviceLocked(false);

    const uint32_t ownNode = mLoopback ? mLoopback->LoopbackNode() : SPA_ID_INVALID;
    std::vector<std::shared_ptr<PipeWireDevice>> next;
    std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>>> changes;
    if (mConnected) {
        for (const auto& entry : mNodes) {
            const Node& n = *entry.second;
            if (!n.mHasInfo) continue;
            std::shared_ptr<PipeWireDevice> found;
            if (n.mID == ownNode && mLoopback) {
                found = mLoopback;
            } else if (n.mKestoLoopback) {
                continue;  // another process's loopback: its own to record
            } else {
                for (const auto& d : mDevices)
                    if (!d->IsLoopback() && d->Info().mNode == n.mID) found = d;
            }
            if (found) {
                std::vector<AudioObjectPropertyAddress> changed;
                PipeWireNodeInfo info = n.mInfo;
                if (found->IsLoopback()) info.mName = kLoopbackName;
                found->Update(info, &changed);
                if (!changed.empty()) changes.emplace_back(found->ID(), changed);
            } else {
                found = PipeWireDevice::Make(mNextObjectID, n.mInfo, mLoop, mCore, false, OnStreamEnded, this);
                mNextObjectID += 3;  // the device and its two stream ids
            }
            next.push_back(found);
        }
    }
    for (const auto& d : mDevices) {
        if (std::find(next.begin(), next.end(), d) != next.end()) continue;
        d->Gone();
        // Its streams go with the node, except when the core itself went:
        // then the next connection lets go of them.
        if (mConnected) d->Release();
        mNotifier.DropObject(d->ID());
        mGone.push_back(d);
    }
    mDevices = next;

    std::vector<AudioObjectID> newIDs;
    for (const auto& d : mDevices) newIDs.push_back(d->ID());
    if (newIDs != oldIDs) PostSystemLocked(kAudioHardwarePropertyDevices);
    if (DefaultDeviceLocked(true) != oldOutput) PostSystemLocked(kAudioHardwarePropertyDefaultOutputDevice);
    if (DefaultDeviceLocked(false) != oldInput) PostSystemLocked(kAudioHardwarePropertyDefaultInputDevice);
    for (const auto& c : changes) PostLocked(c.first, c.second);
}

// ---- The loopback device and the user's default output ----------------------------------------

OSStatus PipeWireWorld::MakeLoopbackLocked() {
    if (!mConnected) return kAudioHardwareNotRunningError;
    // Two channels at the rate of the output it stands for.
    // A name of its own: the session manager finds a default by its node's
    // name, and another process's loopback must never stand for this one.
    PipeWireNodeInfo info;
    info.mName = kLoopbackName;
    info.mNodeName = std::string(kLoopbackNodeName) + "-" + std::to_string(getpid());
    info.mInputChannels = 2;
    info.mOutputChannels = 2;
    for (const auto& n : mNodes)
        if (n.second->mInfo.mNodeName == mDefaultSink && n.second->mInfo.mRate > 0) info.mRate = n.second->mInfo.mRate;
    std::shared_ptr<PipeWireDevice> d = PipeWireDevice::Make(mNextObjectID, info, mLoop, mCore, true, OnStreamEnded, this);
    mNextObjectID += 3;
    OSStatus status = d->MakeLoopbackSink(info.mNodeName, kLoopbackName);
    if (status != 0) return status;
    mLoopback = d;
    // Its node is in the graph (and listed) once the daemon has made it.
    for (int i = 0; i < 20 && mConnected; ++i) {
        const uint32_t node = d->LoopbackNode();
        if (node != SPA_ID_INVALID && mNodes.count(node) && mNodes[node]->mHasInfo) break;
        SyncLocked(kReconnectTimeoutMs);
        if (node == SPA_ID_INVALID) {
            timespec end;
            pw_thread_loop_get_time(mLoop, &end, 20 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(mLoop, &end);
        }
    }
    return 0;
}

void PipeWireWorld::RepairDefaultOutputLocked() {
    // The configured default names a loopback of ours while no kesto
    // process has one (a host died mid-recording, or the daemon came back
    // with the session manager's saved default): the session manager would
    // make the next loopback the default output and send the user's sound
    // into it. The output it replaced comes back first.
    if (mConfiguredSink.rfind(kLoopbackNodeName, 0) != 0) return;
    for (const auto& n : mNodes)
        if (n.second->mKestoLoopback && n.second->mInfo.mNodeName == mConfiguredSink)
            return;  // its process lives: it records the system output
    GiveOutputBackLocked(true);
}

void PipeWireWorld::WatchDefaultOutputLocked() {
    // This process's loopback made the default while it redirects nothing
    // (the session manager's saved choice, or a tool): the user would hear
    // nothing. Asked only; the session manager's report follows.
    if (mLoopback && !mRedirecting && mConfiguredSink == mLoopback->Info().mNodeName) GiveOutputBackLocked(false);
}

void PipeWireWorld::GiveOutputBackLocked(bool wait) {
    std::string target;
    for (const auto& n : mNodes) {
        const Node& node = *n.second;
        if (node.mMediaClass == "Audio/Sink" && !node.mKestoLoopback && node.mInfo.mNodeName == mPreviousOutput)
            target = node.mInfo.mNodeName;
    }
    std::string description;
    for (const auto& n : mNodes) {
        const Node& node = *n.second;
        if (node.mMediaClass != "Audio/Sink" || node.mKestoLoopback) continue;
        if (target.empty()) target = node.mInfo.mNodeName;
        if (node.mInfo.mNodeName == target) description = node.mInfo.mName;
    }
    if (target.empty() || SetConfiguredLocked(kConfiguredSinkKey, target) != 0) return;
    if (wait) WaitDefaultLocked(&mDefaultSink, target, kDefaultTimeoutMs);
    fprintf(stderr,
            "kesto: the default output was still \"%s\" with nothing recording it (a recording that did not "
            "stop); it is \"%s\" again\n",
            kLoopbackName, description.c_str());
}

OSStatus PipeWireWorld::SetConfiguredLocked(const char* key, const std::string& nodeName) {
    if (!mMetadata || nodeName.empty()) return kAudioHardwareUnspecifiedError;
    const std::string value = JsonName(nodeName);
    if (pw_metadata_set_property(mMetadata, PW_ID_CORE, key, "Spa:String:JSON", value.c_str()) < 0)
        return kAudioHardwareUnspecifiedError;
    return 0;
}

bool PipeWireWorld::WaitDefaultLocked(const std::string* value, const std::string& nodeName, int timeoutMs) {
    timespec end;
    pw_thread_loop_get_time(mLoop, &end, static_cast<int64_t>(timeoutMs) * SPA_NSEC_PER_MSEC);
    while (mConnected && *value != nodeName)
        if (pw_thread_loop_timed_wait_full(mLoop, &end) != 0) break;
    return *value == nodeName;
}

// ---- Lookups -----------------------------------------------------------------------------

bool PipeWireWorld::OtherRedirectsLocked() const {
    if (mDefaultSink.rfind(kLoopbackNodeName, 0) != 0) return false;
    if (mLoopback && mLoopback->Info().mNodeName == mDefaultSink) return false;
    for (const auto& n : mNodes)
        if (n.second->mKestoLoopback && n.second->mInfo.mNodeName == mDefaultSink) return true;
    return false;
}

std::shared_ptr<PipeWireDevice> PipeWireWorld::FindLocked(AudioObjectID id) const {
    for (const auto& d : mDevices)
        if (d->ID() == id) return d;
    return nullptr;
}

std::shared_ptr<PipeWireDevice> PipeWireWorld::ByNodeNameLocked(const std::string& name, bool output) const {
    if (name.empty()) return nullptr;
    for (const auto& d : mDevices)
        if ((output ? d->HasOutput() : d->HasInput()) && d->Info().mNodeName == name) return d;
    return nullptr;
}

// ---- The backend's table ---------------------------------------------------------------

std::shared_ptr<HalDevice> PipeWireWorld::GoneDeviceLocked(AudioObjectID id) const {
    for (const auto& d : mGone)
        if (d->ID() == id) return d;
    return nullptr;
}

AudioObjectID PipeWireWorld::DefaultDeviceLocked(bool output) const {
    std::shared_ptr<PipeWireDevice> d = ByNodeNameLocked(output ? mDefaultSink : mDefaultSource, output);
    return d ? d->ID() : 0;
}

OSStatus PipeWireWorld::DefaultRequestedLocked(bool output, HalDevice&) {
    // The redirection of the system output is one process's at a time: the
    // default naming another live process's loopback is that process's
    // claim, which goes with its node (by any exit). Only it gives the
    // output back.
    return output && OtherRedirectsLocked() ? kAudioDevicePermissionsError : 0;
}

OSStatus PipeWireWorld::ChangeDefaultDeviceLocked(bool output, HalDevice& device) {
    std::shared_ptr<PipeWireDevice> d = FindLocked(device.ID());
    if (!d) return kAudioHardwareBadDeviceError;
    const std::string name = d->Info().mNodeName;
    if (!output) {
        if (SetConfiguredLocked(kConfiguredSourceKey, name) != 0) return kAudioHardwareUnspecifiedError;
        WaitDefaultLocked(&mDefaultSource, name, kDefaultTimeoutMs);
        return 0;
    }
    // While this process redirects the output its loopback is the default
    // by right (WatchDefaultOutputLocked).
    const bool wasRedirecting = mRedirecting;
    mRedirecting = d->IsLoopback();
    if (d->IsLoopback()) {
        // Remember, in the session's metadata (it outlives this process),
        // whose output this was.
        std::shared_ptr<PipeWireDevice> current = ByNodeNameLocked(mDefaultSink, true);
        if (current && !current->IsLoopback() && mMetadata) {
            const std::string value = JsonName(current->Info().mNodeName);
            pw_metadata_set_property(mMetadata, PW_ID_CORE, kPreviousOutputKey, "Spa:String:JSON", value.c_str());
        }
    }
    if (SetConfiguredLocked(kConfiguredSinkKey, name) != 0) {
        mRedirecting = wasRedirecting;
        return kAudioHardwareUnspecifiedError;
    }
    // The session manager makes it the default and moves the streams that
    // follow the default; until it has, the old default stands (and reads
    // back as the failure it is).
    WaitDefaultLocked(&mDefaultSink, name, kDefaultTimeoutMs);
    return 0;
}

OSStatus PipeWireWorld::CommitMuteLocked(HalDevice& device, AudioObjectPropertyScope, bool mute) {
    PipeWireDevice& d = static_cast<PipeWireDevice&>(device);
    auto it = mNodes.find(d.Info().mNode);
    if (it == mNodes.end() || !it->second->mProxy) return kAudioHardwareUnspecifiedError;
    if (d.IsLoopback()) {
        if (!d.SetLoopbackMute(mute)) return kAudioHardwareUnspecifiedError;
    } else {
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* pod = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_mute, SPA_POD_Bool(mute)));
        if (pw_node_set_param(reinterpret_cast<pw_node*>(it->second->mProxy), SPA_PARAM_Props, 0, pod) < 0)
            return kAudioHardwareUnspecifiedError;
    }
    // The node's own report follows; a round trip has it here. Both scopes
    // are the node's one mute.
    SyncLocked(kReconnectTimeoutMs);
    it = mNodes.find(d.Info().mNode);
    if (it != mNodes.end()) it->second->mInfo.mMute = mute;
    std::vector<AudioObjectPropertyAddress> changed;
    if (d.HasOutput()) d.SetMute(kAudioObjectPropertyScopeOutput, mute, &changed);
    if (d.HasInput()) d.SetMute(kAudioObjectPropertyScopeInput, mute, &changed);
    PostLocked(d.ID(), changed);
    return 0;
}

void PipeWireWorld::RateChangedLocked(HalDevice& device) {
    // A running device's streams start again at the new rate.
    if (device.IsRunning()) static_cast<PipeWireDevice&>(device).Reconcile(true);
}

OSStatus PipeWireWorld::StartedLocked(HalDevice& device, int slot, bool) {
    PipeWireDevice& d = static_cast<PipeWireDevice&>(device);
    const OSStatus status = d.Reconcile();
    if (status != 0) {
        // The graph refused the streams: the procedure stays stopped.
        if (slot >= 0) d.StopSlot(slot);
        else d.StopHardware();
        d.Reconcile();
    }
    return status;
}

void PipeWireWorld::StoppedUnlocked(HalDevice& device) {
    // From inside a cycle the streams stay until the next control call or
    // the device's end; the cycles find nothing started meanwhile.
    if (!PipeWireDevice::InCycleOf(&device)) {
        LoopLock lock(mLoop);
        static_cast<PipeWireDevice&>(device).Reconcile();
    }
}
