// "kesto record" run as a user runs it: each run is a process of its own
// with the default simulated world, sped up so that a run takes well under
// a second or two.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recorder/kesto.h"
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
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0) paths.push_back(line.substr(prefix.size()));
    return paths;
}

// Size of a file on disk, -1 when it is not there.
long long FileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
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

    // kesto record into mFolder with no file larger than `blocks` of the
    // shell's (as a full disk: writes past it fail, SIGXFSZ ignored).
    std::string RecordWithFileSizeLimit(int blocks, const std::string& arguments, int* status) {
        return RunCommand("trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; " + kRunKesto + " record -o " +
                              Quote(mFolder) + " " + arguments + " 2>&1",
                          status);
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
    EXPECT_EQ(RunCommand(kRunKesto + " help record 2>/dev/null", &status), out) << "kesto help record";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunCommand(kRunKesto + " record -h 2>/dev/null", &status), out);
    EXPECT_EQ(RunCommand(kRunKesto + " help devices 2>/dev/null", &status).rfind("Usage: kesto devices", 0), 0u);
    EXPECT_NE(RunCommand(kRunKesto + " --help 2>/dev/null", &status).find("overview FILE..."), std::string::npos);
}

TEST_F(RecordCommandTest, VersionIsTheHeadersVersion) {
    int status = -1;
    std::string out = RunCommand(kRunKesto + " --version 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "kesto " + std::to_string(KESTO_VERSION_MAJOR) + "." + std::to_string(KESTO_VERSION_MINOR) + "." +
                       std::to_string(KESTO_VERSION_PATCH) + "\n");
}

// A bad command line ends before anything starts, with status 2 whatever
// the mistake (every kind of mistake is tabled with the options' own test).
TEST_F(RecordCommandTest, BadCommandLinesEndWithStatusTwoBeforeAnythingStarts) {
    struct Case {
        std::string arguments;
        const char* says;
    } cases[] = {
        {"--bogus", "unknown option '--bogus'"},
        {"--folder", "--folder needs a value"},
        {"--rate 96000", "--rate '96000' is not a rate from 8000 to 48000 Hz"},
        {"--volume 300", "--volume '300' is not a volume from 0 to 200"},
        {"--ext ''", "--ext '' is not a file type"},
        {"-e flac", "--ext 'flac' is not a file type"},
        {"-b 321", "--bitrate '321' is not a bit rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        std::string out = Record("-o " + Quote(mFolder) + " -t 5 --speed 10 " + c.arguments, &status);
        EXPECT_EQ(status, 2) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("Recording"), std::string::npos) << out;
    }
    EXPECT_EQ(RunCommand("ls -A " + Quote(mFolder)), "");
}

// Folders that take no files, told up front in the system's words, or at
// the first sound (for a folder that only the creation finds unwritable)
// with the reason asked of the system then.
TEST_F(RecordCommandTest, FoldersThatTakeNoFilesAreToldWithTheSystemsReason) {
    struct Case {
        std::string folder;
        const char* says;
    } cases[] = {
        {mFolder + "/missing", "No such file or directory"},
        {"/etc/passwd", "Not a directory"},
        {"/sys", "Permission denied"},  // up front for a user, at the first sound for root
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        int status = -1;
        std::string out = Record("-o " + Quote(c.folder) + " -e wav -t 30 --speed 20", &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find("'" + c.folder + "'"), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("does not exist"), std::string::npos) << out;
        EXPECT_EQ(out.find("File created"), std::string::npos) << out;
    }
    int status = -1;
    std::string out = Record("-o " + Quote(mFolder) + " -t 1 --overview " + Quote(mFolder + "/none/o.png"), &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("cannot write the picture '" + mFolder + "/none/o.png': No such file or directory"),
              std::string::npos)
        << out;
    EXPECT_EQ(RunCommand("ls -A " + Quote(mFolder)), "");
}

