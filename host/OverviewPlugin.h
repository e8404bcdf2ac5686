// OverviewPlugin: draws the overview picture through the picture module
// (libkesto_overview.so, which links cairo), loaded from the host's library
// folder the first time a picture is drawn, so that the host's other work
// never loads cairo and its fonts.
//
// Threads: the host's main thread only. Not for real-time use.
#ifndef KESTO_HOST_OVERVIEWPLUGIN_H
#define KESTO_HOST_OVERVIEWPLUGIN_H

#include <string>

#include "host/OverviewPicture.h"

class OverviewPlugin {
public:
    // As OverviewPicture::Write; false also when the module cannot be
    // loaded (the reason in `error`).
    static bool Write(const OverviewData& data, const char* path, std::string* error);
};

#endif
