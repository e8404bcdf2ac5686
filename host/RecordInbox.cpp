#include "host/RecordInbox.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include "recorder/kesto.h"

namespace {

// The end of the library's line for each block its queue could not take.
const char kBlockLostLine[] = "AudioInputProc Buffer overflow";

// Error events can come once per capture cycle, as log lines can: both
// share the log slots.
bool TakesLogSlot(int32_t event) { return event == kAudioDevEventLog || event == kAudioDevEventError; }

int64_t SteadyNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The recorder's silence test: the first 16 samples within -10..10.
bool SilentStart(const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count && i < 16; ++i)
        if (samples[i] < -10 || samples[i] > 10) return false;
    return true;
}

}  // namespace

RecordInbox::RecordInbox(bool verbose)
    : mVerbose(verbose),
      mBlocks(0),
      mFrames(0),
      mClips(0),
      mLevelsDropped(0),
      mPeak{-1, -1},
      mRenderErrors(0),
      mCreateErrors(0),
      mWriteErrors(0),
      mDeviceLostErrors(0),
      mSampleErrors(0),
      mOtherErrors(0),
      mErrorLogs(0),
      mBlocksLost(0),
      mDropped(0),
      mFirst(0),
      mCount(0),
      mLogCount(0),
      mWakeFd(-1),
      mWakePending(false),
      mKeepLevels(false),
      mLevelWrite(0),
      mLevelRead(0) {}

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
        if (status >= 2 && data != nullptr && strstr(static_cast<const char*>(data), kBlockLostLine) != nullptr)
            inbox->mBlocksLost.fetch_add(1, std::memory_order_relaxed);  // a tally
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
    {
        std::lock_guard<std::mutex> lock(mLock);
        bool isLog = TakesLogSlot(event);
        if (mCount == kSlots || (isLog && mLogCount >= kLogSlots)) {
            mDropped.fetch_add(1, std::memory_order_relaxed);  // a tally
            return;
        }
        Message& m = mMessages[(mFirst + mCount) % kSlots];
        m.event = event;
        m.status = status;
        m.blocksBefore = mBlocks.load(std::memory_order_relaxed);  // same thread as the blocks it follows
        m.steadyNs = SteadyNs();
        CopyText(m, text);
        ++mCount;
        if (isLog) ++mLogCount;
    }
    // Relaxed: one wake byte at most; the messages themselves go under the mutex.
    if (mWakeFd >= 0 && !mWakePending.exchange(true, std::memory_order_relaxed)) {
        char byte = 1;
        // Non-blocking: a full pipe already wakes the main loop.
        ssize_t written = write(mWakeFd, &byte, 1);
        (void)written;
    }
}

void RecordInbox::CopyText(Message& m, const char* text) {
    m.text[0] = 0;
    if (text != nullptr) {
        size_t n = strnlen(text, kTextSize - 1);
        memcpy(m.text, text, n);
        m.text[n] = 0;
    }
}

bool RecordInbox::Take(Message& out) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mCount == 0) return false;
    const Message& m = mMessages[mFirst];
    out.event = m.event;
    out.status = m.status;
    out.blocksBefore = m.blocksBefore;
    out.steadyNs = m.steadyNs;
    memcpy(out.text, m.text, strlen(m.text) + 1);
    if (TakesLogSlot(m.event)) --mLogCount;
    mFirst = (mFirst + 1) % kSlots;
    --mCount;
    return true;
}

