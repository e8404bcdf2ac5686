// CTovanExtAudioFile writing MP3, WAV and M4A files, judged by ffprobe,
// ffmpeg and mp3val; its error codes; the faults of the file services.
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <gtest/gtest.h>

#include <AudioToolbox/AudioToolbox.h>
#include <SimWorld/SimWorld.h>

#include "support/FileTools.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimWorldReset();
        mFolder = MakeTempFolder("writer");
        ASSERT_FALSE(mFolder.empty());
    }
    void TearDown() override {
        SimWorldClearFaults();
        RemoveTree(mFolder);
    }

    // Writes `frames` frames of the test signal in blocks of `block` frames.
    static int WriteSignal(CTovanExtAudioFile& writer, const std::vector<int16_t>& signal, UInt32 block) {
        size_t frames = signal.size() / 2;
        for (size_t done = 0; done < frames;) {
            UInt32 n = static_cast<UInt32>(std::min<size_t>(block, frames - done));
            AudioBufferList list;
            list.mNumberBuffers = 1;
            list.mBuffers[0].mNumberChannels = 2;
            list.mBuffers[0].mDataByteSize = n * 4;
            list.mBuffers[0].mData = const_cast<int16_t*>(signal.data() + 2 * done);
            int r = writer.WriteTovanFile(n, &list);
            if (r != 0) return r;
            done += n;
        }
        return 0;
    }

    std::string mFolder;
};

