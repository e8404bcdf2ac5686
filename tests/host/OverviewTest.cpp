// The picture of a recording, read back as a user reads it: the PNG is
// decoded (cairo) and looked at where a tone, a pause, a gap between files
// and a split must be, from the times of the sound that was recorded.
#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>

#include "support/FileTools.h"
#include "host/OverviewPicture.h"

using namespace filetest;

namespace {

const std::string kKesto = std::string(KESTO_BIN_DIR) + "/kesto";
const std::string kRunKesto = "timeout -k 2 30 " + kKesto;

class Png {
public:
    explicit Png(const std::string& path) : mSurface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(mSurface); }
    bool Ok() const { return cairo_surface_status(mSurface) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(mSurface); }
    int Height() const { return cairo_image_surface_get_height(mSurface); }
    uint32_t At(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(mSurface) + y * cairo_image_surface_get_stride(mSurface);
        uint32_t v;
        memcpy(&v, row + 4 * x, 4);
        return v & 0xFFFFFF;
    }

private:
    cairo_surface_t* mSurface;
};

// What the picture shows at time t in one channel's lane.
struct LaneLook {
    uint32_t background;   // near the lane's top, above any bar but a full-scale one
    double barDb;          // level of the sound bar's top; -99 when there is no bar
};

LaneLook Look(const Png& png, int channel, double t, double seconds) {
    int x = static_cast<int>(OverviewPicture::XOf(t, seconds));
    int top = OverviewPicture::LaneTop(channel);
    LaneLook look = {png.At(x, top + 4), -99};
    for (int y = top + 1; y < top + OverviewPicture::kLaneHeight; ++y) {
        if (png.At(x, y) == OverviewPicture::kSoundColour) {
            look.barDb = OverviewPicture::kFloorDb * (y - top) / OverviewPicture::kLaneHeight;
            break;
        }
    }
    return look;
}

// What a lane must show at a time: its background, and the level of the
// bar in each channel (-99: no bar).
struct Spot {
    double t;
    uint32_t background;
    double leftDb, rightDb;
};

template <size_t N>
void ExpectSpots(const Png& png, double seconds, const Spot (&spots)[N]) {
    for (const Spot& s : spots) {
        SCOPED_TRACE("t = " + std::to_string(s.t));
        for (int c = 0; c < 2; ++c) {
            LaneLook look = Look(png, c, s.t, seconds);
            EXPECT_EQ(look.background, s.background) << std::hex << look.background;
            double db = c == 0 ? s.leftDb : s.rightDb;
            if (db < -90)
                EXPECT_LT(look.barDb, -90);
            else
                EXPECT_NEAR(look.barDb, db, 1.5);
        }
    }
}

uint32_t BandAt(const Png& png, int top, double t, double seconds) {
    return png.At(static_cast<int>(OverviewPicture::XOf(t, seconds)), top + 6);
}

// True when a split line crosses the lanes between t0 and t1.
bool SplitBetween(const Png& png, double t0, double t1, double seconds) {
    int y = OverviewPicture::LaneTop(1) + OverviewPicture::kLaneHeight / 2;
    for (int x = static_cast<int>(OverviewPicture::XOf(t0, seconds)); x <= OverviewPicture::XOf(t1, seconds); ++x)
        for (int dy = 0; dy < 12; ++dy)  // the line is dashed
            if (png.At(x, y + dy) == OverviewPicture::kSplitColour) return true;
    return false;
}

// The seconds after "Picture of ".
double PictureSeconds(const std::string& out) {
    size_t at = out.find("Picture of ");
    return at == std::string::npos ? 0 : atof(out.c_str() + at + 11);
}

// A stereo WAV: left `left` and right `right` times a 440 Hz sine during the
// given spans (seconds), exact digital silence elsewhere.
void MakePattern(const std::string& path, double seconds, const std::vector<std::pair<double, double>>& spans,
                 double left, double right) {
    std::string on = "0";
    // Commas within a filter's arguments are escaped for the filter graph.
    for (auto& s : spans) on += "+between(t\\," + std::to_string(s.first) + "\\," + std::to_string(s.second) + ")";
    char expr[2048];
    snprintf(expr, sizeof expr, "aevalsrc=%g*sin(2*PI*440*t)*(%s)|%g*sin(2*PI*440*t)*(%s):s=44100:d=%g", left,
             on.c_str(), right, on.c_str(), seconds);
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i " + Quote(expr) + " -c:a pcm_s16le " + Quote(path), &status);
    ASSERT_EQ(status, 0) << path;
}

class OverviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("overview");
        ASSERT_FALSE(mFolder.empty());
    }
    void TearDown() override { RemoveTree(mFolder); }
    std::string mFolder;
};

// Tones at 0-2, 3-5 and 8-10 s, split at pauses of 2 s: the 1 s pause is
// left out of the first file, the 3 s pause closes it 2 s in, the last tone
// opens a second file that the stop at 11 s closes.
TEST_F(OverviewTest, RecordDrawsFilesPausesAndSplitWhereTheSoundWas) {
    std::string pattern = mFolder + "/pattern.wav";
    MakePattern(pattern, 12, {{0, 2}, {3, 5}, {8, 10}}, 0.5, 0.25);
    std::string picture = mFolder + "/rec.png";
    int status = -1;
    std::string out = RunCommand(kRunKesto + " record --play " + Quote(pattern) + " -o " + Quote(mFolder) +
                                     " -e wav -s 2000 -t 11 --speed 4 --overview " + Quote(picture) + " 2>&1",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    double seconds = PictureSeconds(out);
    ASSERT_NEAR(seconds, 11.0, 0.2) << out;
    Png png(picture);
    ASSERT_TRUE(png.Ok()) << out;
    EXPECT_EQ(png.Width(), OverviewPicture::kWidth);
    EXPECT_EQ(png.Height(), OverviewPicture::kHeight);

    const Spot spots[] = {
        {1.0, OverviewPicture::kFileLaneColour, -6.0, -12.0},
        {2.5, OverviewPicture::kPauseColour, -99, -99},
        {4.0, OverviewPicture::kFileLaneColour, -6.0, -12.0},
        {6.0, OverviewPicture::kPauseColour, -99, -99},    // silence before the split: left out too
        {7.5, OverviewPicture::kNoFileColour, -99, -99},   // between the files
        {9.0, OverviewPicture::kFileLaneColour, -6.0, -12.0},
        {10.5, OverviewPicture::kPauseColour, -99, -99},   // the second file's silence until the stop
    };
    ExpectSpots(png, seconds, spots);
    EXPECT_EQ(BandAt(png, OverviewPicture::kFileBandTop, 1.0, seconds), OverviewPicture::kFileBandColour[0]);
    EXPECT_EQ(BandAt(png, OverviewPicture::kFileBandTop, 9.0, seconds), OverviewPicture::kFileBandColour[1]);
    EXPECT_EQ(BandAt(png, OverviewPicture::kFileBandTop, 7.5, seconds), 0xFFFFFFu);
    EXPECT_TRUE(SplitBetween(png, 6.6, 7.4, seconds));
    EXPECT_FALSE(SplitBetween(png, 0.5, 6.4, seconds)) << "a pause shorter than the limit does not split";
}

// Finished files are placed at the times in their names; the sample beside
// the second marks its first 20 s.
TEST_F(OverviewTest, FinishedFilesAtTheTimesInTheirNames) {
    std::string first = mFolder + "/AU2026-01-01 100000.wav";
    MakePattern(first, 4, {{0, 2}, {3, 4}}, 0.5, 0);
    std::string second = mFolder + "/AU2026-01-01 100006.mp3";
    std::string wav = mFolder + "/second.wav";
    MakePattern(wav, 2, {{0, 2}}, 0.25, 0.25);
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(wav) + " -c:a libmp3lame -b:a 192k " + Quote(second), &status);
    ASSERT_EQ(status, 0);
    RunCommand("cp " + Quote(wav) + " " + Quote(mFolder + "/AU2026-01-01 100006 temp.wav"), &status);
    std::string picture = mFolder + "/files.png";
    std::string out =
        RunCommand(kRunKesto + " overview -o " + Quote(picture) + " " + Quote(second) + " " + Quote(first) + " 2>&1",
                   &status);
    ASSERT_EQ(status, 0) << out;
    double seconds = PictureSeconds(out);
    ASSERT_NEAR(seconds, 8.0, 0.1) << out;
    Png png(picture);
    ASSERT_TRUE(png.Ok());

    const Spot spots[] = {
        {1.0, OverviewPicture::kFileLaneColour, -6.0, -99},
        {2.5, OverviewPicture::kFileLaneColour, -99, -99},  // silence kept in the file
        {3.5, OverviewPicture::kFileLaneColour, -6.0, -99},
        {5.0, OverviewPicture::kNoFileColour, -99, -99},
        {7.0, OverviewPicture::kFileLaneColour, -12.0, -12.0},
    };
    ExpectSpots(png, seconds, spots);
    EXPECT_EQ(BandAt(png, OverviewPicture::kSampleBandTop, 7.0, seconds), OverviewPicture::kSampleColour);
    EXPECT_EQ(BandAt(png, OverviewPicture::kSampleBandTop, 1.0, seconds), 0xFFFFFFu) << "no sample beside the first";
    EXPECT_EQ(BandAt(png, OverviewPicture::kFileBandTop, 5.0, seconds), 0xFFFFFFu);
    EXPECT_TRUE(SplitBetween(png, 3.9, 4.1, seconds));

    // Given with its file, as "kesto overview FOLDER/*" gives it, the sample
    // is still drawn as the sample, not as a third file.
    out = RunCommand(kRunKesto + " overview -o " + Quote(picture) + " " + Quote(second) + " " +
                         Quote(mFolder + "/AU2026-01-01 100006 temp.wav") + " " + Quote(first) + " 2>&1",
                     &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NEAR(PictureSeconds(out), seconds, 0.1) << out;
    Png again(picture);
    ASSERT_TRUE(again.Ok());
    EXPECT_EQ(BandAt(again, OverviewPicture::kSampleBandTop, 7.0, seconds), OverviewPicture::kSampleColour);
}

// What libsndfile cannot read (M4A) is read through FFmpeg: a second of a
// sine at an eighth of full scale (-18 dB) on both sides.
TEST_F(OverviewTest, M4aFilesAreRead) {
    std::string m4a = mFolder + "/AU2026-01-01 100000.m4a";
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -f lavfi -i " + Quote("aevalsrc=0.125*sin(2*PI*440*t):c=stereo:s=44100:d=1") +
                   " -c:a aac " + Quote(m4a),
               &status);
    ASSERT_EQ(status, 0);
    std::string out = RunCommand(kRunKesto + " overview " + Quote(m4a) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    double seconds = PictureSeconds(out);
    EXPECT_NEAR(seconds, 1.0, 0.05) << out;
    Png png(mFolder + "/AU2026-01-01 100000.png");
    ASSERT_TRUE(png.Ok()) << out;
    const Spot spots[] = {{0.5, OverviewPicture::kFileLaneColour, -18.1, -18.1}};
    ExpectSpots(png, seconds, spots);
}

TEST_F(OverviewTest, BadCommandLinesAndFilesSayWhy) {
    std::string text = mFolder + "/notes.txt";
    WriteBytes(text, {'h', 'i', '\n'});
    std::string empty = mFolder + "/AU2026-01-01 100000.mp3";
    WriteBytes(empty, {});
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    } cases[] = {
        {"", 2, "no file given"},
        {"--bogus x.wav", 2, "unknown option '--bogus'"},
        {"-o", 2, "needs a value"},
        {Quote(mFolder + "/missing.wav"), 1, "cannot read '" + mFolder + "/missing.wav': No such file or directory"},
        {Quote(text), 1, "cannot read '" + text + "'"},
        {Quote(empty), 1, "cannot read '" + empty + "': the file is empty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        std::string out = RunCommand(kRunKesto + " overview " + c.arguments + " 2>&1", &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find(" @ 0x"), std::string::npos) << "FFmpeg's own log lines: " << out;
    }
    std::string wav = mFolder + "/tone.wav";
    MakePattern(wav, 1, {{0, 1}}, 0.5, 0.5);
    int status = -1;
    std::string out = RunCommand(kRunKesto + " overview -o /nonexistent/x.png " + Quote(wav) + " 2>&1", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("cannot create '/nonexistent/x.png': No such file or directory"), std::string::npos) << out;
    // Without -o the picture goes beside the first file.
    out = RunCommand(kRunKesto + " overview " + Quote(wav) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(Png(mFolder + "/tone.png").Ok()) << out;
}

}  // namespace
