/*
 * Draws a recording's levels, files and pauses into an image in memory and writes it out as a PNG.
 * Write prepares the data and calls the drawing steps from back to front: lanes, file bands with
 * split lines, axis, legend. They share one cairo context, whose colour, font, line width and dash
 * stay set until changed, so each step sets what it needs. Times become x positions through
 * OverviewPicture::XOf with the same axis length, which keeps the layers aligned. DrawLanes also
 * reports whether left-out sound can be seen, and DrawLegend needs that answer.
 */
#include "host/OverviewPicture.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

namespace {

// Where this font is not installed, fontconfig picks another, so the layout measures its text
// instead of assuming widths.
const char kFont[] = "DejaVu Sans";

// Takes 0xRRGGBB: in 0x5b8fd0 red is 0x5b, 91 of 255, or 0.36.
void SetColour(cairo_t* cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Must come before TextWidth as well as Text, as both use the font that is set at that moment.
void Font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// The advance, unlike the ink's width, includes the space around the letters, so it tells where
// following text would begin.
double TextWidth(cairo_t* cr, const char* text) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text, &e);
    return e.x_advance;
}

// y is the baseline of the text, not its top.
void Text(cairo_t* cr, double x, double y, const char* text) {
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text);
}

// Height in a lane for a peak, from the -60 dB foot to 0 dB at the top.
double BarHeight(uint16_t peak) {
    // Peak 0 has no level in dB. Peak 16384 is -6.0 dB, 0.90 of the range, and gives about 126 of
    // the lane's 140 pixels.
    if (peak == 0) return 0;
    double db = 20.0 * log10(peak / 32768.0);
    double f = (db - OverviewPicture::kFloorDb) / -OverviewPicture::kFloorDb;
    return std::min(1.0, std::max(0.0, f)) * OverviewPicture::kLaneHeight;
}

// A tick step for the time axis that leaves labels at least `minPixels` apart.
double TickStep(double seconds, double plotWidth, double minPixels) {
    // The steps ascend, so the first that is wide enough is the finest. With 600 s on 1192 pixels
    // and 70 pixels wanted, 30 s gives 59.6 and is passed over; 60 s gives 119. If no step is wide
    // enough, the largest is used. `seconds` must be above 0.
    static const double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
    for (double s : kSteps)
        if (s / seconds * plotWidth >= minPixels) return s;
    return kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
}

