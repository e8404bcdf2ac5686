// The default world, the demo programme and real-time mode.
#include <gtest/gtest.h>

#include <math.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <CoreFoundation/CoreFoundation.h>
#include <Kesto/KestoPlatform.h>
#include <mach/mach.h>

#include "platform/HalTestUtil.h"

namespace {

// Reads the name as a C string into a zeroed buffer. An error gives an empty string, so the
// caller's comparison fails under the device's index while the loop goes on.
std::string Name(AudioObjectID d) {
    char buf[128] = {};
    UInt32 size = sizeof(buf);
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyDeviceName);
    if (AudioObjectGetPropertyData(d, &a, 0, nullptr, &size, buf)) return "";
    return buf;
}

// Sums the channels over the buffers of one scope's stream configuration. The list has a variable
// length, so its size is asked for first. An error also gives 0, which a caller can't tell from a
// device without streams in that scope.
UInt32 Channels(AudioObjectID d, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(d, &a, 0, nullptr, &size)) return 0;
    // AudioBufferList holds pointers, so its storage must be aligned for them. Words of 8 bytes
    // ensure that, and the size is rounded up: 20 bytes take 3 words.
    std::vector<UInt64> block((size + 7) / 8);
    if (AudioObjectGetPropertyData(d, &a, 0, nullptr, &size, block.data())) return 0;
    const AudioBufferList* list = reinterpret_cast<const AudioBufferList*>(block.data());
    UInt32 n = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) n += list->mBuffers[i].mNumberChannels;
    return n;
}

// Asked for without a server (the tests have none), before any control
// call, the process sees the default world, in real time.
TEST(HalWorld, DefaultWorldBeforeAnyControlCall) {
    ASSERT_EQ(kKestoBackendSimulated, KestoPlatformUseServerOrSimulatedWorld());  // the first platform call
    std::vector<AudioObjectID> ids = DeviceList();
    EXPECT_EQ(1, SimWorldIsRealTime());
    // The rows stand in the order of the device list, since each is matched with ids by index.
    // Other tests count on the same order, taking ids[0] as the microphone, ids[2] as the built-in
    // output and ids[4] as the loopback.
    struct Expect {
        const char* name;
        UInt32 in, out;
        Float64 rate;
        bool outMute, inMute, dataSource;
    } expect[] = {{"Built-in Microphone", 1, 0, 44100, false, false, false},
                  {"Line In", 2, 0, 48000, false, false, false},
                  {"Built-in Output", 0, 2, 44100, true, false, true},
                  {"USB Headset", 1, 2, 48000, false, false, false},
                  {"Tovan Audio Device", 2, 2, 44100, true, true, false}};
    ASSERT_EQ(5u, ids.size());
    for (size_t i = 0; i < 5; ++i) {
        AudioObjectID d = ids[i];
        EXPECT_EQ(expect[i].name, Name(d));
        EXPECT_EQ(expect[i].in, Channels(d, kAudioObjectPropertyScopeInput)) << expect[i].name;
        EXPECT_EQ(expect[i].out, Channels(d, kAudioObjectPropertyScopeOutput)) << expect[i].name;
        Float64 rate = 0;
        EXPECT_EQ(0, GetValue(d, Addr(kAudioDevicePropertyNominalSampleRate), &rate));
        EXPECT_EQ(expect[i].rate, rate);
        AudioObjectPropertyAddress om = Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
        AudioObjectPropertyAddress im = Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput);
        AudioObjectPropertyAddress ds = Addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
        EXPECT_EQ(expect[i].outMute, AudioObjectHasProperty(d, &om) != 0) << expect[i].name;
        EXPECT_EQ(expect[i].inMute, AudioObjectHasProperty(d, &im) != 0) << expect[i].name;
        EXPECT_EQ(expect[i].dataSource, AudioObjectHasProperty(d, &ds) != 0) << expect[i].name;
    }
    EXPECT_EQ(ids[2], DefaultOutput());
    UInt32 frames = 0;
    EXPECT_EQ(0, GetValue(ids[0], Addr(kAudioDevicePropertyBufferFrameSize), &frames));
    EXPECT_EQ(512u, frames);
}

// The default world with real time off: cycles run when a test advances the clock, so results
// don't hang on thread timing. The reset after each test drops procedures that are still started
// and hold the addresses of the test's finished locals.
class HalWorldStepped : public ::testing::Test {
protected:
    void SetUp() override { SimWorldLoadDefault(0, 1.0); }
    void TearDown() override { SimWorldReset(); }
};

