// Device and system properties of the simulated hardware layer.
#include <gtest/gtest.h>

#include <string>

#include <CoreFoundation/CoreFoundation.h>

#include "platform/HalTestUtil.h"

namespace {

// Checks what the simulated devices and the system object answer when their properties are asked
// for, sized, read and set. The tests describe a device by a SimDeviceConfig or through AddDevice,
// then use the CoreAudio property calls and compare both the status and the value read back.
// Reading back matters because a set can answer 0 and still round the value, or leave the old one
// in place when a SimFault is active. The world is shared state, so the fixture empties it before
// and after each test, and devices and faults do not leak from one test to the next.
class HalProperties : public ::testing::Test {
protected:
    void SetUp() override { SimWorldReset(); }
    void TearDown() override { SimWorldReset(); }
};

// Derives the count from the property's size alone: stream ids take 4 bytes, so 12 bytes mean
// three streams. A direction without streams still answers status 0, with size 0. A failed query
// is recorded as a test failure and returns 0.
UInt32 StreamCount(AudioObjectID d, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyStreams, scope);
    UInt32 size = 0;
    EXPECT_EQ(0, AudioObjectGetPropertyDataSize(d, &a, 0, nullptr, &size));
    return size / 4;
}

// Returns the name as UTF-8, or "<error>" when the property cannot be read. The string is built
// from the number of bytes converted, so it does not depend on a terminator; a name longer than
// 255 bytes would be cut.
std::string CFName(AudioObjectID d) {
    CFStringRef s = nullptr;
    if (GetValue(d, Addr(kAudioObjectPropertyName), &s)) return "<error>";
    char buf[256] = {};
    CFIndex used = 0;
    CFStringGetBytes(s, CFRangeMake(0, CFStringGetLength(s)), kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(buf), sizeof(buf) - 1, &used);
    // The name property hands its caller a reference, so it has to be released here.
    CFRelease(s);
    return std::string(buf, used);
}

TEST_F(HalProperties, DeviceListKeepsOrderAndRemovedDevicesFail) {
    AudioObjectID a = AddDevice("A", 1, 0);
    AudioObjectID b = AddDevice("B", 0, 2);
    // Shares its name with the device before it: names need not be unique, ids must be.
    AudioObjectID c = AddDevice("B", 2, 2);
    ASSERT_NE(0u, a);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ((std::vector<AudioObjectID>{a, b, c}), DeviceList());
    EXPECT_EQ(b, DefaultOutput());  // the first output-only device

    ASSERT_EQ(0, SimWorldRemoveDevice(b));
    EXPECT_EQ((std::vector<AudioObjectID>{a, c}), DeviceList());
    // Device c has output channels, but it has inputs as well, so it does not qualify and the
    // default falls to 0.
    EXPECT_EQ(0u, DefaultOutput());  // no output-only device left
    UInt32 alive = 0;
    EXPECT_EQ(kAudioHardwareBadObjectError, GetValue(b, Addr(kAudioDevicePropertyDeviceIsAlive), &alive));
    EXPECT_EQ(kAudioHardwareBadObjectError, SetValue(b, Addr(kAudioDevicePropertyBufferFrameSize), 256u));
    AudioObjectPropertyAddress streams = Addr(kAudioDevicePropertyStreams);
    EXPECT_FALSE(AudioObjectHasProperty(b, &streams));
    // The world's own call reports a bad device for the dead id, whereas the property calls above
    // report a bad object.
    EXPECT_EQ(kAudioHardwareBadDeviceError, SimWorldRemoveDevice(b));

    // Ids are never reused.
    AudioObjectID d = AddDevice("D", 0, 2);
    EXPECT_NE(b, d);
    EXPECT_NE(a, d);
}