// The length of the axis, not t, decides between seconds and clock form, so that one axis doesn't
// mix the two. On a longer axis 90 reads "1:30" and 3725 reads "1:02:05".
void TimeLabel(double t, double seconds, char* out, size_t size) {
    if (seconds < 60) {
        snprintf(out, size, "%g s", round(t * 10) / 10);
        return;
    }
    long s = lround(t);
    if (s >= 3600)
        snprintf(out, size, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        snprintf(out, size, "%ld:%02ld", s / 60, s % 60);
}

// Fills with the colour set before the call. A span is at least one pixel wide: a block of 11.6 ms
// on an axis of 600 s would cover only 0.02 of a pixel and could vanish.
void FillSpan(cairo_t* cr, double t0, double t1, double seconds, double top, double height) {
    double x0 = OverviewPicture::XOf(t0, seconds), x1 = OverviewPicture::XOf(t1, seconds);
    cairo_rectangle(cr, x0, top, std::max(1.0, x1 - x0), height);
    cairo_fill(cr);
}

// Returns whether any sound left out can be seen (it shows only where it
// is louder than the sound written in the same pixel column).
bool DrawLanes(cairo_t* cr, const OverviewData& d) {
    bool leftOutShown = false;
    const double plotWidth = OverviewPicture::kPlotRight - OverviewPicture::kPlotLeft;
    for (int c = 0; c < 2; ++c) {
        const double top = OverviewPicture::LaneTop(c);
        const double h = OverviewPicture::kLaneHeight;
        // The background is laid in layers: the whole lane as if no file were open, then the
        // files' spans, then the pauses, which lie within files and must be painted after them.
        SetColour(cr, OverviewPicture::kNoFileColour);
        cairo_rectangle(cr, OverviewPicture::kPlotLeft, top, plotWidth, h);
        cairo_fill(cr);
        SetColour(cr, OverviewPicture::kFileLaneColour);
        for (const OverviewData::File& f : d.files) FillSpan(cr, f.start, f.end, d.seconds, top, h);
        SetColour(cr, OverviewPicture::kPauseColour);
        for (const OverviewData::Stretch& s : d.stretches)
            if (s.leftOut) FillSpan(cr, s.start, s.end, d.seconds, top, h);

        // Grid lines every 20 dB, under the bars.
        cairo_set_line_width(cr, 1);
        Font(cr, 10, false);
        for (int db = 0; db >= -60; db -= 20) {
            // -20 dB lies a third of the way down, 46.7 of 140 pixels.
            double y = top + h * (db / OverviewPicture::kFloorDb);
            // 0 and -60 dB are the lane's edges, where the frame is drawn later.
            if (db != 0 && db != -60) {
                cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
                // The half pixel puts the middle of a line of width 1 on the middle of a pixel
                // row, so it fills just that row.
                cairo_move_to(cr, OverviewPicture::kPlotLeft, floor(y) + 0.5);
                cairo_line_to(cr, OverviewPicture::kPlotRight, floor(y) + 0.5);
                cairo_stroke(cr);
            }
            char label[16];
            snprintf(label, sizeof label, db == 0 ? "0 dB" : "%d", db);
            SetColour(cr, 0x555555);
            // The top label hangs below its line and the bottom one sits above it, so the labels
            // of the two lanes stay apart across the small gap between them.
            Text(cr, OverviewPicture::kPlotLeft - 6 - TextWidth(cr, label), y + (db == 0 ? 9 : db == -60 ? -1 : 4), label);
        }

        // One bar a pixel column: the loudest block in it, written or left out.
        size_t next = 0;
        for (int x = OverviewPicture::kPlotLeft; x < OverviewPicture::kPlotRight; ++x) {
            // The times that this column covers, from t0 up to t1. On an axis of 600 s that is 0.5
            // s, about 43 stretches of 512 frames at 44100 Hz.
            double t0 = (x - OverviewPicture::kPlotLeft) / plotWidth * d.seconds;
            double t1 = (x + 1 - OverviewPicture::kPlotLeft) / plotWidth * d.seconds;
            uint16_t written = 0, leftOut = 0;
            while (next < d.stretches.size() && d.stretches[next].end <= t0) ++next;
            // Stretches are in time order, so those that ended by t0 are done with for the columns
            // to come as well. `next` itself stays at the first one that reaches into this column,
            // because a long stretch can cover several columns.
            for (size_t i = next; i < d.stretches.size() && d.stretches[i].start < t1; ++i) {
                const OverviewData::Stretch& s = d.stretches[i];
                uint16_t& into = s.leftOut ? leftOut : written;
                into = std::max(into, s.peak[c]);
            }
            double hl = BarHeight(leftOut), hw = BarHeight(written);
            // Only the part that rises above the written sound is painted. With 90 pixels left out
            // and 60 written, the upper 30 get the left-out colour and the lower 60 the sound
            // colour.
            if (hl > hw) {
                leftOutShown = true;
                SetColour(cr, OverviewPicture::kLeftOutColour);
                cairo_rectangle(cr, x, top + h - hl, 1, hl - hw);
                cairo_fill(cr);
            }
            if (hw > 0) {
                SetColour(cr, OverviewPicture::kSoundColour);
                cairo_rectangle(cr, x, top + h - hw, 1, hw);
                cairo_fill(cr);
            }
        }
        SetColour(cr, 0x888888);
        // Half a pixel inside the lane, so that the frame covers the outermost pixels of the lane
        // and none beyond it.
        cairo_rectangle(cr, OverviewPicture::kPlotLeft + 0.5, top + 0.5, plotWidth - 1, h - 1);
        cairo_stroke(cr);
        SetColour(cr, 0x222222);
        Font(cr, 16, true);
        Text(cr, 14, top + h / 2 + 6, c == 0 ? "L" : "R");
    }
    return leftOutShown;
}

// Draws each file's band, its label and its sample's band, then the split lines last, so that they
// lie on top of the bands and lanes.
void DrawFiles(cairo_t* cr, const OverviewData& d) {
    Font(cr, 11, false);
    for (size_t i = 0; i < d.files.size(); ++i) {
        const OverviewData::File& f = d.files[i];
        double x0 = OverviewPicture::XOf(f.start, d.seconds), x1 = OverviewPicture::XOf(f.end, d.seconds);
        SetColour(cr, OverviewPicture::kFileBandColour[i % 2]);
        FillSpan(cr, f.start, f.end, d.seconds, OverviewPicture::kFileBandTop, OverviewPicture::kFileBandHeight);
        // The file's number, and its name when there is room.
        char label[512];
        snprintf(label, sizeof label, "%zu  %s", i + 1, f.name.c_str());
        // If number and name are too wide, the number alone is tried; if that doesn't fit either,
        // the band stays blank.
        if (TextWidth(cr, label) > x1 - x0 - 8) snprintf(label, sizeof label, "%zu", i + 1);
        if (TextWidth(cr, label) <= x1 - x0 - 4) {
            cairo_set_source_rgb(cr, 1, 1, 1);
            Text(cr, x0 + 4, OverviewPicture::kFileBandTop + 16, label);
        }
        // Besides -1 for no sample, this also passes over a file of no length, which FillSpan
        // would otherwise show as one pixel.
        if (f.sampleEnd > f.start) {
            SetColour(cr, OverviewPicture::kSampleColour);
            FillSpan(cr, f.start, f.sampleEnd, d.seconds, OverviewPicture::kSampleBandTop,
                     OverviewPicture::kSampleBandHeight);
        }
    }
    // A split: where one file closed and the next began, a line through
    // the bands and lanes at the close.
    SetColour(cr, OverviewPicture::kSplitColour);
    cairo_set_line_width(cr, 2);
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, 2, 0);
    // One line between two neighbours and none after the last file. Written as i + 1 because
    // size() - 1 would wrap around when there are no files.
    for (size_t i = 0; i + 1 < d.files.size(); ++i) {
        double x = OverviewPicture::XOf(d.files[i].end, d.seconds);
        cairo_move_to(cr, x, OverviewPicture::kFileBandTop - 4);
        cairo_line_to(cr, x, OverviewPicture::kAxisTop);
        cairo_stroke(cr);
    }
    // The dash would otherwise carry over to the axis and the other lines drawn later.
    cairo_set_dash(cr, nullptr, 0, 0);
}

