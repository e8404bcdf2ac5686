// UTF-8 as the platform takes it from outside (device descriptions of a
// sound server, names a host gives): one decoder for the whole platform,
// by the well-formed byte sequences of the Unicode standard (no overlong
// forms, no surrogates, nothing above U+10FFFF).
//
// Threads: any. Real-time: DecodeUtf8 and IsValidUtf8 (no allocation);
// RepairUtf8 allocates.
#ifndef PLATFORM_CF_UTF8_H
#define PLATFORM_CF_UTF8_H

#include <stdint.h>

#include <string>

// Decodes the character at `s` (NUL-terminated) into `*c`: the number of
// bytes it spans, or, for bytes that begin no well-formed character, minus
// the length of the ill-formed part to replace (the lead byte with the
// continuation bytes that could still have followed it; at least 1).
// Never reads past the terminating NUL; call it only where *s != 0.
int DecodeUtf8(const unsigned char* s, uint32_t* c);
// True when the NUL-terminated text is well-formed UTF-8.
bool IsValidUtf8(const char* text);
// The text with each ill-formed part replaced by U+FFFD (EF BF BD), the
// rest byte for byte; a null text gives the empty string.
std::string RepairUtf8(const char* text);

#endif
