// Immutable strings held as UTF-16 units, with the UTF-8, ASCII and Mac Roman
// conversions that audio device names need.
#include <string.h>

#include <new>

#include "cf/CFObject.h"
#include "cf/Utf8.h"

namespace {

// Unicode of the Mac Roman bytes 0x80 to 0xFF.
const UInt16 kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Turns null-terminated UTF-8 into UTF-16 units. On malformed input it returns false with the
// units decoded so far still in out, so the caller has to discard the string.
bool DecodeUTF8(const unsigned char* s, std::u16string& out) {
    while (*s != 0) {
        uint32_t c = 0;
        const int n = DecodeUtf8(s, &c);
        if (n < 0) return false;
        s += n;
        if (c >= 0x10000) {
            // Characters above 0xFFFF need a surrogate pair: ten high bits in the first unit, ten
            // low bits in the second. U+1F600 becomes 0xF600 here, then 0xD83D and 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return true;
}

// Bytes below 0x80 are the same in both encodings. A higher byte is looked up for Mac Roman (0x8A
// takes entry 10, U+00E4) and makes the whole decode fail for ASCII.
bool DecodeSingleByte(const unsigned char* s, CFStringEncoding encoding, std::u16string& out) {
    for (; *s != 0; ++s) {
        if (*s < 0x80) out.push_back(*s);
        else if (encoding == kCFStringEncodingMacRoman) out.push_back(kMacRomanHigh[*s - 0x80]);
        else return false;
    }
    return true;
}

// Encodes the character starting at units[i] (one unit, or a surrogate pair);
// returns the number of bytes (0 when it has no form in the encoding) and the
// number of units it spans.
int EncodeOne(const std::u16string& units, size_t i, CFStringEncoding encoding, UInt8 bytes[4], int& span) {
    UInt32 c = units[i];
    span = 1;
    // Both halves must be present and in order. Otherwise c stays a bare surrogate with a span of
    // 1, which none of the encodings below can express.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        span = 2;
    }
    if (encoding == kCFStringEncodingUTF8) {
        // Must come before the three-byte case, whose range includes the surrogates.
        if (c >= 0xD800 && c <= 0xDFFF) return 0;  // a lone surrogate
        if (c < 0x80) { bytes[0] = static_cast<UInt8>(c); return 1; }
        if (c < 0x800) {
            bytes[0] = static_cast<UInt8>(0xC0 | (c >> 6));
            bytes[1] = static_cast<UInt8>(0x80 | (c & 0x3F));
            return 2;
        }
        if (c < 0x10000) {
            // For example, U+20AC gives 0xE2 0x82 0xAC.
            bytes[0] = static_cast<UInt8>(0xE0 | (c >> 12));
            bytes[1] = static_cast<UInt8>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<UInt8>(0x80 | (c & 0x3F));
            return 3;
        }
        bytes[0] = static_cast<UInt8>(0xF0 | (c >> 18));
        bytes[1] = static_cast<UInt8>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<UInt8>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<UInt8>(0x80 | (c & 0x3F));
        return 4;
    }
    // Only ASCII and Mac Roman get this far.
    if (c < 0x80) { bytes[0] = static_cast<UInt8>(c); return 1; }
    if (encoding == kCFStringEncodingMacRoman) {
        // Reverse lookup by linear search: U+20AC is found at entry 91 and gives byte 0xDB. A
        // character from a surrogate pair exceeds every 16-bit entry, so it finds no match.
        for (int b = 0; b < 128; ++b) {
            if (kMacRomanHigh[b] == c) { bytes[0] = static_cast<UInt8>(0x80 + b); return 1; }
        }
    }
    return 0;
}

// Callers check this first because the converters treat any encoding other than UTF-8 and Mac
// Roman as ASCII.
bool KnownEncoding(CFStringEncoding encoding) {
    return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII ||
           encoding == kCFStringEncodingMacRoman;
}

// Yields null for a null reference and for an object of another kind, such as a URL, so the
// functions below handle both cases alike.
const __CFString* AsString(CFStringRef s) {
    return (s != nullptr && s->mKind == kCFObjectString) ? s : nullptr;
}

}  // namespace

// The new string starts with a reference count of 1, which the caller owns and gives up with
// CFRelease. Null comes back for a null input, an unknown encoding, undecodable bytes or lack of
// memory. The allocator argument is ignored.
extern "C" CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (cStr == nullptr || !KnownEncoding(encoding)) return nullptr;
    __CFString* s = new (std::nothrow) __CFString();
    if (s == nullptr) return nullptr;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(cStr);
    bool ok = false;
    // Growing the unit string can throw; the exception is turned into a failure here so that it
    // does not leave a C interface.
    try {
        ok = encoding == kCFStringEncodingUTF8 ? DecodeUTF8(bytes, s->mUnits)
                                               : DecodeSingleByte(bytes, encoding, s->mUnits);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        delete s;
        return nullptr;
    }
    return s;
}

