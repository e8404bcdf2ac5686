#include "pulse/PulseWorld.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include <pulse/rtclock.h>

#include "sim/SimFaultTable.h"

namespace {

PulseWorld* gWorld = nullptr;

// The loopback device's fixed name, and what marks the sink this backend
// makes for it and the output it is to give back.
const char kLoopbackName[] = "Tovan Audio Device";
const char kLoopbackSinkName[] = "kesto_loopback";
const char kPreviousOutputProperty[] = "kesto.previous_output";

// Reconnection attempts after the server went away: at most one a second,
// made by the next hardware call.
const UInt64 kReconnectIntervalNs = 1000000000ull;
const int kReconnectTimeoutMs = 1000;

// IO procedure ids are small numbers shown as procedure pointers (as in the
// simulated world): no code lives in the first 64 KiB of an address space.
const uintptr_t kFirstIOProcID = 0x100;
const uintptr_t kIOProcIDRange = 0xF000;

UInt64 MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<UInt64>(ts.tv_sec) * 1000000000ull + static_cast<UInt64>(ts.tv_nsec);
}

AudioObjectPropertyAddress SystemAddress(AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress a;
    a.mSelector = selector;
    a.mScope = kAudioObjectPropertyScopeGlobal;
    a.mElement = kAudioObjectPropertyElementMaster;
    return a;
}

bool Fault(SimFaultPoint point, AudioObjectID object, UInt32 selector, UInt32 scope, OSStatus* status) {
    return SimFaultTable::Process().Check(point, object, selector, scope, status);
}

// A name that can stand inside the module arguments' quotes.
bool Quotable(const std::string& s) { return s.find_first_of("'\"\\") == std::string::npos; }

// Locks the main loop for the length of a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : mLoop(loop) { pa_threaded_mainloop_lock(mLoop); }
    ~LoopLock() { Unlock(); }
    void Unlock() {
        if (mLoop) pa_threaded_mainloop_unlock(mLoop);
        mLoop = nullptr;
    }

private:
    pa_threaded_mainloop* mLoop;
};

}  // namespace

// ---- Connection ---------------------------------------------------------------------

PulseWorld::PulseWorld() = default;

PulseWorld::~PulseWorld() {
    // Only a world that never connected is destroyed (Connect's failure path).
    if (mLoop) {
        pa_threaded_mainloop_stop(mLoop);
        if (mContext) {
            pa_context_disconnect(mContext);
            pa_context_unref(mContext);
        }
        pa_threaded_mainloop_free(mLoop);
    }
    mNotifier.Shutdown();
}

namespace {

// Whether a server answers, asked on the calling thread with a main loop of
// its own: a process without a server starts no thread of libpulse's.
bool ServerAnswers(int timeoutMs) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "kesto");
    bool ready = false;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const UInt64 end = MonotonicNs() + static_cast<UInt64>(timeoutMs) * 1000000ull;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) {
                ready = state == PA_CONTEXT_READY;
                break;
            }
            const UInt64 now = MonotonicNs();
            if (now >= end) break;
            if (pa_mainloop_prepare(loop, static_cast<int>((end - now) / 1000)) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0)
                break;
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

}  // namespace

PulseWorld* PulseWorld::Connect(int timeoutMs) {
    if (gWorld) return gWorld;
    if (!ServerAnswers(timeoutMs)) return nullptr;
    PulseWorld* w = new PulseWorld();
    w->mLoop = pa_threaded_mainloop_new();
    if (!w->mLoop || pa_threaded_mainloop_start(w->mLoop) < 0) {
        delete w;
        return nullptr;
    }
    bool ok;
    {
        LoopLock lock(w->mLoop);
        ok = w->ConnectLocked(timeoutMs);
        if (ok) {
            w->mStartNs = MonotonicNs();
            w->EnsureLoopbackLocked();
            w->RecoverDefaultOutputLocked();
        }
    }
    if (!ok) {
        delete w;
        return nullptr;
    }
    // The world is new: nobody can have listened to its making.
    w->mNotifier.Clear();
    gWorld = w;  // never destroyed: its threads may run while the process exits
    return w;
}

PulseWorld& PulseWorld::Get() { return *gWorld; }

UInt64 PulseWorld::Now() const { return MonotonicNs() - mStartNs; }

std::string PulseWorld::Describe() {
    LoopLock lock(mLoop);
    std::string name = mServerName;
    // PipeWire's PulseAudio server names itself "PulseAudio (on PipeWire x.y.z)".
    return name + " " + mServerVersion;
}

void PulseWorld::OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    w->mTimedOut = true;
    pa_threaded_mainloop_signal(w->mLoop, 0);
}

