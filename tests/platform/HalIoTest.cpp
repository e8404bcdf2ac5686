// IO cycles of the simulated hardware layer in stepped mode: time order,
// sample times, the loopback, the system signal, what devices finally play,
// and the start, stop and destroy guarantees.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include "platform/HalTestUtil.h"

namespace {

// Steps simulated devices through their IO cycles and compares what the registered procedures were
// handed, and what the devices played, with values worked out by hand. A test adds devices, sets
// their signals, registers and starts procedures, and then moves time by nanoseconds or by the
// cycles of one device. Most procedures belong to a Client, which keeps a Call for each cycle and
// a copy of its input. Output is read back through a capture, which has to be set before the
// cycles it should hold. The fixture resets the simulated world around each test.
struct Call {
    AudioObjectID device;
    Float64 sampleTime;
    UInt64 hostTime;
    UInt32 inputBytes;
    UInt32 outputBuffers;
    UInt32 outputBytes;
    Float64 rateScalar;
};

// A client of one device: records each call and writes `value` into every
// output sample (plus its channel number times `channelStep`).
struct Client {
    // Grows by one with each cycle. inputs grows only when the device has input, so the two share
    // an index just on such devices.
    std::vector<Call> calls;
    std::vector<std::vector<float>> inputs;   // first input buffer of each call
    float value = 0;
    float channelStep = 0;
    int stopAfter = -1;                       // stops itself after this many calls
    // Filled in by Attach. Proc needs it to stop its own registration.
    AudioDeviceIOProcID id = nullptr;

    static OSStatus Proc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* in,
                         const AudioTimeStamp* inTime, AudioBufferList* out, const AudioTimeStamp* outTime,
                         void* client) {
        Client* c = static_cast<Client*>(client);
        // The simulation gives the current, input and output times of a cycle the same sample
        // time, so one value per call is enough.
        EXPECT_EQ(now->mSampleTime, inTime->mSampleTime);
        EXPECT_EQ(now->mSampleTime, outTime->mSampleTime);
        // A device without input or output passes no buffer list for that side, which is recorded
        // as 0. Byte sizes are those of the first buffer only.
        Call call = {device, now->mSampleTime, now->mHostTime, in ? in->mBuffers[0].mDataByteSize : 0,
                     out ? out->mNumberBuffers : 0, out ? out->mBuffers[0].mDataByteSize : 0,
                     now->mRateScalar};
        c->calls.push_back(call);
        if (in) {
            const float* p = static_cast<const float*>(in->mBuffers[0].mData);
            // Copied, so that the test can compare the samples after the cycle is over. Samples
            // are 4-byte floats, hence the division.
            c->inputs.emplace_back(p, p + in->mBuffers[0].mDataByteSize / 4);
        }
        if (out) {
            // Runs on across the buffers. With two mono buffers the second one starts at channel 1
            // and gets the value that the second sample of an interleaved frame would get.
            UInt32 channel = 0;
            for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
                float* p = static_cast<float*>(out->mBuffers[b].mData);
                UInt32 ch = out->mBuffers[b].mNumberChannels;
                // Worked out from the bytes handed over, since the buffer may be longer than the
                // device's cycle: 356 * 8 bytes with 2 channels are 356 frames.
                UInt32 frames = out->mBuffers[b].mDataByteSize / (4 * ch);
                for (UInt32 f = 0; f < frames; ++f)
                    for (UInt32 k = 0; k < ch; ++k) {
                        EXPECT_EQ(0.0f, p[f * ch + k]);  // handed over zero-filled
                        p[f * ch + k] = c->value + c->channelStep * static_cast<float>(channel + k);
                    }
                channel += ch;
            }
        }
        // The call in progress is already counted, so 2 stops within the second call. The default
        // of -1 never stops.
        if (c->stopAfter >= 0 && static_cast<int>(c->calls.size()) == c->stopAfter) {
            EXPECT_EQ(0, AudioDeviceStop(device, c->id));
        }
        return 0;
    }

    // Registers this object's address as the client data, so the Client has to stay in place while
    // cycles can run. With start false it only registers. A failed ASSERT leaves this method but
    // not the test that called it.
    void Attach(AudioObjectID device, bool start = true) {
        ASSERT_EQ(0, AudioDeviceCreateIOProcID(device, &Client::Proc, this, &id));
        if (start) {
            ASSERT_EQ(0, AudioDeviceStart(device, id));
        }
    }
};

