// SetMusicTagsInfo on MP3 files written by the writer, judged by mutagen and
// mp3val; its failure codes, each with the state it leaves the file in; the
// UTF-8 conversion and the picture reader.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileTools.h"
#include "files/TagRewriter.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

// The eight signature bytes of a PNG, then anything: LAME goes by the first
// bytes only.
const std::vector<unsigned char> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
                                         'R', 0,    0,   0,   1,    0,    0,    0,    1, 8, 2, 0, 0,  0,   0x90,
                                         0x77, 0x53, 0xDE};

// Fixture that gives a test its own folder with a fresh one-second MP3 and two snapshots of it. A
// call that must refuse is compared with mOriginal, the whole file. A call that must succeed is
// compared with mOriginalAudio, since the tag in front of it is meant to change.
class TagRewriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("tags");
        ASSERT_FALSE(mFolder.empty());
        mMp3 = WriteTestMp3(mFolder, 1.0);
        ASSERT_FALSE(mMp3.empty());
        // Both snapshots are taken before a tagging call can run, so they describe the file
        // exactly as the writer left it.
        mOriginal = ReadBytes(mMp3);
        mOriginalAudio = AudioAfterTag(mMp3);
        // A fatal failure in SetUp keeps the test body from running. An empty snapshot would
        // otherwise make the audio comparisons meaningless, and some tests read the first four
        // bytes of it.
        ASSERT_FALSE(mOriginalAudio.empty());
        mCover = mFolder + "/cover.png";
        WriteBytes(mCover, kPng);
    }
    // Runs after a failed ASSERT in the body too, so tests may leave links, FIFOs and covers in
    // the folder without cleaning up.
    void TearDown() override { RemoveTree(mFolder); }

    std::string mFolder, mMp3, mCover;
    // The difference between the two sizes is the length of the tag that the writer itself put in
    // front of the audio.
    std::vector<unsigned char> mOriginal, mOriginalAudio;
};

TEST_F(TagRewriterTest, EveryFieldReachesTheFileAndTheAudioStaysAsItWas) {
    // The empty braces set the pointers to null, and a null pointer means that the field is absent
    // from the new tag.
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Café au lait";
    tags.pszArtist = "€uro Ensemble";
    tags.pszAlbum = "東京の夜";
    tags.pszYear = "2014";
    tags.pszGenre = "Jazz";
    std::string cover = mCover;
    tags.pszAlbumArt = cover.c_str();
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);

    // The three texts need different UTF-8 lengths: é takes two bytes, the euro sign and the
    // Japanese characters take three. A conversion that handled only one form would show up here.
    std::map<std::string, std::string> read = ReadTags(mMp3);
    EXPECT_EQ(read["TIT2"], "Café au lait");
    EXPECT_EQ(read["TPE1"], "€uro Ensemble");
    EXPECT_EQ(read["TALB"], "東京の夜");
    EXPECT_EQ(read["TYER"], "2014");
    EXPECT_EQ(read["TCON"], "Jazz");
    // The picture comes back as hex text, so its whole content is compared and not just its
    // presence.
    EXPECT_EQ(read["APIC"], Hex(kPng));
    EXPECT_EQ(read["APIC_MIME"], "image/png");
    EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
    EXPECT_EQ(Mp3ValProblems(mMp3), "");
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(mMp3, &errors)) << errors;
    // The decoded samples are interleaved stereo, so half their number is the number of sample
    // frames: one second is 44100. The margin of 1152 is the length of one MPEG-1 Layer III frame.
    EXPECT_NEAR(static_cast<double>(Decode(mMp3).size() / 2), 44100, 1152);
    // Nothing is left beside the file.
    EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
}

// A tag is built from the record alone and not merged with the one it replaces. The second record
// sets only the artist, so the title of the first call has to be gone.
TEST_F(TagRewriterTest, OldFramesAreNotCarriedOver) {
    tagMusicTagsInfo first{};
    first.pszTitle = "First";
    ASSERT_EQ(SetMusicTagsInfo(&first, mMp3.c_str()), 0);
    tagMusicTagsInfo second{};
    second.pszArtist = "Second";
    ASSERT_EQ(SetMusicTagsInfo(&second, mMp3.c_str()), 0);
    std::map<std::string, std::string> read = ReadTags(mMp3);
    // Asks with count, because the index operator would insert an empty entry and could not tell a
    // missing frame from an empty one.
    EXPECT_EQ(read.count("TIT2"), 0u);
    EXPECT_EQ(read["TPE1"], "Second");
    EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
}

// 126 is also what a conversion buffer of 128 units leaves once the byte order mark and the final
// 0 are taken off, as CapacityBoundsTheUnits shows.
TEST_F(TagRewriterTest, LongTitleKeepsItsFirst126Characters) {
    std::string title(200, 'x');
    // The running alphabet makes a cut at the wrong place visible. The last character kept has
    // index 125, and 125 % 26 is 21, so it is a 'v'.
    for (size_t i = 0; i < title.size(); ++i) title[i] = static_cast<char>('a' + i % 26);
    tagMusicTagsInfo tags{};
    tags.pszTitle = title.c_str();
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    EXPECT_EQ(ReadTags(mMp3)["TIT2"], title.substr(0, 126));
}

TEST_F(TagRewriterTest, FileWithoutTagKeepsAllItsBytes) {
    // The audio alone, an ID3v1 tag at its end.
    std::vector<unsigned char> bare = mOriginalAudio;
    std::vector<unsigned char> v1(128, 0);
    // Twelve bytes are "TAG" plus the nine letters of the title, without the terminator. The title
    // field of an ID3v1 tag begins right after those three letters.
    memcpy(v1.data(), "TAGOld title", 12);
    bare.insert(bare.end(), v1.begin(), v1.end());
    WriteBytes(mMp3, bare);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "New";
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    EXPECT_EQ(ReadTags(mMp3)["TIT2"], "New");
    // The expected bytes include the 128 of the ID3v1 tag: without an ID3v2 header in front, the
    // content starts at offset 0 and goes to the very end of the file.
    EXPECT_EQ(AudioAfterTag(mMp3), bare);
}

