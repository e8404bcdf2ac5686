// SetMusicTagsInfo from several threads of one process on files of one
// folder at once: they share the temporary name, and each call must still
// give its own file its own tag and its own audio.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileTools.h"
#include "files/TagRewriter.h"

using namespace filetest;

namespace {

TEST(TagRewriterThreads, OverlappingCallsInOneFolderKeepTheirOwnAudio) {
    const int kThreads = 4, kRounds = 12;
    std::string folder = MakeTempFolder("tagthreads");
    ASSERT_FALSE(folder.empty());
    std::string first = WriteTestMp3(folder, 0.5);
    ASSERT_FALSE(first.empty());
    std::vector<unsigned char> audio = AudioAfterTag(first);
    ASSERT_FALSE(audio.empty());
    remove(first.c_str());

    std::vector<std::string> paths;
    std::vector<std::vector<unsigned char>> own;
    WriteDistinctMp3s(folder, "thread", audio, kThreads, &paths, &own);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::string title = "thread " + std::to_string(t) + " round " + std::to_string(round);
                tagMusicTagsInfo tags{};
                tags.pszTitle = title.c_str();
                if (SetMusicTagsInfo(&tags, paths[t].c_str()) != 0) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(paths[t]);
        EXPECT_EQ(failures[t], 0);
        EXPECT_EQ(AudioAfterTag(paths[t]), own[t]);
        EXPECT_EQ(ReadTags(paths[t])["TIT2"], "thread " + std::to_string(t) + " round " + std::to_string(kRounds - 1));
    }
    EXPECT_NE(access((folder + "/.temp.mp3").c_str(), F_OK), 0);
    RemoveTree(folder);
}

}  // namespace
