// RecordInbox: what the recording's callback hands over to the host's main
// loop. The library enters the callback from several threads at once (the
// host's thread, the capture IO thread, the encoder thread, the platform's
// notification thread); the callback only counts, keeps the loudest sample
// and copies texts into a fixed ring, so it never allocates, never prints
// and never holds the ring's mutex for more than a copy. The main loop takes
// the texts out and does the printing.
//
// For the summary and the picture of a recording it also keeps, when asked,
// the level of each block in a second ring, in the order of the blocks, and
// notes with each message how many blocks came before it, so that files,
// samples and blocks can be put in one timeline afterwards.
//
// Threads: Notify (the AudioDevNotifyProc) on any thread, also at the same
// time, except that with KeepLevels on, blocks (event 2) come from one
// thread at a time (the library raises them on its encoder thread only);
// everything else on the host's main thread. Real-time: Notify makes no
// allocation, takes only the ring's mutex around one copy, and at most one
// non-blocking write to the wake-up pipe per message.
#ifndef KESTO_HOST_RECORDINBOX_H
#define KESTO_HOST_RECORDINBOX_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

class RecordInbox {
public:
    enum { kTextSize = 4096, kSlots = 256 };
    // Log lines and error events may take at most this many slots, so that a
    // flood of them cannot push out the events of files.
    enum { kLogSlots = kSlots - 32 };

    struct Message {
        int32_t event;
        int32_t status;
        uint64_t blocksBefore;  // blocks (event 2) that came before this message
        int64_t steadyNs;       // CLOCK_MONOTONIC when it came
        char text[kTextSize];
    };

    // One block, for the timeline.
    struct Level {
        uint64_t index;     // the block's number: 0 for the first of the recording
        uint16_t peak[2];   // largest absolute sample of left and right, 0 to 32768
        uint16_t frames;
        uint8_t silent;     // first 16 samples within -10..10: the recorder's digital silence
        uint8_t unused;
    };
    enum { kLevelSlots = 1 << 15 };

    // verbose: level-1 log lines are kept too (else only level 2).
    explicit RecordInbox(bool verbose);
    RecordInbox(const RecordInbox&) = delete;
    RecordInbox& operator=(const RecordInbox&) = delete;

    // The recording's callback; userData is the inbox. Result 0.
    static int Notify(int32_t event, int32_t status, void* data, void* userData);

    // Main thread: moves the oldest kept message into `out`; false when none.
    bool Take(Message& out);
    // Main thread: the largest absolute sample of the blocks since the last
    // call (0 to 32768), or -1 when no block came since.
    int32_t TakePeak();
    // Main thread: the same for left and right apart.
    void TakePeaks(int32_t peaks[2]);

    // Main thread, before the recording: from now on every block's level is
    // kept for TakeLevel.
    void KeepLevels() { mKeepLevels.store(true, std::memory_order_relaxed); }
    // Main thread, before the recording: the recording's silence rule is
    // the block-peak rule at this limit on the 16-bit scale (a block whose
    // peak lies below it is silent); 0, the default: the first 16 samples
    // within -10..10.
    void SetSilencePeakLimit(double limit) { mSilencePeakLimit = limit; }
    // Main thread: the oldest kept level; false when none.
    bool TakeLevel(Level& out);

    // Main thread, before the recording: a byte is written to `fd` (made
    // non-blocking by the caller) when a message is kept while none is
    // waiting to be taken since the last ClearWake, so the main loop can
    // sleep until there is something to show. -1: no pipe.
    void SetWakeFd(int fd) { mWakeFd = fd; }
    // Main thread, before taking the messages: the next kept message writes
    // to the pipe again.
    void ClearWake() { mWakePending.store(false, std::memory_order_relaxed); }