class HalIo : public ::testing::Test {
protected:
    void SetUp() override { SimWorldReset(); }
    void TearDown() override { SimWorldReset(); }
};

TEST_F(HalIo, DevicesOnTheirOwnClocksRunInTimeOrder) {
    AudioObjectID a = AddDevice("a", 2, 0, 44100, 512);
    AudioObjectID b = AddDevice("b", 0, 2, 48000, 256);
    Client ca, cb;
    ca.Attach(a);
    cb.Attach(b);
    // In 100 ms the first device completes 8 cycles (8.6 buffers of 512 at 44100 Hz) and the
    // second 18 (18.75 buffers of 256 at 48000 Hz). Unfinished buffers make no call, which is why
    // the expected counts are cut to whole numbers.
    ASSERT_EQ(0, SimWorldAdvance(100000000));  // 100 ms
    EXPECT_EQ(100000000u, SimWorldNow());
    // Cycle k of a device falls due (k + 1) buffers after its start.
    EXPECT_EQ(static_cast<size_t>(0.1 * 44100 / 512), ca.calls.size());
    EXPECT_EQ(static_cast<size_t>(0.1 * 48000 / 256), cb.calls.size());
    for (size_t k = 0; k < ca.calls.size(); ++k) {
        EXPECT_EQ(512.0 * k, ca.calls[k].sampleTime);
        // The first cycle is due after 512 / 44100 s, about 11609977 ns. One nanosecond is left
        // for rounding to whole host time, and the error must not add up over the cycles.
        EXPECT_NEAR((k + 1) * 512 / 44100.0 * 1e9, static_cast<double>(ca.calls[k].hostTime), 1.0);
        EXPECT_EQ(512u * 8, ca.calls[k].inputBytes);
    }
    for (size_t k = 0; k < cb.calls.size(); ++k) EXPECT_EQ(256.0 * k, cb.calls[k].sampleTime);
}

// The order of calls across devices, observed from inside the procedures.
std::vector<std::pair<AudioObjectID, UInt64>> gOrder;
// Needs no client data because the order is kept in a global, which lets one procedure serve
// several devices.
OSStatus OrderProc(AudioObjectID d, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) {
    gOrder.push_back({d, now->mHostTime});
    return 0;
}

TEST_F(HalIo, CallsAcrossDevicesFollowWorldTime) {
    AudioObjectID a = AddDevice("a", 1, 0, 44100, 512);
    AudioObjectID b = AddDevice("b", 1, 0, 48000, 100);
    AudioObjectID c = AddDevice("c", 1, 0, 8000, 14);
    for (AudioObjectID d : {a, b, c}) {
        AudioDeviceIOProcID id;
        ASSERT_EQ(0, AudioDeviceCreateIOProcID(d, OrderProc, nullptr, &id));
        ASSERT_EQ(0, AudioDeviceStart(d, id));
    }
    // The global outlives the test, so entries from an earlier run are dropped.
    gOrder.clear();
    // Periods of about 11.6, 2.08 and 1.75 ms give 2, 14 and 17 calls in 30 ms. That is 33, enough
    // for the devices to interleave many times.
    ASSERT_EQ(0, SimWorldAdvance(30000000));
    ASSERT_GT(gOrder.size(), 20u);
    // Equal times are allowed, since two devices may be due at the same moment.
    for (size_t i = 1; i < gOrder.size(); ++i) EXPECT_LE(gOrder[i - 1].second, gOrder[i].second);

    // AdvanceCycles runs exactly the next cycles of one device.
    size_t before = std::count_if(gOrder.begin(), gOrder.end(), [&](auto& x) { return x.first == a; });
    // The other devices go on running in the meantime, so the calls are counted for this device
    // alone.
    ASSERT_EQ(0, SimWorldAdvanceCycles(a, 3));
    size_t after = std::count_if(gOrder.begin(), gOrder.end(), [&](auto& x) { return x.first == a; });
    EXPECT_EQ(before + 3, after);
    EXPECT_EQ(a, gOrder.back().first);
    // Time stops at the third cycle itself and doesn't run on to the next device's.
    EXPECT_EQ(gOrder.back().second, SimWorldNow());
}

