// Sixteen host threads drive one handle at once, while the world runs and
// the output's data source changes: the calls take turns on the handle, so
// that no stop closes what another call is using, and the recorder ends in
// a sound state.
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <SimWorld/SimWorld.h>

#include "support/FileTools.h"
#include "recorder/kesto.h"
#include "support/DeskWorld.h"
#include "support/EventRecorder.h"

namespace {

// World time is counted in nanoseconds, so this is one second of it.
const UInt64 kSecond = 1000000000ull;
const int kHostThreads = 16;
const int kCallsPerThread = 40;

}  // namespace

// The threads make 16 * 40 = 640 calls between them. Inside the storm just the result codes and
// value ranges can be checked; what the calls leave behind is checked after the joins.
TEST(ConcurrentCalls, SixteenHostThreadsOnOneHandle) {
    DeskWorld desk;
    desk.Build();
    std::string folder = filetest::MakeTempFolder("kesto-concurrent");
    // Taken before the handle exists, so that the comparison after AudioDevDestroy covers the
    // threads the handle brought with it.
    const unsigned threadsBefore = ThreadCount();
    AudioDevHandle handle = AudioDevCreate();
    ASSERT_NE(nullptr, handle);
    EventRecorder events;

    std::atomic<bool> done{false};
    // World time has to pass on a thread of its own while the hosts call. The data source flips on
    // every fifth turn, which is every 5/16 of a second of world time.
    std::thread world([&] {
        UInt32 source = kSimDataSourceHeadphones;
        for (int turn = 0; !done; ++turn) {
            EXPECT_EQ(0, SimWorldAdvance(kSecond / 16));
            if (turn % 5 == 0) {
                EXPECT_EQ(0, SimWorldSetDataSource(desk.output, source));
                source = source == kSimDataSourceHeadphones ? kSimDataSourceInternalSpeaker : kSimDataSourceHeadphones;
            }
            SimWorldWaitIdle();
        }
    });

    std::atomic<int> unexpected{0};
    std::atomic<int> started{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            // Seeding with the thread's number gives each thread the same series of calls in every
            // run; what differs between runs is how the threads interleave.
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < kCallsPerThread; ++i) {
                switch (random() % 8) {
                    case 0:
                    case 1: {
                        tagAudioDevRecorderParam p = {};
                        p.pfnCallback = EventRecorder::Callback;
                        p.pUserData = &events;
                        p.pszFolder = folder.c_str();
                        // A null name asks for the system output, which needs a loopback device
                        // selected by case 7 and not yet cleared by a start with a named device.
                        p.pszDeviceName = random() % 2 ? "Built-in Microphone" : nullptr;
                        memcpy(p.szFileExt, "wav", 4);
                        p.nSampleRate = 44100;
                        int32_t r = AudioDevStartRecord(handle, &p);
                        if (r == kAudioDevOK) ++started;
                        // Busy means that another thread's recording is running, and a parameter
                        // error that the system output was asked for with no loopback selected.
                        // Both are ordinary outcomes here.
                        if (r != kAudioDevOK && r != kAudioDevErrBusy && r != kAudioDevErrParam) ++unexpected;
                        break;
                    }
                    case 2:
                    case 3:
                        AudioDevStopRecord(handle);
                        break;
                    case 4: {
                        int32_t v = static_cast<int32_t>(random() % 201);
                        if (AudioDevSetVolume(handle, v) != kAudioDevOK) ++unexpected;
                        // Another thread may set its own volume between these two calls, so the
                        // value read back can be held to the range but not to v.
                        int32_t back = AudioDevGetVolume(handle);
                        if (back < 0 || back > 200) ++unexpected;
                        break;
                    }
                    case 5:
                        if (AudioDevGetInputCount(handle) < 0) ++unexpected;
                        break;
                    case 6:
                        // The pointer is another thread's to free at its next count.
                        (void)AudioDevGetInputName(handle, 0);
                        break;
                    case 7:
                        if (AudioDevSetDriverName(handle, "Tovan Audio Device") != kAudioDevOK) ++unexpected;
                        break;
                }
            }
        });
    }
    for (std::thread& h : hosts) h.join();
    // The last start may have come after the last stop, so a recording can still be running here.
    // It has to end before the checks below compare created with closed files.
    AudioDevStopRecord(handle);
    done = true;
    world.join();
    SimWorldWaitIdle();

    EXPECT_EQ(0, unexpected.load());
    EXPECT_LT(2, started.load()) << "recordings started and stopped";
    EXPECT_EQ(desk.output, DefaultOutput());
    EXPECT_EQ(events.Count(kAudioDevEventFileCreated), events.Count(kAudioDevEventFileClosed));
    EXPECT_EQ(0u, events.Count(kAudioDevEventError));
    // The count is taken once the world is idle; half a second more of world time must not add an
    // event to it.
    const size_t after = events.Events().size();
    EXPECT_EQ(0, SimWorldAdvance(kSecond / 2));
    SimWorldWaitIdle();
    EXPECT_EQ(after, events.Events().size()) << "nothing runs after the last stop";
    for (const std::string& line : events.Logs(2)) ADD_FAILURE() << line;

    AudioDevDestroy(handle);
    EXPECT_EQ(threadsBefore, ThreadCountSettlingAt(threadsBefore));
    SimWorldReset();
    filetest::RemoveTree(folder);
}