bool PulseWorld::ConnectLocked(int timeoutMs) {
    mLastAttemptNs = MonotonicNs();
    if (mContext) {
        pa_context_set_state_callback(mContext, nullptr, nullptr);
        pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
        pa_context_disconnect(mContext);
        pa_context_unref(mContext);
        mContext = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "kesto");
    mContext = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mLoop), "kesto", props);
    pa_proplist_free(props);
    if (!mContext) return false;
    pa_context_set_state_callback(mContext, OnContextState, this);
    // No autospawn: a machine without a server runs on the simulated world.
    if (pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;

    mTimedOut = false;
    pa_time_event* timer = pa_context_rttime_new(mContext, pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000,
                                                 OnTimeout, this);
    pa_context_state_t state;
    for (;;) {
        state = pa_context_get_state(mContext);
        if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || mTimedOut) break;
        pa_threaded_mainloop_wait(mLoop);
    }
    if (timer) pa_threaded_mainloop_get_api(mLoop)->time_free(timer);
    if (state != PA_CONTEXT_READY) return false;

    mConnected = true;
    pa_context_set_subscribe_callback(mContext, OnSubscription, this);
    pa_operation* op = pa_context_subscribe(
        mContext,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        OnSuccess, this);
    if (!WaitOperationLocked(op)) return false;
    return RefreshAndWaitLocked();
}

void PulseWorld::OnContextState(pa_context* context, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (w->mConnected && !PA_CONTEXT_IS_GOOD(state)) w->DisconnectedLocked();
    pa_threaded_mainloop_signal(w->mLoop, 0);
}

void PulseWorld::DisconnectedLocked() {
    // The server went away: every device with it. Its IO stops; what a
    // caller does next with a device answers kAudioHardwareBadObjectError.
    mConnected = false;
    mReading.reset();
    mRefreshAgain = false;
    Snapshot empty;
    ApplyLocked(empty);
    mDefaultSink.clear();
    mDefaultSource.clear();
}

void PulseWorld::EnsureConnectedLocked() {
    if (mConnected) return;
    if (MonotonicNs() - mLastAttemptNs < kReconnectIntervalNs) return;
    if (ConnectLocked(kReconnectTimeoutMs)) {
        EnsureLoopbackLocked();
        RecoverDefaultOutputLocked();
    }
}

void PulseWorld::OnSuccess(pa_context*, int success, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    w->mLastSuccess = success;
    pa_threaded_mainloop_signal(w->mLoop, 0);
}

void PulseWorld::OnIndex(pa_context*, uint32_t index, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    w->mLastIndex = index;
    pa_threaded_mainloop_signal(w->mLoop, 0);
}

bool PulseWorld::WaitOperationLocked(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mLoop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

// ---- Reading the server's lists -------------------------------------------------------

void PulseWorld::OnSubscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    static_cast<PulseWorld*>(userdata)->RequestRefreshLocked();
}

void PulseWorld::RequestRefreshLocked() {
    if (!mConnected || !mContext) return;
    if (mReading) {
        mRefreshAgain = true;
        return;
    }
    mReading.reset(new Snapshot());
    mReading->mPending = 3;
    pa_operation* ops[3] = {pa_context_get_server_info(mContext, OnServerInfo, this),
                            pa_context_get_sink_info_list(mContext, OnSinkInfo, this),
                            pa_context_get_source_info_list(mContext, OnSourceInfo, this)};
    for (pa_operation* op : ops) {
        if (op) {
            pa_operation_unref(op);
        } else {
            mReading->mFailed = true;
            RefreshDoneLocked();
        }
    }
}

void PulseWorld::OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    if (!w->mReading) return;
    if (info) {
        w->mReading->mDefaultSink = info->default_sink_name ? info->default_sink_name : "";
        w->mReading->mDefaultSource = info->default_source_name ? info->default_source_name : "";
        w->mServerName = info->server_name ? info->server_name : "";
        w->mServerVersion = info->server_version ? info->server_version : "";
    }
    w->RefreshDoneLocked();
}

bool PulseWorld::TakeListItem(int eol) {
    if (!mReading) return false;
    if (eol == 0) return true;
    if (eol < 0) mReading->mFailed = true;
    RefreshDoneLocked();
    return false;
}