TEST_F(TagRewriterTest, OldTagOfStatedSizeIsReplacedExactly) {
    // A hand-made old tag of stated size 300: 10 + 300 bytes go, the rest stays.
    std::vector<unsigned char> file = {'I', 'D', '3', 3, 0, 0, 0, 0, 2, 44};  // 2 * 128 + 44 = 300
    // The header's ten bytes are followed by 300 zeros, which is padding without a single frame.
    // The audio therefore starts at offset 310.
    file.resize(310, 0);
    std::vector<unsigned char> rest = mOriginalAudio;
    file.insert(file.end(), rest.begin(), rest.end());
    WriteBytes(mMp3, file);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "T";
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    // Removing one byte too few would leave a zero before the first frame, and one too many would
    // eat the start of its header. Equality with the audio excludes both.
    EXPECT_EQ(AudioAfterTag(mMp3), rest);
}

// The audio begins after the header, the stated size and, only for ID3v2.4
// with the footer flag, a ten-byte footer.
TEST_F(TagRewriterTest, OldTagFooterGoesWithTheOldTag) {
    // One row for a combination of version, flags and footer. The expected start of the audio is
    // written down as a number so that the data built in the loop can be checked against it.
    struct Case {
        const char* name;
        unsigned char version;
        unsigned char flags;
        bool footerBytes;  // the file really has the ten footer bytes
        size_t removed;    // bytes in front of the audio: 10 + 40 (+ 10)
    } cases[] = {{"v2.4 with footer", 4, 0x10, true, 60},
                 {"v2.4 without footer", 4, 0x00, false, 50},
                 {"v2.3, footer flag has no meaning", 3, 0x10, false, 50},
                 {"v2.4 with footer and unsynchronisation", 4, 0x90, true, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is stored in four bytes of seven bits, so 40 fits in the last one alone. It
        // counts neither the ten header bytes nor a footer.
        std::vector<unsigned char> file = {'I', 'D', '3', c.version, 0, c.flags, 0, 0, 0, 40};
        file.resize(50, 0);
        if (c.footerBytes) {
            // A footer repeats the header with its three letters reversed. It follows the 40 bytes
            // of the tag body.
            const unsigned char footer[10] = {'3', 'D', 'I', c.version, 0, c.flags, 0, 0, 0, 40};
            file.insert(file.end(), footer, footer + 10);
        }
        // Checks the test's own data before the audio is added: 10 + 40 is 50, and with a footer
        // 60.
        ASSERT_EQ(file.size(), c.removed);
        file.insert(file.end(), mOriginalAudio.begin(), mOriginalAudio.end());
        WriteBytes(mMp3, file);
        tagMusicTagsInfo tags{};
        tags.pszTitle = "Footer";
        ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
        // Overlooking the footer would leave "3DI" in front of the audio. Honouring the flag for
        // v2.3 would drop ten bytes of sound. The comparison catches either mistake.
        EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
        EXPECT_EQ(ReadTags(mMp3)["TIT2"], "Footer");
        EXPECT_EQ(Mp3ValProblems(mMp3), "");
    }
}

// These characters need two UTF-16 units. The title has pairs between ordinary characters, and the
// artist is a single pair directly after the byte order mark.
TEST_F(TagRewriterTest, CharactersAboveTheBasicPlaneComeBackWhole) {
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Song \xF0\x9F\x8E\xB5 \xF0\x9D\x84\x9E";  // U+1F3B5, U+1D11E
    tags.pszArtist = "\xF0\x9F\x98\x80";                          // U+1F600 alone
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    std::map<std::string, std::string> read = ReadTags(mMp3);
    EXPECT_EQ(read["TIT2"], tags.pszTitle);
    EXPECT_EQ(read["TPE1"], tags.pszArtist);
}

// Large audio keeps its offset within 64 KiB: the new tag is padded with
// zeros (counted in its stated size) so the kernel copies whole pages.
TEST_F(TagRewriterTest, LargeAudioKeepsItsOffsetWithinTheCopySpan) {
    std::vector<unsigned char> file = mOriginal;
    std::vector<unsigned char> audio = mOriginalAudio;
    while (audio.size() < 5u * 1024 * 1024) audio.insert(audio.end(), mOriginalAudio.begin(), mOriginalAudio.end());
    // Cuts the file back to the tag that the writer made, so its size is the offset at which the
    // enlarged audio will start.
    file.resize(mOriginal.size() - mOriginalAudio.size());
    size_t oldStart = file.size();
    file.insert(file.end(), audio.begin(), audio.end());
    WriteBytes(mMp3, file);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Large";
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    std::vector<unsigned char> after = ReadBytes(mMp3);
    ASSERT_GE(after.size(), 10u);
    // Puts the four seven-bit size bytes together and adds the ten of the header. Bytes 0, 0, 2,
    // 44 would give 2 * 128 + 44 = 300 and a start at 310.
    size_t newStart = 10 + ((((size_t(after[6]) << 7 | after[7]) << 7 | after[8]) << 7) | after[9]);
    // Only the remainder has to match. If the old audio began at 100, a new start of 100 or 65636
    // would both do.
    EXPECT_EQ(newStart % 65536, oldStart % 65536);
    // Reads the audio from the offset that the header states, which proves that the padding is
    // counted in the size. Padding left out of it would appear here as zeros before the first
    // frame.
    EXPECT_EQ(std::vector<unsigned char>(after.begin() + static_cast<long>(newStart), after.end()), audio);
    EXPECT_EQ(ReadTags(mMp3)["TIT2"], "Large");
    EXPECT_EQ(AudioAfterTag(mMp3), audio);
}

// Refused fields: LAME's answer is kept for the stored tag, and the code
// says which part is missing.
TEST_F(TagRewriterTest, RefusedFieldOrCoverIsToldByItsOwnCode) {
    std::string notAPicture = mFolder + "/cover.txt";
    WriteBytes(notAPicture, {'h', 'e', 'l', 'l', 'o'});
    // The third row has two failures at once and pins which one is reported: the cover's code wins
    // over the field's. The rows run on the same file, so the genre stored by the second row must
    // also have vanished after the third.
    struct Case {
        const char* name;
        const char* genre;
        std::string cover;
        int expected;
        bool genreStored;
    } cases[] = {{"unknown genre number", "200", "", kTagErrFieldRefused, false},
                 {"known genre number", "13", "", kTagOK, true},
                 {"unknown genre number and refused cover", "200", notAPicture, kTagErrCoverRefused, false},
                 {"unknown genre number and good cover", "200", mCover, kTagErrFieldRefused, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagMusicTagsInfo tags{};
        tags.pszTitle = "Kept";
        tags.pszGenre = c.genre;
        tags.pszAlbumArt = c.cover.empty() ? nullptr : c.cover.c_str();
        EXPECT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), c.expected);
        std::map<std::string, std::string> read = ReadTags(mMp3);
        // A refused field does not stop the rewrite. The title is stored although the call
        // returned a failure code, so a caller must not read such a code as an unchanged file.
        EXPECT_EQ(read["TIT2"], "Kept");
        EXPECT_EQ(read.count("TCON"), c.genreStored ? 1u : 0u);
        EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
    }
}

