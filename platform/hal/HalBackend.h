// Which world stands behind the hardware layer in this process: the sound
// server (a PipeWire daemon through its native protocol, else PulseAudio or
// PipeWire's PulseAudio server through libpulse) or the simulated world.
// The choice is made once, at the first platform call that needs a world:
// PipeWire when a daemon answers on its native socket, else the server that
// libpulse's own lookup finds answering within a short time, else the
// libpulse backend with no server yet (there are no devices then, and
// later calls look for one again through libpulse). The simulated world
// only when asked: a control call of the simulated world made first (tests
// build their worlds that way), or ServerOrSimulated when no server
// answers. The fault table belongs to neither and chooses nothing.
//
// Threads: any. The first call may block for the server's answer (at most
// kServerTimeoutMs); later calls return at once.
// Real-time: Current only once a backend is chosen (an atomic load).
#ifndef PLATFORM_HAL_HALBACKEND_H
#define PLATFORM_HAL_HALBACKEND_H

class HalBackend {
public:
    // kServer: the sound server through libpulse; kPipeWire: a PipeWire
    // daemon through its native protocol (tried first).
    enum Kind { kNone = 0, kSimulated = 1, kServer = 2, kPipeWire = 3 };
    static constexpr int kServerTimeoutMs = 1500;

    // The backend, chosen now if no call chose it before.
    static Kind Current();
    // Chooses the simulated world unless a backend was chosen; true when
    // the simulated world is this process's backend.
    static bool Simulated();
    // The backend if one was chosen, else kNone (chooses nothing).
    static Kind Chosen();
    // Unless a backend was chosen: the server when one answers now, else
    // the simulated world. The backend in use.
    static Kind ServerOrSimulated();
};

#endif
