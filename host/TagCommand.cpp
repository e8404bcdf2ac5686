// kesto tag FILE [--title T] [--artist A] [--album B] [--genre G] [--year Y] [--cover IMAGE]
#include <stdio.h>
#include <string.h>

#include "host/KestoApi.h"

namespace {

void PrintTagUsage(FILE* out) {
    fputs(
        "Usage: kesto tag FILE [OPTIONS]\n"
        "\n"
        "Gives a finished MP3 file a new ID3v2 tag in place of the one it begins with.\n"
        "Fields not given are absent from the new tag; the audio is kept byte for byte.\n"
        "\n"
        "Options:\n"
        "  --title T       title (TIT2)\n"
        "  --artist A      artist (TPE1)\n"
        "  --album B       album (TALB)\n"
        "  --genre G       genre (TCON)\n"
        "  --year Y        year (TYER)\n"
        "  --cover IMAGE   cover picture, a JPEG, PNG or GIF file\n"
        "  -h, --help      show this help and exit\n",
        out);
}

// What a result of SetMusicTagsInfo means; codes 1 to 4 are also the
// picture's codes when a cover was given.
const char* Describe(int code, bool withCover) {
    if (withCover && code >= 1 && code <= 4) {
        switch (code) {
        case 1: return "the cover picture cannot be opened; the text fields were written";
        case 2: return "the file cannot be opened for reading, or there is no memory for the cover picture";
        case 3: return "the file cannot be replaced, or the cover picture cannot be read whole";
        case 4: return "the cover picture is not a JPEG, PNG or GIF file; the text fields were written";
        }
    }
    switch (code) {
    case 1: return "no file was given";
    case 2: return "the file cannot be opened for reading";
    case 3: return "the file cannot be replaced; it is unchanged";
    case 5: return "the temporary file \".temp.mp3\" cannot be created beside it; the file is unchanged";
    case 6: return "the folder's path is too long; the file is unchanged";
    case 7: return "its old tag claims more bytes than the file has; the file is unchanged";
    case 8: return "reading the file or writing the new one failed (disk full?); the file is unchanged";
    case 9: return "no tag could be built; the file is unchanged";
    case -2: return "the tag came out longer than announced; the file now has no tag";
    case -3: return "the tag builder could not be started; the file is unchanged";
    }
    return "a field was refused by the tag builder; the file has the fields it accepted";
}

}  // namespace

int RunTagCommand(const KestoApi& api, int argc, char** argv) {
    tagMusicTagsInfo tags;
    memset(&tags, 0, sizeof tags);
    const char* file = nullptr;
    const struct {
        const char* option;
        const char** field;
    } options[] = {{"--title", &tags.pszTitle}, {"--artist", &tags.pszArtist}, {"--album", &tags.pszAlbum},
                   {"--genre", &tags.pszGenre}, {"--year", &tags.pszYear},     {"--cover", &tags.pszAlbumArt}};

    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            PrintTagUsage(stdout);
            return 0;
        }
        bool matched = false;
        for (const auto& option : options) {
            if (strcmp(arg, option.option) != 0) continue;
            if (i + 1 >= argc) {
                fprintf(stderr, "kesto tag: %s needs a value\n", arg);
                return 2;
            }
            *option.field = argv[++i];
            matched = true;
            break;
        }
        if (matched) continue;
        if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "kesto tag: unknown option '%s' (see kesto tag --help)\n", arg);
            return 2;
        }
        if (file != nullptr) {
            fprintf(stderr, "kesto tag: one file at a time ('%s' and '%s')\n", file, arg);
            return 2;
        }
        file = arg;
    }
    if (file == nullptr) {
        PrintTagUsage(stderr);
        return 2;
    }

    int result = api.SetMusicTagsInfo(&tags, file);
    if (result == 0) {
        printf("kesto tag: %s has its new tag\n", file);
        return 0;
    }
    const char* words = Describe(result, tags.pszAlbumArt != nullptr);
    fprintf(stderr, "kesto tag: %s: %s (code %d)\n", file, words, result);
    return 1;
}
