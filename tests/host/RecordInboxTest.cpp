// The inbox of "kesto record": the callback entered from several threads at
// once, the main loop taking the messages out at the same time.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/RecordInbox.h"
#include "recorder/kesto.h"

namespace {

int32_t BlockStatus(uint32_t frames) { return static_cast<int32_t>((2u << 16) | (frames & 0xFFFF)); }

TEST(RecordInboxTest, ThreadsAtOnceLoseNoFileEventAndKeepTheLoudestSample) {
    RecordInbox inbox(false);
    const int kThreads = 4;
    const int kBlocksEach = 2000;
    std::atomic<bool> done(false);
    std::vector<std::string> taken;
    std::thread reader([&] {
        RecordInbox::Message m;
        for (;;) {
            bool finished = done.load(std::memory_order_acquire);
            while (inbox.Take(m))
                if (m.event == kAudioDevEventFileCreated || m.event == kAudioDevEventFileClosed) taken.push_back(m.text);
            if (finished) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&inbox, t] {
            int16_t block[2 * 64];
            for (int i = 0; i < kBlocksEach; ++i) {
                memset(block, 0, sizeof block);
                // Thread 2 once carries the full negative scale.
                block[(i * 7) % 128] = (t == 2 && i == 1234) ? -32768 : static_cast<int16_t>(100 * t + i % 50);
                RecordInbox::Notify(kAudioDevEventAudioData, BlockStatus(64), block, &inbox);
                // A flood of log lines and render errors, as an overflowing
                // capture produces.
                RecordInbox::Notify(kAudioDevEventLog, 2, const_cast<char*>("CAudioFileRecorder::AudioInputProc Buffer overflow"), &inbox);
                RecordInbox::Notify(kAudioDevEventError, kAudioDevErrRender, nullptr, &inbox);
                RecordInbox::Notify(kAudioDevEventLog, 1, const_cast<char*>("trace"), &inbox);
                // Files are rare next to the flood: all of them together
                // fit the slots that log lines cannot take.
                if (i % (kBlocksEach / 4) == 0) {
                    std::string path = "/rec/" + std::to_string(t) + "-" + std::to_string(i) + ".mp3";
                    RecordInbox::Notify(kAudioDevEventFileCreated, 0, const_cast<char*>(path.c_str()), &inbox);
                    RecordInbox::Notify(kAudioDevEventFileClosed, 0, const_cast<char*>(path.c_str()), &inbox);
                }
            }
        });
    }
    for (std::thread& w : writers) w.join();
    done.store(true, std::memory_order_release);
    reader.join();

    EXPECT_EQ(inbox.Blocks(), static_cast<uint64_t>(kThreads * kBlocksEach));
    EXPECT_EQ(inbox.RenderErrors(), static_cast<uint32_t>(kThreads * kBlocksEach));
    EXPECT_EQ(inbox.Errors(), inbox.RenderErrors());
    EXPECT_EQ(inbox.ErrorLogs(), static_cast<uint32_t>(kThreads * kBlocksEach)) << "counted even when dropped";
    EXPECT_EQ(inbox.BlocksLost(), static_cast<uint32_t>(kThreads * kBlocksEach)) << "counted even when dropped";
    EXPECT_GT(inbox.Dropped(), 0u) << "the flood was larger than the ring";
    EXPECT_EQ(inbox.TakePeak(), 32768);
    EXPECT_EQ(inbox.TakePeak(), -1) << "no block since the last look";
    // Every file event arrives, however many log lines were dropped and
    // however slowly the reader took them out.
    ASSERT_EQ(static_cast<size_t>(kThreads * 4 * 2), static_cast<size_t>(RecordInbox::kSlots - RecordInbox::kLogSlots));
    EXPECT_EQ(taken.size(), static_cast<size_t>(kThreads * 4 * 2));
}

TEST(RecordInboxTest, KeepsWhatTheHostShowsInOrder) {
    struct Case {
        bool verbose;
        int32_t event, status;
        const char* text;
        bool kept;
    } cases[] = {
        {false, kAudioDevEventFileCreated, 0, "/a.mp3", true},
        {false, kAudioDevEventLog, 2, "an error line", true},
        {false, kAudioDevEventLog, 1, "a trace line", false},
        {true, kAudioDevEventLog, 1, "a trace line", true},
        {false, kAudioDevEventSampleReady, 0, "/a temp.wav", true},
        {false, kAudioDevEventError, kAudioDevErrWriteFile, nullptr, true},
        {false, kAudioDevEventDeviceFormat, 48000, nullptr, true},  // data is the integer 2, never read
        {false, 4, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.event) + "/" + std::to_string(c.status));
        RecordInbox inbox(c.verbose);
        void* data = c.event == kAudioDevEventDeviceFormat ? reinterpret_cast<void*>(2) : const_cast<char*>(c.text);
        RecordInbox::Notify(c.event, c.status, data, &inbox);
        RecordInbox::Message m;
        ASSERT_EQ(inbox.Take(m), c.kept);
        if (!c.kept) continue;
        EXPECT_EQ(m.event, c.event);
        EXPECT_EQ(m.status, c.status);
        EXPECT_STREQ(m.text, c.text != nullptr ? c.text : "");
        EXPECT_FALSE(inbox.Take(m));
    }
}

