// URLs of local files: a path and nothing more.
#include <string.h>

#include <new>

#include "cf/CFObject.h"

// Turns path bytes into a heap-allocated URL object and copies them back out as a C string.
// Refusing embedded NULs at creation means the copy's first NUL is its end.
extern "C" CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                            Boolean) {
    if (buffer == nullptr || bufLen <= 0) return nullptr;
    if (memchr(buffer, 0, static_cast<size_t>(bufLen)) != nullptr) return nullptr;
    __CFURL* url = new (std::nothrow) __CFURL();
    if (url == nullptr) return nullptr;
    try {
        url->mPath.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufLen));
    } catch (...) {
        delete url;
        return nullptr;
    }
    return url;
}

extern "C" Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
    if (url == nullptr || url->mKind != kCFObjectURL || buffer == nullptr) return false;
    // One byte more for the terminator: a 4-byte path needs maxBufLen 5, and a smaller buffer
    // stays untouched.
    if (static_cast<CFIndex>(url->mPath.size()) + 1 > maxBufLen) return false;
    memcpy(buffer, url->mPath.c_str(), url->mPath.size() + 1);
    return true;
}