struct FileCase {
    const char* name;
    enum_tagFileType type;
    double clientRate;
    double fileRate;
    int bitRate;
    const char* codec;
    long expectBitRate;  // 0: not checked
    UInt32 block = 471;  // frames per write: by default a size that fits no codec frame
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class WrittenFileTest : public WriterTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(WrittenFileTest, ToolsReadWhatWasWritten) {
    const FileCase& c = GetParam();
    const double seconds = 2.5;
    std::vector<int16_t> signal = MakeSignal(c.clientRate, static_cast<size_t>(c.clientRate * seconds));
    AudioStreamBasicDescription fileFormat =
        c.type == FILE_TYPE_M4A ? AacFormat(c.fileRate) : PcmFormat(c.fileRate);

    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), c.type, fileFormat, PcmFormat(c.clientRate), false, c.bitRate),
              0);
    ASSERT_NE(writer.FilePath(), nullptr);
    std::string path = writer.FilePath();
    EXPECT_EQ(path.substr(path.size() - 4), std::string(".") + FileExt[c.type]);
    ASSERT_EQ(WriteSignal(writer, signal, c.block), 0);
    ASSERT_EQ(writer.CloseTovanFile(), 0);
    EXPECT_EQ(writer.FilePath(), nullptr);

    std::string errors;
    EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
    ProbeInfo info = Probe(path);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.sampleRate, static_cast<int>(c.fileRate));
    EXPECT_EQ(info.channels, 2);
    if (c.expectBitRate != 0) {
        EXPECT_NEAR(info.bitRate, c.expectBitRate, c.expectBitRate * 0.02);
    }

    std::vector<int16_t> decoded = Decode(path);
    size_t expectedFrames = static_cast<size_t>(signal.size() / 2 * c.fileRate / c.clientRate);
    double decodedFrames = static_cast<double>(decoded.size() / 2);
    if (c.type == FILE_TYPE_MP3) {
        // The information frame carries delay and padding: the decoder gives
        // back the written length, to within one frame.
        EXPECT_NEAR(decodedFrames, expectedFrames, 1152) << path;
        EXPECT_NEAR(info.duration - info.startTime, expectedFrames / c.fileRate, 1152 / c.fileRate);
        EXPECT_EQ(Mp3ValProblems(path), "");
    } else if (c.type == FILE_TYPE_M4A) {
        EXPECT_NEAR(info.duration, expectedFrames / c.fileRate, 1024 / c.fileRate);
        EXPECT_NEAR(decodedFrames, expectedFrames, 1024);
    } else {
        EXPECT_NEAR(decodedFrames, expectedFrames, 1);
        EXPECT_NEAR(info.duration, expectedFrames / c.fileRate, 1 / c.fileRate);
    }

    if (c.type == FILE_TYPE_WAV && c.clientRate == c.fileRate) {
        EXPECT_EQ(decoded, signal);  // bit-exact
    } else {
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_GT(CorrelationWithSignal(decoded, c.fileRate, channel, 1200), 0.98) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WrittenFileTest,
    ::testing::Values(FileCase{"Mp3At44100", FILE_TYPE_MP3, 44100, 44100, 192, "mp3", 192000},
                      FileCase{"Mp3From48000To44100", FILE_TYPE_MP3, 48000, 44100, 128, "mp3", 128000},
                      // LAME lowers a bit rate the output rate cannot carry: 192 becomes 160 at 22050 Hz.
                      FileCase{"Mp3At22050", FILE_TYPE_MP3, 44100, 22050, 192, "mp3", 160000},
                      FileCase{"Mp3At8000", FILE_TYPE_MP3, 48000, 8000, 32, "mp3", 32000},
                      FileCase{"WavAt44100", FILE_TYPE_WAV, 44100, 44100, 0, "pcm_s16le", 1411200},
                      FileCase{"WavAt48000", FILE_TYPE_WAV, 48000, 48000, 0, "pcm_s16le", 1536000},
                      FileCase{"WavFrom48000To44100", FILE_TYPE_WAV, 48000, 44100, 0, "pcm_s16le", 1411200},
                      FileCase{"WavFrom44100To8000", FILE_TYPE_WAV, 44100, 8000, 0, "pcm_s16le", 256000},
                      FileCase{"M4aFrom48000To44100", FILE_TYPE_M4A, 48000, 44100, 192, "aac", 0},
                      FileCase{"M4aFrom44100To22050", FILE_TYPE_M4A, 44100, 22050, 192, "aac", 0},
                      FileCase{"M4aFrom48000To8000", FILE_TYPE_M4A, 48000, 8000, 192, "aac", 0},
                      // Everything in one write, six times as many frames out as in.
                      FileCase{"Mp3From8000To48000OneWrite", FILE_TYPE_MP3, 8000, 48000, 320, "mp3", 320000, 1u << 20},
                      FileCase{"WavFrom8000To48000OneWrite", FILE_TYPE_WAV, 8000, 48000, 0, "pcm_s16le", 1536000,
                               1u << 20},
                      FileCase{"M4aFrom8000To48000OneWrite", FILE_TYPE_M4A, 8000, 48000, 0, "aac", 0, 1u << 20}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST_F(WriterTest, M4aIgnoresTheBitRate) {
    std::vector<int16_t> signal = MakeSignal(44100, 44100);
    std::string paths[2];
    int rates[2] = {32, 320};
    for (int i = 0; i < 2; ++i) {
        std::string folder = mFolder + "/" + std::to_string(i);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        CTovanExtAudioFile writer;
        ASSERT_EQ(writer.CreateTovanFile(folder.c_str(), FILE_TYPE_M4A, AacFormat(44100), PcmFormat(44100), false,
                                         rates[i]),
                  0);
        paths[i] = writer.FilePath();
        ASSERT_EQ(WriteSignal(writer, signal, 512), 0);
        writer.CloseTovanFile();
    }
    // The encoder's default for stereo at 44100 Hz.
    EXPECT_NEAR(Probe(paths[0]).bitRate, 128000, 128000 * 0.1);
    EXPECT_EQ(ReadBytes(paths[0]), ReadBytes(paths[1]));
}

TEST_F(WriterTest, RateConversionGivesTheSameBytesEveryTime) {
    std::vector<int16_t> signal = MakeSignal(48000, 48000);
    std::vector<unsigned char> bytes[2];
    for (int i = 0; i < 2; ++i) {
        CTovanExtAudioFile writer;
        ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_WAV, PcmFormat(44100), PcmFormat(48000), true, 0),
                  0);
        std::string path = writer.FilePath();
        ASSERT_EQ(WriteSignal(writer, signal, 333), 0);
        writer.CloseTovanFile();
        bytes[i] = ReadBytes(path);
    }
    EXPECT_GT(bytes[0].size(), 44u);
    EXPECT_EQ(bytes[0], bytes[1]);
}

TEST_F(WriterTest, OpenWavReadsUpToItsLastWrite) {
    // A process that dies mid-recording leaves a readable WAV: its header
    // follows the sound once a second, here at the write that completes it.
    std::vector<int16_t> signal = MakeSignal(44100, 44100);
    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_WAV, PcmFormat(44100), PcmFormat(44100), false, 0), 0);
    ASSERT_EQ(WriteSignal(writer, signal, 512), 0);
    std::vector<int16_t> decoded = Decode(writer.FilePath());
    EXPECT_EQ(decoded, signal);
    writer.CloseTovanFile();
}

