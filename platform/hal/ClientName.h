// The name under which this process appears to the sound server (its
// client and streams): the host's choice (KestoPlatformSetClientName) or,
// by default, the process's own name. Kept here, apart from the backends,
// so that every backend that names itself to a server reads the same name.
//
// Threads: any; not real-time (a mutex and a string copy).
#ifndef PLATFORM_HAL_CLIENTNAME_H
#define PLATFORM_HAL_CLIENTNAME_H

#include <string>

class ClientName {
public:
    // The name to show now; never empty.
    static std::string Current();
    // The host's name, or the default again for null. False, with the name
    // unchanged, for an empty name, one over kMaxBytes or one that is not
    // UTF-8.
    static bool Set(const char* name);
    static constexpr size_t kMaxBytes = 255;
};

#endif
