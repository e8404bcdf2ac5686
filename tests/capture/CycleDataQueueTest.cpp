// CycleDataQueue: the producer/consumer block queue between the capture
// callback and the encoder thread.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <vector>

#include "capture/CycleDataQueue.h"

namespace {

// A block whose every byte tells its sequence number and its offset, so a
// block copied in pieces or from the wrong place shows.
std::vector<uint8_t> Block(uint32_t size, uint32_t seq) {
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seq * 31 + i);
    return b;
}

struct QueueCase {
    const char* name;
    uint32_t blockSize;
    uint32_t blockCount;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueueFill : public ::testing::TestWithParam<QueueCase> {};

// A queue for N blocks takes exactly N pushes, wraps its write position back
// to the start on the Nth, and gives the blocks back in order; after that it
// keeps going round with pops and pushes interleaved.
TEST_P(QueueFill, TakesExactlyItsBlockCountAndKeepsOrderAcrossTheWrap) {
    const QueueCase c = GetParam();
    CycleDataQueue q;
    ASSERT_EQ(q.Alloc(c.blockSize, c.blockCount), 0);
    EXPECT_EQ(q.mBlockSize, c.blockSize);
    EXPECT_EQ(static_cast<size_t>(q.mBufferEnd - q.mBufferStart), size_t(c.blockSize) * c.blockCount);
    uint32_t pushed = 0, popped = 0;
    for (uint32_t i = 0; i < c.blockCount; ++i) {
        EXPECT_FALSE(q.Overflow()) << "before push " << i;
        EXPECT_EQ(q.Push(Block(c.blockSize, pushed++).data()), 0);
        EXPECT_EQ(q.mDataSize, (i + 1) * c.blockSize);
    }
    EXPECT_TRUE(q.Overflow());
    EXPECT_EQ(q.mWritePos, q.mReadPos);
    EXPECT_EQ(q.mWritePos, q.mBufferStart);

    std::vector<uint8_t> out(c.blockSize);
    // Three more rounds: pop one, push one, so every position is crossed.
    for (uint32_t i = 0; i < 3 * c.blockCount; ++i) {
        ASSERT_EQ(q.Pop(out.data()), 0);
        EXPECT_EQ(out, Block(c.blockSize, popped++));
        EXPECT_FALSE(q.Overflow());
        q.Push(Block(c.blockSize, pushed++).data());
        EXPECT_TRUE(q.Overflow());
    }
    while (q.mDataSize != 0) {
        ASSERT_EQ(q.Pop(out.data()), 0);
        EXPECT_EQ(out, Block(c.blockSize, popped++));
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_EQ(q.mReadPos, q.mWritePos);
    EXPECT_FALSE(q.Overflow());
    EXPECT_EQ(q.Pop(out.data()), -1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueueFill,
                         ::testing::Values(QueueCase{"OneBlock", 2048, 1}, QueueCase{"TwoBlocks", 16, 2},
                                           QueueCase{"Capture44100", 2048, 86},
                                           QueueCase{"Capture48000", 2048, 93},
                                           QueueCase{"OddBlockSize", 7, 5}),
                         [](const ::testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

TEST(CycleDataQueue, OneBlockQueueStaysAtTheStorageStart) {
    CycleDataQueue q;
    ASSERT_EQ(q.Alloc(64, 1), 0);
    const auto in = Block(64, 9);
    std::vector<uint8_t> out(64);
    q.Push(in.data());
    EXPECT_TRUE(q.Overflow());
    EXPECT_EQ(q.mWritePos, q.mBufferStart);
    EXPECT_EQ(q.Pop(out.data()), 0);
    EXPECT_EQ(out, in);
    EXPECT_EQ(q.mReadPos, q.mBufferStart);
    EXPECT_EQ(q.mDataSize, 0u);
    EXPECT_FALSE(q.Overflow());
}

TEST(CycleDataQueue, BlockEndingAtTheStorageEndWrapsBothPositions) {
    CycleDataQueue q;
    ASSERT_EQ(q.Alloc(8, 3), 0);
    std::vector<uint8_t> out(8);
    for (uint32_t i = 0; i < 2; ++i) q.Push(Block(8, i).data());
    for (uint32_t i = 0; i < 2; ++i) q.Pop(out.data());
    // Both positions now stand on the last block of the storage.
    ASSERT_EQ(q.mWritePos, q.mBufferStart + 16);
    q.Push(Block(8, 2).data());
    EXPECT_EQ(q.mWritePos, q.mBufferStart);
    EXPECT_EQ(memcmp(q.mBufferStart + 16, Block(8, 2).data(), 8), 0);
    ASSERT_EQ(q.Pop(out.data()), 0);
    EXPECT_EQ(out, Block(8, 2));
    EXPECT_EQ(q.mReadPos, q.mBufferStart);
}

TEST(CycleDataQueue, PopOnEmptyLeavesTheDestinationAlone) {
    CycleDataQueue q;
    ASSERT_EQ(q.Alloc(16, 4), 0);
    std::vector<uint8_t> out(16, 0xAB);
    EXPECT_EQ(q.Pop(out.data()), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xAB));
    EXPECT_EQ(q.mReadPos, q.mBufferStart);
    EXPECT_FALSE(q.Overflow());
}

TEST(CycleDataQueue, ClearWithAndWithoutStorage) {
    CycleDataQueue q;
    EXPECT_EQ(q.Clear(), 0);  // nothing held yet
    ASSERT_EQ(q.Alloc(16, 4), 0);
    q.Push(Block(16, 0).data());
    EXPECT_EQ(q.Clear(), 0);
    EXPECT_EQ(q.mBufferStart, nullptr);
    EXPECT_EQ(q.mBufferEnd, nullptr);
    EXPECT_EQ(q.mReadPos, nullptr);
    EXPECT_EQ(q.mWritePos, nullptr);
    EXPECT_EQ(q.mDataSize, 0u);
    EXPECT_EQ(q.mBlockSize, 0u);
    EXPECT_FALSE(q.Overflow());
    std::vector<uint8_t> out(16, 0x11);
    EXPECT_EQ(q.Pop(out.data()), -1);
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0x11));
    // Usable again after a new Alloc.
    ASSERT_EQ(q.Alloc(4, 2), 0);
    q.Push(Block(4, 5).data());
    ASSERT_EQ(q.Pop(out.data()), 0);
    EXPECT_EQ(memcmp(out.data(), Block(4, 5).data(), 4), 0);
}

// Storage that could not hold one whole block is refused like a failed
// allocation: a queue that accepted it would take pushes into nothing. The
// block size is kept and no pointer moves.
TEST(CycleDataQueue, RefusedAllocKeepsBlockSizeAndPointers) {
    struct Bad {
        unsigned long size, count;
    };
    for (Bad bad : {Bad{2048, 0}, Bad{0, 86}, Bad{0x10000, 0x10000}, Bad{0x100000000ul, 1}}) {
        CycleDataQueue q;
        EXPECT_EQ(q.Alloc(bad.size, bad.count), -1) << bad.size << " x " << bad.count;
        EXPECT_EQ(q.mBlockSize, static_cast<uint32_t>(bad.size));
        EXPECT_EQ(q.mBufferStart, nullptr);
        EXPECT_EQ(q.mReadPos, nullptr);
        EXPECT_EQ(q.mWritePos, nullptr);
        EXPECT_EQ(q.mDataSize, 0u);
        EXPECT_FALSE(q.Overflow());
    }
}

}  // namespace
