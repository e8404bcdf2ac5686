/*
 * Tests an audio ring that stores frames under absolute frame numbers and fetches them back by
 * number. Scripted cases run lists of stores and fetches on an eight-frame ring and compare the
 * results, the copied words and the final range. Further tests cover rings without storage,
 * clearing and reallocation, a long random run, and a producer and a consumer on separate threads.
 * Stored words carry their own frame number, so a word copied from the wrong place shows, and
 * output prefilled with a sentinel reveals what a fetch left alone.
 */
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "playthru/AudioRingBuffer.h"

namespace {

// Every frame is one 32-bit word: its frame number in the upper bits and the
// generation of the store that wrote it in the lower eight. Zero is a frame
// of a zero-filled gap.
const UInt32 kUntouched = 0xA5A5A5A5u;

// Generations must be 1 to 255: 0 would make frame 0 look like a gap, and a larger one would spill
// into the frame number. Tag(100, 1) is 0x6401. The shift drops the top eight bits of the frame
// number, so only its low 24 bits can be compared.
UInt32 Tag(SInt64 frame, UInt32 generation) {
    return (UInt32(frame) << 8) | generation;
}

std::vector<UInt32> Block(SInt64 first, UInt32 frames, UInt32 generation) {
    std::vector<UInt32> block;
    for (UInt32 k = 0; k < frames; ++k) block.push_back(Tag(first + k, generation));
    return block;
}

// What a fetch should copy: runs of frames of one generation (0: zeros).
struct FrameRun {
    UInt32 frames;
    UInt32 generation;
};

struct Op {
    enum Kind { kStore, kFetch } kind;
    UInt32 frames;
    SInt64 first;
    UInt32 generation;          // store: the generation written
    bool stored;                // store: the expected result
    // For a held range this is the distance from the request's end to the newest end: with 17 to
    // 25 held, one frame at 17 gives 25 - 18 = 7. A request starting too early gives a negative
    // distance to the oldest frame, and one ending too late gives the positive excess. A positive
    // value alone therefore doesn't tell whether anything was copied.
    Float64 result;             // fetch: the expected result
    std::vector<FrameRun> expected;  // fetch: empty = nothing copied
};

Op S(UInt32 frames, SInt64 first, UInt32 generation = 1, bool stored = true) {
    return Op{Op::kStore, frames, first, generation, stored, 0, {}};
}
Op F(UInt32 frames, SInt64 first, Float64 result, std::vector<FrameRun> expected = {}) {
    return Op{Op::kFetch, frames, first, 0, false, result, expected};
}

struct RingCase {
    const char* name;
    UInt32 capacity;
    std::vector<Op> ops;
    SInt64 start, end;  // the range afterwards
    // Where the oldest frame lies in the storage, which shows whether a store wrapped, continued
    // or restarted at position zero.
    UInt32 offsetFrames;  // mStartOffset afterwards, in frames
};

// Cases print as their names, so that test listings are the same in every build.
void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class RingEdgeCase : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingEdgeCase, HoldsAndFetchesAsExpected) {
    const RingCase& c = GetParam();
    AudioRingBuffer ring(4, c.capacity);
    for (size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        SCOPED_TRACE("op " + std::to_string(i));
        if (op.kind == Op::kStore) {
            std::vector<UInt32> block = Block(op.first, op.frames, op.generation);
            EXPECT_EQ(op.stored, ring.Store(block.data(), op.frames, op.first));
        } else {
            std::vector<UInt32> out(op.frames + 1, kUntouched);
            bool copied = false;
            EXPECT_EQ(op.result, ring.Fetch(out.data(), op.frames, op.first, &copied));
            // For zero frames an empty expectation can't tell success from failure, so the flag is
            // left unchecked.
            if (op.frames > 0) {
                EXPECT_EQ(!op.expected.empty(), copied);
            }
            std::vector<UInt32> want;
            SInt64 frame = op.first;
            // The frame number advances through zero runs too, so {4, 1}, {2, 0}, {2, 2} from 100
            // means frames 100 to 103, two zeros, then 106 and 107.
            for (const FrameRun& run : op.expected)
                for (UInt32 k = 0; k < run.frames; ++k, ++frame) want.push_back(run.generation ? Tag(frame, run.generation) : 0);
            if (op.expected.empty()) want.assign(op.frames, kUntouched);
            want.push_back(kUntouched);  // nothing written past the request
            EXPECT_EQ(want, out);
        }
        // Checked after each operation, refused ones included, so a broken range is reported at
        // the step that caused it.
        EXPECT_LE(ring.EndFrame() - ring.StartFrame(), SInt64(c.capacity));
        EXPECT_LT(ring.StartOffset(), ring.mCapacityBytes);
    }
    EXPECT_EQ(c.start, ring.StartFrame());
    EXPECT_EQ(c.end, ring.EndFrame());
    EXPECT_EQ(c.offsetFrames * 4, ring.StartOffset());
}

