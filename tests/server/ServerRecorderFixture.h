// What the recording tests against a server share: a private daemon, a
// folder for the files, a recorder handle and its events.
#ifndef KESTO_TESTS_SERVER_SERVERRECORDERFIXTURE_H
#define KESTO_TESTS_SERVER_SERVERRECORDERFIXTURE_H

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include <Kesto/KestoPlatform.h>

#include "support/FileTools.h"
#include "recorder/kesto.h"
#include "support/EventRecorder.h"
#include "support/PulseDaemon.h"

class ServerRecorderFixture : public ::testing::Test {
protected:
    void TearDown() override {
        if (mRecorder) AudioDevDestroy(mRecorder);
        if (!mFolder.empty()) filetest::RemoveTree(mFolder);
    }

    // The daemon (with extra configuration lines) and the folder; before
    // the process's first platform call.
    void StartDaemon(const std::string& extra = "") {
        ASSERT_TRUE(mDaemon.Start(extra));
        mFolder = filetest::MakeTempFolder("server");
        ASSERT_FALSE(mFolder.empty());
    }
    void MakeRecorder() {
        ASSERT_EQ(kKestoBackendServer, KestoPlatformDescribeBackend(nullptr, 0));
        mRecorder = AudioDevCreate();
        ASSERT_NE(nullptr, mRecorder);
    }

    tagAudioDevRecorderParam Param(const char* device, const char* ext) {
        tagAudioDevRecorderParam p;
        memset(&p, 0, sizeof p);
        p.pfnCallback = EventRecorder::Callback;
        p.pUserData = &mEvents;
        p.pszFolder = mFolder.c_str();
        p.pszDeviceName = device;
        memcpy(p.szFileExt, ext, strlen(ext) + 1);
        p.nSampleRate = 48000;
        p.nBitRate = 128;
        return p;
    }

    // Until `more` audio-data events have come (30 s at most).
    bool WaitForBlocks(size_t more) {
        const size_t target = mEvents.Count(kAudioDevEventAudioData) + more;
        return WaitUntil([&] { return mEvents.Count(kAudioDevEventAudioData) >= target; }, 30.0);
    }

    PulseDaemon mDaemon;
    std::string mFolder;
    EventRecorder mEvents;
    AudioDevHandle mRecorder = nullptr;
};

#endif
