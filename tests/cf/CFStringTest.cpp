// Strings and URLs of the platform layer, and the string holder of its
// utility classes.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <PublicUtility/CACFString.h>

namespace {

// Checks how strings and file URLs are created, converted, compared and released, including the
// inputs that must be refused. Most tests build a CACFString and read it back through Convert,
// which offers CFStringGetCString exactly `size` bytes and turns a refusal into "<failed>", so one
// comparison covers both outcomes. The buffer starts as 0x7F bytes, not zeros, so a missing
// terminator would show as extra characters.
std::string Convert(CFStringRef s, CFStringEncoding encoding, CFIndex size = 256) {
    std::string buffer(static_cast<size_t>(size), '\x7f');
    if (!CFStringGetCString(s, &buffer[0], size, encoding)) return "<failed>";
    return std::string(buffer.c_str());
}

}  // namespace

TEST(CFString, Utf8RoundTripIncludingSurrogatePairs) {
    const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";  // a é € 🎵
    CACFString s(text);
    ASSERT_TRUE(s.IsValid());
    EXPECT_EQ(5, CFStringGetLength(s.GetCFString())) << "the note takes two UTF-16 units";
    // 1 + 2 + 3 + 4 = 10 bytes of UTF-8, against 5 UTF-16 units; the terminator is not counted.
    EXPECT_EQ(strlen(text), CACFString::GetStringByteLength(s.GetCFString()));
    EXPECT_EQ(text, Convert(s.GetCFString(), kCFStringEncodingUTF8));
}

TEST(CFString, InvalidUtf8IsRefused) {
    // In order: a byte UTF-8 never uses, a lead byte with nothing after it, a three-byte form cut
    // after two, an overlong "/", an encoded surrogate (U+D800), and U+110000, just past the last
    // code point.
    const char* bad[] = {"\xFF", "\xC3", "a\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (const char* b : bad) EXPECT_EQ(nullptr, CFStringCreateWithCString(nullptr, b, kCFStringEncodingUTF8)) << b;
    EXPECT_EQ(nullptr, CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8));
}

TEST(CFString, MacRomanConversion) {
    struct Case {
        const char* utf8;
        const char* macRoman;  // null: no Mac Roman form
    } cases[] = {
        {"Built-in Output", "Built-in Output"},
        {"Caf\xC3\xA9", "Caf\x8E"},             // é
        {"\xE2\x82\xAC 5", "\xDB 5"},           // €
        {"\xEF\xA3\xBF", "\xF0"},               // the Apple logo of the private use area
        {"\xE6\x97\xA5\xE6\x9C\xAC", nullptr},  // CJK has no form
    };
    for (const Case& c : cases) {
        CACFString s(c.utf8);
        ASSERT_TRUE(s.IsValid());
        if (c.macRoman == nullptr) {
            EXPECT_EQ("<failed>", Convert(s.GetCFString(), kCFStringEncodingMacRoman)) << c.utf8;
            // Text without a form in the encoding counts as 0 bytes, not as the part that would
            // convert.
            EXPECT_EQ(0u, CACFString::GetStringByteLength(s.GetCFString(), kCFStringEncodingMacRoman));
        } else {
            EXPECT_EQ(c.macRoman, Convert(s.GetCFString(), kCFStringEncodingMacRoman)) << c.utf8;
            // The way back shows that the bytes are decoded as Mac Roman: 0x8E alone would not be
            // valid UTF-8.
            CACFString back(c.macRoman, kCFStringEncodingMacRoman);
            EXPECT_EQ(c.utf8, Convert(back.GetCFString(), kCFStringEncodingUTF8));
        }
    }
}

TEST(CFString, CStringNeedsRoomForTheTerminator) {
    CACFString s("abc");
    EXPECT_EQ("<failed>", Convert(s.GetCFString(), kCFStringEncodingUTF8, 3));
    EXPECT_EQ("abc", Convert(s.GetCFString(), kCFStringEncodingUTF8, 4));
    char small[3];
    // The size goes in as the capacity and comes back changed: three letters need 4 bytes, so 3
    // must give size 0 and an empty string.
    UInt32 size = sizeof small;
    CACFString::GetCString(s.GetCFString(), small, size);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0, small[0]);
}

TEST(CFString, CompareIsExact) {
    CACFString a("Tovan Audio Device");
    CACFString b("Tovan Audio Device");
    CACFString lower("tovan audio device");
    CACFString composed("\xC3\xA9");
    // "e" followed by the combining accent U+0301 looks like U+00E9 but is two units against one.
    CACFString decomposed("e\xCC\x81");
    EXPECT_EQ(kCFCompareEqualTo, CFStringCompare(a.GetCFString(), b.GetCFString(), 0));
    EXPECT_NE(kCFCompareEqualTo, CFStringCompare(a.GetCFString(), lower.GetCFString(), 0));
    EXPECT_NE(kCFCompareEqualTo, CFStringCompare(composed.GetCFString(), decomposed.GetCFString(), 0))
        << "no normalisation";
}

TEST(CFString, RetainAndRelease) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
    CFRetain(s);
    CFRelease(s);
    // Creation and CFRetain make two references, so after one release the string must still be
    // readable.
    EXPECT_EQ(1, CFStringGetLength(s));
    CFRelease(s);
    CFRelease(nullptr);
}

TEST(CFURL, FromFileSystemRepresentation) {
    const char* path = "/tmp/rec/AU2014-03-09 070502.m4a";
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path),
                                                           static_cast<CFIndex>(strlen(path)), false);
    ASSERT_NE(nullptr, url);
    UInt8 out[64];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, out, sizeof out));
    EXPECT_STREQ(path, reinterpret_cast<const char*>(out));
    // The path has 32 characters and needs 33 bytes with its terminator, so 10 must be refused,
    // not filled with a cut path.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, out, 10));
    CFRelease(url);
    EXPECT_EQ(nullptr, CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(""), 0, false));
    // The explicit length 3 takes in the zero byte, which no file path can contain.
    EXPECT_EQ(nullptr, CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("a\0b"), 3,
                                                               false));
}