void PulseWorld::OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    if (!w->TakeListItem(eol)) return;
    PulseDeviceInfo d;
    d.mName = info->description ? info->description : (info->name ? info->name : "");
    d.mSinkName = info->name ? info->name : "";
    d.mSinkIndex = info->index;
    d.mOutputMap = info->channel_map;
    d.mRate = info->sample_spec.rate;
    d.mOutputMute = info->mute != 0;
    for (uint32_t i = 0; i < info->n_ports; ++i)
        if (info->ports[i] && info->ports[i]->name) d.mPorts.push_back(info->ports[i]->name);
    if (info->active_port && info->active_port->name) d.mActivePort = info->active_port->name;
    const char* previous = info->proplist ? pa_proplist_gets(info->proplist, kPreviousOutputProperty) : nullptr;
    if (previous) d.mPreviousOutput = previous;
    d.mModule = info->owner_module;
    w->mReading->mSinks.push_back(d);
    w->mReading->mMonitors.push_back(info->monitor_source);
}

void PulseWorld::OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    if (!w->TakeListItem(eol)) return;
    PulseDeviceInfo d;
    d.mName = info->description ? info->description : (info->name ? info->name : "");
    d.mSourceName = info->name ? info->name : "";
    d.mSourceIndex = info->index;
    d.mInputMap = info->channel_map;
    d.mRate = info->sample_spec.rate;
    d.mInputMute = info->mute != 0;
    w->mReading->mSources.push_back(d);
    w->mReading->mMonitorOf.push_back(info->monitor_of_sink);
}

void PulseWorld::RefreshDoneLocked() {
    if (!mReading || --mReading->mPending > 0) return;
    std::unique_ptr<Snapshot> done = std::move(mReading);
    if (!done->mFailed) ApplyLocked(*done);
    ++mApplied;
    pa_threaded_mainloop_signal(mLoop, 0);
    if (mRefreshAgain) {
        mRefreshAgain = false;
        RequestRefreshLocked();
    }
}

bool PulseWorld::RefreshAndWaitLocked() {
    const unsigned long before = mApplied;
    // A reading already under way may have been asked before the change the
    // caller waits for; the one after it is sure to see it.
    const unsigned long want = before + (mReading ? 2 : 1);
    RequestRefreshLocked();
    while (mConnected && mApplied < want) pa_threaded_mainloop_wait(mLoop);
    return mConnected;
}

void PulseWorld::ApplyLocked(const Snapshot& s) {
    const AudioObjectID oldOutput = DefaultOutputLocked();
    const AudioObjectID oldInput = DefaultInputLocked();
    std::vector<AudioObjectID> oldIDs;
    for (const auto& d : mDevices) oldIDs.push_back(d->ID());

    // The devices as the server lists them: sinks (the loopback among them,
    // with its monitor), then the sources that are no monitor.
    std::vector<PulseDeviceInfo> infos;
    bool loopbackSeen = false;
    for (size_t i = 0; i < s.mSinks.size(); ++i) {
        PulseDeviceInfo info = s.mSinks[i];
        if (!loopbackSeen && info.mName == kLoopbackName) {
            for (size_t j = 0; j < s.mSources.size(); ++j) {
                if (s.mSources[j].mSourceIndex != s.mMonitors[i]) continue;
                info.mSourceName = s.mSources[j].mSourceName;
                info.mSourceIndex = s.mSources[j].mSourceIndex;
                info.mInputMap = s.mSources[j].mInputMap;
                info.mInputMute = s.mSources[j].mInputMute;
                loopbackSeen = true;
            }
        }
        infos.push_back(info);
    }
    for (size_t j = 0; j < s.mSources.size(); ++j)
        if (s.mMonitorOf[j] == PA_INVALID_INDEX) infos.push_back(s.mSources[j]);

    std::vector<std::shared_ptr<PulseDevice>> next;
    std::vector<std::pair<AudioObjectID, std::vector<AudioObjectPropertyAddress>>> changes;
    for (const PulseDeviceInfo& info : infos) {
        const bool loopback = info.mSinkIndex != PA_INVALID_INDEX && info.mSourceIndex != PA_INVALID_INDEX;
        std::shared_ptr<PulseDevice> found;
        for (const auto& d : mDevices) {
            const PulseDeviceInfo& o = d->Info();
            if (d->IsLoopback() != loopback) continue;
            const bool same = loopback ? o.mSinkIndex == info.mSinkIndex
                              : info.mSinkIndex != PA_INVALID_INDEX ? o.mSinkIndex == info.mSinkIndex
                                                                    : o.mSourceIndex == info.mSourceIndex;
            // The loopback whose module this backend replaced keeps its id.
            if (same || (loopback && mReloadingLoopback && o.mSinkName == info.mSinkName)) found = d;
        }
        if (found) {
            std::vector<AudioObjectPropertyAddress> changed;
            found->Update(info, &changed);
            if (!changed.empty()) changes.emplace_back(found->ID(), changed);
        } else {
            found = PulseDevice::Make(mNextObjectID, info, mLoop);
            mNextObjectID += 3;  // the device and its two stream ids
        }
        next.push_back(found);
    }
    // While its module is replaced, the loopback stays on the list.
    if (mReloadingLoopback && !loopbackSeen)
        for (const auto& d : mDevices)
            if (d->IsLoopback()) next.push_back(d);

    for (const auto& d : mDevices) {
        if (std::find(next.begin(), next.end(), d) != next.end()) continue;
        d->Gone();
        mNotifier.DropObject(d->ID());
        mGone.push_back(d);
    }
    mDevices = next;
    mDefaultSink = s.mDefaultSink;
    mDefaultSource = s.mDefaultSource;

    std::vector<AudioObjectID> newIDs;
    for (const auto& d : mDevices) newIDs.push_back(d->ID());
    if (newIDs != oldIDs) PostSystemLocked(kAudioHardwarePropertyDevices);
    if (DefaultOutputLocked() != oldOutput) PostSystemLocked(kAudioHardwarePropertyDefaultOutputDevice);
    if (DefaultInputLocked() != oldInput) PostSystemLocked(kAudioHardwarePropertyDefaultInputDevice);
    for (const auto& c : changes) PostLocked(c.first, c.second);
}