// Keeps the largest absolute sample of the first buffer over all cycles so far. It isn't cleared
// between advances, so a peak of zero means that no sound has arrived since the start.
struct Peak {
    float peak = 0;
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        Peak* p = static_cast<Peak*>(data);
        const float* s = static_cast<const float*>(in->mBuffers[0].mData);
        // The data is 32-bit floats, so bytes / 4 counts samples of all the buffer's channels, not
        // frames.
        for (UInt32 i = 0; i < in->mBuffers[0].mDataByteSize / 4; ++i) p->peak = std::max(p->peak, fabsf(s[i]));
        return 0;
    }
};

// Both procedures run throughout, and only the default output changes between the two advances. As
// the loopback's peak is exactly zero after the first, whatever it holds after the second was
// played after the switch.
TEST_F(HalWorldStepped, TheLoopbackHearsTheSystemOnceItIsTheDefaultOutput) {
    std::vector<AudioObjectID> ids = DeviceList();
    ASSERT_EQ(5u, ids.size());
    AudioObjectID mic = ids[0], tovan = ids[4];
    EXPECT_EQ(0, SimWorldIsRealTime());
    Peak micPeak, loopPeak;
    AudioDeviceIOProcID a, b;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(mic, Peak::Proc, &micPeak, &a));
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(tovan, Peak::Proc, &loopPeak, &b));
    ASSERT_EQ(0, AudioDeviceStart(mic, a));
    ASSERT_EQ(0, AudioDeviceStart(tovan, b));
    ASSERT_EQ(0, SimWorldAdvance(500000000));
    EXPECT_GT(micPeak.peak, 0.1f);       // the microphone hears the demo programme
    EXPECT_EQ(0.0f, loopPeak.peak);      // nothing is played to the loopback yet
    ASSERT_EQ(0, SetValue(kAudioObjectSystemObject, Addr(kAudioHardwarePropertyDefaultOutputDevice), tovan));
    ASSERT_EQ(0, SimWorldAdvance(500000000));
    EXPECT_GT(loopPeak.peak, 0.1f);
    EXPECT_GT(SimWorldSystemFramesPlayed(), 0u);
}

// Records the programme at two rates, cuts it into runs of zero and non-zero samples, and checks
// the length of each run. Silence is compared with exactly 0.0f, so even faint noise in a pause
// would count as sound.
TEST(HalDemo, PhrasesAndExactPausesAreDeterministic) {
    SimWorldReset();
    for (Float64 rate : {44100.0, 48000.0}) {
        // Phrases of 3 to 6 s, pauses of 3 to 4 s of exact zeros.
        std::vector<float> v(static_cast<size_t>(rate * 64));
        SimSignal demo;
        memset(&demo, 0, sizeof(demo));
        demo.kind = kSimSignalDemo;
        // Read the programme through a device that hears it.
        AudioObjectID d = AddDevice("mic", 1, 0, rate, 4096);
        ASSERT_EQ(0, SimWorldSetInputSignal(d, &demo));
        // Copies into a vector sized beforehand, so nothing is allocated during a cycle. The bound
        // on at drops samples that would run past its end.
        struct Sink {
            std::vector<float>* v;
            size_t at = 0;
            static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                                 const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void* data) {
                Sink* s = static_cast<Sink*>(data);
                const float* p = static_cast<const float*>(in->mBuffers[0].mData);
                for (UInt32 i = 0; i < in->mBuffers[0].mDataByteSize / 4 && s->at < s->v->size(); ++i)
                    (*s->v)[s->at++] = p[i];
                return 0;
            }
        } sink{&v};
        AudioDeviceIOProcID id;
        ASSERT_EQ(0, AudioDeviceCreateIOProcID(d, Sink::Proc, &sink, &id));
        ASSERT_EQ(0, AudioDeviceStart(d, id));
        // The division drops a partial cycle. At 44100 Hz, 2822400 samples give 689 cycles of
        // 4096, or 2822144 samples; at 48000 Hz the 750 cycles come out even.
        ASSERT_EQ(0, SimWorldAdvanceCycles(d, static_cast<UInt32>(v.size() / 4096)));
        // The device still holds the address of sink, which ends with this pass of the loop, so
        // the procedure has to go first.
        ASSERT_EQ(0, AudioDeviceDestroyIOProcID(d, id));
        // The samples really received. The unfilled tail of v is zeros and would pass for silence
        // if the scan ran to v.size().
        size_t n = sink.at;

        // Runs of sound and of exact silence.
        std::vector<std::pair<bool, double>> runs;
        size_t start = 0;
        for (size_t i = 1; i <= n; ++i) {
            // A run ends where samples turn from zero to non-zero or back, or at the end of the
            // data. Testing i == n first keeps v[n] from being read. The samples 0, 0.2, 0.3, 0, 0
            // give a silent run of 1, a sounding run of 2 and a silent run of 2.
            if (i == n || (v[i] == 0.0f) != (v[start] == 0.0f)) {
                runs.push_back({v[start] != 0.0f, (i - start) / rate});
                start = i;
            }
        }
        float peak = 0;
        for (size_t i = 0; i < n; ++i) peak = std::max(peak, fabsf(v[i]));
        EXPECT_GE(peak, 0.2f);
        EXPECT_LE(peak, 0.5f);
        int pauses = 0;
        // The programme opens with one zero sample (the first fade); the last
        // run is cut by the end.
        for (size_t r = 1; r + 1 < runs.size(); ++r) {
            // A single exact zero inside a phrase would show up here as a pause of one sample and
            // fail the 3 s minimum.
            if (runs[r].first) {
                EXPECT_GE(runs[r].second, 3.0) << r;
                EXPECT_LE(runs[r].second, 6.0) << r;
            } else {
                ++pauses;
                EXPECT_GE(runs[r].second, 3.0) << r;
                // The phrase's zero first sample is counted with the pause before it, so a pause
                // of 4 s measures one sample more, about 0.00002 s, well within the margin.
                EXPECT_LE(runs[r].second, 4.001) << r;   // a phrase starts from zero
            }
        }
        // Guards against an empty check: a programme that was one unbroken run would pass the loop
        // above without a single comparison.
        EXPECT_GE(pauses, 6);
        SimWorldReset();
    }
}

