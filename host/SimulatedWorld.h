// SimulatedWorld: the options of "kesto record" that steer the simulated
// audio world behind the platform layer (what applications play, how fast
// the world runs) and what the host asks of it (its time, the cycles it
// skipped). The only part of the host that knows the world's control API,
// so that the rest reads as a host of any platform would.
//
// Threads: the host's main thread only. Not for real-time use.
#ifndef KESTO_HOST_SIMULATEDWORLD_H
#define KESTO_HOST_SIMULATEDWORLD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

class SimulatedWorld {
public:
    SimulatedWorld();

    // Applications play the WAV file `play` (null: the demo programme), and
    // the world runs `speed` times faster than real time (0: as it is, in
    // real time). Before any of this the world is the default one. Result:
    // 0, or 1 with the reason printed to `err`.
    int Configure(const char* play, double speed, FILE* err);

    // Chooses what the run records: the sound server when one answers,
    // else the simulated world, which the platform runs only when asked (a
    // host of its own finds no devices without a server). After Configure,
    // before any other platform call. Writes the description for the first
    // line into `out`: the server's name and version, "simulated world"
    // (asked for by Configure) or "simulated world (no sound server
    // answers)". Returns kKestoBackendServer or kKestoBackendSimulated.
    int ChooseBackend(char* out, size_t size) const;

    // The world's time in seconds.
    double Seconds() const;
    // The factor the world runs at (1 unless Configure changed it).
    double Speed() const { return mSpeed; }
    // IO cycles skipped because the machine could not keep up, since the
    // world was made.
    uint64_t SkippedCycles() const;
    // The sample rate of the file given to Configure, 0 when none or unknown.
    int PlayRate() const { return mPlayRate; }

private:
    double mSpeed;
    int mPlayRate;
    bool mAsked;  // Configure made a call of the world's, which chose it
};

#endif