void DrawAxis(cairo_t* cr, const OverviewData& d) {
    const double plotWidth = OverviewPicture::kPlotRight - OverviewPicture::kPlotLeft;
    const double y = OverviewPicture::kAxisTop + 0.5;
    SetColour(cr, 0x222222);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, OverviewPicture::kPlotLeft, y);
    cairo_line_to(cr, OverviewPicture::kPlotRight, y);
    cairo_stroke(cr);
    Font(cr, 11, false);
    double step = TickStep(d.seconds, plotWidth, 70);
    for (int i = 0;; ++i) {
        // Multiplied rather than added up, so that errors don't grow along the axis.
        double t = i * step;
        // The margin saves a tick at the very end from rounding: 3 * 0.1 comes out slightly above
        // 0.3 and would be dropped from an axis of 0.3 s.
        if (t > d.seconds + 1e-9) break;
        double x = floor(OverviewPicture::XOf(t, d.seconds)) + 0.5;
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x, y + 6);
        cairo_stroke(cr);
        char label[32];
        TimeLabel(t, d.seconds, label, sizeof label);
        double w = TextWidth(cr, label);
        // Centred under the tick but kept 2 pixels inside the picture. A label 60 wide at the
        // right end, x 1256, would reach 1286 of 1280 pixels, so it starts at 1218 instead.
        double lx = std::min(std::max(x - w / 2, 2.0), OverviewPicture::kWidth - w - 2);
        Text(cr, lx, y + 19, label);
    }
}

// One entry of the legend at x; returns the x of the next one.
double LegendEntry(cairo_t* cr, double x, double y, uint32_t colour, bool line, const char* text) {
    // The caller sets the font first, since the place of the next entry depends on the text's
    // width. A text of 100 pixels moves it on by 20 + 100 + 22 = 142.
    SetColour(cr, colour);
    if (line) {
        cairo_set_line_width(cr, 2);
        const double dash[] = {6, 4};
        cairo_set_dash(cr, dash, 2, 0);
        cairo_move_to(cr, x + 7, y - 12);
        cairo_line_to(cr, x + 7, y + 3);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
    } else {
        cairo_rectangle(cr, x, y - 11, 14, 14);
        cairo_fill(cr);
        // A faint outline keeps pale colours visible against the white page.
        cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, x + 0.5, y - 10.5, 13, 13);
        cairo_stroke(cr);
    }
    SetColour(cr, 0x222222);
    Text(cr, x + 20, y, text);
    return x + 20 + TextWidth(cr, text) + 22;
}

// Entries are laid out from left to right, each starting at the x the one before returned, so
// leaving one out closes the gap. Colours that this picture can't contain, such as a split with a
// single file, get no entry.
void DrawLegend(cairo_t* cr, const OverviewData& d, bool leftOutShown) {
    Font(cr, 12, false);
    double y = OverviewPicture::kAxisTop + 50;
    double x = OverviewPicture::kPlotLeft;
    x = LegendEntry(cr, x, y, OverviewPicture::kSoundColour, false, "sound in a file");
    if (d.pausesKnown) {
        x = LegendEntry(cr, x, y, OverviewPicture::kPauseColour, false, "pause left out of the file");
        if (leftOutShown)
            x = LegendEntry(cr, x, y, OverviewPicture::kLeftOutColour, false, "sound left out (first after a pause)");
    }
    x = LegendEntry(cr, x, y, OverviewPicture::kFileBandColour[0], false, "file");
    x = LegendEntry(cr, x, y, OverviewPicture::kNoFileColour, false, "no file open");
    if (d.files.size() > 1) x = LegendEntry(cr, x, y, OverviewPicture::kSplitColour, true, "split");
    if (d.samples) x = LegendEntry(cr, x, y, OverviewPicture::kSampleColour, false, "sample (first 20 s)");
    if (!d.note.empty()) {
        Font(cr, 11, false);
        SetColour(cr, 0x555555);
        Text(cr, OverviewPicture::kPlotLeft, y + 22, d.note.c_str());
    }
}