// ---- The loopback device ---------------------------------------------------------------

std::shared_ptr<PulseDevice> PulseWorld::LoopbackLocked() const {
    for (const auto& d : mDevices)
        if (d->IsLoopback()) return d;
    return nullptr;
}

OSStatus PulseWorld::LoadLoopbackModuleLocked(const std::string& previous) {
    // Two channels at the rate of the output it stands for; norewinds keeps
    // the start of a new stream, which an idle null sink would drop.
    uint32_t rate = 48000;
    if (std::shared_ptr<PulseDevice> p = BySinkLocked(previous)) rate = p->Info().mRate;
    std::string args = std::string("sink_name=") + kLoopbackSinkName + " channels=2 norewinds=1 rate=" +
                       std::to_string(rate) + " sink_properties='device.description=\"" + kLoopbackName + "\"";
    if (!previous.empty() && Quotable(previous)) args += std::string(" ") + kPreviousOutputProperty + "=\"" + previous + "\"";
    args += "'";
    mLastIndex = PA_INVALID_INDEX;
    if (!WaitOperationLocked(pa_context_load_module(mContext, "module-null-sink", args.c_str(), OnIndex, this)) ||
        mLastIndex == PA_INVALID_INDEX)
        return kAudioHardwareUnspecifiedError;
    return RefreshAndWaitLocked() ? 0 : kAudioHardwareUnspecifiedError;
}

void PulseWorld::EnsureLoopbackLocked() {
    if (!mConnected || LoopbackLocked()) return;
    std::string previous = mDefaultSink;
    if (LoadLoopbackModuleLocked(previous) != 0)
        fprintf(stderr, "kesto: the sound server refused to make the loopback device \"%s\"\n", kLoopbackName);
}

OSStatus PulseWorld::StorePreviousOutputLocked(const std::string& previous) {
    // The output to give back lives in the loopback sink's own properties,
    // so that it survives this process. A sink's properties are fixed when
    // it is made: the module is made again with the new value, when it is
    // the backend's own and nothing runs on it.
    std::shared_ptr<PulseDevice> loop = LoopbackLocked();
    if (!loop || loop->Info().mPreviousOutput == previous) return 0;
    if (loop->Info().mSinkName != kLoopbackSinkName || loop->Info().mModule == PA_INVALID_INDEX || loop->IsRunning())
        return 0;
    mReloadingLoopback = true;
    OSStatus status = kAudioHardwareUnspecifiedError;
    if (WaitOperationLocked(pa_context_unload_module(mContext, loop->Info().mModule, OnSuccess, this)))
        status = LoadLoopbackModuleLocked(previous);
    mReloadingLoopback = false;
    // The reading that saw the new sink kept the device; one more settles
    // the list if the new sink never came.
    RefreshAndWaitLocked();
    return status;
}

