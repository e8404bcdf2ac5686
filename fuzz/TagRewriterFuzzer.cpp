// libFuzzer target over SetMusicTagsInfo. Each input becomes a file (raw, or
// built from an old ID3v2 tag with fuzzed version, flags, stated size,
// extended header and footer, followed by a valid, damaged or missing MPEG
// frame) and a record of tag texts and a cover. After every call:
//   - the result is the one the rule gives for that file (a tag running past
//     the end: 7; no MPEG frame header where the audio begins: 10; else a
//     rewrite, whose code depends only on the cover);
//   - a file left untouched is byte for byte as it was;
//   - a rewritten file is a structurally valid ID3v2 tag followed by exactly
//     the old file's bytes after its old tag;
//   - no temporary file is left beside it.
// Run with KESTO_FUZZ_KEEP, the rewritten files are kept for mutagen.
// A failed property aborts, so libFuzzer keeps the input as a crash.
//
// Input layout (every part may be cut short; what is missing reads as 0):
//   [fields: bit i sets text field i (title, artist, album, genre, year);
//            bits 5-7 the cover: none, PNG, not a picture, missing, folder,
//            FIFO]
//   [mode: 0 raw, else built]
//   per set field: [length][bytes]
//   raw:   the rest is the file
//   built: [version][flags][size mode][extended length][body length][frame
//          kind][frame index] then the body, then the rest is what follows
//          the frame header
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/TagRewriter.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "property failed: %s\n", what);
    abort();
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    std::vector<uint8_t> Bytes(size_t n) {
        size_t take = n < size - at ? n : size - at;
        std::vector<uint8_t> out(data + at, data + at + take);
        at += take;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(size - at); }
};

std::string gFolder, gFile, gTemp, gPng, gText, gMissing, gSubfolder, gFifo;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) Fail("cannot write the input file");
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) Fail("cannot write the input file");
    fclose(f);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) Fail("the file is gone");
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

void TearDown() {
    for (const std::string& path : {gFile, gTemp, gPng, gText, gFifo}) unlink(path.c_str());
    rmdir(gSubfolder.c_str());
    rmdir(gFolder.c_str());
}

// With KESTO_FUZZ_KEEP naming a folder, every rewritten file is kept there,
// so that a reader outside the fuzzer (mutagen) can judge the tags.
void Keep(const std::vector<uint8_t>& bytes) {
    static unsigned long count = 0;
    const char* folder = getenv("KESTO_FUZZ_KEEP");
    if (folder == nullptr || folder[0] == '\0') return;
    WriteFile(std::string(folder) + "/" + std::to_string(count++) + ".mp3", bytes);
}

