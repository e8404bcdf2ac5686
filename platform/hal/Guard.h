// Containment for the world's C functions: no C++ exception crosses them; an
// unexpected one answers kAudioHardwareUnspecifiedError.
//
// Threads and real-time: those of `f`; Guard adds only the try. Results: f's.
#ifndef PLATFORM_HAL_GUARD_H
#define PLATFORM_HAL_GUARD_H

#include <CoreAudio/CoreAudio.h>

template <typename F>
OSStatus Guard(F&& f) {
    try {
        return f();
    } catch (...) {
        return kAudioHardwareUnspecifiedError;
    }
}

#endif
