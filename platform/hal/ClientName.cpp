/*
 * Keeps one process-wide name under a mutex; Set checks and replaces it, and Current falls back to
 * the program's name while it is empty.
 */
#include "hal/ClientName.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "cf/Utf8.h"

namespace {

std::mutex gMutex;
std::string gName;  // gMutex; empty: the process's name

std::string ProcessName() {
    // glibc's short name of the program (argv[0] without its folder).
    const char* name = program_invocation_short_name;
    return name != nullptr && name[0] != '\0' ? name : "kesto";
}

}  // namespace

std::string ClientName::Current() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gName.empty()) return gName;
    }
    return ProcessName();
}

bool ClientName::Set(const char* name) {
    if (name != nullptr) {
        const size_t length = strlen(name);
        if (length == 0 || length > kMaxBytes || !IsValidUtf8(name)) return false;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    // Null stores the empty string, which Current reads as no choice, so the default returns.
    gName = name != nullptr ? name : "";
    return true;
}
