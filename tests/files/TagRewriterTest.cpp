// SetMusicTagsInfo on MP3 files written by the writer, judged by mutagen and
// mp3val; its failure codes, each with the state it leaves the file in; the
// UTF-8 conversion and the picture reader.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileTools.h"
#include "files/TagRewriter.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

// The eight signature bytes of a PNG, then anything: LAME goes by the first
// bytes only.
const std::vector<unsigned char> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
                                         'R', 0,    0,   0,   1,    0,    0,    0,    1, 8, 2, 0, 0,  0,   0x90,
                                         0x77, 0x53, 0xDE};

class TagRewriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("tags");
        ASSERT_FALSE(mFolder.empty());
        mMp3 = WriteMp3(mFolder, 1.0);
        ASSERT_FALSE(mMp3.empty());
        mOriginal = ReadBytes(mMp3);
        mOriginalAudio = AudioAfterTag(mMp3);
        ASSERT_FALSE(mOriginalAudio.empty());
        mCover = mFolder + "/cover.png";
        WriteBytes(mCover, kPng);
    }
    void TearDown() override { RemoveTree(mFolder); }

    // One second of the test signal through the writer.
    static std::string WriteMp3(const std::string& folder, double seconds) {
        CTovanExtAudioFile writer;
        if (writer.CreateTovanFile(folder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128) != 0)
            return std::string();
        std::string path = writer.FilePath();
        std::vector<int16_t> signal = MakeSignal(44100, static_cast<size_t>(44100 * seconds));
        AudioBufferList list{1, {{2, static_cast<UInt32>(signal.size() * 2), signal.data()}}};
        if (writer.WriteTovanFile(static_cast<UInt32>(signal.size() / 2), &list) != 0) return std::string();
        if (writer.CloseTovanFile() != 0) return std::string();
        return path;
    }

    // The bytes after the ID3v2 tag, where mutagen says it ends.
    static std::vector<unsigned char> AudioAfterTag(const std::string& path) {
        std::map<std::string, std::string> tags = ReadTags(path);
        std::vector<unsigned char> bytes = ReadBytes(path);
        size_t size = tags.count("size") ? static_cast<size_t>(atol(tags["size"].c_str())) : 0;
        if (size > bytes.size()) return {};
        return std::vector<unsigned char>(bytes.begin() + static_cast<long>(size), bytes.end());
    }

    std::string mFolder, mMp3, mCover;
    std::vector<unsigned char> mOriginal, mOriginalAudio;
};

TEST_F(TagRewriterTest, EveryFieldReachesTheFileAndTheAudioStaysAsItWas) {
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Café au lait";
    tags.pszArtist = "€uro Ensemble";
    tags.pszAlbum = "東京の夜";
    tags.pszYear = "2014";
    tags.pszGenre = "Jazz";
    std::string cover = mCover;
    tags.pszAlbumArt = cover.c_str();
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);

    std::map<std::string, std::string> read = ReadTags(mMp3);
    EXPECT_EQ(read["TIT2"], "Café au lait");
    EXPECT_EQ(read["TPE1"], "€uro Ensemble");
    EXPECT_EQ(read["TALB"], "東京の夜");
    EXPECT_EQ(read["TYER"], "2014");
    EXPECT_EQ(read["TCON"], "Jazz");
    EXPECT_EQ(read["APIC"], Hex(kPng));
    EXPECT_EQ(read["APIC_MIME"], "image/png");
    EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
    EXPECT_EQ(Mp3ValProblems(mMp3), "");
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(mMp3, &errors)) << errors;
    EXPECT_NEAR(static_cast<double>(Decode(mMp3).size() / 2), 44100, 1152);
    // Nothing is left beside the file.
    EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
}

TEST_F(TagRewriterTest, OldFramesAreNotCarriedOver) {
    tagMusicTagsInfo first{};
    first.pszTitle = "First";
    ASSERT_EQ(SetMusicTagsInfo(&first, mMp3.c_str()), 0);
    tagMusicTagsInfo second{};
    second.pszArtist = "Second";
    ASSERT_EQ(SetMusicTagsInfo(&second, mMp3.c_str()), 0);
    std::map<std::string, std::string> read = ReadTags(mMp3);
    EXPECT_EQ(read.count("TIT2"), 0u);
    EXPECT_EQ(read["TPE1"], "Second");
    EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
}

TEST_F(TagRewriterTest, LongTitleKeepsItsFirst126Characters) {
    std::string title(200, 'x');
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
    memcpy(v1.data(), "TAGOld title", 12);
    bare.insert(bare.end(), v1.begin(), v1.end());
    WriteBytes(mMp3, bare);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "New";
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    EXPECT_EQ(ReadTags(mMp3)["TIT2"], "New");
    EXPECT_EQ(AudioAfterTag(mMp3), bare);
}

