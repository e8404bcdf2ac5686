// OverviewPicture: a PNG picture of a recording, drawn with cairo, for a
// user who would rather look than read: the level of left and right over
// time, each file's span, the splits between files, the pauses that were
// left out of the files, and the part of each file that its 20-second
// sample holds, with a time axis and a legend.
//
// Threads: any one thread at a time. Not for real-time use.
#ifndef KESTO_HOST_OVERVIEWPICTURE_H
#define KESTO_HOST_OVERVIEWPICTURE_H

#include <stdint.h>

#include <string>
#include <vector>

struct OverviewData {
    // A stretch of sound: a block of the recording, or a piece of a file.
    struct Stretch {
        double start;       // seconds on the time axis
        double end;
        uint16_t peak[2];   // largest absolute sample of left and right, 0 to 32768
        bool leftOut;       // in a file's span but not written to it (a pause)
    };
    struct File {
        std::string name;   // shown in the file's band when it fits
        double start;       // seconds on the time axis
        double end;
        double sampleEnd;   // end of the part its sample holds; below start: no sample
    };
    std::string title;
    double seconds = 0;     // length of the time axis
    std::vector<Stretch> stretches;  // in time order
    std::vector<File> files;         // in time order
    bool pausesKnown = false;        // the legend tells pauses left out only when they can be known
    bool samples = false;            // samples were asked for
    std::string note;                // a line under the legend, may be empty
};

class OverviewPicture {
public:
    // The picture's geometry, for those who read it back.
    enum {
        kWidth = 1280,
        kHeight = 480,
        kPlotLeft = 64,
        kPlotRight = kWidth - 24,
        kFileBandTop = 52,
        kFileBandHeight = 24,
        kSampleBandTop = kFileBandTop + kFileBandHeight + 4,
        kSampleBandHeight = 12,
        kLaneTop = kSampleBandTop + kSampleBandHeight + 8,  // the left channel's lane
        kLaneHeight = 140,
        kLaneGap = 14,
        kAxisTop = kLaneTop + 2 * kLaneHeight + kLaneGap,
    };
    // The lanes show the level from -60 dB (their foot) to 0 dB of full scale.
    static constexpr double kFloorDb = -60.0;

    // Colours as 0xRRGGBB, for those who read the picture back.
    static constexpr uint32_t kSoundColour = 0x1f4e8c;            // level bars of sound written to a file
    static constexpr uint32_t kLeftOutColour = 0xb0703a;          // level bars of blocks left out of a file
    static constexpr uint32_t kPauseColour = 0xf7d9ae;            // lanes' background in a pause left out
    static constexpr uint32_t kFileBandColour[2] = {0x5b8fd0, 0x3a6aa8};  // the files' bands, alternating
    static constexpr uint32_t kFileLaneColour = 0xf2f6fb;         // lanes' background within a file
    static constexpr uint32_t kNoFileColour = 0xdcdcdc;           // lanes' background where no file is open
    static constexpr uint32_t kSampleColour = 0xe69f00;           // the samples' band
    static constexpr uint32_t kSplitColour = 0xd62728;            // the line at a split

    // The x of a time on the axis of a picture `seconds` long.
    static double XOf(double t, double seconds) {
        return kPlotLeft + (seconds > 0 ? t / seconds * (kPlotRight - kPlotLeft) : 0.0);
    }
    // The top of lane `channel` (0 left, 1 right).
    static int LaneTop(int channel) { return kLaneTop + channel * (kLaneHeight + kLaneGap); }

    // Writes the picture to `path`. Result: true, or false with the reason
    // (with the path and the system's words) in `error`.
    static bool Write(const OverviewData& data, const char* path, std::string* error);
};

#endif
