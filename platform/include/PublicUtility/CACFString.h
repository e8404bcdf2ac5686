/*
 * Holder of a CFStringRef that releases it, with the conversions the audio
 * code needs.
 *
 * Threads: any. Real-time: no.
 */
#ifndef PLATFORM_CACFSTRING_H
#define PLATFORM_CACFSTRING_H

#include <CoreFoundation/CoreFoundation.h>

class CACFString {
public:
    CACFString() : mCFString(nullptr), mWillRelease(true) {}
    explicit CACFString(CFStringRef inCFString, bool inWillRelease = true)
        : mCFString(inCFString), mWillRelease(inWillRelease) {}
    CACFString(const char* inCString, CFStringEncoding inEncoding = kCFStringEncodingUTF8);
    ~CACFString() { Release(); }
    CACFString(const CACFString&) = delete;
    CACFString& operator=(const CACFString&) = delete;

    void Release();
    bool IsValid() const { return mCFString != nullptr; }
    CFStringRef GetCFString() const { return mCFString; }
    /* Gives up ownership. */
    CFStringRef CopyCFString() const;

    /* Bytes the string takes in the encoding, without a terminator; 0 for a
     * null string or one without a form in the encoding. */
    static UInt32 GetStringByteLength(CFStringRef inCFString, CFStringEncoding inEncoding = kCFStringEncodingUTF8);
    /* Writes at most ioStringSize bytes including the NUL and sets
     * ioStringSize to the bytes written without it. A string that does not
     * fit, or has no form in the encoding, yields an empty string (size 0). */
    static void GetCString(CFStringRef inCFString, char* outString, UInt32& ioStringSize,
                           CFStringEncoding inEncoding = kCFStringEncodingUTF8);

private:
    CFStringRef mCFString;
    bool mWillRelease;
};

#endif
