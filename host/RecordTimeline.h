// RecordTimeline: what a recording made, put on one time axis from the
// inbox's messages and block levels: each file's span, the blocks written
// to it and those left out, its peak, its sample. The summary of
// "kesto record" and its picture are made from it.
//
// Which blocks a file holds follows the recorder's rule for splitting at
// silences: with splitting on, a silent block (its first 16 samples within
// -10..10) is left out, and so is the first block of sound after silent
// blocks, which is also the block that opens each file.
//
// Threads: the host's main thread only. Not for real-time use.
#ifndef KESTO_HOST_RECORDTIMELINE_H
#define KESTO_HOST_RECORDTIMELINE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "host/OverviewPicture.h"
#include "host/RecordInbox.h"

class RecordTimeline {
public:
    struct File {
        std::string path;
        uint64_t firstBlock = 0;   // number of its first block
        uint64_t endBlock = 0;     // one past its last block, once closed
        bool closed = false;
        double start = 0;          // seconds since the recording began
        uint64_t sampleEndBlock = 0;  // one past the last block its sample holds; 0: no sample
        // Filled by Finish:
        double seconds = 0;        // of sound written to it
        uint16_t peak[2] = {0, 0}; // of the sound written
    };

    // splitting: the recording splits at silences (its blocks are left out
    // as the recorder leaves them out). speed: world seconds per steady
    // second.
    RecordTimeline(bool splitting, double speed);
    // The recording's second 0, as CLOCK_MONOTONIC nanoseconds.
    void Begin(int64_t steadyStartNs) { mSteadyStartNs = steadyStartNs; }

    // The capture format's rate (event 7).
    void SetRate(double rate) { mRate = rate; }
    // Every message taken from the inbox, in order.
    void Note(const RecordInbox::Message& m);
    // Every level taken from the inbox, in order.
    void Note(const RecordInbox::Level& level) { mLevels.push_back(level); }

    // After the recording, `seconds` long: works out what each file holds.
    void Finish(double seconds);
    const std::vector<File>& Files() const { return mFiles; }
    // The picture's data; after Finish.
    OverviewData Overview(const std::string& title, bool samples) const;

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // A file that opens this soon (seconds) opened with the recording's
    // first block, which no silence preceded.
    static constexpr double kOpenedAtOnce = 0.1;
    // Where block `index` is in mLevels, or kNone when its level was not kept.
    size_t LevelOf(uint64_t index) const;
    // The frames of the block at `i` in mLevels (kNone: the usual block's).
    uint64_t FramesOf(size_t i) const;
    static constexpr uint64_t kUsualFrames = 512;

    bool mSplitting;
    double mSpeed;
    int64_t mSteadyStartNs;
    double mRate;
    double mSeconds;
    std::vector<File> mFiles;
    std::vector<RecordInbox::Level> mLevels;
    std::vector<uint8_t> mKept;  // by Finish, beside mLevels: the block was written
};

#endif
