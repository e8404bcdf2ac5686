#include <string>

#include <gtest/gtest.h>

#include "recorder/MyLogObject.h"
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
    EXPECT_EQ(1, all[0].status);
    EXPECT_EQ("CAudioDevRecorder::InitPlayDevice mPlayID: 3  PrevOutputID: 7", all[0].text);
}

TEST(Log, LongTextIsCutAt1023Characters) {
    EventRecorder events;
    CMyLogObject log;
    log.SetLogSink(EventRecorder::Callback, &events);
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
