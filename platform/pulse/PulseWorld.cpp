#include "pulse/PulseWorld.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <pulse/rtclock.h>

#include "cf/Utf8.h"
#include "hal/ClientName.h"
#include "hal/MonotonicClock.h"

namespace {

// Set as the last step of a successful Connect, so a failed attempt leaves it null and a later
// Connect starts afresh.
PulseWorld* gWorld = nullptr;

// The loopback device's fixed name, and what marks the sink this backend
// makes for it and the output it is to give back.
const char kLoopbackName[] = "Tovan Audio Device";
const char kLoopbackSinkName[] = "kesto_loopback";
const char kPreviousOutputProperty[] = "kesto.previous_output";
// The client property by which a process claims the redirection of the
// system output; its value is the process id, for the curious.
const char kRedirectsProperty[] = "kesto.redirects_system_output";

// Reconnection attempts after the server went away: at most one a second,
// made by the next hardware call.
const UInt64 kReconnectIntervalNs = 1000000000ull;
const int kReconnectTimeoutMs = 1000;
// How long WirePlumber is given to restore a saved default once the
// loopback appears (it takes a few milliseconds when it does).
const pa_usec_t kSessionManagerSettleUs = 500000;
// How long a new default output may take to show in the server's reports.
const pa_usec_t kDefaultConfirmUs = 1000000;

// A name that can stand inside the module arguments' quotes.
bool Quotable(const std::string& s) { return s.find_first_of("'\"\\") == std::string::npos; }

// Locks the main loop for the length of a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : mLoop(loop) { pa_threaded_mainloop_lock(mLoop); }
    ~LoopLock() { Unlock(); }
    // Gives the lock up before the scope ends. Clearing mLoop keeps the destructor from unlocking
    // a second time.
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

// Must run without the loop lock: stopping joins the loop thread, which needs that lock to finish.
// Once the thread is stopped nothing else touches the context, so it can be dropped without
// locking, and the loop is freed last because the context uses its API.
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
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), ClientName::Current().c_str());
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
            w->SettleLoopbackLocked();
        }
    }
    if (!ok) {
        delete w;
        return nullptr;
    }
    // The world is new: nobody can have listened to its making.
    w->mNotifier.Clear();
    // The server may make the loopback the default output at any time with
    // nothing recording it (a session manager that restores a default it
    // saved while a recording ran): the repair holds for the whole
    // connected life, not only at its start.
    const AudioObjectPropertyAddress defaultOutput = {kAudioHardwarePropertyDefaultOutputDevice,
                                                      kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMaster};
    w->mNotifier.Add(kAudioObjectSystemObject, defaultOutput, OnDefaultOutputChanged, w);
    gWorld = w;  // never destroyed: its threads may run while the process exits
    return w;
}

PulseWorld& PulseWorld::Open(int timeoutMs) {
    if (PulseWorld* connected = Connect(timeoutMs)) return *connected;
    // No server now: a world without one, whose calls look again later (a
    // server that starts after the host must be found).
    PulseWorld* w = new PulseWorld();
    w->mLoop = pa_threaded_mainloop_new();
    if (!w->mLoop || pa_threaded_mainloop_start(w->mLoop) < 0) throw std::bad_alloc();
    w->mStartNs = MonotonicNs();
    w->mLastAttemptNs = w->mStartNs;
    gWorld = w;  // never destroyed, as a connected one
    return *w;
}

// Valid only after Connect has returned a world, since the pointer is dereferenced without a test.
PulseWorld& PulseWorld::Get() { return *gWorld; }

UInt64 PulseWorld::Now() const { return MonotonicNs() - mStartNs; }

bool PulseWorld::Reachable() {
    LoopLock lock(mLoop);
    return mConnected;
}