TEST_F(WriterTest, SecondCreateFinishesTheFirstFile) {
    std::vector<int16_t> signal = MakeSignal(44100, 44100);
    std::string second = mFolder + "/second";
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128),
              0);
    std::string first = writer.FilePath();
    ASSERT_EQ(WriteSignal(writer, signal, 512), 0);
    ASSERT_EQ(writer.CreateTovanFile(second.c_str(), FILE_TYPE_WAV, PcmFormat(44100), PcmFormat(44100), false, 0), 0);
    EXPECT_EQ(Mp3ValProblems(first), "");
    EXPECT_NEAR(static_cast<double>(Decode(first).size() / 2), 44100, 1152);
    EXPECT_EQ(writer.CloseTovanFile(), 0);
}

// Names repeat within one second: files made in the same second keep each
// other whole, under names that differ only by a counter.
TEST_F(WriterTest, SameSecondNamesNeverReplaceAFile) {
    std::vector<int16_t> signal = MakeSignal(44100, 4410);
    std::vector<std::string> paths;
    std::vector<std::vector<unsigned char>> contents;
    CTovanExtAudioFile writer;
    for (int i = 0; i < 3; ++i) {
        time_t before = time(nullptr);
        ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_WAV, PcmFormat(44100), PcmFormat(44100), false, 0),
                  0);
        std::string path = writer.FilePath();
        ASSERT_EQ(WriteSignal(writer, signal, 441 * (i + 1)), 0);
        ASSERT_EQ(writer.CloseTovanFile(), 0);
        if (time(nullptr) != before) GTEST_SKIP() << "the clock passed a second boundary";
        paths.push_back(path);
        contents.push_back(ReadBytes(path));
    }
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    std::string stem = paths[0].substr(0, paths[0].size() - 4);
    EXPECT_EQ(paths[1], stem + "-2.wav");
    EXPECT_EQ(paths[2], stem + "-3.wav");
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(ReadBytes(paths[i]), contents[i]) << paths[i];
}

TEST_F(WriterTest, CloseTwiceAndEmptyFiles) {
    for (enum_tagFileType type : {FILE_TYPE_MP3, FILE_TYPE_WAV, FILE_TYPE_M4A}) {
        SCOPED_TRACE(FileExt[type]);
        std::string path;
        std::vector<unsigned char> closed;
        {
            CTovanExtAudioFile writer;
            AudioStreamBasicDescription format = type == FILE_TYPE_M4A ? AacFormat(44100) : PcmFormat(44100);
            ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), type, format, PcmFormat(44100), false, 128), 0);
            path = writer.FilePath();
            EXPECT_EQ(writer.WriteTovanFile(0, nullptr), 0);  // zero frames are accepted
            EXPECT_EQ(writer.CloseTovanFile(), 0);
            EXPECT_EQ(writer.CloseTovanFile(), 0);  // nothing left to do
            closed = ReadBytes(path);
        }
        std::vector<unsigned char> bytes = ReadBytes(path);
        EXPECT_EQ(bytes, closed);  // the destructor leaves a closed file alone
        if (type == FILE_TYPE_MP3) {
            // Nothing encoded: the tag, then a quarter of a second of silence, so the
            // file still plays.
            ASSERT_GE(bytes.size(), 10u);
            EXPECT_EQ(memcmp(bytes.data(), "ID3", 3), 0);
            EXPECT_EQ(Mp3ValProblems(path), "");
            std::string errors;
            EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
            EXPECT_LT(Decode(path).size() / 2, 44100u / 2);
        }
        // A valid file without sound (an M4A holds no track then).
        int status = 0;
        EXPECT_EQ(RunCommand("ffprobe -v error " + Quote(path) + " 2>&1", &status), "");
        EXPECT_EQ(status, 0);
        remove(path.c_str());
    }
}

