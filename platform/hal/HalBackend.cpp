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

HalBackend::Kind Choose(bool simulatedOnly) {
    std::lock_guard<std::mutex> lock(gChoosing);
    int kind = gKind.load(std::memory_order_relaxed);  // relaxed: the mutex orders the choice
    if (kind == HalBackend::kNone) {
        kind = HalBackend::kSimulated;
#if KESTO_HAVE_PIPEWIRE
        if (!simulatedOnly && PipeWireWorld::Connect(HalBackend::kServerTimeoutMs)) kind = HalBackend::kPipeWire;
#endif
        if (!simulatedOnly && kind == HalBackend::kSimulated && PulseWorld::Connect(HalBackend::kServerTimeoutMs))
            kind = HalBackend::kServer;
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
    return kind != kNone ? kind : Choose(false);
}

bool HalBackend::Simulated() {
    const Kind kind = Chosen();
    return (kind != kNone ? kind : Choose(true)) == kSimulated;
}