// Left and right apart, full scale counted as clipped, every block's level
// in order with its number, and each message knowing how many blocks came
// before it.
TEST(RecordInboxTest, ChannelPeaksClipsAndLevelsInOrder) {
    std::unique_ptr<RecordInbox> inbox(new RecordInbox(false));
    inbox->KeepLevels();
    struct Block {
        int16_t left, right;   // the loudest sample of each side, at frame 3
        bool silentStart;      // the first 16 samples within -10..10
        int clips;
    } blocks[] = {
        {1000, -2000, false, 0},
        {32767, 5, false, 1},
        {-32768, -32768, true, 2},  // loud only after the first 8 frames: silent to the recorder
        {10, -10, true, 0},
        {0, 0, true, 0},
    };
    static char path[] = "/rec/a.wav";
    RecordInbox::Notify(kAudioDevEventFileCreated, 0, path, inbox.get());
    uint64_t clips = 0;
    for (const Block& b : blocks) {
        int16_t samples[2 * 64] = {};
        int frame = b.silentStart ? 20 : 3;
        samples[2 * frame] = b.left;
        samples[2 * frame + 1] = b.right;
        RecordInbox::Notify(kAudioDevEventAudioData, BlockStatus(64), samples, inbox.get());
        clips += static_cast<uint64_t>(b.clips);
    }
    RecordInbox::Notify(kAudioDevEventFileClosed, 0, path, inbox.get());
    int32_t peaks[2];
    inbox->TakePeaks(peaks);
    EXPECT_EQ(peaks[0], 32768);
    EXPECT_EQ(peaks[1], 32768);
    EXPECT_EQ(inbox->Clips(), clips);
    for (size_t i = 0; i < sizeof blocks / sizeof blocks[0]; ++i) {
        SCOPED_TRACE(i);
        RecordInbox::Level l;
        ASSERT_TRUE(inbox->TakeLevel(l));
        EXPECT_EQ(l.index, i);
        EXPECT_EQ(l.frames, 64);
        EXPECT_EQ(l.peak[0], abs(blocks[i].left));
        EXPECT_EQ(l.peak[1], abs(blocks[i].right));
        EXPECT_EQ(l.silent != 0, blocks[i].silentStart);
    }
    RecordInbox::Level l;
    EXPECT_FALSE(inbox->TakeLevel(l));
    RecordInbox::Message m;
    ASSERT_TRUE(inbox->Take(m));
    EXPECT_EQ(m.blocksBefore, 0u);
    ASSERT_TRUE(inbox->Take(m));
    EXPECT_EQ(m.blocksBefore, 5u);
    EXPECT_GE(m.steadyNs, 0);
}

// The wake-up pipe gets one byte for the messages that come while the main
// loop has not looked, and another after it looked.
TEST(RecordInboxTest, WakesTheMainLoopOncePerLook) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    std::unique_ptr<RecordInbox> inbox(new RecordInbox(false));
    inbox->SetWakeFd(fds[1]);
    auto bytes = [&] {
        char b[16];
        ssize_t n = read(fds[0], b, sizeof b);
        return n < 0 ? 0 : static_cast<int>(n);
    };
    static char path[] = "/rec/a.wav";
    int16_t block[2 * 16] = {};
    RecordInbox::Notify(kAudioDevEventAudioData, BlockStatus(16), block, inbox.get());
    EXPECT_EQ(bytes(), 0) << "blocks do not wake it";
    RecordInbox::Notify(kAudioDevEventFileCreated, 0, path, inbox.get());
    RecordInbox::Notify(kAudioDevEventFileClosed, 0, path, inbox.get());
    EXPECT_EQ(bytes(), 1);
    inbox->ClearWake();
    RecordInbox::Notify(kAudioDevEventLog, 2, path, inbox.get());
    EXPECT_EQ(bytes(), 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(RecordInboxTest, CutsTextsLongerThanASlot) {
    RecordInbox inbox(false);
    std::string path(RecordInbox::kTextSize + 100, 'x');
    RecordInbox::Notify(kAudioDevEventFileCreated, 0, const_cast<char*>(path.c_str()), &inbox);
    RecordInbox::Message m;
    ASSERT_TRUE(inbox.Take(m));
    EXPECT_EQ(strlen(m.text), static_cast<size_t>(RecordInbox::kTextSize - 1));
}

}  // namespace

// Each block the capture's queue could not take is a level-2 line of the
// library's; only those count as lost blocks.
TEST(RecordInboxTest, LostBlocksAreTheQueuesOverflowLines) {
    struct Case {
        int32_t level;
        const char* text;
        uint32_t lost;
    };
    const Case cases[] = {
        {2, "CAudioFileRecorder::AudioInputProc Buffer overflow", 1},
        {1, "CAudioFileRecorder::AudioInputProc Buffer overflow", 0},
        {2, "CAudioFileRecorder::AudioInputProc AudioUnitRender failed err: -50", 0},
        {2, nullptr, 0},
    };
    for (const Case& c : cases) {
        RecordInbox inbox(false);
        RecordInbox::Notify(kAudioDevEventLog, c.level, const_cast<char*>(c.text), &inbox);
        EXPECT_EQ(c.lost, inbox.BlocksLost()) << c.level << " " << (c.text ? c.text : "(null)");
    }
}