TEST_F(WriterTest, Mp3BeginsWithItsTagThenTheInformationFrame) {
    std::vector<int16_t> signal = MakeSignal(44100, 44100);
    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 192),
              0);
    std::string path = writer.FilePath();
    ASSERT_EQ(WriteSignal(writer, signal, 512), 0);
    ASSERT_EQ(writer.CloseTovanFile(), 0);
    std::map<std::string, std::string> tags = ReadTags(path);
    ASSERT_TRUE(tags.count("size"));
    std::vector<unsigned char> bytes = ReadBytes(path);
    size_t audio = static_cast<size_t>(atol(tags["size"].c_str()));
    ASSERT_LT(audio + 64, bytes.size());
    EXPECT_EQ(bytes[audio], 0xFF);  // a frame header right after the tag
    std::string first(bytes.begin() + audio, bytes.begin() + audio + 1152 * 192 / 44 / 8);
    EXPECT_TRUE(first.find("Info") != std::string::npos || first.find("Xing") != std::string::npos);
    // Plain stereo at a constant bit rate, as configured.
    int status = 0;
    std::string mode = RunCommand("ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 " + Quote(path), &status);
    EXPECT_EQ(mode, "stereo\n");
}

struct ErrorCase {
    const char* name;
    enum_tagFileType type;
    bool missingFolder;
    AudioStreamBasicDescription fileFormat;
    AudioStreamBasicDescription clientFormat;
    int bitRate;
    int expected;
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CreateErrorTest : public WriterTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CreateErrorTest, FailsWithItsCodeAndLeavesNoFileOpen) {
    const ErrorCase& c = GetParam();
    std::string folder = c.missingFolder ? mFolder + "/missing" : mFolder;
    CTovanExtAudioFile writer;
    EXPECT_EQ(writer.CreateTovanFile(folder.c_str(), c.type, c.fileFormat, c.clientFormat, false, c.bitRate),
              c.expected);
    EXPECT_EQ(writer.FilePath(), nullptr);
    // What was tried and why: the name in the folder, the system's reason
    // when the folder refused it.
    ASSERT_NE(writer.FailedPath(), nullptr);
    EXPECT_EQ(std::string(writer.FailedPath()).rfind(folder + "/AU", 0), 0u) << writer.FailedPath();
    if (c.missingFolder) {
        EXPECT_EQ(writer.FailedErrno(), ENOENT);
    }
    // A file that could not be started is not left behind.
    EXPECT_TRUE(std::filesystem::is_empty(mFolder));
    int16_t frame[2] = {1, 2};
    AudioBufferList list{1, {{2, 4, frame}}};
    EXPECT_EQ(writer.WriteTovanFile(1, &list), kTovanErrNoFile);
    EXPECT_EQ(writer.CloseTovanFile(), 0);
}