TEST_F(HalIo, SampleTimeStartsAtZeroAdvancesAndRestarts) {
    AudioObjectID d = AddDevice("d", 1, 0);
    Client c;
    c.Attach(d);
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 3));
    // Moves the sample clock backwards; the following cycle counts on from there, giving 100 and
    // then 612.
    ASSERT_EQ(0, SimWorldSetNextSampleTime(d, 100));
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 2));
    ASSERT_EQ(0, AudioDeviceStop(d, c.id));
    EXPECT_EQ(kAudioHardwareNotRunningError, SimWorldAdvanceCycles(d, 1));
    ASSERT_EQ(0, AudioDeviceStart(d, c.id));
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 1));
    std::vector<Float64> times;
    for (const Call& k : c.calls) times.push_back(k.sampleTime);
    // Three cycles from zero, two after the jump to 100, and one after the restart, which begins
    // at 0 again and not at 1124.
    EXPECT_EQ((std::vector<Float64>{0, 512, 1024, 100, 612, 0}), times);

    // A clock that runs fast: cycles come more often in world time.
    AudioObjectID fast = AddDevice("fast", 1, 0);
    ASSERT_EQ(0, SimWorldSetClockFactor(fast, 1.01));
    Client cf;
    cf.Attach(fast);
    Client slow;
    AudioObjectID normal = AddDevice("normal", 1, 0);
    slow.Attach(normal);
    // Both devices started at the same world time. In 2 s the normal clock fills 172.3 buffers and
    // the fast one 173.99, so 172 and 173 calls are due.
    ASSERT_EQ(0, SimWorldAdvance(2000000000ull));
    EXPECT_EQ(static_cast<size_t>(2.0 * 44100 / 512), slow.calls.size());
    EXPECT_EQ(static_cast<size_t>(2.0 * 44100 * 1.01 / 512), cf.calls.size());
    EXPECT_EQ(1.01, cf.calls.back().rateScalar);
    EXPECT_EQ(1.0, slow.calls.back().rateScalar);
    // The sample time still counts the device's own frames.
    EXPECT_EQ(512.0 * (cf.calls.size() - 1), cf.calls.back().sampleTime);
}

TEST_F(HalIo, LoopbackReturnsWhatWasPlayedOneCycleLater) {
    SimDeviceConfig cfg = SimDeviceConfigMake("loop", 2, 2);
    cfg.loopback = 1;
    AudioObjectID d = SimWorldAddDevice(&cfg);
    float heard = 0.01f;
    SimSignal in = ConstantSignal(&heard);
    ASSERT_EQ(0, SimWorldSetInputSignal(d, &in));
    Client c;
    c.value = 0.5f;
    c.channelStep = 0.25f;   // channel 0 plays 0.5, channel 1 plays 0.75
    c.Attach(d);
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 3));
    ASSERT_EQ(3u, c.inputs.size());
    // The first cycle gets its input before the client has played, so only the device's own signal
    // is there.
    for (float v : c.inputs[0]) EXPECT_FLOAT_EQ(0.01f, v);   // nothing played yet
    for (size_t k = 1; k < 3; ++k) {
        const std::vector<float>& in = c.inputs[k];
        ASSERT_EQ(1024u, in.size());
        for (size_t f = 0; f < 512; ++f) {
            // What is heard and what was played are added: 0.01 + 0.5 on the left and 0.01 + 0.75
            // on the right.
            EXPECT_FLOAT_EQ(0.51f, in[2 * f]);
            EXPECT_FLOAT_EQ(0.76f, in[2 * f + 1]);
        }
    }
}

