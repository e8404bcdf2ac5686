// The timeline of a recording, fed as "kesto record" feeds it: the library's
// events go through the inbox, the main loop takes messages and levels out.
// What each file holds follows the rule of splitting at silences: silent
// blocks are left out, and so is the first sound block after silence.
#include <time.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/RecordInbox.h"
#include "host/RecordTimeline.h"
#include "recorder/kesto.h"

namespace {

const int kFrames = 512;
const double kRate = 44100;

int64_t SteadyNs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One step of a recording: a block ('S' sound, 's' silence, 'L' loud
// sound) or an event ('C' file created, 'X' closed, 'P' sample ready).
void Feed(RecordInbox& inbox, const std::string& steps) {
    static char path[] = "/rec/AU.wav";
    std::vector<int16_t> block(2 * kFrames);
    int32_t status = static_cast<int32_t>((2u << 16) | kFrames);
    for (char c : steps) {
        switch (c) {
        case 'C': RecordInbox::Notify(kAudioDevEventFileCreated, 0, path, &inbox); break;
        case 'X': RecordInbox::Notify(kAudioDevEventFileClosed, 0, path, &inbox); break;
        case 'P': RecordInbox::Notify(kAudioDevEventSampleReady, 0, path, &inbox); break;
        default:
            for (int f = 0; f < kFrames; ++f) {
                int16_t left = c == 's' ? 0 : c == 'L' ? 30000 : 1000;
                block[2 * f] = left;
                block[2 * f + 1] = static_cast<int16_t>(left / 2);
            }
            RecordInbox::Notify(kAudioDevEventAudioData, status, block.data(), &inbox);
            break;
        }
    }
}

void Collect(RecordInbox& inbox, RecordTimeline& timeline) {
    RecordInbox::Message m;
    while (inbox.Take(m)) timeline.Note(m);
    RecordInbox::Level l;
    while (inbox.TakeLevel(l)) timeline.Note(l);
}

std::string LeftOut(const OverviewData& d) {
    std::string flags;
    for (const OverviewData::Stretch& s : d.stretches) flags += s.leftOut ? 'o' : 'w';
    return flags;
}

struct Case {
    const char* name;
    bool splitting;
    double startsAt;         // seconds into the recording of the first file's creation
    const char* steps;
    std::vector<int> written;        // blocks written, per file
    std::vector<int> peakLeft;       // of the written blocks, per file
    const char* leftOut;             // per block in order: 'w' written, 'o' left out
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TimelineCase : public ::testing::TestWithParam<Case> {};

TEST_P(TimelineCase, FilesHoldWhatTheRuleKeeps) {
    const Case& c = GetParam();
    std::unique_ptr<RecordInbox> inbox(new RecordInbox(false));
    inbox->KeepLevels();
    RecordTimeline timeline(c.splitting, 1.0);
    timeline.Begin(SteadyNs() - static_cast<int64_t>(c.startsAt * 1e9));
    Feed(*inbox, c.steps);
    Collect(*inbox, timeline);
    timeline.Finish(30.0);
    ASSERT_EQ(timeline.Files().size(), c.written.size());
    for (size_t i = 0; i < c.written.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(timeline.Files()[i].seconds, c.written[i] * kFrames / kRate);
        EXPECT_EQ(timeline.Files()[i].peak[0], c.peakLeft[i]);
        EXPECT_EQ(timeline.Files()[i].peak[1], c.peakLeft[i] / 2);
        EXPECT_TRUE(timeline.Files()[i].closed);
    }
    OverviewData d = timeline.Overview("t", true);
    EXPECT_EQ(LeftOut(d), c.leftOut);
    EXPECT_EQ(d.pausesKnown, c.splitting);
    // Blocks follow each other within a file; files never overlap.
    for (size_t i = 1; i < d.files.size(); ++i) EXPECT_GE(d.files[i].start, d.files[i - 1].end);
    for (const OverviewData::File& f : d.files) EXPECT_GE(f.end, f.start);
}

const Case kCases[] = {
    // The file opens with the recording's first block: no silence came
    // before it, so it is written. A short pause inside is left out with the
    // sound block that ends it; the loud block is that one, so the peak is
    // that of the blocks written.
    {"BeganInSound", true, 0.0, "CSSssLSsssX", {3}, {1000}, "wwooowooo"},
    // Opened later: silence came before it, so its first block is left out.
    {"BeganInSilence", true, 1.0, "CLSSX", {2}, {1000}, "oww"},
    {"TwoFilesWithASample", true, 0.0, "CSSsssXCLSPSsX", {2, 2}, {1000, 1000}, "wwoooowwo"},
    // Without splitting everything is written, silence and the loud block too.
    {"NoSplitting", false, 0.0, "CsSsLSX", {5}, {30000}, "wwwww"},
};

INSTANTIATE_TEST_SUITE_P(Recordings, TimelineCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The library raises the sample's event while it handles the block that
// completes the sample, before that block is handed over.
TEST(RecordTimelineTest, SampleEndsWithTheBlockThatCompletedIt) {
    std::unique_ptr<RecordInbox> inbox(new RecordInbox(false));
    inbox->KeepLevels();
    RecordTimeline timeline(true, 1.0);
    timeline.Begin(SteadyNs());
    Feed(*inbox, "CSSSPSSX");
    Collect(*inbox, timeline);
    timeline.Finish(1.0);
    OverviewData d = timeline.Overview("t", true);
    ASSERT_EQ(d.files.size(), 1u);
    EXPECT_DOUBLE_EQ(d.files[0].sampleEnd - d.files[0].start, 4 * kFrames / kRate);
    EXPECT_DOUBLE_EQ(d.files[0].end - d.files[0].start, 5 * kFrames / kRate);
}

}  // namespace
