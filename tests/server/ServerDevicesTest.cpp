// The hardware layer over a real PulseAudio daemon: the device list as the
// server has it, the loopback device it makes, defaults, mute, rate and
// buffer size, and listeners told of the server's changes.
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Kesto/KestoPlatform.h>
#include <SimWorld/SimWorld.h>

#include "ServerSignals.h"
#include "recorder/kesto.h"
#include "support/PulseDaemon.h"

namespace {

// Fills the address in the order the struct declares: selector, scope, element. The scope defaults
// to global, so a per-direction property such as mute or stream format needs its scope passed.
AudioObjectPropertyAddress Addr(AudioObjectPropertySelector s,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {s, scope, kAudioObjectPropertyElementMaster};
}

// Asks for the size in bytes first, then for the ids themselves. A failure of either call gives an
// empty list, so a caller cannot tell an error from a system without devices.
std::vector<AudioObjectID> Devices() {
    AudioObjectPropertyAddress a = Addr(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (!ids.empty() && AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0)
        return {};
    // The data call writes back the bytes it filled. The server may have lost a device since the
    // size was asked, and the trim keeps zero ids off the end.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// Gives "" when the property cannot be read, when the string is null, or when its UTF-8 form does
// not fit in 512 bytes. The string is handed over owned, hence the release once it is copied.
std::string Name(AudioObjectID id) {
    AudioObjectPropertyAddress a = Addr(kAudioObjectPropertyName);
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &s) != 0 || !s) return "";
    char buffer[512];
    std::string name = CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "";
    CFRelease(s);
    return name;
}

// Adds up the channels over the buffers of one direction. A device without that direction counts
// 0, and so does a failed read.
UInt32 Channels(AudioObjectID id, AudioObjectPropertyScope scope) {
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    // A list holds at least its buffer count; less would be read past its end.
    if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != 0 || size < sizeof(UInt32)) return 0;
    // AudioBufferList declares room for one buffer but may carry more, so the storage is raw bytes
    // of the size the property reported.
    std::vector<unsigned char> bytes(size);
    AudioBufferList* list = reinterpret_cast<AudioBufferList*>(bytes.data());
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, list) != 0) return 0;
    UInt32 channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) channels += list->mBuffers[i].mNumberChannels;
    return channels;
}

// "description|input channels|output channels" of each device, in order.
std::vector<std::string> HalDevices() {
    // Keeps the order of Devices(), because the result is compared with PactlDevices() as a whole
    // vector and a different order would fail.
    std::vector<std::string> out;
    for (AudioObjectID id : Devices())
        out.push_back(Name(id) + "|" + std::to_string(Channels(id, kAudioObjectPropertyScopeInput)) + "|" +
                      std::to_string(Channels(id, kAudioObjectPropertyScopeOutput)));
    return out;
}

// The first device with this description, or 0, which is no valid device id. Tests look ids up
// this way because the server's names do not reveal them.
AudioObjectID ByName(const std::string& name) {
    for (AudioObjectID id : Devices())
        if (Name(id) == name) return id;
    return 0;
}

// Reads a system-wide default, which is an id held by the system object. 0 stands for a failed
// read as well as for no default.
AudioObjectID Default(AudioObjectPropertySelector selector) {
    AudioObjectPropertyAddress a = Addr(selector);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    return AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id) == 0 ? id : 0;
}

// Shared between the test's thread and the thread that delivers notifications. The selector list
// needs the mutex; the two counters are atomic so that WaitUntil can poll them without it. The
// device count starts at -1, a value no real list has, so a wait on it cannot succeed before a
// first notification.
struct Heard {
    std::mutex mMutex;
    std::vector<UInt32> mSelectors;
    std::atomic<int> mCalls{0};
    std::atomic<int> mDeviceCount{-1};
};

