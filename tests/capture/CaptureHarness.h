// What the capture tests share: an event collector that keeps the blocks of
// the audio-data events, a scripted input signal whose every frame says
// which block and which frame of that block it is, file checks with real
// tools, and a fixture that drives a stepped world around one
// CAudioFileRecorder.
#ifndef KESTO_TESTS_CAPTURE_CAPTUREHARNESS_H
#define KESTO_TESTS_CAPTURE_CAPTUREHARNESS_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <SimWorld/SimWorld.h>

#include "capture/CAudioFileRecorder.h"
#include "recorder/kesto.h"

// ---- Events -----------------------------------------------------------------

struct CapturedEvent {
    int32_t event;
    int32_t status;
    std::string text;             // events 0, 1, 5, 6
    uintptr_t value;              // the data pointer's value (event 7: the channel count)
    std::vector<int16_t> block;   // event 2: the block's samples
};

class CaptureEvents {
public:
    // The callback for the record; pUserData must be this collector.
    static int Callback(int32_t event, int32_t status, void* data, void* userData);

    std::vector<CapturedEvent> All() const;
    std::vector<CapturedEvent> Of(int32_t event) const;
    std::vector<std::string> Logs(int32_t level) const;
    size_t Count(int32_t event) const;
    bool HasError(int32_t status) const;
    // The event codes in order, with every run of audio-data events shown as
    // one entry "2xN" (for compact sequence checks).
    std::string Sequence() const;
    void Clear();
    // Waits until `count` events of the kind have come (false after a
    // minute without them).
    bool WaitFor(int32_t event, size_t count);

    // Block size of the audio-data events in bytes (2048 for 512 frames).
    void SetBlockBytes(size_t bytes) { mBlockBytes = bytes; }
    // Each file reported closed (event 1) or complete (event 6) is copied
    // into `folder` at once, as "<n>-<event>.<ext>", so that a later file of
    // the same name (names have a resolution of one second) cannot hide it.
    void KeepFilesIn(const std::string& folder) { mKeepFolder = folder; }
    // The copy kept of the n-th file (0-based) reported by `event`.
    std::string Kept(int32_t event, size_t n) const;

    // Called with the text of every log line, on the thread that logs,
    // before the line is recorded. Set it before the recording starts.
    void SetLogHook(std::function<void(const std::string&)> hook) { mLogHook = std::move(hook); }

    // While closed, the encoder thread stops inside its next audio-data
    // event until the gate opens again.
    void CloseGate();
    void OpenGate();
    // Waits until the encoder thread stands at the closed gate.
    void WaitAtGate();

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<CapturedEvent> mEvents;
    size_t mBlockBytes = 2048;
    std::string mKeepFolder;
    size_t mKept = 0;
    std::vector<std::pair<int32_t, std::string>> mKeptFiles;
    bool mGateClosed = false;
    bool mAtGate = false;
    std::function<void(const std::string&)> mLogHook;
};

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

struct AudioFileInfo {
    bool ok = false;
    std::string codec;        // ffprobe's codec_name
    int sampleRate = 0;
    int channels = 0;
    double duration = 0;      // seconds
};
// ffprobe's view of the first audio stream.
AudioFileInfo ProbeFile(const std::string& path);
// ffmpeg decodes the whole file without a single error line.
bool DecodesCleanly(const std::string& path);
// Any audio file decoded by ffmpeg to 16-bit stereo at `rate`; empty on failure.
std::vector<int16_t> DecodeFile(const std::string& path, int rate);
// The 16-bit interleaved samples of a WAV file (libsndfile); empty on failure.
std::vector<int16_t> ReadWav(const std::string& path, int* channels = nullptr, int* rate = nullptr);
std::vector<std::string> ListFolder(const std::string& folder);
bool FileExists(const std::string& path);
// Runs a command, returns its exit status and its combined output.
int RunCommand(const std::string& command, std::string* output);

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

    CaptureEvents mEvents;
    tagAudioDevRecorderParam mParam;
    CAudioFileRecorder mRecorder;
    std::string mFolder;
    std::string mKeepFolder;  // copies of the finished files
    std::string mDeviceName = "Mic";
};

#endif
