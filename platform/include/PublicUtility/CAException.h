/*
 * The error that the platform's utility classes raise when a hardware call
 * fails: it carries the call's status.
 *
 * Threads: any. Real-time: constructing and reading it allocate nothing;
 * the throw itself may, so real-time paths do not throw.
 */
#ifndef PLATFORM_CAEXCEPTION_H
#define PLATFORM_CAEXCEPTION_H

#include <CoreAudio/CoreAudioTypes.h>

class CAException {
public:
    explicit CAException(OSStatus inError) : mError(inError) {}
    OSStatus GetError() const { return mError; }

private:
    OSStatus mError;
};

#define ThrowIfError(inError, inException, inMessage) \
    do {                                              \
        OSStatus __err = (inError);                   \
        if (__err != 0) throw inException(__err);     \
    } while (0)

#endif
