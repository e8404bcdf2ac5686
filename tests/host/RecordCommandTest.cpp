// "kesto record" run as a user runs it: each run is a process of its own
// with the default simulated world, sped up so that a run takes well under
// a second or two.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileTools.h"

using namespace filetest;

namespace {

const std::string kKesto = std::string(KESTO_BIN_DIR) + "/kesto";
// A run that hangs fails (status 124 or 137) instead of holding up the suite.
const std::string kRunKesto = "timeout -k 2 15 " + kKesto;

// The paths of the lines that begin with `prefix`, in order.
std::vector<std::string> PathsAfter(const std::string& output, const std::string& prefix) {
    std::vector<std::string> paths;
    std::istringstream lines(output);
    std::string line;
    const std::string replaced = " (replaces the earlier file of that name)";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string path = line.substr(prefix.size());
        if (path.size() > replaced.size() && path.compare(path.size() - replaced.size(), replaced.size(), replaced) == 0)
            path.erase(path.size() - replaced.size());
        paths.push_back(path);
    }
    return paths;
}

class RecordCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("record");
        ASSERT_FALSE(mFolder.empty());
    }
    void TearDown() override { RemoveTree(mFolder); }

    // Runs kesto record with the arguments; stdout and stderr together.
    std::string Record(const std::string& arguments, int* status) {
        return RunCommand(kRunKesto + " record " + arguments + " 2>&1", status);
    }

    // Every created file is closed, and at least one of them decodes.
    void ExpectFinishedFiles(const std::string& output, size_t* decoded) {
        std::vector<std::string> created = PathsAfter(output, "File created: ");
        std::vector<std::string> closed = PathsAfter(output, "File closed: ");
        EXPECT_FALSE(created.empty()) << output;
        EXPECT_EQ(created, closed) << output;
        *decoded = 0;
        for (const std::string& path : created) {
            EXPECT_EQ(path.rfind(mFolder + "/AU", 0), 0u) << path;
            std::string errors;
            if (DecodesCleanly(path, &errors)) ++*decoded;
        }
        EXPECT_GE(*decoded, 1u) << output;
    }

    std::string mFolder;
};