// Each cycle adds one to the count and then one unit to the semaphore. In this order a thread
// woken by the nth unit finds a count of at least n.
struct Ticker {
    semaphore_t sem;
    std::atomic<int> cycles{0};
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        Ticker* t = static_cast<Ticker*>(data);
        t->cycles.fetch_add(1);
        semaphore_signal(t->sem);
        return 0;
    }
};

TEST(HalRealTime, DevicesRunOnTheirOwnThreadsAndStopCleanly) {
    SimWorldLoadDefault(1, 50.0);
    std::vector<AudioObjectID> ids = DeviceList();
    Ticker mic, out;
    ASSERT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &mic.sem, SYNC_POLICY_FIFO, 0));
    ASSERT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &out.sem, SYNC_POLICY_FIFO, 0));
    AudioDeviceIOProcID a, b;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(ids[0], Ticker::Proc, &mic, &a));
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(ids[2], Ticker::Proc, &out, &b));
    ASSERT_EQ(0, AudioDeviceStart(ids[0], a));
    ASSERT_EQ(0, AudioDeviceStart(ids[2], b));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(KERN_SUCCESS, semaphore_wait(mic.sem));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(KERN_SUCCESS, semaphore_wait(out.sem));
    ASSERT_EQ(0, AudioDeviceStop(ids[0], a));
    // Read once Stop has returned, and compared again near the end, after the world has changed
    // modes twice, to show that the stopped procedure wasn't called again.
    int stopped = mic.cycles.load();

    // Back to stepped mode: the running device continues on the stepped clock.
    ASSERT_EQ(0, SimWorldSetRealTime(0, 0));
    // With real time off nothing runs until the clock is advanced, so this count stands still and
    // the two cycles below must add exactly 2.
    int before = out.cycles.load();
    ASSERT_EQ(0, SimWorldAdvanceCycles(ids[2], 2));
    EXPECT_EQ(before + 2, out.cycles.load());
    // And into real time again.
    ASSERT_EQ(0, SimWorldSetRealTime(1, 50.0));
    for (int i = 0; i < before + 2 + 3; ++i) semaphore_wait(out.sem);
    // The procedure is destroyed while its device runs, and the world is reset before the
    // semaphores go, so no cycle can signal a destroyed one.
    ASSERT_EQ(0, AudioDeviceDestroyIOProcID(ids[2], b));
    EXPECT_EQ(stopped, mic.cycles.load());
    SimWorldReset();
    EXPECT_EQ(0, SimWorldIsRealTime());
    semaphore_destroy(mach_task_self(), mic.sem);
    semaphore_destroy(mach_task_self(), out.sem);
}


