// What the public header offers besides the functions: the version, which
// the build's project version states too, and a text for every result.
#include <errno.h>
#include <math.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <AudioToolbox/AudioToolbox.h>
#include <AudioUnit/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>

#include "files/tovanAudioFile.h"
#include "recorder/kesto.h"

TEST(Header, VersionIsTheProjectVersion) {
    const std::string version = std::to_string(KESTO_VERSION_MAJOR) + "." + std::to_string(KESTO_VERSION_MINOR) + "." +
                                std::to_string(KESTO_VERSION_PATCH);
    EXPECT_EQ(KESTO_PROJECT_VERSION, version);
}

TEST(Header, EveryResultHasATextOfItsOwn) {
    const int32_t codes[] = {kAudioDevOK,           kAudioDevErrNoLoopback, kAudioDevErrNotStarted,
                             kAudioDevErrPlatform,  kAudioDevErrRender,     kAudioDevErrParam,
                             kAudioDevErrBusy,      kAudioDevErrCreateFile, kAudioDevErrWriteFile,
                             kAudioDevErrInCallback, kAudioDevErrStopped,    kAudioDevErrDeviceLost,
                             kAudioDevErrNoServer,   kAudioDevErrSampleFailed};
    std::set<std::string> texts;
    for (int32_t code : codes) {
        const char* text = AudioDevResultText(code);
        ASSERT_NE(nullptr, text) << code;
        EXPECT_NE('\0', text[0]) << code;
        EXPECT_TRUE(texts.insert(text).second) << "the text of " << code << " is another code's too";
    }
    // Statuses passed on from the platform or the system.
    const std::string other = AudioDevResultText(-50);
    EXPECT_EQ(other, AudioDevResultText(12));
    EXPECT_EQ(0u, texts.count(other));
}

TEST(Header, TheLoopbacksNameIsTheDevicesName) { EXPECT_STREQ("Tovan Audio Device", KESTO_LOOPBACK_DEVICE_NAME); }

TEST(Header, TheRunningVersionIsTheHeadersVersion) {
    int32_t major = -1, minor = -1, patch = -1;
    const std::string text = KestoGetVersion(&major, &minor, &patch);
    EXPECT_EQ(KESTO_PROJECT_VERSION, text);
    EXPECT_EQ(KESTO_VERSION_MAJOR, major);
    EXPECT_EQ(KESTO_VERSION_MINOR, minor);
    EXPECT_EQ(KESTO_VERSION_PATCH, patch);
    EXPECT_EQ(text, KestoGetVersion(nullptr, nullptr, nullptr));
}

// Each kind's codes, every one the library returns, raises or logs.
struct CodeKind {
    int32_t kind;
    std::vector<int32_t> codes;
};

std::vector<CodeKind> EveryCode() {
    return {
        {kKestoCodesAudioDev,
         {kAudioDevOK, kAudioDevErrNoLoopback, kAudioDevErrNotStarted, kAudioDevErrPlatform, kAudioDevErrRender,
          kAudioDevErrParam, kAudioDevErrBusy, kAudioDevErrCreateFile, kAudioDevErrWriteFile, kAudioDevErrInCallback,
          kAudioDevErrStopped, kAudioDevErrDeviceLost, kAudioDevErrNoServer, kAudioDevErrSampleFailed,
          // What the capture set-up passes on: the platform's statuses...
          kAudioHardwareNotRunningError, kAudioHardwareUnspecifiedError, kAudioHardwareUnknownPropertyError,
          kAudioHardwareBadPropertySizeError, kAudioHardwareIllegalOperationError, kAudioHardwareBadObjectError,
          kAudioHardwareBadDeviceError, kAudioHardwareUnsupportedOperationError, kAudioDeviceUnsupportedFormatError,
          kAudioDevicePermissionsError, kAudioUnitErr_InvalidProperty, kAudioUnitErr_InvalidParameter,
          kAudioUnitErr_InvalidElement, kAudioUnitErr_NoConnection, kAudioUnitErr_FailedInitialization,
          kAudioUnitErr_TooManyFramesToProcess, kAudioUnitErr_FormatNotSupported, kAudioUnitErr_Uninitialized,
          kAudioUnitErr_InvalidScope, kAudioUnitErr_CannotDoInCurrentContext, kAudioUnitErr_InvalidPropertyValue,
          // ...and the system's error numbers (no memory, no thread).
          ENOMEM, EAGAIN, EINVAL, EPERM}},
        {kKestoCodesTag,
         {kTagOK, kTagErrNoPath, kTagErrOpen, kTagErrReplace, kTagErrCoverRefused, kTagErrTempFile,
          kTagErrPathTooLong, kTagErrBadOldTag, kTagErrIO, kTagErrNoTag, kTagErrNotMpeg, kTagErrNotWritable,
          kTagErrNotRegular, kTagErrCoverNotRegular, kTagErrTagTooLarge, kTagErrRecording, kTagErrLinked,
          kTagErrCoverOpen, kTagErrCoverNoMemory, kTagErrCoverRead, kTagErrFieldRefused, kTagErrTagSize,
          kTagErrNoLame}},
        {kKestoCodesFileWriter,
         {0, kTovanErrNoFile, kTovanErrTagSize, kTovanErrOpen, kTovanErrLameInit, kTovanErrChannels,
          kTovanErrNoMemory, kTovanErrShortWrite, kTovanErrBadBuffer, kTovanErrNameTaken,
          // the platform's file service's statuses
          kAudioFileUnspecifiedError, kAudioFilePermissionsError, kAudioFileDoesNotAllow64BitDataSizeError}},
    };
}

