#include "host/OverviewPlugin.h"

#include <dlfcn.h>

#include "host/KestoApi.h"

namespace {

const char kModule[] = "libkesto_overview.so";
// Installed, a private module of the host: out of the loader's public folder.
const char kInstalledModule[] = "kesto/libkesto_overview.so";
typedef bool (*WriteOverviewFn)(const OverviewData*, const char*, std::string*);

}  // namespace

bool OverviewPlugin::Write(const OverviewData& data, const char* path, std::string* error) {
    // Kept loaded once loaded: cheaper than loading it again, and the
    // process ends soon after its picture.
    static WriteOverviewFn write = nullptr;
    if (write == nullptr) {
        std::string module = HostLibraryPath(kModule, kInstalledModule);
        void* lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* why = dlerror();
            *error = "cannot load the picture module " + module + ": " + (why != nullptr ? why : "unknown error");
            return false;
        }
        write = reinterpret_cast<WriteOverviewFn>(dlsym(lib, "KestoWriteOverview"));
        if (write == nullptr) {
            *error = module + " has no function KestoWriteOverview";
            return false;
        }
    }
    return write(&data, path, error);
}