std::string PulseWorld::Describe() {
    LoopLock lock(mLoop);
    EnsureConnectedLocked();
    if (!mConnected) {
        const char* address = getenv("PULSE_SERVER");
        return std::string("no sound server answers (") +
               (address && *address ? std::string("PULSE_SERVER=") + address
                                    : std::string("PulseAudio or PipeWire, in the user's runtime folder")) +
               ")";
    }
    std::string name = mServerName;
    // PipeWire's PulseAudio server names itself "PulseAudio (on PipeWire x.y.z)".
    return name + " " + mServerVersion;
}

// Runs on the loop thread. The flag is set before the signal, so that ConnectLocked finds it when
// it wakes and tests its conditions again.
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
    const std::string name = ClientName::Current();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
    mContext = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mLoop), name.c_str(), props);
    pa_proplist_free(props);
    if (!mContext) return false;
    pa_context_set_state_callback(mContext, OnContextState, this);
    // No autospawn: a server is never started for us.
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

// Called with the loop lock held. An attempt that fails before READY finds mConnected false and
// merely wakes ConnectLocked; the loss of a working connection also clears the devices. The signal
// also releases threads waiting for an operation or a reading that will get no answer now.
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
    mClaimed = false;  // it was this connection's
    mReading.reset();
    mRefreshAgain = false;
    // Told before the devices go, so that a listener knows why they went.
    PostSystemLocked(kAudioHardwarePropertyServiceRestarted);
    Snapshot empty;
    ApplyLocked(empty);
    mDefaultSink.clear();
    mDefaultSource.clear();
}

void PulseWorld::EnsureConnectedLocked() {
    if (mConnected) return;
    if (MonotonicNs() - mLastAttemptNs < kReconnectIntervalNs) return;
    if (ConnectLocked(kReconnectTimeoutMs)) SettleLoopbackLocked();
}

OSStatus PulseWorld::OnDefaultOutputChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* userdata) {
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    LoopLock lock(w->mLoop);
    // A reading asked for before this process's own change of the default
    // may report the default from before it: only a reading that begins
    // now says what the server has.
    std::shared_ptr<PulseDevice> loop = w->LoopbackLocked();
    if (!loop || w->mClaimed || w->mDefaultSink != loop->Info().mSinkName || !w->RefreshAndWaitLocked()) return 0;
    w->RecoverDefaultOutputLocked();
    return 0;
}

void PulseWorld::SettleLoopbackLocked() {
    const bool made = mConnected && !LoopbackLocked();
    EnsureLoopbackLocked();
    // A server that saved the loopback as its default (it went down while
    // a recording ran) makes the new sink the default again. PulseAudio
    // does so while it loads the sink; WirePlumber a moment after it sees
    // the node, with no sign when it has decided not to. So after making
    // the loopback on PipeWire the backend waits a little for that switch,
    // that a process that ends at once (`kesto devices`) still repairs it.
    if (made && LoopbackLocked() && mServerName.find("PipeWire") != std::string::npos) {
        mTimedOut = false;
        pa_time_event* timer =
            pa_context_rttime_new(mContext, pa_rtclock_now() + kSessionManagerSettleUs, OnTimeout, this);
        while (mConnected && !mTimedOut && mDefaultSink != LoopbackLocked()->Info().mSinkName)
            pa_threaded_mainloop_wait(mLoop);
        if (timer) pa_threaded_mainloop_get_api(mLoop)->time_free(timer);
    }
    RecoverDefaultOutputLocked();
}

// A finished operation means that the server replied, not that it agreed. Callers that need to
// know set mLastSuccess to 0 before asking and test it after the wait.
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