TEST_F(HalIo, MutedLoopbackReturnsOnlyWhatItHears) {
    SimDeviceConfig cfg = SimDeviceConfigMake("loop", 2, 2);
    cfg.loopback = 1;
    cfg.hasOutputMute = 1;
    cfg.hasInputMute = 1;
    cfg.muteSettable = 1;
    cfg.outputMute = 1;
    AudioObjectID d = SimWorldAddDevice(&cfg);
    // This and the played 0.5 have exact binary forms, as has their sum, so the checks can ask for
    // equality.
    float heard = 0.125f;
    SimSignal in = ConstantSignal(&heard);
    ASSERT_EQ(0, SimWorldSetInputSignal(d, &in));
    Client c;
    c.value = 0.5f;
    c.Attach(d);
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 2));
    for (float v : c.inputs[1]) ASSERT_EQ(0.125f, v);   // the output mute: nothing comes back
    // Mutes are changed between cycles and take effect from the next one. With the output open
    // again, cycle 2 plays 0.5 that cycle 3 would hear if the input were not muted.
    ASSERT_EQ(0, SetValue(d, Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput), 0u));
    ASSERT_EQ(0, SetValue(d, Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput), 1u));
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 2));
    for (float v : c.inputs[3]) ASSERT_EQ(0.0f, v);     // the input mute: nothing at all
    ASSERT_EQ(0, SetValue(d, Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput), 0u));
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 1));
    // 0.125 + 0.5: the input mute silenced what came in during cycle 3 but not what the device
    // played then.
    for (float v : c.inputs[4]) ASSERT_EQ(0.625f, v);
}

TEST_F(HalIo, SystemSignalFollowsTheDefaultOutputAndContinues) {
    AudioObjectID a = AddDevice("a", 0, 1);
    AudioObjectID b = AddDevice("b", 0, 1);
    // The first output device added is the default, which the rest of the test builds on.
    ASSERT_EQ(a, DefaultOutput());
    SimSignal ramp = RampSignal();
    ASSERT_EQ(0, SimWorldSetSystemSignal(&ramp));
    Client ca, cb;
    ca.Attach(a);
    cb.Attach(b);
    ASSERT_EQ(0, SimWorldCaptureOutput(a, 4096));
    ASSERT_EQ(0, SimWorldCaptureOutput(b, 4096));
    ASSERT_EQ(0, SimWorldAdvanceCycles(a, 2));
    // The switch falls between two cycles due at the same time: a has run its second and b has
    // not.
    ASSERT_EQ(0, SetValue(kAudioObjectSystemObject, Addr(kAudioHardwarePropertyDefaultOutputDevice), b));
    ASSERT_EQ(0, SimWorldAdvanceCycles(b, 2));
    // Four cycles took from the signal, two on each device. The other two ran on a device that was
    // not the default and took nothing.
    EXPECT_EQ(4u * 512, SimWorldSystemFramesPlayed());

    // Equal due times run in device-list order, so the cycles went: a, b,
    // a (switch) b, a, b. Only the default output of the moment pulled the
    // signal, and b went on where a had stopped.
    std::vector<float> outA(4096), outB(4096);
    Float64 firstA = -1, firstB = -1;
    // Room for 4096 frames was given, so the count read back is what was really played: three
    // cycles.
    ASSERT_EQ(3u * 512, SimWorldReadOutput(a, outA.data(), 4096, &firstA));
    ASSERT_EQ(3u * 512, SimWorldReadOutput(b, outB.data(), 4096, &firstB));
    EXPECT_EQ(0.0, firstA);
    EXPECT_EQ(0.0, firstB);
    for (int f = 0; f < 1024; ++f) ASSERT_EQ(static_cast<float>(f), outA[f]) << f;
    for (int f = 1024; f < 1536; ++f) ASSERT_EQ(0.0f, outA[f]) << f;
    for (int f = 0; f < 512; ++f) ASSERT_EQ(0.0f, outB[f]) << f;
    // b's first 512 frames came before the switch and are silent. Its frame 512 holds 1024, the
    // value after the last one a played.
    for (int f = 512; f < 1536; ++f) ASSERT_EQ(static_cast<float>(512 + f), outB[f]) << f;
}

