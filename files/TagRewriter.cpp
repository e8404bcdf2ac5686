#include "files/TagRewriter.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const size_t kTempPathSize = 512;
const char kTempName[] = ".temp.mp3";
const size_t kMaxFolderLength = kTempPathSize - sizeof kTempName;  // 502
const int kTextUnits = 128;
const size_t kCopyChunk = 162114;

void IgnoreLameMessage(const char*, va_list) {}

// Builds the whole new tag into `*tag` (malloc'ed, `*length` bytes; null when
// LAME's tag came out longer than announced). Returns the running result of
// the tag operations, or kTagErrNoLame / kTagErrNoTag.
int BuildTag(const tagMusicTagsInfo* tags, unsigned char** tag, size_t* length) {
    *tag = nullptr;
    *length = 0;
    lame_global_struct* lame = lame_init();
    if (lame == nullptr) return kTagErrNoLame;
    lame_set_errorf(lame, IgnoreLameMessage);
    lame_set_msgf(lame, IgnoreLameMessage);
    lame_set_debugf(lame, IgnoreLameMessage);

    id3tag_init(lame);
    id3tag_add_v2(lame);
    lame_set_write_id3tag_automatic(lame, 0);
    int result = lame_init_params(lame);

    if (tags != nullptr) {
        const struct {
            const char* text;
            const char* frameId;
        } fields[] = {{tags->pszTitle, "TIT2"},
                      {tags->pszArtist, "TPE1"},
                      {tags->pszAlbum, "TALB"},
                      {tags->pszGenre, "TCON"},
                      {tags->pszYear, "TYER"}};
        for (const auto& field : fields) {
            if (field.text == nullptr || field.text[0] == '\0') continue;
            unsigned short units[kTextUnits];
            memset(units, 0, sizeof units);
            myUTF8_to_UNICODE(units, reinterpret_cast<unsigned char*>(const_cast<char*>(field.text)), kTextUnits);
            result = id3tag_set_textinfo_utf16(lame, field.frameId, units);
        }
        if (tags->pszAlbumArt != nullptr) result = set_id3_albumart(lame, tags->pszAlbumArt);
    }

    size_t size = lame_get_id3v2_tag(lame, nullptr, 0);
    unsigned char* buffer = size == 0 ? nullptr : static_cast<unsigned char*>(calloc(size, 1));
    if (buffer == nullptr) {
        lame_close(lame);
        return kTagErrNoTag;
    }
    size_t n = lame_get_id3v2_tag(lame, buffer, size);
    lame_close(lame);
    if (n > size) {
        free(buffer);
        return kTagErrTagSize;
    }
    *tag = buffer;
    *length = n;
    return result;
}

// Where the audio starts: 0 without an ID3v2 tag, else 10 + the tag's
// stated size; -1 when that lies past the end of the file.
long AudioStart(FILE* source) {
    unsigned char header[10];
    size_t got = fread(header, 1, sizeof header, source);
    if (got < sizeof header || header[0] != 'I' || header[1] != 'D' || header[2] != '3') return 0;
    long stated = ((static_cast<long>(header[6]) * 128 + header[7]) * 128 + header[8]) * 128 + header[9];
    if (fseek(source, 0, SEEK_END) != 0) return -1;
    long end = ftell(source);
    if (end < 0 || 10 + stated > end) return -1;
    return 10 + stated;
}

// Copies the rest of `source` into `target`: false on a read or write error.
bool CopyRest(FILE* source, FILE* target) {
    unsigned char* chunk = static_cast<unsigned char*>(malloc(kCopyChunk));
    if (chunk == nullptr) return false;
    bool ok = true;
    for (;;) {
        size_t got = fread(chunk, 1, kCopyChunk, source);
        if (got > 0 && fwrite(chunk, 1, got, target) != got) {
            ok = false;
            break;
        }
        if (got < kCopyChunk) {
            ok = ferror(source) == 0;
            break;
        }
    }
    free(chunk);
    return ok;
}