TEST_F(TagRewriterTest, RecordWithoutFieldsStillGetsATag) {
    // The second round passes a null record, which has to behave like a record with no field set.
    // It runs on the file that the first round has already rewritten.
    for (bool nullRecord : {false, true}) {
        tagMusicTagsInfo empty{};
        empty.pszGenre = "";  // an empty text counts as not set
        EXPECT_EQ(SetMusicTagsInfo(nullRecord ? nullptr : &empty, mMp3.c_str()), 0);
        std::map<std::string, std::string> read = ReadTags(mMp3);
        EXPECT_EQ(read.count("TIT2") + read.count("TCON") + read.count("APIC"), 0u);
        EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
    }
}

// A cover that is missing or is no picture costs only the picture: the code reports it, but the
// new tag is in the file. This differs from a cover that is not a regular file or is too large,
// where nothing is written.
TEST_F(TagRewriterTest, PictureThatFailsStillLeavesTheTextFrames) {
    std::string notAPicture = mFolder + "/cover.txt";
    WriteBytes(notAPicture, {'h', 'e', 'l', 'l', 'o'});
    struct Case {
        std::string picture;
        int expected;
    } cases[] = {{mFolder + "/missing.png", kTagErrCoverOpen}, {notAPicture, kTagErrCoverRefused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        tagMusicTagsInfo tags{};
        tags.pszTitle = "Still here";
        tags.pszAlbumArt = c.picture.c_str();
        EXPECT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), c.expected);
        std::map<std::string, std::string> read = ReadTags(mMp3);
        EXPECT_EQ(read["TIT2"], "Still here");
        EXPECT_EQ(read.count("APIC"), 0u);
        EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
    }
}

// Failures that leave the file exactly as it was.
TEST_F(TagRewriterTest, FailuresLeaveTheFileUntouched) {
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Never written";
    EXPECT_EQ(SetMusicTagsInfo(&tags, nullptr), kTagErrNoPath);
    EXPECT_EQ(SetMusicTagsInfo(&tags, (mFolder + "/missing.mp3").c_str()), kTagErrOpen);

    // An old tag that claims more bytes than the file has.
    std::string lying = mFolder + "/lying.mp3";
    // The size bytes 0, 0, 0x7F, 0x7F state 127 * 128 + 127 = 16383 bytes, while the file has 14
    // in total. Trusting the size would put the start of the audio far behind the end.
    std::vector<unsigned char> bytes = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x7F, 0x7F, 0xFF, 0xFB, 0x90, 0x00};
    WriteBytes(lying, bytes);
    EXPECT_EQ(SetMusicTagsInfo(&tags, lying.c_str()), kTagErrBadOldTag);
    EXPECT_EQ(ReadBytes(lying), bytes);

    // A folder part that does not fit the temporary path.
    std::string deep = "/" + std::string(502, 'd') + "/x.mp3";
    // The file does not exist, yet the answer is not kTagErrOpen. The length of the path is thus
    // judged before the file is opened.
    EXPECT_EQ(SetMusicTagsInfo(&tags, deep.c_str()), kTagErrPathTooLong);

    // The file's own name is the temporary name.
    std::string self = mFolder + "/.temp.mp3";
    WriteBytes(self, mOriginal);
    // Here the source and the temporary file would be one and the same. Clearing the temporary
    // name first would destroy the only copy of the audio, so the call has to refuse.
    EXPECT_EQ(SetMusicTagsInfo(&tags, self.c_str()), kTagErrTempFile);
    EXPECT_EQ(ReadBytes(self), mOriginal);
    // Frees the name, because mkdir below fails on one that exists.
    remove(self.c_str());

    // Something under the temporary name that cannot be removed.
    ASSERT_EQ(mkdir(self.c_str(), 0755), 0);
    // With a file inside, the directory resists rmdir as well as unlink.
    WriteBytes(self + "/inside", {1});
    EXPECT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), kTagErrTempFile);
    EXPECT_EQ(ReadBytes(mMp3), mOriginal);
}

TEST_F(TagRewriterTest, FolderFullLeavesTheFileUntouched) {
    // A write beyond the size limit raises this signal, which ends the process by default. When it
    // is ignored, the write fails with an error instead, and that error is what the rewriter has
    // to handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    // The new file is about as long as the old one, so half of that length makes the copy fail
    // part of the way. Only the soft limit is lowered, which lets the process raise it again.
    limit.rlim_cur = mOriginal.size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Too big";
    int result = SetMusicTagsInfo(&tags, mMp3.c_str());
    // The limit holds for the whole process, so it is restored before a check is made. The result
    // waits in a variable until then.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result, kTagErrIO);
    EXPECT_EQ(ReadBytes(mMp3), mOriginal);
    // The partly written temporary file must be removed on the failure path too.
    EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
}

