// The common head of every CoreFoundation object the platform hands out:
// a kind and an atomic reference count.
//
// Threads: any. mRefs changes atomically on any thread (CFRetain, CFRelease);
// the other fields are written before the object is handed out and only
// read after. Real-time: the count only; the release of the last reference frees.
#ifndef PLATFORM_CF_CFOBJECT_H
#define PLATFORM_CF_CFOBJECT_H

#include <atomic>
#include <string>

#include <CoreFoundation/CoreFoundation.h>

enum CFObjectKind { kCFObjectString = 1, kCFObjectURL = 2 };

struct CFObject {
    explicit CFObject(CFObjectKind kind) : mKind(kind), mRefs(1) {}
    virtual ~CFObject() = default;
    CFObjectKind mKind;
    std::atomic<long> mRefs;
};

struct __CFString : CFObject {
    __CFString() : CFObject(kCFObjectString) {}
    std::u16string mUnits;
};

struct __CFURL : CFObject {
    __CFURL() : CFObject(kCFObjectURL) {}
    std::string mPath;
};

#endif