void PulseWorld::RecoverDefaultOutputLocked() {
    std::shared_ptr<PulseDevice> loop = LoopbackLocked();
    if (!mConnected || !loop || mDefaultSink != loop->Info().mSinkName) return;
    // Is anyone recording the loopback? Then a recording runs and the
    // default output is where it belongs.
    struct Count {
        PulseWorld* mWorld;
        uint32_t mSource;
        int mReaders;
    } count = {this, loop->Info().mSourceIndex, 0};
    pa_operation* op = pa_context_get_source_output_info_list(
        mContext,
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            Count* c = static_cast<Count*>(userdata);
            if (!eol && info && info->source == c->mSource) ++c->mReaders;
            if (eol) pa_threaded_mainloop_signal(c->mWorld->mLoop, 0);
        },
        &count);
    if (!WaitOperationLocked(op) || count.mReaders > 0) return;
    // Is another process of ours connected? It may be starting a recording
    // (the output is switched before the capture opens its stream); a host
    // that died has no connection any more.
    struct Clients {
        PulseWorld* mWorld;
        uint32_t mOwn;
        int mOthers;
    } clients = {this, pa_context_get_index(mContext), 0};
    op = pa_context_get_client_info_list(
        mContext,
        [](pa_context*, const pa_client_info* info, int eol, void* userdata) {
            Clients* c = static_cast<Clients*>(userdata);
            if (!eol && info && info->index != c->mOwn && info->proplist) {
                const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
                if (name && strcmp(name, "kesto") == 0) ++c->mOthers;
            }
            if (eol) pa_threaded_mainloop_signal(c->mWorld->mLoop, 0);
        },
        &clients);
    if (!WaitOperationLocked(op) || clients.mOthers > 0) return;

    std::shared_ptr<PulseDevice> target = BySinkLocked(loop->Info().mPreviousOutput);
    if (!target || target->IsLoopback()) {
        target = nullptr;
        for (const auto& d : mDevices)
            if (d->HasOutput() && !d->HasInput()) {
                target = d;
                break;
            }
    }
    if (!target) return;
    if (!WaitOperationLocked(
            pa_context_set_default_sink(mContext, target->Info().mSinkName.c_str(), OnSuccess, this)) ||
        !mLastSuccess)
        return;
    mDefaultSink = target->Info().mSinkName;
    fprintf(stderr,
            "kesto: the default output was still \"%s\" with nothing recording it (a recording that did not "
            "stop); it is \"%s\" again\n",
            kLoopbackName, target->Info().mName.c_str());
}

// ---- Lookups -----------------------------------------------------------------------------

std::shared_ptr<PulseDevice> PulseWorld::FindLocked(AudioObjectID id) const {
    for (const auto& d : mDevices)
        if (d->ID() == id) return d;
    return nullptr;
}

std::shared_ptr<PulseDevice> PulseWorld::FindAnyLocked(AudioObjectID id) const {
    if (std::shared_ptr<PulseDevice> d = FindLocked(id)) return d;
    for (const auto& d : mGone)
        if (d->ID() == id) return d;
    return nullptr;
}

std::shared_ptr<PulseDevice> PulseWorld::BySinkLocked(const std::string& sink) const {
    if (sink.empty()) return nullptr;
    for (const auto& d : mDevices)
        if (d->HasOutput() && d->Info().mSinkName == sink) return d;
    return nullptr;
}

AudioObjectID PulseWorld::DefaultOutputLocked() const {
    std::shared_ptr<PulseDevice> d = BySinkLocked(mDefaultSink);
    return d ? d->ID() : 0;
}

AudioObjectID PulseWorld::DefaultInputLocked() const {
    if (mDefaultSource.empty()) return 0;
    for (const auto& d : mDevices)
        if (d->HasInput() && d->Info().mSourceName == mDefaultSource) return d->ID();
    return 0;
}

bool PulseWorld::ObjectExistsLocked(AudioObjectID id) const {
    return id == kAudioObjectSystemObject || FindLocked(id) != nullptr;
}

void PulseWorld::PostLocked(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& changed) {
    if (!changed.empty()) mNotifier.Post(object, changed);
}

void PulseWorld::PostSystemLocked(AudioObjectPropertySelector selector) {
    mNotifier.Post(kAudioObjectSystemObject, {SystemAddress(selector)});
}

// ---- The system object ---------------------------------------------------------------------

namespace {

bool SystemHas(const AudioObjectPropertyAddress& a) {
    return a.mSelector == kAudioHardwarePropertyDevices || a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ||
           a.mSelector == kAudioHardwarePropertyDefaultInputDevice;
}

}  // namespace