// Takes over the caller's reference to the operation and accepts null, which a failed request
// returns. The operation's callback has to signal the loop, or the wait would not wake for it.
// False means that no reply came, for example because the connection broke and the operation was
// cancelled; true says nothing about whether the server agreed.
bool PulseWorld::WaitOperationLocked(pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mLoop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

void PulseWorld::Rename(const std::string& name) {
    LoopLock lock(mLoop);
    if (!mConnected || !mContext) return;  // the next connection takes the name
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
    WaitOperationLocked(pa_context_proplist_update(mContext, PA_UPDATE_REPLACE, props, OnSuccess, this));
    pa_proplist_free(props);
}

// ---- Reading the server's lists -------------------------------------------------------

unsigned long PulseWorld::OnStreamEnded(void* userdata) {
    // Whether the device is still there: the next reading begun from now
    // tells (one under way may have read the lists before).
    PulseWorld* w = static_cast<PulseWorld*>(userdata);
    const bool busy = w->mReading != nullptr;
    w->RequestRefreshLocked();
    return busy ? w->mReadingsBegun + 1 : w->mReadingsBegun;
}

void PulseWorld::OnSubscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    // The event's kind and index are ignored: whatever changed, all the lists are read again, so
    // ApplyLocked has a single way to work out differences.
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
    mReading->mSerial = ++mReadingsBegun;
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
        // Unlike the default names, these go straight into the world and do not wait for the
        // snapshot to be applied.
        w->mServerName = info->server_name ? info->server_name : "";
        w->mServerVersion = info->server_version ? info->server_version : "";
    }
    w->RefreshDoneLocked();
}

// Sorts out the list protocol of libpulse: eol is 0 for an item, positive at the end and negative
// on an error. True means that there is an item to store. A list of two sinks gives true, true,
// and then false with one answer counted; an error counts the answer too but marks the reading as
// failed.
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
    // A server may hand out a description that is not UTF-8 (PipeWire does):
    // repaired, so that every name the platform gives is text.
    d.mName = RepairUtf8(info->description ? info->description : (info->name ? info->name : ""));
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
    d.mName = RepairUtf8(info->description ? info->description : (info->name ? info->name : ""));
    d.mSourceName = info->name ? info->name : "";
    d.mSourceIndex = info->index;
    d.mInputMap = info->channel_map;
    d.mRate = info->sample_spec.rate;
    d.mInputMute = info->mute != 0;
    w->mReading->mSources.push_back(d);
    w->mReading->mMonitorOf.push_back(info->monitor_of_sink);
}

// Counts one answer and acts on the last of the three, whichever that is, so ApplyLocked sees a
// snapshot only when all its parts are in.
void PulseWorld::RefreshDoneLocked() {
    if (!mReading || --mReading->mPending > 0) return;
    // Moved out first, which leaves mReading null; otherwise the RequestRefreshLocked below would
    // only set mRefreshAgain again and start nothing.
    std::unique_ptr<Snapshot> done = std::move(mReading);
    if (!done->mFailed) ApplyLocked(*done);
    // Counted even when the reading failed and the device list stayed as it was, so that waiters
    // are released. A true result of RefreshAndWaitLocked therefore says that the connection held,
    // not that the list is new.
    ++mApplied;
    pa_threaded_mainloop_signal(mLoop, 0);
    if (mRefreshAgain) {
        mRefreshAgain = false;
        RequestRefreshLocked();
    }
}

// With mApplied at 7 and nothing under way it waits for 8. With a reading under way it waits for
// 9: number 8 may predate the change, and the request made here sets mRefreshAgain, which starts
// number 9.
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
            found->TakeEndedStreams(s.mSerial, &changed);
            if (!changed.empty()) changes.emplace_back(found->ID(), changed);
        } else {
            found = PulseDevice::Make(mNextObjectID, info, mLoop, OnStreamEnded, this);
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
    // The rate stays at 48000 when the previous output is empty or no longer listed.
    if (std::shared_ptr<PulseDevice> p = BySinkLocked(previous)) rate = p->Info().mRate;
    // For a previous output "speakers" at 44100 the arguments read: sink_name=kesto_loopback
    // channels=2 norewinds=1 rate=44100 sink_properties='device.description="Tovan Audio Device"
    // kesto.previous_output="speakers"'. The single quotes hold the whole property list and the
    // double quotes each value, so a name containing either, or a backslash, is left out instead
    // of breaking the arguments.
    std::string args = std::string("sink_name=") + kLoopbackSinkName + " channels=2 norewinds=1 rate=" +
                       std::to_string(rate) + " sink_properties='device.description=\"" + kLoopbackName + "\"";
    if (!previous.empty() && Quotable(previous)) args += std::string(" ") + kPreviousOutputProperty + "=\"" + previous + "\"";
    args += "'";
    // Cleared first so that an index left from an earlier load is not taken for this one's
    // success.
    mLastIndex = PA_INVALID_INDEX;
    if (!WaitOperationLocked(pa_context_load_module(mContext, "module-null-sink", args.c_str(), OnIndex, this)) ||
        mLastIndex == PA_INVALID_INDEX)
        return kAudioHardwareUnspecifiedError;
    return RefreshAndWaitLocked() ? 0 : kAudioHardwareUnspecifiedError;
}

