#include "host/RecordInbox.h"

#include <string.h>

#include "recorder/kesto.h"

namespace {

// Error events can come once per capture cycle, as log lines can: both
// share the log slots.
bool TakesLogSlot(int32_t event) { return event == kAudioDevEventLog || event == kAudioDevEventError; }

}  // namespace

RecordInbox::RecordInbox(bool verbose)
    : mVerbose(verbose),
      mBlocks(0),
      mPeak(-1),
      mRenderErrors(0),
      mCreateErrors(0),
      mWriteErrors(0),
      mOtherErrors(0),
      mErrorLogs(0),
      mDropped(0),
      mFirst(0),
      mCount(0),
      mLogCount(0) {}

int RecordInbox::Notify(int32_t event, int32_t status, void* data, void* userData) {
    RecordInbox* inbox = static_cast<RecordInbox*>(userData);
    if (inbox == nullptr) return 0;
    switch (event) {
    case kAudioDevEventFileCreated:
    case kAudioDevEventFileClosed:
    case kAudioDevEventSampleReady:
        inbox->Keep(event, status, static_cast<const char*>(data));
        break;
    case kAudioDevEventAudioData:
        inbox->NoteBlock(status, static_cast<const int16_t*>(data));
        break;
    case kAudioDevEventError:
        inbox->NoteError(status);
        inbox->Keep(event, status, nullptr);
        break;
    case kAudioDevEventLog:
        if (status >= 2) inbox->mErrorLogs.fetch_add(1, std::memory_order_relaxed);  // a tally
        if (status >= 2 || inbox->mVerbose) inbox->Keep(event, status, static_cast<const char*>(data));
        break;
    case kAudioDevEventDeviceFormat:
        // The third argument is the channel count, not a text.
        inbox->Keep(event, status, nullptr);
        break;
    default:
        break;
    }
    return 0;
}

void RecordInbox::Keep(int32_t event, int32_t status, const char* text) {
    std::lock_guard<std::mutex> lock(mLock);
    bool isLog = TakesLogSlot(event);
    if (mCount == kSlots || (isLog && mLogCount >= kLogSlots)) {
        mDropped.fetch_add(1, std::memory_order_relaxed);  // a tally
        return;
    }
    Message& m = mMessages[(mFirst + mCount) % kSlots];
    m.event = event;
    m.status = status;
    m.text[0] = 0;
    if (text != nullptr) {
        size_t n = strnlen(text, kTextSize - 1);
        memcpy(m.text, text, n);
        m.text[n] = 0;
    }
    ++mCount;
    if (isLog) ++mLogCount;
}

bool RecordInbox::Take(Message& out) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == 0) return false;
    const Message& m = mMessages[mFirst];
    out.event = m.event;
    out.status = m.status;
    memcpy(out.text, m.text, strlen(m.text) + 1);
    if (TakesLogSlot(m.event)) --mLogCount;
    mFirst = (mFirst + 1) % kSlots;
    --mCount;
    return true;
}

void RecordInbox::NoteBlock(int32_t status, const int16_t* samples) {
    mBlocks.fetch_add(1, std::memory_order_relaxed);  // a tally
    if (samples == nullptr) return;
    // Status: channel count in the high half, frames in the low half.
    uint32_t channels = (static_cast<uint32_t>(status) >> 16) & 0xFFFF;
    uint32_t frames = static_cast<uint32_t>(status) & 0xFFFF;
    size_t count = static_cast<size_t>(frames) * (channels != 0 ? channels : 2);
    int32_t peak = 0;
    for (size_t i = 0; i < count; ++i) {
        int32_t v = samples[i];
        if (v < 0) v = -v;
        if (v > peak) peak = v;
    }
    // Keep the largest since the last TakePeak; relaxed: only the value
    // matters, nothing else is published with it.
    int32_t seen = mPeak.load(std::memory_order_relaxed);
    while (peak > seen && !mPeak.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
    }
}

int32_t RecordInbox::TakePeak() { return mPeak.exchange(-1, std::memory_order_relaxed); }

void RecordInbox::NoteError(int32_t status) {
    // Tallies, read after the threads that raise them are joined.
    switch (status) {
    case kAudioDevErrRender: mRenderErrors.fetch_add(1, std::memory_order_relaxed); break;
    case kAudioDevErrCreateFile: mCreateErrors.fetch_add(1, std::memory_order_relaxed); break;
    case kAudioDevErrWriteFile: mWriteErrors.fetch_add(1, std::memory_order_relaxed); break;
    default: mOtherErrors.fetch_add(1, std::memory_order_relaxed); break;
    }
}
