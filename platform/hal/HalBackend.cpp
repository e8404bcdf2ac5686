#include "hal/HalBackend.h"

#include <time.h>

#include <atomic>
#include <mutex>

#if KESTO_HAVE_PULSE
#include "pulse/PulseWorld.h"
#endif
#if KESTO_HAVE_PIPEWIRE
#include "pipewire/PipeWireWorld.h"
#include "hal/MonotonicClock.h"
#endif

namespace {

std::atomic<int> gKind{HalBackend::kNone};
std::mutex gChoosing;  // one choice at a time; held while the server is asked
// The libpulse world was opened without a server: later calls look for a
// native PipeWire daemon too, until a server answers either way.
std::atomic<bool> gLooking{false};
std::atomic<unsigned long long> gLastLookNs{0};
// Held while a listener is added, and while the listeners move to the
// world chosen later, so that none is added to the world left behind.
std::mutex gListenerMove;

// The simulated world is never chosen for want of a server unless asked:
// a host would record made-up devices as if they were real.
enum Wish { kServerWished, kSimulatedWished, kServerOrSimulatedWished };

HalBackend::Kind Choose(Wish wish) {
    std::lock_guard<std::mutex> lock(gChoosing);
    int kind = gKind.load(std::memory_order_relaxed);  // relaxed: the mutex orders the choice
    if (kind == HalBackend::kNone) {
        if (wish == kSimulatedWished) {
            kind = HalBackend::kSimulated;
        } else {
#if KESTO_HAVE_PIPEWIRE
            if (PipeWireWorld::Connect(HalBackend::kServerTimeoutMs)) kind = HalBackend::kPipeWire;
#endif
#if KESTO_HAVE_PULSE
            if (kind == HalBackend::kNone && PulseWorld::Connect(HalBackend::kServerTimeoutMs))
                kind = HalBackend::kServer;
#endif
            if (kind == HalBackend::kNone) {
                if (wish == kServerOrSimulatedWished) {
                    kind = HalBackend::kSimulated;
                } else {
#if KESTO_HAVE_PULSE
                    // No server yet: no devices; later calls look again,
                    // natively and through libpulse (LookAgain).
                    PulseWorld::Open(HalBackend::kServerTimeoutMs);
                    gLastLookNs.store(MonotonicNs(), std::memory_order_relaxed);
                    gLooking.store(true, std::memory_order_relaxed);  // relaxed: published with the kind
                    kind = HalBackend::kServer;
#else
                    // Built without libpulse's backend, the only one that
                    // waits for a server not there yet.
                    kind = HalBackend::kSimulated;
#endif
                }
            }
        }
        // Release: a caller that sees the kind sees the world it names.
        gKind.store(kind, std::memory_order_release);
    }
    return static_cast<HalBackend::Kind>(kind);
}

// While no server answered: at most once a second, a native daemon first
// (its world then serves, with the listeners added meanwhile), else the
// libpulse world's own connection, which it makes again by itself.
void LookAgain() {
    const unsigned long long now = MonotonicNs();
    if (now - gLastLookNs.load(std::memory_order_relaxed) < 1000000000ull) return;
    // A call made meanwhile (a listener's, say) goes on with the world it has.
    std::unique_lock<std::mutex> lock(gChoosing, std::try_to_lock);
    if (!lock.owns_lock() || !gLooking.load(std::memory_order_relaxed)) return;
    gLastLookNs.store(now, std::memory_order_relaxed);
#if KESTO_HAVE_PULSE  // only the libpulse world is opened without a server
#if KESTO_HAVE_PIPEWIRE
    if (PipeWireWorld* world = PipeWireWorld::Connect(HalBackend::kServerTimeoutMs)) {
        std::lock_guard<std::mutex> moving(gListenerMove);
        world->TakeListenersFrom(PulseWorld::Get());
        gLooking.store(false, std::memory_order_relaxed);
        gKind.store(HalBackend::kPipeWire, std::memory_order_release);  // release: as in Choose
        return;
    }
#endif
    if (PulseWorld::Get().Reachable()) gLooking.store(false, std::memory_order_relaxed);
#endif
}

}  // namespace

std::mutex& HalBackend::ListenerMove() { return gListenerMove; }

HalBackend::Kind HalBackend::Chosen() {
    return static_cast<Kind>(gKind.load(std::memory_order_acquire));  // acquire: pairs with the choice
}

HalBackend::Kind HalBackend::Current() {
    const Kind kind = Chosen();
    if (kind == kNone) return Choose(kServerWished);
    if (kind == kServer && gLooking.load(std::memory_order_relaxed)) {
        LookAgain();
        return Chosen();
    }
    return kind;
}

HalBackend::Kind HalBackend::ServerOrSimulated() {
    const Kind kind = Chosen();
    return kind != kNone ? kind : Choose(kServerOrSimulatedWished);
}

bool HalBackend::Simulated() {
    const Kind kind = Chosen();
    return (kind != kNone ? kind : Choose(kSimulatedWished)) == kSimulated;
}
