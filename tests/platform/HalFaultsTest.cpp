// The fault table and the hardware layer's fault points.
#include <gtest/gtest.h>

#include "platform/HalTestUtil.h"

namespace {

// Plants faults in the simulated audio hardware, makes the calls they match and checks the status,
// the hit count and the state left behind. A test builds a SimFault with Fault, hands it to
// SimWorldAddFault and keeps the handle to count hits or remove it. Hardware calls meet the faults
// by themselves, while other services ask through SimWorldCheckFault. The fault table belongs to
// the simulated world, which the fixture resets before and after each test.
const OSStatus kBoom = 0x626F6F6D;  // 'boom'

// Two devices of the same shape, so that a fault set on one can be shown to leave the other alone.
class HalFaults : public ::testing::Test {
protected:
    void SetUp() override {
        SimWorldReset();
        mDevice = AddDevice("d", 2, 2);
        mOther = AddDevice("other", 2, 2);
    }
    void TearDown() override { SimWorldReset(); }
    AudioObjectID mDevice = 0;
    AudioObjectID mOther = 0;
};

// With the defaults a fault matches any selector and scope, skips no call and, despite a count of
// 0, does fire.
SimFault Fault(SimFaultPoint point, AudioObjectID object, UInt32 selector = kSimAnySelector,
               UInt32 scope = kSimAnyScope, UInt32 skip = 0, UInt32 count = 0) {
    SimFault f = {point, object, selector, scope, kBoom, skip, count};
    return f;
}

// Counts its calls in the int that was registered as its data. Tests wait for the world to be idle
// before they read the counter.
OSStatus NoListener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
    ++*static_cast<int*>(data);
    return 0;
}