TEST_F(HalIo, FinalOutputIsSystemSignalPlusEveryProcedure) {
    AudioObjectID d = AddDevice("out", 0, 2);
    float system = 0.25f;
    SimSignal s = ConstantSignal(&system);
    ASSERT_EQ(0, SimWorldSetSystemSignal(&s));
    Client one, two;
    one.value = 0.5f;
    two.value = 0.125f;
    two.channelStep = 0.0625f;
    one.Attach(d);
    // Proc expects a zeroed buffer on each call, so the second client must not find the samples of
    // the first; the mixing is done outside the procedures.
    two.Attach(d);
    // Fewer than the 1536 frames of three cycles, so the capture has to end inside the second
    // cycle and keep the frames from the start.
    ASSERT_EQ(0, SimWorldCaptureOutput(d, 1000));
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 3));
    std::vector<float> out(2000);
    Float64 first = -1;
    EXPECT_EQ(1000u, SimWorldReadOutput(d, out.data(), 1000, &first));
    EXPECT_EQ(0.0, first);
    for (int f = 0; f < 1000; ++f) {
        // 0.25 from the system, 0.5 and 0.125 from the clients. The right channel adds the second
        // client's step of 0.0625.
        EXPECT_FLOAT_EQ(0.875f, out[2 * f]);
        EXPECT_FLOAT_EQ(0.9375f, out[2 * f + 1]);
    }
    // Muted, it plays nothing.
    SimDeviceConfig cfg = SimDeviceConfigMake("muted", 0, 2);
    cfg.hasOutputMute = 1;
    cfg.outputMute = 1;
    AudioObjectID m = SimWorldAddDevice(&cfg);
    Client three;
    three.value = 1;
    three.Attach(m);
    ASSERT_EQ(0, SimWorldCaptureOutput(m, 512));
    ASSERT_EQ(0, SimWorldAdvanceCycles(m, 1));
    // Filled with ones, so the zeros found below must have been written by the read.
    std::vector<float> silent(1024, 1.0f);
    EXPECT_EQ(512u, SimWorldReadOutput(m, silent.data(), 512, &first));
    for (float v : silent) EXPECT_EQ(0.0f, v);
}

TEST_F(HalIo, StopAndDestroyEndTheCallsAtOnce) {
    AudioObjectID d = AddDevice("d", 1, 2);
    Client c;
    c.stopAfter = 2;
    c.Attach(d);
    // Time for 17 cycles, so a stop that came late would show as more than two calls.
    ASSERT_EQ(0, SimWorldAdvance(200000000));
    EXPECT_EQ(2u, c.calls.size());   // stopped itself: no call after

    // The procedure itself names its first registration.
    ASSERT_EQ(0, AudioDeviceStart(d, &Client::Proc));
    c.stopAfter = -1;
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 1));
    EXPECT_EQ(3u, c.calls.size());
    ASSERT_EQ(0, AudioDeviceStop(d, &Client::Proc));
    EXPECT_EQ(kAudioHardwareNotRunningError, SimWorldAdvanceCycles(d, 1));

    // Two registrations of one procedure get distinct ids.
    Client other;
    // Registered but not started, so the start below is the first one for this id.
    other.Attach(d, false);
    EXPECT_NE(c.id, other.id);
    ASSERT_EQ(0, AudioDeviceStart(d, other.id));
    // Destroyed while started, without a stop before it. With c stopped as well, nothing on the
    // device is left to run.
    ASSERT_EQ(0, AudioDeviceDestroyIOProcID(d, other.id));
    EXPECT_EQ(kAudioHardwareNotRunningError, SimWorldAdvanceCycles(d, 1));
    EXPECT_TRUE(other.calls.empty());
    // A destroyed id is dead for good: it can be neither started nor destroyed a second time.
    EXPECT_NE(0, AudioDeviceStart(d, other.id));
    EXPECT_NE(0, AudioDeviceDestroyIOProcID(d, other.id));

    // Unplugged: no more calls, and the calls on the device fail.
    ASSERT_EQ(0, AudioDeviceStart(d, c.id));
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 1));
    ASSERT_EQ(0, SimWorldRemoveDevice(d));
    // Time still moves without the device, and the advance itself reports no error.
    ASSERT_EQ(0, SimWorldAdvance(100000000));
    // Two calls before the self-stop, one after the start by procedure and one just before the
    // removal.
    EXPECT_EQ(4u, c.calls.size());
    EXPECT_EQ(kAudioHardwareBadObjectError, AudioDeviceStop(d, c.id));
    EXPECT_EQ(kAudioHardwareBadObjectError, AudioDeviceDestroyIOProcID(d, c.id));
}

