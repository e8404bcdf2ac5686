// Collects the events that the library hands to the host callback, from
// whichever thread they come, and lets a test wait for them, hold the
// thread that raises them, or keep copies of the files they name.
//
// Threads: Callback on any thread the library calls from (capture and
// encoder threads included); the rest on the test's threads. The members
// share one mutex, and Callback allocates, so it is not real-time safe:
// it stands in for a host, not for a real-time path. WaitFor and WaitAtGate
// block.
#ifndef KESTO_TESTS_SUPPORT_EVENTRECORDER_H
#define KESTO_TESTS_SUPPORT_EVENTRECORDER_H

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "recorder/kesto.h"

struct RecordedEvent {
    int32_t event;
    int32_t status;
    std::string text;             // the text of events 0, 1, 5, 6
    uintptr_t value;              // the data pointer's value (event 7: the channel count)
    std::vector<int16_t> block;   // event 2: the block's samples (see SetBlockBytes)
};

class EventRecorder {
public:
    // The callback to put in a parameter record; pUserData must be the recorder.
    static int Callback(int32_t event, int32_t status, void* data, void* userData);

    std::vector<RecordedEvent> Events() const;
    std::vector<RecordedEvent> Events(int32_t event) const;
    std::vector<std::string> Logs(int32_t level = 0) const;
    size_t Count(int32_t event) const;
    bool HasError(int32_t status) const;
    // The event codes in order, without logs and formats, every run of
    // audio-data events as one entry "2xN" and errors with their status:
    // "0 2x20 1 3(-8)".
    std::string Sequence() const;
    void Clear();
    // Waits until `count` events of the kind have come (false after a
    // minute without them).
    bool WaitFor(int32_t event, size_t count);

    // Bytes of each audio-data block to keep in RecordedEvent::block (0, the
    // default: none).
    void SetBlockBytes(size_t bytes);
    // Each file reported closed (event 1) or complete (event 6) is copied
    // into `folder` at once, as "<n>-<event>.<ext>", so that a later file of
    // the same name cannot hide it.
    void KeepFilesIn(const std::string& folder);
    // The copy kept of the n-th file (0-based) reported by `event`.
    std::string Kept(int32_t event, size_t n) const;
    // Called with the text of every log line, on the thread that logs,
    // before the line is recorded. Set it before the events start.
    void SetLogHook(std::function<void(const std::string&)> hook) { mLogHook = std::move(hook); }

    // While closed, the thread that raises the next audio-data event stops
    // inside it until the gate opens again.
    void CloseGate();
    void OpenGate();
    // Waits until a thread stands at the closed gate.
    void WaitAtGate();

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<RecordedEvent> mEvents;
    size_t mBlockBytes = 0;
    std::string mKeepFolder;
    size_t mKept = 0;
    std::vector<std::pair<int32_t, std::string>> mKeptFiles;
    bool mGateClosed = false;
    bool mAtGate = false;
    std::function<void(const std::string&)> mLogHook;
};

#endif