AudioStreamBasicDescription WithChannels(AudioStreamBasicDescription f, UInt32 channels) {
    f.mChannelsPerFrame = channels;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CreateErrorTest,
    ::testing::Values(
        ErrorCase{"Mp3MissingFolder", FILE_TYPE_MP3, true, PcmFormat(44100), PcmFormat(44100), 128, kTovanErrOpen},
        ErrorCase{"Mp3ThreeChannels", FILE_TYPE_MP3, false, WithChannels(PcmFormat(44100), 3), PcmFormat(44100), 128,
                  kTovanErrChannels},
        ErrorCase{"Mp3FourChannels", FILE_TYPE_MP3, false, PcmFormat(44100, 4), PcmFormat(44100, 4), 128,
                  kTovanErrChannels},
        ErrorCase{"Mp3NoChannels", FILE_TYPE_MP3, false, WithChannels(PcmFormat(44100), 0), PcmFormat(44100), 128,
                  kTovanErrChannels},
        ErrorCase{"WavMissingFolder", FILE_TYPE_WAV, true, PcmFormat(44100), PcmFormat(44100), 0, kTovanErrOpen},
        ErrorCase{"M4aMissingFolder", FILE_TYPE_M4A, true, AacFormat(44100), PcmFormat(44100), 0, kTovanErrOpen},
        ErrorCase{"M4aWithPcmFormat", FILE_TYPE_M4A, false, PcmFormat(44100), PcmFormat(44100), 0,
                  kAudioFileUnsupportedDataFormatError},
        ErrorCase{"WavWithAacFormat", FILE_TYPE_WAV, false, AacFormat(44100), PcmFormat(44100), 0,
                  kAudioFileUnsupportedDataFormatError},
        ErrorCase{"WavClientChannelsDiffer", FILE_TYPE_WAV, false, PcmFormat(44100), PcmFormat(44100, 1), 0,
                  kExtAudioFileError_InvalidDataFormat},
        ErrorCase{"M4aFloatClient", FILE_TYPE_M4A, false, AacFormat(44100),
                  [] {
                      AudioStreamBasicDescription f = PcmFormat(44100);
                      f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
                      f.mBitsPerChannel = 32;
                      f.mBytesPerFrame = f.mBytesPerPacket = 8;
                      return f;
                  }(),
                  0, kExtAudioFileError_InvalidDataFormat}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(WriterTest, NoFolderNoFile) {
    CTovanExtAudioFile writer;
    EXPECT_EQ(writer.CreateTovanFile(nullptr, FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128),
              kTovanErrNoFile);
    EXPECT_EQ(writer.FilePath(), nullptr);
    EXPECT_EQ(writer.CreateTovanFile("", FILE_TYPE_WAV, PcmFormat(44100), PcmFormat(44100), false, 0),
              kTovanErrNoFile);
    EXPECT_EQ(writer.FilePath(), nullptr);
}

TEST_F(WriterTest, WriteRefusesABufferTooShortForItsFrames) {
    for (enum_tagFileType type : {FILE_TYPE_MP3, FILE_TYPE_WAV}) {
        CTovanExtAudioFile writer;
        ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), type, PcmFormat(44100), PcmFormat(44100), false, 128), 0);
        int16_t frames[8] = {};
        AudioBufferList list{1, {{2, sizeof frames, frames}}};
        EXPECT_EQ(writer.WriteTovanFile(3, &list), 0);
        EXPECT_EQ(writer.WriteTovanFile(5, &list), kTovanErrBadBuffer);
        EXPECT_EQ(writer.WriteTovanFile(5, nullptr), kTovanErrBadBuffer);
        EXPECT_NE(writer.FilePath(), nullptr);  // still open
        EXPECT_EQ(writer.CloseTovanFile(), 0);
    }
}

// The file services fail where the world says so.
TEST_F(WriterTest, FaultsOfTheFileServicesComeBackAsTheirStatus) {
    const OSStatus status = 0x6661756C;  // 'faul'
    struct Case {
        SimFaultPoint point;
        enum_tagFileType type;
        bool failsAtCreate;
    } cases[] = {{kSimFaultFileCreate, FILE_TYPE_WAV, true},
                 {kSimFaultFileCreate, FILE_TYPE_M4A, true},
                 {kSimFaultFileSetClientFormat, FILE_TYPE_WAV, true},
                 {kSimFaultFileSetClientFormat, FILE_TYPE_M4A, true},
                 {kSimFaultFileWrite, FILE_TYPE_WAV, false},
                 {kSimFaultFileWrite, FILE_TYPE_M4A, false}};
    std::vector<int16_t> signal = MakeSignal(44100, 4410);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "point " << c.point << " " << FileExt[c.type]);
        SimFault fault{c.point, kSimAnyObject, kSimAnySelector, kSimAnyScope, status, 0, 1};
        int handle = SimWorldAddFault(&fault);
        CTovanExtAudioFile writer;
        AudioStreamBasicDescription format = c.type == FILE_TYPE_M4A ? AacFormat(44100) : PcmFormat(44100);
        int created = writer.CreateTovanFile(mFolder.c_str(), c.type, format, PcmFormat(44100), false, 0);
        if (c.failsAtCreate) {
            EXPECT_EQ(created, status);
            EXPECT_EQ(writer.FilePath(), nullptr);
            EXPECT_TRUE(std::filesystem::is_empty(mFolder));  // the reserved name is given up
        } else {
            ASSERT_EQ(created, 0);
            std::string path = writer.FilePath();
            EXPECT_EQ(WriteSignal(writer, signal, 512), status);
            // The failed write leaves the file open; the next ones go through.
            EXPECT_EQ(WriteSignal(writer, signal, 512), 0);
            EXPECT_EQ(writer.CloseTovanFile(), 0);
            EXPECT_TRUE(DecodesCleanly(path, nullptr));
        }
        EXPECT_EQ(SimWorldFaultHits(handle), 1u);
        SimWorldRemoveFault(handle);
    }
}