void RecordInbox::NoteBlock(int32_t status, const int16_t* samples) {
    // Status: channel count in the high half, frames in the low half.
    uint32_t channels = (static_cast<uint32_t>(status) >> 16) & 0xFFFF;
    uint32_t frames = static_cast<uint32_t>(status) & 0xFFFF;
    if (channels == 0) channels = 2;
    int32_t peak[2] = {0, 0};
    uint64_t clips = 0;
    size_t count = samples != nullptr ? static_cast<size_t>(frames) * channels : 0;
    for (size_t i = 0; i < count; ++i) {
        int32_t v = samples[i];
        if (v >= 32767 || v <= -32768) ++clips;
        if (v < 0) v = -v;
        // A mono block shows on both sides; further channels on the right.
        size_t side = channels == 1 ? 0 : (i % channels == 0 ? 0 : 1);
        if (v > peak[side]) peak[side] = v;
    }
    if (channels == 1) peak[1] = peak[0];
    if (clips != 0) mClips.fetch_add(clips, std::memory_order_relaxed);  // a tally
    // Keep the largest since the last TakePeak; relaxed: only the value
    // matters, nothing else is published with it.
    for (int c = 0; c < 2; ++c) {
        int32_t seen = mPeak[c].load(std::memory_order_relaxed);
        while (peak[c] > seen && !mPeak[c].compare_exchange_weak(seen, peak[c], std::memory_order_relaxed)) {
        }
    }
    if (mKeepLevels.load(std::memory_order_relaxed)) {  // relaxed: set before the recording
        uint64_t write = mLevelWrite.load(std::memory_order_relaxed);  // only this side writes it
        // acquire: the reader is done with the slot it handed back.
        if (write - mLevelRead.load(std::memory_order_acquire) >= kLevelSlots) {
            mLevelsDropped.fetch_add(1, std::memory_order_relaxed);  // a tally
        } else {
            Level& l = mLevels[write % kLevelSlots];
            l.index = mBlocks.load(std::memory_order_relaxed);  // only blocks add to it, on this thread
            l.peak[0] = static_cast<uint16_t>(peak[0]);
            l.peak[1] = static_cast<uint16_t>(peak[1]);
            l.frames = static_cast<uint16_t>(frames);
            const bool silent = mSilencePeakLimit > 0 ? peak[0] < mSilencePeakLimit && peak[1] < mSilencePeakLimit
                                                      : SilentStart(samples, count);
            l.silent = samples != nullptr && silent ? 1 : 0;
            l.unused = 0;
            mLevelWrite.store(write + 1, std::memory_order_release);  // release: the slot's contents
        }
    }
    // Counted last, so that a message raised after this block on the same
    // thread counts it, and the level of every counted block is in the ring.
    mFrames.fetch_add(frames, std::memory_order_relaxed);  // a tally
    mBlocks.fetch_add(1, std::memory_order_relaxed);  // a tally
}

bool RecordInbox::TakeLevel(Level& out) {
    uint64_t read = mLevelRead.load(std::memory_order_relaxed);  // only this side writes it
    if (read == mLevelWrite.load(std::memory_order_acquire)) return false;  // acquire: the slot's contents
    out = mLevels[read % kLevelSlots];
    mLevelRead.store(read + 1, std::memory_order_release);  // release: done with the slot
    return true;
}

int32_t RecordInbox::TakePeak() {
    int32_t peaks[2];
    TakePeaks(peaks);
    return peaks[0] > peaks[1] ? peaks[0] : peaks[1];
}

void RecordInbox::TakePeaks(int32_t peaks[2]) {
    // Relaxed: the value alone.
    for (int c = 0; c < 2; ++c) peaks[c] = mPeak[c].exchange(-1, std::memory_order_relaxed);
}

void RecordInbox::NoteError(int32_t status) {
    // Relaxed: tallies, read after the threads that raise them are joined.
    switch (status) {
    case kAudioDevErrRender: mRenderErrors.fetch_add(1, std::memory_order_relaxed); break;
    case kAudioDevErrCreateFile: mCreateErrors.fetch_add(1, std::memory_order_relaxed); break;
    case kAudioDevErrWriteFile: mWriteErrors.fetch_add(1, std::memory_order_relaxed); break;
    case kAudioDevErrDeviceLost: mDeviceLostErrors.fetch_add(1, std::memory_order_relaxed); break;
    case kAudioDevErrSampleFailed: mSampleErrors.fetch_add(1, std::memory_order_relaxed); break;
    default: mOtherErrors.fetch_add(1, std::memory_order_relaxed); break;
    }
}
