#include "support/EventRecorder.h"

int EventRecorder::Callback(int32_t event, int32_t status, void* data, void* userData) {
    EventRecorder* self = static_cast<EventRecorder*>(userData);
    if (self == nullptr) return 0;
    RecordedEvent e{event, status, std::string(), reinterpret_cast<uintptr_t>(data)};
    bool hasText = event == kAudioDevEventFileCreated || event == kAudioDevEventFileClosed ||
                   event == kAudioDevEventLog || event == kAudioDevEventSampleReady;
    if (hasText && data != nullptr) e.text = static_cast<const char*>(data);
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mEvents.push_back(e);
    return 0;
}

std::vector<RecordedEvent> EventRecorder::Events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

std::vector<RecordedEvent> EventRecorder::Events(int32_t event) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : mEvents)
        if (e.event == event) out.push_back(e);
    return out;
}

std::vector<std::string> EventRecorder::Logs(int32_t level) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> out;
    for (const RecordedEvent& e : mEvents)
        if (e.event == kAudioDevEventLog && (level == 0 || e.status == level)) out.push_back(e.text);
    return out;
}

size_t EventRecorder::Count(int32_t event) const {
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const RecordedEvent& e : mEvents)
        if (e.event == event) ++n;
    return n;
}

void EventRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.clear();
}
