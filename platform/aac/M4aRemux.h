// Turns a fragmented M4A file into a standard one (one index, after the
// sound) in its place: written beside it under a hidden temporary name, then
// renamed over it, so the fragmented file stays whole until the standard one
// is complete.
//
// The fragments count time from 0; `firstPts` (in `timeBase`) is where the
// encoder's first packet really lies (before 0: the encoder's delay), which
// the standard file keeps in its edit list so players skip the delay.
// `endPts` (in `timeBase`) is where the sound ends, which the fragments do
// not keep for their last packet. `hasPackets` false: no packet was written (firstPts means nothing).
//
// Threads: any, one call per file at a time. Real-time: no.
// Results: true when the file was replaced; false leaves it as it was and no
// temporary file behind.
#ifndef PLATFORM_AAC_M4AREMUX_H
#define PLATFORM_AAC_M4AREMUX_H

#include <stdint.h>

#include <string>

extern "C" {
#include <libavutil/rational.h>
}

bool M4aRemux(const std::string& path, bool hasPackets, int64_t firstPts, int64_t endPts, AVRational timeBase);

#endif
