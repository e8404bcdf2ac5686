// Calls that the host makes from inside its callback, on each thread that
// raises events: the host's own thread during the start and the stop, the
// encoder thread, the capture IO thread, the notification thread and the
// handle's stop thread. A stop asked for there is carried out once the
// callback has returned; the other blocking calls are refused with a
// level-2 line after the callback; the volume works everywhere. Nothing
// crashes, deadlocks or leaks a thread, and no event comes after the
// host's own stop has returned.
#include <math.h>
#include <string.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <SimWorld/SimWorld.h>

#include "support/FileTools.h"
#include "log/MyLogObject.h"
#include "recorder/kesto.h"
#include "support/DeskWorld.h"
#include "support/EventRecorder.h"

namespace {

const UInt64 kSecond = 1000000000ull;

// Where the host's callback makes its call.
enum class Trigger {
    StartDeviceFormat,    // event 7, host's thread inside the start
    StartLog,             // event 5, host's thread inside the start
    StopLog,              // event 5, host's thread inside the stop
    EncoderFileCreated,   // event 0
    EncoderAudioData,     // event 2
    EncoderFileClosed,    // event 1 of a split at a pause
    EncoderCreateFailed,  // event 3 with -7
    EncoderWriteFailed,   // event 3 with -8
    EncoderLog,           // event 5 on the encoder thread (the sample could not be made)
    EncoderSampleReady,   // event 6
    CaptureRenderFailed,  // event 3 with -4, capture IO thread
    CaptureLog,           // event 5 on the capture IO thread
    NotificationLog,      // event 5 on the notification thread (play-through restarts)
    StopThreadLog         // event 5 of a stop that the callback asked for, on the stop thread
};

enum class Call { Stop, Destroy, Start, SetVolume, GetVolume, GetInputCount, GetInputName, SetDriverName };

const char* TriggerName(Trigger t) {
    switch (t) {
        case Trigger::StartDeviceFormat: return "StartDeviceFormat";
        case Trigger::StartLog: return "StartLog";
        case Trigger::StopLog: return "StopLog";
        case Trigger::EncoderFileCreated: return "EncoderFileCreated";
        case Trigger::EncoderAudioData: return "EncoderAudioData";
        case Trigger::EncoderFileClosed: return "EncoderFileClosed";
        case Trigger::EncoderCreateFailed: return "EncoderCreateFailed";
        case Trigger::EncoderWriteFailed: return "EncoderWriteFailed";
        case Trigger::EncoderLog: return "EncoderLog";
        case Trigger::EncoderSampleReady: return "EncoderSampleReady";
        case Trigger::CaptureRenderFailed: return "CaptureRenderFailed";
        case Trigger::CaptureLog: return "CaptureLog";
        case Trigger::NotificationLog: return "NotificationLog";
        case Trigger::StopThreadLog: return "StopThreadLog";
    }
    return "?";
}

const char* CallName(Call c) {
    switch (c) {
        case Call::Stop: return "Stop";
        case Call::Destroy: return "Destroy";
        case Call::Start: return "Start";
        case Call::SetVolume: return "SetVolume";
        case Call::GetVolume: return "GetVolume";
        case Call::GetInputCount: return "GetInputCount";
        case Call::GetInputName: return "GetInputName";
        case Call::SetDriverName: return "SetDriverName";
    }
    return "?";
}

// The export the line of a refused call names.
const char* ExportName(Call c) {
    switch (c) {
        case Call::Destroy: return "AudioDevDestroy";
        case Call::Start: return "AudioDevStartRecord";
        case Call::GetInputCount: return "AudioDevGetInputCount";
        case Call::GetInputName: return "AudioDevGetInputName";
        case Call::SetDriverName: return "AudioDevSetDriverName";
        default: return nullptr;
    }
}

bool OnHostThread(Trigger t) {
    return t == Trigger::StartDeviceFormat || t == Trigger::StartLog || t == Trigger::StopLog;
}

bool StartsWith(const RecordedEvent& e, const char* prefix) {
    return e.event == kAudioDevEventLog && e.text.compare(0, strlen(prefix), prefix) == 0;
}

// The host: records every event, and makes its call once, from the event
// the case names.
struct Host {
    EventRecorder events;
    Trigger trigger = Trigger::StartLog;
    Call call = Call::Stop;
    AudioDevHandle handle = nullptr;
    std::atomic<bool> armed{false};        // StopLog, NotificationLog: from now on
    std::atomic<bool> stopAsked{false};    // StopThreadLog: the first stage has asked for the stop
    std::atomic<bool> fired{false};
    std::atomic<bool> stopReturned{false};
    std::atomic<int> eventsAfterStop{0};
    std::thread::id firedOn;
    int32_t result = 0;
    const char* name = "not called";
    std::string folder;

