// CMyLogObject: the base of the recorder, the capture part and the
// play-through engine. It holds the host callback and user data of the last
// recording and delivers log lines to the host as log events.
//
// Threads: showLog may be called from any thread at any time except the
// play-through IO procedures; it takes no lock and keeps no state outside
// its stack buffer. SetLogSink is called on the control thread while no
// other thread of the owner logs.
// Real-time: showLog makes no heap allocation; it is still not for the IO
// procedures, since it calls the host.
#ifndef KESTO_LOG_MYLOGOBJECT_H
#define KESTO_LOG_MYLOGOBJECT_H

#include <stdint.h>

#include "log/HostCallback.h"
#include "recorder/kesto.h"

enum { kLogTrace = 1, kLogError = 2 };

class CMyLogObject {
public:
    CMyLogObject() : mCallback(nullptr), mUserData(nullptr) {}

    void SetLogSink(AudioDevNotifyProc callback, void* userData) {
        mCallback = callback;
        mUserData = userData;
    }

    // Formats into a 1024-byte buffer (text cut at 1023 characters) and hands
    // it to the host as event 5 with the level as status. Dropped when no
    // callback is set. Returns the callback's result, or 0.
    int showLog(uint32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    AudioDevNotifyProc mCallback;
    void* mUserData;
};

#endif