OSStatus PulseWorld::SystemGetLocked(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* out) const {
    if (!SystemHas(a)) return kAudioHardwareUnknownPropertyError;
    // Without the server nothing is known of the system: not even that it
    // has no devices.
    if (!mConnected) return kAudioHardwareNotRunningError;
    if (a.mSelector == kAudioHardwarePropertyDevices) {
        const UInt32 n = std::min<UInt32>(*ioSize / sizeof(AudioObjectID), static_cast<UInt32>(mDevices.size()));
        for (UInt32 i = 0; i < n; ++i) {
            const AudioObjectID id = mDevices[i]->ID();
            memcpy(static_cast<AudioObjectID*>(out) + i, &id, sizeof(id));
        }
        *ioSize = n * static_cast<UInt32>(sizeof(AudioObjectID));
        return 0;
    }
    if (*ioSize < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    const AudioObjectID id =
        a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ? DefaultOutputLocked() : DefaultInputLocked();
    memcpy(out, &id, sizeof(id));
    *ioSize = sizeof(id);
    return 0;
}

OSStatus PulseWorld::SetDefaultOutputLocked(AudioObjectID device) {
    std::shared_ptr<PulseDevice> d = FindLocked(device);
    if (!d || !d->HasOutput()) return kAudioHardwareBadDeviceError;
    OSStatus ignored = 0;
    if (Fault(kSimFaultDefaultOutputStuck, device, kAudioHardwarePropertyDefaultOutputDevice,
              kAudioObjectPropertyScopeGlobal, &ignored) ||
        Fault(kSimFaultDefaultOutputStuck, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
              kAudioObjectPropertyScopeGlobal, &ignored))
        return 0;  // answers success and changes nothing
    if (DefaultOutputLocked() == device) return 0;
    if (d->IsLoopback()) {
        // Remember, in the server, whose output this was.
        std::shared_ptr<PulseDevice> current = BySinkLocked(mDefaultSink);
        if (current && !current->IsLoopback()) StorePreviousOutputLocked(current->Info().mSinkName);
        d = FindLocked(device);
        if (!d) return kAudioHardwareBadDeviceError;
    }
    const std::string sink = d->Info().mSinkName;
    mLastSuccess = 0;
    if (!WaitOperationLocked(pa_context_set_default_sink(mContext, sink.c_str(), OnSuccess, this)) || !mLastSuccess)
        return kAudioHardwareUnspecifiedError;
    // The server's own report follows; until then the value it accepted.
    mDefaultSink = sink;
    PostSystemLocked(kAudioHardwarePropertyDefaultOutputDevice);
    return 0;
}

OSStatus PulseWorld::SetDefaultInputLocked(AudioObjectID device) {
    std::shared_ptr<PulseDevice> d = FindLocked(device);
    if (!d || !d->HasInput()) return kAudioHardwareBadDeviceError;
    if (DefaultInputLocked() == device) return 0;
    const std::string source = d->Info().mSourceName;
    mLastSuccess = 0;
    if (!WaitOperationLocked(pa_context_set_default_source(mContext, source.c_str(), OnSuccess, this)) ||
        !mLastSuccess)
        return kAudioHardwareUnspecifiedError;
    mDefaultSource = source;
    PostSystemLocked(kAudioHardwarePropertyDefaultInputDevice);
    return 0;
}

OSStatus PulseWorld::SystemSetLocked(const AudioObjectPropertyAddress& a, UInt32 size, const void* data) {
    if (!SystemHas(a)) return kAudioHardwareUnknownPropertyError;
    if (!mConnected) return kAudioHardwareNotRunningError;
    if (a.mSelector == kAudioHardwarePropertyDevices) return kAudioHardwareUnsupportedOperationError;
    if (size < sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    memcpy(&id, data, sizeof(id));
    return a.mSelector == kAudioHardwarePropertyDefaultOutputDevice ? SetDefaultOutputLocked(id)
                                                                    : SetDefaultInputLocked(id);
}

// ---- Properties ---------------------------------------------------------------------------------

Boolean PulseWorld::HasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (!address) return 0;
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (object == kAudioObjectSystemObject) return SystemHas(*address);
    std::shared_ptr<PulseDevice> d = FindLocked(object);
    return d && d->HasProperty(*address);
}

OSStatus PulseWorld::IsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        Boolean* outSettable) {
    if (!address || !outSettable) return kAudioHardwareIllegalOperationError;
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (!ObjectExistsLocked(object)) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (Fault(kSimFaultPropertySettable, object, address->mSelector, address->mScope, &status)) return status;
    if (object == kAudioObjectSystemObject) {
        if (!SystemHas(*address)) return kAudioHardwareUnknownPropertyError;
        if (!mConnected) return kAudioHardwareNotRunningError;
        *outSettable = address->mSelector != kAudioHardwarePropertyDevices;
        return 0;
    }
    return FindLocked(object)->IsPropertySettable(*address, outSettable);
}

OSStatus PulseWorld::GetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                         UInt32* outSize) {
    if (!address || !outSize) return kAudioHardwareIllegalOperationError;
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (!ObjectExistsLocked(object)) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (Fault(kSimFaultPropertySize, object, address->mSelector, address->mScope, &status)) return status;
    if (object == kAudioObjectSystemObject) {
        if (!SystemHas(*address)) return kAudioHardwareUnknownPropertyError;
        if (!mConnected) return kAudioHardwareNotRunningError;
        *outSize = address->mSelector == kAudioHardwarePropertyDevices
                       ? static_cast<UInt32>(mDevices.size() * sizeof(AudioObjectID))
                       : static_cast<UInt32>(sizeof(AudioObjectID));
        return 0;
    }
    return FindLocked(object)->GetPropertyDataSize(*address, outSize);
}