TEST_F(HalProperties, StreamsPerDeviceClass) {
    struct Case {
        // Channels are counted per stream: {2, 1, 3, 2} is two mono input streams and three stereo
        // output streams.
        UInt32 inStreams, inCh, outStreams, outCh;
    } cases[] = {{1, 1, 0, 0}, {0, 0, 1, 2}, {1, 1, 1, 2}, {2, 1, 3, 2}};
    for (const Case& k : cases) {
        SimDeviceConfig cfg = SimDeviceConfigMake("dev", 0, 0);
        cfg.inputStreams = k.inStreams;
        cfg.inputChannels = k.inCh;
        cfg.outputStreams = k.outStreams;
        cfg.outputChannels = k.outCh;
        AudioObjectID d = SimWorldAddDevice(&cfg);
        ASSERT_NE(0u, d);
        EXPECT_EQ(k.inStreams, StreamCount(d, kAudioObjectPropertyScopeInput));
        EXPECT_EQ(k.outStreams, StreamCount(d, kAudioObjectPropertyScopeOutput));

        for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
            bool input = scope == kAudioObjectPropertyScopeInput;
            UInt32 streams = input ? k.inStreams : k.outStreams;
            UInt32 channels = input ? k.inCh : k.outCh;
            AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyStreamConfiguration, scope);
            UInt32 size = 0;
            ASSERT_EQ(0, AudioObjectGetPropertyDataSize(d, &a, 0, nullptr, &size));
            // AudioBufferList holds pointers, so the block is made of 8-byte words to align it.
            // The division rounds up: 20 bytes would take three words, not two.
            std::vector<UInt64> block((size + 7) / 8);
            ASSERT_EQ(0, AudioObjectGetPropertyData(d, &a, 0, nullptr, &size, block.data()));
            const AudioBufferList* list = reinterpret_cast<const AudioBufferList*>(block.data());
            // Has to stop the test on a mismatch, because the loop below indexes that many buffers
            // in the block.
            ASSERT_EQ(streams, list->mNumberBuffers);
            for (UInt32 i = 0; i < streams; ++i) {
                EXPECT_EQ(channels, list->mBuffers[i].mNumberChannels);
                // 512 frames of 4-byte samples: 2048 bytes for a mono stream, 4096 for a stereo
                // one. The property describes the layout only, so the data pointers are null.
                EXPECT_EQ(512u * 4 * channels, list->mBuffers[i].mDataByteSize);
                EXPECT_EQ(nullptr, list->mBuffers[i].mData);
            }
            // A block one byte short is refused.
            UInt32 shortSize = size - 1;
            EXPECT_EQ(kAudioHardwareBadPropertySizeError,
                      AudioObjectGetPropertyData(d, &a, 0, nullptr, &shortSize, block.data()));

            AudioObjectPropertyAddress f = Addr(kAudioDevicePropertyStreamFormat, scope);
            // The stream format exists only in a direction that has streams, unlike the stream
            // list and the configuration, which answer with zero entries.
            EXPECT_EQ(streams > 0, AudioObjectHasProperty(d, &f) != 0);
            if (streams) {
                AudioStreamBasicDescription asbd;
                ASSERT_EQ(0, GetValue(d, f, &asbd));
                EXPECT_EQ(44100.0, asbd.mSampleRate);
                EXPECT_EQ((UInt32)kAudioFormatLinearPCM, asbd.mFormatID);
                EXPECT_EQ((UInt32)kAudioFormatFlagsNativeFloatPacked, asbd.mFormatFlags);
                // A frame holds the samples of all its channels, which makes the format
                // interleaved: 8 bytes per frame for stereo.
                EXPECT_EQ(4 * channels, asbd.mBytesPerFrame);
                EXPECT_EQ(channels, asbd.mChannelsPerFrame);
                EXPECT_EQ(32u, asbd.mBitsPerChannel);
            }
        }
    }
}

