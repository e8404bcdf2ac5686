/*
 * Finds one of the host's libraries on disk and binds the functions of libkesto.so into a
 * KestoApi. LoadKestoApi takes the file from HostLibraryPath, which builds on the folder that
 * ExecutableFolder reads from the system. Functions bound through Resolve are required, and the
 * first one missing ends the load with its name in the error text. The two looked up directly may
 * stay null, so callers test them before a call.
 */
#include "host/KestoApi.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

std::string ExecutableFolder() {
    char path[PATH_MAX];
    // readlink writes no terminating zero, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    char* slash = strrchr(path, '/');
    // "/opt/k/bin/kesto" gives "/opt/k/bin". A program directly in "/" gives an empty folder,
    // which still makes a valid path once "/" and the name are added.
    if (slash == nullptr) return ".";
    *slash = 0;
    return path;
}

// F is deduced from the field passed in, so the untyped address takes the field's signature. That
// declaration must match the library's function.
template <typename F>
bool Resolve(void* lib, const char* name, F& fn, char* error, unsigned long errorSize) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (fn == nullptr) {
        snprintf(error, errorSize, "libkesto.so has no function %s", name);
        return false;
    }
    return true;
}

}  // namespace

std::string HostLibraryPath(const char* name, const char* installedName) {
    // A host loads its libraries from its own folder; installed, the host is
    // in bin/ and the libraries in the library folder beside it.
    std::string folder = ExecutableFolder();
    std::string path = folder + "/" + name;
#ifdef KESTO_BIN_TO_LIB
    // The host's own folder wins. When neither file exists the first path is kept, and the
    // loader's error then names it.
    if (access(path.c_str(), F_OK) != 0) {
        std::string installed = folder + "/" KESTO_BIN_TO_LIB "/" + installedName;
        if (access(installed.c_str(), F_OK) == 0) path = installed;
    }
#else
    (void)installedName;
#endif
    return path;
}

bool LoadKestoApi(KestoApi& api, char* error, unsigned long errorSize) {
    // Installed, the unversioned name belongs to the development files: the
    // run-time library is the one of its soname.
    std::string path = HostLibraryPath("libkesto.so", "libkesto.so.0");
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        snprintf(error, errorSize, "cannot load %s: %s", path.c_str(), dlerror());
        return false;
    }
    api.KestoResultText = reinterpret_cast<const char* (*)(int32_t, int32_t)>(dlsym(lib, "KestoResultText"));
    api.AudioDevSetSilenceParam = reinterpret_cast<int32_t (*)(AudioDevHandle, const tagAudioDevSilenceParam*)>(
        dlsym(lib, "AudioDevSetSilenceParam"));
    // The chain stops at the first missing function and leaves the later fields unset, so the
    // struct is usable only after true.
    return Resolve(lib, "AudioDevCreate", api.AudioDevCreate, error, errorSize) &&
           Resolve(lib, "AudioDevDestroy", api.AudioDevDestroy, error, errorSize) &&
           Resolve(lib, "AudioDevGetInputCount", api.AudioDevGetInputCount, error, errorSize) &&
           Resolve(lib, "AudioDevGetInputName", api.AudioDevGetInputName, error, errorSize) &&
           Resolve(lib, "AudioDevSetDriverName", api.AudioDevSetDriverName, error, errorSize) &&
           Resolve(lib, "AudioDevStartRecord", api.AudioDevStartRecord, error, errorSize) &&
           Resolve(lib, "AudioDevStopRecord", api.AudioDevStopRecord, error, errorSize) &&
           Resolve(lib, "AudioDevSetVolume", api.AudioDevSetVolume, error, errorSize) &&
           Resolve(lib, "AudioDevGetVolume", api.AudioDevGetVolume, error, errorSize) &&
           Resolve(lib, "SetMusicTagsInfo", api.SetMusicTagsInfo, error, errorSize);
}