const SInt64 kTooFar = AudioRingBuffer::kMaxFrameNumber + 1;

// Expected offsets follow from the frames dropped. Three frames at 100 and eight at 103 span 11,
// so three go and the oldest, 103, sits at position 3. A gap shorter than the capacity is kept as
// zeros: 104 to 111 is seven frames, leaving 105 to 113. A gap of eight leaves nothing old to
// keep, so the range restarts at position zero, as it does for a store before the oldest frame. A
// range starting at frame 0 also restarts on the next store: 10 to 12 remains, with no gap from 4.
INSTANTIATE_TEST_SUITE_P(
    Ring, RingEdgeCase,
    ::testing::Values(
        RingCase{"FullRingAwayFromPositionZeroWrapsAndReadsBack", 8,
                 {S(3, 100), S(8, 103, 2), F(8, 103, 0, {{8, 2}})}, 103, 111, 3},
        RingCase{"TooManyFramesChangeNothing", 8,
                 {S(4, 100), S(9, 104, 2, false), F(4, 100, 0, {{4, 1}})}, 100, 104, 0},
        RingCase{"FirstStoreLandsAtPositionZero", 8, {S(5, 1000), F(5, 1000, 0, {{5, 1}})}, 1000, 1005, 0},
        RingCase{"BackToBackKeepsTheLastCapacity", 8,
                 {S(3, 10), S(3, 13), S(3, 16), S(3, 19), S(3, 22), F(1, 17, 7, {{1, 1}}), F(1, 16, -1),
                  F(8, 17, 0, {{8, 1}})},
                 17, 25, 7},
        RingCase{"GapFetchesAsZeros", 8,
                 {S(4, 100), S(2, 106, 2), F(2, 104, 2, {{2, 0}}), F(8, 100, 0, {{4, 1}, {2, 0}, {2, 2}})},
                 100, 108, 0},
        RingCase{"GapThatWrapsIsZeroedInTwoPieces", 8,
                 {S(7, 100), S(2, 109, 2), F(8, 103, 0, {{4, 1}, {2, 0}, {2, 2}})}, 103, 111, 3},
        RingCase{"GapOfOneLessThanCapacity", 8,
                 {S(4, 100), S(2, 111, 2), F(8, 105, 0, {{6, 0}, {2, 2}})}, 105, 113, 5},
        RingCase{"JumpOfACapacityHoldsOnlyTheNewBlock", 8,
                 {S(4, 100), S(2, 112, 2), F(1, 103, -9), F(2, 112, 0, {{2, 2}})}, 112, 114, 0},
        RingCase{"StoreInsideTheRangeOverwritesInPlace", 8,
                 {S(8, 100), S(2, 103, 2), F(8, 100, 0, {{3, 1}, {2, 2}, {3, 1}})}, 100, 108, 0},
        RingCase{"FetchEndingAtTheNewestFrame", 8, {S(4, 100), F(4, 100, 0, {{4, 1}}), F(5, 100, 1)}, 100, 104, 0},
        RingCase{"FetchFromEmptyRing", 8, {F(3, 50, 53), F(2, -5, -5)}, 0, 0, 0},
        RingCase{"RangeAtFrameZeroCountsAsEmpty", 8,
                 {S(4, 0), F(4, 0, 0, {{4, 1}}), S(2, 10, 2), F(1, 3, -7), F(2, 10, 0, {{2, 2}})}, 10, 12, 0},
        RingCase{"ZeroFramesCopyNothing", 8,
                 {S(0, 100), F(0, 100, 0), S(4, 100), S(0, 102, 2), F(0, 100, 4), F(4, 100, 0, {{4, 1}})}, 100,
                 104, 0},
        RingCase{"BackwardsStoreRestartsTheRange", 8,
                 {S(8, 1000), S(4, 10, 2), F(4, 10, 0, {{4, 2}}), F(1, 1000, 987)}, 10, 14, 0},
        RingCase{"StoreReachingBeforeTheOldestFrameRestarts", 8,
                 {S(8, 100), S(4, 98, 2), F(4, 98, 0, {{4, 2}}), F(1, 102, 1)}, 98, 102, 0},
        RingCase{"FrameNumbersBeyondTheLimitAreRefused", 8,
                 {S(4, 100), S(1, kTooFar, 2, false), S(1, -kTooFar, 2, false), F(1, kTooFar, 1),
                  F(4, 100, 0, {{4, 1}})},
                 100, 104, 0}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

TEST(Ring, WithoutStorageHoldsNothing) {
    // The last size is 2^10 times 2^22 bytes, exactly 2^32, which wraps to zero in 32 bits.
    struct { UInt32 bytesPerFrame, frames; } sizes[] = {{0, 100}, {4, 0}, {1024, 4u << 20}};
    for (auto size : sizes) {
        AudioRingBuffer ring(size.bytesPerFrame, size.frames);
        EXPECT_EQ(nullptr, ring.mBuffer);
        EXPECT_EQ(0u, ring.mCapacityBytes);
        UInt32 frame = 7, out = kUntouched;
        EXPECT_FALSE(ring.Store(&frame, 1, 5));
        EXPECT_TRUE(ring.Store(&frame, 0, 5));
        // The empty range ends at 0, so a request ending at frame 6 is 6 past it.
        EXPECT_EQ(6.0, ring.Fetch(&out, 1, 5));
        EXPECT_EQ(kUntouched, out);
        EXPECT_EQ(0, ring.EndFrame());
    }
}

TEST(Ring, ClearAndAllocateEmptyTheRing) {
    AudioRingBuffer ring(4, 8);
    std::vector<UInt32> block = Block(100, 6, 1);
    ring.Store(block.data(), 6, 100);
    ring.Clear();
    EXPECT_EQ(0, ring.StartFrame());
    EXPECT_EQ(0, ring.EndFrame());
    for (UInt32 i = 0; i < ring.mCapacityBytes; ++i) ASSERT_EQ(0, ring.mBuffer[i]);

    ring.Store(block.data(), 6, 100);
    ring.Allocate(8, 16);
    EXPECT_EQ(16u, ring.mCapacityFrames);
    EXPECT_EQ(128u, ring.mCapacityBytes);
    EXPECT_EQ(0, ring.StartFrame());
    // Frames are eight bytes wide after the reallocation, so two of them need 64-bit elements.
    UInt64 out[2] = {};
    EXPECT_EQ(102.0, ring.Fetch(out, 2, 100));
}

// Random stores (forward runs, gaps, jumps, rewrites, restarts) and fetches:
// whatever a fetch copies is the frames it asked for or zeros, never a frame
// from elsewhere, and nothing is written past the request.
TEST(Ring, RandomTrafficNeverMixesUpFrames) {
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937 random(5);
    AudioRingBuffer ring(4, 37);
    SInt64 next = 1000;
    for (int i = 0; i < 20000; ++i) {
        // Reaches 39, past the capacity of 37, so refused stores occur among the accepted ones.
        UInt32 frames = random() % 40;
        switch (random() % 8) {
            case 0: next += random() % 80; break;        // gap or jump
            case 1: next -= random() % 50; break;        // rewrite or restart
            case 2: if (random() % 16 == 0) next = random() % 100 + 1; break;
            default: break;
        }
        // Cycles through 1 to 255, which keeps zero reserved for gaps.
        std::vector<UInt32> block = Block(next, frames, 1 + i % 255);
        bool stored = ring.Store(block.data(), frames, next);
        ASSERT_EQ(frames <= 37, stored);
        if (stored) next += frames;
        ASSERT_LE(ring.EndFrame() - ring.StartFrame(), 37);
        ASSERT_GE(ring.EndFrame(), ring.StartFrame());

        // Starts up to 49 frames before the newest end, so requests fall inside the range, before
        // it and beyond it.
        SInt64 at = ring.EndFrame() - SInt64(random() % 50);
        UInt32 want = random() % 40;
        std::vector<UInt32> out(want + 1, kUntouched);
        Float64 result = ring.Fetch(out.data(), want, at);
        bool held = at >= ring.StartFrame() && at + want <= ring.EndFrame();
        // When the request isn't held, only the side is checked: a negative result must mean it
        // began too early, any other that it ended too late.
        if (held) ASSERT_EQ(Float64(ring.EndFrame() - at - want), result) << i;
        else ASSERT_TRUE(result < 0 ? at < ring.StartFrame() : at + want > ring.EndFrame()) << i;
        for (UInt32 k = 0; k < want; ++k) {
            if (!held) {
                ASSERT_EQ(kUntouched, out[k]);
            } else if (out[k] != 0) {
                // Masked to 24 bits to match what the tag kept of the frame number.
                ASSERT_EQ(UInt32(at + k) & 0xFFFFFFu, out[k] >> 8) << i << " " << k;
            }
        }
        ASSERT_EQ(kUntouched, out[want]);
    }
}

// A producer thread stores consecutive blocks while a consumer thread
// fetches a block a little behind the newest frame. The producer stays
// within a quarter of the ring of the consumer's progress, as the
// play-through devices do; every fetch that succeeds copies exactly the
// frames it asked for.
TEST(RingThreads, ConsumerBehindProducerCopiesTheFramesItAsked) {
    // The producer's allowance is 4096 / 64 / 4 = 16 blocks, while the ring holds 64, so the
    // blocks being fetched aren't overwritten.
    const UInt32 kCapacity = 4096, kBlock = 64;
    const int kBlocks = 20000;
    AudioRingBuffer ring(4, kCapacity);
    std::atomic<int> consumed(0);
    std::atomic<bool> done(false);
    std::thread producer([&] {
        std::vector<UInt32> block(kBlock);
        for (int b = 0; b < kBlocks; ++b) {
            while (b - consumed.load(std::memory_order_acquire) > int(kCapacity / kBlock / 4)) std::this_thread::yield();
            // Numbering starts at 1 because a range starting at frame 0 counts as empty. The last
            // frame is 1,280,000, far below the sentinel, so no stored word can be mistaken for
            // it.
            SInt64 first = 1 + SInt64(b) * kBlock;
            for (UInt32 k = 0; k < kBlock; ++k) block[k] = UInt32(first + k);
            ring.Store(block.data(), kBlock, first);
        }
        done.store(true, std::memory_order_release);
    });
    std::vector<UInt32> out(kBlock);
    int good = 0, bad = 0;
    while (!done.load(std::memory_order_acquire)) {
        // Read once, so the fetch position and the progress reported below come from the same
        // snapshot.
        SInt64 end = ring.EndFrame();
        SInt64 at = end - 2 * kBlock;
        out.assign(kBlock, kUntouched);
        // Skipped until two blocks are stored: the end is then 129 and the position 1.
        if (at >= 1) ring.Fetch(out.data(), kBlock, at);
        if (out[0] != kUntouched) {  // copied (a fetch that meets a store in progress may copy nothing)
            ++good;
            // Counts each wrong word but reports only the first, which keeps a failure readable.
            for (UInt32 k = 0; k < kBlock; ++k)
                if (out[k] != UInt32(at + k) && bad++ == 0) ADD_FAILURE() << at << " " << k << " " << out[k];
        }
        // After b blocks the end is 1 + 64b, giving b; an empty ring gives -1 / 64, which
        // truncates to 0. Progress is published even when nothing was copied, since otherwise the
        // producer could wait forever.
        consumed.store(int((end - 1) / kBlock), std::memory_order_release);
    }
    producer.join();
    // Without at least one successful fetch, the zero count of bad words would prove nothing.
    EXPECT_GT(good, 0);
    EXPECT_EQ(0, bad);
}

}  // namespace
