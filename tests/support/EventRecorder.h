// Collects the events that the library hands to the host callback, from
// whichever thread they come.
#ifndef KESTO_TESTS_SUPPORT_EVENTRECORDER_H
#define KESTO_TESTS_SUPPORT_EVENTRECORDER_H

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "recorder/kesto.h"

struct RecordedEvent {
    int32_t event;
    int32_t status;
    std::string text;     // the text of events 0, 1, 5, 6
    uintptr_t value;      // the data pointer's value (event 7: the channel count)
};

class EventRecorder {
public:
    // The callback to put in a parameter record; pUserData must be the recorder.
    static int Callback(int32_t event, int32_t status, void* data, void* userData);

    std::vector<RecordedEvent> Events() const;
    std::vector<RecordedEvent> Events(int32_t event) const;
    std::vector<std::string> Logs(int32_t level = 0) const;
    size_t Count(int32_t event) const;
    void Clear();

private:
    mutable std::mutex mMutex;
    std::vector<RecordedEvent> mEvents;
};

#endif
