// The play-through engine over hours of world time, its two devices'
// clocks 100 ppm apart: frames traced through the output as clicks.
#include <math.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThruWorld.h"

namespace {

// ---- Clock drift -------------------------------------------------------------------

struct DriftCase {
    const char* name;
    bool output;    // the output's clock drifts, else the loopback's
    double factor;  // its clock factor
};
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class Drift : public ::testing::TestWithParam<DriftCase> {};

// Where click j (input sample time 10000 + 1000 j) plays.
struct ClickTrace {
    std::vector<double> positions;  // output sample times of the clicks' peaks, in order
};

// Peaks of the clicks in one channel of played frames that begin at output
// sample time `first`; `tail` carries the last frames of the previous chunk.
void FindClicks(const std::vector<float>& played, UInt32 channels, double first, std::vector<float>& tail,
                double tailFirst, ClickTrace& trace) {
    std::vector<float> run(tail);
    for (size_t i = 0; i < played.size(); i += channels) run.push_back(played[i]);
    const double runFirst = tail.empty() ? first : tailFirst;
    for (size_t i = 1; i + 1 < run.size(); ++i) {
        const float y0 = run[i - 1], y1 = run[i], y2 = run[i + 1];
        if (y1 < 0.4f || y1 < y0 || y1 <= y2) continue;
        const double curve = double(y0) - 2.0 * y1 + y2;
        const double shift = curve != 0 ? 0.5 * (double(y0) - y2) / curve : 0;
        trace.positions.push_back(runFirst + double(i) + shift);
    }
    // The last two frames go on to the next chunk: the last is looked at
    // there, as the middle of three.
    tail.assign(run.end() - std::min<size_t>(2, run.size()), run.end());
}

// At 100 ppm between the loopback's and the output's clocks (a sound
// card's crystal against the server's null sink), for six hours of world
// time: every click plays once, in order, each 1000 input frames after
// the last as the output's clock measures it (within half a frame: no
// stretch repeated, silent or skipped), and its latency (world time from
// capture to playing) stays within two cycles of the first.
TEST_P(Drift, LatencyStaysWithinTwoCyclesForSixHours) {
    const DriftCase& c = GetParam();
    ThruWorldSpec spec;
    spec.signal = kThruSignalClicks;
    ThruWorld world(spec);
    ASSERT_EQ(0, SimWorldSetClockFactor(c.output ? world.mOutput : world.mLoopback, c.factor));
    world.mEngine->SetVolume(1.0f);
    world.StartEngine();
    world.Advance(0.1);
    world.StopTaps();
    // Frame for frame so far: the first click traced plays this much after its input sample time.
    const double offset0 = world.mEngine->mInToOutSampleOffset.load();
    const TapCycle* in0 = nullptr;
    const TapCycle* out0 = nullptr;
    for (const TapCycle& t : world.mCycles) {
        if (t.input && !in0) in0 = &t;
        if (!t.input && !out0) out0 = &t;
    }
    ASSERT_TRUE(in0 && out0);
    const double inRate = spec.inputRate * (c.output ? 1.0 : c.factor);
    const double outRate = spec.outputRate * (c.output ? c.factor : 1.0);
    auto inputNs = [&](double sampleTime) { return double(in0->hostTime) + (sampleTime - in0->sampleTime) * 1e9 / inRate; };
    auto outputNs = [&](double sampleTime) { return double(out0->hostTime) + (sampleTime - out0->sampleTime) * 1e9 / outRate; };

    const double hours = 6;
    const double chunk = 20;  // world seconds per capture
    ClickTrace trace;
    std::vector<float> tail;
    double tailFirst = 0;
    const UInt32 maxFrames = 1u << 20;
    std::vector<float> played(size_t(maxFrames) * 2);
    for (double t = 0; t < hours * 3600; t += chunk) {
        ASSERT_EQ(0, SimWorldCaptureOutput(world.mOutput, maxFrames));
        world.Advance(chunk);
        Float64 first = 0;
        const UInt32 kept = SimWorldReadOutput(world.mOutput, played.data(), maxFrames, &first);
        ASSERT_LT(kept, maxFrames);
        std::vector<float> got(played.begin(), played.begin() + size_t(kept) * 2);
        const double nextTailFirst = first + kept - std::min<UInt32>(2, kept);
        FindClicks(got, 2, first, tail, tailFirst, trace);
        tailFirst = nextTailFirst;
    }
    ASSERT_GT(trace.positions.size(), 1000u);

    const double spacing = ThruWorld::kClickSpacing * outRate / inRate;
    const double cycleNs = 512 * 1e9 / spec.outputRate;
    double firstLatency = 0, worst = 0;
    size_t bad = 0;
    const double j0 = floor((trace.positions[0] - offset0 - 10000) / ThruWorld::kClickSpacing + 0.5);
    for (size_t i = 0; i < trace.positions.size(); ++i) {
        const double p = trace.positions[i];
        if (i > 0 && fabs(p - trace.positions[i - 1] - spacing) > 0.5) {
            if (bad++ < 5)
                ADD_FAILURE() << "click " << i << " at output sample time " << p << " comes "
                              << p - trace.positions[i - 1] << " frames after the last, not " << spacing;
        }
        const double latency = outputNs(p) - inputNs(10000 + (j0 + double(i)) * ThruWorld::kClickSpacing);
        if (i == 0) firstLatency = latency;
        worst = std::max(worst, fabs(latency - firstLatency));
    }
    EXPECT_EQ(0u, bad);
    EXPECT_LE(worst, 2 * cycleNs) << "latency departed " << worst / 1e6 << " ms from its start ("
                                  << firstLatency / 1e6 << " ms)";
    // Every click of the six hours played (none lost at the end either).
    const double expectedClicks = (hours * 3600 - 1) * inRate / ThruWorld::kClickSpacing;
    EXPECT_GT(double(trace.positions.size()), expectedClicks);
}

// The output's clock against the loopback's (what differs is only which
// one the output's cycles follow; bench_playthru's PlayThroughDrift also
// drifts the loopback's).
INSTANTIATE_TEST_SUITE_P(Engine, Drift,
                         ::testing::Values(DriftCase{"OutputFast", true, 1.0001}, DriftCase{"OutputSlow", true, 0.9999}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return std::string(info.param.name); });

}  // namespace
