// Finds and loads the AAC plugin (libkesto_aac.so) from the folder this
// library was loaded from, or installed, from that folder's kesto/ folder,
// once per process, at the first question about AAC.
// Without the plugin (missing, unloadable, of another version) AAC is simply
// unavailable: the format and file services answer as for a rate or format
// that the encoder does not take.
//
// Threads: any; the first call loads, concurrent first calls wait for it.
// Real-time: no (the first call loads a library).
#ifndef PLATFORM_AUDIOFILE_AACPLUGIN_H
#define PLATFORM_AUDIOFILE_AACPLUGIN_H

#include "aac/AacApi.h"

class AacPlugin {
public:
    // The plugin's table, or null when it cannot be used. The table stays
    // valid for the life of the process.
    static const KestoAacApi* Api();
    // The AAC encoder is there and takes this rate.
    static bool SupportsRate(int sampleRate);

private:
    static const KestoAacApi* Load();
};

#endif
