#include "hal/HalBackend.h"

#include <atomic>
#include <mutex>

#include "pulse/PulseWorld.h"
#if KESTO_HAVE_PIPEWIRE
#include "pipewire/PipeWireWorld.h"
#endif

namespace {

std::atomic<int> gKind{HalBackend::kNone};
std::mutex gChoosing;  // one choice at a time; held while the server is asked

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
            if (kind == HalBackend::kNone && PulseWorld::Connect(HalBackend::kServerTimeoutMs))
                kind = HalBackend::kServer;
            if (kind == HalBackend::kNone) {
                if (wish == kServerOrSimulatedWished) {
                    kind = HalBackend::kSimulated;
                } else {
                    // No server yet: no devices, and libpulse's lookup is
                    // tried again by later calls (it finds PipeWire's
                    // PulseAudio server too).
                    PulseWorld::Open(HalBackend::kServerTimeoutMs);
                    kind = HalBackend::kServer;
                }
            }
        }
        // Release: a caller that sees the kind sees the world it names.
        gKind.store(kind, std::memory_order_release);
    }
    return static_cast<HalBackend::Kind>(kind);
}

}  // namespace

HalBackend::Kind HalBackend::Chosen() {
    return static_cast<Kind>(gKind.load(std::memory_order_acquire));  // acquire: pairs with the choice
}

HalBackend::Kind HalBackend::Current() {
    const Kind kind = Chosen();
    return kind != kNone ? kind : Choose(kServerWished);
}

HalBackend::Kind HalBackend::ServerOrSimulated() {
    const Kind kind = Chosen();
    return kind != kNone ? kind : Choose(kServerOrSimulatedWished);
}

bool HalBackend::Simulated() {
    const Kind kind = Chosen();
    return (kind != kNone ? kind : Choose(kSimulatedWished)) == kSimulated;
}