// An open that followed the link would truncate or overwrite the file it points to. The call must
// get rid of the link itself and create a new file under that name.
TEST_F(TagRewriterTest, TemporaryNameNeverWritesThroughALink) {
    std::string victim = mFolder + "/victim";
    WriteBytes(victim, {'k', 'e', 'e', 'p'});
    ASSERT_EQ(symlink(victim.c_str(), (mFolder + "/.temp.mp3").c_str()), 0);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Linked";
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    EXPECT_EQ(ReadBytes(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadTags(mMp3)["TIT2"], "Linked");
    // Uses lstat because stat would follow a link and report the regular file behind it. A link
    // renamed over the MP3 would then go unnoticed.
    struct stat st;
    EXPECT_EQ(lstat(mMp3.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TagRewriterTest, PathWithoutFolderUsesTheCurrentDirectory) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(mFolder.c_str()), 0);
    // Keeps what follows the last slash, so the call gets a bare file name and has no folder part
    // from which to build the temporary path.
    std::string name = mMp3.substr(mMp3.rfind('/') + 1);
    tagMusicTagsInfo tags{};
    tags.pszArtist = "Here";
    int result = SetMusicTagsInfo(&tags, name.c_str());
    // Goes back before the result is checked. The folder is deleted in TearDown, and later tests
    // must not be left with a current directory that is gone.
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadTags(mMp3)["TPE1"], "Here");
}

// A string in a buffer of exactly its size, so that AddressSanitizer sees
// any read past its terminator.
std::vector<unsigned short> Convert(const std::string& utf8, int capacity, int* length) {
    // One byte more than the text for its terminator and nothing beyond it, so a truncated
    // sequence at the end cannot be read further unnoticed.
    unsigned char* src = new unsigned char[utf8.size() + 1];
    memcpy(src, utf8.c_str(), utf8.size() + 1);
    std::vector<unsigned short> dst(static_cast<size_t>(capacity > 0 ? capacity : 1), 0xAAAA);
    *length = myUTF8_to_UNICODE(dst.data(), src, capacity);
    delete[] src;
    // The returned length counts the byte order mark but not the final 0, hence the extra unit.
    // "abc" with a capacity of 2 gives length 1 and the two units 0xFEFF and 0. A terminator that
    // was not written would show as the 0xAAAA filler.
    return std::vector<unsigned short>(dst.begin(), dst.begin() + (*length + 1));
}

TEST(Utf8ToUnicode, Conversions) {
    struct Case {
        const char* name;
        // Some literals are split in two because a hex escape swallows the hex digits that follow
        // it. Without the split, the letters 'a' and 'b' would become part of the escape.
        std::string utf8;
        std::vector<unsigned short> units;  // after the byte order mark, before the 0
    } cases[] = {
        {"ascii", "Ab1", {'A', 'b', '1'}},
        {"two-byte", "\xC3\xA9", {0x00E9}},
        {"three-byte", "\xE2\x82\xAC", {0x20AC}},
        {"cjk", "\xE6\x9D\xB1\xE4\xBA\xAC", {0x6771, 0x4EAC}},
        {"empty", "", {}},
        {"two-byte cut short", "a\xC3", {'a'}},
        {"three-byte cut after one", "a\xE2", {'a'}},
        {"three-byte cut after two", "a\xE2\x82", {'a'}},
        {"musical symbol G clef", "\xF0\x9D\x84\x9E", {0xD834, 0xDD1E}},
        {"emoji between letters", "a\xF0\x9F\x8E\xB5" "b", {'a', 0xD83C, 0xDFB5, 'b'}},
        {"last plane's last character", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"first character above the basic plane", "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"four-byte cut after one", "a\xF0", {'a'}},
        {"four-byte cut after two", "a\xF0\x9F", {'a'}},
        {"four-byte cut after three", "a\xF0\x9F\x8E", {'a'}},
        {"four-byte above U+10FFFF", "\xF4\x90\x80\x80" "a", {0xFFFD, 'a'}},
        {"byte that begins no form", "\xF8" "a", {0xFFFD, 'a'}},
    };
    // The rows separate two kinds of bad input. A sequence cut off by the end of the text is
    // dropped without a trace. A complete form above U+10FFFF, or a byte that begins no form,
    // becomes one 0xFFFD and the conversion goes on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int length = 0;
        std::vector<unsigned short> out = Convert(c.utf8, 128, &length);
        // Builds the full buffer content. For U+1D11E, subtracting 0x10000 leaves 0xD11E: the
        // upper ten bits are 0x34 and give 0xD834, the lower ten are 0x11E and give 0xDD1E. With
        // mark and 0 that makes four units and a length of 3.
        std::vector<unsigned short> expected = {0xFEFF};
        expected.insert(expected.end(), c.units.begin(), c.units.end());
        expected.push_back(0);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(length, static_cast<int>(c.units.size()) + 1);
    }
}

TEST(Utf8ToUnicode, CapacityBoundsTheUnits) {
    int length = 0;
    std::vector<unsigned short> out = Convert(std::string(200, 'q'), 128, &length);
    EXPECT_EQ(length, 127);  // mark, 126 characters, then the 0 in the last unit
    EXPECT_EQ(out[126], 'q');
    EXPECT_EQ(out[127], 0);
    // Two units have room for the mark and the final 0 only, so the text is empty but still well
    // formed.
    out = Convert("abc", 2, &length);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(out, (std::vector<unsigned short>{0xFEFF, 0}));
    // With a single unit the final 0 takes precedence over the mark, so the result is terminated
    // even then.
    out = Convert("abc", 1, &length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(out, (std::vector<unsigned short>{0}));
}

TEST(Utf8ToUnicode, SurrogatePairIsNeverSplitAtTheLimit) {
    // 125 letters leave one unit free: the pair does not fit and ends the text.
    int length = 0;
    // The mark is at index 0, the letters fill 1 to 125, and index 127 is reserved for the 0.
    // Index 126 alone is left, and half a pair there would be an invalid character.
    std::string text = std::string(125, 'q') + "\xF0\x9F\x8E\xB5";
    std::vector<unsigned short> out = Convert(text, 128, &length);
    EXPECT_EQ(length, 126);
    EXPECT_EQ(out[125], 'q');
    EXPECT_EQ(out[126], 0);
    // 124 letters leave two: the pair fills them.
    text = std::string(124, 'q') + "\xF0\x9F\x8E\xB5";
    // The letters end at index 124, so the pair goes to 125 and 126 and the 0 to the last unit.
    out = Convert(text, 128, &length);
    EXPECT_EQ(length, 127);
    EXPECT_EQ(out[125], 0xD83C);
    EXPECT_EQ(out[126], 0xDFB5);
    EXPECT_EQ(out[127], 0);
}

// Tests the picture reader alone. A null path means that no cover is wanted and counts as success.
// What is not a regular file gets kAlbumArtRead here, while SetMusicTagsInfo reports the same kind
// of cover as kTagErrCoverNotRegular.
TEST(AlbumArt, Codes) {
    std::string folder = MakeTempFolder("art");
    std::string png = folder + "/a.png", text = folder + "/a.txt", empty = folder + "/empty";
    WriteBytes(png, kPng);
    WriteBytes(text, {'n', 'o'});
    WriteBytes(empty, {});
    std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* path;
        int expected;
    } cases[] = {{nullptr, kAlbumArtOK},
                 {png.c_str(), kAlbumArtOK},
                 {(folder + "/missing").c_str(), kAlbumArtOpen},
                 {text.c_str(), kAlbumArtRefused},
                 {empty.c_str(), kAlbumArtRefused},
                 {folder.c_str(), kAlbumArtRead},  // not a regular file: never waited on or sized
                 {fifo.c_str(), kAlbumArtRead}};
    std::string missing = folder + "/missing";
    // The row was filled from a temporary string that ended with the declaration, so its pointer
    // is replaced by one into a string that outlives the loop. The index 2 depends on the order of
    // the rows.
    cases[2].path = missing.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "null" : c.path);
        // A new encoder for each row, so that a picture accepted earlier cannot influence the next
        // answer.
        lame_global_struct* lame = lame_init();
        ASSERT_NE(lame, nullptr);
        id3tag_init(lame);
        EXPECT_EQ(set_id3_albumart(lame, c.path), c.expected);
        lame_close(lame);
    }
    RemoveTree(folder);
}

