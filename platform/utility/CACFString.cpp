/*
 * Holds one CFString reference and converts CFStrings to C text. The constructor owns the string
 * it creates, Release drops it and clears the pointer so that a second call does nothing, and
 * CopyCFString adds a reference that the caller must release.
 */
#include <PublicUtility/CACFString.h>

CACFString::CACFString(const char* inCString, CFStringEncoding inEncoding)
    : mCFString(CFStringCreateWithCString(kCFAllocatorDefault, inCString, inEncoding)), mWillRelease(true) {}

void CACFString::Release() {
    if (mWillRelease && mCFString != nullptr) CFRelease(mCFString);
    mCFString = nullptr;
}

CFStringRef CACFString::CopyCFString() const {
    if (mCFString != nullptr) CFRetain(mCFString);
    return mCFString;
}

UInt32 CACFString::GetStringByteLength(CFStringRef inCFString, CFStringEncoding inEncoding) {
    if (inCFString == nullptr) return 0;
    CFIndex length = CFStringGetLength(inCFString);
    CFIndex used = 0;
    CFIndex converted = CFStringGetBytes(inCFString, CFRangeMake(0, length), inEncoding, 0, false, nullptr, 0, &used);
    // A string that converts only in part counts as 0. The size leaves out the terminating NUL:
    // "abc" in ASCII gives 3, but GetCString needs 4 bytes for it.
    return converted == length ? static_cast<UInt32>(used) : 0;
}

void CACFString::GetCString(CFStringRef inCFString, char* outString, UInt32& ioStringSize,
                            CFStringEncoding inEncoding) {
    if (outString == nullptr || ioStringSize == 0) {
        ioStringSize = 0;
        return;
    }
    if (inCFString == nullptr || !CFStringGetCString(inCFString, outString, ioStringSize, inEncoding)) {
        outString[0] = 0;
        ioStringSize = 0;
        return;
    }
    // The size comes in as the buffer's capacity and goes out as the text's length without the
    // NUL.
    UInt32 n = 0;
    while (n < ioStringSize && outString[n] != 0) ++n;
    ioStringSize = n;
}