// Serves both the system object and single devices; the data pointer says which record to fill.
// The lock covers only the selector list and is released before Devices() calls back into the
// platform.
OSStatus Listener(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    Heard* h = static_cast<Heard*>(data);
    {
        std::lock_guard<std::mutex> lock(h->mMutex);
        for (UInt32 i = 0; i < count; ++i) h->mSelectors.push_back(addresses[i].mSelector);
    }
    // A listener may call the platform: it does not run inside a server callback.
    h->mDeviceCount.store(static_cast<int>(Devices().size()));
    // Counted last, so a test that sees the call counted also finds its selectors and device count
    // in place.
    h->mCalls.fetch_add(1);
    return 0;
}

class ServerDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mDaemon.Start(PulseDaemon::NullSinkLine("headphones", "Kopfhörer – Ünïcode", 44100, 6)));
        char backend[128];
        ASSERT_EQ(kKestoBackendServer, KestoPlatformDescribeBackend(backend, sizeof backend)) << backend;
    }
    PulseDaemon mDaemon;
};

TEST_F(ServerDevicesTest, TheBackendNamesTheServer) {
    char backend[128];
    KestoPlatformDescribeBackend(backend, sizeof backend);
    // The server's name and version as it tells them to pactl (natively:
    // the daemon's core).
    EXPECT_EQ(mDaemon.Describe(), backend);
    const std::string prefix = mDaemon.Server() == SoundServer::kPipeWireNative ? "PipeWire 0.3."
                               : mDaemon.Server() == SoundServer::kPipeWire    ? "PulseAudio (on PipeWire "
                                                                                : "pulseaudio 16.";
    EXPECT_EQ(0u, std::string(backend).rfind(prefix, 0)) << backend;
}

TEST_F(ServerDevicesTest, TheDeviceListIsWhatTheServerHas) {
    std::vector<std::string> hal = HalDevices();
    EXPECT_EQ(mDaemon.Devices(), hal);
    // The loopback was made at the connection: one device, both directions.
    EXPECT_NE(hal.end(), std::find(hal.begin(), hal.end(), "Tovan Audio Device|2|2"));
    EXPECT_NE(hal.end(), std::find(hal.begin(), hal.end(), "Kopfhörer – Ünïcode|0|6"));
    EXPECT_NE(hal.end(), std::find(hal.begin(), hal.end(), "Sine|1|0"));
    // Its sink remembers the output of the time it was made (natively the
    // session's metadata keeps it, from the switch to the loopback on).
    if (!mDaemon.Native()) {
        EXPECT_EQ("speakers", mDaemon.StoredPreviousOutput());
    }
}

// `kesto devices --all` as a user reads it: after a name with letters of
// more than one byte the columns stay where the header puts them.
TEST_F(ServerDevicesTest, TheHostsTableLinesUpUtf8Names) {
    FILE* p = popen(servertest::HostCommand(mDaemon.Folder(), "devices --all 2>/dev/null").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    // pclose gives the command's exit status, so a table printed by a command that then failed
    // does not pass.
    EXPECT_EQ(0, pclose(p));
    // The column, in characters, at which `field` begins on the line that holds `key`.
    auto column = [&](const std::string& key, const std::string& field) -> long {
        // The first occurrence of the key picks the line, and the field is searched from there on.
        // A field found only past that line's newline belongs to another row and gives -1, like a
        // missing key.
        const size_t line = text.find(key);
        if (line == std::string::npos) return -1;
        const size_t start = text.rfind('\n', line) + 1;  // npos + 1 is 0
        const size_t at = text.find(field, line);
        if (at == std::string::npos || at > text.find('\n', line)) return -1;
        long characters = 0;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. "Kopfhörer –
        // Ünïcode" is 24 bytes but 19 characters, so counting bytes would put its columns five
        // places too far right.
        for (size_t i = start; i < at; ++i) characters += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        return characters;
    };
    const long input = column("id   name", "input");
    // Also stops on the -1 of a header not found; otherwise rows not found either would compare
    // equal to it and pass.
    ASSERT_GT(input, 0) << text;
    // Both devices are outputs without input streams, so the first "0 str/0 ch" after the name is
    // the input column.
    EXPECT_EQ(input, column("Kopfhörer – Ünïcode", "0 str/0 ch")) << text;
    EXPECT_EQ(input, column("Speakers", "0 str/0 ch")) << text;
}

TEST_F(ServerDevicesTest, DeviceNamesAreTheDescriptionsInUtf8) {
    AudioObjectID id = ByName("Kopfhörer – Ünïcode");
    ASSERT_NE(0u, id);
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyDeviceName);
    // Chosen so that the cut falls right behind a two-byte letter: "Kopfh" takes 5 bytes, "ö" 2
    // and the terminator 1, which fills the 8.
    char name[8];
    UInt32 size = sizeof name;
    ASSERT_EQ(0, AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, name));
    EXPECT_EQ(8u, size);
    EXPECT_STREQ("Kopfh\xc3\xb6", name);  // cut to the size, terminated
}