// Every code of the interface stands for one outcome only.
TEST(TagResultCodes, EachCodeHasOneMeaning) {
    const int codes[] = {kTagOK,
                         kTagErrNoPath,
                         kTagErrOpen,
                         kTagErrReplace,
                         kTagErrCoverRefused,
                         kTagErrTempFile,
                         kTagErrPathTooLong,
                         kTagErrBadOldTag,
                         kTagErrIO,
                         kTagErrNoTag,
                         kTagErrNotMpeg,
                         kTagErrNotWritable,
                         kTagErrNotRegular,
                         kTagErrCoverNotRegular,
                         kTagErrTagTooLarge,
                         kTagErrCoverOpen,
                         kTagErrCoverNoMemory,
                         kTagErrCoverRead,
                         kTagErrFieldRefused,
                         kTagErrTagSize,
                         kTagErrNoLame};
    // A set keeps equal numbers once, so two codes that share a number make it smaller than the
    // array.
    std::set<int> seen(std::begin(codes), std::end(codes));
    EXPECT_EQ(seen.size(), sizeof codes / sizeof codes[0]);
    // The numbers that callers have known keep their meaning.
    EXPECT_EQ(kTagErrNoPath, 1);
    EXPECT_EQ(kTagErrOpen, 2);
    EXPECT_EQ(kTagErrReplace, 3);
    EXPECT_EQ(kTagErrCoverRefused, 4);
    EXPECT_EQ(kTagErrTempFile, 5);
    EXPECT_EQ(kTagErrTagSize, -2);
    EXPECT_EQ(kTagErrNoLame, -3);
}

// Files that are not the rewriter's to rewrite, and covers that are not
// pictures it can read: refused before anything is written.
TEST_F(TagRewriterTest, ForeignFilesAreRefusedUntouched) {
    const std::vector<unsigned char> frame(mOriginalAudio.begin(), mOriginalAudio.begin() + 4);
    std::vector<unsigned char> wav = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    wav.resize(44, 0);
    // A stated size of 20 plus the header makes exactly the 30 bytes of the file. The old tag is
    // valid, but the audio part behind it is empty.
    std::vector<unsigned char> tagOnly = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    tagOnly.resize(30, 0);
    std::vector<unsigned char> tagThenText = tagOnly;
    for (char ch : std::string("plain text, no audio")) tagThenText.push_back(static_cast<unsigned char>(ch));
    // The stated size ends 2 bytes short of the frame: the audio part starts mid-air.
    std::vector<unsigned char> sizeShort = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 18};
    sizeShort.resize(30, 0);
    sizeShort.insert(sizeShort.end(), mOriginalAudio.begin(), mOriginalAudio.end());
    // Sync bits, but fields at values the format reserves.
    auto withHeader = [&](unsigned char b1, unsigned char b2, unsigned char b3) {
        // Only the first four bytes are replaced and real audio follows, so the refusal can come
        // from the header fields alone.
        std::vector<unsigned char> bytes = mOriginalAudio;
        bytes[0] = 0xFF;
        bytes[1] = b1;
        bytes[2] = b2;
        bytes[3] = b3;
        return bytes;
    };
    // The altered headers start from FB 90 00 and spoil one field each. 0xEB sets the version bits
    // to 01, 0xF9 the layer bits to 00, 0xF0 the bit-rate index to 15, 0x9C the sample-rate bits
    // to 11, and a last byte of 0x02 the emphasis to 10.
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int expected;
    } cases[] = {
        {"WAV file", wav, kTagErrNotMpeg},
        {"empty file", {}, kTagErrNotMpeg},
        {"three bytes of a frame header", {frame[0], frame[1], frame[2]}, kTagErrNotMpeg},
        {"old tag and nothing after it", tagOnly, kTagErrNotMpeg},
        {"old tag then text", tagThenText, kTagErrNotMpeg},
        {"old tag that ends before the frame", sizeShort, kTagErrNotMpeg},
        {"reserved MPEG version", withHeader(0xEB, 0x90, 0x00), kTagErrNotMpeg},
        {"reserved layer", withHeader(0xF9, 0x90, 0x00), kTagErrNotMpeg},
        {"bad bit-rate index", withHeader(0xFB, 0xF0, 0x00), kTagErrNotMpeg},
        {"reserved sample rate", withHeader(0xFB, 0x9C, 0x00), kTagErrNotMpeg},
        {"reserved emphasis", withHeader(0xFB, 0x90, 0x02), kTagErrNotMpeg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = mFolder + "/foreign.mp3";
        WriteBytes(path, c.bytes);
        tagMusicTagsInfo tags{};
        tags.pszTitle = "Never written";
        EXPECT_EQ(SetMusicTagsInfo(&tags, path.c_str()), c.expected);
        EXPECT_EQ(ReadBytes(path), c.bytes);
        EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
    }
}

