/*
 * Stores every event that reaches Callback with a recorder in mEvents, under mMutex, and signals
 * mChanged; the query methods lock the same mutex and scan or copy the list. One condition
 * variable serves both the event waits and the gate, so each wait rechecks its own condition on
 * waking. A test closes the gate, waits until a thread stands at it, looks at the state and opens
 * it again.
 */
#include "support/EventRecorder.h"

#include <stdio.h>

#include <chrono>
#include <sstream>

int EventRecorder::Callback(int32_t event, int32_t status, void* data, void* userData) {
    EventRecorder* self = static_cast<EventRecorder*>(userData);
    if (self == nullptr) return 0;
    RecordedEvent e{event, status, std::string(), reinterpret_cast<uintptr_t>(data), {}};
    bool hasText = event == kAudioDevEventFileCreated || event == kAudioDevEventFileClosed ||
                   event == kAudioDevEventLog || event == kAudioDevEventSampleReady;
    if (hasText && data != nullptr) e.text = static_cast<const char*>(data);
    // Runs before the mutex is taken, so the hook may call Count, Events and the other locking
    // methods without deadlock.
    if (event == kAudioDevEventLog && self->mLogHook) self->mLogHook(e.text);
    std::unique_lock<std::mutex> lock(self->mMutex);
    if (event == kAudioDevEventAudioData && data != nullptr && self->mBlockBytes != 0) {
        const int16_t* samples = static_cast<const int16_t*>(data);
        // The length comes from SetBlockBytes and not from the event, so it must not exceed the
        // block the library delivers. 4096 bytes make 2048 samples.
        e.block.assign(samples, samples + self->mBlockBytes / 2);
    }
    if ((event == kAudioDevEventFileClosed || event == kAudioDevEventSampleReady) && !self->mKeepFolder.empty()) {
        const std::string& path = e.text;
        const size_t dot = path.rfind('.');
        // The number runs across both event kinds and keeps names apart: a first file "take.mp3"
        // reported by event 1 becomes "0-1.mp3".
        const std::string copy = self->mKeepFolder + "/" + std::to_string(self->mKept++) + "-" +
                                 std::to_string(event) + (dot == std::string::npos ? "" : path.substr(dot));
        FILE* in = fopen(path.c_str(), "rb");
        FILE* out = fopen(copy.c_str(), "wb");
        char buffer[65536];
        size_t n;
        while (in != nullptr && out != nullptr && (n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, out);
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        self->mKeptFiles.emplace_back(event, copy);
    }
    // Stored before the gate, so a test returning from WaitAtGate already finds this event in the
    // list.
    self->mEvents.push_back(std::move(e));
    if (event == kAudioDevEventAudioData && self->mGateClosed) {
        self->mAtGate = true;
        self->mChanged.notify_all();
        // The wait releases the mutex, which lets the test query the recorder and call OpenGate
        // while this thread is held.
        self->mChanged.wait(lock, [self] { return !self->mGateClosed; });
        self->mAtGate = false;
    }
    self->mChanged.notify_all();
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
    // For log events the status holds the level; level 0 takes all of them.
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

bool EventRecorder::HasError(int32_t status) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const RecordedEvent& e : mEvents)
        if (e.event == kAudioDevEventError && e.status == status) return true;
    return false;
}

std::string EventRecorder::Sequence() const {
    std::ostringstream out;
    size_t run = 0;
    // Writes the pending run of audio-data events, if there is one. Skipped logs and formats do
    // not end a run: events 0, 2, 2, log, 2, 1 give "0 2x3 1".
    auto flush = [&] {
        if (run != 0) out << "2x" << run << ' ';
        run = 0;
    };
    for (const RecordedEvent& e : Events()) {
        if (e.event == kAudioDevEventLog || e.event == kAudioDevEventDeviceFormat) continue;
        if (e.event == kAudioDevEventAudioData) {
            ++run;
            continue;
        }
        flush();
        out << e.event;
        if (e.event == kAudioDevEventError) out << '(' << e.status << ')';
        out << ' ';
    }
    flush();
    std::string s = out.str();
    if (!s.empty()) s.pop_back();
    return s;
}

void EventRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The kept files and their counter stay, so later copies do not overwrite earlier ones.
    mEvents.clear();
}

bool EventRecorder::WaitFor(int32_t event, size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Counts the whole list, so events that came before the call count too, back to the last
    // Clear.
    return mChanged.wait_for(lock, std::chrono::minutes(1), [&] {
        size_t n = 0;
        for (const RecordedEvent& e : mEvents) n += e.event == event;
        return n >= count;
    });
}

void EventRecorder::SetBlockBytes(size_t bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mBlockBytes = bytes;
}

void EventRecorder::KeepFilesIn(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mMutex);
    mKeepFolder = folder;
}

std::string EventRecorder::Kept(int32_t event, size_t n) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& kept : mKeptFiles)
        if (kept.first == event && n-- == 0) return kept.second;
    return std::string();
}

void EventRecorder::CloseGate() {
    std::lock_guard<std::mutex> lock(mMutex);
    mGateClosed = true;
}

void EventRecorder::OpenGate() {
    std::lock_guard<std::mutex> lock(mMutex);
    mGateClosed = false;
    mChanged.notify_all();
}

void EventRecorder::WaitAtGate() {
    std::unique_lock<std::mutex> lock(mMutex);
    // Has no time limit: it returns only once an audio-data event has arrived with the gate
    // closed.
    mChanged.wait(lock, [this] { return mAtGate; });
}