TEST(FormatService, CompletesAnAacDescription) {
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0}) {
        AudioStreamBasicDescription f = AacFormat(rate);
        EXPECT_EQ(f.mFormatID, static_cast<UInt32>(kAudioFormatMPEG4AAC));
        EXPECT_EQ(f.mSampleRate, rate);
        EXPECT_EQ(f.mChannelsPerFrame, 2u);
        EXPECT_EQ(f.mFramesPerPacket, 1024u);
    }
    for (double rate : {0.0, 30000.0, 44100.5}) {  // no rate; rates the AAC encoder cannot write
        AudioStreamBasicDescription f{};
        f.mFormatID = kAudioFormatMPEG4AAC;
        f.mSampleRate = rate;
        f.mChannelsPerFrame = 2;
        UInt32 size = sizeof f;
        EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &f),
                  kAudioFormatUnsupportedDataFormatError)
            << rate;
    }
    AudioStreamBasicDescription f{};
    f.mFormatID = kAudioFormatMPEG4AAC;
    UInt32 size = sizeof f;
    size = 8;
    f.mSampleRate = 44100;
    f.mChannelsPerFrame = 2;
    EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &f),
              kAudioFormatBadPropertySizeError);
}

TEST(FormatService, FailsWhereTheWorldSaysSo) {
    SimWorldReset();
    SimFault fault{kSimFaultFormatInfo, kSimAnyObject, kSimAnySelector, kSimAnyScope, 0x666D743F, 0, 0};
    SimWorldAddFault(&fault);
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatMPEG4AAC;
    f.mChannelsPerFrame = 2;
    UInt32 size = sizeof f;
    EXPECT_EQ(AudioFormatGetProperty(kAudioFormatProperty_FormatInfo, 0, nullptr, &size, &f), 0x666D743F);
    SimWorldClearFaults();
}

// A full disk: writes beyond a file size limit fail as they would on a full
// disk (EFBIG instead of ENOSPC).
class FullDiskTest : public WriterTest {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &mSaved);
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &mSaved);
        WriterTest::TearDown();
    }
    void LimitFileSize(rlim_t bytes) {
        struct rlimit limit = mSaved;
        limit.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    struct rlimit mSaved;
};

TEST_F(FullDiskTest, EveryWriterReportsTheLostSound) {
    std::vector<int16_t> signal = MakeSignal(44100, 44100 * 4);
    for (enum_tagFileType type : {FILE_TYPE_MP3, FILE_TYPE_WAV, FILE_TYPE_M4A}) {
        SCOPED_TRACE(FileExt[type]);
        CTovanExtAudioFile writer;
        AudioStreamBasicDescription format = type == FILE_TYPE_M4A ? AacFormat(44100) : PcmFormat(44100);
        ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), type, format, PcmFormat(44100), false, 128), 0);
        std::string path = writer.FilePath();
        LimitFileSize(20000);
        int written = WriteSignal(writer, signal, 4096);
        int closed = writer.CloseTovanFile();
        setrlimit(RLIMIT_FSIZE, &mSaved);
        // The loss shows at a write, or at the latest when the file is finished.
        EXPECT_TRUE(written != 0 || closed != 0);
        if (type == FILE_TYPE_MP3) {
            EXPECT_EQ(written, kTovanErrShortWrite);
        }
        EXPECT_EQ(writer.FilePath(), nullptr);
        remove(path.c_str());
    }
}

// The disk fills in the middle of an MP3 and space comes back before the
// close (another file was deleted meanwhile): the file ends with its last
// whole frame, carries no information frame that counts frames it does not
// hold, and plays cleanly for as long as it was written.
TEST_F(FullDiskTest, Mp3CutByAFullDiskStaysACleanStream) {
    std::vector<int16_t> signal = MakeSignal(44100, 44100 * 4);
    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128),
              0);
    const std::string path = writer.FilePath();
    LimitFileSize(30001);
    EXPECT_EQ(WriteSignal(writer, signal, 512), kTovanErrShortWrite);
    EXPECT_EQ(writer.FailedErrno(), EFBIG);
    setrlimit(RLIMIT_FSIZE, &mSaved);  // space is back
    // Nothing more goes into a cut stream.
    EXPECT_EQ(WriteSignal(writer, signal, 512), kTovanErrShortWrite);
    EXPECT_EQ(writer.CloseTovanFile(), kTovanErrShortWrite);

    const std::vector<unsigned char> bytes = ReadBytes(path);
    EXPECT_LE(bytes.size(), 30001u);
    EXPECT_GT(bytes.size(), 25000u);
    EXPECT_EQ(Mp3ValProblems(path), "");
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
    // 128 kbit/s: about 16000 bytes a second of sound.
    const ProbeInfo info = Probe(path);
    EXPECT_NEAR(info.duration, bytes.size() / 16000.0, 0.1);
    EXPECT_NEAR(static_cast<double>(Decode(path).size() / 2) / 44100, bytes.size() / 16000.0, 0.1);
}