    bool Matches(const RecordedEvent& e) {
        switch (trigger) {
            case Trigger::StartDeviceFormat: return e.event == kAudioDevEventDeviceFormat;
            case Trigger::StartLog: return StartsWith(e, "CAudioDevRecorder::StartRecord DeviceID");
            case Trigger::StopLog: return armed && StartsWith(e, "CAudioDevRecorder::InitPlayDevice");
            case Trigger::EncoderFileCreated: return e.event == kAudioDevEventFileCreated;
            case Trigger::EncoderAudioData: return e.event == kAudioDevEventAudioData;
            case Trigger::EncoderFileClosed: return e.event == kAudioDevEventFileClosed;
            case Trigger::EncoderCreateFailed: return e.event == kAudioDevEventError && e.status == kAudioDevErrCreateFile;
            case Trigger::EncoderWriteFailed: return e.event == kAudioDevEventError && e.status == kAudioDevErrWriteFile;
            case Trigger::EncoderLog: return StartsWith(e, "CAudioFileRecorder::CreateFile creat temp file failed!");
            case Trigger::EncoderSampleReady: return e.event == kAudioDevEventSampleReady;
            case Trigger::CaptureRenderFailed: return e.event == kAudioDevEventError && e.status == kAudioDevErrRender;
            case Trigger::CaptureLog: return StartsWith(e, "CAudioFileRecorder::AudioInputProc Render into audio");
            case Trigger::NotificationLog: return armed && StartsWith(e, "AudioThruEngine::SetDevices input");
            case Trigger::StopThreadLog:
                if (!stopAsked && e.event == kAudioDevEventAudioData) {
                    stopAsked = true;
                    AudioDevStopRecord(handle);
                    return false;
                }
                return stopAsked && StartsWith(e, "CAudioDevRecorder::InitPlayDevice");
        }
        return false;
    }

    void MakeCall() {
        switch (call) {
            case Call::Stop:
                AudioDevStopRecord(handle);
                break;
            case Call::Destroy:
                AudioDevDestroy(handle);
                break;
            case Call::Start: {
                tagAudioDevRecorderParam p = {};
                p.pfnCallback = EventRecorder::Callback;
                p.pUserData = &events;
                p.pszFolder = folder.c_str();
                p.pszDeviceName = "USB Headset";
                result = AudioDevStartRecord(handle, &p);
                EXPECT_EQ(0, p.szFileExt[0]) << "the refused record is left as it was";
                break;
            }
            case Call::SetVolume:
                result = AudioDevSetVolume(handle, 50);
                break;
            case Call::GetVolume:
                result = AudioDevGetVolume(handle);
                break;
            case Call::GetInputCount:
                result = AudioDevGetInputCount(handle);
                break;
            case Call::GetInputName:
                name = AudioDevGetInputName(handle, 0);
                break;
            case Call::SetDriverName:
                result = AudioDevSetDriverName(handle, "Tovan Audio Device");
                break;
        }
    }