TEST_F(ServerDevicesTest, FormatsRatesAndBufferSizes) {
    AudioObjectID id = ByName("Kopfhörer – Ünïcode");
    ASSERT_NE(0u, id);
    AudioStreamBasicDescription f;
    UInt32 size = sizeof f;
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(0, AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &f));
    EXPECT_EQ(44100.0, f.mSampleRate);
    EXPECT_EQ(6u, f.mChannelsPerFrame);
    EXPECT_EQ(static_cast<UInt32>(kAudioFormatFlagsNativeFloatPacked), f.mFormatFlags);
    // Six interleaved channels of 4-byte floats: 6 * 4 = 24.
    EXPECT_EQ(24u, f.mBytesPerFrame);
    a = Addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
    // A direction the device lacks has no format property at all, rather than an empty format.
    EXPECT_FALSE(AudioObjectHasProperty(id, &a));

    // The rate is the backend's streams' rate: settable, read back.
    f.mSampleRate = 48000.0;
    a = Addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    // Set through the stream format and read back through the nominal rate: the two properties
    // must show one and the same rate.
    ASSERT_EQ(0, AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof f, &f));
    Float64 rate = 0;
    size = sizeof rate;
    a = Addr(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(0, AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &rate));
    EXPECT_EQ(48000.0, rate);
    // The rate in the format is one just accepted, so the refusal can come only from the channel
    // count, 2 on a six-channel device.
    f.mChannelsPerFrame = 2;
    a = Addr(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    EXPECT_EQ(kAudioDeviceUnsupportedFormatError, AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof f, &f));

    // Buffer sizes: 512 at first, kept within 14 to 4096.
    struct Case {
        // A size out of range is not an error: the set succeeds and the value is pulled to the
        // nearer limit, 1 to 14 and 100000 to 4096. The last case leaves 256 frames, on which the
        // safety offset check below depends.
        UInt32 set, expected;
    } cases[] = {{512, 512}, {1, 14}, {100000, 4096}, {256, 256}};
    a = Addr(kAudioDevicePropertyBufferFrameSize);
    UInt32 frames = 0;
    size = sizeof frames;
    ASSERT_EQ(0, AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &frames));
    EXPECT_EQ(512u, frames);
    for (const Case& c : cases) {
        ASSERT_EQ(0, AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof c.set, &c.set));
        // The size is both input and output of the call, so it is set again before each read.
        size = sizeof frames;
        ASSERT_EQ(0, AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &frames));
        EXPECT_EQ(c.expected, frames) << "set " << c.set;
    }
    // Safety offsets follow the cycle (a quarter of it in, one whole out).
    a = Addr(kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput);
    size = sizeof frames;
    ASSERT_EQ(0, AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &frames));
    // One whole cycle of the 256 frames set last, not of the initial 512.
    EXPECT_EQ(256u, frames);
}

