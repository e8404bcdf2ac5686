// The platform's UTF-8 decoder and the repair of names that are not UTF-8
// (a sound server's device descriptions): every ill-formed part becomes one
// U+FFFD, everything well-formed stays byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "cf/Utf8.h"

namespace {

// Runs two tables through the decoder: one pairs raw text with its repaired form and checks repair
// and validity together, the other pairs single byte forms with their length and character.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct RepairCase {
    const char* name;
    std::string in;
    std::string out;
};

}  // namespace

TEST(Utf8, RepairReplacesEachIllFormedPartOnce) {
    // A lead byte and the continuations that can still follow it make one part: E2 82 before "b"
    // gives one R, but E0 80 AF gives three, since 80 cannot follow E0. Literals are split before
    // "b" because \x80b would read as one hex escape.
    const RepairCase cases[] = {
        {"ascii", "Speakers", "Speakers"},
        {"two three four bytes", "K\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "K\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
        {"latin-1 letter", "Kopfh\xF6rer", "Kopfh" + R + "rer"},
        {"lone continuation", "a\x80" "b", "a" + R + "b"},
        {"two continuations", "a\x80\xBF" "b", "a" + R + R + "b"},
        {"cut three-byte form", "a\xE2\x82" "b", "a" + R + "b"},
        {"cut at the end", "a\xE2\x82", "a" + R},
        {"cut four-byte form", "\xF0\x9F\x8E", R},
        {"overlong two-byte", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 and FF", "\xF5\xFF", R + R},
        {"lead before a good character", "\xE2\xC3\xA9", R + "\xC3\xA9"},
        {"empty", "", ""},
    };
    for (const RepairCase& c : cases) {
        EXPECT_EQ(c.out, RepairUtf8(c.in.c_str())) << c.name;
        EXPECT_TRUE(IsValidUtf8(RepairUtf8(c.in.c_str()).c_str())) << c.name;
        // Input is valid exactly when repair leaves it unchanged, so the empty string counts as
        // valid.
        EXPECT_EQ(c.in == c.out, IsValidUtf8(c.in.c_str())) << c.name;
    }
    // Null repairs to an empty string yet is not itself valid.
    EXPECT_EQ("", RepairUtf8(nullptr));
    EXPECT_FALSE(IsValidUtf8(nullptr));
}

TEST(Utf8, DecodesEachFormToItsCharacter) {
    const struct {
        const char* bytes;
        int length;
        uint32_t c;
    } cases[] = {{"A", 1, 0x41},          {"\xC3\xA9", 2, 0xE9},         {"\xE2\x82\xAC", 3, 0x20AC},
                 {"\xEF\xBF\xBF", 3, 0xFFFF}, {"\xF0\x9F\x8E\xB5", 4, 0x1F3B5}, {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
                 {"\xE0\xA0\x80", 3, 0x800}, {"\xC2\x80", 2, 0x80}};
    for (const auto& c : cases) {
        // No row expects 0, so a value left unwritten fails.
        uint32_t value = 0;
        EXPECT_EQ(c.length, DecodeUtf8(reinterpret_cast<const unsigned char*>(c.bytes), &value)) << c.bytes;
        EXPECT_EQ(c.c, value) << c.bytes;
    }
}
