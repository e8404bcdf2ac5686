// RecordInbox: what the recording's callback hands over to the host's main
// loop. The library enters the callback from several threads at once (the
// host's thread, the capture IO thread, the encoder thread, the platform's
// notification thread); the callback only counts, keeps the loudest sample
// and copies texts into a fixed ring, so it never allocates, never prints
// and never holds the ring's mutex for more than a copy. The main loop takes
// the texts out and does the printing.
//
// Threads: Notify (the AudioDevNotifyProc) on any thread, also at the same
// time; everything else on the host's main thread. Real-time: Notify makes
// no allocation and takes only the ring's mutex, around one copy.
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
        char text[kTextSize];
    };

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

    uint64_t Blocks() const { return mBlocks.load(std::memory_order_relaxed); }
    // Error events by status: -4 render, -7 create, -8 write, and others.
    uint32_t RenderErrors() const { return mRenderErrors.load(std::memory_order_relaxed); }
    uint32_t CreateErrors() const { return mCreateErrors.load(std::memory_order_relaxed); }
    uint32_t WriteErrors() const { return mWriteErrors.load(std::memory_order_relaxed); }
    uint32_t OtherErrors() const { return mOtherErrors.load(std::memory_order_relaxed); }
    uint32_t Errors() const { return RenderErrors() + CreateErrors() + WriteErrors() + OtherErrors(); }
    // Level-2 log lines, shown or not.
    uint32_t ErrorLogs() const { return mErrorLogs.load(std::memory_order_relaxed); }
    // Messages that found the ring full.
    uint32_t Dropped() const { return mDropped.load(std::memory_order_relaxed); }

private:
    void Keep(int32_t event, int32_t status, const char* text);
    void NoteBlock(int32_t status, const int16_t* samples);
    void NoteError(int32_t status);

    const bool mVerbose;

    // Every counter is a plain tally read for display and for the summary
    // after the recording has stopped (the stop joins the threads that write
    // them): relaxed is enough.
    std::atomic<uint64_t> mBlocks;
    std::atomic<int32_t> mPeak;  // -1: no block since the last TakePeak
    std::atomic<uint32_t> mRenderErrors;
    std::atomic<uint32_t> mCreateErrors;
    std::atomic<uint32_t> mWriteErrors;
    std::atomic<uint32_t> mOtherErrors;
    std::atomic<uint32_t> mErrorLogs;
    std::atomic<uint32_t> mDropped;

    // The ring, guarded by mLock: written by Notify, read by Take.
    std::mutex mLock;
    Message mMessages[kSlots];
    size_t mFirst;
    size_t mCount;
    size_t mLogCount;  // log lines and error events among the kept messages
};

#endif