TEST_F(HalProperties, NamesPresentAbsentAndCut) {
    // The letter ü is the two bytes C3 BC in UTF-8. The second escape ends before the n because n
    // is not a hex digit.
    AudioObjectID named = AddDevice("Gr\xC3\xBCn Box", 1, 0);
    AudioObjectID anon = AddDevice(nullptr, 1, 0);
    AudioObjectID twin = AddDevice("Gr\xC3\xBCn Box", 1, 0);
    // The byte FF cannot occur in UTF-8, so the device is refused and the id is 0. A null name, as
    // for anon, is accepted and leaves the device without name properties.
    EXPECT_EQ(0u, AddDevice("bad \xFF", 1, 0));
    EXPECT_EQ("Gr\xC3\xBCn Box", CFName(named));
    EXPECT_EQ("Gr\xC3\xBCn Box", CFName(twin));

    AudioObjectPropertyAddress lnam = Addr(kAudioObjectPropertyName);
    EXPECT_FALSE(AudioObjectHasProperty(anon, &lnam));
    CFStringRef s = nullptr;
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, GetValue(anon, lnam, &s));

    AudioObjectPropertyAddress name = Addr(kAudioDevicePropertyDeviceName);
    char buf[32];
    UInt32 size = sizeof(buf);
    ASSERT_EQ(0, AudioObjectGetPropertyData(named, &name, 0, nullptr, &size, buf));
    EXPECT_STREQ("Gr\xC3\xBCn Box", buf);
    // The returned size counts the terminator: nine bytes of name, since ü takes two, and one zero
    // byte make 10.
    EXPECT_EQ(strlen(buf) + 1, size);
    // Room for three bytes and the terminator. The cut goes by bytes, not characters, so it splits
    // the ü and leaves G, r and C3. The buffer is filled with x first, so that a missing
    // terminator would show up in the comparison.
    size = 4;
    memset(buf, 'x', sizeof(buf));
    ASSERT_EQ(0, AudioObjectGetPropertyData(named, &name, 0, nullptr, &size, buf));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(std::string("Gr\xC3"), std::string(buf));
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, AudioObjectGetPropertyData(anon, &name, 0, nullptr, &size, buf));
}

TEST_F(HalProperties, BufferSizeRoundsAndClamps) {
    SimDeviceConfig cfg = SimDeviceConfigMake("q", 0, 2);
    cfg.bufferFrameQuantum = 64;
    AudioObjectID q = SimWorldAddDevice(&cfg);
    AudioObjectID any = AddDevice("any", 0, 2);
    struct Case {
        AudioObjectID device;
        UInt32 asked, taken;
    } cases[] = {{q, 100, 128},  {q, 128, 128},    {q, 1, 64},        {q, 5000, 4096},
                 {any, 100, 100}, {any, 3, 14}, {any, 9999, 4096}, {any, 4096, 4096}};
    for (const Case& k : cases) {
        AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput);
        ASSERT_EQ(0, SetValue(k.device, a, k.asked));
        UInt32 got = 0;
        ASSERT_EQ(0, GetValue(k.device, a, &got));
        EXPECT_EQ(k.taken, got) << "asked " << k.asked;
    }
    // Two bytes where the property takes a four-byte UInt32. The size is checked, and the value is
    // not widened.
    UInt16 tooSmall = 256;
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyBufferFrameSize);
    EXPECT_EQ(kAudioHardwareBadPropertySizeError, AudioObjectSetPropertyData(any, &a, 0, nullptr, 2, &tooSmall));
}

TEST_F(HalProperties, RateChangesThroughRateAndFormatOrIsRefused) {
    SimDeviceConfig fixed = SimDeviceConfigMake("fixed", 2, 2);
    fixed.rateSettable = 0;
    AudioObjectID f = SimWorldAddDevice(&fixed);
    AudioObjectID d = AddDevice("free", 2, 2);
    AudioObjectPropertyAddress nsrt = Addr(kAudioDevicePropertyNominalSampleRate);
    AudioObjectPropertyAddress sfmt = Addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);

    Boolean settable = 1;
    ASSERT_EQ(0, AudioObjectIsPropertySettable(f, &nsrt, &settable));
    EXPECT_FALSE(settable);
    EXPECT_NE(0, SetValue(f, nsrt, 48000.0));

    ASSERT_EQ(0, SetValue(d, nsrt, 48000.0));
    Float64 rate = 0;
    ASSERT_EQ(0, GetValue(d, nsrt, &rate));
    EXPECT_EQ(48000.0, rate);

    // Through the stream format: the rate of both directions follows.
    AudioStreamBasicDescription asbd;
    // Starts from the device's own format so that the rate is the only field that differs when it
    // is set. The device has two channels, which is why 7 is refused further down.
    ASSERT_EQ(0, GetValue(d, sfmt, &asbd));
    asbd.mSampleRate = 96000.0;
    ASSERT_EQ(0, SetValue(d, sfmt, asbd));
    AudioStreamBasicDescription out;
    ASSERT_EQ(0, GetValue(d, Addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput), &out));
    EXPECT_EQ(96000.0, out.mSampleRate);
    // Another sample layout is not taken.
    asbd.mChannelsPerFrame = 7;
    EXPECT_EQ(kAudioDeviceUnsupportedFormatError, SetValue(d, sfmt, asbd));

    // A refused rate keeps the device's rate; status 0 answers success.
    SimFault refuse = {kSimFaultRateRefused, d, kSimAnySelector, kSimAnyScope, 0, 0, 0};
    int h = SimWorldAddFault(&refuse);
    EXPECT_EQ(0, SetValue(d, nsrt, 44100.0));
    ASSERT_EQ(0, GetValue(d, nsrt, &rate));
    // Still the 96000 set through the format, although the call answered 0. Code that sets a rate
    // has to read it back to know whether it was taken.
    EXPECT_EQ(96000.0, rate);
    EXPECT_EQ(1u, SimWorldFaultHits(h));
}