TEST(Header, KestoResultTextTellsEveryCodeOfEachKindApart) {
    for (const CodeKind& k : EveryCode()) {
        // A code no kind has: the kind's text for what it does not know.
        const std::string unknown = KestoResultText(k.kind, 0x12345678);
        EXPECT_FALSE(unknown.empty());
        std::set<std::string> texts;
        for (int32_t code : k.codes) {
            const char* text = KestoResultText(k.kind, code);
            ASSERT_NE(nullptr, text) << k.kind << " " << code;
            EXPECT_NE('\0', text[0]) << k.kind << " " << code;
            EXPECT_NE(unknown, text) << "kind " << k.kind << " does not know " << code;
            EXPECT_TRUE(texts.insert(text).second) << "kind " << k.kind << ": the text of " << code
                                                   << " is another code's too: " << text;
        }
    }
    EXPECT_STRNE("", KestoResultText(99, 0));
}

TEST(Header, KestoResultTextSaysWhatTheInlineTextSaysOfTheNamedCodes) {
    for (int32_t code = kAudioDevErrSampleFailed; code <= kAudioDevOK; ++code)
        EXPECT_STREQ(AudioDevResultText(code), KestoResultText(kKestoCodesAudioDev, code)) << code;
    // The same number, other meanings: -1 of the tag rewriter is not -1 of
    // the recorder.
    EXPECT_STRNE(KestoResultText(kKestoCodesAudioDev, -1), KestoResultText(kKestoCodesTag, -1));
    EXPECT_STRNE(KestoResultText(kKestoCodesTag, 1), KestoResultText(kKestoCodesFileWriter, 1));
}

// The silence record is read up to the size the host states; what this
// version cannot take is refused.
TEST(Header, SetSilenceParamChecksTheRecordItIsGiven) {
    AudioDevHandle handle = AudioDevCreate();
    ASSERT_NE(nullptr, handle);
    tagAudioDevSilenceParam p;
    memset(&p, 0, sizeof p);
    p.nSize = sizeof p;
    p.nRule = kAudioDevSilenceBlockPeak;
    p.dLevelDbfs = -60;
    EXPECT_EQ(kAudioDevOK, AudioDevSetSilenceParam(handle, &p));
    EXPECT_EQ(kAudioDevOK, AudioDevSetSilenceParam(handle, nullptr));
    EXPECT_EQ(kAudioDevErrParam, AudioDevSetSilenceParam(nullptr, &p));
    // A larger record (a later version's host) is read as far as this one goes.
    struct Larger {
        tagAudioDevSilenceParam known;
        double later;
    } larger = {p, 1.0};
    larger.known.nSize = sizeof larger;
    EXPECT_EQ(kAudioDevOK, AudioDevSetSilenceParam(handle, &larger.known));
    const struct {
        uint32_t size;
        int32_t rule;
        double level;
    } refused[] = {{static_cast<uint32_t>(sizeof p - 1), kAudioDevSilenceBlockPeak, -60},
                   {0, kAudioDevSilenceBlockPeak, -60},
                   {static_cast<uint32_t>(sizeof p), 7, -60},
                   {static_cast<uint32_t>(sizeof p), kAudioDevSilenceBlockPeak, 3},
                   {static_cast<uint32_t>(sizeof p), kAudioDevSilenceBlockPeak, -200},
                   {static_cast<uint32_t>(sizeof p), kAudioDevSilenceBlockPeak, NAN}};
    for (const auto& r : refused) {
        p.nSize = r.size;
        p.nRule = r.rule;
        p.dLevelDbfs = r.level;
        EXPECT_EQ(kAudioDevErrParam, AudioDevSetSilenceParam(handle, &p)) << r.size << " " << r.rule << " " << r.level;
    }
    AudioDevDestroy(handle);
}

TEST(Header, SetClientNameTakesUtf8Names) {
    EXPECT_EQ(kAudioDevOK, KestoSetClientName("Recorder Pro – Ünïcode"));
    EXPECT_EQ(kAudioDevOK, KestoSetClientName(std::string(255, 'a').c_str()));
    EXPECT_EQ(kAudioDevErrParam, KestoSetClientName(std::string(256, 'a').c_str()));
    EXPECT_EQ(kAudioDevErrParam, KestoSetClientName(""));
    EXPECT_EQ(kAudioDevErrParam, KestoSetClientName("bad \xff name"));
    EXPECT_EQ(kAudioDevOK, KestoSetClientName(nullptr));
}
