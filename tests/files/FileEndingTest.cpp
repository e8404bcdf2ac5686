// How WAV and M4A files end when writing cannot go on: a WAV file at the
// format's size limit (lowered through the world's control, so no test writes
// gigabytes), any file on a full disk (a child process under a file size
// limit), and what an open WAV file holds while it is being written.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <AudioToolbox/AudioToolbox.h>
#include <SimWorld/SimWorld.h>

#include "support/FileTools.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

// Writes frames [from, to) of `signal` in blocks of `block`: the first
// failing write's code and, in *failedAt, the frame where that write began.
int WriteFrom(CTovanExtAudioFile& writer, const std::vector<int16_t>& signal, size_t from, size_t to, size_t block,
              size_t* failedAt = nullptr) {
    for (size_t at = from; at < to; at += block) {
        UInt32 n = static_cast<UInt32>(std::min(block, to - at));
        AudioBufferList list{1, {{2, n * 4, const_cast<int16_t*>(signal.data() + 2 * at)}}};
        int r = writer.WriteTovanFile(n, &list);
        if (r != 0) {
            if (failedAt != nullptr) *failedAt = at;
            return r;
        }
    }
    return 0;
}

uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The size the "data" chunk of a RIFF file gives, or -1 without one; the
// RIFF size in *riffSize.
long long DataChunkSize(const std::vector<unsigned char>& b, uint32_t* riffSize) {
    if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) != 0) return -1;
    *riffSize = Le32(b, 4);
    for (size_t at = 12; at + 8 <= b.size(); at += 8 + ((Le32(b, at + 4) + 1) & ~1u))
        if (memcmp(b.data() + at, "data", 4) == 0) return Le32(b, at + 4);
    return -1;
}

struct LimitCase {
    const char* name;
    double clientRate;
    unsigned long long limitBytes;  // of sound data
    size_t block;                   // frames per write
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class WavLimitTest : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("wavlimit");
        ASSERT_FALSE(mFolder.empty());
    }
    void TearDown() override {
        SimWorldSetWavDataLimit(0);
        RemoveTree(mFolder);
    }
    std::string mFolder;
};