TEST_F(TagRewriterTest, OnlyRegularFilesAreRewrittenOrReadAsCovers) {
    std::string folder = mFolder + "/a folder";
    std::string fifo = mFolder + "/fifo";
    std::string link = mFolder + "/link.mp3";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink(mMp3.c_str(), link.c_str()), 0);
    // The first four rows vary the file to be tagged and the last three its cover. The device rows
    // use paths outside the test folder, so the kind of file has to be recognised before a byte is
    // read or written.
    struct Case {
        const char* name;
        std::string file;
        std::string cover;
        int expected;
    } cases[] = {{"folder as the file", folder, "", kTagErrNotRegular},
                 {"FIFO as the file", fifo, "", kTagErrNotRegular},
                 {"link as the file", link, "", kTagErrNotRegular},
                 {"device as the file", "/dev/null", "", kTagErrNotRegular},
                 {"folder as the cover", mMp3, folder, kTagErrCoverNotRegular},
                 {"FIFO as the cover", mMp3, fifo, kTagErrCoverNotRegular},
                 {"device as the cover", mMp3, "/dev/zero", kTagErrCoverNotRegular}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagMusicTagsInfo tags{};
        tags.pszTitle = "Never written";
        tags.pszAlbumArt = c.cover.empty() ? nullptr : c.cover.c_str();
        EXPECT_EQ(SetMusicTagsInfo(&tags, c.file.c_str()), c.expected);
        // Checked after the link row as well: the link points to this file, so a call that
        // followed it would have changed these bytes.
        EXPECT_EQ(ReadBytes(mMp3), mOriginal);
        // A rename onto the link would put a regular file in its place. The link must still be a
        // link.
        struct stat st;
        EXPECT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
    }
}

// A cover whose size no ID3v2 header can state (over 2^28 - 1 bytes, made
// sparse so it costs no disk) is refused before it is read.
TEST_F(TagRewriterTest, TagTooLargeForItsHeaderIsRefused) {
    std::string huge = mFolder + "/huge.png";
    WriteBytes(huge, kPng);
    // Four bytes of seven bits hold at most 268435455, and this length is above that. The file
    // still begins with the PNG signature, so it is refused for its size and not as an unknown
    // picture.
    ASSERT_EQ(truncate(huge.c_str(), (1L << 28) + 1000), 0);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Never written";
    tags.pszAlbumArt = huge.c_str();
    EXPECT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), kTagErrTagTooLarge);
    EXPECT_EQ(ReadBytes(mMp3), mOriginal);
    // Just small enough alone, too large with the frames around it.
    ASSERT_EQ(truncate(huge.c_str(), (1L << 28) - 1 - 8), 0);
    // The picture is now eight bytes below the limit. The ten-byte header of its own frame already
    // exceeds that room, so the check has to consider the whole tag and not the cover alone.
    EXPECT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), kTagErrTagTooLarge);
    EXPECT_EQ(ReadBytes(mMp3), mOriginal);
    EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
}

// The rewrite puts a new file in the place of the old one, and a new file would get the caller's
// owner and a default mode. Both must therefore be carried over from the original.
TEST_F(TagRewriterTest, ModeAndOwnerOfTheOriginalAreKept) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;  // owned by "nobody", when the test may set that
    } cases[] = {{"private", 0600, false},
                 {"group readable", 0640, false},
                 {"everyone readable and executable", 0755, false},
                 {"read-only for all", 0444, false},
                 {"someone else's private file", 0600, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct passwd* nobody = getpwnam("nobody");
        if (c.otherOwner && (geteuid() != 0 || nobody == nullptr)) continue;  // only root may give files away
        uid_t uid = c.otherOwner ? nobody->pw_uid : geteuid();
        gid_t gid = c.otherOwner ? nobody->pw_gid : getegid();
        ASSERT_EQ(chown(mMp3.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(mMp3.c_str(), c.mode), 0);
        tagMusicTagsInfo tags{};
        tags.pszTitle = c.name;
        int result = SetMusicTagsInfo(&tags, mMp3.c_str());
        // A rename needs rights on the folder only, so without a check of its own the call could
        // replace a file that its owner has made read-only. Root passes that check, which is why
        // the row continues below when run as root.
        if (c.mode == 0444 && geteuid() != 0) {
            EXPECT_EQ(result, kTagErrNotWritable);  // the owner may not write it either
            continue;
        }
        ASSERT_EQ(result, 0);
        struct stat st;
        ASSERT_EQ(stat(mMp3.c_str(), &st), 0);
        // The mask removes the file type from st_mode and leaves the permission bits together with
        // set-user, set-group and sticky.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
    }
}

// A user who may write the folder but not the file is refused, as an editor
// that writes in place would be. Run as that user in a child process: the
// tests run as root, who may write anything.
TEST_F(TagRewriterTest, CallerWhoMayNotWriteTheFileIsRefused) {
    struct passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to act as another user";
    // With the folder open to everyone, a refusal can only come from the rights on the file
    // itself.
    ASSERT_EQ(chmod(mFolder.c_str(), 0777), 0);  // anyone may create and rename here
    std::string theirs = mFolder + "/theirs.mp3";
    WriteBytes(theirs, mOriginal);
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chmod(mMp3.c_str(), 0644), 0);   // root's, readable by all
    ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);  // nobody's own
    struct Case {
        const char* name;
        std::string file;
        int expected;
    } cases[] = {{"another user's read-only file", mMp3, kTagErrNotWritable}, {"the user's own file", theirs, kTagOK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> before = ReadBytes(c.file);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is changed first, because after setuid the process is no longer root and
            // may not change it. Status 100 marks a failed switch of user.
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
            tagMusicTagsInfo tags{};
            tags.pszTitle = "By nobody";
            // An exit status carries only eight bits, hence the mask. _exit leaves the child at
            // once, so it does not run the fixture's TearDown and delete the folder under its
            // parent.
            _exit(SetMusicTagsInfo(&tags, c.file.c_str()) & 0xFF);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
        if (c.expected == kTagOK) {
            EXPECT_EQ(ReadTags(c.file)["TIT2"], "By nobody");
        } else {
            EXPECT_EQ(ReadBytes(c.file), before);
        }
        EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
    }
}

