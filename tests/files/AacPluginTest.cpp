// The AAC plugin: FFmpeg is loaded only when AAC is first asked for, from the
// platform library's own folder, and without the plugin M4A is refused while
// MP3 and WAV work as before.
//
// The first test looks at this process's own mappings, so it must run before
// anything here asks for AAC (tests run in the order they are written).
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <AudioToolbox/AudioToolbox.h>

#include "support/FileTools.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

std::string Mappings() {
    std::ifstream in("/proc/self/maps");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folder of the first mapped file named `name`, or `name` with a version
// after it (a library is mapped under its versioned file name).
std::string FolderOfMapped(const std::string& maps, const std::string& name) {
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        std::string path = line.substr(slash);
        size_t at = path.rfind(name);
        if (at == std::string::npos || at != path.rfind('/')) continue;
        size_t end = at + name.size();
        if (end == path.size() || path[end] == '.') return path.substr(0, at);
    }
    return std::string();
}

TEST(AacPlugin, LoadedOnlyWhenAacIsFirstAskedFor) {
    std::string folder = MakeTempFolder("plugin");
    ASSERT_FALSE(folder.empty());
    std::string before = Mappings();
    ASSERT_FALSE(FolderOfMapped(before, "/libkesto_platform.so").empty()) << before;
    EXPECT_EQ(before.find("libavcodec"), std::string::npos);
    EXPECT_EQ(before.find("libkesto_aac.so"), std::string::npos);

    std::vector<int16_t> signal = MakeSignal(44100, 44100);
    for (enum_tagFileType type : {FILE_TYPE_MP3, FILE_TYPE_WAV}) {
        CTovanExtAudioFile writer;
        ASSERT_EQ(writer.CreateTovanFile(folder.c_str(), type, PcmFormat(44100), PcmFormat(44100), false, 128), 0);
        AudioBufferList list{1, {{2, 44100 * 4, signal.data()}}};
        ASSERT_EQ(writer.WriteTovanFile(44100, &list), 0);
        ASSERT_EQ(writer.CloseTovanFile(), 0);
    }
    std::string afterPcm = Mappings();
    EXPECT_EQ(afterPcm.find("libavcodec"), std::string::npos) << "MP3 and WAV files loaded FFmpeg";
    EXPECT_EQ(afterPcm.find("libkesto_aac.so"), std::string::npos);

    AudioStreamBasicDescription aac = AacFormat(44100);
    EXPECT_EQ(aac.mFramesPerPacket, 1024u);
    std::string afterAac = Mappings();
    EXPECT_NE(afterAac.find("libavcodec"), std::string::npos);
    EXPECT_EQ(FolderOfMapped(afterAac, "/libkesto_aac.so"), FolderOfMapped(afterAac, "/libkesto_platform.so"));
    RemoveTree(folder);
}

// The host, its library and the platform library copied into a folder of
// their own, without the plugin.
TEST(AacPlugin, WithoutItM4aIsRefusedAndTheOtherTypesWork) {
    std::string bin = MakeTempFolder("noplugin"), files = MakeTempFolder("noplugin-files");
    ASSERT_FALSE(bin.empty());
    ASSERT_FALSE(files.empty());
    // The names the host and the library look for: libkesto.so by its
    // plain name, the platform library by its soname.
    for (const char* name : {"kesto", "libkesto.so", "libkesto_platform.so.0"}) {
        int status = 0;
        RunCommand("cp " + Quote(std::string(KESTO_BIN_DIR) + "/" + name) + " " + Quote(bin), &status);
        ASSERT_EQ(status, 0) << name;
    }
    const std::string record =
        "timeout -k 2 15 " + Quote(bin + "/kesto") + " record --seconds 1 --speed 20 --folder " + Quote(files);
    int status = 0;
    std::string output = RunCommand(record + " --ext m4a 2>&1", &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(RunCommand("ls -A " + Quote(files)), "") << "a file was left: " << output;

    output = RunCommand(record + " --ext wav 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    std::string listing = RunCommand("ls -A " + Quote(files));
    ASSERT_FALSE(listing.empty()) << output;
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(files + "/" + listing.substr(0, listing.find('\n')), &errors)) << errors;
    RemoveTree(bin);
    RemoveTree(files);
}

}  // namespace
