// A recording killed with SIGKILL leaves files that the real tools read: a
// child process writes through CTovanExtAudioFile and is killed at a moment
// from the table; the parent judges every file left in the folder with
// ffmpeg/ffprobe (and mp3val) and measures how much sound was lost.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileTools.h"
#include "files/tovanAudioFile.h"

using namespace filetest;

namespace {

const double kRate = 44100;
// What a kill may cost: the WAV header and the M4A fragments follow the
// sound about once a second; the encoders hold a few frames more.
const double kMostLostSeconds = 1.2;

enum class Moment {
    BeforeFirstBlock,  // the file is created, no sound written yet
    MidFile,           // sound written, the file open
    DuringSplit,       // the first file closed, the next one just created
    DuringClose        // from another thread while the file is being closed
};

struct KillCase {
    const char* name;
    enum_tagFileType type;
    Moment moment;
    double seconds;  // of sound written into the (first) file
};
// The case's own name, for the test's parameter shown in the test list.
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

std::string NameOf(const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; }

// Appends the signal's frames [from, to) in blocks of 512, as the capture hands them over.
int Append(CTovanExtAudioFile& writer, const std::vector<int16_t>& signal, size_t from, size_t to) {
    const size_t block = 512;
    for (size_t at = from; at < to; at += block) {
        UInt32 n = static_cast<UInt32>(std::min(block, to - at));
        AudioBufferList list{1, {{2, n * 4, const_cast<int16_t*>(signal.data() + 2 * at)}}};
        int r = writer.WriteTovanFile(n, &list);
        if (r != 0) return r;
    }
    return 0;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The types of an MPEG-4 file's top-level boxes, in order.
std::vector<std::string> TopLevelBoxes(const std::string& path) {
    std::vector<unsigned char> b = ReadBytes(path);
    std::vector<std::string> types;
    for (size_t at = 0; at + 8 <= b.size();) {
        uint64_t size = static_cast<uint64_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(b.data() + at + 4), 4);
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | b[at + 8 + i];
        }
        if (size == 0) break;  // to the end of the file
        if (size < 8) {
            types.push_back("?");
            break;
        }
        at += size;
    }
    return types;
}

bool Contains(const std::vector<std::string>& list, const char* item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool HasHiddenEntry(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder))
        if (name[0] == '.') return true;
    return false;
}

// This process writes a file in `folder` that has no name yet (or a hidden
// one): the standard M4A file being made at a close.
bool WritingUnnamedFile(const std::string& folder) {
    if (HasHiddenEntry(folder)) return true;
    for (const std::string& fd : FolderEntries("/proc/self/fd")) {
        char target[4096];
        ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string link(target, static_cast<size_t>(n));
        const std::string deleted = " (deleted)";
        if (link.rfind(folder + "/", 0) == 0 && link.size() > deleted.size() &&
            link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0)
            return true;
    }
    return false;
}

// The file system of `folder` makes unnamed files (so a killed close leaves
// nothing behind).
bool MakesUnnamedFiles(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The child: writes as the case says and dies by SIGKILL. Reports through
// `report` whether the kill found the close under way (M4A: its temporary
// standard file in the folder).
[[noreturn]] void RunAndDie(const KillCase& c, const std::string& folder, const std::vector<int16_t>& signal,
                            int report) {
    CTovanExtAudioFile writer;
    AudioStreamBasicDescription format = c.type == FILE_TYPE_M4A ? AacFormat(kRate) : PcmFormat(kRate);
    if (writer.CreateTovanFile(folder.c_str(), c.type, format, PcmFormat(kRate), false, 128) != 0) _exit(2);
    size_t frames = static_cast<size_t>(c.seconds * kRate);
    if (c.moment != Moment::BeforeFirstBlock && Append(writer, signal, 0, frames) != 0) _exit(3);
    if (c.moment == Moment::DuringSplit &&
        writer.CreateTovanFile(folder.c_str(), c.type, format, PcmFormat(kRate), false, 128) != 0)
        _exit(4);
    if (c.moment == Moment::DuringClose) {
        std::atomic<bool> closing{false};
        std::thread killer([&] {
            while (!closing.load()) {
            }
            // Up to two seconds for the standard file to be under way (M4A);
            // the other types are killed at once.
            for (int i = 0; c.type == FILE_TYPE_M4A && i < 20000; ++i) {
                if (WritingUnnamedFile(folder)) {
                    char seen = 'T';
                    if (write(report, &seen, 1) != 1) _exit(5);
                    break;
                }
                usleep(100);
            }
            kill(getpid(), SIGKILL);
        });
        closing.store(true);
        writer.CloseTovanFile();
        killer.join();
    }
    kill(getpid(), SIGKILL);
    _exit(6);
}

class CrashSafetyTest : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        mFolder = MakeTempFolder("crash");
        ASSERT_FALSE(mFolder.empty());
    }
    void TearDown() override { RemoveTree(mFolder); }
    std::string mFolder;
};