TEST_F(ServerDevicesTest, DefaultsAreSetAndReadBack) {
    AudioObjectID speakers = ByName("Speakers");
    AudioObjectID headphones = ByName("Kopfhörer – Ünïcode");
    AudioObjectID loopback = ByName("Tovan Audio Device");
    AudioObjectID sine = ByName("Sine");
    ASSERT_NE(0u, speakers);
    EXPECT_EQ(speakers, Default(kAudioHardwarePropertyDefaultOutputDevice));
    EXPECT_EQ(ByName("Null Input"), Default(kAudioHardwarePropertyDefaultInputDevice));

    AudioObjectPropertyAddress a = Addr(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(0, AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof headphones, &headphones));
    EXPECT_EQ(headphones, Default(kAudioHardwarePropertyDefaultOutputDevice));
    EXPECT_EQ("headphones", mDaemon.DefaultSink());
    EXPECT_EQ(kAudioHardwareBadDeviceError,
              AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof sine, &sine));

    // The loopback as the default output keeps the output it replaced, in
    // the server, and keeps its id.
    ASSERT_EQ(0, AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof loopback, &loopback));
    EXPECT_EQ(loopback, Default(kAudioHardwarePropertyDefaultOutputDevice));
    EXPECT_EQ(mDaemon.OwnLoopbackSink(), mDaemon.DefaultSink());
    EXPECT_EQ("headphones", mDaemon.StoredPreviousOutput());
    EXPECT_EQ("Tovan Audio Device", Name(loopback));

    a = Addr(kAudioHardwarePropertyDefaultInputDevice);
    ASSERT_EQ(0, AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof sine, &sine));
    EXPECT_EQ(sine, Default(kAudioHardwarePropertyDefaultInputDevice));
    EXPECT_EQ("sine", mDaemon.DefaultSource());
}

TEST_F(ServerDevicesTest, MuteIsTheServersMute) {
    AudioObjectID loopback = ByName("Tovan Audio Device");
    for (AudioObjectPropertyScope scope : {kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopeInput}) {
        AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyMute, scope);
        Boolean settable = 0;
        ASSERT_EQ(0, AudioObjectIsPropertySettable(loopback, &a, &settable));
        EXPECT_TRUE(settable);
        UInt32 mute = 1;
        ASSERT_EQ(0, AudioObjectSetPropertyData(loopback, &a, 0, nullptr, sizeof mute, &mute));
        UInt32 read = 0, size = sizeof read;
        ASSERT_EQ(0, AudioObjectGetPropertyData(loopback, &a, 0, nullptr, &size, &read));
        EXPECT_EQ(1u, read);
    }
    EXPECT_TRUE(mDaemon.SinkMuted(mDaemon.OwnLoopbackSink()));
    EXPECT_TRUE(mDaemon.SourceMuted(mDaemon.OwnLoopbackSource()));
    // A mute set by the user reads back too.
    mDaemon.SetSinkMute("speakers", true);
    AudioObjectID speakers = ByName("Speakers");
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
    EXPECT_TRUE(WaitUntil(
        [&] {
            UInt32 read = 0, size = sizeof read;
            return AudioObjectGetPropertyData(speakers, &a, 0, nullptr, &size, &read) == 0 && read == 1;
        },
        5.0));
}

TEST_F(ServerDevicesTest, NullSinksHaveNoDataSource) {
    // The sinks a daemon without hardware can make have no ports, so none
    // has a data source (a sink with ports has one per port).
    for (AudioObjectID id : Devices()) {
        // Inputs are asked too: having no output side, they have no output data source either.
        AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);
        EXPECT_FALSE(AudioObjectHasProperty(id, &a)) << Name(id);
    }
}