// What a device hears of each kind of signal.
std::vector<float> Hear(const SimSignal& signal, UInt32 channels, UInt32 cycles) {
    SimWorldReset();
    AudioObjectID d = AddDevice("in", channels, 0, 48000, 256);
    // The checks in this function are EXPECT because a failed ASSERT returns without a value,
    // which a function returning a vector can't do.
    EXPECT_EQ(0, SimWorldSetInputSignal(d, &signal));
    struct Sink {
        std::vector<float> v;
        static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                             AudioBufferList*, const AudioTimeStamp*, void* data) {
            const float* p = static_cast<const float*>(in->mBuffers[0].mData);
            // Appends the interleaved samples, so the result holds channels * cycles * 256 values:
            // 2 channels over 4 cycles give 2048.
            static_cast<Sink*>(data)->v.insert(static_cast<Sink*>(data)->v.end(), p,
                                                 p + in->mBuffers[0].mDataByteSize / 4);
            return 0;
        }
    } sink;
    AudioDeviceIOProcID id;
    EXPECT_EQ(0, AudioDeviceCreateIOProcID(d, Sink::Proc, &sink, &id));
    EXPECT_EQ(0, AudioDeviceStart(d, id));
    EXPECT_EQ(0, SimWorldAdvanceCycles(d, cycles));
    // The procedure was neither stopped nor destroyed and points at the local sink, so the world
    // is reset before the function returns.
    SimWorldReset();
    return sink.v;
}

TEST(HalSignals, SineAndWavFile) {
    // A 1 kHz sine at 0.5 on both channels: 48 samples a period.
    std::vector<float> sine = Hear(Sine(1000, 0.5), 2, 4);
    ASSERT_EQ(2u * 1024, sine.size());
    float peak = 0;
    int rising = 0;
    for (size_t f = 0; f < 1024; ++f) {
        EXPECT_EQ(sine[2 * f], sine[2 * f + 1]);
        peak = std::max(peak, fabsf(sine[2 * f]));
        // Counts the steps from negative to non-negative on the left channel, one a period. 1024
        // frames hold 21.33 periods, and the tolerance of 1 covers where the first and last ones
        // are cut.
        if (f > 0 && sine[2 * (f - 1)] < 0 && sine[2 * f] >= 0) ++rising;
    }
    EXPECT_NEAR(0.5, peak, 0.001);
    EXPECT_NEAR(1024 / 48.0, rising, 1.0);

    // A mono 16-bit WAV of 300 frames: its frames on every channel, then silence.
    char path[] = "/tmp/kesto_hal_wavXXXXXX";
    // mkstemp writes the chosen name over the X's, so path must be a writable array; the signal
    // below then uses that name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    const UInt32 frames = 300, rate = 48000, dataBytes = frames * 2;
    // These write the host's byte order, which agrees with WAV's little-endian fields on a
    // little-endian machine.
    auto u32 = [&](UInt32 v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](UInt16 v) { fwrite(&v, 2, 1, f); };
    fwrite("RIFF", 1, 4, f);
    // The size counts what follows this field: 36 bytes of remaining header and 600 of samples
    // make 636.
    u32(36 + dataBytes);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(dataBytes);
    // The ramp ends at 299 * 100 = 29900, inside the 16-bit range, so no value wraps and each
    // frame can be told from its neighbours.
    for (UInt32 i = 0; i < frames; ++i) u16(static_cast<UInt16>(static_cast<SInt16>(i * 100)));
    // Closing flushes the buffered bytes, so it must come before the world opens the file by name.
    fclose(f);
    SimSignal wav;
    memset(&wav, 0, sizeof(wav));
    wav.kind = kSimSignalFile;
    wav.path = path;
    std::vector<float> heard = Hear(wav, 2, 2);
    // Removed before the first ASSERT on the result, which could otherwise leave the test early
    // and the file behind.
    unlink(path);
    ASSERT_EQ(2u * 512, heard.size());
    for (UInt32 i = 0; i < 512; ++i) {
        // Samples are scaled by 1/32768: frame 100 holds 10000 and is heard as about 0.305. From
        // frame 300 on, zeros show that the file isn't repeated.
        float want = i < frames ? static_cast<float>(i * 100) / 32768.0f : 0.0f;
        EXPECT_NEAR(want, heard[2 * i], 1e-6) << i;
        EXPECT_EQ(heard[2 * i], heard[2 * i + 1]);
    }
    wav.path = "/nonexistent/file.wav";
    SimWorldReset();
    AudioObjectID d = AddDevice("in", 1, 0);
    EXPECT_EQ(kAudioHardwareUnspecifiedError, SimWorldSetInputSignal(d, &wav));
    // The path is still the missing file, yet the error differs: having no input channels is what
    // gets reported for an output device.
    EXPECT_EQ(kAudioHardwareIllegalOperationError, SimWorldSetInputSignal(AddDevice("out", 0, 2), &wav));
}

