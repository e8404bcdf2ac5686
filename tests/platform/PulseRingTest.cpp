// The ring between the sound server's callbacks and a device's IO thread:
// frames in order, whole or not at all per frame, across the wrap, with one
// producer and one consumer on their own threads.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pulse/PulseRing.h"

namespace {

// Frame f, channel c carries f * 10 + c: any loss, repeat or mix-up shows.
std::vector<float> Frames(uint32_t first, uint32_t count, uint32_t channels) {
    std::vector<float> v;
    for (uint32_t f = first; f < first + count; ++f)
        for (uint32_t c = 0; c < channels; ++c) v.push_back(static_cast<float>(f * 10 + c));
    return v;
}

TEST(PulseRing, CapacityIsAPowerOfTwoAtLeastTheFramesAsked) {
    PulseRing ring;
    ring.Make(100, 2);
    EXPECT_EQ(128u, ring.Space());
    EXPECT_EQ(0u, ring.Available());
    EXPECT_EQ(2u, ring.Channels());
}

TEST(PulseRing, AFullRingTakesWhatFitsAndKeepsTheOrderAcrossTheWrap) {
    PulseRing ring;
    ring.Make(8, 2);
    std::vector<float> in = Frames(0, 6, 2);
    ASSERT_EQ(6u, ring.Write(in.data(), 6));
    std::vector<float> out(16, -1);
    ASSERT_EQ(4u, ring.Read(out.data(), 4));
    EXPECT_EQ(Frames(0, 4, 2), std::vector<float>(out.begin(), out.begin() + 8));
    // 2 held, 6 free: 6 of these 7 fit, wrapping.
    std::vector<float> more = Frames(6, 7, 2);
    EXPECT_EQ(6u, ring.Write(more.data(), 7));
    EXPECT_EQ(0u, ring.Space());
    EXPECT_EQ(8u, ring.Read(out.data(), 16));
    EXPECT_EQ(Frames(4, 8, 2), out);
    EXPECT_EQ(0u, ring.Read(out.data(), 1));
}

TEST(PulseRing, NullDataIsSilenceAndSkipAllDropsWhatIsHeld) {
    PulseRing ring;
    ring.Make(4, 1);
    std::vector<float> in = {5, 6};
    ring.Write(in.data(), 2);
    ring.SkipAll();
    EXPECT_EQ(0u, ring.Available());
    EXPECT_EQ(3u, ring.Write(nullptr, 3));
    std::vector<float> out(3, 1);
    ASSERT_EQ(3u, ring.Read(out.data(), 3));
    EXPECT_EQ(std::vector<float>(3, 0.0f), out);
}

// A past stream's frames, then the mark where the next stream begins: the
// consumer's skip to the mark drops only the past ones, however many of
// them it has read already.
TEST(PulseRing, SkipToDropsOnlyWhatCameBeforeTheMark) {
    struct Case {
        uint32_t past;       // frames of the past stream
        uint32_t readFirst;  // of them, read before the skip
        uint32_t since;      // frames written after the mark (they fit)
    };
    for (const Case& c : {Case{0, 0, 3}, Case{3, 0, 2}, Case{3, 2, 2}, Case{3, 3, 2}, Case{6, 4, 6}, Case{5, 0, 0}}) {
        PulseRing ring;
        ring.Make(8, 1);
        std::vector<float> past = Frames(0, c.past, 1);
        ASSERT_EQ(c.past, ring.Write(past.data(), c.past));
        std::vector<float> out(8, -1);
        ASSERT_EQ(c.readFirst, ring.Read(out.data(), c.readFirst));
        const uint32_t mark = ring.Written();
        std::vector<float> since = Frames(100, c.since, 1);
        ASSERT_EQ(c.since, ring.Write(since.data(), c.since));
        ring.SkipTo(mark);
        EXPECT_EQ(c.since, ring.Available()) << c.past << "/" << c.readFirst << "/" << c.since;
        out.assign(c.since, -1);
        ASSERT_EQ(c.since, ring.Read(out.data(), c.since));
        EXPECT_EQ(since, out) << c.past << "/" << c.readFirst << "/" << c.since;
        // A mark the consumer has passed drops nothing more.
        ASSERT_EQ(1u, ring.Write(since.data(), 1));
        ring.SkipTo(mark);
        EXPECT_EQ(1u, ring.Available());
    }
}

TEST(PulseRing, OneProducerAndOneConsumerOnTheirOwnThreads) {
    PulseRing ring;
    ring.Make(64, 2);
    const uint32_t total = 200000;
    std::atomic<bool> ok{true};
    std::thread producer([&] {
        uint32_t next = 0;
        while (next < total) {
            const uint32_t n = std::min<uint32_t>(13, total - next);
            std::vector<float> in = Frames(next, n, 2);
            next += ring.Write(in.data(), n);
        }
    });
    std::thread consumer([&] {
        uint32_t next = 0;
        std::vector<float> out(2 * 17);
        while (next < total) {
            const uint32_t got = ring.Read(out.data(), 17);
            for (uint32_t i = 0; i < got * 2; ++i)
                if (out[i] != static_cast<float>((next + i / 2) * 10 + i % 2)) ok = false;
            next += got;
        }
    });
    producer.join();
    consumer.join();
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(0u, ring.Available());
}

}  // namespace
