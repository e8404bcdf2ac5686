// The exported functions of libkesto.so as the reference host loads them.
//
// Threads: the host's main thread. Not for real-time use.
#ifndef KESTO_HOST_KESTOAPI_H
#define KESTO_HOST_KESTOAPI_H

#include <string>

#include "recorder/kesto.h"

struct KestoApi {
    AudioDevHandle (*AudioDevCreate)(void);
    void (*AudioDevDestroy)(AudioDevHandle);
    int32_t (*AudioDevGetInputCount)(AudioDevHandle);
    const char* (*AudioDevGetInputName)(AudioDevHandle, int32_t);
    int32_t (*AudioDevSetDriverName)(AudioDevHandle, const char*);
    int32_t (*AudioDevStartRecord)(AudioDevHandle, tagAudioDevRecorderParam*);
    void (*AudioDevStopRecord)(AudioDevHandle);
    int32_t (*AudioDevSetVolume)(AudioDevHandle, int32_t);
    int32_t (*AudioDevGetVolume)(AudioDevHandle);
    int32_t (*SetMusicTagsInfo)(const tagMusicTagsInfo*, const char*);
    // Extension calls: null when the library is older than the header.
    const char* (*KestoResultText)(int32_t, int32_t) = nullptr;
    int32_t (*AudioDevSetSilenceParam)(AudioDevHandle, const tagAudioDevSilenceParam*) = nullptr;
};

// Loads libkesto.so from the folder of the running executable. Returns false
// and fills `error` when the library or one of its functions is missing.
bool LoadKestoApi(KestoApi& api, char* error, unsigned long errorSize);
// Where the host finds a library of its own: `name` (such as "libkesto.so")
// in its folder, or installed, `installedName` (such as "libkesto.so.0" or
// "kesto/libkesto_overview.so") in the library folder beside its bin/.
std::string HostLibraryPath(const char* name, const char* installedName);

// Commands. Each returns the exit status and says what went wrong in words
// on stderr. argv[0] is the command's word and its options follow (as
// getopt_long reads them).
int RunDevicesCommand(const KestoApi& api, int argc, char** argv);
int RunTagCommand(const KestoApi& api, int argc, char** argv);
int RunRecordCommand(const KestoApi& api, int argc, char** argv);
// Needs no library: it reads finished files.
int RunOverviewCommand(int argc, char** argv);

#endif