// Passed through cairo to WritePng, as cairo's status alone can't say why the system refused a
// write.
struct PngFile {
    FILE* file;
    int error;  // errno of the first failed write
};

// cairo calls this for each piece of the PNG as it encodes it; any status but success makes it
// stop.
cairo_status_t WritePng(void* closure, const unsigned char* data, unsigned int length) {
    PngFile* png = static_cast<PngFile*>(closure);
    if (fwrite(data, 1, length, png->file) != length) {
        // Kept at once, because later calls may change errno before Write builds its message.
        if (png->error == 0) png->error = errno != 0 ? errno : EIO;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool OverviewPicture::Write(const OverviewData& data, const char* path, std::string* error) {
    // A copy, so that the length can be adjusted without touching the caller's data.
    OverviewData d = data;
    // Also catches a length that is not a number. Any positive length will do for an empty
    // picture, but TickStep divides by it.
    if (!(d.seconds > 0)) d.seconds = 1;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Crisp bars and bands: no smoothing of their edges.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // Lanes and bands need hard edges and are drawn while smoothing is off; the axis and legend
    // follow once it is back on.
    bool leftOutShown = DrawLanes(cr, d);
    DrawFiles(cr, d);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    DrawAxis(cr, d);
    DrawLegend(cr, d, leftOutShown);
    if (d.files.empty()) {
        // The lanes are empty: say why, where one looks.
        // With splitting on, files open only at sound.
        const char* words = d.pausesKnown ? "No file was made: no sound came, only digital silence."
                                          : "No file was made.";
        Font(cr, 16, false);
        SetColour(cr, 0x333333);
        Text(cr, (kPlotLeft + kPlotRight - TextWidth(cr, words)) / 2, LaneTop(0) + kLaneHeight / 2 + 6,
             words);
    }
    SetColour(cr, 0x111111);
    Font(cr, 17, true);
    Text(cr, kPlotLeft, 32, d.title.c_str());
    // cairo keeps the first error in the context and ignores further drawing, so this one check
    // covers everything since the surface was created. It must be read before the context is
    // destroyed.
    cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);

    bool ok = false;
    PngFile png = {fopen(path, "wb"), 0};
    if (png.file == nullptr) {
        *error = std::string("cannot create '") + path + "': " + strerror(errno);
    } else if (drawn != CAIRO_STATUS_SUCCESS) {
        *error = std::string("cannot draw the picture: ") + cairo_status_to_string(drawn);
    } else {
        cairo_status_t written = cairo_surface_write_to_png_stream(surface, WritePng, &png);
        if (written != CAIRO_STATUS_SUCCESS)
            *error = std::string("cannot write '") + path + "': " +
                     (png.error != 0 ? strerror(png.error) : cairo_status_to_string(written));
        else
            ok = true;
    }
    // fclose writes out what is still buffered, so a full disk may show only here. The file is
    // closed on every path, but an error found earlier keeps its message.
    if (png.file != nullptr && fclose(png.file) != 0 && ok) {
        *error = std::string("cannot write '") + path + "': " + strerror(errno);
        ok = false;
    }
    // The surface outlives the context because the PNG is encoded from it.
    cairo_surface_destroy(surface);
    // cairo and fontconfig keep the fonts they found for later pictures; a
    // host draws one, and a leak checker would count them.
    cairo_debug_reset_static_data();
    // cairo's reset requires that the context and surface are gone. fontconfig closes after it,
    // since cairo's font caches hold fontconfig's objects.
    FcFini();
    return ok;
}

// The entry of the picture module (libkesto_overview.so) that the host
// loads when it draws: cairo and its fonts are loaded only then.
extern "C" __attribute__((visibility("default"))) bool KestoWriteOverview(const OverviewData* data, const char* path,
                                                                          std::string* error) {
    // Copying the data or building a message can throw; the exception is turned into false here,
    // so that none crosses the C entry into the host.
    try {
        return OverviewPicture::Write(*data, path, error);
    } catch (...) {
        *error = "no memory to draw the picture";
        return false;
    }
}