OSStatus PulseWorld::GetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     UInt32* ioSize, void* outData) {
    if (!address || !ioSize || (!outData && *ioSize > 0)) return kAudioHardwareIllegalOperationError;
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (!ObjectExistsLocked(object)) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (Fault(kSimFaultPropertyGet, object, address->mSelector, address->mScope, &status)) return status;
    if (object == kAudioObjectSystemObject) return SystemGetLocked(*address, ioSize, outData);
    return FindLocked(object)->GetPropertyData(*address, ioSize, outData);
}

OSStatus PulseWorld::DeviceSetLocked(PulseDevice& d, const AudioObjectPropertyAddress& a, UInt32 size,
                                     const void* data, std::vector<AudioObjectPropertyAddress>* changed) {
    if (!d.HasProperty(a)) return kAudioHardwareUnknownPropertyError;
    switch (a.mSelector) {
    case kAudioDevicePropertyBufferFrameSize: {
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        d.SetBufferFrames(v, changed);
        return 0;
    }
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyStreamFormat: {
        Float64 rate;
        if (a.mSelector == kAudioDevicePropertyNominalSampleRate) {
            if (size < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
            memcpy(&rate, data, sizeof(rate));
        } else {
            if (size < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
            AudioStreamBasicDescription want, have;
            memcpy(&want, data, sizeof(want));
            UInt32 haveSize = sizeof(have);
            d.GetPropertyData(a, &haveSize, &have);
            // Only the rate can change; the sample layout is the device's.
            if (want.mFormatID != have.mFormatID || want.mFormatFlags != have.mFormatFlags ||
                want.mBytesPerFrame != have.mBytesPerFrame || want.mChannelsPerFrame != have.mChannelsPerFrame ||
                want.mBitsPerChannel != have.mBitsPerChannel || want.mFramesPerPacket != have.mFramesPerPacket ||
                want.mBytesPerPacket != have.mBytesPerPacket)
                return kAudioDeviceUnsupportedFormatError;
            rate = want.mSampleRate;
        }
        OSStatus refused = 0;
        if (Fault(kSimFaultRateRefused, d.ID(), a.mSelector, a.mScope, &refused)) return refused;
        const size_t before = changed->size();
        OSStatus status = d.SetRate(rate, changed);
        // A running device's streams start again at the new rate.
        if (status == 0 && changed->size() != before && d.IsRunning()) d.Reconcile(mContext, mLoop, true);
        return status;
    }
    case kAudioDevicePropertyMute: {
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        const bool input = a.mScope == kAudioObjectPropertyScopeInput;
        const PulseDeviceInfo& info = d.Info();
        mLastSuccess = 0;
        pa_operation* op = input ? pa_context_set_source_mute_by_index(mContext, info.mSourceIndex, v != 0, OnSuccess, this)
                                 : pa_context_set_sink_mute_by_index(mContext, info.mSinkIndex, v != 0, OnSuccess, this);
        if (!WaitOperationLocked(op) || !mLastSuccess) return kAudioHardwareUnspecifiedError;
        d.SetMute(a.mScope, v != 0, changed);
        return 0;
    }
    case kAudioDevicePropertyDataSource: {
        if (size < sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 v;
        memcpy(&v, data, sizeof(v));
        std::string port;
        for (const std::string& p : d.Info().mPorts)
            if (PulseDevice::PortID(p) == v) port = p;
        if (port.empty()) return kAudioHardwareIllegalOperationError;
        mLastSuccess = 0;
        if (!WaitOperationLocked(
                pa_context_set_sink_port_by_index(mContext, d.Info().mSinkIndex, port.c_str(), OnSuccess, this)) ||
            !mLastSuccess)
            return kAudioHardwareUnspecifiedError;
        d.SetActivePort(port, changed);
        return 0;
    }
    default:
        return kAudioHardwareUnsupportedOperationError;
    }
}

OSStatus PulseWorld::SetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 size,
                                     const void* data) {
    if (!address || (!data && size > 0)) return kAudioHardwareIllegalOperationError;
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (!ObjectExistsLocked(object)) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (Fault(kSimFaultPropertySet, object, address->mSelector, address->mScope, &status)) return status;
    if (object == kAudioObjectSystemObject) return SystemSetLocked(*address, size, data);
    std::shared_ptr<PulseDevice> d = FindLocked(object);
    std::vector<AudioObjectPropertyAddress> changed;
    status = DeviceSetLocked(*d, *address, size, data, &changed);
    PostLocked(object, changed);
    return status;
}

// ---- Listeners -----------------------------------------------------------------------------------

OSStatus PulseWorld::AddListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                 AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (!ObjectExistsLocked(object)) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (Fault(kSimFaultAddListener, object, address->mSelector, address->mScope, &status)) return status;
    mNotifier.Add(object, *address, proc, clientData);
    return 0;
}

OSStatus PulseWorld::RemoveListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    AudioObjectPropertyListenerProc proc, void* clientData) {
    if (!address || !proc) return kAudioHardwareIllegalOperationError;
    bool exists;
    {
        LoopLock lock(mLoop);
        exists = ObjectExistsLocked(object);
        OSStatus status = 0;
        if (exists && Fault(kSimFaultRemoveListener, object, address->mSelector, address->mScope, &status))
            return status;
    }
    // Also for an object that has gone: a call of the listener may still be
    // running, and the caller relies on it being over when this returns.
    mNotifier.Remove(object, *address, proc, clientData);
    return exists ? 0 : kAudioHardwareBadObjectError;
}