// The disk is full when an MP3 that received no sound is closed: its
// quarter second of silence does not fit, and the close says so (a later
// step that goes through does not hide it).
TEST_F(FullDiskTest, SoundlessMp3OnAFullDiskReportsTheLostSilence) {
    CTovanExtAudioFile writer;
    ASSERT_EQ(writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_MP3, PcmFormat(44100), PcmFormat(44100), false, 128),
              0);
    const std::string path = writer.FilePath();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const off_t tagOnly = st.st_size;
    LimitFileSize(static_cast<rlim_t>(tagOnly));
    EXPECT_EQ(writer.CloseTovanFile(), kTovanErrShortWrite);
    setrlimit(RLIMIT_FSIZE, &mSaved);
    EXPECT_EQ(writer.FilePath(), nullptr);
    // No piece of a frame was left behind the tag.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, tagOnly);
}

// A disk that is full when a file opens: the open fails with the system's
// reason, and no empty file is left behind.
TEST_F(FullDiskTest, FileThatCannotBeStartedIsRemoved) {
    for (enum_tagFileType type : {FILE_TYPE_MP3, FILE_TYPE_WAV, FILE_TYPE_M4A}) {
        SCOPED_TRACE(FileExt[type]);
        CTovanExtAudioFile writer;
        const AudioStreamBasicDescription format = type == FILE_TYPE_M4A ? AacFormat(44100) : PcmFormat(44100);
        LimitFileSize(0);
        EXPECT_NE(writer.CreateTovanFile(mFolder.c_str(), type, format, PcmFormat(44100), false, 128), 0);
        setrlimit(RLIMIT_FSIZE, &mSaved);
        EXPECT_EQ(writer.FilePath(), nullptr);
        ASSERT_NE(writer.FailedPath(), nullptr);
        EXPECT_EQ(writer.FailedErrno(), EFBIG);
        EXPECT_TRUE(std::filesystem::is_empty(mFolder));
    }
}

// A folder that exists but may not be written (its owner is root, the
// writer runs as nobody): every type is refused with the system's reason and
// the name it tried, and nothing is left in the folder. The writer runs in a
// child process that gives up root; its exit status carries the findings.
TEST_F(WriterTest, FolderThatMayNotBeWrittenIsRefusedWithItsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a writer as another user";
    const struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    // Others may enter and read the folders on the way, not write the last.
    ASSERT_EQ(chmod(mFolder.c_str(), 0755), 0);
    const std::string parent = std::filesystem::path(mFolder).parent_path().string();
    struct stat parentStat;
    ASSERT_EQ(stat(parent.c_str(), &parentStat), 0);
    if ((parentStat.st_mode & S_IXOTH) == 0) GTEST_SKIP() << parent << " cannot be entered by others";

    const enum_tagFileType types[] = {FILE_TYPE_MP3, FILE_TYPE_WAV, FILE_TYPE_M4A};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
        int failures = 0;
        for (size_t i = 0; i < 3; ++i) {
            CTovanExtAudioFile writer;
            const AudioStreamBasicDescription format =
                types[i] == FILE_TYPE_M4A ? AacFormat(44100) : PcmFormat(44100);
            const int created = writer.CreateTovanFile(mFolder.c_str(), types[i], format, PcmFormat(44100), false, 128);
            const bool inFolder =
                writer.FailedPath() != nullptr && std::string(writer.FailedPath()).rfind(mFolder + "/AU", 0) == 0;
            if (created != kTovanErrOpen || writer.FailedErrno() != EACCES || !inFolder || writer.FilePath() != nullptr)
                failures |= 1 << i;
        }
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not become nobody";
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(WEXITSTATUS(status) & (1 << i), 0) << FileExt[types[i]] << ": not refused as EACCES in the folder";
    EXPECT_TRUE(std::filesystem::is_empty(mFolder));
}