void SetUp() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/kesto-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) Fail("no folder");
    gFolder = buffer.data();
    gFile = gFolder + "/input.mp3";
    gTemp = gFolder + "/.temp.mp3";
    gPng = gFolder + "/cover.png";
    gText = gFolder + "/cover.txt";
    gMissing = gFolder + "/missing.png";
    gSubfolder = gFolder + "/folder";
    gFifo = gFolder + "/fifo";
    atexit(TearDown);
    WriteFile(gPng, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    WriteFile(gText, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
    mkdir(gSubfolder.c_str(), 0755);
    mkfifo(gFifo.c_str(), 0600);
}

// Frame headers the rule takes for MPEG audio, and near misses it must not.
const uint8_t kFrames[][4] = {
    {0xFF, 0xFB, 0x90, 0x64},  // MPEG-1 layer III 128 kbit/s 44.1 kHz
    {0xFF, 0xF3, 0x54, 0xC4},  // MPEG-2 layer III
    {0xFF, 0xE3, 0x18, 0x00},  // MPEG-2.5 layer III
    {0xFF, 0xFD, 0x04, 0x00},  // MPEG-1 layer II, free format
    {0xFF, 0xFF, 0xE0, 0x03},  // MPEG-1 layer I, emphasis CCITT
    {0xFF, 0xEB, 0x90, 0x64},  // reserved version
    {0xFF, 0xF9, 0x90, 0x64},  // reserved layer
    {0xFF, 0xFB, 0xF0, 0x64},  // bad bit-rate index
    {0xFF, 0xFB, 0x9C, 0x64},  // reserved sample rate
    {0xFF, 0xFB, 0x90, 0x66},  // reserved emphasis
    {0xFF, 0x7B, 0x90, 0x64},  // sync cut
};

std::vector<uint8_t> BuildFile(Reader& in) {
    uint8_t version = in.Byte(), flags = in.Byte(), sizeMode = in.Byte();
    size_t extended = in.Byte() % 64, bodyLength = in.Byte() * 8u;
    uint8_t frameKind = in.Byte(), frameIndex = in.Byte();
    std::vector<uint8_t> body = in.Bytes(bodyLength);
    std::vector<uint8_t> file = {'I', 'D', '3', static_cast<uint8_t>(2 + version % 4), static_cast<uint8_t>(version >> 4),
                                 flags, 0, 0, 0, 0};
    size_t stated = extended + body.size();
    switch (sizeMode % 4) {
    case 1: stated = stated > sizeMode ? stated - sizeMode : 0; break;
    case 2: stated += sizeMode; break;
    case 3: stated = static_cast<size_t>(sizeMode) << 21 | static_cast<size_t>(frameIndex) << 3; break;
    }
    for (int i = 0; i < 4; ++i) file[9 - i] = static_cast<uint8_t>((stated >> (7 * i)) & 0x7F);
    if (sizeMode & 0x80) file[6] |= 0x80;  // a size byte a syncsafe size never has
    for (size_t i = 0; i < extended; ++i) file.push_back(static_cast<uint8_t>(i == 3 ? extended : 0));
    file.insert(file.end(), body.begin(), body.end());
    if (flags & 0x10) {
        const uint8_t footer[10] = {'3', 'D', 'I', file[3], file[4], file[5], file[6], file[7], file[8], file[9]};
        if (!(sizeMode & 0x40)) file.insert(file.end(), footer, footer + 10);
    }
    const uint8_t* frame = kFrames[frameIndex % (sizeof kFrames / sizeof kFrames[0])];
    switch (frameKind % 4) {
    case 0: file.insert(file.end(), frame, frame + 4); break;
    case 1: file.insert(file.end(), frame, frame + 2); break;  // cut short
    case 2: break;                                            // nothing after the tag
    case 3: break;                                            // whatever the rest is
    }
    std::vector<uint8_t> rest = in.Rest();
    if (frameKind % 4 != 1) file.insert(file.end(), rest.begin(), rest.end());
    return file;
}

// Where the rule says the audio begins: -1 past the end of the file.
long AudioStart(const std::vector<uint8_t>& f) {
    if (f.size() < 10 || f[0] != 'I' || f[1] != 'D' || f[2] != '3') return 0;
    long s = ((static_cast<long>(f[6]) * 128 + f[7]) * 128 + f[8]) * 128 + f[9];
    long start = 10 + s + (f[3] == 4 && (f[5] & 0x10) ? 10 : 0);
    return start > static_cast<long>(f.size()) ? -1 : start;
}

bool IsFrameHeader(const uint8_t* h) {
    int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3, bitrate = h[2] >> 4, rate = (h[2] >> 2) & 3;
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && version != 1 && layer != 0 && bitrate != 15 && rate != 3 &&
           (h[3] & 3) != 2;
}

// An ID3v2 tag at the start of `f`: its total length, 0 when not valid.
size_t ValidTagLength(const std::vector<uint8_t>& f) {
    if (f.size() < 10 || memcmp(f.data(), "ID3", 3) != 0 || f[3] < 2 || f[3] > 4 || f[4] != 0) return 0;
    for (int i = 6; i < 10; ++i)
        if (f[i] & 0x80) return 0;
    size_t end = 10 + ((((static_cast<size_t>(f[6]) << 7 | f[7]) << 7 | f[8]) << 7) | f[9]);
    if (end > f.size()) return 0;
    size_t at = 10;
    while (at + 10 <= end && f[at] != 0) {
        for (int i = 0; i < 4; ++i) {
            uint8_t c = f[at + i];
            if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
        }
        size_t length = static_cast<size_t>(f[at + 4]) << 24 | f[at + 5] << 16 | f[at + 6] << 8 | f[at + 7];
        if (length == 0 || length > end - at - 10) return 0;
        at += 10 + length;
    }
    for (; at < end; ++at)
        if (f[at] != 0) return 0;  // padding is zeros to the end
    return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gFolder.empty()) SetUp();
    Reader in{data, size};
    uint8_t fields = in.Byte(), mode = in.Byte();
    std::string texts[5];
    const char* set[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 5; ++i) {
        if (!(fields & (1 << i))) continue;
        std::vector<uint8_t> bytes = in.Bytes(in.Byte());
        texts[i].assign(bytes.begin(), bytes.end());
        set[i] = texts[i].c_str();  // stops at an embedded NUL, as a C caller's string would
    }
    const std::string* covers[] = {nullptr, &gPng, &gText, &gMissing, &gSubfolder, &gFifo};
    const std::string* cover = covers[(fields >> 5) % 6];
    std::vector<uint8_t> before = mode == 0 ? in.Rest() : BuildFile(in);
    WriteFile(gFile, before);

    tagMusicTagsInfo tags{set[0], set[1], set[2], set[4], set[3], cover ? cover->c_str() : nullptr};
    int result = SetMusicTagsInfo(&tags, gFile.c_str());

    long start = AudioStart(before);
    int expected;
    if (start < 0)
        expected = kTagErrBadOldTag;
    else if (before.size() - start < 4 || !IsFrameHeader(&before[start]))
        expected = kTagErrNotMpeg;
    else if (cover == &gSubfolder || cover == &gFifo)
        expected = kTagErrCoverNotRegular;
    else
        expected = cover == &gText ? kTagErrCoverRefused : cover == &gMissing ? kTagErrCoverOpen : kTagOK;
    // A refused text field shows only when the cover did not fail.
    if (result == kTagErrFieldRefused && expected == kTagOK) expected = kTagErrFieldRefused;
    if (result != expected) {
        fprintf(stderr, "result %d, the rule gives %d\n", result, expected);
        Fail("unexpected result");
    }

    std::vector<uint8_t> after = ReadFile(gFile);
    bool rewritten = result == kTagOK || result == kTagErrCoverRefused || result == kTagErrCoverOpen ||
                     result == kTagErrFieldRefused;
    if (!rewritten) {
        if (after != before) Fail("a refused file was changed");
    } else {
        size_t tag = ValidTagLength(after);
        if (tag == 0) Fail("the new tag is not a valid ID3v2 tag");
        if (after.size() - tag != before.size() - start ||
            memcmp(after.data() + tag, before.data() + start, before.size() - start) != 0)
            Fail("the audio after the new tag is not the old audio");
        Keep(after);
    }
    if (access(gTemp.c_str(), F_OK) == 0 || errno != ENOENT) Fail("a temporary file was left");
    return 0;
}