int RewriteFile(const tagMusicTagsInfo* tags, const char* path) {
    if (path == nullptr) return kTagErrNoPath;

    // The temporary file goes beside the file: same folder, fixed name.
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    const char* last = slash == nullptr || (backslash != nullptr && backslash > slash) ? backslash : slash;
    size_t folderLength = last == nullptr ? 0 : static_cast<size_t>(last - path) + 1;
    if (folderLength > kMaxFolderLength) return kTagErrPathTooLong;
    char tempPath[kTempPathSize];
    memcpy(tempPath, path, folderLength);
    memcpy(tempPath + folderLength, kTempName, sizeof kTempName);
    // Removing a stale temporary file must never remove the file itself.
    if (strcmp(path + folderLength, kTempName) == 0) return kTagErrTempFile;

    FILE* source = fopen(path, "rb");
    if (source == nullptr) return kTagErrOpen;
    long start = AudioStart(source);
    if (start < 0 || fseek(source, start, SEEK_SET) != 0) {
        fclose(source);
        return kTagErrBadOldTag;
    }

    unsigned char* tag = nullptr;
    size_t tagLength = 0;
    int result = BuildTag(tags, &tag, &tagLength);
    if (result == kTagErrNoLame || result == kTagErrNoTag) {
        fclose(source);
        return result;
    }

    // Exclusive creation ("x"): fails on any entry of that name, a link
    // included, so nothing else is written through it.
    remove(tempPath);
    FILE* target = fopen(tempPath, "w+bx");
    if (target == nullptr) {
        free(tag);
        fclose(source);
        return kTagErrTempFile;
    }
    bool ok = tag == nullptr || fwrite(tag, 1, tagLength, target) == tagLength;
    free(tag);
    ok = ok && CopyRest(source, target);
    fclose(source);
    if (fclose(target) != 0) ok = false;
    if (!ok) {
        remove(tempPath);
        return kTagErrIO;
    }
    // One rename replaces the file: it is whole before and after.
    if (rename(tempPath, path) != 0) {
        remove(tempPath);
        return kTagErrReplace;
    }
    return result;
}

}  // namespace

int myUTF8_to_UNICODE(unsigned short* dst, unsigned char* src, int capacity) {
    if (dst == nullptr || capacity <= 0) return 0;
    if (capacity == 1) {
        dst[0] = 0;
        return 0;
    }
    dst[0] = 0xFEFF;
    int i = 1;
    const unsigned char* s = src;
    while (s != nullptr && i < capacity - 1 && s[0] != 0) {
        unsigned char lead = s[0];
        if (lead < 0x80) {
            dst[i++] = lead;
            s += 1;
        } else if (lead < 0xE0) {
            if (s[1] == 0) break;  // cut short by the terminator
            dst[i++] = static_cast<unsigned short>(((lead & 0x1F) << 6) | (s[1] & 0x3F));
            s += 2;
        } else {
            if (s[1] == 0 || s[2] == 0) break;
            dst[i++] = static_cast<unsigned short>(((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
            s += 3;
        }
    }
    dst[i] = 0;
    return i;
}

int set_id3_albumart(lame_global_struct* gfp, const char* path) {
    if (path == nullptr) return kAlbumArtOK;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return kAlbumArtOpen;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
        fclose(file);
        return kAlbumArtRead;
    }
    char* bytes = static_cast<char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (bytes == nullptr) {
        fclose(file);
        return kAlbumArtNoMemory;
    }
    int result;
    if (fread(bytes, 1, static_cast<size_t>(size), file) != static_cast<size_t>(size))
        result = kAlbumArtRead;
    else
        result = id3tag_set_albumart(gfp, bytes, static_cast<size_t>(size)) != 0 ? kAlbumArtRefused : kAlbumArtOK;
    free(bytes);
    fclose(file);
    return result;
}

extern "C" int32_t SetMusicTagsInfo(const tagMusicTagsInfo* tags, const char* path) {
    // Nothing here throws; the guard keeps it so should LAME or the runtime.
    try {
        return RewriteFile(tags, path);
    } catch (...) {
        return kTagErrIO;
    }
}
