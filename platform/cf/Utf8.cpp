#include "cf/Utf8.h"

int DecodeUtf8(const unsigned char* s, uint32_t* c) {
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        *c = lead;
        return 1;
    }
    // The well-formed sequences (Unicode, table 3-7): the lead byte fixes
    // the length and the range of the second byte.
    int length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;  // a continuation byte, C0, C1 or F5..FF: begins nothing
    }
    uint32_t value = lead & (0xFF >> (length + 1));
    for (int i = 1; i < length; ++i) {
        const unsigned char b = s[i];  // the terminator fails both tests
        const bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!fits) return -i;
        value = (value << 6) | (b & 0x3F);
    }
    *c = value;
    return length;
}

bool IsValidUtf8(const char* text) {
    if (text == nullptr) return false;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    uint32_t c;
    while (*s != 0) {
        const int n = DecodeUtf8(s, &c);
        if (n < 0) return false;
        s += n;
    }
    return true;
}

std::string RepairUtf8(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    uint32_t c;
    while (*s != 0) {
        const int n = DecodeUtf8(s, &c);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(s), static_cast<size_t>(n));
            s += n;
        } else {
            out.append("\xEF\xBF\xBD");
            s += -n;
        }
    }
    return out;
}
