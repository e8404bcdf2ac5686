// Which world stands behind the hardware layer in this process: the sound
// server (a PipeWire daemon through its native protocol, else PulseAudio or
// PipeWire's PulseAudio server through libpulse) or the simulated world.
// The choice is made once, at the first platform call that needs a world:
// PipeWire when a daemon answers on its native socket, else the server that
// libpulse's own lookup finds answering within a short time, else the
// libpulse backend with no server yet: there are no devices then, and
// later calls of Current, at most once a second, look again, for a native
// PipeWire daemon first (whose backend then serves from there on, with the
// listeners added meanwhile) and through libpulse (whose backend then goes
// on serving). The simulated world
// only when asked: a control call of the simulated world made first (tests
// build their worlds that way), or ServerOrSimulated when no server
// answers. The fault table belongs to neither and chooses nothing.
//
// Threads: any. The first call may block for the server's answer (at most
// kServerTimeoutMs); later calls return at once, except the look of a
// call while no server answered (once a second; a native daemon that
// listens is given kServerTimeoutMs to answer).
// Real-time: Current only once a server answered (an atomic load).
#ifndef PLATFORM_HAL_HALBACKEND_H
#define PLATFORM_HAL_HALBACKEND_H

#include <mutex>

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
    // Held by a listener's addition (after Current) and by the hand-over of
    // the listeners to a world found later; never while a listener waits.
    static std::mutex& ListenerMove();
};

#endif
