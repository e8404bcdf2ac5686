// SetMusicTagsInfo on a 100 MB MP3 (five text frames and a 200 KB cover)
// against two baselines measured in the same run, interleaved round by round:
//   - `cp` of the file into a new file followed by `mv` over an existing file
//     of that size: the least work any whole-file replacement makes the
//     file system do (copy the blocks, release the old file's blocks);
//   - mutagen's in-place rewrite of the same tags into the same file (timed
//     inside Python from opening the tag to the end of the save, so the
//     interpreter's start is not counted). The cover does not fit in the old
//     tag, so mutagen moves the whole audio within the file.
//   - the floor of any rewrite through a new file: the file's bytes copied
//     by the kernel (copy_file_range) into a new file, nothing else (no
//     tag, no rename, no release of the old blocks).
// Before each contender the file is reset from a pristine copy and written
// out (not timed), so all of them start from the same finished file.
// TMPDIR chooses the file system (default /tmp): on one that shares extents
// (Btrfs, XFS) the copies share the audio's blocks.
// Counters: ratio_cp_mv = call / (cp + mv), target at most 1.1;
//           ratio_mutagen = call / mutagen's rewrite, target at most 1.0;
//           floor_ratio_mutagen = that kernel copy / mutagen's rewrite,
//           the least ratio_mutagen a rewrite through a new file can reach;
//           ratio_cmd_mutagen = the `kesto tag` command / a Python process
//           doing mutagen's rewrite, both whole processes, as a user runs
//           them (measured when the kesto host is built).
#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "files/TagRewriter.h"
#include "FilesBenchSupport.h"

extern char** environ;

using namespace filesbench;

namespace {

const size_t kFileBytes = 100u * 1000u * 1000u;
const size_t kCoverBytes = 200u * 1000u;

const char kMutagenScript[] =
    "import sys, time\n"
    "from mutagen.id3 import ID3, TIT2, TPE1, TALB, TYER, TCON, APIC\n"
    "path, cover = sys.argv[1], sys.argv[2]\n"
    "data = open(cover, 'rb').read()\n"
    "start = time.monotonic()\n"
    "t = ID3(path)\n"
    "t.delall('TIT2'); t.add(TIT2(encoding=1, text='A title'))\n"
    "t.add(TPE1(encoding=1, text='An artist'))\n"
    "t.add(TALB(encoding=1, text='An album'))\n"
    "t.add(TYER(encoding=1, text='2024'))\n"
    "t.add(TCON(encoding=1, text='Rock'))\n"
    "t.add(APIC(encoding=0, mime='image/png', type=3, desc='', data=data))\n"
    "t.save(path, v2_version=3)\n"
    "print('%.6f' % (time.monotonic() - start))\n";

// Ten seconds encoded by the writer, its frames repeated up to 100 MB.
bool MakeBigMp3(const char* folder, std::string* path) {
    AudioStreamBasicDescription f = Pcm(44100);
    CTovanExtAudioFile writer;
    if (writer.CreateTovanFile(folder, FILE_TYPE_MP3, f, f, false, 320) != 0) return false;
    std::vector<int16_t> pcm(441000 * 2);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(lrint(10000 * sin(i * 0.031)));
    AudioBufferList list{1, {{2, static_cast<UInt32>(pcm.size() * 2), pcm.data()}}};
    writer.WriteTovanFile(441000, &list);
    *path = writer.FilePath();
    writer.CloseTovanFile();

    FILE* file = fopen(path->c_str(), "rb");
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(file);
    size_t tag = 10 + (((bytes[6] * 128u + bytes[7]) * 128u + bytes[8]) * 128u + bytes[9]);
    FILE* out = fopen(path->c_str(), "ab");
    size_t size = bytes.size();
    while (size < kFileBytes) {
        fwrite(bytes.data() + tag, 1, bytes.size() - tag, out);
        size += bytes.size() - tag;
    }
    fclose(out);
    return true;
}

bool PlainCopy(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    FILE* out = fopen(to.c_str(), "wb");
    if (in == nullptr || out == nullptr) return false;
    std::vector<unsigned char> chunk(1 << 20);
    size_t n;
    bool ok = true;
    while ((n = fread(chunk.data(), 1, chunk.size(), in)) > 0) ok = ok && fwrite(chunk.data(), 1, n, out) == n;
    fclose(in);
    // Written out, as a finished recording is: a file system that shares
    // extents writes a file's dirty pages before it shares them, which a
    // freshly reset file would otherwise charge to the contender.
    ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
    return fclose(out) == 0 && ok;
}

// The file's bytes into a new file by the kernel, as a rewrite through a new
// file copies the audio at the least.
bool KernelCopy(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    while (ok) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) break;
        ok = n > 0;
    }
    if (in >= 0) close(in);
    if (out >= 0) ok = close(out) == 0 && ok;
    return ok;
}