TEST_F(ServerDevicesTest, ListenersHearTheServersChangesOnTheirOwnThread) {
    Heard system, device;
    AudioObjectPropertyAddress devices = Addr(kAudioHardwarePropertyDevices);
    AudioObjectPropertyAddress output = Addr(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(0, AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, Listener, &system));
    ASSERT_EQ(0, AudioObjectAddPropertyListener(kAudioObjectSystemObject, &output, Listener, &system));
    const size_t before = Devices().size();

    const std::string module = mDaemon.AddNullSink("usb", "USB");
    ASSERT_TRUE(WaitUntil([&] { return ByName("USB") != 0; }, 5.0));
    AudioObjectID usb = ByName("USB");
    EXPECT_TRUE(WaitUntil([&] { return system.mDeviceCount.load() == static_cast<int>(before + 1); }, 5.0));
    AudioObjectPropertyAddress mute = Addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(0, AudioObjectAddPropertyListener(usb, &mute, Listener, &device));
    mDaemon.SetSinkMute("usb", true);
    EXPECT_TRUE(WaitUntil([&] { return device.mCalls.load() >= 1; }, 5.0));

    // The user makes it the default, then it goes away.
    mDaemon.SetDefaultSink("usb");
    EXPECT_TRUE(WaitUntil([&] { return Default(kAudioHardwarePropertyDefaultOutputDevice) == usb; }, 5.0));
    mDaemon.RemoveDevice(module);
    EXPECT_TRUE(WaitUntil([&] { return system.mDeviceCount.load() == static_cast<int>(before); }, 5.0));
    AudioObjectPropertyAddress name = Addr(kAudioDevicePropertyDeviceName);
    char text[64];
    UInt32 size = sizeof text;
    EXPECT_EQ(kAudioHardwareBadObjectError, AudioObjectGetPropertyData(usb, &name, 0, nullptr, &size, text));
    EXPECT_EQ(kAudioHardwareBadObjectError, AudioObjectRemovePropertyListener(usb, &mute, Listener, &device));
    EXPECT_NE(usb, Default(kAudioHardwarePropertyDefaultOutputDevice));
    SimWorldWaitIdle();
    {
        std::lock_guard<std::mutex> lock(system.mMutex);
        EXPECT_NE(system.mSelectors.end(),
                  std::find(system.mSelectors.begin(), system.mSelectors.end(),
                            static_cast<UInt32>(kAudioHardwarePropertyDefaultOutputDevice)));
    }
    EXPECT_EQ(0, AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, Listener, &system));
    EXPECT_EQ(0, AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &output, Listener, &system));
}

// What an IO procedure plays to the loopback and hears back from it.
struct LoopbackEcho {
    // Carried from one cycle to the next, so the tone runs on without a jump at buffer borders.
    double phase = 0;
    // Room for four seconds at 48000 Hz, allocated up front so that the IO procedure never has to
    // allocate.
    std::vector<float> heard = std::vector<float>(48000 * 4);
    std::atomic<size_t> frames{0};
    std::atomic<int> cycles{0};
};

// Plays the tone and records in the same cycle. A direction is handled only when it has exactly
// one buffer of interleaved samples.
OSStatus EchoProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                  AudioBufferList* out, const AudioTimeStamp*, void* data) {
    LoopbackEcho* e = static_cast<LoopbackEcho*>(data);
    if (out && out->mNumberBuffers == 1) {
        float* o = static_cast<float*>(out->mBuffers[0].mData);
        const UInt32 ch = out->mBuffers[0].mNumberChannels;
        // Bytes to frames, at 4 bytes per float sample: 4096 bytes of two channels are 4096 / (4 *
        // 2) = 512 frames.
        const UInt32 n = out->mBuffers[0].mDataByteSize / (4 * ch);
        // The phase moves once per frame, not per sample, so the channels carry the same tone. At
        // 48000 Hz a period of 1000 Hz lasts 48 frames.
        for (UInt32 f = 0; f < n; ++f, e->phase += 2 * M_PI * 1000.0 / 48000.0)
            for (UInt32 c = 0; c < ch; ++c) o[f * ch + c] = static_cast<float>(0.25 * sin(e->phase));
    }
    if (in && in->mNumberBuffers == 1) {
        const float* i = static_cast<const float*>(in->mBuffers[0].mData);
        const UInt32 ch = in->mBuffers[0].mNumberChannels;
        const UInt32 n = in->mBuffers[0].mDataByteSize / (4 * ch);
        size_t at = e->frames.load(std::memory_order_relaxed);
        // Keeps the first channel only, which suffices as they are alike. Once the store is full,
        // further frames are dropped.
        for (UInt32 f = 0; f < n && at < e->heard.size(); ++f) e->heard[at++] = i[f * ch];
        // The release pairs with the acquire in the test: whoever reads this count also sees the
        // samples stored before it.
        e->frames.store(at, std::memory_order_release);
    }
    e->cycles.fetch_add(1);
    return 0;
}