TEST_P(WavLimitTest, FileEndsWholeAndTheWriteFails) {
    const LimitCase& c = GetParam();
    const double fileRate = 44100;
    const size_t limitFrames = static_cast<size_t>(c.limitBytes / 4);
    // Twice what fits, so that writing goes on past the limit.
    const size_t clientFrames = static_cast<size_t>(2.0 * limitFrames * c.clientRate / fileRate) + 4096;
    std::vector<int16_t> signal = MakeSignal(c.clientRate, clientFrames);
    SimWorldSetWavDataLimit(c.limitBytes);

    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_WAV, PcmFormat(fileRate), PcmFormat(c.clientRate),
                                     false, 0),
              0);
    std::string path = writer.FilePath();
    size_t failedAt = 0;
    EXPECT_EQ(WriteFrom(writer, signal, 0, clientFrames, c.block, &failedAt), kAudioFileDoesNotAllow64BitDataSizeError);
    // The write that failed is the one that reached the limit (give or take
    // the frames a rate converter holds).
    double reached = failedAt * fileRate / c.clientRate;
    double held = c.clientRate == fileRate ? 0 : 2048;
    EXPECT_LE(reached, limitFrames + held);
    EXPECT_GT(reached + c.block * fileRate / c.clientRate + held, limitFrames);
    // Every later write fails too, and the file stays open until it is closed.
    EXPECT_EQ(WriteFrom(writer, signal, 0, c.block, c.block), kAudioFileDoesNotAllow64BitDataSizeError);
    EXPECT_NE(writer.FilePath(), nullptr);
    EXPECT_EQ(writer.CloseTovanFile(), 0);

    std::vector<unsigned char> bytes = ReadBytes(path);
    uint32_t riffSize = 0;
    EXPECT_EQ(DataChunkSize(bytes, &riffSize), static_cast<long long>(limitFrames * 4));
    EXPECT_EQ(riffSize, bytes.size() - 8);
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
    std::vector<int16_t> decoded = Decode(path);
    ASSERT_EQ(decoded.size() / 2, limitFrames);
    if (c.clientRate == fileRate) {
        EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), signal.begin())) << "not the signal's first frames";
    } else {
        EXPECT_GT(CorrelationWithSignal(decoded, fileRate, 0, 1200), 0.98);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WavLimitTest,
    ::testing::Values(LimitCase{"AtABlockEdge", 44100, 512 * 4 * 100, 512},
                      LimitCase{"InsideABlock", 44100, 512 * 4 * 100 + 1000, 512},
                      LimitCase{"NotAWholeFrame", 44100, 4001, 512},
                      LimitCase{"PastHeaderUpdates", 44100, 44100 * 4 * 5 / 2, 471},
                      LimitCase{"InOneLargeWrite", 44100, 44100 * 4, 1u << 20},
                      LimitCase{"WithRateConversion", 48000, 44100 * 4 * 3 / 2, 512}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// An open WAV file holds the signal's first frames, at most about a second
// short of what was written: its header follows the sound once a second.
class OpenWavTest : public ::testing::TestWithParam<double> {};

TEST_P(OpenWavTest, ReadsUpToAboutTheLastSecond) {
    const double rate = 44100, seconds = GetParam();
    std::string folder = MakeTempFolder("openwav");
    ASSERT_FALSE(folder.empty());
    size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> signal = MakeSignal(rate, frames);
    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(folder.c_str(), FILE_TYPE_WAV, PcmFormat(rate), PcmFormat(rate), false, 0), 0);
    ASSERT_EQ(WriteFrom(writer, signal, 0, frames, 512), 0);
    std::string path = writer.FilePath();
    std::vector<int16_t> decoded = Decode(path);
    EXPECT_LE(decoded.size(), signal.size());
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), signal.begin())) << "not the signal's first frames";
    EXPECT_LE(frames - decoded.size() / 2, static_cast<size_t>(rate)) << "more than a second behind";
    EXPECT_EQ(writer.CloseTovanFile(), 0);
    EXPECT_EQ(Decode(path), signal);  // closed: all of it
    RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Seconds, OpenWavTest, ::testing::Values(0.5, 1.0, 2.7, 10.2),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return "Written" + std::to_string(static_cast<int>(info.param * 10)) + "Tenths";
                         });