TEST_F(HalProperties, MuteAndDataSource) {
    SimDeviceConfig cfg = SimDeviceConfigMake("Out", 2, 2);
    cfg.hasOutputMute = 1;
    cfg.muteSettable = 1;
    cfg.outputMute = 1;
    cfg.hasDataSource = 1;
    AudioObjectID d = SimWorldAddDevice(&cfg);
    AudioObjectPropertyAddress outMute = Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
    AudioObjectPropertyAddress inMute = Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeInput);
    EXPECT_TRUE(AudioObjectHasProperty(d, &outMute));
    // The device does have input channels; the mute was configured for the output only, and the
    // scopes are kept apart.
    EXPECT_FALSE(AudioObjectHasProperty(d, &inMute));
    UInt32 v = 0;
    ASSERT_EQ(0, GetValue(d, outMute, &v));
    EXPECT_EQ(1u, v);
    ASSERT_EQ(0, SetValue(d, outMute, 0u));
    ASSERT_EQ(0, GetValue(d, outMute, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, GetValue(d, inMute, &v));

    AudioObjectPropertyAddress src = Addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
    AudioObjectPropertyAddress srcs = Addr(kAudioDevicePropertyDataSources, kAudioObjectPropertyScopeOutput);
    UInt32 ids[4] = {};
    UInt32 size = sizeof(ids);
    ASSERT_EQ(0, AudioObjectGetPropertyData(d, &srcs, 0, nullptr, &size, ids));
    // The buffer has room for four ids, and the returned size says how many were written: 8 bytes
    // are two ids.
    ASSERT_EQ(8u, size);
    EXPECT_EQ((UInt32)kSimDataSourceInternalSpeaker, ids[0]);
    EXPECT_EQ((UInt32)kSimDataSourceHeadphones, ids[1]);
    ASSERT_EQ(0, SetValue(d, src, (UInt32)kSimDataSourceHeadphones));
    ASSERT_EQ(0, GetValue(d, src, &v));
    EXPECT_EQ((UInt32)kSimDataSourceHeadphones, v);
    // Not one of the two ids in the list, so it is refused.
    EXPECT_NE(0, SetValue(d, src, 0x12345678u));
    // Changes the source from the world's side instead of through the property. Reading the
    // property must show the new source all the same.
    ASSERT_EQ(0, SimWorldSetDataSource(d, kSimDataSourceInternalSpeaker));
    ASSERT_EQ(0, GetValue(d, src, &v));
    EXPECT_EQ((UInt32)kSimDataSourceInternalSpeaker, v);

    // A mute that is not settable stays as it is.
    SimDeviceConfig stuck = cfg;
    stuck.muteSettable = 0;
    AudioObjectID s = SimWorldAddDevice(&stuck);
    Boolean settable = 1;
    ASSERT_EQ(0, AudioObjectIsPropertySettable(s, &outMute, &settable));
    EXPECT_FALSE(settable);
    EXPECT_NE(0, SetValue(s, outMute, 0u));
    ASSERT_EQ(0, GetValue(s, outMute, &v));
    EXPECT_EQ(1u, v);
}

