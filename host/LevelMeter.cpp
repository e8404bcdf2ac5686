#include "host/LevelMeter.h"

#include <math.h>
#include <string.h>

namespace {

// The bar spans -60 dB to 0 dB of full scale.
const int kBarWidth = 40;
const double kFloorDb = -60.0;

}  // namespace

LevelMeter::LevelMeter(bool enabled) : mEnabled(enabled), mShown(false) {}

void LevelMeter::Format(double seconds, int32_t peak, char* out, size_t size) {
    char bar[kBarWidth + 1];
    int filled = 0;
    char level[16];
    if (peak <= 0) {
        snprintf(level, sizeof level, "%s", peak < 0 ? "  no sound" : "  -inf dB");
    } else {
        double db = 20.0 * log10(static_cast<double>(peak) / 32768.0);
        double fraction = (db - kFloorDb) / -kFloorDb;
        if (fraction < 0) fraction = 0;
        if (fraction > 1) fraction = 1;
        filled = static_cast<int>(lround(fraction * kBarWidth));
        snprintf(level, sizeof level, "%6.1f dB", db);
    }
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kBarWidth] = 0;
    snprintf(out, size, "%8.1f s [%s] %s", seconds, bar, level);
}

void LevelMeter::Show(double seconds, int32_t peak) {
    if (!mEnabled) return;
    char line[128];
    Format(seconds, peak, line, sizeof line);
    fprintf(stdout, "\r%s", line);
    fflush(stdout);
    mShown = true;
}

void LevelMeter::Clear() {
    if (!mEnabled || !mShown) return;
    // Carriage return, erase to the end of the line.
    fputs("\r\033[K", stdout);
    fflush(stdout);
    mShown = false;
}
