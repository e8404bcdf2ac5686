// The reference host's "kesto tag" command, run as a user would.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileTools.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

const std::string kKesto = std::string(KESTO_BIN_DIR) + "/kesto";

class TagCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("tagcmd");
        CTovanExtAudioFile writer;
        ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128),
                  0);
        mMp3 = writer.FilePath();
        std::vector<int16_t> signal = MakeSignal(44100, 22050);
        AudioBufferList list{1, {{2, static_cast<UInt32>(signal.size() * 2), signal.data()}}};
        ASSERT_EQ(writer.WriteTovanFile(22050, &list), 0);
        ASSERT_EQ(writer.CloseTovanFile(), 0);
    }
    void TearDown() override { RemoveTree(mFolder); }
    std::string mFolder, mMp3;
};

TEST_F(TagCommandTest, WritesTheFieldsGiven) {
    std::string cover = mFolder + "/cover.gif";
    WriteBytes(cover, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    int status = -1;
    std::string out = RunCommand(kKesto + " tag " + Quote(mMp3) + " --title 'Ünïcode €' --artist 'アーティスト' --album A" +
                              " --genre Rock --year 1999 --cover " + Quote(cover) + " 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::string> tags = ReadTags(mMp3);
    EXPECT_EQ(tags["TIT2"], "Ünïcode €");
    EXPECT_EQ(tags["TPE1"], "アーティスト");
    EXPECT_EQ(tags["TALB"], "A");
    EXPECT_EQ(tags["TYER"], "1999");
    EXPECT_EQ(tags["APIC"], Hex(ReadBytes(cover)));
}

TEST_F(TagCommandTest, ReportsFailuresInWordsWithTheCode) {
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    } cases[] = {{" tag " + Quote(mFolder + "/none.mp3") + " --title x", 1, "cannot be opened for reading (code 2)"},
                 {" tag " + Quote(mMp3) + " --cover " + Quote(mFolder + "/none.png"), 1, "(code 1)"},
                 {" tag", 2, "Usage: kesto tag FILE"},
                 {" tag " + Quote(mMp3) + " --bogus", 2, "unknown option"},
                 {" tag --help", 0, "Usage: kesto tag FILE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        std::string out = RunCommand(kKesto + c.arguments + " 2>&1", &status);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

}  // namespace