TEST_F(ServerDevicesTest, TheLoopbackReturnsWhatIsPlayedToIt) {
    AudioObjectID loopback = ByName("Tovan Audio Device");
    ASSERT_NE(0u, loopback);
    Float64 rate = 48000;
    AudioObjectPropertyAddress a = Addr(kAudioDevicePropertyNominalSampleRate);
    // The procedure computes its tone for 48000 Hz, and the check below takes 48000 frames for one
    // second, so the device must run at that rate.
    ASSERT_EQ(0, AudioObjectSetPropertyData(loopback, &a, 0, nullptr, sizeof rate, &rate));
    LoopbackEcho echo;
    AudioDeviceIOProcID id = nullptr;
    ASSERT_EQ(0, AudioDeviceCreateIOProcID(loopback, EchoProc, &echo, &id));
    ASSERT_EQ(0, AudioDeviceStart(loopback, id));
    // Two seconds are awaited though one is examined: the silence before the tone first comes
    // round then lies outside the window.
    EXPECT_TRUE(WaitUntil([&] { return echo.frames.load(std::memory_order_acquire) >= 2 * 48000u; }, 20.0));
    ASSERT_EQ(0, AudioDeviceStop(loopback, id));
    // The procedure writes into a local of this test, so it is stopped and destroyed before the
    // samples are read and the local goes away.
    ASSERT_EQ(0, AudioDeviceDestroyIOProcID(loopback, id));
    // The last second: the tone, at the level it was played.
    const size_t n = echo.frames.load(std::memory_order_acquire);
    // Guards the window below: with fewer frames its start would lie before the beginning of the
    // store.
    ASSERT_GE(n, 48000u);
    std::vector<float> last(echo.heard.begin() + (n - 48000), echo.heard.begin() + n);
    size_t crossings = 0;
    double sum = 0;
    for (size_t i = 1; i < last.size(); ++i) {
        // A sine passes zero upwards once per period, so one second of 1000 Hz gives about 1000
        // crossings.
        if (last[i - 1] < 0 && last[i] >= 0) ++crossings;
        sum += last[i] * last[i];
    }
    // A server that falls behind on a loaded machine may drop a few ms:
    // the tone's frequency still shows within 1%.
    EXPECT_NEAR(1000.0, static_cast<double>(crossings), 10.0);
    // The root mean square of a sine is its amplitude divided by the square root of 2, here 0.25 /
    // 1.414, or about 0.177. Silence or a changed volume would miss it.
    EXPECT_NEAR(0.25 / sqrt(2.0), sqrt(sum / last.size()), 0.01);
}

TEST_F(ServerDevicesTest, SimulatedWorldControlCallsAreRefused) {
    EXPECT_EQ(kAudioHardwareIllegalOperationError, SimWorldAdvance(1000));
    EXPECT_EQ(0u, SimWorldAddDevice(nullptr));
    // A well-formed device, so that the refusal cannot be put down to the null configuration of
    // the call before.
    SimDeviceConfig c = SimDeviceConfigMake("X", 1, 0);
    EXPECT_EQ(0u, SimWorldAddDevice(&c));
}

}  // namespace