// Many writers in one folder and one second, on threads of one process and
// in several processes at once: each file gets a name of its own and keeps
// exactly what its writer wrote.
TEST_F(WriterTest, WritersInOneFolderAtOnceNeverShareAName) {
    const int kThreads = 6, kProcesses = 4, kFilesEach = 3;
    auto writeFiles = [this](int id, enum_tagFileType type, std::vector<std::string>* paths) {
        // Each writer's own signal: as long as its id says.
        std::vector<int16_t> signal = MakeSignal(44100, 4410 * (id + 1));
        for (int i = 0; i < kFilesEach; ++i) {
            CTovanExtAudioFile writer;
            AudioStreamBasicDescription format = type == FILE_TYPE_M4A ? AacFormat(44100) : PcmFormat(44100);
            if (writer.CreateTovanFile(mFolder.c_str(), type, format, PcmFormat(44100), false, 128) != 0) return false;
            paths->push_back(writer.FilePath());
            if (WriteSignal(writer, signal, 512) != 0 || writer.CloseTovanFile() != 0) return false;
        }
        return true;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // MP3 is written by this library alone: nothing of the world is needed.
            std::vector<std::string> paths;
            _exit(writeFiles(kThreads + p, FILE_TYPE_MP3, &paths) ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::vector<std::string>> paths(kThreads);
    std::vector<char> ok(kThreads, 0);
    std::vector<std::thread> threads;
    const enum_tagFileType types[] = {FILE_TYPE_MP3, FILE_TYPE_WAV, FILE_TYPE_M4A};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { ok[t] = writeFiles(t, types[t % 3], &paths[t]); });
    for (std::thread& thread : threads) thread.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> names;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(ok[t]) << "thread " << t;
        for (const std::string& path : paths[t]) {
            EXPECT_TRUE(names.insert(path).second) << path;
            // Nobody else's sound in it: its own length, whole.
            const double seconds = 0.1 * (t + 1);
            EXPECT_NEAR(Probe(path).duration, seconds, 0.06) << path;
        }
    }
    size_t onDisk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(mFolder)) {
        ++onDisk;
        const std::string path = entry.path().string();
        std::string errors;
        EXPECT_TRUE(DecodesCleanly(path, &errors)) << path << errors;
        if (names.count(path) == 0) {
            // A child's MP3: one of the processes' lengths.
            const double seconds = Probe(path).duration;
            EXPECT_GT(seconds, 0.1 * kThreads + 0.05) << path;
            EXPECT_LT(seconds, 0.1 * (kThreads + kProcesses) + 0.1) << path;
        }
    }
    EXPECT_EQ(onDisk, size_t(kThreads + kProcesses) * kFilesEach);
}

// When the name and all its numbered forms are taken, the writer refuses
// rather than replace one of them.
TEST_F(WriterTest, EveryNameTakenIsRefused) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Take every name of this second and the next.
        const time_t now = time(nullptr);
        std::vector<std::string> taken;
        for (time_t when = now; when <= now + 1; ++when) {
            struct tm t;
            localtime_r(&when, &t);
            char stem[64];
            snprintf(stem, sizeof stem, "/AU%04d-%02d-%02d %02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
            taken.push_back(mFolder + stem + ".wav");
            for (int n = 2; n <= 999; ++n) taken.push_back(mFolder + stem + "-" + std::to_string(n) + ".wav");
        }
        for (const std::string& path : taken) WriteBytes(path, {'x'});
        CTovanExtAudioFile writer;
        const int created =
            writer.CreateTovanFile(mFolder.c_str(), FILE_TYPE_WAV, PcmFormat(44100), PcmFormat(44100), false, 0);
        const bool inTime = time(nullptr) <= now + 1;
        if (inTime) {
            EXPECT_EQ(created, kTovanErrNameTaken);
            EXPECT_EQ(writer.FilePath(), nullptr);
            EXPECT_EQ(writer.FailedErrno(), EEXIST);
            for (const std::string& path : taken) ASSERT_EQ(ReadBytes(path), std::vector<unsigned char>{'x'}) << path;
            return;
        }
        writer.CloseTovanFile();
        RemoveTree(mFolder);
        mFolder = MakeTempFolder("writer");
    }
    GTEST_SKIP() << "the clock ran past every second taken";
}

}  // namespace
