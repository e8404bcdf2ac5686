#include "audiofile/AacPlugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace {

const char kPluginName[] = "libkesto_aac.so";
const char kPrivateFolder[] = "kesto/";

// An address inside this library, for dladdr to name its file.
void Anchor() {}

}  // namespace

const KestoAacApi* AacPlugin::Load() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Anchor), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    std::string folder = info.dli_fname;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    // Beside this library (a build tree, a host's own folder), else in the
    // library folder's private kesto/ folder (installed, where plugins stay
    // out of the loader's public folder).
    std::string path = folder + kPluginName;
    if (access(path.c_str(), F_OK) != 0) path = folder + kPrivateFolder + kPluginName;
    // Every symbol resolved now, so a broken plugin fails here rather than at
    // a call; kept to itself, so FFmpeg's names meet nobody else's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    KestoAacEntryProc entry = reinterpret_cast<KestoAacEntryProc>(dlsym(handle, kKestoAacEntryName));
    const KestoAacApi* api = entry != nullptr ? entry() : nullptr;
    if (api == nullptr || api->mVersion != kKestoAacApiVersion || api->mSize < sizeof(KestoAacApi) ||
        api->SupportsRate == nullptr || api->Open == nullptr || api->Write == nullptr || api->Finish == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    // Never unloaded: FFmpeg keeps process-wide state.
    return api;
}

const KestoAacApi* AacPlugin::Api() {
    static const KestoAacApi* const api = Load();
    return api;
}

bool AacPlugin::SupportsRate(int sampleRate) {
    const KestoAacApi* api = Api();
    return api != nullptr && api->SupportsRate(sampleRate) != 0;
}
