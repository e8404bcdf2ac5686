// The reference host's "kesto tag" command, run as a user would.
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileTools.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

// Runs the built kesto program through a shell on a small MP3 and judges it by exit status,
// printed text and what the file holds afterwards. The fixture encodes and closes a fresh
// half-second MP3 in a temporary folder before a test body starts, so tests share no files. Within
// one test, successive runs work on the same MP3, and the tag one run leaves is what the next one
// finds. Tags are read back from the file itself, independently of what the command prints.
const std::string kKesto = std::string(KESTO_BIN_DIR) + "/kesto";

class TagCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("tagcmd");
        CTovanExtAudioFile writer;
        // A failed assertion here skips the test body but still runs TearDown, and it keeps the
        // path below from being read from a file that was not created.
        ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128),
                  0);
        // Copied into a string because the writer is destroyed when SetUp returns.
        mMp3 = writer.FilePath();
        std::vector<int16_t> signal = MakeSignal(44100, 22050);
        // One buffer of interleaved 16-bit stereo. The vector counts samples, so 22050 frames are
        // 44100 samples and 88200 bytes.
        AudioBufferList list{1, {{2, static_cast<UInt32>(signal.size() * 2), signal.data()}}};
        ASSERT_EQ(writer.WriteTovanFile(22050, &list), 0);
        // The command opens the MP3 from another process, so the encoder has to finish the file
        // first.
        ASSERT_EQ(writer.CloseTovanFile(), 0);
    }
    void TearDown() override { RemoveTree(mFolder); }
    std::string mFolder, mMp3;
};