TEST_F(HalIo, ShortInputAndOutputLayouts) {
    AudioObjectID d = AddDevice("d", 2, 2, 44100, 256);
    Client c;
    c.value = 1;
    c.channelStep = 1;   // channel 0 plays 1, channel 1 plays 2
    c.Attach(d);
    // The next two cycles deliver 100 frames instead of 256, and the third is whole again.
    ASSERT_EQ(0, SimWorldSetShortInput(d, 100, 2));
    ASSERT_EQ(0, SimWorldAdvanceCycles(d, 3));
    EXPECT_EQ(100u * 8, c.calls[0].inputBytes);
    EXPECT_EQ(100u * 8, c.calls[1].inputBytes);
    EXPECT_EQ(256u * 8, c.calls[2].inputBytes);
    EXPECT_EQ(512.0, c.calls[2].sampleTime);   // still one buffer a cycle

    // buffers and bytes describe what the procedure is handed, bytes being the size of the first
    // buffer. 100 extra frames make 356 frames of 8 bytes, while mono buffers have 4 bytes a
    // frame.
    struct Case {
        SimOutputLayout layout;
        UInt32 extra, buffers, bytes;
    } cases[] = {{kSimOutputMonoBuffers, 0, 2, 256 * 4},
                 {kSimOutputLongBuffers, 100, 1, 356 * 8},
                 {kSimOutputInterleaved, 0, 1, 256 * 8}};
    for (const Case& k : cases) {
        ASSERT_EQ(0, SimWorldSetOutputLayout(d, k.layout, k.extra));
        // Set again for each layout, so that each read starts with the cycle run under that
        // layout.
        ASSERT_EQ(0, SimWorldCaptureOutput(d, 256));
        ASSERT_EQ(0, SimWorldAdvanceCycles(d, 1));
        EXPECT_EQ(k.buffers, c.calls.back().outputBuffers);
        EXPECT_EQ(k.bytes, c.calls.back().outputBytes);
        std::vector<float> out(512);
        Float64 first;
        ASSERT_EQ(256u, SimWorldReadOutput(d, out.data(), 256, &first));
        for (int f = 0; f < 256; ++f) {
            // The client writes by channel number, so the device must play the same interleaved
            // frames whichever layout was handed over.
            EXPECT_EQ(1.0f, out[2 * f]);
            EXPECT_EQ(2.0f, out[2 * f + 1]);
        }
    }
}

