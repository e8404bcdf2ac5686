// The capture's real-time rules, checked with an allocation counter: the IO
// thread (the test thread, in the stepped world) allocates nothing while
// the capture runs, from its first cycle on, and the encoder thread
// allocates nothing per block.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include <SimWorld/SimWorld.h>

#include "capture/CAudioFileRecorder.h"

namespace {

// The threads whose allocations count, while armed.
std::atomic<bool> gArmed{false};
std::atomic<pthread_t> gWatchedThread{};
std::atomic<unsigned long> gAllocations{0};

void CountAllocation() {
    if (gArmed.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), gWatchedThread.load()))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocation hooks (their allocator replaces malloc).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void OnMalloc(const volatile void*, size_t) { CountAllocation(); }
void OnFree(const volatile void*) {}
const int gHooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
// Every allocation of the process passes through these (operator new too).
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t size) {
    CountAllocation();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    CountAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    CountAllocation();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    CountAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    CountAllocation();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;
}
}
#endif

namespace {

// Counts the events without keeping anything (so it allocates nothing).
std::atomic<unsigned long> gAudioData{0};
std::atomic<unsigned long> gOtherEvents{0};
int QuietCallback(int32_t event, int32_t, void*, void*) {
    (event == kAudioDevEventAudioData ? gAudioData : gOtherEvents).fetch_add(1);
    return 0;
}

unsigned long CountWhile(pthread_t thread, AudioObjectID device, UInt32 cycles) {
    gWatchedThread.store(thread);
    gAllocations.store(0);
    gArmed.store(true);
    EXPECT_EQ(SimWorldAdvanceCycles(device, cycles), 0);
    gArmed.store(false);
    return gAllocations.load();
}

class CaptureRealTime : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        SimWorldReset();
        SimDeviceConfig config = SimDeviceConfigMake("Mic", 2, 0);
        mDevice = SimWorldAddDevice(&config);
        SimSignal tone = {};
        tone.kind = kSimSignalSine;
        tone.frequency = 1000;
        tone.amplitude = 0.5;
        SimWorldSetInputSignal(mDevice, &tone);
        char pattern[] = "/tmp/kesto-rt-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
        mParam = {};
        mParam.pfnCallback = QuietCallback;
        mParam.pszDeviceName = "Mic";
        mParam.nSampleRate = 44100;
        mParam.nBitRate = 128;
        const std::string ext = GetParam();
        if (ext != "none") {
            mParam.pszFolder = mFolder.c_str();
            memcpy(mParam.szFileExt, ext.c_str(), 3);
        } else {
            memcpy(mParam.szFileExt, "wav", 3);
        }
    }
    void TearDown() override {
        mRecorder.Stop();
        SimWorldReset();
        (void)!system(("rm -rf '" + mFolder + "'").c_str());
    }

    // Lets the encoder take every block pushed so far.
    void Settle() {
        for (;;) {
            pthread_mutex_lock(&mRecorder.mQueueMutex);
            const uint32_t held = mRecorder.mQueue.mDataSize;
            pthread_mutex_unlock(&mRecorder.mQueueMutex);
            if (held == 0) break;
            sched_yield();
        }
        SimWorldWaitIdle();
    }

    AudioObjectID mDevice = 0;
    std::string mFolder;
    tagAudioDevRecorderParam mParam;
    CAudioFileRecorder mRecorder;
};

// From the first cycle on, rendering, the capture callback and its queue
// push allocate nothing on the IO thread.
TEST_P(CaptureRealTime, IoThreadAllocatesNothing) {
    ASSERT_EQ(mRecorder.Start(&mParam, mDevice), 0);
    const unsigned long first = CountWhile(pthread_self(), mDevice, 1);
    Settle();
    const unsigned long steady = CountWhile(pthread_self(), mDevice, 300);
    Settle();
    EXPECT_EQ(first, 0u) << "allocations in the first cycle";
    EXPECT_EQ(steady, 0u) << "allocations in 300 cycles";
}

INSTANTIATE_TEST_SUITE_P(Files, CaptureRealTime, ::testing::Values("none", "mp3", "wav", "m4a"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The encoder thread allocates nothing per block once its file is open. (Not
// for M4A: the AAC encoder library hands out every packet in a buffer of its
// own.)
class CaptureEncoder : public CaptureRealTime {};

TEST_P(CaptureEncoder, AllocatesNothingPerBlock) {
    ASSERT_EQ(mRecorder.Start(&mParam, mDevice), 0);
    ASSERT_EQ(SimWorldAdvanceCycles(mDevice, 20), 0);  // the file opens, buffers settle
    Settle();
    gWatchedThread.store(mRecorder.mEncodeThread);
    gAllocations.store(0);
    gArmed.store(true);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(SimWorldAdvanceCycles(mDevice, 50), 0);
        Settle();
    }
    gArmed.store(false);
    EXPECT_EQ(gAllocations.load(), 0u) << "allocations on the encoder thread in 500 blocks";
}

INSTANTIATE_TEST_SUITE_P(Files, CaptureEncoder, ::testing::Values("none", "mp3", "wav"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