TEST_F(TagRewriterTest, OldTagOfStatedSizeIsReplacedExactly) {
    // A hand-made old tag of stated size 300: 10 + 300 bytes go, the rest stays.
    std::vector<unsigned char> file = {'I', 'D', '3', 3, 0, 0, 0, 0, 2, 44};  // 2 * 128 + 44 = 300
    file.resize(310, 0);
    std::vector<unsigned char> rest = {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'};
    file.insert(file.end(), rest.begin(), rest.end());
    WriteBytes(mMp3, file);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "T";
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    EXPECT_EQ(AudioAfterTag(mMp3), rest);
}

TEST_F(TagRewriterTest, RecordWithoutFieldsStillGetsATag) {
    for (bool nullRecord : {false, true}) {
        tagMusicTagsInfo empty{};
        empty.pszGenre = "";  // an empty text counts as not set
        EXPECT_EQ(SetMusicTagsInfo(nullRecord ? nullptr : &empty, mMp3.c_str()), 0);
        std::map<std::string, std::string> read = ReadTags(mMp3);
        EXPECT_EQ(read.count("TIT2") + read.count("TCON") + read.count("APIC"), 0u);
        EXPECT_EQ(AudioAfterTag(mMp3), mOriginalAudio);
    }
}

TEST_F(TagRewriterTest, PictureThatFailsStillLeavesTheTextFrames) {
    std::string notAPicture = mFolder + "/cover.txt";
    WriteBytes(notAPicture, {'h', 'e', 'l', 'l', 'o'});
    struct Case {
        std::string picture;
        int expected;
    } cases[] = {{mFolder + "/missing.png", kAlbumArtOpen}, {notAPicture, kAlbumArtRefused}};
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
    std::vector<unsigned char> bytes = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x7F, 0x7F, 0xFF, 0xFB, 0x90, 0x00};
    WriteBytes(lying, bytes);
    EXPECT_EQ(SetMusicTagsInfo(&tags, lying.c_str()), kTagErrBadOldTag);
    EXPECT_EQ(ReadBytes(lying), bytes);

    // A folder part that does not fit the temporary path.
    std::string deep = "/" + std::string(502, 'd') + "/x.mp3";
    EXPECT_EQ(SetMusicTagsInfo(&tags, deep.c_str()), kTagErrPathTooLong);

    // The file's own name is the temporary name.
    std::string self = mFolder + "/.temp.mp3";
    WriteBytes(self, mOriginal);
    EXPECT_EQ(SetMusicTagsInfo(&tags, self.c_str()), kTagErrTempFile);
    EXPECT_EQ(ReadBytes(self), mOriginal);
    remove(self.c_str());

    // Something under the temporary name that cannot be removed.
    ASSERT_EQ(mkdir(self.c_str(), 0755), 0);
    WriteBytes(self + "/inside", {1});
    EXPECT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), kTagErrTempFile);
    EXPECT_EQ(ReadBytes(mMp3), mOriginal);
}

TEST_F(TagRewriterTest, FolderFullLeavesTheFileUntouched) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = mOriginal.size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Too big";
    int result = SetMusicTagsInfo(&tags, mMp3.c_str());
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result, kTagErrIO);
    EXPECT_EQ(ReadBytes(mMp3), mOriginal);
    EXPECT_NE(access((mFolder + "/.temp.mp3").c_str(), F_OK), 0);
}

TEST_F(TagRewriterTest, TemporaryNameNeverWritesThroughALink) {
    std::string victim = mFolder + "/victim";
    WriteBytes(victim, {'k', 'e', 'e', 'p'});
    ASSERT_EQ(symlink(victim.c_str(), (mFolder + "/.temp.mp3").c_str()), 0);
    tagMusicTagsInfo tags{};
    tags.pszTitle = "Linked";
    ASSERT_EQ(SetMusicTagsInfo(&tags, mMp3.c_str()), 0);
    EXPECT_EQ(ReadBytes(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadTags(mMp3)["TIT2"], "Linked");
    struct stat st;
    EXPECT_EQ(lstat(mMp3.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TagRewriterTest, PathWithoutFolderUsesTheCurrentDirectory) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(mFolder.c_str()), 0);
    std::string name = mMp3.substr(mMp3.rfind('/') + 1);
    tagMusicTagsInfo tags{};
    tags.pszArtist = "Here";
    int result = SetMusicTagsInfo(&tags, name.c_str());
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadTags(mMp3)["TPE1"], "Here");
}

// A string in a buffer of exactly its size, so that AddressSanitizer sees
// any read past its terminator.
std::vector<unsigned short> Convert(const std::string& utf8, int capacity, int* length) {
    unsigned char* src = new unsigned char[utf8.size() + 1];
    memcpy(src, utf8.c_str(), utf8.size() + 1);
    std::vector<unsigned short> dst(static_cast<size_t>(capacity > 0 ? capacity : 1), 0xAAAA);
    *length = myUTF8_to_UNICODE(dst.data(), src, capacity);
    delete[] src;
    return std::vector<unsigned short>(dst.begin(), dst.begin() + (*length + 1));
}

TEST(Utf8ToUnicode, Conversions) {
    struct Case {
        const char* name;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int length = 0;
        std::vector<unsigned short> out = Convert(c.utf8, 128, &length);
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
    out = Convert("abc", 2, &length);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(out, (std::vector<unsigned short>{0xFEFF, 0}));
    out = Convert("abc", 1, &length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(out, (std::vector<unsigned short>{0}));
}

TEST(AlbumArt, Codes) {
    std::string folder = MakeTempFolder("art");
    std::string png = folder + "/a.png", text = folder + "/a.txt", empty = folder + "/empty";
    WriteBytes(png, kPng);
    WriteBytes(text, {'n', 'o'});
    WriteBytes(empty, {});
    struct Case {
        const char* path;
        int expected;
    } cases[] = {{nullptr, kAlbumArtOK},
                 {png.c_str(), kAlbumArtOK},
                 {(folder + "/missing").c_str(), kAlbumArtOpen},
                 {text.c_str(), kAlbumArtRefused},
                 {empty.c_str(), kAlbumArtRefused}};
    std::string missing = folder + "/missing";
    cases[2].path = missing.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path == nullptr ? "null" : c.path);
        lame_global_struct* lame = lame_init();
        ASSERT_NE(lame, nullptr);
        id3tag_init(lame);
        EXPECT_EQ(set_id3_albumart(lame, c.path), c.expected);
        lame_close(lame);
    }
    RemoveTree(folder);
}

}  // namespace
