/*
 * Turns level readings into one terminal line and redraws it in place. Show asks for the
 * terminal's width, has Format build text that fits, and writes it to stdout; Clear blanks it. The
 * flag mShown links the two: Show sets it, and Clear writes its erase sequence only while it is
 * set. Format itself prints nothing.
 */
#include "host/LevelMeter.h"

#include <math.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// The bars span -60 dB to 0 dB of full scale.
const double kFloorDb = -60.0;
const int kMaxBar = 30;
const int kMinBar = 4;

std::string Bar(int32_t peak, int width) {
    int filled = 0;
    if (peak > 0) {
        double fraction = (20.0 * log10(peak / 32768.0) - kFloorDb) / -kFloorDb;
        filled = static_cast<int>(lround(std::min(1.0, std::max(0.0, fraction)) * width));
    }
    return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '.');
}

std::string Db(int32_t peak) {
    char text[16];
    // Each form is five characters wide, so the rest of the line stays put as levels change.
    if (peak < 0)
        snprintf(text, sizeof text, "   --");
    else if (peak == 0)
        snprintf(text, sizeof text, " -inf");
    else
        snprintf(text, sizeof text, "%5.1f", 20.0 * log10(peak / 32768.0));
    return text;
}

}  // namespace

LevelMeter::LevelMeter(bool enabled) : mEnabled(enabled), mShown(false) {}

const char* LevelMeter::StateWords(MeterReading::State state, bool shortForm) {
    switch (state) {
    case MeterReading::kRecording: return shortForm ? "rec" : "recording";
    case MeterReading::kSilent: return shortForm ? "silent" : "file open, silent";
    case MeterReading::kWaiting: break;
    }
    return shortForm ? "waiting" : "waiting for sound";
}

void LevelMeter::Format(const MeterReading& r, int columns, char* out, size_t size) {
    const int room = std::max(columns - 1, 1);
    char time[32];
    snprintf(time, sizeof time, "%7.1f s", r.seconds);
    char clips[40];
    snprintf(clips, sizeof clips, " clips %llu", static_cast<unsigned long long>(r.clips));
    auto build = [&](int bar, bool shortWords, bool withDb) {
        char state[32];
        snprintf(state, sizeof state, " %-*s", shortWords ? 7 : 17, StateWords(r.state, shortWords));
        return std::string(time) + state + "  L " + Bar(r.peak[0], bar) + (withDb ? " " + Db(r.peak[0]) : "") +
               " R " + Bar(r.peak[1], bar) + (withDb ? " " + Db(r.peak[1]) + " dB" : "") + clips;
    };
    // From the widest form to the narrowest: long state words and the peaks
    // in dB, then short words, then no dB; the bars take what room is left.
    std::string line;
    for (int form = 0; form < 3; ++form) {
        bool shortWords = form >= 1, withDb = form < 2;
        // Building with bars of no width measures the fixed text. At 80 columns the widest form
        // takes 57 of 79 characters with a one-digit clip count, which leaves 11 for each bar.
        int bar = std::min(kMaxBar, (room - static_cast<int>(build(0, shortWords, withDb).size())) / 2);
        if (bar < kMinBar && form < 2) continue;
        line = build(std::max(bar, 1), shortWords, withDb);
        break;
    }
    // Bars of one place can still be too long for a very narrow terminal; the end is then cut.
    if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(room));
    snprintf(out, size, "%s", line.c_str());
}

int LevelMeter::TerminalColumns(int fd) {
    struct winsize w;
    if (ioctl(fd, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    return 80;
}

void LevelMeter::Show(const MeterReading& reading) {
    if (!mEnabled) return;
    char line[512];
    Format(reading, TerminalColumns(STDOUT_FILENO), line, sizeof line);
    // Carriage return, the line, erase what a longer line left behind.
    fprintf(stdout, "\r%s\033[K", line);
    // There is no newline to push the text out of a line-buffered stdout.
    fflush(stdout);
    mShown = true;
}

void LevelMeter::Clear() {
    if (!mEnabled || !mShown) return;
    fputs("\r\033[K", stdout);
    fflush(stdout);
    mShown = false;
}