// What a call that stopped half-way leaves under the temporary name is no
// live call's: it is removed, never written into or carried over.
TEST_F(TagRewriterTest, StaleTemporaryIsReplaced) {
    std::string temp = mFolder + "/.temp.mp3";
    // Opening the FIFO for writing without a reader would block or fail, and writing into the old
    // file without truncating it could leave part of its 5000 bytes behind. Removing the name
    // first avoids both.
    struct Case {
        const char* name;
        bool fifo;
    } cases[] = {{"half-written file", false}, {"FIFO", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fifo)
            ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
        else
            WriteBytes(temp, std::vector<unsigned char>(5000, 0x55));
        tagMusicTagsInfo tags{};
        tags.pszTitle = c.name;
        ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
        EXPECT_EQ(ReadTags(mMp3)["TIT2"], c.name);
        EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
        EXPECT_NE(access(temp.c_str(), F_OK), 0);
    }
}

// The copy of the audio, in the kernel and through the buffer, from any
// offset, also between two file systems.
TEST(CopyFileRest, CopiesExactlyTheRestEitherWay) {
    std::string folder = MakeTempFolder("copy");
    std::vector<unsigned char> bytes(700001);
    // The multiplication scatters the values, so a copy that starts at a wrong offset or repeats a
    // block does not match the source.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    std::string source = folder + "/source";
    WriteBytes(source, bytes);
    std::vector<std::string> targets = {folder + "/target"};
    struct stat shm;
    // /dev/shm is normally a memory file system, which makes this a copy across two file systems.
    // The process number keeps runs at the same time from sharing the name.
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) targets.push_back("/dev/shm/kesto-copy-" + std::to_string(getpid()));
    // Offset 700000 leaves a single byte to copy. Offset 700001 equals the length of the source,
    // so nothing is left, and that still has to count as success.
    const long long offsets[] = {0, 1, 162114, 700000, 700001};
    for (const std::string& target : targets) {
        for (bool inKernel : {true, false}) {
            for (long long offset : offsets) {
                SCOPED_TRACE(target + (inKernel ? " in the kernel" : " through the buffer") + " from " + std::to_string(offset));
                int in = open(source.c_str(), O_RDONLY);
                int out = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                ASSERT_GE(in, 0);
                ASSERT_GE(out, 0);
                // These four bytes stand for a new tag. The copy has to continue at the current
                // position of the target and must not overwrite them.
                ASSERT_EQ(write(out, "head", 4), 4);
                EXPECT_TRUE(CopyFileRest(in, offset, out, inKernel));
                close(in);
                close(out);
                std::vector<unsigned char> expected = {'h', 'e', 'a', 'd'};
                expected.insert(expected.end(), bytes.begin() + offset, bytes.end());
                EXPECT_EQ(ReadBytes(target), expected);
            }
        }
        // The second target lies outside the test folder, so RemoveTree would not reach it.
        remove(target.c_str());
    }
    RemoveTree(folder);
}

// Calls in one folder from several processes at once: each file keeps its
// own audio and gets its own title, every call succeeds.
TEST_F(TagRewriterTest, OverlappingProcessesInOneFolderKeepTheirOwnAudio) {
    // Four processes with 15 calls each compete 60 times for the one temporary name in this
    // folder. Without waiting for one another, one could remove or rename the file that another is
    // writing.
    const int kProcesses = 4, kRounds = 15;
    std::vector<std::string> paths;
    std::vector<std::vector<unsigned char>> audio;
    WriteDistinctMp3s(mFolder, "file", mOriginalAudio, kProcesses, &paths, &audio);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The count travels to the parent as the exit status. It is at most 15 and so fits the
            // eight bits.
            int failures = 0;
            for (int round = 0; round < kRounds; ++round) {
                std::string title = "file " + std::to_string(p) + " round " + std::to_string(round);
                tagMusicTagsInfo tags{};
                tags.pszTitle = title.c_str();
                if (SetMusicTagsInfo(&tags, paths[p].c_str()) != 0) ++failures;
            }
            _exit(failures);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed calls: " << WEXITSTATUS(status);
    }
    for (int p = 0; p < kProcesses; ++p) {
        SCOPED_TRACE(paths[p]);
        EXPECT_EQ(AudioAfterTag(paths[p]), audio[p]);
        // Rounds count from 0, so the last title of process 2 is "file 2 round 14". An earlier
        // round, or another process's number, means that a finished file was replaced by the wrong
        // one.
        EXPECT_EQ(ReadTags(paths[p])["TIT2"], "file " + std::to_string(p) + " round " + std::to_string(kRounds - 1));
    }
    EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
}

}  // namespace

// ---- Files that are still being written, and files of several names ----------

namespace {

// One second of the test signal into an open writer.
int WriteOneSecond(CTovanExtAudioFile& writer) {
    std::vector<int16_t> signal = MakeSignal(44100, 44100);
    // One buffer with two interleaved channels. Its size is in bytes, two for a sample, while the
    // call below takes sample frames, two samples each.
    AudioBufferList list{1, {{2, static_cast<UInt32>(signal.size() * 2), signal.data()}}};
    return writer.WriteTovanFile(static_cast<UInt32>(signal.size() / 2), &list);
}

// Whether another open of `path` could take a reader's record lock on the
// whole file at once.
bool Lockable(const std::string& path) {
    // A lock of this kind belongs to the open file description. A new open therefore conflicts
    // with the writer's lock even inside the same process, which an ordinary record lock would not
    // do.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock;
    // Zero start and length mean the whole file up to its end, however far it grows. The l_pid
    // field has to be 0 for this kind of lock.
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // Does not wait: the call fails at once if a write lock is held. Other readers would not
    // hinder it.
    bool free = fcntl(fd, F_OFD_SETLK, &lock) == 0;
    // Closing also releases the lock just taken, so the probe does not disturb the next one.
    close(fd);
    return free;
}

}  // namespace