namespace {

// What the host prints for `arguments` (stdout), and its exit status.
std::string Host(const PulseDaemon& daemon, const std::string& arguments, int* status) {
    FILE* p = popen(servertest::HostCommand(daemon.Folder(), arguments + " 2>&1").c_str(), "r");
    if (p == nullptr) return "";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    const int raw = pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return text;
}

// Loads a source without hardware described `description` (a shell word,
// which may be a $(printf ...)): PulseAudio's null source, or under
// PipeWire's PulseAudio server (which has none) a null sink of the source
// class. The status of pactl.
int LoadSource(const PulseDaemon& daemon, const std::string& name, const std::string& description) {
    int status = -1;
    if (daemon.Native())
        daemon.Shell("pw-cli create-node adapter \"{ factory.name = support.null-audio-sink node.name = " + name +
                       " node.description = \\\"" + description +
                       "\\\" media.class = Audio/Source/Virtual audio.position = [ FL FR ] object.linger = true }\"",
                   &status);
    else if (TestSoundServer() == SoundServer::kPipeWire)
        daemon.Pactl("load-module module-null-sink sink_name=" + name +
                         " media.class=Audio/Source/Virtual \"sink_properties=device.description=" + description + "\"",
                     &status);
    else
        daemon.Pactl("load-module module-null-source source_name=" + name + " \"description=" + description + "\"",
                     &status);
    return status;
}

}  // namespace