// The demo programme repeats every 31 s to the sample and carries the same
// sample on every channel; the cycles cross the round's end inside a buffer.
TEST(HalDemo, RepeatsEveryRoundOnEveryChannel) {
    SimSignal demo;
    memset(&demo, 0, sizeof(demo));
    demo.kind = kSimSignalDemo;
    const size_t round = 31 * 48000;           // 5812.5 cycles of 256 frames
    for (UInt32 channels : {1u, 2u, 3u}) {
        // 5900 cycles are 1510400 frames, 22400 more than a round, so the first 0.47 s or so is
        // compared with its repeat.
        std::vector<float> v = Hear(demo, channels, 5900);
        ASSERT_EQ(5900u * 256 * channels, v.size());
        const size_t frames = v.size() / channels;
        // Mismatches are counted and checked once per channel count; a check on each of up to 4.5
        // million samples could flood the log.
        size_t differ = 0, uneven = 0;
        for (size_t f = 0; f < frames; ++f) {
            for (UInt32 c = 0; c < channels; ++c) {
                if (v[f * channels + c] != v[f * channels]) ++uneven;
                if (f + round < frames && v[(f + round) * channels + c] != v[f * channels + c]) ++differ;
            }
        }
        EXPECT_EQ(0u, uneven) << channels;
        EXPECT_EQ(0u, differ) << channels;
    }
}

// A procedure that takes a while, to catch Stop returning during its call.
struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
        Slow* s = static_cast<Slow*>(data);
        s->inside.store(true);
        s->calls.fetch_add(1);
        // The volatile counter keeps the compiler from dropping the empty loop, which holds the
        // call open long enough for Stop to arrive during it.
        for (volatile int i = 0; i < 300000; ++i) {
        }
        s->inside.store(false);
        return 0;
    }
};

TEST(HalRealTime, StopWaitsForTheRunningCycle) {
    SimWorldReset();
    AudioObjectID slowDevice = AddDevice("slow", 1, 0, 48000, 64);
    // A second device with its own procedure keeps ticking after the slow one stops, which gives
    // the test a measure of time without sleeping.
    AudioObjectID clock = AddDevice("clock", 1, 0, 48000, 64);
    ASSERT_EQ(0, SimWorldSetRealTime(1, 4.0));
    Slow slow;
    Ticker ticks;
    ASSERT_EQ(KERN_SUCCESS, semaphore_create(mach_task_self(), &ticks.sem, SYNC_POLICY_FIFO, 0));
    AudioDeviceIOProcID a, b;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(slowDevice, Slow::Proc, &slow, &a));
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(clock, Ticker::Proc, &ticks, &b));
    ASSERT_EQ(0, AudioDeviceStart(clock, b));
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(0, AudioDeviceStart(slowDevice, a));
        while (!slow.inside.load()) std::this_thread::yield();
        ASSERT_EQ(0, AudioDeviceStop(slowDevice, a));
        // The flag is cleared as the procedure's last step, so finding it set here would mean that
        // Stop returned in the middle of a call.
        EXPECT_FALSE(slow.inside.load());
        int calls = slow.calls.load();
        // Let a few cycles of the other device pass: no further call.
        for (int i = 0; i < 4; ++i) semaphore_wait(ticks.sem);
        EXPECT_EQ(calls, slow.calls.load());
    }
    ASSERT_EQ(0, AudioDeviceDestroyIOProcID(clock, b));
    SimWorldReset();
    semaphore_destroy(mach_task_self(), ticks.sem);
}

// A process may end while devices run in real time: the world stops its
// threads before the process's own objects go.
std::atomic<int> gExitCycles{0};
// Touches only an atomic at namespace scope, because it goes on being called after the test's own
// locals are gone.
OSStatus ExitProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                  AudioBufferList*, const AudioTimeStamp*, void*) {
    gExitCycles.fetch_add(1);
    return 0;
}

// Nothing is stopped or reset here, so the devices are still running when the test returns. The
// wait for 10 cycles makes sure that calls really are under way by then.
TEST(HalRealTime, ProcessEndsWhileDevicesRun) {
    SimWorldLoadDefault(1, 20.0);
    std::vector<AudioObjectID> ids = DeviceList();
    for (AudioObjectID d : ids) {
        AudioDeviceIOProcID id;
        ASSERT_EQ(0, AudioDeviceCreateIOProcID(d, ExitProc, nullptr, &id));
        ASSERT_EQ(0, AudioDeviceStart(d, id));
    }
    while (gExitCycles.load() < 10) std::this_thread::yield();
}

}  // namespace