    // Relaxed, these readers: each is a tally on its own.
    uint64_t Blocks() const { return mBlocks.load(std::memory_order_relaxed); }
    // The frames of those blocks, at the capture's rate.
    uint64_t Frames() const { return mFrames.load(std::memory_order_relaxed); }
    // Samples at full scale (32767 or -32768) in every block so far.
    uint64_t Clips() const { return mClips.load(std::memory_order_relaxed); }
    // Levels that found their ring full.
    uint64_t LevelsDropped() const { return mLevelsDropped.load(std::memory_order_relaxed); }
    // Error events by status: -4 render, -7 create, -8 write, -11 device
    // lost, -13 sample lost, and others.
    uint32_t RenderErrors() const { return mRenderErrors.load(std::memory_order_relaxed); }
    uint32_t CreateErrors() const { return mCreateErrors.load(std::memory_order_relaxed); }
    uint32_t WriteErrors() const { return mWriteErrors.load(std::memory_order_relaxed); }
    uint32_t DeviceLostErrors() const { return mDeviceLostErrors.load(std::memory_order_relaxed); }
    uint32_t SampleErrors() const { return mSampleErrors.load(std::memory_order_relaxed); }
    uint32_t OtherErrors() const { return mOtherErrors.load(std::memory_order_relaxed); }
    uint32_t Errors() const {
        return RenderErrors() + CreateErrors() + WriteErrors() + DeviceLostErrors() + SampleErrors() + OtherErrors();
    }
    // Level-2 log lines, shown or not.
    uint32_t ErrorLogs() const { return mErrorLogs.load(std::memory_order_relaxed); }
    // Blocks the recording lost because its encoder fell behind (the
    // library's level-2 "Buffer overflow" lines, one a block).
    uint32_t BlocksLost() const { return mBlocksLost.load(std::memory_order_relaxed); }
    // Messages that found the ring full.
    uint32_t Dropped() const { return mDropped.load(std::memory_order_relaxed); }

private:
    void Keep(int32_t event, int32_t status, const char* text);
    static void CopyText(Message& m, const char* text);
    void NoteBlock(int32_t status, const int16_t* samples);
    void NoteError(int32_t status);

    const bool mVerbose;

    // Every counter is a plain tally read for display and for the summary
    // after the recording has stopped (the stop joins the threads that write
    // them): relaxed is enough.
    std::atomic<uint64_t> mBlocks;
    std::atomic<uint64_t> mFrames;
    std::atomic<uint64_t> mClips;
    std::atomic<uint64_t> mLevelsDropped;
    std::atomic<int32_t> mPeak[2];  // left, right; -1: no block since the last TakePeak
    std::atomic<uint32_t> mRenderErrors;
    std::atomic<uint32_t> mCreateErrors;
    std::atomic<uint32_t> mWriteErrors;
    std::atomic<uint32_t> mDeviceLostErrors;
    std::atomic<uint32_t> mSampleErrors;
    std::atomic<uint32_t> mOtherErrors;
    std::atomic<uint32_t> mErrorLogs;
    std::atomic<uint32_t> mBlocksLost;
    std::atomic<uint32_t> mDropped;

    // The ring, guarded by mLock: written by Notify, read by Take.
    std::mutex mLock;
    Message mMessages[kSlots];
    size_t mFirst;
    size_t mCount;
    size_t mLogCount;  // log lines and error events among the kept messages

    // The wake-up pipe: mWakeFd is set before the recording starts; the
    // flag is set by Notify and cleared by the main loop (relaxed: a lost
    // race only costs one more byte or one later look, the ring itself is
    // guarded by mLock).
    int mWakeFd;
    std::atomic<bool> mWakePending;

    // The levels: a ring with one writer (the thread that raises blocks)
    // and one reader (the main loop). mLevelWrite is written by the writer
    // only, mLevelRead by the reader only.
    std::atomic<bool> mKeepLevels;  // set before the recording: relaxed
    double mSilencePeakLimit = 0;   // set before the recording (the start publishes it)
    std::atomic<uint64_t> mLevelWrite;
    std::atomic<uint64_t> mLevelRead;
    Level mLevels[kLevelSlots];
};

#endif