// A sink and a source described in bytes that are not UTF-8 (PipeWire takes
// them; PulseAudio refuses them): they are listed with the bad bytes
// repaired, and nothing else is held up: the lists, a recording of the
// system output and one of a named device.
TEST_F(ServerDevicesTest, DescriptionsThatAreNotUtf8AreRepaired) {
    // Natively pw-cli drops such a description: ServerNativeTest makes one.
    if (mDaemon.Native()) GTEST_SKIP() << "natively: ServerNativeTest.ANodeDescribedInAnotherEncoding...";
    int loaded = -1;
    mDaemon.Pactl("load-module module-null-sink sink_name=badsink "
                  "\"sink_properties=device.description=$(printf 'Bad\\377Sink')\"",
                  &loaded);
    if (loaded != 0) GTEST_SKIP() << "the server refuses descriptions that are not UTF-8";
    ASSERT_EQ(0, LoadSource(mDaemon, "badsource", "$(printf 'Kopfh\\366rer')"));
    const std::string r = "\xEF\xBF\xBD";
    ASSERT_TRUE(WaitUntil([&] { return ByName("Kopfh" + r + "rer") != 0 && ByName("Bad" + r + "Sink") != 0; }, 5))
        << ::testing::PrintToString(HalDevices());

    int status = -1;
    std::string out = Host(mDaemon, "devices", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Kopfh" + r + "rer")) << out;
    EXPECT_NE(std::string::npos, out.find("Sine")) << out;
    out = Host(mDaemon, "devices --all", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Bad" + r + "Sink")) << out;
    for (const char* source : {"--system", "--device Sine"}) {
        out = Host(mDaemon, std::string("record ") + source + " --seconds 1 --ext wav --folder " + mDaemon.Folder(),
                   &status);
        EXPECT_EQ(0, status) << source << "\n" << out;
        EXPECT_NE(std::string::npos, out.find("File closed: ")) << source << "\n" << out;
    }
}

// A long description is shown whole, in both lists.
TEST_F(ServerDevicesTest, LongDescriptionsAreShownWhole) {
    const std::string description(312, 'L');
    ASSERT_EQ(0, LoadSource(mDaemon, "long", description));
    ASSERT_TRUE(WaitUntil([&] { return ByName(description) != 0; }, 5));
    int status = -1;
    for (const char* list : {"devices", "devices --all"}) {
        std::string out = Host(mDaemon, list, &status);
        EXPECT_EQ(0, status) << out;
        const size_t at = out.find(description);
        ASSERT_NE(std::string::npos, at) << list << "\n" << out;
        EXPECT_TRUE(at + description.size() < out.size() && isspace(static_cast<unsigned char>(out[at + description.size()])))
            << list << "\n" << out;
        EXPECT_EQ(std::string::npos, out.find("unreadable")) << list << "\n" << out;
    }
}

// The server shows the application by the name it gives itself, at once
// for a connection already made; without one, by the process's name.
TEST_F(ServerDevicesTest, TheApplicationNamesItselfToTheServer) {
    auto clients = [&] { return mDaemon.Native() ? mDaemon.Graph("clients") : mDaemon.Pactl("list clients"); };
    EXPECT_NE(std::string::npos, clients().find("application.name = \"server_devices_test\"")) << clients();
    ASSERT_EQ(kAudioDevOK, KestoSetClientName("Recorder Pro – Ünïcode"));
    EXPECT_TRUE(WaitUntil([&] { return clients().find("application.name = \"Recorder Pro – Ünïcode\"") != std::string::npos; }, 5))
        << clients();
    ASSERT_EQ(kAudioDevOK, KestoSetClientName(nullptr));
    EXPECT_TRUE(WaitUntil([&] { return clients().find("application.name = \"server_devices_test\"") != std::string::npos; }, 5))
        << clients();
}

// The server's own name of a device, in any case, records it.
TEST_F(ServerDevicesTest, RecordsADeviceByTheServersName) {
    int status = -1;
    std::string out = Host(mDaemon, "devices --json", &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("\"name\": \"Sine\", \"server_name\": \"sine\"")) << out;
    out = Host(mDaemon, "record --device SINE --seconds 1 --ext wav --folder " + mDaemon.Folder(), &status);
    EXPECT_EQ(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("Recording \"Sine\"")) << out;
}

// `kesto record --seconds N` records N seconds, of the system output (whose
// start switches the output and settles play-through first) and of a device:
// the files hold them, read back.
TEST_F(ServerDevicesTest, KestoRecordRecordsAsLongAsAsked) {
    for (const char* source : {"--system", "--device Sine"}) {
        int status = -1;
        std::string out =
            Host(mDaemon, std::string("record ") + source + " --seconds 2 --ext wav --folder " + mDaemon.Folder(),
                 &status);
        EXPECT_EQ(0, status) << source << "\n" << out;
        const size_t at = out.find("\nRecorded ");
        ASSERT_NE(std::string::npos, at) << source << "\n" << out;
        // What a loaded machine may cost: the first blocks' way to us, and
        // what the server still held at the stop.
        EXPECT_GE(atof(out.c_str() + at + 10), 1.8) << source << "\n" << out;
    }
}

// A source that gives no sound at all (a pipe source nobody writes to):
// `kesto record` says so and fails, though nothing else went wrong.
TEST_F(ServerDevicesTest, KestoRecordOfADeviceThatGivesNoSoundFails) {
    // PipeWire's graph drives a pipe source and feeds it silence: no source
    // of its gives no blocks.
    if (TestSoundServer() != SoundServer::kPulseAudio) GTEST_SKIP() << "every PipeWire source gives blocks";
    int loaded = -1;
    mDaemon.Pactl("load-module module-pipe-source source_name=mute file=" + mDaemon.Folder() +
                      "/mute.fifo source_properties=device.description=Mute",
                  &loaded);
    ASSERT_EQ(0, loaded);
    ASSERT_TRUE(WaitUntil([&] { return ByName("Mute") != 0; }, 5));
    int status = -1;
    std::string out =
        Host(mDaemon, "record --device Mute --seconds 1 --ext wav --folder " + mDaemon.Folder(), &status);
    EXPECT_EQ(1, status) << out;
    // The seconds it ran, as the loop's last wake-up fell: 1.0 or a little more.
    const size_t at = out.find("kesto record: error: no sound came from \"Mute\" in ");
    ASSERT_NE(std::string::npos, at) << out;
    EXPECT_NE(std::string::npos, out.find(" s; nothing was recorded", at)) << out;
    EXPECT_GE(atof(out.c_str() + at + strlen("kesto record: error: no sound came from \"Mute\" in ")), 1.0) << out;
    EXPECT_NE(std::string::npos, out.find("Blocks seen: 0")) << out;
}