// Counts UTF-16 units, not characters: one outside the 16-bit range counts as 2.
extern "C" CFIndex CFStringGetLength(CFStringRef theString) {
    const __CFString* s = AsString(theString);
    return s == nullptr ? 0 : static_cast<CFIndex>(s->mUnits.size());
}

extern "C" UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx) {
    const __CFString* s = AsString(theString);
    if (s == nullptr || idx < 0 || static_cast<size_t>(idx) >= s->mUnits.size()) return 0;
    return s->mUnits[static_cast<size_t>(idx)];
}

extern "C" CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) return kCFNotFound;
    // Three bytes per unit is enough for UTF-8: a single unit needs at most 3, and a surrogate
    // pair needs 4 for its two units. The terminating null is not included.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

// Converts character by character and returns the number of UTF-16 units consumed, while
// usedBufLen receives the number of bytes. With a null buffer nothing is written and maxBufLen is
// ignored, so a caller can measure the size first. An invalid string, range or encoding gives 0
// for both.
extern "C" CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                                    Boolean, UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
    const __CFString* s = AsString(theString);
    CFIndex used = 0;
    CFIndex converted = 0;
    if (s != nullptr && KnownEncoding(encoding) && range.location >= 0 && range.length >= 0 &&
        static_cast<size_t>(range.location + range.length) <= s->mUnits.size()) {
        size_t i = static_cast<size_t>(range.location);
        size_t end = i + static_cast<size_t>(range.length);
        while (i < end) {
            UInt8 bytes[4];
            int span = 1;
            int n = EncodeOne(s->mUnits, i, encoding, bytes, span);
            if (n == 0) {
                // Without a loss byte, conversion stops at the first character that cannot be
                // encoded, and the return value tells how far it got. With one, a whole surrogate
                // pair is replaced by a single byte.
                if (lossByte == 0) break;
                bytes[0] = lossByte;
                n = 1;
            }
            // Characters are never split. With two U+20AC in UTF-8 and room for 4 bytes, the first
            // takes 3, the second would need 6 in total, so the result is 1 unit and 3 bytes.
            if (buffer != nullptr && used + n > maxBufLen) break;
            if (buffer != nullptr) memcpy(buffer + used, bytes, static_cast<size_t>(n));
            used += n;
            converted += span;
            i += static_cast<size_t>(span);
        }
    }
    if (usedBufLen != nullptr) *usedBufLen = used;
    return converted;
}

extern "C" Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                                      CFStringEncoding encoding) {
    const __CFString* s = AsString(theString);
    if (s == nullptr || buffer == nullptr || bufferSize <= 0) return false;
    CFIndex length = static_cast<CFIndex>(s->mUnits.size());
    CFIndex used = 0;
    // One byte is held back for the terminator. The loss byte of 0 makes an unencodable character
    // end the conversion early, so the comparison below catches both that and a buffer that is too
    // small.
    CFIndex converted = CFStringGetBytes(theString, CFRangeMake(0, length), encoding, 0, false,
                                         reinterpret_cast<UInt8*>(buffer), bufferSize - 1, &used);
    if (converted != length) {
        // A failed call leaves an empty C string rather than an unterminated partial one.
        buffer[0] = 0;
        return false;
    }
    buffer[used] = 0;
    return true;
}

// Orders by UTF-16 unit value and ignores the options, so case counts, and a surrogate pair (from
// 0xD800) sorts before U+FB01. A null or non-string argument compares as an empty string.
extern "C" CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags) {
    const __CFString* sa = AsString(a);
    const __CFString* sb = AsString(b);
    static const std::u16string kEmpty;
    const std::u16string& ua = sa != nullptr ? sa->mUnits : kEmpty;
    const std::u16string& ub = sb != nullptr ? sb->mUnits : kEmpty;
    int r = ua.compare(ub);
    return r < 0 ? kCFCompareLessThan : (r > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}
