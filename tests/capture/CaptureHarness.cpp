/*
 * Drives the capture tests: it generates a scripted input signal, checks captured sound against
 * it, and runs one recorder on a stepped simulated world. A test builds a BlockScript, hands its
 * signal to AddInput, calls Start, and then Run, which advances the device in chunks and lets
 * Settle wait for the encoder after each one. Because every frame's value follows from its
 * position, HoldsBlocks can recompute the expected samples and name the first frame that differs.
 * The script and the fixture's strings are handed over as pointers, so they must outlive the
 * recording that uses them.
 */
#include "CaptureHarness.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---- The scripted input signal -----------------------------------------------

BlockScript& BlockScript::Add(bool sound, UInt32 blocks) {
    mSegments.emplace_back(sound, blocks);
    return *this;
}

// Walks the segments, taking each length off the block number until the rest falls inside one.
// With Silence(5).Sound(10), block 7 leaves 2 after the first segment, and 2 < 10 makes it sound.
// An empty script is silent throughout.
bool BlockScript::IsSound(uint64_t block) const {
    for (const auto& s : mSegments) {
        if (block < s.second) return s.first;
        block -= s.second;
    }
    return mSegments.empty() ? false : mSegments.back().first;  // the last segment goes on
}

UInt32 BlockScript::Blocks() const {
    UInt32 n = 0;
    for (const auto& s : mSegments) n += s.second;
    return n;
}

SimSignal BlockScript::Signal() {
    SimSignal s = {};
    s.kind = kSimSignalProcedure;
    s.proc = &BlockScript::Proc;
    s.context = this;
    return s;
}

// Works from the absolute frame index, so the signal is the same however the device cuts its
// cycles. With 512-frame blocks, frame 1030 is offset 6 of block 2: channel 0 gets 102 / 32768,
// the others 106 / 32768.
void BlockScript::Proc(void* context, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    const BlockScript* self = static_cast<const BlockScript*>(context);
    for (UInt32 i = 0; i < frames; ++i) {
        const uint64_t frame = frameIndex + i;
        const uint64_t block = frame / self->mBlockFrames;
        const uint64_t offset = frame % self->mBlockFrames;
        // The rest of a silent block keeps its numbers, so BlockOf can still identify it.
        const bool quiet = !self->IsSound(block) && offset < 8;
        for (UInt32 c = 0; c < channels; ++c) {
            const int value = quiet ? 0 : (c == 0 ? Left(block) : Right(offset));
            out[i * channels + c] = static_cast<float>(value) / 32768.0f;
        }
    }
}

// ---- Files --------------------------------------------------------------------

::testing::AssertionResult HoldsBlocks(const std::vector<int16_t>& samples, const std::vector<uint64_t>& blocks,
                                       const BlockScript* script, UInt32 blockFrames) {
    const size_t frames = samples.size() / 2;
    // Checking the length first also keeps the index into blocks in range below.
    if (frames != blocks.size() * blockFrames)
        return ::testing::AssertionFailure() << frames << " frames, expected " << blocks.size() << " blocks of "
                                             << blockFrames;
    for (size_t i = 0; i < frames; ++i) {
        const uint64_t block = blocks[i / blockFrames];
        const uint64_t offset = i % blockFrames;
        const bool quiet = script != nullptr && !script->IsSound(block) && offset < 8;
        const int16_t left = quiet ? 0 : BlockScript::Left(block), right = quiet ? 0 : BlockScript::Right(offset);
        if (samples[2 * i] != left || samples[2 * i + 1] != right)
            return ::testing::AssertionFailure() << "frame " << i << " holds (" << samples[2 * i] << ", "
                                                 << samples[2 * i + 1] << "), expected (" << left << ", " << right
                                                 << ") of block " << block;
    }
    return ::testing::AssertionSuccess();
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> r;
    for (uint64_t b = first; b <= last; ++b) r.push_back(b);
    return r;
}

