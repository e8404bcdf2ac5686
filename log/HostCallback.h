// HostCallback: the one way into the host's notification callback. It marks
// the calling thread as inside the callback for the length of the call, so
// that an exported function the host calls from there knows that it runs
// inside the callback (on whichever thread raised the event) and does only
// what is safe there. A call it refuses leaves its level-2 line here; the
// line follows as soon as the callback that made the call has returned, so
// the host's callback is never entered from within itself.
//
// Threads: any thread, the capture IO thread included. Real-time: yes; the
// mark is a few bytes of static thread-local storage (no allocation, no
// lock), and the refusal line is formatted on the stack.
#ifndef KESTO_LOG_HOSTCALLBACK_H
#define KESTO_LOG_HOSTCALLBACK_H

#include <stdint.h>

#include "recorder/kesto.h"

class HostCallback {
public:
    explicit HostCallback(AudioDevNotifyProc proc) : mProc(proc) {}

    // Calls the host's callback with the thread marked; a null callback is
    // not called (result 0). Returns the callback's result.
    int operator()(int32_t event, int32_t status, void* data, void* userData) const;

    // True while this thread is inside a call of a host callback.
    static bool Inside();
    // Notes that the exported function `what` was refused inside the
    // callback; the line "<what> refused: called inside the callback" goes
    // to that callback once it has returned. Only the first refusal of one
    // callback call is reported; none is noted while such a line is being
    // delivered.
    static void Refuse(const char* what);

private:
    AudioDevNotifyProc mProc;
};

#endif
