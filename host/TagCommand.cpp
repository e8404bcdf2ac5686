// kesto tag FILE [--title T] [--artist A] [--album B] [--genre G] [--year Y] [--cover IMAGE | --no-cover]
// kesto tag --show FILE
// The old tag is read with TagLib, so that the fields not given are kept.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <unistd.h>
#include <stdarg.h>
#include <stdint.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <lame/lame.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2frame.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "host/KestoApi.h"

namespace {

// What the library stores of a text: 126 UTF-16 units (a character above
// U+FFFF takes two).
const size_t kStoredUnits = 126;

// Every code of SetMusicTagsInfo, in the order the help lists them; their
// words are the library's (KestoResultText).
const int kResultCodes[] = {kTagErrNoPath,       kTagErrOpen,          kTagErrReplace,       kTagErrCoverRefused,
                            kTagErrTempFile,     kTagErrPathTooLong,   kTagErrBadOldTag,     kTagErrIO,
                            kTagErrNoTag,        kTagErrNotMpeg,       kTagErrNotWritable,   kTagErrNotRegular,
                            kTagErrCoverNotRegular, kTagErrTagTooLarge, kTagErrRecording,    kTagErrLinked,
                            kTagErrCoverOpen,    kTagErrCoverNoMemory, kTagErrCoverRead,     kTagErrFieldRefused,
                            kTagErrTagSize,      kTagErrNoLame};

const KestoApi* gApi = nullptr;

const char* Describe(int code) {
    if (gApi != nullptr && gApi->KestoResultText != nullptr) return gApi->KestoResultText(kKestoCodesTag, code);
    return "a code of the library (it is older than this command and tells no words for it)";
}

// The tag that the file has, as TagLib reads it: the fields kesto writes.
struct OldTag {
    bool readable = false;  // an MPEG file TagLib could open
    bool present = false;   // it has an ID3v2 tag
    std::string fields[5];  // title, artist, album, genre, year (empty: absent)
    std::string coverType;
    std::vector<char> cover;
};

const char* const kFieldNames[5] = {"title", "artist", "album", "genre", "year"};

OldTag ReadOldTag(const char* path) {
    OldTag old;
    TagLib::MPEG::File file(path, false);
    if (!file.isValid()) return old;
    old.readable = true;
    TagLib::ID3v2::Tag* tag = file.ID3v2Tag(false);
    if (tag == nullptr || tag->frameList().isEmpty()) return old;
    old.present = true;
    const TagLib::ID3v2::FrameListMap& frames = tag->frameListMap();
    // TagLib reads an ID3v2.3 year (TYER) as ID3v2.4's date (TDRC).
    const char* const ids[5] = {"TIT2", "TPE1", "TALB", "TCON", "TDRC"};
    for (int i = 0; i < 5; ++i) {
        auto it = frames.find(ids[i]);
        if (it == frames.end() || it->second.isEmpty()) continue;
        old.fields[i] = it->second.front()->toString().to8Bit(true);
    }
    if (old.fields[3].empty()) old.fields[3] = tag->genre().to8Bit(true);
    auto pictures = frames.find("APIC");
    if (pictures != frames.end() && !pictures->second.isEmpty()) {
        auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(pictures->second.front());
        if (picture != nullptr) {
            const TagLib::ByteVector& bytes = picture->picture();
            old.cover.assign(bytes.data(), bytes.data() + bytes.size());
            old.coverType = picture->mimeType().to8Bit(true);
        }
    }
    return old;
}

int ShowTag(const char* path) {
    OldTag old = ReadOldTag(path);
    if (!old.readable) {
        fprintf(stderr, "kesto tag: %s: not an MP3 file that can be read\n", path);
        return 1;
    }
    if (!old.present) {
        printf("%s: no ID3v2 tag\n", path);
        return 0;
    }
    printf("%s\n", path);
    for (int i = 0; i < 5; ++i)
        printf("  %-7s %s\n", (std::string(kFieldNames[i]) + ":").c_str(),
               old.fields[i].empty() ? "(none)" : old.fields[i].c_str());
    if (old.cover.empty())
        printf("  cover:  (none)\n");
    else
        printf("  cover:  %s, %zu bytes\n", old.coverType.empty() ? "picture" : old.coverType.c_str(), old.cover.size());
    return 0;
}

// The old cover in a file of its own, for the library, which takes a
// cover by its path; removed again when this goes.
class CoverFile {
public:
    ~CoverFile() {
        if (!mPath.empty()) unlink(mPath.c_str());
    }
    const char* Write(const std::vector<char>& bytes) {
        const char* folder = getenv("TMPDIR");
        std::string pattern = std::string(folder != nullptr && folder[0] != '\0' ? folder : "/tmp") + "/kesto-cover-XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back(0);
        int fd = mkstemp(path.data());
        if (fd < 0) return nullptr;
        mPath = path.data();
        bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
        return ok ? mPath.c_str() : nullptr;
    }

private:
    std::string mPath;
};

void PrintTagUsage(FILE* out) {
    fputs(
        "Usage: kesto tag FILE [OPTIONS]\n"
        "       kesto tag --show FILE\n"
        "\n"
        "Gives a finished MP3 file a new ID3v2 tag in place of the one it begins with.\n"
        "The fields not given keep what the old tag holds (its title, artist, album,\n"
        "genre, year and cover); an empty value (--title \"\") leaves a field out. The\n"
        "audio is kept byte for byte, and so are the file's mode and, where you may\n"
        "keep them, its owner and group. A file still being recorded, or one with\n"
        "several names (hard links), is refused and left as it is.\n"
        "What will not be stored as typed (a text cut at 126 characters, where emoji and\n"
        "other characters above U+FFFF count twice; a year that is not four digits; a\n"
        "genre stored under its standard name) is said on stderr first.\n"
        "\n"
        "Options:\n"
        "  --title T       title (TIT2)\n"
        "  --artist A      artist (TPE1)\n"
        "  --album B       album (TALB)\n"
        "  --genre G       genre (TCON); ID3v1 genre numbers and names are stored by name\n"
        "  --year Y        year (TYER), four digits\n"
        "  --cover IMAGE   cover picture, a JPEG, PNG or GIF file\n"
        "  --no-cover      leave the old tag's cover out\n"
        "  --show          print the file's tag (its text fields and cover) and exit;\n"
        "                  nothing is written\n"
        "  -h, --help      show this help and exit\n"
        "\n"
        "Options take their value as the next word or after '=' (--title=T), before or\n"
        "after FILE.\n"
        "\n"
        "Exit status: 0 the file has its new tag, 1 the library's code below, 2 usage.\n"
        "Codes of the library (SetMusicTagsInfo), said with the failure:\n",
        out);
    for (int code : kResultCodes) fprintf(out, "  %3d  %s\n", code, Describe(code));
}

void Warn(const char* format, ...) {
    fputs("kesto tag: warning: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// UTF-16 units of one UTF-8 character by its lead byte, as the library
// converts it: two for a four-byte form, else one.
size_t UnitsOf(unsigned char lead) { return lead >= 0xF0 && lead < 0xF8 ? 2 : 1; }
bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The text's first characters that fit the stored units: their byte length
// into `*bytes`, their number into `*kept`; returns the number of
// characters the text has.
size_t CountCharacters(const char* text, size_t* bytes, size_t* kept) {
    size_t characters = 0, units = 0;
    *bytes = 0;
    *kept = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (IsContinuation(b)) continue;
        ++characters;
        units += UnitsOf(b);
        if (units <= kStoredUnits) {
            size_t end = i + 1;
            while (text[end] != '\0' && IsContinuation(static_cast<unsigned char>(text[end]))) ++end;
            *bytes = end;
            *kept = characters;
        }
    }
    return characters;
}

void QuietLame(const char*, va_list) {}

// Native-order UTF-16 with a byte order mark, as LAME takes it; empty when
// the text is not valid UTF-8.
std::vector<unsigned short> ToUtf16(const std::string& text) {
    const uint16_t probe = 1;
    bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    iconv_t cd = iconv_open(little ? "UTF-16LE" : "UTF-16BE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::vector<unsigned short> units(text.size() + 2, 0);
    std::string copy = text;
    char* in = &copy[0];
    size_t inLeft = copy.size();
    char* out = reinterpret_cast<char*>(units.data() + 1);
    size_t outLeft = text.size() * sizeof(unsigned short);
    size_t done = iconv(cd, &in, &inLeft, &out, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1)) return {};
    units[0] = 0xFEFF;
    units.resize(1 + (text.size() * sizeof(unsigned short) - outLeft) / sizeof(unsigned short) + 1, 0);
    return units;
}

// The genre as LAME will store it: builds the tag it would build from that
// field alone and reads the genre frame back. LAME stores the genres it
// recognises (ID3v1 numbers, standard names loosely matched) as their
// standard name in Latin-1, anything else as given in UTF-16. Returns false
// when LAME refuses the genre; `*renamed` is the stored name when it is not
// the text given, else empty.
// Not inlined: GCC 12 then takes the vectors for freed at an offset
// (-Wfree-nonheap-object, a false alarm that -Werror makes fatal).
__attribute__((noinline)) bool PredictGenre(const std::string& genre, std::string* renamed) {
    renamed->clear();
    std::vector<unsigned short> units = ToUtf16(genre);
    lame_global_flags* lame = units.empty() ? nullptr : lame_init();
    if (lame == nullptr) return true;  // nothing to predict with: the library will tell
    lame_set_errorf(lame, QuietLame);
    lame_set_msgf(lame, QuietLame);
    lame_set_debugf(lame, QuietLame);
    id3tag_init(lame);
    id3tag_add_v2(lame);
    lame_set_write_id3tag_automatic(lame, 0);
    lame_init_params(lame);
    bool accepted = id3tag_set_textinfo_utf16(lame, "TCON", units.data()) == 0;
    std::vector<unsigned char> tag(lame_get_id3v2_tag(lame, nullptr, 0));
    size_t size = tag.empty() ? 0 : lame_get_id3v2_tag(lame, tag.data(), tag.size());
    lame_close(lame);
    if (!accepted) return false;
    // Frames of an ID3v2.3 tag: id, 32-bit size, two flag bytes, body.
    for (size_t at = 10; size <= tag.size() && at + 10 <= size;) {
        size_t length = (size_t(tag[at + 4]) << 24) | (size_t(tag[at + 5]) << 16) | (size_t(tag[at + 6]) << 8) | tag[at + 7];
        if (tag[at] == 0 || at + 10 + length > size) break;
        if (memcmp(&tag[at], "TCON", 4) == 0 && length > 1 && tag[at + 10] == 0) {
            std::string name;
            for (size_t i = at + 11; i < at + 10 + length && tag[i] != 0; ++i) name += static_cast<char>(tag[i]);
            if (name != genre) *renamed = name;  // standard names are ASCII
            break;
        }
        at += 10 + length;
    }
    return true;
}

bool IsFourDigitYear(const char* year) {
    for (int i = 0; i < 4; ++i)
        if (year[i] < '0' || year[i] > '9') return false;
    return year[4] == '\0';
}

// Says on stderr what of the record will not be stored as typed.
void WarnAboutChanges(const tagMusicTagsInfo& tags) {
    const struct {
        const char* text;
        const char* name;
    } texts[] = {{tags.pszTitle, "title"}, {tags.pszArtist, "artist"}, {tags.pszAlbum, "album"},
                 {tags.pszGenre, "genre"}, {tags.pszYear, "year"}};
    for (const auto& t : texts) {
        if (t.text == nullptr) continue;
        size_t bytes = 0, kept = 0;
        size_t characters = CountCharacters(t.text, &bytes, &kept);
        if (kept < characters)
            Warn("the %s has %zu characters; only its first %zu are stored: \"%.*s\"", t.name, characters, kept,
                 static_cast<int>(bytes), t.text);
    }
    if (tags.pszYear != nullptr && tags.pszYear[0] != '\0' && !IsFourDigitYear(tags.pszYear))
        Warn("the year \"%s\" is not four digits; it is stored as typed, but players and tag readers drop or "
             "change such a year",
             tags.pszYear);
    if (tags.pszGenre != nullptr && tags.pszGenre[0] != '\0') {
        size_t bytes = 0, kept = 0;
        CountCharacters(tags.pszGenre, &bytes, &kept);
        std::string genre(tags.pszGenre, bytes);
        std::string renamed;
        if (!PredictGenre(genre, &renamed))
            Warn("the genre \"%s\" is refused by the tag builder (ID3v1 genre numbers go from 0 to 147); the tag "
                 "is written without it",
                 genre.c_str());
        else if (!renamed.empty())
            Warn("the genre \"%s\" is stored as \"%s\", the standard genre name it stands for", genre.c_str(),
                 renamed.c_str());
    }
}

}  // namespace

int RunTagCommand(const KestoApi& api, int argc, char** argv) {
    gApi = &api;
    bool show = false, noCover = false;
    tagMusicTagsInfo tags;
    memset(&tags, 0, sizeof tags);
    const char* file = nullptr;
    const char** fields[] = {&tags.pszTitle, &tags.pszArtist, &tags.pszAlbum,
                             &tags.pszGenre, &tags.pszYear,   &tags.pszAlbumArt};
    // The value of each field's option is the index of its field above.
    static const struct option kOptions[] = {{"title", required_argument, nullptr, 0},
                                             {"artist", required_argument, nullptr, 1},
                                             {"album", required_argument, nullptr, 2},
                                             {"genre", required_argument, nullptr, 3},
                                             {"year", required_argument, nullptr, 4},
                                             {"cover", required_argument, nullptr, 5},
                                             {"no-cover", no_argument, nullptr, 'n'},
                                             {"show", no_argument, nullptr, 's'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    // getopt_long keeps its place in globals: start from the first argument,
    // and say nothing itself (the messages below name the command).
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
        if (code == 'h') {
            PrintTagUsage(stdout);
            return 0;
        }
        if (code == 's') {
            show = true;
        } else if (code == 'n') {
            noCover = true;
        } else if (code >= 0 && code < static_cast<int>(sizeof fields / sizeof fields[0])) {
            *fields[code] = optarg;
        } else if (code == ':') {
            fprintf(stderr, "kesto tag: %s needs a value (see kesto tag --help)\n", argv[optind - 1]);
            return 2;
        } else {
            fprintf(stderr, "kesto tag: unknown option '%s' (see kesto tag --help)\n", argv[optind - 1]);
            return 2;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (file != nullptr) {
            fprintf(stderr, "kesto tag: one file at a time ('%s' and '%s')\n", file, argv[i]);
            return 2;
        }
        file = argv[i];
    }
    if (file == nullptr) {
        PrintTagUsage(stderr);
        return 2;
    }

    const bool anyField = tags.pszTitle || tags.pszArtist || tags.pszAlbum || tags.pszGenre || tags.pszYear ||
                          tags.pszAlbumArt || noCover;
    if (show) {
        if (anyField) {
            fputs("kesto tag: --show writes nothing: give it no field (see kesto tag --help)\n", stderr);
            return 2;
        }
        return ShowTag(file);
    }
    if (noCover && tags.pszAlbumArt != nullptr) {
        fputs("kesto tag: --cover and --no-cover exclude each other\n", stderr);
        return 2;
    }

    // Said of what was typed; the fields kept from the old tag were stored
    // as they are.
    WarnAboutChanges(tags);
    OldTag old = ReadOldTag(file);
    for (int i = 0; i < 5; ++i)
        if (*fields[i] == nullptr && !old.fields[i].empty()) *fields[i] = old.fields[i].c_str();
    CoverFile oldCover;
    if (tags.pszAlbumArt == nullptr && !noCover && !old.cover.empty()) {
        tags.pszAlbumArt = oldCover.Write(old.cover);
        if (tags.pszAlbumArt == nullptr) {
            fprintf(stderr, "kesto tag: %s: its cover cannot be kept (no temporary file: %s); nothing was written\n",
                    file, strerror(errno));
            return 1;
        }
    }
    int result = api.SetMusicTagsInfo(&tags, file);
    if (result == 0) {
        printf("kesto tag: %s has its new tag\n", file);
        return 0;
    }
    fprintf(stderr, "kesto tag: %s: %s (code %d)\n", file, Describe(result), result);
    return 1;
}