TEST_F(HalProperties, DefaultOutputSetsReadsBackAndRefusesInputs) {
    AudioObjectID mic = AddDevice("mic", 1, 0);
    AudioObjectID spk = AddDevice("spk", 0, 2);
    AudioObjectID loop = AddDevice("loop", 2, 2);
    AudioObjectPropertyAddress dOut = Addr(kAudioHardwarePropertyDefaultOutputDevice);
    EXPECT_EQ(spk, DefaultOutput());
    // A device that also has inputs can be chosen explicitly. Being output-only matters only when
    // the world picks the default by itself.
    ASSERT_EQ(0, SetValue(kAudioObjectSystemObject, dOut, loop));
    EXPECT_EQ(loop, DefaultOutput());
    // Neither a device without outputs nor an unknown id is accepted, and a refusal leaves the
    // current default in place.
    EXPECT_NE(0, SetValue(kAudioObjectSystemObject, dOut, mic));
    EXPECT_NE(0, SetValue(kAudioObjectSystemObject, dOut, (AudioObjectID)9999));
    EXPECT_EQ(loop, DefaultOutput());

    SimFault stuck = {kSimFaultDefaultOutputStuck, kSimAnyObject, kSimAnySelector, kSimAnyScope, 0, 0, 0};
    SimWorldAddFault(&stuck);
    // Under this fault the set answers 0 and the default stays at loop, so the status alone does
    // not prove the change.
    EXPECT_EQ(0, SetValue(kAudioObjectSystemObject, dOut, spk));
    EXPECT_EQ(loop, DefaultOutput());
    SimWorldClearFaults();

    // Unplugging the default output moves it to the first output-only device.
    ASSERT_EQ(0, SimWorldRemoveDevice(loop));
    EXPECT_EQ(spk, DefaultOutput());
}

TEST_F(HalProperties, MissingPropertiesAndBadArguments) {
    AudioObjectID d = AddDevice("d", 1, 0);
    // A selector the device does not have. The four calls that follow must agree on the
    // unknown-property status, and asking whether it exists is answered with false.
    AudioObjectPropertyAddress odd = Addr(0x6F646421);
    EXPECT_FALSE(AudioObjectHasProperty(d, &odd));
    UInt32 v = 0, size = 4;
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, AudioObjectGetPropertyData(d, &odd, 0, nullptr, &size, &v));
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, AudioObjectGetPropertyDataSize(d, &odd, 0, nullptr, &size));
    Boolean b;
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, AudioObjectIsPropertySettable(d, &odd, &b));
    EXPECT_EQ(kAudioHardwareUnknownPropertyError, AudioObjectSetPropertyData(d, &odd, 0, nullptr, 4, &v));
    // Output-only properties of an input-only device.
    AudioObjectPropertyAddress fmt = Addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    EXPECT_FALSE(AudioObjectHasProperty(d, &fmt));
    // The missing direction has no format property, yet its stream list can be asked for and is
    // empty.
    EXPECT_EQ(0u, StreamCount(d, kAudioObjectPropertyScopeOutput));
    // Sizes.
    AudioObjectPropertyAddress fsiz = Addr(kAudioDevicePropertyBufferFrameSize);
    // Fewer bytes than the UInt32 needs, so the read must be refused and not cut short as the
    // C-string name is.
    size = 2;
    EXPECT_EQ(kAudioHardwareBadPropertySizeError, AudioObjectGetPropertyData(d, &fsiz, 0, nullptr, &size, &v));
    EXPECT_EQ(kAudioHardwareBadObjectError, GetValue((AudioObjectID)12345, fsiz, &v));
    // For a null address or a null size pointer the test asks only for some error, not for a
    // particular status.
    EXPECT_NE(0, AudioObjectGetPropertyData(d, nullptr, 0, nullptr, &size, &v));
    EXPECT_NE(0, AudioObjectGetPropertyData(d, &fsiz, 0, nullptr, nullptr, &v));
}

}  // namespace