// Every file the writer makes is locked from its creation until it is
// finished, whatever its type.
TEST(TagRecordingLock, TheWriterLocksTheFileItWritesUntilItIsFinished) {
    std::string folder = MakeTempFolder("lock");
    for (enum_tagFileType type : {FILE_TYPE_MP3, FILE_TYPE_WAV, FILE_TYPE_M4A}) {
        SCOPED_TRACE(FileExt[type]);
        CTovanExtAudioFile writer;
        AudioStreamBasicDescription fileFormat = PcmFormat(44100);
        // The compressed type is described by format, channels and rate, with the other fields at
        // zero. The format of the incoming sound stays PCM for the three types.
        if (type == FILE_TYPE_M4A) {
            memset(&fileFormat, 0, sizeof fileFormat);
            fileFormat.mFormatID = kAudioFormatMPEG4AAC;
            fileFormat.mChannelsPerFrame = 2;
            fileFormat.mSampleRate = 44100;
        }
        ASSERT_EQ(0, writer.CreateTovanFile(folder.c_str(), type, fileFormat, PcmFormat(44100), false, 128));
        const std::string path = writer.FilePath();
        // Probed at three moments: before the first sound, after a second of it, and after
        // closing. Only the last may find the file free.
        EXPECT_FALSE(Lockable(path));
        ASSERT_EQ(0, WriteOneSecond(writer));
        EXPECT_FALSE(Lockable(path));
        ASSERT_EQ(0, writer.CloseTovanFile());
        EXPECT_TRUE(Lockable(path));
    }
    RemoveTree(folder);
}

// Tagging an MP3 while it records would unlink the inode the recorder goes
// on writing: refused, the file untouched, and the recording ends whole.
TEST_F(TagRewriterTest, AFileStillBeingRecordedIsRefusedAndKeepsAllItsSound) {
    CTovanExtAudioFile writer;
    ASSERT_EQ(0, writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128));
    const std::string path = writer.FilePath();
    ASSERT_EQ(0, WriteOneSecond(writer));
    // The writer runs in this same thread, so nothing is added to the file between this snapshot
    // and the comparison after the refused call.
    const std::vector<unsigned char> before = ReadBytes(path);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Too early";
    EXPECT_EQ(kTagErrRecording, SetMusicTagsInfo(&tags, path.c_str()));
    EXPECT_EQ(before, ReadBytes(path));
    EXPECT_FALSE(FileExists(mFolder + "/.temp.mp3"));
    ASSERT_EQ(0, WriteOneSecond(writer));
    ASSERT_EQ(0, writer.CloseTovanFile());
    // Two seconds have to be there. If the refused call had replaced the file, the second one
    // would have gone to an inode without a name.
    EXPECT_NEAR(static_cast<double>(Decode(path).size() / 2), 2 * 44100, 1152);
    EXPECT_EQ(kTagOK, SetMusicTagsInfo(&tags, path.c_str()));
    EXPECT_EQ("Too early", ReadTags(path)["TIT2"]);
    EXPECT_NEAR(static_cast<double>(Decode(path).size() / 2), 2 * 44100, 1152);
}

// The same when the recorder is another process: the lock is the file's.
TEST_F(TagRewriterTest, AFileThatAnotherProcessRecordsIsRefused) {
    // The child sends the path and a newline through toParent once a second of sound is written.
    // It then waits for one byte on toChild, which keeps the file open and locked while the parent
    // tries to tag it.
    int toParent[2], toChild[2];
    ASSERT_EQ(0, pipe(toParent));
    ASSERT_EQ(0, pipe(toChild));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CTovanExtAudioFile writer;
        int ok = writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false,
                                        128) == 0 &&
                 WriteOneSecond(writer) == 0;
        std::string path = ok ? writer.FilePath() : "";
        // If the recording could not start, only the newline is sent. The parent then finds an
        // empty path and stops there instead of waiting.
        path += '\n';
        if (write(toParent[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) _exit(3);
        char go;
        if (read(toChild[0], &go, 1) != 1) _exit(4);
        // The statuses 3, 4 and 5 tell a failed report, a missing signal and a failed recording
        // apart.
        _exit(ok && WriteOneSecond(writer) == 0 && writer.CloseTovanFile() == 0 ? 0 : 5);
    }
    // The parent gives up its own copy of the writing end. Otherwise its read loop would not see
    // the end of the pipe if the child died before sending the newline.
    close(toParent[1]);
    close(toChild[0]);
    std::string path;
    char c;
    while (read(toParent[0], &c, 1) == 1 && c != '\n') path += c;
    ASSERT_FALSE(path.empty());
    const std::vector<unsigned char> before = ReadBytes(path);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Too early";
    EXPECT_EQ(kTagErrRecording, SetMusicTagsInfo(&tags, path.c_str()));
    EXPECT_EQ(before, ReadBytes(path));
    // Lets the child record its second second and close the file. The check of the length after
    // waitpid relies on this order.
    ASSERT_EQ(1, write(toChild[1], "g", 1));
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(toParent[0]);
    close(toChild[1]);
    EXPECT_NEAR(static_cast<double>(Decode(path).size() / 2), 2 * 44100, 1152);
    EXPECT_EQ(kTagOK, SetMusicTagsInfo(&tags, path.c_str()));
}

// A file of two names: the rewrite would give one of them a new file and
// leave the other with the old tag. Refused, both names untouched.
TEST_F(TagRewriterTest, AFileOfSeveralNamesIsRefused) {
    const std::string other = mFolder + "/other name.mp3";
    ASSERT_EQ(0, link(mMp3.c_str(), other.c_str()));
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Linked";
    EXPECT_EQ(kTagErrLinked, SetMusicTagsInfo(&tags, mMp3.c_str()));
    // Asked through either name, the answer has to be the same, since the number of links belongs
    // to the file and not to a name.
    EXPECT_EQ(kTagErrLinked, SetMusicTagsInfo(&tags, other.c_str()));
    EXPECT_EQ(mOriginal, ReadBytes(mMp3));
    struct stat a, b;
    ASSERT_EQ(0, stat(mMp3.c_str(), &a));
    ASSERT_EQ(0, stat(other.c_str(), &b));
    // Equal bytes could also belong to two separate copies. The same inode number proves that both
    // names still lead to one file.
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Removing the second name brings the link count back to one, and the same record is then
    // accepted. The refusal was due to the extra name alone.
    ASSERT_EQ(0, unlink(other.c_str()));
    EXPECT_EQ(kTagOK, SetMusicTagsInfo(&tags, mMp3.c_str()));
}
