#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <AudioToolbox/AudioToolbox.h>
#include <AudioUnit/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>

#include "recorder/Contained.h"
#include "recorder/HostCallback.h"
#include "recorder/MyLogObject.h"
#include "recorder/ResultText.h"
#include "support/EventRecorder.h"

TEST(Log, WithoutCallbackLinesAreDropped) {
    CMyLogObject log;
    EXPECT_EQ(0, log.showLog(kLogError, "CAudioFileRecorder::AudioInputProc Buffer overflow"));
}

TEST(Log, DeliversTextAndLevelAsLogEvent) {
    EventRecorder events;
    CMyLogObject log;
    log.SetLogSink(EventRecorder::Callback, &events);
    log.showLog(kLogTrace, "CAudioDevRecorder::InitPlayDevice mPlayID: %lu  PrevOutputID: %lu", 3ul, 7ul);
    auto all = events.Events();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(kAudioDevEventLog, all[0].event);
    // The status field carries the level: kLogTrace arrives as 1, and kLogError as 2 in the next
    // test.
    EXPECT_EQ(1, all[0].status);
    EXPECT_EQ("CAudioDevRecorder::InitPlayDevice mPlayID: 3  PrevOutputID: 7", all[0].text);
}

TEST(Log, LongTextIsCutAt1023Characters) {
    EventRecorder events;
    CMyLogObject log;
    log.SetLogSink(EventRecorder::Callback, &events);
    // At 3000 characters the text is well over the limit; the rest is dropped and not sent as a
    // second event.
    std::string longText(3000, 'x');
    log.showLog(kLogError, "%s", longText.c_str());
    auto all = events.Events();
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(std::string(1023, 'x'), all[0].text);
    EXPECT_EQ(2, all[0].status);
}

TEST(Log, FormatWithLineBreaksArrivesAsOneText) {
    EventRecorder events;
    CMyLogObject log;
    log.SetLogSink(EventRecorder::Callback, &events);
    log.showLog(kLogTrace, "A: \nSampleRate: %f\nFormatID: %lu\n", 44100.0, 1819304813ul);
    ASSERT_EQ(1u, events.Count(kAudioDevEventLog));
    EXPECT_EQ("A: \nSampleRate: 44100.000000\nFormatID: 1819304813\n", events.Logs()[0]);
}