// Keeps a loopback that is already there, such as one left by an earlier process, together with
// the previous output stored in it. A new one records the current default sink. Failure is only
// reported, and the world goes on without the device.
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
    // Returning 0 here and below means that nothing needed storing or that the sink has to be left
    // alone, not that the value was written.
    if (!loop || loop->Info().mPreviousOutput == previous) return 0;
    if (loop->Info().mSinkName != kLoopbackSinkName || loop->Info().mModule == PA_INVALID_INDEX || loop->IsRunning())
        return 0;
    // Raised before the unload, since the removal may cause a reading without the sink.
    // ApplyLocked would then declare the device gone and its id would die in the caller's hands;
    // with the flag set it stays listed and is matched to the new sink by name.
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
    if (!mConnected || !loop || mDefaultSink != loop->Info().mSinkName || mClaimed) return;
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
    // Does a live process claim the redirection? It may be starting a
    // recording (it claims before it switches the output, and switches
    // before its capture opens a stream). A host that died has no client
    // any more, and its claim went with it.
    if (OtherClaimsLocked() != 0) return;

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
    ConfirmDefaultSinkLocked(target->Info().mSinkName);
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

std::shared_ptr<HalDevice> PulseWorld::GoneDeviceLocked(AudioObjectID id) const {
    for (const auto& d : mGone)
        if (d->ID() == id) return d;
    return nullptr;
}