struct FullDiskCase {
    const char* name;
    enum_tagFileType type;
    rlim_t limitBytes;  // where the disk is full
    double keptAtLeast; // seconds of sound the file still plays
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDiskEndingTest : public ::testing::TestWithParam<FullDiskCase> {};

// The child writes four seconds onto a disk that fills at the case's size and
// closes the file; the loss must show at a write or at the close, and the
// file left must play what reached the disk.
TEST_P(FullDiskEndingTest, FileLeftPlaysWhatReachedTheDisk) {
    const FullDiskCase& c = GetParam();
    const double rate = 44100, seconds = 4;
    std::string folder = MakeTempFolder("fulldisk");
    ASSERT_FALSE(folder.empty());
    std::vector<int16_t> sound = MakeSignal(rate, static_cast<size_t>(rate * seconds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG, as on a full disk with ENOSPC
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = c.limitBytes;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        CTovanExtAudioFile writer;
        AudioStreamBasicDescription format = c.type == FILE_TYPE_M4A ? AacFormat(rate) : PcmFormat(rate);
        if (writer.CreateTovanFile(folder.c_str(), c.type, format, PcmFormat(rate), false, 128) != 0) _exit(11);
        int written = WriteFrom(writer, sound, 0, sound.size() / 2, 512);
        int closed = writer.CloseTovanFile();
        _exit(written != 0 || closed != 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-11: could not start; 12: the lost sound went unreported";

    std::string listing = RunCommand("ls -A " + Quote(folder));
    std::string name = listing.substr(0, listing.find('\n'));
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(listing, name + "\n") << "only the recording is left";
    std::string path = folder + "/" + name;
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
    if (c.type == FILE_TYPE_MP3) {
        EXPECT_EQ(Mp3ValProblems(path), "");
    }
    double kept = Decode(path).size() / 2 / rate;
    EXPECT_GE(kept, c.keptAtLeast);
    EXPECT_LT(kept, seconds);
    RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, FullDiskEndingTest,
    ::testing::Values(FullDiskCase{"WavSmall", FILE_TYPE_WAV, 30000, 0.1},
                      FullDiskCase{"WavLarger", FILE_TYPE_WAV, 300000, 1.5},
                      FullDiskCase{"M4aSmall", FILE_TYPE_M4A, 30000, 0.9},
                      FullDiskCase{"M4aLarger", FILE_TYPE_M4A, 50000, 2.0},
                      FullDiskCase{"Mp3Small", FILE_TYPE_MP3, 30000, 0.9},
                      FullDiskCase{"Mp3Larger", FILE_TYPE_MP3, 60000, 2.5}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

// A disk too full for even the file's header: the file cannot be started and
// none is left behind.
class FullDiskAtTheStartTest : public ::testing::TestWithParam<enum_tagFileType> {};

TEST_P(FullDiskAtTheStartTest, NoFileIsLeft) {
    const enum_tagFileType type = GetParam();
    std::string folder = MakeTempFolder("fullstart");
    ASSERT_FALSE(folder.empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 16;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        CTovanExtAudioFile writer;
        AudioStreamBasicDescription format = type == FILE_TYPE_M4A ? AacFormat(44100) : PcmFormat(44100);
        int created = writer.CreateTovanFile(folder.c_str(), type, format, PcmFormat(44100), false, 128);
        _exit(created != 0 && writer.FilePath() == nullptr ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit; 11: the file was started";
    EXPECT_EQ(RunCommand("ls -A " + Quote(folder)), "");
    RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Types, FullDiskAtTheStartTest, ::testing::Values(FILE_TYPE_WAV, FILE_TYPE_M4A),
                         [](const ::testing::TestParamInfo<enum_tagFileType>& info) {
                             return std::string(FileExt[info.param]);
                         });

struct HostDiskCase {
    const char* ext;
    int limitKiB;  // where the disk is full
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const HostDiskCase& c, std::ostream* os) { *os << c.ext; }

// "kesto record" on a disk that fills mid-recording: the host hears of the
// failed write (-8) after the file was finished, and the file plays.
class HostFullDiskTest : public ::testing::TestWithParam<HostDiskCase> {};

TEST_P(HostFullDiskTest, FinishedFilePlaysAndTheFailureIsReported) {
    const HostDiskCase& c = GetParam();
    std::string folder = MakeTempFolder("hostdisk");
    ASSERT_FALSE(folder.empty());
    // SIGXFSZ ignored (and so inherited): a write past the limit fails with EFBIG.
    // The limit holds a few seconds of each type; the recording may run for
    // a minute of the world's time, so that the limit is reached also when a
    // loaded machine skips cycles or drops blocks (each loses its sound from
    // the file): the failure ends it long before.
    std::string command = "bash -c " + Quote("trap '' XFSZ; ulimit -f " + std::to_string(c.limitKiB) +
                                             "; exec timeout -k 2 20 " + Quote(std::string(KESTO_BIN_DIR) + "/kesto") +
                                             " record --seconds 60 --speed 20 --ext " + c.ext + " --folder " +
                                             Quote(folder)) +
                          " 2>&1";
    int status = 0;
    std::string output = RunCommand(command, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("(-8)"), std::string::npos) << output;
    std::string listing = RunCommand("ls -A " + Quote(folder));
    std::string name = listing.substr(0, listing.find('\n'));
    ASSERT_FALSE(name.empty()) << output;
    EXPECT_EQ(listing, name + "\n") << "only the recording is left";
    std::string path = folder + "/" + name;
    EXPECT_NE(output.find("File created: " + path), std::string::npos) << output;
    EXPECT_NE(output.find("File closed: " + path), std::string::npos) << output;
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
    if (std::string(c.ext) == "mp3") {
        EXPECT_EQ(Mp3ValProblems(path), "");
    }
    EXPECT_GT(Probe(path).duration, 0.5);
    RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostFullDiskTest,
                         ::testing::Values(HostDiskCase{"mp3", 60}, HostDiskCase{"wav", 200},
                                           HostDiskCase{"m4a", 40}),
                         [](const ::testing::TestParamInfo<HostDiskCase>& info) {
                             return std::string(info.param.ext);
                         });

}  // namespace
