// SharedDevices: what the recorders of one process share about the
// system's devices, so that together they leave the system as they found
// it.
// - The redirection of the system output: at most one handle at a time
//   makes the loopback device the default output. A second system-output
//   recording is refused while another handle redirects, and a handle that
//   does not redirect leaves the default output alone at its stop while
//   another one does.
// - The nominal rates of recorded devices: play-through may set a recorded
//   device to its output's rate. The first recording of a device notes the
//   device's rate; when the last recording of it stops, the device gets
//   that rate back.
//
// Threads: any control thread (the host's threads, a recorder's stop
// thread); one process-wide mutex guards the table, held only around it and
// the device rate calls, never while the host is called. Real-time: no.
// Errors: HoldRate raises CAException when the device's rate cannot be read
// (nothing is held then); ReleaseRate raises it when the rate cannot be set
// back, except for a device that has gone (nothing to restore).
#ifndef KESTO_RECORDER_SHAREDDEVICES_H
#define KESTO_RECORDER_SHAREDDEVICES_H

#include <CoreAudio/CoreAudio.h>

class SharedDevices {
public:
    // True when `owner` redirects now (it claimed before) or may do so (no
    // other handle redirects); then `owner` holds the redirection.
    static bool ClaimRedirection(const void* owner);
    // Gives up the redirection if `owner` holds it; otherwise nothing.
    static void ReleaseRedirection(const void* owner);
    // True when a handle other than `owner` holds the redirection.
    static bool RedirectedByOther(const void* owner);

    // One more recording of `device`; the first notes its nominal rate.
    static void HoldRate(AudioObjectID device);
    // One recording of `device` fewer; after the last one the device's
    // nominal rate is set back to the noted one when it differs.
    static void ReleaseRate(AudioObjectID device);
};

#endif