TEST_P(CrashSafetyTest, EveryFileLeftBehindPlays) {
    const KillCase& c = GetParam();
    std::vector<int16_t> signal = MakeSignal(kRate, static_cast<size_t>(c.seconds * kRate) + 1);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        RunAndDie(c, mFolder, signal, pipeFds[1]);
    }
    close(pipeFds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    char seen = 0;
    bool closeUnderWay = read(pipeFds[0], &seen, 1) == 1;
    close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended otherwise: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    if (MakesUnnamedFiles(mFolder)) {
        for (const std::string& name : FolderEntries(mFolder)) EXPECT_NE(name[0], '.') << "left behind: " << name;
    }
    // In the order they were made: "AU... .mp3", then "AU...-2.mp3".
    std::vector<std::string> recordings;
    for (const std::string& name : FolderEntries(mFolder))
        if (name[0] != '.') recordings.push_back(mFolder + "/" + name);
    std::stable_sort(recordings.begin(), recordings.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    ASSERT_EQ(recordings.size(), c.moment == Moment::DuringSplit ? 2u : 1u);

    for (size_t i = 0; i < recordings.size(); ++i) {
        const std::string& path = recordings[i];
        SCOPED_TRACE(path);
        // The first file holds the sound written; the second of a split none.
        double written = i == 0 && c.moment != Moment::BeforeFirstBlock ? c.seconds : 0;
        if (c.type == FILE_TYPE_MP3 && written == 0) {
            // An MP3 that has received no sound yet is its reserved tag
            // alone: nothing to play, and nothing lost.
            std::vector<unsigned char> bytes = ReadBytes(path);
            ASSERT_GE(bytes.size(), 10u);
            EXPECT_EQ(memcmp(bytes.data(), "ID3", 3), 0);
            size_t tagSize = 10 + ((bytes[6] & 0x7F) << 21 | (bytes[7] & 0x7F) << 14 | (bytes[8] & 0x7F) << 7 |
                                   (bytes[9] & 0x7F));
            EXPECT_EQ(bytes.size(), tagSize);
            continue;
        }
        int probeStatus = 0;
        std::string probeErrors = RunCommand("ffprobe -v error " + Quote(path) + " 2>&1", &probeStatus);
        EXPECT_EQ(probeStatus, 0) << probeErrors;
        EXPECT_EQ(probeErrors, "");
        if (c.type == FILE_TYPE_MP3) {
            // The kernel may end a write between two pages when the process
            // is killed, so a kill during a write can leave the last frame
            // cut short: mp3val's warning about the file's end is allowed
            // then (players skip it), nothing else is.
            std::string problems = Mp3ValProblems(path);
            const std::string cutEnd = "It seems that file is truncated or there is garbage at the end of the file";
            if (problems.find(cutEnd) != std::string::npos && problems.find('\n') == problems.size() - 1)
                problems.clear();
            EXPECT_EQ(problems, "");
        }
        if (written == 0) continue;
        std::string errors;
        EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
        std::vector<int16_t> decoded = Decode(path);
        double kept = decoded.size() / 2 / kRate;
        double lost = written - kept;
        std::cout << "[ lost     ] " << c.name << ": " << lost << " s of " << written << " s"
                  << (closeUnderWay ? " (killed while the standard file was being written)" : "") << "\n";
        // A split finishes its file before the kill, and so does an M4A close
        // before it writes the standard file: all of the sound is there (the
        // encoders' padding allowed for).
        bool finished = c.moment == Moment::DuringSplit || (c.moment == Moment::DuringClose && c.type == FILE_TYPE_M4A);
        if (finished) {
            EXPECT_LT(lost, 0.01);
        } else {
            EXPECT_LE(lost, kMostLostSeconds);
        }
        // No more than the encoders' padding: an MP3 killed after its last
        // frames but before its information frame was rewritten plays LAME's
        // delay and the last frame's padding too (up to 576 + 1152 samples,
        // and the decoder's 529), which the information frame would trim.
        EXPECT_GT(lost, c.type == FILE_TYPE_MP3 ? -0.06 - 2257.0 / kRate : -0.06);
        if (kept > 0.5) {
            EXPECT_GT(CorrelationWithSignal(decoded, kRate, 0, 2400), 0.9);
        }
        // Killed while open, an M4A file is still the fragmented one.
        if (c.type == FILE_TYPE_M4A && !finished && kept > 0) {
            EXPECT_TRUE(Contains(TopLevelBoxes(path), "moof"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kills, CrashSafetyTest,
    ::testing::Values(KillCase{"Mp3BeforeFirstBlock", FILE_TYPE_MP3, Moment::BeforeFirstBlock, 0},
                      KillCase{"WavBeforeFirstBlock", FILE_TYPE_WAV, Moment::BeforeFirstBlock, 0},
                      KillCase{"M4aBeforeFirstBlock", FILE_TYPE_M4A, Moment::BeforeFirstBlock, 0},
                      KillCase{"Mp3MidFile", FILE_TYPE_MP3, Moment::MidFile, 5.3},
                      KillCase{"WavMidFile", FILE_TYPE_WAV, Moment::MidFile, 5.3},
                      KillCase{"M4aMidFile", FILE_TYPE_M4A, Moment::MidFile, 5.3},
                      KillCase{"WavLessThanASecond", FILE_TYPE_WAV, Moment::MidFile, 0.7},
                      KillCase{"M4aLessThanASecond", FILE_TYPE_M4A, Moment::MidFile, 0.7},
                      KillCase{"Mp3DuringSplit", FILE_TYPE_MP3, Moment::DuringSplit, 3},
                      KillCase{"WavDuringSplit", FILE_TYPE_WAV, Moment::DuringSplit, 3},
                      KillCase{"M4aDuringSplit", FILE_TYPE_M4A, Moment::DuringSplit, 3},
                      KillCase{"Mp3DuringClose", FILE_TYPE_MP3, Moment::DuringClose, 4},
                      KillCase{"WavDuringClose", FILE_TYPE_WAV, Moment::DuringClose, 4},
                      KillCase{"M4aDuringClose", FILE_TYPE_M4A, Moment::DuringClose, 120}),
    NameOf);

// ---- The whole recorder, killed from its own event callback ----------------

// The recorder runs in a programme of its own (files_recorder_kill_child, a
// fresh process, so that no world of this one is inherited half-alive): a
// microphone hears 3 s of tone, 2 s of silence (the recording splits after
// 1 s of it), then tone again, and the programme dies by SIGKILL from the
// callback at the case's event, the moment the encoder thread has reached. It
// tells each file created ('c'), block written ('b') and file closed ('x')
// through a pipe, so this side knows what each file was handed.
enum RecorderMoment {
    kFirstFileCreated = 0,   // event 0 of the first file: no block written yet
    kMidFirstFile = 1,       // the 100th block written
    kSplitClosed = 2,        // event 1 of the first file: the next not opened yet
    kSecondFileCreated = 3   // event 0 of the second file
};

struct RecorderKillCase {
    const char* name;
    const char* ext;
    RecorderMoment moment;
};
void PrintTo(const RecorderKillCase& c, std::ostream* os) { *os << c.name; }

const double kToneSeconds = 3;  // as the child's signal has it

class RecorderKillTest : public ::testing::TestWithParam<RecorderKillCase> {};

TEST_P(RecorderKillTest, FilesHoldWhatWasWrittenButAboutTheLastSecond) {
    const RecorderKillCase& c = GetParam();
    std::string folder = MakeTempFolder("recorderkill");
    ASSERT_FALSE(folder.empty());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string child = std::string(KESTO_BIN_DIR) + "/files_recorder_kill_child";
    const std::string moment = std::to_string(c.moment), report = std::to_string(pipeFds[1]);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        execl(child.c_str(), child.c_str(), folder.c_str(), c.ext, moment.c_str(), report.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }    close(pipeFds[1]);
    std::string told;
    char chunk[4096];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) told.append(chunk, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended otherwise: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    // Blocks written per file, in the order the files were made.
    std::vector<size_t> blocks;
    for (char t : told) {
        if (t == 'c') blocks.push_back(0);
        if (t == 'b' && !blocks.empty()) ++blocks.back();
    }
    std::vector<std::string> recordings;
    for (const std::string& name : FolderEntries(folder))
        if (name[0] != '.') recordings.push_back(folder + "/" + name);
    std::stable_sort(recordings.begin(), recordings.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    ASSERT_EQ(recordings.size(), blocks.size()) << "files left against files created";
    if (MakesUnnamedFiles(folder)) {
        EXPECT_EQ(FolderEntries(folder).size(), recordings.size()) << "something was left beside the recordings";
    }
    bool closedFirst = told.find('x') != std::string::npos;
    for (size_t i = 0; i < recordings.size(); ++i) {
        const std::string& path = recordings[i];
        SCOPED_TRACE(path);
        // Audio-data events go on through the pause, whose silent blocks are
        // not written: the first file holds the tone's blocks at most.
        const size_t toneBlocks = static_cast<size_t>(ceil(kToneSeconds * kRate / 512));
        double written = (i == 0 ? std::min(blocks[i], toneBlocks) : blocks[i]) * 512 / kRate;
        if (written == 0) {
            // Created, nothing written yet: a WAV or M4A without sound, or an
            // MP3 that is its reserved tag alone.
            if (std::string(c.ext) != "mp3") {
                int probeStatus = 0;
                std::string errors = RunCommand("ffprobe -v error " + Quote(path) + " 2>&1", &probeStatus);
                EXPECT_EQ(probeStatus, 0) << errors;
            }
            continue;
        }
        std::string errors;
        EXPECT_TRUE(DecodesCleanly(path, &errors)) << errors;
        if (std::string(c.ext) == "mp3") {
            EXPECT_EQ(Mp3ValProblems(path), "");
        }
        double lost = written - Decode(path).size() / 2 / kRate;
        std::cout << "[ lost     ] " << c.name << " file " << i + 1 << ": " << lost << " s of " << written << " s\n";
        if (i == 0 && closedFirst) {
            EXPECT_LT(lost, 0.01);  // finished by the split
        } else {
            EXPECT_LE(lost, kMostLostSeconds);
        }
        EXPECT_GT(lost, -0.06);
    }
    RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, RecorderKillTest,
    ::testing::Values(RecorderKillCase{"Mp3FirstFileCreated", "mp3", kFirstFileCreated},
                      RecorderKillCase{"WavMidFirstFile", "wav", kMidFirstFile},
                      RecorderKillCase{"M4aMidFirstFile", "m4a", kMidFirstFile},
                      RecorderKillCase{"Mp3MidFirstFile", "mp3", kMidFirstFile},
                      RecorderKillCase{"WavSplitClosed", "wav", kSplitClosed},
                      RecorderKillCase{"M4aSplitClosed", "m4a", kSplitClosed},
                      RecorderKillCase{"Mp3SecondFileCreated", "mp3", kSecondFileCreated},
                      RecorderKillCase{"M4aSecondFileCreated", "m4a", kSecondFileCreated}),
    [](const ::testing::TestParamInfo<RecorderKillCase>& info) { return std::string(info.param.name); });

// A finished M4A file is a standard one: one index, no fragments, nothing
// left beside it, and the permissions any new file of the folder gets.
TEST(FinishedM4a, IsAStandardFileWithNothingLeftBeside) {
    std::string folder = MakeTempFolder("standard");
    ASSERT_FALSE(folder.empty());
    std::vector<int16_t> signal = MakeSignal(kRate, static_cast<size_t>(kRate * 3));
    std::string paths[2];
    for (enum_tagFileType type : {FILE_TYPE_M4A, FILE_TYPE_WAV}) {
        CTovanExtAudioFile writer;
        AudioStreamBasicDescription format = type == FILE_TYPE_M4A ? AacFormat(kRate) : PcmFormat(kRate);
        ASSERT_EQ(writer.CreateTovanFile(folder.c_str(), type, format, PcmFormat(kRate), false, 128), 0);
        paths[type == FILE_TYPE_M4A ? 0 : 1] = writer.FilePath();
        ASSERT_EQ(Append(writer, signal, 0, signal.size() / 2), 0);
        ASSERT_EQ(writer.CloseTovanFile(), 0);
    }
    std::vector<std::string> boxes = TopLevelBoxes(paths[0]);
    EXPECT_TRUE(Contains(boxes, "ftyp"));
    EXPECT_TRUE(Contains(boxes, "mdat"));
    EXPECT_TRUE(Contains(boxes, "moov"));
    EXPECT_FALSE(Contains(boxes, "moof"));
    EXPECT_FALSE(Contains(boxes, "mfra"));
    EXPECT_FALSE(Contains(boxes, "?"));
    EXPECT_EQ(FolderEntries(folder).size(), 2u) << "a temporary file was left";
    struct stat m4a, wav;
    ASSERT_EQ(stat(paths[0].c_str(), &m4a), 0);
    ASSERT_EQ(stat(paths[1].c_str(), &wav), 0);
    EXPECT_EQ(m4a.st_mode & 07777, wav.st_mode & 07777);
    std::string errors;
    EXPECT_TRUE(DecodesCleanly(paths[0], &errors)) << errors;
    EXPECT_NEAR(Probe(paths[0]).duration, 3.0, 0.001);  // the encoder's delay and padding cut off
    RemoveTree(folder);
}

}  // namespace
