// LevelMeter: the live level of a recording as one line of a terminal,
// redrawn in place with a carriage return.
//
// Threads: the host's main thread only. Not for real-time use (it writes to
// stdout).
#ifndef KESTO_HOST_LEVELMETER_H
#define KESTO_HOST_LEVELMETER_H

#include <stdint.h>
#include <stdio.h>

class LevelMeter {
public:
    // enabled false: every operation does nothing (stdout is no terminal).
    explicit LevelMeter(bool enabled);

    bool Enabled() const { return mEnabled; }
    // Draws the line: the world seconds recorded and the peak (0 to 32768,
    // or -1 when no sound block came since the last draw).
    void Show(double seconds, int32_t peak);
    // Blanks the line, so that other text can be printed; the next Show
    // draws it again.
    void Clear();

    // The line for a peak, without the carriage return: for Show, and for
    // looking at. `size` of at least 80 holds the whole line.
    static void Format(double seconds, int32_t peak, char* out, size_t size);

private:
    bool mEnabled;
    bool mShown;
};

#endif
