// SetMusicTagsInfo on a 100 MB MP3 against a plain copy of the same file
// (read and write in the rewriter's chunk size, into the same folder).
// Counter "ratio" = rewrite time / copy time into a new file; target at most
// 1.1. Counter "ratio_replace" = rewrite time / the same copy followed by a
// rename over an existing file of that size: the work any atomic replacement
// has the file system do (release the old file's blocks; ext4 also starts
// writing the new file out when a rename replaces a file).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "files/TagRewriter.h"
#include "FilesBenchSupport.h"

using namespace filesbench;

namespace {

const size_t kFileBytes = 100u * 1000u * 1000u;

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
    std::vector<unsigned char> chunk(162114);
    size_t n;
    bool ok = true;
    while ((n = fread(chunk.data(), 1, chunk.size(), in)) > 0) ok = ok && fwrite(chunk.data(), 1, n, out) == n;
    fclose(in);
    return fclose(out) == 0 && ok;
}

void BM_SetMusicTagsInfoAgainstCopy(benchmark::State& state) {
    char folder[] = "/tmp/kesto-bench-tags-XXXXXX";
    std::string mp3;
    if (mkdtemp(folder) == nullptr || !MakeBigMp3(folder, &mp3)) {
        state.SkipWithError("could not make the file");
        return;
    }
    std::string copy = std::string(folder) + "/copy.mp3";
    std::string replaced = std::string(folder) + "/replaced.mp3";
    if (!PlainCopy(mp3, replaced)) {
        state.SkipWithError("could not make the file");
        return;
    }
    tagMusicTagsInfo tags{};
    tags.pszTitle = "A title";
    tags.pszArtist = "An artist";
    tags.pszAlbum = "An album";
    tags.pszYear = "2024";
    tags.pszGenre = "Rock";
    double rewrite = 0, plain = 0, replace = 0;
    for (auto _ : state) {
        double start = Now();
        if (!PlainCopy(mp3, copy)) {
            state.SkipWithError("copy failed");
            break;
        }
        double middle = Now();
        if (SetMusicTagsInfo(&tags, mp3.c_str()) != 0) {
            state.SkipWithError("SetMusicTagsInfo failed");
            break;
        }
        double end = Now();
        if (!PlainCopy(mp3, copy) || rename(copy.c_str(), replaced.c_str()) != 0) {
            state.SkipWithError("copy failed");
            break;
        }
        double last = Now();  // copy.mp3 is gone again: the next copy makes a new file
        plain += middle - start;
        rewrite += end - middle;
        replace += last - end;
    }
    state.counters["rewrite_s"] = rewrite / static_cast<double>(state.iterations());
    state.counters["copy_s"] = plain / static_cast<double>(state.iterations());
    state.counters["copy_replace_s"] = replace / static_cast<double>(state.iterations());
    state.counters["ratio"] = plain > 0 ? rewrite / plain : 0;
    state.counters["ratio_replace"] = replace > 0 ? rewrite / replace : 0;
    remove(mp3.c_str());
    remove(replaced.c_str());
    rmdir(folder);
}

BENCHMARK(BM_SetMusicTagsInfoAgainstCopy)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