// ---- IO procedures -----------------------------------------------------------------------------

OSStatus PulseWorld::CreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID* outID) {
    if (!proc || !outID) return kAudioHardwareIllegalOperationError;
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    std::shared_ptr<PulseDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (Fault(kSimFaultCreateIOProc, device, 0, 0, &status)) return status;
    AudioDeviceIOProcID id = nullptr;
    for (;;) {
        mNextIOProcID = (mNextIOProcID + 1) % kIOProcIDRange;
        id = reinterpret_cast<AudioDeviceIOProcID>(kFirstIOProcID + mNextIOProcID);
        bool used = false;
        for (const auto& x : mDevices) used = used || x->HasID(id);
        if (!used) break;
    }
    status = d->CreateSlot(proc, clientData, id);
    if (status == 0) *outID = id;
    return status;
}

OSStatus PulseWorld::DestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    return EndProcedure(device, id, true);
}

OSStatus PulseWorld::Start(AudioObjectID device, AudioDeviceIOProcID id) {
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    std::shared_ptr<PulseDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadObjectError;
    OSStatus status = 0;
    if (Fault(kSimFaultStartIOProc, device, 0, 0, &status)) return status;
    if (d->IsLoopback() && !d->IsRunning()) {
        // A recording starts the loopback before it makes it the default
        // output; the output it will replace is noted now, while the sink
        // can still be made again (see SetDefaultOutputLocked).
        std::shared_ptr<PulseDevice> current = BySinkLocked(mDefaultSink);
        if (current && !current->IsLoopback()) StorePreviousOutputLocked(current->Info().mSinkName);
        d = FindLocked(device);
        if (!d) return kAudioHardwareBadObjectError;
    }
    int slot = -1;
    if (id) {
        slot = d->FindSlot(id);
        if (slot < 0) return kAudioHardwareIllegalOperationError;
        d->StartSlot(slot);
    } else {
        d->StartHardware();
    }
    status = d->Reconcile(mContext, mLoop);
    if (status != 0) {
        // The server refused the streams: the procedure stays stopped.
        if (slot >= 0) d->StopSlot(slot);
        else d->StopHardware();
        d->Reconcile(mContext, mLoop);
    }
    return status;
}

OSStatus PulseWorld::Stop(AudioObjectID device, AudioDeviceIOProcID id) { return EndProcedure(device, id, false); }

// Stop (a null id: the hardware) or, with `free`, destroy a procedure: it is
// not called again once this returns, or, from inside its own cycle, from
// the next cycle on.
OSStatus PulseWorld::EndProcedure(AudioObjectID device, AudioDeviceIOProcID id, bool free) {
    std::shared_ptr<PulseDevice> d;
    {
        LoopLock lock(mLoop);
        d = FindAnyLocked(device);
        if (!d) return kAudioHardwareBadObjectError;
        if (d->IsGone()) {
            lock.Unlock();
            d->WaitCycleEnd();  // the last cycle may still be running
            return kAudioHardwareBadObjectError;
        }
        if (!id && !free) {
            d->StopHardware();
        } else {
            const int slot = id ? d->FindSlot(id) : -1;
            if (slot < 0) return kAudioHardwareIllegalOperationError;
            if (free) d->FreeSlot(slot);
            else d->StopSlot(slot);
        }
    }
    d->WaitCycleEnd();
    // From inside a cycle the streams stay until the next control call or
    // the device's end; the cycles find nothing started meanwhile.
    if (!PulseDevice::InCycleOf(d.get())) {
        LoopLock lock(mLoop);
        d->Reconcile(mContext, mLoop);
    }
    return 0;
}