// What ends an operation is said in its line: a platform status, no
// memory, another error's own text, or an error of no known kind.
TEST(Log, ContainedSaysWhatEndedTheOperation) {
    struct Case {
        const char* what;
        void (*raise)();
        const char* line;
    } cases[] = {
        {"unknown status", [] { throw CAException(-50); }, "Op platform error: a status that kesto does not know (-50)"},
        {"no server", [] { throw CAException(kAudioHardwareNotRunningError); },
         "Op platform error: the sound server is not running ('stop') (1937010544)"},
        {"gone", [] { throw CAException(kAudioHardwareBadObjectError); },
         "Op platform error: no such audio object, or it went away ('!obj') (560947818)"},
        {"no memory", [] { throw std::bad_alloc(); }, "Op failed: out of memory"},
        {"runtime", [] { throw std::runtime_error("vector too long"); }, "Op failed: vector too long"},
        {"other", [] { throw 7; }, "Op failed: unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventRecorder events;
        CMyLogObject log;
        log.SetLogSink(EventRecorder::Callback, &events);
        EXPECT_EQ(-3, Contained(&log, "Op", -3, [&] {
                      c.raise();
                      return 0;
                  }));
        EXPECT_EQ(std::vector<std::string>{c.line}, events.Logs(kLogError));
    }
    EXPECT_EQ(4, Contained(static_cast<const CMyLogObject*>(nullptr), "Op", -3, [] { return 4; }));
}

namespace {

// A host whose callback refuses-calls on every event, and notes whether it
// was ever entered from within itself.
struct RefusingHost {
    AudioDevHandle handle = nullptr;
    int depth = 0;
    // The largest depth seen. It stays 1 as long as the callback has returned before it is called
    // again, even for the refusal line.
    int deepest = 0;
    std::vector<std::string> lines;
    static int Callback(int32_t event, int32_t status, void* data, void* userData) {
        RefusingHost* host = static_cast<RefusingHost*>(userData);
        // The depth is raised before the comparison, so a first entry counts as 1 and a nested one
        // would count as 2.
        host->deepest = std::max(host->deepest, ++host->depth);
        EXPECT_TRUE(HostCallback::Inside());
        if (event == kAudioDevEventLog) host->lines.push_back(static_cast<const char*>(data));
        AudioDevDestroy(host->handle);  // refused: the handle stays
        EXPECT_EQ(kAudioDevErrInCallback, AudioDevGetInputCount(host->handle));
        --host->depth;
        return 0;
    }
};

}  // namespace

// A refused call's line follows the callback's return, once per call of the
// callback, and a callback that refuses-calls again on that line does not
// make another one.
TEST(HostCallbackMark, RefusalLineFollowsTheCallOnce) {
    RefusingHost host;
    host.handle = AudioDevCreate();
    ASSERT_NE(nullptr, host.handle);
    EXPECT_FALSE(HostCallback::Inside());
    // HostCallback is called here just as the recorder would call it. The callback makes two
    // refused calls, yet one line follows, and it names the first. That line enters the callback
    // again, where the same refusals add no further line.
    HostCallback(RefusingHost::Callback)(kAudioDevEventAudioData, 0, nullptr, &host);
    EXPECT_FALSE(HostCallback::Inside());
    EXPECT_EQ(1, host.deepest) << "never entered from within itself";
    EXPECT_EQ(std::vector<std::string>{"AudioDevDestroy refused: called inside the callback"}, host.lines);
    HostCallback(RefusingHost::Callback)(kAudioDevEventFileClosed, 0, nullptr, &host);
    // The mark starts afresh with each outer call, so the second event brings one more line, two
    // in total.
    EXPECT_EQ(2u, host.lines.size());
    EXPECT_EQ(0, HostCallback(nullptr)(kAudioDevEventLog, 1, nullptr, nullptr)) << "no callback: not called";
    // 122 is the volume of a new handle; reading it shows that the refused destroy calls left the
    // handle usable.
    EXPECT_EQ(122, AudioDevGetVolume(host.handle)) << "the handle is whole";
    AudioDevDestroy(host.handle);
}

// Every status the platform's headers define is told in words in a line
// (the hardware layer's, the input unit's, the audio file services'), each
// its own; a status nobody defines says so.
TEST(Log, EveryPlatformStatusHasItsText) {
    const OSStatus statuses[] = {
        kAudioHardwareNotRunningError, kAudioHardwareUnspecifiedError, kAudioHardwareUnknownPropertyError,
        kAudioHardwareBadPropertySizeError, kAudioHardwareIllegalOperationError, kAudioHardwareBadObjectError,
        kAudioHardwareBadDeviceError, kAudioHardwareUnsupportedOperationError, kAudioDeviceUnsupportedFormatError,
        kAudioDevicePermissionsError, kAudioUnitErr_InvalidProperty, kAudioUnitErr_InvalidParameter,
        kAudioUnitErr_InvalidElement, kAudioUnitErr_NoConnection, kAudioUnitErr_FailedInitialization,
        kAudioUnitErr_TooManyFramesToProcess, kAudioUnitErr_FormatNotSupported, kAudioUnitErr_Uninitialized,
        kAudioUnitErr_InvalidScope, kAudioUnitErr_CannotDoInCurrentContext, kAudioUnitErr_InvalidPropertyValue,
        kAudioFileUnspecifiedError, kAudioFileUnsupportedFileTypeError, kAudioFileUnsupportedDataFormatError,
        kAudioFilePermissionsError, kAudioFileInvalidFileError, kAudioFileNotOpenError,
        kAudioFileDoesNotAllow64BitDataSizeError, kAudioFormatUnknownFormatError, kAudioFormatBadPropertySizeError,
        kAudioFormatUnsupportedDataFormatError, kExtAudioFileError_InvalidProperty,
        kExtAudioFileError_InvalidDataFormat, kExtAudioFileError_NonPCMClientFormat};
    const std::string unknown = StatusText(0x12345678);
    std::vector<std::string> seen;
    for (OSStatus status : statuses) {
        const std::string text = StatusText(status);
        EXPECT_NE(unknown, text) << status;
        EXPECT_FALSE(text.empty()) << status;
        EXPECT_EQ(std::string::npos, text.find("platform: ")) << text;
        // Two names of one code (the format's '!siz' is the hardware's) share it.
        const bool again = std::count(std::begin(statuses), std::end(statuses), status) > 1;
        if (!again) {
            EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), text)) << status << ": " << text;
        }
        seen.push_back(text);
    }
    EXPECT_EQ("the sound server is not running ('stop')", std::string(StatusText(kAudioHardwareNotRunningError)));
}
