// What the capture tests share beyond the test-support library: a scripted
// input signal whose every frame says which block and which frame of that
// block it is, the check of captured sound against it, and a fixture that
// drives a stepped world around one CAudioFileRecorder.
#ifndef KESTO_TESTS_CAPTURE_CAPTUREHARNESS_H
#define KESTO_TESTS_CAPTURE_CAPTUREHARNESS_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <SimWorld/SimWorld.h>

#include "capture/CAudioFileRecorder.h"
#include "recorder/kesto.h"
#include "support/EventRecorder.h"
#include "support/FileTools.h"

using filetest::DecodesCleanly;
using filetest::FileExists;
using filetest::ListFolder;
using filetest::ReadWav;

// ---- The scripted input signal -----------------------------------------------

// A script of blocks of `blockFrames` frames, counted from the first frame
// the device hears. Every frame carries its block number b and its offset o
// in that block: channel 0 = (100 + b) / 32768, the others (100 + o) / 32768
// (exact 16-bit values once rendered). In a "silent" block the first 8
// frames are 0 on every channel: the silence test reads only those.
class BlockScript {
public:
    explicit BlockScript(UInt32 blockFrames = 512) : mBlockFrames(blockFrames) {}
    BlockScript& Sound(UInt32 blocks) { return Add(true, blocks); }
    BlockScript& Silence(UInt32 blocks) { return Add(false, blocks); }
    bool IsSound(uint64_t block) const;
    UInt32 Blocks() const;
    SimSignal Signal();

    static void Proc(void* context, UInt64 frameIndex, Float64 sampleRate, UInt32 channels, UInt32 frames,
                     float* out);
    // The two 16-bit samples of frame `offset` of block `block` as captured
    // from a stereo device.
    static int16_t Left(uint64_t block) { return static_cast<int16_t>(100 + block); }
    static int16_t Right(uint64_t offset) { return static_cast<int16_t>(100 + offset); }
    // The block number a captured block carries (read past the first 8 frames).
    static int64_t BlockOf(const std::vector<int16_t>& block) { return block.size() > 16 ? block[16] - 100 : -1; }

private:
    BlockScript& Add(bool sound, UInt32 blocks);
    UInt32 mBlockFrames;
    std::vector<std::pair<bool, UInt32>> mSegments;
};

// ---- Files --------------------------------------------------------------------

// Checks that `samples` (stereo) holds exactly the script's frames of the
// given blocks, in order, whole. Without a script every block is sound.
::testing::AssertionResult HoldsBlocks(const std::vector<int16_t>& samples, const std::vector<uint64_t>& blocks,
                                       const BlockScript* script = nullptr, UInt32 blockFrames = 512);
std::vector<uint64_t> Range(uint64_t first, uint64_t last);  // first..last inclusive
std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b);

// ---- Fixture ------------------------------------------------------------------

class CaptureFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds an input-only device and lets it hear `signal` (null: silence).
    AudioObjectID AddInput(UInt32 channels = 2, Float64 rate = 44100, UInt32 frames = 512,
                           const SimSignal* signal = nullptr, const char* name = "Mic");
    // A record aimed at the collector, the fixture's folder and a named
    // device, splitting off, WAV at 44100 Hz and 128 kbit/s.
    tagAudioDevRecorderParam Param(const char* ext = "wav", int32_t silenceMs = 0);
    // Starts the recorder on `device` and expects `expected`.
    void Start(AudioObjectID device, int expected = 0);
    // Runs `cycles` IO cycles of the device and waits until the encoder has
    // taken every block pushed (or has ended), `chunk` cycles at a time.
    static const UInt32 kRunChunk = 64;
    void Run(AudioObjectID device, UInt32 cycles, UInt32 chunk = kRunChunk);
    // Waits as Run does, without advancing.
    void Settle();
    bool EncoderEnded() const;

    EventRecorder mEvents;
    tagAudioDevRecorderParam mParam;
    CAudioFileRecorder mRecorder;
    std::string mFolder;
    std::string mKeepFolder;  // copies of the finished files
    std::string mDeviceName = "Mic";
};

#endif