std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Fixture ------------------------------------------------------------------

void CaptureFixture::SetUp() {
    SimWorldReset();
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/kesto-capture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mFolder = pattern;
    char keep[] = "/tmp/kesto-kept-XXXXXX";
    ASSERT_NE(mkdtemp(keep), nullptr);
    mKeepFolder = keep;
    mEvents.KeepFilesIn(mKeepFolder);
    // Param takes a pointer into mFolder, so the folder name must be set before this.
    mParam = Param();
}

void CaptureFixture::TearDown() {
    // Stopping first lets the encoder close its file before the world and folders go; with no
    // recording running the call changes nothing.
    mRecorder.Stop();
    SimWorldReset();
    for (const std::string& dir : {mFolder, mKeepFolder}) {
        for (const std::string& name : ListFolder(dir)) remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
}

AudioObjectID CaptureFixture::AddInput(UInt32 channels, Float64 rate, UInt32 frames, const SimSignal* signal,
                                       const char* name) {
    SimDeviceConfig config = SimDeviceConfigMake(name, channels, 0);
    config.sampleRate = rate;
    config.bufferFrames = frames;
    const AudioObjectID device = SimWorldAddDevice(&config);
    EXPECT_NE(device, 0u);
    if (signal != nullptr) {
        EXPECT_EQ(SimWorldSetInputSignal(device, signal), 0);
    }
    // Captured blocks are 16-bit stereo even from a mono device: 512 frames make 2048 bytes.
    mEvents.SetBlockBytes(frames * 4);
    return device;
}

tagAudioDevRecorderParam CaptureFixture::Param(const char* ext, int32_t silenceMs) {
    tagAudioDevRecorderParam p = {};
    p.pfnCallback = &EventRecorder::Callback;
    p.pUserData = &mEvents;
    p.pszFolder = mFolder.c_str();
    p.pszDeviceName = mDeviceName.c_str();
    p.nSilenceMs = silenceMs;
    p.bSampleWav = 0;
    // The record was zeroed, so "wav" keeps its NUL; a four-character extension fills the field
    // without one.
    memcpy(p.szFileExt, ext, strnlen(ext, 4));
    p.nSampleRate = 44100;
    p.nBitRate = 128;
    return p;
}

void CaptureFixture::Start(AudioObjectID device, int expected) {
    ASSERT_EQ(mRecorder.Start(&mParam, device), expected);
}

void CaptureFixture::Run(AudioObjectID device, UInt32 cycles, UInt32 chunk) {
    // In chunks the queue can hold, so that the stepped clock never runs
    // ahead of the encoder by more than the queue's second.
    while (cycles != 0) {
        // 200 cycles in chunks of 64 run as 64, 64, 64 and 8. A chunk of 0 would never finish.
        const UInt32 step = cycles < chunk ? cycles : chunk;
        ASSERT_EQ(SimWorldAdvanceCycles(device, step), 0);
        Settle();
        cycles -= step;
    }
}

void CaptureFixture::Settle() {
    // Let the encoder drain the queue, then wait until it blocks with
    // nothing to take. An encoder that has ended (after error -7 or -8) takes
    // nothing more: its last event is that error, and what it left queued
    // stays there.
    for (;;) {
        // Tested on every pass, because the encoder may end while blocks are still queued.
        if (EncoderEnded()) return;
        pthread_mutex_lock(&mRecorder.mQueueMutex);
        const uint32_t held = mRecorder.mQueue.mDataSize;
        pthread_mutex_unlock(&mRecorder.mQueueMutex);
        if (held == 0) break;
        sched_yield();
    }
    // An empty queue is not enough: the encoder may still be working on the last block it took.
    SimWorldWaitIdle();
}

bool CaptureFixture::EncoderEnded() const {
    return mRecorder.mInputUnit.load() == nullptr || mEvents.HasError(kAudioDevErrCreateFile) ||
           mEvents.HasError(kAudioDevErrWriteFile);
}