TEST_F(RecordCommandTest, HelpGoesToStdoutAndSucceeds) {
    int status = -1;
    std::string out = RunCommand(kRunKesto + " record --help 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("Usage: kesto record", 0), 0u) << out;
    EXPECT_NE(out.find("--speed N"), std::string::npos);
}

TEST_F(RecordCommandTest, BadInputFailsWithWordsAndMakesNoFile) {
    std::string folder = " --folder " + Quote(mFolder);
    std::string quick = folder + " --seconds 1 --speed 40";
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    } cases[] = {
        {"--bogus", 2, "unknown option '--bogus'"},
        {"--folder", 2, "--folder needs a value"},
        {"--volume 250", 2, "--volume '250' is not a volume from 0 to 200"},
        {"--volume -1", 2, "is not a volume from 0 to 200"},
        {"--silence 2s", 2, "--silence '2s' is not 0 or more milliseconds"},
        {"--seconds 0", 2, "is not a number of seconds greater than 0"},
        {"--speed abc", 2, "is not a factor greater than 0"},
        {"--device X --system", 2, "exclude each other"},
        {"--ext flac" + folder, 2, "unknown file type 'flac'"},
        {"--device 'No Such Device'" + quick, 1, "no input device is named \"No Such Device\""},
        {"--folder " + Quote(mFolder + "/missing") + " --seconds 1", 1, "the folder"},
        {"--play " + Quote(mFolder + "/missing.wav") + quick, 1, "cannot play"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        std::string out = Record(c.arguments, &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("File created"), std::string::npos) << out;
    }
    EXPECT_EQ(RunCommand("ls -A " + Quote(mFolder)), "");
}

// Extensions short enough for the record, refused by the capture start
// after the output was switched and play-through started: the stop undoes
// both and the run ends.
TEST_F(RecordCommandTest, FileTypeRefusedAtTheCaptureStart) {
    for (const char* ext : {"ogg", "MP3", "mp"}) {
        SCOPED_TRACE(ext);
        int status = -1;
        std::string out =
            Record(std::string("--ext ") + ext + " --folder " + Quote(mFolder) + " --seconds 1 --speed 40", &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(std::string("unknown file type '") + ext + "'"), std::string::npos) << out;
    }
    EXPECT_EQ(RunCommand("ls -A " + Quote(mFolder)), "");
}

// A folder that exists but takes no files (/proc, even for root): the first
// sound raises the error event, and the run ends at once with words.
TEST_F(RecordCommandTest, FileThatCannotBeCreatedEndsTheRun) {
    int status = -1;
    std::string out = Record("--folder /proc --ext wav --seconds 600 --speed 40", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("error: a recording file could not be created"), std::string::npos) << out;
    EXPECT_NE(out.find("file creation 1"), std::string::npos) << out;
    EXPECT_EQ(out.find("File created"), std::string::npos) << out;
}

TEST_F(RecordCommandTest, SystemOutputSplitAtSilencesIntoFinishedFiles) {
    int status = -1;
    std::string out = Record("--system --folder " + Quote(mFolder) + " --ext wav --seconds 20 --speed 10 --silence 2000",
                             &status);
    EXPECT_EQ(status, 0) << out;
    size_t decoded = 0;
    ExpectFinishedFiles(out, &decoded);
    // The demo programme pauses for 3.5 s after its first phrase of 4 s.
    EXPECT_GE(PathsAfter(out, "File created: ").size(), 2u) << out;
    EXPECT_NE(out.find("Capturing at 44100 Hz"), std::string::npos) << out;
    EXPECT_NE(out.find("Files made: "), std::string::npos) << out;
    EXPECT_NE(out.find("Errors: none"), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << "no level meter when stdout is no terminal";
}

TEST_F(RecordCommandTest, RecordsTheFileThatApplicationsPlay) {
    std::string tone = mFolder + "/tone.wav";
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=2 -ac 2 -ar 44100 " + Quote(tone),
               &status);
    ASSERT_EQ(status, 0);
    std::string out = Record("--play " + Quote(tone) + " --folder " + Quote(mFolder) +
                                 " --ext mp3 --bitrate 128 --seconds 5 --speed 8 --silence 1000",
                             &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> created = PathsAfter(out, "File created: ");
    ASSERT_EQ(created.size(), 1u) << out;
    ProbeInfo info = Probe(created[0]);
    EXPECT_TRUE(info.ok) << out;
    EXPECT_EQ(info.codec, "mp3");
    EXPECT_NEAR(info.duration, 2.0, 0.15) << "the tone, and the silence after it closed the file";
    EXPECT_EQ(Mp3ValProblems(created[0]), "");
}

TEST_F(RecordCommandTest, SampleOfTheFirstTwentySeconds) {
    std::string tone = mFolder + "/tone.wav";
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=30 -ac 2 -ar 44100 " + Quote(tone),
               &status);
    ASSERT_EQ(status, 0);
    std::string out = Record("--play " + Quote(tone) + " --folder " + Quote(mFolder) +
                                 " --ext wav --sample --seconds 31 --speed 8",
                             &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> samples = PathsAfter(out, "Sample ready: ");
    ASSERT_EQ(samples.size(), 1u) << out;
    EXPECT_NE(out.find("Samples: 1\n  " + samples[0] + "\n"), std::string::npos) << out;
    ProbeInfo info = Probe(samples[0]);
    EXPECT_EQ(info.codec, "pcm_s16le");
    EXPECT_NEAR(info.duration, 20.0, 0.05);
}

TEST_F(RecordCommandTest, NamedInputDeviceAtTheCorrectedRate) {
    int status = -1;
    std::string out = Record("--device 'Built-in Microphone' --folder " + Quote(mFolder) +
                                 " --ext m4a --rate 96000 --seconds 2 --speed 40",
                             &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("outside 8000 to 48000; recording at 44100 Hz"), std::string::npos) << out;
    size_t decoded = 0;
    ExpectFinishedFiles(out, &decoded);
}

// Ctrl-C while recording: the open file is finished and the run succeeds.
TEST_F(RecordCommandTest, InterruptStopsCleanly) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execl(kKesto.c_str(), "kesto", "record", "--folder", mFolder.c_str(), "--ext", "wav", "--speed", "10",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string output;
    bool interrupted = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char chunk[4096];
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0) break;
            output.append(chunk, static_cast<size_t>(n));
        }
        if (!interrupted && output.find("File created: ") != std::string::npos) {
            // A few world seconds of sound into the file, then Ctrl-C.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(pid, SIGINT);
            interrupted = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(interrupted) << output;
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("Stopped."), std::string::npos) << output;
    size_t decoded = 0;
    ExpectFinishedFiles(output, &decoded);
}

// On a terminal the level meter redraws one line in place.
TEST_F(RecordCommandTest, LevelMeterOnATerminal) {
    int status = -1;
    if (RunCommand("command -v script", &status).empty() || status != 0) GTEST_SKIP() << "no script(1)";
    std::string command = kRunKesto + " record --folder " + Quote(mFolder) + " --ext wav --seconds 4 --speed 10";
    std::string out = RunCommand("script -qec " + Quote(command) + " /dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\r"), std::string::npos) << out;
    EXPECT_NE(out.find(" dB"), std::string::npos) << out;
    EXPECT_NE(out.find("[#"), std::string::npos) << "the demo programme is loud enough to show" << out;
}

}  // namespace
