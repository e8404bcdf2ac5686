// File names made from the local time, and the file-type tables.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "files/AUFileTypes.h"
#include "files/tovanAudioFile.h"

namespace {

// Checks file names against the same name built a second way, and the file-type tables against a
// list written out by hand. NameAt formats a given time itself, so the result of CreateFileName,
// which reads the clock on its own, can be compared with the clock readings just before and just
// after the call. The name comes back as a C string that the caller must free, or as null when
// there is no folder.
std::string NameAt(time_t when, const char* folder, const char* separator, const char* ext, bool temporary) {
    struct tm t;
    localtime_r(&when, &t);
    char buffer[256];
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 100 with tm_mon 0 prints as
    // "2000-01".
    snprintf(buffer, sizeof buffer, "%s%sAU%04d-%02d-%02d %02d%02d%02d%s.%s", folder, separator, t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, temporary ? " temp" : "", ext);
    return buffer;
}

// The separator is part of the expected result and is not passed to CreateFileName: it is empty
// where the folder already ends in a slash or backslash.
struct NameCase {
    const char* name;
    const char* folder;
    const char* ext;
    bool temporary;
    const char* separator;  // what goes between folder and name
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class FileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameTest, FollowsTheNameRule) {
    const NameCase& c = GetParam();
    time_t before = time(nullptr);
    char* name = CTovanExtAudioFile::CreateFileName(c.folder, c.ext, c.temporary);
    time_t after = time(nullptr);
    ASSERT_NE(name, nullptr);
    // Copied and freed before the checks, so a failed one leaks nothing; the null check has to
    // come first, as a string cannot be built from null.
    std::string made(name);
    free(name);
    // The name is taken within [before, after]; one of them is its second.
    EXPECT_TRUE(made == NameAt(before, c.folder, c.separator, c.ext, c.temporary) ||
                made == NameAt(after, c.folder, c.separator, c.ext, c.temporary))
        << made;
    // Every part zero-padded: four-digit year, two digits for the others.
    std::string form = std::string("AU9999-99-99 999999") + (c.temporary ? " temp" : "") + "." + c.ext;
    // Drops folder and separator: "/tmp/rec" with "/" and "/tmp/rec/" with "" both cut 9
    // characters, leaving "AU" at the front.
    std::string tail = made.substr(strlen(c.folder) + strlen(c.separator));
    // Stops here on a wrong length, because the loop indexes both strings by the form's size.
    ASSERT_EQ(tail.size(), form.size()) << made;
    // A 9 in the form stands for any digit; every other character must match as it is.
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '9')
            EXPECT_TRUE(tail[i] >= '0' && tail[i] <= '9') << made;
        else
            EXPECT_EQ(tail[i], form[i]) << made;
    }
    // The buffer is exactly large enough for the longest form.
    EXPECT_LE(made.size() + 1, strlen(c.folder) + 30);
}

INSTANTIATE_TEST_SUITE_P(Forms, FileNameTest,
                         ::testing::Values(NameCase{"FolderMp3", "/tmp/rec", "mp3", false, "/"},
                                           NameCase{"FolderTemporaryWav", "/tmp/rec", "wav", true, "/"},
                                           NameCase{"SlashEndedFolderM4a", "/tmp/rec/", "m4a", false, ""},
                                           NameCase{"SlashEndedFolderTemporaryWav", "/tmp/rec/", "wav", true, ""},
                                           NameCase{"BackslashEndedFolderMp3", "C:\\rec\\", "mp3", false, ""},
                                           NameCase{"BackslashEndedFolderTemporaryWav", "C:\\rec\\", "wav", true, ""},
                                           NameCase{"RelativeFolderTemporaryM4a", "r", "m4a", true, "/"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(FileName, NoFolderNoName) {
    EXPECT_EQ(CTovanExtAudioFile::CreateFileName(nullptr, "mp3", false), nullptr);
    EXPECT_EQ(CTovanExtAudioFile::CreateFileName("", "mp3", false), nullptr);
}

// With "/x" the string has 31 characters, and its NUL makes 32, which is 2 + 30.
TEST(FileName, LongestFormFillsItsBufferExactly) {
    // 30 bytes beyond the folder: '/', "AU", 4+1+2+1+2, ' ', 6, " temp", '.', 3, NUL.
    char* name = CTovanExtAudioFile::CreateFileName("/x", "wav", true);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(strlen(name) + 1, strlen("/x") + 30);
    free(name);
}

TEST(FileTypes, TablesMatchTheEnumeration) {
    struct Row {
        enum_tagFileType type;
        const char* ext;
        UInt32 fileTypeID;
        UInt32 formatID;
    } rows[] = {{FILE_TYPE_MP3, "mp3", kAudioFileMP3Type, kAudioFormatMPEGLayer3},
                {FILE_TYPE_M4A, "m4a", kAudioFileM4AType, kAudioFormatMPEG4AAC},
                {FILE_TYPE_WAV, "wav", kAudioFileWAVEType, kAudioFormatLinearPCM}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ext);
        // Four bytes take in the terminating NUL, so a longer entry that merely starts with the
        // right letters fails. Indexing by the enumerator also catches rows out of order.
        EXPECT_EQ(memcmp(AUFileTypes[row.type].ext, row.ext, 4), 0);
        EXPECT_EQ(memcmp(FileExt[row.type], row.ext, 4), 0);
        EXPECT_EQ(AUFileTypes[row.type].fileTypeID, row.fileTypeID);
        EXPECT_EQ(AUFileTypes[row.type].formatID, row.formatID);
    }
}

// The lookup of the host's extension field: all four bytes count.
TEST(FileTypes, ExtensionWordSelectsOnlyExactNames) {
    // A field may fill all four bytes and have no NUL, as 'm4ax' does, so the failure message
    // gives its length explicitly. The type is an int to hold -1, the result when nothing matches.
    struct Case {
        char field[4];
        int type;
    } cases[] = {{{'m', 'p', '3', 0}, FILE_TYPE_MP3}, {{'m', '4', 'a', 0}, FILE_TYPE_M4A},
                 {{'w', 'a', 'v', 0}, FILE_TYPE_WAV}, {{'m', '4', 'a', 'x'}, -1},
                 {{'M', 'P', '3', 0}, -1},            {{'w', 'a', 0, 0}, -1},
                 {{0, 0, 0, 0}, -1}};
    for (const Case& c : cases) EXPECT_EQ(FindFileType(c.field), c.type) << std::string(c.field, 4);
}

}  // namespace
