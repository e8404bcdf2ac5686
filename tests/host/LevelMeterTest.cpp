// The meter's line: never wider than the terminal leaves room for, with
// both channels, the state and the clips at every width a terminal has.
#include <math.h>

#include <string>

#include <gtest/gtest.h>

#include "host/LevelMeter.h"

namespace {

// Formats one reading as text without a terminal; 512 bytes leave ample room for the widest line
// asked for here, 250 columns.
std::string Line(const MeterReading& r, int columns) {
    char out[512];
    LevelMeter::Format(r, columns, out, sizeof out);
    return out;
}

// The '#' of the bar after `label` ("L " or "R ").
int Filled(const std::string& line, const char* label) {
    // Takes the first match, so the label must not occur earlier in the line; the state words are
    // lower case and cannot match. A missing label gives -1, which differs from an empty bar's 0.
    size_t at = line.find(label);
    if (at == std::string::npos) return -1;
    int n = 0;
    for (size_t i = at + 2; i < line.size() && (line[i] == '#' || line[i] == '.'); ++i) n += line[i] == '#';
    return n;
}

// Counts '#' and '.' alike up to the first other character, so "##.. " gives 4 where Filled gives
// 2.
int BarWidth(const std::string& line, const char* label) {
    size_t at = line.find(label);
    if (at == std::string::npos) return -1;
    int n = 0;
    for (size_t i = at + 2; i < line.size() && (line[i] == '#' || line[i] == '.'); ++i) ++n;
    return n;
}

TEST(LevelMeterTest, FitsEveryWidthWithBothChannelsStateAndClips) {
    MeterReading r;
    r.seconds = 1234.5;
    r.peak[0] = 32768;    // 0 dB: a full bar
    // 32 / 32768 is 1/1024, and 20 * log10(1/1024) is about -60.2 dB, just under the bar's floor.
    r.peak[1] = 32;       // below -60 dB: an empty bar
    r.clips = 17;
    struct Case {
        MeterReading::State state;
        const char* longWords;
        const char* shortWords;
    } states[] = {
        {MeterReading::kWaiting, "waiting for sound", "waiting"},
        {MeterReading::kRecording, "recording", "rec"},
        {MeterReading::kSilent, "file open, silent", "silent"},
    };
    for (int columns : {40, 50, 60, 80, 100, 132, 250}) {
        for (const Case& c : states) {
            SCOPED_TRACE(std::to_string(columns) + " " + c.longWords);
            r.state = c.state;
            std::string line = Line(r, columns);
            // At 80 columns the line may hold at most 79 characters, leaving the last column free.
            EXPECT_LE(line.size(), static_cast<size_t>(columns - 1)) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos);
            EXPECT_NE(line.find("1234.5 s"), std::string::npos) << line;
            // Each short form is also part of its long form, so below 80 columns either wording
            // passes as long as the line fits.
            EXPECT_NE(line.find(columns >= 80 ? c.longWords : c.shortWords), std::string::npos) << line;
            EXPECT_NE(line.find("clips 17"), std::string::npos) << line;
            int width = BarWidth(line, "L ");
            // A missing label (-1) fails here and ends the test, before the width is used for the
            // comparisons below.
            ASSERT_GE(width, columns >= 50 ? 4 : 1) << line;
            EXPECT_EQ(BarWidth(line, "R "), width) << line;
            EXPECT_EQ(Filled(line, "L "), width) << "0 dB fills the bar: " << line;
            EXPECT_EQ(Filled(line, "R "), 0) << "-60 dB leaves it empty: " << line;
            if (columns >= 80) {
                EXPECT_NE(line.find("  0.0 R"), std::string::npos) << line;
                EXPECT_NE(line.find("-60.2 dB"), std::string::npos) << line;
            }
        }
    }
}

TEST(LevelMeterTest, BarFollowsTheLevelInDecibels) {
    // -30 dB of full scale: half of the -60..0 dB bar.
    MeterReading r;
    r.state = MeterReading::kRecording;
    // 32768 * 10^(-1.5) is about 1036.2, rounded to 1036, which still reads as -30.0 dB.
    r.peak[0] = static_cast<int32_t>(lround(32768 * pow(10.0, -30.0 / 20)));
    r.peak[1] = -1;  // no block since the last refresh
    std::string line = Line(r, 120);
    int width = BarWidth(line, "L ");
    // An odd width has no exact half: with 25 cells, both 12 and 13 filled pass, while an even
    // width must match exactly.
    EXPECT_NEAR(Filled(line, "L "), width / 2.0, 0.51) << line;
    EXPECT_NE(line.find("-30.0"), std::string::npos) << line;
    EXPECT_NE(line.find("   -- dB"), std::string::npos) << "no level to tell: " << line;
    // Zero is a measured level, unlike -1: its logarithm has no finite value, so the text is -inf
    // instead of dashes.
    r.peak[1] = 0;
    EXPECT_NE(Line(r, 120).find(" -inf dB"), std::string::npos);
}

TEST(LevelMeterTest, TerminalWidthOfWhatIsNoTerminal) {
    // -1 is never a valid descriptor, so no size can be queried and the width falls back to 80.
    EXPECT_EQ(LevelMeter::TerminalColumns(-1), 80);
}

}  // namespace
