// HeldLog: log lines raised while the recorder holds its engine lock, kept
// until the lock is released and then handed to the sinks they were meant
// for, in the order they were raised. So the host's callback never runs
// under that lock: a host that waits in its callback for one of its own
// threads, which meanwhile stops the recording, does not deadlock.
//
// Threads: one thread at a time (the one holding the lock). Real-time: no
// (it allocates). Errors: a line that cannot be kept (no memory) is dropped.
#ifndef KESTO_RECORDER_HELDLOG_H
#define KESTO_RECORDER_HELDLOG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "log/MyLogObject.h"

class HeldLog {
public:
    enum { kMaxSinks = 2 };

    HeldLog();
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;

    // Tap `index` (below kMaxSinks): a log object whose lines are kept here
    // and go to `callback` and `userData` when delivered.
    CMyLogObject Tap(int index, AudioDevNotifyProc callback, void* userData);
    // Changes where the lines of tap `index` go, those kept already included.
    void Redirect(int index, AudioDevNotifyProc callback, void* userData);
    // Hands every kept line to its sink and forgets it. No exception leaves.
    void Deliver();

private:
    struct Sink {
        HeldLog* log;
        AudioDevNotifyProc callback;
        void* userData;
    };
    struct Line {
        int sink;
        int32_t level;
        std::string text;
    };
    static int Collect(int32_t event, int32_t status, void* data, void* sink);

    Sink mSinks[kMaxSinks];
    std::vector<Line> mLines;
};

#endif
