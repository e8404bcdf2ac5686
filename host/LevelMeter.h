// LevelMeter: the live level of a recording as one line of a terminal,
// redrawn in place with a carriage return: the seconds recorded, the state
// (waiting for sound, recording, file open but silent), a bar and the peak
// for left and right, and how many samples clipped. The line is fitted to
// the terminal's width, so that it never wraps.
//
// Threads: the host's main thread only. Not for real-time use (it writes to
// stdout).
#ifndef KESTO_HOST_LEVELMETER_H
#define KESTO_HOST_LEVELMETER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct MeterReading {
    enum State { kWaiting, kRecording, kSilent };
    double seconds = 0;           // world seconds recorded
    State state = kWaiting;
    int32_t peak[2] = {-1, -1};   // left, right: 0 to 32768, or -1 when no block came
    uint64_t clips = 0;           // samples at full scale so far
};

class LevelMeter {
public:
    // enabled false: every operation does nothing (stdout is no terminal).
    explicit LevelMeter(bool enabled);

    bool Enabled() const { return mEnabled; }
    // Draws the line for the terminal's width at this moment.
    void Show(const MeterReading& reading);
    // Blanks the line, so that other text can be printed; the next Show
    // draws it again.
    void Clear();

    // The line, without the carriage return, at most columns - 1 characters
    // (the last column is left free: writing it wraps on some terminals).
    // `size` of at least 256 holds any line.
    static void Format(const MeterReading& reading, int columns, char* out, size_t size);
    // The width of the terminal on `fd`, or 80 when it cannot be asked.
    static int TerminalColumns(int fd);
    // The state's words as the line shows them.
    static const char* StateWords(MeterReading::State state, bool shortForm);

private:
    bool mEnabled;
    bool mShown;
};

#endif