OSStatus NoIO(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
              AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

// Each hardware fault point: the call answers the fault's status, and the
// world is as it was before the call.
TEST_F(HalFaults, EveryHardwarePointFailsAndChangesNothing) {
    AudioObjectPropertyAddress fsiz = Addr(kAudioDevicePropertyBufferFrameSize);
    AudioObjectPropertyAddress nsrt = Addr(kAudioDevicePropertyNominalSampleRate);
    // after runs while the fault is still in place, so it must check the state by a call the fault
    // doesn't match. The set row, for example, reads the size back through the get point.
    struct Case {
        const char* what;
        SimFault fault;
        std::function<OSStatus()> call;
        std::function<void()> after;
    };
    int calls = 0;
    // The rows share one device, and each call is made again without its fault. A later row
    // therefore can't count on the buffer size still being 512.
    std::vector<Case> cases = {
        {"get", Fault(kSimFaultPropertyGet, mDevice, kAudioDevicePropertyBufferFrameSize),
         [&] { UInt32 v = 7; OSStatus s = GetValue(mDevice, fsiz, &v); if (s) { EXPECT_EQ(7u, v); } return s; }, [] {}},
        {"set", Fault(kSimFaultPropertySet, mDevice, kAudioDevicePropertyBufferFrameSize),
         [&] { return SetValue(mDevice, fsiz, 256u); },
         [&] { UInt32 v = 0; GetValue(mDevice, fsiz, &v); EXPECT_EQ(512u, v); }},
        {"size", Fault(kSimFaultPropertySize, mDevice, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
         [&] {
             AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
             UInt32 size = 0;
             return AudioObjectGetPropertyDataSize(mDevice, &a, 0, nullptr, &size);
         },
         [] {}},
        {"settable", Fault(kSimFaultPropertySettable, mDevice),
         [&] { Boolean b = 0; return AudioObjectIsPropertySettable(mDevice, &fsiz, &b); }, [] {}},
        {"add listener", Fault(kSimFaultAddListener, mDevice, kAudioDevicePropertyBufferFrameSize),
         [&] { return AudioObjectAddPropertyListener(mDevice, &fsiz, NoListener, &calls); },
         [&] {
             // Raised by hand and waited for, so a listener registered in spite of the error would
             // have been counted by now.
             SimWorldNotify(mDevice, 1, &fsiz);
             SimWorldWaitIdle();
             EXPECT_EQ(0, calls);   // not registered
         }},
        {"rate refused", Fault(kSimFaultRateRefused, mDevice),
         [&] { return SetValue(mDevice, nsrt, 48000.0); },
         [&] { Float64 r = 0; GetValue(mDevice, nsrt, &r); EXPECT_EQ(44100.0, r); }},
        {"create io proc", Fault(kSimFaultCreateIOProc, mDevice),
         [&] { AudioDeviceIOProcID id = nullptr; return AudioDeviceCreateIOProcID(mDevice, NoIO, nullptr, &id); },
         [&] { EXPECT_NE(0, AudioDeviceStart(mDevice, NoIO)); }},
    };
    for (Case& k : cases) {
        int h = SimWorldAddFault(&k.fault);
        ASSERT_GT(h, 0);
        EXPECT_EQ(kBoom, k.call()) << k.what;
        k.after();
        // Exactly one hit also proves that the checks in after did not run into the fault
        // themselves.
        EXPECT_EQ(1u, SimWorldFaultHits(h)) << k.what;
        SimWorldRemoveFault(h);
        // Only the fault's own status has to be gone; what else the call answers is not checked
        // here.
        EXPECT_NE(kBoom, k.call()) << k.what << " after removal";
        // The count can still be read through the handle after removal, and the second call did
        // not add to it.
        EXPECT_EQ(1u, SimWorldFaultHits(h)) << k.what;
    }
}

TEST_F(HalFaults, StartAndRemoveListenerFailuresLeaveThingsRunning) {
    AudioDeviceIOProcID id;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(mDevice, NoIO, nullptr, &id));
    SimFault start = Fault(kSimFaultStartIOProc, mDevice);
    int h = SimWorldAddFault(&start);
    EXPECT_EQ(kBoom, AudioDeviceStart(mDevice, id));
    // The refused start left no procedure running on the device, so there is no cycle to advance.
    EXPECT_EQ(kAudioHardwareNotRunningError, SimWorldAdvanceCycles(mDevice, 1));
    SimWorldRemoveFault(h);
    ASSERT_EQ(0, AudioDeviceStart(mDevice, id));
    // The id from before the fault still works: a failed start doesn't use up the registration.
    EXPECT_EQ(0, SimWorldAdvanceCycles(mDevice, 1));

    int calls = 0;
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(0, AudioObjectAddPropertyListener(mDevice, &a, NoListener, &calls));
    SimFault remove = Fault(kSimFaultRemoveListener, mDevice);
    SimWorldAddFault(&remove);
    EXPECT_EQ(kBoom, AudioObjectRemovePropertyListener(mDevice, &a, NoListener, &calls));
    SimWorldNotify(mDevice, 1, &a);
    SimWorldWaitIdle();
    EXPECT_EQ(1, calls);   // still registered
    SimWorldClearFaults();
    // Succeeds only because the failed removal kept the registration, and shows that clearing the
    // table ends a fault whose handle was not kept.
    EXPECT_EQ(0, AudioObjectRemovePropertyListener(mDevice, &a, NoListener, &calls));
}

TEST_F(HalFaults, MatchingSkipCountAndOrder) {
    // skip 2, count 3: calls 3 to 5 fail.
    SimFault f = Fault(kSimFaultPropertyGet, mDevice, kAudioDevicePropertyBufferFrameSize,
                       kAudioObjectPropertyScopeOutput, 2, 3);
    int h = SimWorldAddFault(&f);
    AudioObjectPropertyAddress out = Addr(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput);
    AudioObjectPropertyAddress in = Addr(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
    UInt32 v;
    std::vector<OSStatus> got;
    for (int i = 0; i < 7; ++i) got.push_back(GetValue(mDevice, out, &v));
    EXPECT_EQ((std::vector<OSStatus>{0, 0, kBoom, kBoom, kBoom, 0, 0}), got);
    // Hits count the calls that failed, not those that matched: seven reads matched, two were
    // skipped and two came after the fault was used up.
    EXPECT_EQ(3u, SimWorldFaultHits(h));
    // Another scope, selector or device does not match.
    EXPECT_EQ(0, GetValue(mDevice, in, &v));
    EXPECT_EQ(0, GetValue(mOther, out, &v));
    EXPECT_EQ(0, GetValue(mDevice, Addr(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput), &v));

    // The first fault added that is due answers.
    SimFault first = Fault(kSimFaultPropertyGet, kSimAnyObject);
    // A status other than kBoom, so the answer tells which of two matching faults gave it.
    first.status = 1;
    SimFault second = Fault(kSimFaultPropertyGet, mOther);
    int h1 = SimWorldAddFault(&first);
    int h2 = SimWorldAddFault(&second);
    EXPECT_EQ(1, GetValue(mOther, out, &v));
    SimWorldRemoveFault(h1);
    EXPECT_EQ(kBoom, GetValue(mOther, out, &v));
    EXPECT_EQ(1u, SimWorldFaultHits(h1));
    // One hit, not two: the first read of mOther was answered by the other fault and did not count
    // here.
    EXPECT_EQ(1u, SimWorldFaultHits(h2));

    // Points of other services are answered by SimWorldCheckFault.
    SimFault render = Fault(kSimFaultUnitRender, kSimAnyObject);
    render.count = 1;
    int hr = SimWorldAddFault(&render);
    // No device has to exist under 42, as the fault takes any object. With a count of 1 the next,
    // identical check passes.
    EXPECT_EQ(kBoom, SimWorldCheckFault(kSimFaultUnitRender, 42, 0, 0));
    EXPECT_EQ(0, SimWorldCheckFault(kSimFaultUnitRender, 42, 0, 0));
    EXPECT_EQ(1u, SimWorldFaultHits(hr));

    SimWorldClearFaults();
    // The handle had one hit before. Unlike removal, clearing the table drops the counts too.
    EXPECT_EQ(0u, SimWorldFaultHits(h2));
    EXPECT_EQ(0, GetValue(mOther, out, &v));
    // Handles of added faults are above 0, so 0 tells the caller that nothing was added.
    EXPECT_EQ(0, SimWorldAddFault(nullptr));
}

}  // namespace