    static int Callback(int32_t event, int32_t status, void* data, void* userData) {
        Host* host = static_cast<Host*>(userData);
        EventRecorder::Callback(event, status, data, &host->events);
        if (host->stopReturned) ++host->eventsAfterStop;
        RecordedEvent e{};
        e.event = event;
        e.status = status;
        if (event == kAudioDevEventLog && data != nullptr) e.text = static_cast<const char*>(data);
        if (!host->fired && host->Matches(e)) {
            host->fired = true;
            host->firedOn = std::this_thread::get_id();
            host->MakeCall();
        }
        return 0;
    }
};

struct Case {
    Trigger trigger;
    Call call;
};

void PrintTo(const Case& c, std::ostream* out) { *out << TriggerName(c.trigger) << "_" << CallName(c.call); }

class ReentrantCall : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        mDesk.Build();
        mFolder = filetest::MakeTempFolder("kesto-reentrant");
        mThreadsBefore = ThreadCount();
        mHandle = AudioDevCreate();
        ASSERT_NE(nullptr, mHandle);
        mHost.handle = mHandle;
        mHost.trigger = GetParam().trigger;
        mHost.call = GetParam().call;
        mHost.folder = mFolder;
    }
    void TearDown() override {
        if (mHandle != nullptr) AudioDevDestroy(mHandle);
        SimWorldWaitIdle();
        EXPECT_EQ(mThreadsBefore, ThreadCountSettlingAt(mThreadsBefore)) << "every thread of the handle has ended";
        SimWorldReset();
        filetest::RemoveTree(mFolder);
    }

    // The capture IO thread is then not the host's.
    void Run(double seconds) { RunWorld(seconds, true); }

    tagAudioDevRecorderParam Param() { return WavRecord(Host::Callback, &mHost, mFolder.c_str(), nullptr); }

    DeskWorld mDesk;
    Host mHost;
    std::string mFolder;
    std::string mMissingFolder;
    AudioDevHandle mHandle = nullptr;
    unsigned mThreadsBefore = 0;
};