TEST_F(TagCommandTest, WritesTheFieldsGiven) {
    std::string cover = mFolder + "/cover.gif";
    // Fourteen bytes starting with the GIF signature; the tag must give them back unchanged.
    WriteBytes(cover, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    // Starts at a value the command is not expected to return, so a status that was not filled in
    // cannot pass for success.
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

TEST_F(TagCommandTest, TakesValuesAfterAnEqualsSignAndOptionsBeforeTheFile) {
    int status = -1;
    std::string out = RunCommand(kKesto + " tag --title=Dawn --year=2001 " + Quote(mMp3) + " --artist=Someone 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::string> tags = ReadTags(mMp3);
    EXPECT_EQ(tags["TIT2"], "Dawn");
    EXPECT_EQ(tags["TYER"], "2001");
    EXPECT_EQ(tags["TPE1"], "Someone");
}

TEST_F(TagCommandTest, ReportsFailuresInWordsWithTheCode) {
    // Status 1 is a run that failed, 2 a command line that was refused, 0 a request for help. The
    // missing cover is a failure that still changes the MP3: by its message, the text fields are
    // already written.
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    } cases[] = {{" tag " + Quote(mFolder + "/none.mp3") + " --title x", 1, "cannot be opened for reading (code 2)"},
                 {" tag " + Quote(mMp3) + " --cover " + Quote(mFolder + "/none.png"), 1, "cover picture cannot be opened; the file has the text fields, no cover (code 21)"},
                 {" tag " + Quote(mFolder) + " --title x", 1, "not a regular file (a link, folder, FIFO or device); it is unchanged (code 12)"},
                 {" tag", 2, "Usage: kesto tag FILE"},
                 {" tag " + Quote(mMp3) + " --bogus", 2, "unknown option"},
                 {" tag " + Quote(mMp3) + " --title", 2, "--title needs a value"},
                 {" tag " + Quote(mMp3) + " " + Quote(mMp3) + " --title x", 2, "one file at a time"},
                 {" tag --help", 0, "Usage: kesto tag FILE"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        std::string out = RunCommand(kKesto + c.arguments + " 2>&1", &status);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
}

// What will not be stored as typed is said on stderr before the file is
// written; what LAME stores is left as LAME stores it.
TEST_F(TagCommandTest, SaysWhatWillNotBeStoredAsTyped) {
    const std::string longTitle(200, 't');
    // Named so that it outlives the table, which holds just a pointer to its characters.
    const std::string longStored = longTitle.substr(0, 126);
    const std::string missing = mFolder + "/none.mp3";
    struct Case {
        const char* name;
        std::string file;
        std::string arguments;
        int status;
        std::vector<std::string> says;  // on stderr, in this order
        const char* frame;              // what mutagen then reads in this frame
        const char* stored;             // null: the frame is absent
    } cases[] = {
        {"long title", mMp3, "--title " + longTitle, 0, {"the title has 200 characters; only its first 126 are stored"},
         "TIT2", longStored.c_str()},
        {"year that is no number", mMp3, "--year MMXIV", 0, {"the year \"MMXIV\" is not four digits"}, "TYER", "MMXIV"},
        {"genre number", mMp3, "--genre 13", 0, {"the genre \"13\" is stored as \"Pop\""}, "TCON", "Pop"},
        {"genre name cut short", mMp3, "--genre jaz", 0, {"the genre \"jaz\" is stored as \"Jazz\""}, "TCON", "Jazz"},
        {"genre number LAME does not know", mMp3, "--genre 200", 1, {"the genre \"200\" is refused", "(code -1)"},
         "TCON", nullptr},
        {"told before the file is tried", missing, "--genre 13", 1,
         {"stored as \"Pop\"", "cannot be opened for reading (code 2)"}, "", nullptr},
    };
    // The cases run in order on one MP3 and fields not given are kept, so a case checks its own
    // frame alone. Order matters for the refused genre 200: the case before it left "Jazz" in
    // TCON, so finding the frame absent shows that the old genre does not survive the refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errors = mFolder + "/stderr.txt";
        int status = -1;
        // Redirecting stderr alone separates the warnings from normal output, and the redirection
        // truncates the file, so a case does not see the words of the one before.
        RunCommand(kKesto + " tag " + Quote(c.file) + " " + c.arguments + " 2>" + Quote(errors), &status);
        std::vector<unsigned char> bytes = ReadBytes(errors);
        std::string said(bytes.begin(), bytes.end());
        EXPECT_EQ(status, c.status) << said;
        // The search resumes behind the last match, which enforces the order: for the missing
        // file, the "Pop" notice must come before the words about opening. Words that are not
        // found leave the position alone, so the rest are still checked.
        size_t at = 0;
        for (const std::string& words : c.says) {
            size_t found = said.find(words, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << words << "\n" << said;
            if (found != std::string::npos) at = found + words.size();
        }
        // An empty frame name marks the case whose file does not exist, with no tag to read.
        if (c.frame[0] == '\0') continue;
        std::map<std::string, std::string> tags = ReadTags(mMp3);
        // Null has to be handled first, since a string must not be compared with a null pointer.
        if (c.stored == nullptr)
            EXPECT_EQ(tags.count(c.frame), 0u);
        else
            EXPECT_EQ(tags[c.frame], c.stored);
    }
}

TEST_F(TagCommandTest, SaysNothingWhenEverythingIsStoredAsTyped) {
    std::string errors = mFolder + "/stderr.txt";
    int status = -1;
    // Both values sit at an edge: the title ends in a four-byte UTF-8 character, and the album has
    // 126 characters, the length at which the long title above is cut.
    RunCommand(kKesto + " tag " + Quote(mMp3) + " --title 'Song \xF0\x9F\x8E\xB5' --genre Jazz --year 2014 --album " +
                   Quote(std::string(126, 'a')) + " 2>" + Quote(errors),
               &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReadBytes(errors).empty());
    std::map<std::string, std::string> tags = ReadTags(mMp3);
    EXPECT_EQ(tags["TIT2"], "Song \xF0\x9F\x8E\xB5");
    EXPECT_EQ(tags["TCON"], "Jazz");
    EXPECT_EQ(tags["TALB"], std::string(126, 'a'));
}

TEST_F(TagCommandTest, HelpListsEveryCodeOfTheLibrary) {
    // Kept by hand: a code added to the library needs adding here too.
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 21, 22, 23, -1, -2, -3};
    std::string help = RunCommand(kKesto + " tag --help");
    for (int code : codes) {
        char line[16];
        // The line start and the padding make the match exact: 1 becomes three digits wide with
        // two blanks on either side, so it cannot match inside the line for 11. The longest text
        // is 8 characters plus the terminator, within the 16 of the buffer.
        snprintf(line, sizeof line, "\n  %3d  ", code);
        EXPECT_NE(help.find(line), std::string::npos) << code;
    }
}

// A second run with some fields keeps the others, the cover included, as
// the old tag had them; an empty value and --no-cover leave a field out.
TEST_F(TagCommandTest, KeepsTheFieldsNotGiven) {
    std::string cover = mFolder + "/cover.gif";
    WriteBytes(cover, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    int status = -1;
    RunCommand(kKesto + " tag " + Quote(mMp3) + " --title First --artist 'Ärtist' --album Album --genre Rock" +
                   " --year 1999 --cover " + Quote(cover) + " 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    // Taken after the first tagging, as the reference for both later runs: rewriting the tag may
    // change its size but not the sound behind it.
    const std::vector<unsigned char> audio = AudioAfterTag(mMp3);
    std::string out = RunCommand(kKesto + " tag " + Quote(mMp3) + " --title Second 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, std::string> tags = ReadTags(mMp3);
    EXPECT_EQ(tags["TIT2"], "Second");
    EXPECT_EQ(tags["TPE1"], "Ärtist");
    EXPECT_EQ(tags["TALB"], "Album");
    EXPECT_EQ(tags["TCON"], "Rock");
    EXPECT_EQ(tags["TYER"], "1999");
    EXPECT_EQ(tags["APIC"], Hex(ReadBytes(cover)));
    EXPECT_EQ(AudioAfterTag(mMp3), audio);

    // The quotes pass an empty argument, which removes the artist, whereas leaving the option out
    // would keep it.
    out = RunCommand(kKesto + " tag " + Quote(mMp3) + " --artist '' --no-cover 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    tags = ReadTags(mMp3);
    EXPECT_EQ(tags["TIT2"], "Second");
    // Counted rather than indexed, because indexing a map inserts the missing key with an empty
    // value.
    EXPECT_EQ(tags.count("TPE1"), 0u);
    EXPECT_EQ(tags.count("APIC"), 0u);
    EXPECT_EQ(tags["TALB"], "Album");
    EXPECT_EQ(AudioAfterTag(mMp3), audio);
}

// --show prints the tag the file has and writes nothing.
TEST_F(TagCommandTest, ShowPrintsTheTagAndWritesNothing) {
    std::string cover = mFolder + "/cover.gif";
    WriteBytes(cover, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    int status = -1;
    RunCommand(kKesto + " tag " + Quote(mMp3) + " --title 'Ünïcode €' --genre Jazz --year 2014 --cover " +
                   Quote(cover) + " 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    const std::vector<unsigned char> before = ReadBytes(mMp3);
    std::string out = RunCommand(kKesto + " tag --show " + Quote(mMp3) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // Compared whole, with stderr merged in, so a stray warning fails the test as well. The 14
    // bytes are the size of the cover written above.
    EXPECT_EQ(out, mMp3 + "\n  title:  Ünïcode €\n  artist: (none)\n  album:  (none)\n  genre:  Jazz\n"
                          "  year:   2014\n  cover:  image/gif, 14 bytes\n");
    EXPECT_EQ(ReadBytes(mMp3), before);
    // The message must start right behind the program's prefix, at position 11; text in front of
    // it or a missing message fails the comparison.
    EXPECT_EQ(RunCommand(kKesto + " tag " + Quote(mMp3) + " --show --title x 2>&1", &status).find("--show writes nothing"),
              0u + std::string("kesto tag: ").size());
    EXPECT_EQ(status, 2);
    // The refused command line carried a title, so equal bytes show that it was rejected before
    // anything was written.
    EXPECT_EQ(ReadBytes(mMp3), before);
    RunCommand(kKesto + " tag --show " + Quote(mFolder + "/none.mp3") + " 2>&1", &status);
    EXPECT_EQ(status, 1);
}

}  // namespace
