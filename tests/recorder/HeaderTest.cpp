// What the public header offers besides the functions: the version, which
// the build's project version states too, and a text for every result.
#include <set>
#include <string>

#include <gtest/gtest.h>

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
                             kAudioDevErrInCallback, kAudioDevErrStopped};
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