TEST_F(RecordCommandTest, BadInputFailsWithWordsAndMakesNoFile) {
    std::string folder = " --folder " + Quote(mFolder);
    std::string quick = folder + " --seconds 1 --speed 40";
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    } cases[] = {
        {"--volume -1", 2, "is not a volume from 0 to 200"},
        {"--silence 2s", 2, "--silence '2s' is not 0 or more milliseconds"},
        {"--seconds 0", 2, "is not a number of seconds greater than 0"},
        {"--speed abc", 2, "is not a factor greater than 0"},
        {"--device X --system", 2, "exclude each other"},
        {"--device 'No Such Device'" + quick, 1, "no device is named \"No Such Device\""},
        {"--play " + Quote(mFolder + "/missing.wav") + quick, 1, "missing.wav': No such file or directory\n"},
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

// File types in any case and the rates at their limits are recorded as
// asked: the files are what ffprobe says.
TEST_F(RecordCommandTest, FileTypesInAnyCaseAndRatesAtTheLimits) {
    struct Case {
        const char* arguments;
        const char* codec;
        int rate;
    } cases[] = {
        {"-e MP3 -r 8000 -b 8", "mp3", 8000},
        {"--ext=Wav --rate=48000", "pcm_s16le", 48000},
        {"-e M4a -r 22050", "aac", 22050},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string folder = MakeTempFolder("record-type");
        int status = -1;
        std::string out = Record(std::string(c.arguments) + " -o " + Quote(folder) + " -t 2 --speed 10", &status);
        EXPECT_EQ(status, 0) << out;
        std::vector<std::string> created = PathsAfter(out, "File created: ");
        ASSERT_EQ(created.size(), 1u) << out;
        ProbeInfo info = Probe(created[0]);
        EXPECT_EQ(info.codec, c.codec) << out;
        EXPECT_EQ(info.sampleRate, c.rate) << out;
        RemoveTree(folder);
    }
}

// A folder that exists but takes no files (/proc, even for root): the first
// sound raises the error event, and the run ends at once with words.
TEST_F(RecordCommandTest, FileThatCannotBeCreatedEndsTheRun) {
    int status = -1;
    std::string out = Record("--folder /proc --ext wav --seconds 600 --speed 40", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("error: a recording file could not be created in '/proc'"), std::string::npos) << out;
    EXPECT_NE(out.find("(-7)"), std::string::npos) << out;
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

// Split at silences, an output where nothing plays gives no block and no
// file, and that is a recording that went right: nothing was lost.
TEST_F(RecordCommandTest, SilentOutputSplitAtSilencesMakesNoFileAndSucceeds) {
    std::string quiet = mFolder + "/quiet.wav";
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -f lavfi -i anullsrc=r=44100:cl=stereo -t 4 " + Quote(quiet), &status);
    ASSERT_EQ(status, 0);
    std::string out = Record("--play " + Quote(quiet) + " --folder " + Quote(mFolder) +
                                 " --ext wav --seconds 3 --speed 8 --silence 1000",
                             &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Files made: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Blocks seen: 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("no sound came"), std::string::npos) << out;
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

// Named devices: an input device, and a device with both directions (a
// headset), which the list of inputs leaves out; a sample asked for is
// warned about, and none is made.
TEST_F(RecordCommandTest, NamedDevicesRecordAndSampleIsWarnedAbout) {
    for (const char* device : {"Built-in Microphone", "USB Headset"}) {
        SCOPED_TRACE(device);
        int status = -1;
        std::string out = Record(std::string("-d ") + Quote(device) + " -o " + Quote(mFolder) +
                                     " --ext m4a --rate 48000 --sample --seconds 2 --speed 20",
                                 &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("warning: --sample keeps samples of system-output recordings only"), std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string("Recording \"") + device + "\""), std::string::npos) << out;
        size_t decoded = 0;
        ExpectFinishedFiles(out, &decoded);
        EXPECT_EQ(out.find("Sample ready"), std::string::npos) << out;
    }
    EXPECT_EQ(RunCommand("ls " + Quote(mFolder) + " | grep -c temp"), "0\n");
}

TEST_F(RecordCommandTest, DevicesWithBothDirectionsAreNamedInTheList) {
    int status = -1;
    std::string out = RunCommand(kRunKesto + " devices 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("0  Built-in Microphone\n"), std::string::npos) << out;
    EXPECT_NE(out.find("can be recorded by name too: \"USB Headset\", \"Tovan Audio Device\""), std::string::npos)
        << out;
    out = RunCommand(kRunKesto + " devices extra 2>&1", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("unexpected argument 'extra'"), std::string::npos) << out;
    out = RunCommand(kRunKesto + " devices -a 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("default output"), std::string::npos) << out;
}

// Ctrl-C, SIGTERM and a closed terminal (SIGHUP) while a file is open: the
// file is finished (ffprobe and mp3val accept it) and the run succeeds. The
// signal comes once the open file holds two seconds of sound.
TEST_F(RecordCommandTest, SignalsStopCleanly) {
    struct Case {
        int signal;
        const char* says;
    } cases[] = {{SIGINT, "Stopped.\n"}, {SIGTERM, "Stopped by SIGTERM."}, {SIGHUP, "Stopped by SIGHUP."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::string folder = MakeTempFolder("record-signal");
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            execl(kKesto.c_str(), "kesto", "record", "--folder", folder.c_str(), "--ext", "mp3", "--speed", "4",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string output, path;
        bool signalled = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char chunk[4096];
                ssize_t n = read(out[0], chunk, sizeof chunk);
                if (n <= 0) break;
                output.append(chunk, static_cast<size_t>(n));
            }
            std::vector<std::string> created = PathsAfter(output, "File created: ");
            // 192 kbit/s: 24000 bytes a second of sound.
            if (!signalled && !created.empty() && FileSize(created[0]) > 48000) {
                kill(pid, c.signal);
                signalled = true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                break;
            }
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(signalled) << output;
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        size_t decoded = 0;
        mFolder.swap(folder);
        ExpectFinishedFiles(output, &decoded);
        mFolder.swap(folder);
        for (const std::string& f : PathsAfter(output, "File created: ")) {
            EXPECT_EQ(Mp3ValProblems(f), "") << f;
            EXPECT_GT(Probe(f).duration, 1.5) << f;
        }
        RemoveTree(folder);
    }
}

// A reader that goes away (| head): the next line printed raises SIGPIPE,
// which stops as cleanly (the fifth line: after the sound system, the
// recording, the capture format and the file created). The sample's line is
// printed while the file is open, 20 s in.
TEST_F(RecordCommandTest, ClosedPipeStopsCleanly) {
    int status = -1;
    std::string script = "set -o pipefail; " + kRunKesto + " record -o " + Quote(mFolder) +
                         " -e mp3 --sample -t 120 --speed 10 2>/dev/null | head -n 4; echo \"status ${PIPESTATUS[0]}\"";
    std::string out = RunCommand("bash -c " + Quote(script), &status);
    EXPECT_NE(out.find("File created: "), std::string::npos) << out;
    EXPECT_NE(out.find("status 0"), std::string::npos) << out;
    std::vector<std::string> created = PathsAfter(out, "File created: ");
    ASSERT_EQ(created.size(), 1u) << out;
    EXPECT_TRUE(DecodesCleanly(created[0], nullptr));
    EXPECT_EQ(Mp3ValProblems(created[0]), "");
    double seconds = Probe(created[0]).duration;
    EXPECT_GE(seconds, 20.0) << "the stop came after the sample";
    EXPECT_LT(seconds, 60.0) << "and well before the end";
}

// Run in a pseudo terminal of the given width: the meter's lines (from
// one carriage return to the next), with their erase sequences taken out.
std::vector<std::string> MeterLines(const std::string& command, int columns, std::string* all) {
    int status = -1;
    *all = RunCommand("script -qec " + Quote("stty cols " + std::to_string(columns) + " rows 24; " + command) +
                          " /dev/null",
                      &status);
    EXPECT_EQ(status, 0) << *all;
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = all->find('\r', at)) != std::string::npos) {
        size_t end = all->find_first_of("\r\n", at + 1);
        std::string piece = all->substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        for (size_t e; (e = piece.find("\033[K")) != std::string::npos;) piece.erase(e, 3);
        if (piece.find(" clips ") != std::string::npos) lines.push_back(piece);
        at = end == std::string::npos ? all->size() : end;
    }
    return lines;
}

// On a terminal the meter redraws one line in place, within the width: both
// channels, the clips, and the state as the demo programme goes from a
// phrase into a pause that splits the file.
TEST_F(RecordCommandTest, LevelMeterFitsTheTerminal) {
    int status = -1;
    if (RunCommand("command -v script", &status).empty() || status != 0) GTEST_SKIP() << "no script(1)";
    std::string command = kRunKesto + " record --folder " + Quote(mFolder) + " --ext wav -s 2000 -t 9 --speed 4";
    struct Case {
        int columns;
        std::vector<const char*> states;
    } cases[] = {
        {50, {"rec ", "silent ", "waiting "}},
        {120, {"recording ", "file open, silent ", "waiting for sound "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        std::string all;
        std::vector<std::string> lines = MeterLines(command, c.columns, &all);
        ASSERT_GE(lines.size(), 5u) << all;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << line;
            EXPECT_NE(line.find(" L "), std::string::npos) << line;
            EXPECT_NE(line.find(" R "), std::string::npos) << line;
        }
        for (const char* state : c.states) {
            bool seen = false;
            for (const std::string& line : lines) seen = seen || line.find(state) != std::string::npos;
            EXPECT_TRUE(seen) << state << "\n" << all;
        }
        bool loud = false;
        for (const std::string& line : lines) loud = loud || line.find("L #") != std::string::npos;
        EXPECT_TRUE(loud) << "the demo programme is loud enough to show\n" << all;
        // Messages end their lines; the meter never does: fewer line ends
        // than meter refreshes.
        EXPECT_LT(std::count(all.begin(), all.end(), '\n'), static_cast<long>(lines.size()) + 20) << all;
    }
}

// The summary gives each file's duration (that of the file itself) and its
// peak: a tone at 0.5 left and 0.25 right is -6.0 and -12.0 dB.
TEST_F(RecordCommandTest, SummaryGivesEachFilesDurationAndPeak) {
    std::string tone = mFolder + "/tone.wav";
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -f lavfi -i " +
                   Quote("aevalsrc=0.5*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=44100:d=3") + " " + Quote(tone),
               &status);
    ASSERT_EQ(status, 0);
    std::string out = Record("--play " + Quote(tone) + " -o " + Quote(mFolder) + " -e wav -s 1000 -t 5 --speed 8",
                             &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> created = PathsAfter(out, "File created: ");
    ASSERT_EQ(created.size(), 1u) << out;
    size_t at = out.find("  " + created[0] + "  ");
    ASSERT_NE(at, std::string::npos) << out;
    double seconds = atof(out.c_str() + at + created[0].size() + 4);
    EXPECT_NEAR(seconds, Probe(created[0]).duration, 0.051) << out;
    EXPECT_NE(out.find(" s, peak L -6.0 R -12.0 dB", at), std::string::npos) << out;
    EXPECT_EQ(out.find("Clipped samples"), std::string::npos) << out;
}

// A full disk (a file size limit, as the shell sets one) cuts the recording
// file short: the summary tells what the file holds, not how long the run
// took, and the run fails.
TEST_F(RecordCommandTest, FullDiskSummaryTellsWhatTheFileHolds) {
    int status = -1;
    std::string out = RecordWithFileSizeLimit(300, "-e wav -t 5 --speed 8", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("(-8)"), std::string::npos) << out;
    std::vector<std::string> created = PathsAfter(out, "File created: ");
    ASSERT_EQ(created.size(), 1u) << out;
    const double duration = Probe(created[0]).duration;
    // The shell's limit is in blocks of 512 (dash) or 1024 bytes (bash):
    // 0.87 or 1.74 s of 16-bit stereo at 44100 Hz, far short of the run's 5 s.
    EXPECT_GT(duration, 0.8) << out;
    EXPECT_LT(duration, 1.8) << out;
    size_t at = out.find("  " + created[0] + "  ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NEAR(atof(out.c_str() + at + created[0].size() + 4), duration, 0.051) << out;
    at = out.find("\nRecorded ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NEAR(atof(out.c_str() + at + 10), duration, 0.051) << out;
}

// The sample WAV (176,400 bytes a second) reaches a file size limit long
// before the MP3 does: it is lost, the host hears of it, and kesto counts
// it as an error while the recording goes on.
TEST_F(RecordCommandTest, LostSampleIsAnError) {
    int status = -1;
    std::string out = RecordWithFileSizeLimit(400, "-e mp3 --sample -t 5 --speed 8", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("kesto record: error: the 20-second sample could not be written in '" + mFolder + "'"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(-13)"), std::string::npos) << out;
    EXPECT_NE(out.find("Samples: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Errors: 1 (render 0, file creation 0, writing 0, device lost 0, sample 1, other 0)"),
              std::string::npos)
        << out;
    std::vector<std::string> created = PathsAfter(out, "File created: ");
    ASSERT_EQ(created.size(), 1u) << out;
    // Far past the sample's end at about 1.2 s (a loaded machine may skip a
    // few of the world's cycles, which the file then lacks).
    EXPECT_GT(Probe(created[0]).duration, 4.0) << "the recording went on";
    EXPECT_EQ(RunCommand("ls -A " + Quote(mFolder) + " | grep -c temp"), "0\n") << "the sample is gone";
}

// Sound at full scale is counted as clipped.
TEST_F(RecordCommandTest, ClippedSamplesAreCounted) {
    std::string square = mFolder + "/square.wav";
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -f lavfi -i " +
                   Quote("aevalsrc=if(lt(mod(t*441\\,1)\\,0.5)\\,1\\,-1):s=44100:d=1:c=stereo") + " " + Quote(square),
               &status);
    ASSERT_EQ(status, 0);
    std::string out = Record("--play " + Quote(square) + " -o " + Quote(mFolder) + " -e wav -t 2 --speed 8", &status);
    EXPECT_EQ(status, 0) << out;
    size_t at = out.find("Clipped samples: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(atoll(out.c_str() + at + 17), 40000) << "most of a second of both channels at full scale";
}

// A world far faster than any machine: the cycles it skipped are warned
// about and counted.
TEST_F(RecordCommandTest, SkippedCyclesAreReported) {
    int status = -1;
    // 60000 s at this speed last 0.6 s of real time: long enough that the IO
    // thread surely runs, and every cycle it runs finds it far behind.
    std::string out = Record("-o " + Quote(mFolder) + " -e mp3 -t 60000 --speed 100000", &status);
    EXPECT_NE(out.find("warning: this machine cannot keep up with the world at speed 100000"), std::string::npos)
        << out;
    size_t at = out.find("Cycles skipped (the machine could not keep up with speed 100000): ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(atoll(out.c_str() + out.find(": ", at + 20) + 2), 0) << out;
}

// A file at another rate than the output's is played as it is: said so.
TEST_F(RecordCommandTest, PlayAtAnotherRateIsToldNotResampled) {
    std::string tone = mFolder + "/tone48.wav";
    int status = -1;
    RunCommand("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=1 -ac 2 -ar 48000 " + Quote(tone),
               &status);
    ASSERT_EQ(status, 0);
    std::string out = Record("--play " + Quote(tone) + " -o " + Quote(mFolder) + " -e wav -t 1 --speed 8", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("is at 48000 Hz and is played as it is at 44100 Hz, not resampled"), std::string::npos)
        << out;
}

}  // namespace

namespace {

class RecordDeviceNameTest : public RecordCommandTest {};

// A device is found by its name in any case (the recording names the
// device as the platform spells it); a near miss is answered with the
// name meant, and nothing is recorded.
TEST_F(RecordDeviceNameTest, TakesAnyCaseAndAnswersANearMiss) {
    struct Case {
        const char* typed;
        int status;
        const char* says;
    } cases[] = {
        {"Line In", 0, "Recording \"Line In\""},
        {"line in", 0, "Recording \"Line In\""},
        {"LINE IN", 0, "Recording \"Line In\""},
        {"usb headset", 0, "Recording \"USB Headset\""},
        {"Lin In", 1, "no device is named \"Lin In\"; did you mean \"Line In\"?"},
        {"Line", 1, "no device is named \"Line\"; did you mean \"Line In\"?"},
        {"Buildin Microphone", 1, "did you mean \"Built-in Microphone\"?"},
        {"Nothing Like It", 1, "no device is named \"Nothing Like It\" (see kesto devices)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        int status = -1;
        std::string out = Record("--device " + Quote(c.typed) + " --folder " + Quote(mFolder) +
                                     " --ext wav --seconds 1 --speed 10",
                                 &status);
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        if (c.status != 0) {
            EXPECT_EQ(out.find("File created"), std::string::npos) << out;
        }
    }
}

// The rate the capture runs at, and why it is not the rate the device list
// showed: play-through sets "Line In" (48000 Hz) to the output's 44100 Hz.
TEST_F(RecordCommandTest, SaysTheRateItCapturesAtAndWhyItDiffers) {
    int status = -1;
    std::string out = Record("--device 'Line In' --folder " + Quote(mFolder) + " --ext wav --rate 48000 --seconds 1 "
                             "--speed 10", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Capturing at 44100 Hz, stereo (the device ran at 48000 Hz before; play-through set it to its "
                       "output's rate); files at 48000 Hz\n"),
              std::string::npos)
        << out;
    out = Record("--system --folder " + Quote(mFolder) + " --ext wav --seconds 1 --speed 10", &status);
    EXPECT_NE(out.find("Capturing at 44100 Hz, stereo\n"), std::string::npos) << out;
}

// The demo programme's pauses are digital silence: both rules split at
// them. A level is taken, and refused outside -120..0.
TEST_F(RecordCommandTest, SilenceLevelSplitsAndIsChecked) {
    int status = -1;
    std::string out = Record("--system --folder " + Quote(mFolder) + " --ext wav --seconds 20 --speed 10 "
                             "--silence 2000 --silence-level -60", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_GE(PathsAfter(out, "File created: ").size(), 2u) << out;
    out = Record("--system --folder " + Quote(mFolder) + " --seconds 1 --speed 10 --silence 2000 --silence-level 3",
                 &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("--silence-level '3' is not a level from -120 to 0 dBFS"), std::string::npos) << out;
    out = Record("--system --folder " + Quote(mFolder) + " --seconds 1 --speed 10 --silence-level -50", &status);
    EXPECT_NE(out.find("--silence-level has no effect without --silence"), std::string::npos) << out;
}

// kesto devices --json: one JSON object with the inputs a host is offered
// and every device, read back by Python's parser.
TEST_F(RecordCommandTest, DevicesAsJson) {
    int status = -1;
    std::string out = RunCommand(
        kRunKesto + " devices --json | /usr/bin/python3 -c \"import json,sys; d=json.load(sys.stdin); "
                    "print(d['sound_system'], d['simulated'], d['inputs']); "
                    "print([(x['name'], x['input_channels'], x['output_channels'], x['rate'], x['default_output']) "
                    "for x in d['devices']])\"",
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "simulated world True ['Built-in Microphone', 'Line In']\n"
              "[('Built-in Microphone', 1, 0, 44100, False), ('Line In', 2, 0, 48000, False), ('Built-in Output', 0, 2, "
              "44100, True), ('USB Headset', 1, 2, 48000, False), ('Tovan Audio Device', 2, 2, 44100, False)]\n");
}

}  // namespace

namespace {

// kesto tag on the MP3 that kesto record is still writing, from another
// process: refused in words, the file untouched; the recording ends whole.
TEST_F(RecordCommandTest, TaggingTheFileBeingRecordedIsRefusedAndLosesNothing) {
    FILE* record = popen((kRunKesto + " record --system --ext mp3 --folder " + Quote(mFolder) +
                          " --seconds 8 --speed 2 2>&1")
                             .c_str(),
                         "r");
    ASSERT_NE(nullptr, record);
    std::string output, path;
    char line[4096];
    while (path.empty() && fgets(line, sizeof line, record) != nullptr) {
        output += line;
        std::vector<std::string> created = PathsAfter(output, "File created: ");
        if (!created.empty()) path = created[0];
    }
    ASSERT_FALSE(path.empty()) << output;
    // Until the file holds MPEG frames (before them the rewriter finds no
    // MP3 and refuses for that): a quarter of the recording.
    for (int i = 0; i < 1000 && FileSize(path) < 48000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(FileSize(path), 48000);
    int status = -1;
    std::string tagged = RunCommand(kRunKesto + " tag " + Quote(path) + " --title Early 2>&1", &status);
    while (fgets(line, sizeof line, record) != nullptr) output += line;
    const int recorded = pclose(record);
    EXPECT_EQ(1, status) << tagged;
    EXPECT_NE(std::string::npos, tagged.find("a recording is still being written into it; the file is unchanged"))
        << tagged;
    EXPECT_NE(std::string::npos, tagged.find("(code 15)")) << tagged;
    EXPECT_TRUE(WIFEXITED(recorded) && WEXITSTATUS(recorded) == 0) << output;
    EXPECT_EQ(std::vector<std::string>{path}, PathsAfter(output, "File closed: ")) << output;
    // The whole recording is in the file (an MP3 frame of slack either side).
    EXPECT_NEAR(8.0, static_cast<double>(Decode(path).size() / 2) / 44100.0, 0.1) << output;
    EXPECT_EQ(0, RunCommand(kRunKesto + " tag " + Quote(path) + " --title Later 2>&1", &status).find("kesto tag: "));
    EXPECT_EQ(0, status);
}

}  // namespace