// A tone for half a second, then silence: a split closes the file.
void ToneThenSilence(void*, UInt64 frameIndex, Float64 rate, UInt32 channels, UInt32 frames, float* out) {
    for (UInt32 f = 0; f < frames; ++f) {
        const double t = static_cast<double>(frameIndex + f) / rate;
        const float v = t < 0.5 ? static_cast<float>(0.5 * sin(2 * M_PI * 441 * t)) : 0.0f;
        for (UInt32 c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
}

}  // namespace

TEST_P(ReentrantCall, IsCarriedOutOrRefusedSafely) {
    const Trigger trigger = GetParam().trigger;
    const Call call = GetParam().call;
    tagAudioDevRecorderParam p = Param();
    const bool systemOutput = trigger == Trigger::EncoderLog || trigger == Trigger::EncoderSampleReady ||
                              trigger == Trigger::NotificationLog || trigger == Trigger::StartLog;
    double seconds = 1.0;
    mMissingFolder = mFolder + "/missing";
    switch (trigger) {
        case Trigger::EncoderFileClosed: {
            SimSignal tone = {};
            tone.kind = kSimSignalProcedure;
            tone.proc = ToneThenSilence;
            ASSERT_EQ(0, SimWorldSetInputSignal(mDesk.mic, &tone));
            p.nSilenceMs = 250;
            break;
        }
        case Trigger::EncoderCreateFailed:
            p.pszFolder = mMissingFolder.c_str();
            break;
        case Trigger::EncoderWriteFailed: {
            SimFault fault = {kSimFaultFileWrite, kSimAnyObject, kSimAnySelector, kSimAnyScope, -50, 20, 0};
            SimWorldAddFault(&fault);
            break;
        }
        case Trigger::EncoderLog: {
            // The recording file is made, its sample is not.
            SimFault fault = {kSimFaultFileCreate, kSimAnyObject, kSimAnySelector, kSimAnyScope, -50, 1, 1};
            SimWorldAddFault(&fault);
            p.bSampleWav = 1;
            break;
        }
        case Trigger::EncoderSampleReady:
            p.bSampleWav = 1;
            seconds = 20.5;
            break;
        case Trigger::CaptureRenderFailed:
        case Trigger::CaptureLog: {
            SimFault fault = {kSimFaultUnitRender, kSimAnyObject, kSimAnySelector, kSimAnyScope, -50, 20, 0};
            SimWorldAddFault(&fault);
            break;
        }
        default:
            break;
    }
    if (systemOutput) {
        ASSERT_EQ(0, AudioDevSetDriverName(mHandle, "Tovan Audio Device"));
    } else {
        p.pszDeviceName = "Built-in Microphone";
    }

    const int32_t started = AudioDevStartRecord(mHandle, &p);
    const bool startTrigger = trigger == Trigger::StartDeviceFormat || trigger == Trigger::StartLog;
    if (startTrigger && call == Call::Stop) {
        EXPECT_EQ(kAudioDevErrStopped, started);
        EXPECT_EQ(mDesk.output, DefaultOutput()) << "the start was undone";
    } else {
        ASSERT_EQ(kAudioDevOK, started);
    }
    if (trigger == Trigger::NotificationLog) {
        Run(0.25);
        mHost.armed = true;
        ASSERT_EQ(0, SimWorldSetDataSource(mDesk.output, kSimDataSourceHeadphones));
        SimWorldWaitIdle();
    }
    Run(seconds);

    if (trigger == Trigger::StopLog) mHost.armed = true;
    if (trigger != Trigger::StopLog) {
        ASSERT_TRUE(mHost.fired) << "the event that makes the call came";
    }
    // StopThreadLog: the first stage of the case stopped the recording.
    const bool stoppedFromCallback =
        (call == Call::Stop && trigger != Trigger::StopLog) || trigger == Trigger::StopThreadLog;
    if (stoppedFromCallback) {
        // The stop was carried out without another call: nothing runs, the
        // output is back, every file is finished, nothing more comes.
        EXPECT_EQ(mDesk.output, DefaultOutput());
        EXPECT_EQ(mHost.events.Count(kAudioDevEventFileCreated), mHost.events.Count(kAudioDevEventFileClosed));
        const size_t events = mHost.events.Events().size();
        Run(0.5);
        EXPECT_EQ(events, mHost.events.Events().size()) << "no event after the recording ended";
    } else if (!startTrigger && trigger != Trigger::StopLog) {
        // The recording goes on: blocks keep coming; where the encoder has
        // ended, the capture runs on and drops the sound without a line for
        // each block; where the input fails, it goes on failing.
        if (trigger == Trigger::EncoderCreateFailed || trigger == Trigger::EncoderWriteFailed) {
            const size_t before = mHost.events.Events().size();
            Run(1.5);
            EXPECT_EQ(before, mHost.events.Events().size()) << "nothing for each block dropped";
            tagAudioDevRecorderParam again = Param();
            EXPECT_EQ(kAudioDevErrBusy, AudioDevStartRecord(mHandle, &again)) << "the recording goes on";
        } else {
            int32_t going = kAudioDevEventAudioData;
            if (trigger == Trigger::CaptureRenderFailed || trigger == Trigger::CaptureLog) going = kAudioDevEventError;
            if (trigger == Trigger::EncoderFileClosed) {
                // Sound again opens the next file.
                SimSignal sine = {};
                sine.kind = kSimSignalSine;
                sine.frequency = 441;
                sine.amplitude = 0.5;
                ASSERT_EQ(0, SimWorldSetInputSignal(mDesk.mic, &sine));
            }
            const size_t before = mHost.events.Count(going);
            Run(1.5);
            EXPECT_LT(before, mHost.events.Count(going)) << "the recording goes on";
        }
    }

    AudioDevStopRecord(mHandle);
    mHost.stopReturned = true;
    ASSERT_TRUE(mHost.fired);
    Run(0.5);
    EXPECT_EQ(0, mHost.eventsAfterStop.load()) << "no event after the stop returned";
    EXPECT_EQ(mDesk.output, DefaultOutput());
    EXPECT_EQ(mHost.events.Count(kAudioDevEventFileCreated), mHost.events.Count(kAudioDevEventFileClosed));

    if (OnHostThread(trigger)) {
        EXPECT_EQ(std::this_thread::get_id(), mHost.firedOn);
    } else {
        EXPECT_NE(std::this_thread::get_id(), mHost.firedOn);
    }

    std::vector<std::string> errors = mHost.events.Logs(kLogError);
    size_t refusals = 0;
    for (const std::string& line : errors)
        if (line.find("refused: called inside the callback") != std::string::npos) ++refusals;
    if (ExportName(call) != nullptr) {
        EXPECT_EQ(1u, refusals);
        const std::string want = std::string(ExportName(call)) + " refused: called inside the callback";
        bool found = false;
        for (const std::string& line : errors) found = found || line == want;
        EXPECT_TRUE(found) << want;
    } else {
        EXPECT_EQ(0u, refusals);
    }
    switch (call) {
        case Call::Start:
        case Call::GetInputCount:
        case Call::SetDriverName:
            EXPECT_EQ(kAudioDevErrInCallback, mHost.result);
            break;
        case Call::GetInputName:
            EXPECT_EQ(nullptr, mHost.name);
            break;
        case Call::SetVolume:
            EXPECT_EQ(kAudioDevOK, mHost.result);
            EXPECT_EQ(49, AudioDevGetVolume(mHandle));
            break;
        case Call::GetVolume:
            EXPECT_EQ(122, mHost.result);
            break;
        default:
            break;
    }
    // The handle works as before (a refused destroy left it whole).
    EXPECT_GT(AudioDevGetInputCount(mHandle), 0);
}

namespace {

std::vector<Case> AllCases() {
    const Trigger triggers[] = {Trigger::StartDeviceFormat,  Trigger::StartLog,          Trigger::StopLog,
                                Trigger::EncoderFileCreated, Trigger::EncoderAudioData,  Trigger::EncoderFileClosed,
                                Trigger::EncoderCreateFailed, Trigger::EncoderWriteFailed, Trigger::EncoderLog,
                                Trigger::EncoderSampleReady, Trigger::CaptureRenderFailed, Trigger::CaptureLog,
                                Trigger::NotificationLog,    Trigger::StopThreadLog};
    const Call calls[] = {Call::Stop,      Call::Destroy,       Call::Start,        Call::SetVolume,
                          Call::GetVolume, Call::GetInputCount, Call::GetInputName, Call::SetDriverName};
    std::vector<Case> cases;
    for (Trigger t : triggers)
        for (Call c : calls) cases.push_back({t, c});
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(EveryThread, ReentrantCall, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(TriggerName(info.param.trigger)) + "_" + CallName(info.param.call);
                         });

namespace {

// Stops from the first audio-data event and tells the test it did.
struct StoppingHost {
    EventRecorder events;
    AudioDevHandle handle = nullptr;
    std::atomic<bool> asked{false};
    std::promise<void> stopAsked;
    static int Callback(int32_t event, int32_t status, void* data, void* userData) {
        StoppingHost* host = static_cast<StoppingHost*>(userData);
        EventRecorder::Callback(event, status, data, &host->events);
        if (event == kAudioDevEventAudioData && !host->asked.exchange(true)) {
            AudioDevStopRecord(host->handle);
            host->stopAsked.set_value();
        }
        return 0;
    }
};

}  // namespace

// The host asks for the stop on an error or data event and, on its own
// thread, starts again at once: the start finds the first recording
// stopped, whether the stop thread got there first (the usual order) or
// the start carries the stop out itself.
TEST(ReentrantStop, CallRightAfterTheRequestFindsTheRecordingStopped) {
    DeskWorld desk;
    desk.Build();
    std::string folder = filetest::MakeTempFolder("kesto-restart");
    StoppingHost host;
    host.handle = AudioDevCreate();
    ASSERT_NE(nullptr, host.handle);
    tagAudioDevRecorderParam p =
        WavRecord(StoppingHost::Callback, &host, folder.c_str(), "Built-in Microphone");
    ASSERT_EQ(0, AudioDevStartRecord(host.handle, &p));
    std::future<void> asked = host.stopAsked.get_future();
    std::thread world([] { EXPECT_EQ(0, SimWorldAdvance(kSecond / 4)); });
    asked.wait();
    tagAudioDevRecorderParam again = p;
    again.pszDeviceName = "USB Headset";
    EXPECT_EQ(kAudioDevOK, AudioDevStartRecord(host.handle, &again));
    world.join();
    SimWorldWaitIdle();
    EXPECT_EQ(1u, host.events.Count(kAudioDevEventFileClosed)) << "the first recording was finished";
    AudioDevStopRecord(host.handle);
    EXPECT_EQ(host.events.Count(kAudioDevEventFileCreated), host.events.Count(kAudioDevEventFileClosed));
    AudioDevDestroy(host.handle);
    SimWorldReset();
    filetest::RemoveTree(folder);
}

namespace {

// Inside AudioDevDestroy: a line of its stop, or the play-through engine's
// last line while the recorder's parts are being destroyed.
struct DestroyCase {
    const char* name;
    const char* line;  // the start of the log line that makes the call
    Call call;
};

struct DestroyingHost {
    EventRecorder events;
    const DestroyCase* test = nullptr;
    AudioDevHandle handle = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::atomic<bool> destroyed{false};
    std::atomic<int> afterDestroy{0};
    static int Callback(int32_t event, int32_t status, void* data, void* userData) {
        DestroyingHost* host = static_cast<DestroyingHost*>(userData);
        EventRecorder::Callback(event, status, data, &host->events);
        if (host->destroyed) ++host->afterDestroy;
        const char* text = event == kAudioDevEventLog ? static_cast<const char*>(data) : "";
        if (host->armed && !host->fired && strncmp(text, host->test->line, strlen(host->test->line)) == 0) {
            host->fired = true;
            switch (host->test->call) {
                case Call::Stop: AudioDevStopRecord(host->handle); break;
                case Call::Destroy: AudioDevDestroy(host->handle); break;
                case Call::SetVolume: EXPECT_EQ(kAudioDevOK, AudioDevSetVolume(host->handle, 10)); break;
                case Call::GetVolume: EXPECT_EQ(122, AudioDevGetVolume(host->handle)); break;
                case Call::GetInputCount:
                    EXPECT_EQ(kAudioDevErrInCallback, AudioDevGetInputCount(host->handle));
                    break;
                default: ADD_FAILURE() << "not a case"; break;
            }
        }
        return 0;
    }
};

void PrintTo(const DestroyCase& c, std::ostream* out) { *out << c.name; }

class ReentrantDestroy : public ::testing::TestWithParam<DestroyCase> {};

}  // namespace

TEST_P(ReentrantDestroy, CallInsideTheDestructionIsSafe) {
    DeskWorld desk;
    desk.Build();
    std::string folder = filetest::MakeTempFolder("kesto-destroy");
    const unsigned threadsBefore = ThreadCount();
    DestroyingHost host;
    host.test = &GetParam();
    host.handle = AudioDevCreate();
    ASSERT_NE(nullptr, host.handle);
    ASSERT_EQ(0, AudioDevSetDriverName(host.handle, "Tovan Audio Device"));
    tagAudioDevRecorderParam p = WavRecord(DestroyingHost::Callback, &host, folder.c_str(), nullptr);
    ASSERT_EQ(0, AudioDevStartRecord(host.handle, &p));
    ASSERT_EQ(0, SimWorldAdvance(kSecond / 2));
    SimWorldWaitIdle();
    host.armed = true;
    AudioDevDestroy(host.handle);
    host.destroyed = true;
    EXPECT_TRUE(host.fired);
    EXPECT_EQ(desk.output, DefaultOutput());
    EXPECT_EQ(1u, host.events.Count(kAudioDevEventFileClosed));
    ASSERT_EQ(0, SimWorldAdvance(kSecond / 2));
    SimWorldWaitIdle();
    EXPECT_EQ(0, host.afterDestroy.load()) << "nothing of the handle is left to raise events";
    EXPECT_EQ(threadsBefore, ThreadCountSettlingAt(threadsBefore));
    SimWorldReset();
    filetest::RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(
    InsideTheDestruction, ReentrantDestroy,
    ::testing::Values(DestroyCase{"StopLine_Stop", "CAudioDevRecorder::InitPlayDevice", Call::Stop},
                      DestroyCase{"StopLine_Destroy", "CAudioDevRecorder::InitPlayDevice", Call::Destroy},
                      DestroyCase{"StopLine_GetInputCount", "CAudioDevRecorder::InitPlayDevice", Call::GetInputCount},
                      DestroyCase{"EngineLine_Stop", "AudioThruEngine::SetDevices input: 0", Call::Stop},
                      DestroyCase{"EngineLine_Destroy", "AudioThruEngine::SetDevices input: 0", Call::Destroy},
                      DestroyCase{"EngineLine_SetVolume", "AudioThruEngine::SetDevices input: 0", Call::SetVolume},
                      DestroyCase{"EngineLine_GetVolume", "AudioThruEngine::SetDevices input: 0", Call::GetVolume}),
    [](const ::testing::TestParamInfo<DestroyCase>& info) { return std::string(info.param.name); });

namespace {

// Waits in its callback, on the play-through restart's first line, until
// the test's own thread has made a call that takes the engine lock.
struct WaitingHost {
    EventRecorder events;
    std::atomic<bool> armed{false};
    std::atomic<bool> waited{false};
    std::promise<void> inCallback;
    std::promise<void> callMade;
    static int Callback(int32_t event, int32_t status, void* data, void* userData) {
        WaitingHost* host = static_cast<WaitingHost*>(userData);
        EventRecorder::Callback(event, status, data, &host->events);
        const char* text = event == kAudioDevEventLog ? static_cast<const char*>(data) : "";
        if (host->armed && strncmp(text, "AudioThruEngine::SetDevices input", 33) == 0 &&
            !host->waited.exchange(true)) {
            host->inCallback.set_value();
            host->callMade.get_future().wait();
        }
        return 0;
    }
};

}  // namespace

// The restart's lines reach the host only once the engine lock is free: a
// host whose callback waits for one of its threads, which meanwhile calls
// into the handle, does not deadlock.
TEST(ReentrantStop, RestartLinesComeWithoutTheEngineLock) {
    DeskWorld desk;
    desk.Build();
    WaitingHost host;
    AudioDevHandle handle = AudioDevCreate();
    ASSERT_NE(nullptr, handle);
    tagAudioDevRecorderParam p = WavRecord(WaitingHost::Callback, &host, nullptr, "Built-in Microphone");
    ASSERT_EQ(0, AudioDevStartRecord(handle, &p));
    RunWorld(0.25);
    host.armed = true;
    ASSERT_EQ(0, SimWorldSetDataSource(desk.output, kSimDataSourceHeadphones));
    host.inCallback.get_future().wait();
    tagAudioDevRecorderParam again = p;
    EXPECT_EQ(kAudioDevErrBusy, AudioDevStartRecord(handle, &again)) << "its test of the engine does not wait";
    host.callMade.set_value();
    SimWorldWaitIdle();
    RunWorld(0.25);
    AudioDevStopRecord(handle);
    AudioDevDestroy(handle);
    EXPECT_LT(0u, host.events.Count(kAudioDevEventAudioData));
    SimWorldReset();
}