// Sample value: frame and channel (counted across the streams) in one number.
void FrameAndChannel(void*, UInt64 frameIndex, Float64, UInt32 channels, UInt32 frames, float* out) {
    // Frame 3 on channel 1 gives 49. The factor 16 keeps values apart for up to 16 channels, and
    // over three cycles they stay far below the point where a float loses whole numbers.
    for (UInt32 f = 0; f < frames; ++f)
        for (UInt32 c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>((frameIndex + f) * 16 + c);
}

// Rebuilds the value FrameAndChannel gave each sample and counts the mismatches, so a shifted
// stream ends in one failed check and not in thousands. It works the frame number out from its own
// cycles at 256 frames each, so it fits only that buffer size and a signal begun at frame 0.
struct StreamCheck {
    UInt32 cycles = 0;
    UInt32 wrong = 0;
    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*, void* client) {
        StreamCheck* self = static_cast<StreamCheck*>(client);
        UInt32 channel = 0;
        for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
            const float* p = static_cast<const float*>(in->mBuffers[b].mData);
            const UInt32 ch = in->mBuffers[b].mNumberChannels;
            for (UInt32 f = 0; f < in->mBuffers[b].mDataByteSize / (4 * ch); ++f)
                for (UInt32 k = 0; k < ch; ++k)
                    if (p[f * ch + k] != static_cast<float>((self->cycles * 256 + f) * 16 + channel + k)) ++self->wrong;
            // The next stream's channels follow on: with two streams of two channels, the second
            // buffer must hold channels 2 and 3.
            channel += ch;
        }
        // Raised last, because the comparison above needs the number of cycles before this one.
        ++self->cycles;
        return 0;
    }
};

// Each input stream gets its own channels of what the device hears, frame
// for frame, whether there is one stream or several.
TEST_F(HalIo, InputStreamsCarryTheirChannels) {
    struct Case {
        UInt32 streams, channels;
    } cases[] = {{1, 2}, {2, 2}, {3, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.streams << " x " << k.channels);
        // Drops the device of the round before. Its registration was never destroyed and still
        // names a StreamCheck that has since gone out of scope.
        SimWorldReset();
        SimDeviceConfig config = SimDeviceConfigMake("in", k.channels, 0);
        config.inputStreams = k.streams;
        config.bufferFrames = 256;
        const AudioObjectID d = SimWorldAddDevice(&config);
        SimSignal signal = {};
        signal.kind = kSimSignalProcedure;
        signal.proc = FrameAndChannel;
        ASSERT_EQ(0, SimWorldSetInputSignal(d, &signal));
        StreamCheck check;
        AudioDeviceIOProcID id = nullptr;
        ASSERT_EQ(0, AudioDeviceCreateIOProcID(d, &StreamCheck::Proc, &check, &id));
        ASSERT_EQ(0, AudioDeviceStart(d, id));
        ASSERT_EQ(0, SimWorldAdvanceCycles(d, 3));
        // Without this, a procedure that was never called would pass with no wrong samples.
        EXPECT_EQ(3u, check.cycles);
        EXPECT_EQ(0u, check.wrong);
    }
}

TEST_F(HalIo, ModeRulesAndBadArguments) {
    AudioObjectID d = AddDevice("d", 1, 0);
    EXPECT_EQ(kAudioHardwareBadDeviceError, SimWorldAdvanceCycles(9999, 1));
    // The device exists but nothing is started on it, which gives another error than the unknown
    // device above.
    EXPECT_EQ(kAudioHardwareNotRunningError, SimWorldAdvanceCycles(d, 1));
    EXPECT_NE(0, AudioDeviceCreateIOProcID(d, nullptr, nullptr, nullptr));
    AudioDeviceIOProcID id;
    EXPECT_EQ(kAudioHardwareBadObjectError, AudioDeviceCreateIOProcID(9999, &Client::Proc, nullptr, &id));
    ASSERT_EQ(0, SimWorldSetRealTime(1, 50.0));
    EXPECT_EQ(1, SimWorldIsRealTime());
    // In real-time mode time can't be stepped by hand, so both ways of advancing are refused.
    EXPECT_EQ(kAudioHardwareIllegalOperationError, SimWorldAdvance(1000));
    EXPECT_EQ(kAudioHardwareIllegalOperationError, SimWorldAdvanceCycles(d, 1));
    ASSERT_EQ(0, SimWorldSetRealTime(0, 0));
    EXPECT_EQ(0, SimWorldIsRealTime());
    // Stepping works again once the mode is switched back, even with no procedure running.
    EXPECT_EQ(0, SimWorldAdvance(1000));
}

}  // namespace