// Runs a program (no shell) and waits for it; its stdout goes to `output`
// when given. True when it exited with 0.
bool Run(std::vector<std::string> args, std::string* output = nullptr) {
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        close(pipeFds[1]);
        char buffer[256];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
        close(pipeFds[0]);
    }
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SetMusicTagsInfoAgainstCpMvAndMutagen(benchmark::State& state) {
    // In TMPDIR when it is set (to measure another file system), else /tmp.
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kesto-bench-tags-XXXXXX";
    char* folder = &pattern[0];
    std::string made;
    if (mkdtemp(folder) == nullptr || !MakeBigMp3(folder, &made)) {
        state.SkipWithError("could not make the file");
        return;
    }
    std::string dir = folder;
    std::string pristine = dir + "/pristine.mp3", target = dir + "/target.mp3";
    std::string copy = dir + "/copy.mp3", replaced = dir + "/replaced.mp3", cover = dir + "/cover.png";
    std::vector<unsigned char> coverBytes(kCoverBytes);
    const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (size_t i = 0; i < coverBytes.size(); ++i) coverBytes[i] = i < 8 ? png[i] : static_cast<unsigned char>(i * 131);
    FILE* c = fopen(cover.c_str(), "wb");
    bool ok = c != nullptr && fwrite(coverBytes.data(), 1, coverBytes.size(), c) == coverBytes.size();
    if (c != nullptr) ok = fclose(c) == 0 && ok;
    if (!ok || rename(made.c_str(), pristine.c_str()) != 0 || !PlainCopy(pristine, replaced)) {
        state.SkipWithError("could not make the files");
        return;
    }

    tagMusicTagsInfo tags{};
    tags.pszTitle = "A title";
    tags.pszArtist = "An artist";
    tags.pszAlbum = "An album";
    tags.pszYear = "2024";
    tags.pszGenre = "Rock";
    tags.pszAlbumArt = cover.c_str();
    std::vector<double> call, cpmv, mutagen, mutagenCommand, kestoCommand, floor;
    const std::string kesto = std::string(KESTO_BIN_DIR) + "/kesto";
    bool haveKesto = access(kesto.c_str(), X_OK) == 0;
    for (auto _ : state) {
        if (!PlainCopy(pristine, target)) {
            state.SkipWithError("reset failed");
            break;
        }
        double start = Now();
        int result = SetMusicTagsInfo(&tags, target.c_str());
        call.push_back(Now() - start);
        if (result != 0) {
            state.SkipWithError("SetMusicTagsInfo failed");
            break;
        }

        if (!PlainCopy(pristine, target)) {
            state.SkipWithError("reset failed");
            break;
        }
        std::string seconds;
        start = Now();
        if (!Run({"/usr/bin/python3", "-c", kMutagenScript, target, cover}, &seconds)) {
            state.SkipWithError("mutagen failed");
            break;
        }
        mutagenCommand.push_back(Now() - start);
        mutagen.push_back(atof(seconds.c_str()));

        if (haveKesto) {
            if (!PlainCopy(pristine, target)) {
                state.SkipWithError("reset failed");
                break;
            }
            start = Now();
            if (!Run({kesto, "tag", target, "--title", "A title", "--artist", "An artist", "--album", "An album",
                      "--year", "2024", "--genre", "Rock", "--cover", cover},
                     &seconds)) {
                state.SkipWithError("kesto tag failed");
                break;
            }
            kestoCommand.push_back(Now() - start);
        }

        if (!PlainCopy(pristine, target)) {
            state.SkipWithError("reset failed");
            break;
        }
        start = Now();
        if (!Run({"cp", target, copy}) || !Run({"mv", copy, replaced})) {
            state.SkipWithError("cp or mv failed");
            break;
        }
        cpmv.push_back(Now() - start);

        remove(copy.c_str());
        start = Now();
        if (!KernelCopy(target, copy)) {
            state.SkipWithError("copy_file_range failed");
            break;
        }
        floor.push_back(Now() - start);
        remove(copy.c_str());
    }
    double callS = Median(call), cpmvS = Median(cpmv), mutagenS = Median(mutagen);
    state.counters["call_s"] = callS;
    state.counters["cp_mv_s"] = cpmvS;
    state.counters["mutagen_s"] = mutagenS;
    state.counters["ratio_cp_mv"] = cpmvS > 0 ? callS / cpmvS : 0;
    state.counters["ratio_mutagen"] = mutagenS > 0 ? callS / mutagenS : 0;
    state.counters["copy_floor_s"] = Median(floor);
    state.counters["floor_ratio_mutagen"] = mutagenS > 0 ? Median(floor) / mutagenS : 0;
    if (haveKesto) {
        double kestoS = Median(kestoCommand), mutagenCommandS = Median(mutagenCommand);
        state.counters["kesto_tag_s"] = kestoS;
        state.counters["mutagen_cmd_s"] = mutagenCommandS;
        state.counters["ratio_cmd_mutagen"] = mutagenCommandS > 0 ? kestoS / mutagenCommandS : 0;
    }
    for (const std::string& p : {pristine, target, copy, replaced, cover}) remove(p.c_str());
    rmdir(folder);
}

BENCHMARK(BM_SetMusicTagsInfoAgainstCpMvAndMutagen)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