std::shared_ptr<PulseDevice> PulseWorld::BySinkLocked(const std::string& sink) const {
    // An empty name stands for no known sink, as when no previous output was stored, and must not
    // match a device.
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

AudioObjectID PulseWorld::DefaultDeviceLocked(bool output) const {
    return output ? DefaultOutputLocked() : DefaultInputLocked();
}

// ---- The default devices ------------------------------------------------------------------

// The redirection is claimed before the switch to the loopback (also when
// the default is the loopback already: a live recorder elsewhere may have
// made it so); another process's output is given back only by that
// process.
OSStatus PulseWorld::DefaultRequestedLocked(bool output, HalDevice& device) {
    if (!output) return 0;
    std::shared_ptr<PulseDevice> d = FindLocked(device.ID());
    if (!d) return kAudioHardwareBadDeviceError;
    if (d->IsLoopback()) return ClaimRedirectionLocked();
    std::shared_ptr<PulseDevice> current = BySinkLocked(mDefaultSink);
    if (!mClaimed && current && current->IsLoopback()) {
        const int others = OtherClaimsLocked();
        if (others < 0) return kAudioHardwareUnspecifiedError;
        if (others > 0) return kAudioDevicePermissionsError;
    }
    // Giving the output back where it is already ends the claim too.
    if (current == d) ReleaseRedirectionLocked();
    return 0;
}

OSStatus PulseWorld::ChangeDefaultDeviceLocked(bool output, HalDevice& device) {
    if (!output) return SetDefaultInputLocked(device.ID());
    const AudioObjectID id = device.ID();
    std::shared_ptr<PulseDevice> d = FindLocked(id);
    if (!d) return kAudioHardwareBadDeviceError;
    const bool toLoopback = d->IsLoopback();
    if (toLoopback) {
        // Remember, in the server, whose output this was.
        std::shared_ptr<PulseDevice> current = BySinkLocked(mDefaultSink);
        if (current && !current->IsLoopback()) StorePreviousOutputLocked(current->Info().mSinkName);
        d = FindLocked(id);
    }
    mLastSuccess = 0;
    if (!d || !WaitOperationLocked(pa_context_set_default_sink(mContext, d->Info().mSinkName.c_str(), OnSuccess, this)) ||
        !mLastSuccess) {
        if (toLoopback) ReleaseRedirectionLocked();
        return d ? kAudioHardwareUnspecifiedError : kAudioHardwareBadDeviceError;
    }
    const std::string sink = d->Info().mSinkName;
    ConfirmDefaultSinkLocked(sink);
    // Until the server's own report, the value it accepted.
    mDefaultSink = sink;
    if (!toLoopback) ReleaseRedirectionLocked();
    return 0;
}

void PulseWorld::ConfirmDefaultSinkLocked(const std::string& sink) {
    // PipeWire's server answers a new default at once and reports it once
    // WirePlumber has taken it over, a moment later; a reading meanwhile
    // still names the old one.
    const pa_usec_t end = pa_rtclock_now() + kDefaultConfirmUs;
    while (RefreshAndWaitLocked() && mDefaultSink != sink && pa_rtclock_now() < end) {
        mTimedOut = false;
        pa_time_event* timer = pa_context_rttime_new(mContext, pa_rtclock_now() + kDefaultConfirmUs / 50, OnTimeout, this);
        const unsigned long applied = mApplied;
        while (mConnected && !mTimedOut && mApplied == applied) pa_threaded_mainloop_wait(mLoop);
        if (timer) pa_threaded_mainloop_get_api(mLoop)->time_free(timer);
    }
}

// ---- The redirection claim ---------------------------------------------------------------
//
// One process at a time redirects the system output. Its claim is a
// property of its own client in the server, so every client sees it and it
// ends with the connection (a process killed, a server restarted). A claim
// is set before the others are looked at: of two processes that claim at
// once, the later one's look sees the earlier one's claim, so never both
// go on (both may give up).

int PulseWorld::OtherClaimsLocked() {
    struct Clients {
        PulseWorld* mWorld;
        uint32_t mOwn;
        int mOthers;
    } clients = {this, pa_context_get_index(mContext), 0};
    pa_operation* op = pa_context_get_client_info_list(
        mContext,
        [](pa_context*, const pa_client_info* info, int eol, void* userdata) {
            Clients* c = static_cast<Clients*>(userdata);
            const char* claim = !eol && info && info->proplist ? pa_proplist_gets(info->proplist, kRedirectsProperty)
                                                               : nullptr;
            if (claim && *claim && info->index != c->mOwn) ++c->mOthers;
            if (eol) pa_threaded_mainloop_signal(c->mWorld->mLoop, 0);
        },
        &clients);
    return WaitOperationLocked(op) ? clients.mOthers : -1;
}

bool PulseWorld::SetClaimLocked(bool claim) {
    // Given up by emptying the value: PipeWire's server does not remove a
    // client's properties.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, kRedirectsProperty, claim ? std::to_string(getpid()).c_str() : "");
    mLastSuccess = 0;
    const bool set = WaitOperationLocked(pa_context_proplist_update(mContext, PA_UPDATE_REPLACE, props, OnSuccess, this)) &&
                     mLastSuccess;
    pa_proplist_free(props);
    return set;
}

OSStatus PulseWorld::ClaimRedirectionLocked() {
    if (mClaimed) return 0;
    if (!SetClaimLocked(true)) return kAudioHardwareUnspecifiedError;
    mClaimed = true;
    const int others = OtherClaimsLocked();
    if (others == 0) return 0;
    ReleaseRedirectionLocked();
    return others < 0 ? kAudioHardwareUnspecifiedError : kAudioDevicePermissionsError;
}

void PulseWorld::ReleaseRedirectionLocked() {
    if (!mClaimed || !mConnected) return;
    // A refusal leaves the claim until the connection ends.
    if (SetClaimLocked(false)) mClaimed = false;
}

OSStatus PulseWorld::SetDefaultInputLocked(AudioObjectID device) {
    std::shared_ptr<PulseDevice> d = FindLocked(device);
    if (!d) return kAudioHardwareBadDeviceError;
    const std::string source = d->Info().mSourceName;
    mLastSuccess = 0;
    if (!WaitOperationLocked(pa_context_set_default_source(mContext, source.c_str(), OnSuccess, this)) ||
        !mLastSuccess)
        return kAudioHardwareUnspecifiedError;
    mDefaultSource = source;
    return 0;
}

// ---- What the server agrees to ------------------------------------------------------------

OSStatus PulseWorld::CommitMuteLocked(HalDevice& device, AudioObjectPropertyScope scope, bool mute) {
    const PulseDeviceInfo& info = static_cast<PulseDevice&>(device).Info();
    mLastSuccess = 0;
    pa_operation* op = scope == kAudioObjectPropertyScopeInput
                           ? pa_context_set_source_mute_by_index(mContext, info.mSourceIndex, mute, OnSuccess, this)
                           : pa_context_set_sink_mute_by_index(mContext, info.mSinkIndex, mute, OnSuccess, this);
    if (!WaitOperationLocked(op) || !mLastSuccess) return kAudioHardwareUnspecifiedError;
    return 0;
}

OSStatus PulseWorld::CommitDataSourceLocked(HalDevice& device, UInt32 id) {
    const PulseDeviceInfo& info = static_cast<PulseDevice&>(device).Info();
    std::string port;
    for (const std::string& p : info.mPorts)
        if (PulseDevice::PortID(p) == id) port = p;
    if (port.empty()) return kAudioHardwareIllegalOperationError;
    mLastSuccess = 0;
    if (!WaitOperationLocked(
            pa_context_set_sink_port_by_index(mContext, info.mSinkIndex, port.c_str(), OnSuccess, this)) ||
        !mLastSuccess)
        return kAudioHardwareUnspecifiedError;
    return 0;
}

void PulseWorld::RateChangedLocked(HalDevice& device) {
    // A running device's streams start again at the new rate.
    if (device.IsRunning()) static_cast<PulseDevice&>(device).Reconcile(mContext, mLoop, true);
}

// ---- Running devices ------------------------------------------------------------------------

OSStatus PulseWorld::StartingLocked(HalDevice& device) {
    PulseDevice& d = static_cast<PulseDevice&>(device);
    if (!d.IsLoopback() || d.IsRunning()) return 0;
    // A recording starts the loopback before it makes it the default
    // output; the output it will replace is noted now, while the sink can
    // still be made again (see ChangeDefaultDeviceLocked).
    std::shared_ptr<PulseDevice> current = BySinkLocked(mDefaultSink);
    if (current && !current->IsLoopback()) StorePreviousOutputLocked(current->Info().mSinkName);
    return 0;
}

OSStatus PulseWorld::StartedLocked(HalDevice& device, int slot, bool began) {
    PulseDevice& d = static_cast<PulseDevice&>(device);
    const OSStatus status = d.Reconcile(mContext, mLoop);
    if (status != 0) {
        // The server refused the streams: the procedure stays stopped.
        if (slot >= 0) d.StopSlot(slot);
        else d.StopHardware();
        d.Reconcile(mContext, mLoop);
    }
    return status;
}

void PulseWorld::StoppedUnlocked(HalDevice& device) {
    // From inside a cycle the streams stay until the next control call or
    // the device's end; the cycles find nothing started meanwhile.
    if (!PulseDevice::InCycleOf(&device)) {
        LoopLock lock(mLoop);
        static_cast<PulseDevice&>(device).Reconcile(mContext, mLoop);
    }
}
