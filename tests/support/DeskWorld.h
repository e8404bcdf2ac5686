// A stepped world like a desk's, for the recorder tests: a microphone, the
// built-in output (mute, data source), external speakers, a USB headset and
// the loopback device (muted), all at 44100 Hz, with a 441 Hz tone playing
// and heard by the microphone; and the system facts the tests read back.
//
// Threads: the test's main thread (RunWorld may step on a thread of its
// own). Not for real-time use.
#ifndef KESTO_TESTS_SUPPORT_DESKWORLD_H
#define KESTO_TESTS_SUPPORT_DESKWORLD_H

#include <CoreAudio/CoreAudio.h>

#include "recorder/kesto.h"

struct DeskWorld {
    // Resets the world and builds the desk (the built-in output is the
    // default output).
    void Build();

    AudioObjectID mic = 0, output = 0, speakers = 0, headset = 0, loopback = 0;
};

// A record for WAV files at 44100 Hz in `folder` (null: audio-data events
// only) of `device` (null: the system output), reporting to `callback`.
tagAudioDevRecorderParam WavRecord(AudioDevNotifyProc callback, void* userData, const char* folder,
                                   const char* device);

// Advances the world by `seconds` in steps of an eighth of a second, well
// inside the queue's second of blocks, letting every thread take what it
// was given after each step. With `ownThread` each step runs on a thread of
// its own, so that the IO procedures do not run on the caller's thread.
void RunWorld(double seconds, bool ownThread = false);

AudioObjectID DefaultOutput();
void SetDefaultOutput(AudioObjectID device);
Float64 NominalRate(AudioObjectID device);
void SetNominalRate(AudioObjectID device, Float64 rate);
// Threads of this process now (from /proc).
unsigned ThreadCount();
// ThreadCount once it is `expected`: a joined thread may still be listed
// for a moment while the kernel finishes its exit. Gives up after a bounded
// number of looks and returns the last count.
unsigned ThreadCountSettlingAt(unsigned expected);

#endif
