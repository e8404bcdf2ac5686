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
