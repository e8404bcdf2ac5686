#include "files/TagRewriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "files/RecordingLock.h"

namespace {

const size_t kTempPathSize = 512;
const char kTempName[] = ".temp.mp3";
const size_t kMaxFolderLength = kTempPathSize - sizeof kTempName;  // 502
const int kTextUnits = 128;
const size_t kCopyChunk = 162114;
// What the kernel is asked to copy at a time: large, so a 100 MB file takes
// few calls, and well inside what one call may move.
const size_t kKernelChunk = 1u << 30;
const size_t kHeaderSize = 10;
// The largest tag body an ID3v2 header can state: 28 bits, seven a byte.
const unsigned long kMaxTagBody = 0x0FFFFFFFul;
// The kernel copies page-cache pages fastest when the audio keeps its offset
// within this span (measured on ext4: up to half the time of a copy whose
// offsets differ); the new tag is padded to keep it, for audio large enough
// that the padding is small beside it.
const off_t kCopyAlignment = 65536;
const off_t kAlignFromAudioBytes = 4 * 1024 * 1024;
// Claims of the temporary name that lose a race before one holds; each
// lost claim waited for another call to finish, so this bounds waiting, not
// spinning.
const int kClaimAttempts = 1000;

void IgnoreLameMessage(const char*, va_list) {}

// The cover as read before anything is written: its bytes, or the picture
// code that says why there are none.
struct Picture {
    char* bytes = nullptr;
    size_t size = 0;
    int code = kAlbumArtOK;
    bool notRegular = false;
    bool tooLarge = false;
};

// Opens without blocking (a FIFO would wait for a writer) and without
// letting the descriptor leak into programs the host starts.
int OpenForReading(const char* path, int extraFlags) {
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags);
}

// Reads a whole regular file into `picture`; `limit` bounds its size.
void ReadPicture(const char* path, unsigned long limit, Picture* picture) {
    int fd = OpenForReading(path, 0);
    if (fd < 0) {
        picture->code = kAlbumArtOpen;
        return;
    }
    struct stat st;
    bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode) || st.st_size < 0) {
        picture->notRegular = known && !S_ISREG(st.st_mode);
        picture->code = kAlbumArtRead;
        close(fd);
        return;
    }
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        picture->tooLarge = true;
        picture->code = kAlbumArtNoMemory;
        close(fd);
        return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char* bytes = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (bytes == nullptr) {
        picture->code = kAlbumArtNoMemory;
        close(fd);
        return;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != size) {
        free(bytes);
        picture->code = kAlbumArtRead;
        return;
    }
    picture->bytes = bytes;
    picture->size = size;
}

int HandPictureToLame(lame_global_struct* lame, const Picture& picture) {
    if (picture.code != kAlbumArtOK) return picture.code;
    return id3tag_set_albumart(lame, picture.bytes, picture.size) != 0 ? kAlbumArtRefused : kAlbumArtOK;
}

int CoverResult(int pictureCode) {
    switch (pictureCode) {
    case kAlbumArtOpen: return kTagErrCoverOpen;
    case kAlbumArtNoMemory: return kTagErrCoverNoMemory;
    case kAlbumArtRead: return kTagErrCoverRead;
    case kAlbumArtRefused: return kTagErrCoverRefused;
    }
    return kTagOK;
}

// Builds the whole new tag into `*tag` (malloc'ed, `*length` bytes; null when
// LAME's tag came out longer than announced). Returns kTagOK, the code of
// what LAME refused (the cover's before a field's), kTagErrTagSize,
// kTagErrNoLame or kTagErrNoTag.
int BuildTag(const tagMusicTagsInfo* tags, const Picture* picture, unsigned char** tag, size_t* length) {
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
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return kTagErrNoTag;
    }

    int result = kTagOK;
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
            if (id3tag_set_textinfo_utf16(lame, field.frameId, units) != 0) result = kTagErrFieldRefused;
        }
        if (picture != nullptr) {
            int cover = CoverResult(HandPictureToLame(lame, *picture));
            if (cover != kTagOK) result = cover;
        }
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

bool ReadAt(int fd, unsigned char* bytes, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An MPEG audio frame header: the 11-bit sync, and no field at a value the
// format reserves (version 01, layer 00, bit-rate index 1111, sample-rate
// index 11, emphasis 10).
bool IsMpegFrameHeader(const unsigned char* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    if (((h[1] >> 3) & 3) == 1 || ((h[1] >> 1) & 3) == 0) return false;
    if ((h[2] >> 4) == 15 || ((h[2] >> 2) & 3) == 3) return false;
    return (h[3] & 3) != 2;
}

// Where the audio starts, into `*start`: 0 without an ID3v2 tag, else after
// the header, the tag's stated size and, for ID3v2.4 with the footer flag,
// the ten footer bytes. kTagErrBadOldTag when that lies past the end of the
// file, kTagErrNotMpeg when no MPEG frame header begins there.
int FindAudio(int fd, off_t fileSize, off_t* start) {
    *start = 0;
    unsigned char header[kHeaderSize];
    if (fileSize >= static_cast<off_t>(kHeaderSize)) {
        if (!ReadAt(fd, header, kHeaderSize, 0)) return kTagErrIO;
        if (header[0] == 'I' && header[1] == 'D' && header[2] == '3') {
            off_t stated = ((static_cast<off_t>(header[6]) * 128 + header[7]) * 128 + header[8]) * 128 + header[9];
            bool footer = header[3] == 4 && (header[5] & 0x10) != 0;
            *start = static_cast<off_t>(kHeaderSize) + stated + (footer ? static_cast<off_t>(kHeaderSize) : 0);
            if (*start > fileSize) return kTagErrBadOldTag;
        }
    }
    unsigned char frame[4];
    if (fileSize - *start < static_cast<off_t>(sizeof frame)) return kTagErrNotMpeg;
    if (!ReadAt(fd, frame, sizeof frame, *start)) return kTagErrIO;
    return IsMpegFrameHeader(frame) ? kTagOK : kTagErrNotMpeg;
}

// Grows the tag with zero padding (ID3v2 padding, counted in the stated
// size) so that the audio lands at `start` modulo kCopyAlignment, where the
// tag's size allows. Leaves the tag as it is when memory or size do not.
void PadForCopy(unsigned char** tag, size_t* length, off_t start, off_t audioBytes) {
    if (*tag == nullptr || *length < kHeaderSize || audioBytes < kAlignFromAudioBytes) return;
    size_t pad = static_cast<size_t>(((start - static_cast<off_t>(*length)) % kCopyAlignment + kCopyAlignment) %
                                     kCopyAlignment);
    size_t body = *length + pad - kHeaderSize;
    if (pad == 0 || body > kMaxTagBody) return;
    unsigned char* grown = static_cast<unsigned char*>(realloc(*tag, *length + pad));
    if (grown == nullptr) return;
    memset(grown + *length, 0, pad);
    for (int i = 0; i < 4; ++i) grown[9 - i] = static_cast<unsigned char>((body >> (7 * i)) & 0x7F);
    *tag = grown;
    *length += pad;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Claims the folder's temporary name for this call (see the header): on
// kTagOK `*out` is a new, empty file under that name, created by this call,
// on which it holds the exclusive lock. Otherwise kTagErrTempFile.
int ClaimTemporary(const char* tempPath, int* out) {
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        bool created = true;
        int fd = open(tempPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST) return kTagErrTempFile;
            created = false;
            struct stat entry;
            if (lstat(tempPath, &entry) != 0) {
                if (errno == ENOENT) continue;  // its call finished meanwhile
                return kTagErrTempFile;
            }
            if (!S_ISREG(entry.st_mode)) {
                // No call's temporary (those are regular files): a link, FIFO
                // or device name is removed unopened, which harms nothing it
                // names; a folder stays and the call fails.
                if (unlink(tempPath) == 0 || errno == ENOENT) continue;
                return kTagErrTempFile;
            }
            // For writing: locks over NFS are granted only on such descriptors.
            fd = open(tempPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // changed meanwhile
                return kTagErrTempFile;
            }
        }
        int locked;
        do {
            locked = flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        struct stat held, named;
        if (locked != 0) {
            // Without locks nothing tells a live temporary from a stale one:
            // only this call's own entry may go.
            if (created && fstat(fd, &held) == 0 && lstat(tempPath, &named) == 0 && SameFile(held, named))
                unlink(tempPath);
            close(fd);
            return kTagErrTempFile;
        }
        if (fstat(fd, &held) != 0 || lstat(tempPath, &named) != 0 || !SameFile(held, named)) {
            close(fd);  // renamed or removed by its call while this one waited
            continue;
        }
        if (!created) {
            // Its lock was free: no live call holds it.
            int removed = unlink(tempPath);
            close(fd);
            if (removed != 0) return kTagErrTempFile;
            continue;
        }
        *out = fd;
        return kTagOK;
    }
    return kTagErrTempFile;
}

// The original's mode, and its owner and group as far as the caller may set
// them (the owner first: a change of owner may clear the set-id bits).
void KeepModeAndOwner(int fd, const struct stat& original) {
    if (fchown(fd, original.st_uid, original.st_gid) != 0) {
        if (fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
            // The caller's own owner and group stay; the mode still follows.
        }
    }
    if (fchmod(fd, original.st_mode & 07777) != 0) {
        // The temporary's private 0600 stays: never wider than asked.
    }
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
    // The file itself must never be taken for a stale temporary.
    if (strcmp(path + folderLength, kTempName) == 0) return kTagErrTempFile;

    // A link is refused rather than replaced by a copy that leaves the file
    // it names with its old tag.
    int source = OpenForReading(path, O_NOFOLLOW);
    if (source < 0) return errno == ELOOP ? kTagErrNotRegular : kTagErrOpen;
    struct stat original;
    if (fstat(source, &original) != 0) {
        close(source);
        return kTagErrOpen;
    }
    if (!S_ISREG(original.st_mode)) {
        close(source);
        return kTagErrNotRegular;
    }
    // A recorder marks the file it writes (files/RecordingLock.h):
    // replacing the file would unlink the inode it goes on writing, and the
    // rest of the recording would be lost. Asked without waiting.
    if (IsBeingRecorded(source)) {
        close(source);
        return kTagErrRecording;
    }
    // The rewrite gives this name a new inode: another name of the file
    // would keep the old tag and stop being the same file.
    if (original.st_nlink > 1) {
        close(source);
        return kTagErrLinked;
    }
    // The rename needs only the folder's permission; the file's own must be
    // asked for, as editors that write in place are refused by it.
    if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
        close(source);
        return kTagErrNotWritable;
    }
    off_t start = 0;
    int found = FindAudio(source, original.st_size, &start);
    if (found != kTagOK) {
        close(source);
        return found;
    }

    Picture picture;
    bool withPicture = tags != nullptr && tags->pszAlbumArt != nullptr;
    if (withPicture) ReadPicture(tags->pszAlbumArt, kMaxTagBody, &picture);
    if (picture.notRegular || picture.tooLarge) {
        close(source);
        return picture.notRegular ? kTagErrCoverNotRegular : kTagErrTagTooLarge;
    }
    unsigned char* tag = nullptr;
    size_t tagLength = 0;
    int result = BuildTag(tags, withPicture ? &picture : nullptr, &tag, &tagLength);
    free(picture.bytes);
    if (result == kTagErrNoLame || result == kTagErrNoTag) {
        close(source);
        return result;
    }
    if (tag != nullptr && tagLength > kHeaderSize && tagLength - kHeaderSize > kMaxTagBody) {
        free(tag);
        close(source);
        return kTagErrTagTooLarge;
    }

    PadForCopy(&tag, &tagLength, start, original.st_size - start);

    int target = -1;
    int claimed = ClaimTemporary(tempPath, &target);
    if (claimed != kTagOK) {
        free(tag);
        close(source);
        return claimed;
    }
    bool ok = tag == nullptr || WriteAll(target, tag, tagLength);
    free(tag);
    ok = ok && CopyFileRest(source, start, target, true);
    if (ok) KeepModeAndOwner(target, original);
    close(source);
    // The lock goes with the descriptor, so the name is settled first.
    if (!ok) {
        unlink(tempPath);
        close(target);
        return kTagErrIO;
    }
    // One rename replaces the file: it is whole before and after.
    if (rename(tempPath, path) != 0) {
        unlink(tempPath);
        close(target);
        return kTagErrReplace;
    }
    close(target);
    return result;
}

}  // namespace

bool CopyFileRest(int source, long long offset, int target, bool inKernel) {
    off_t from = static_cast<off_t>(offset);
#if defined(__linux__)
    // First the bytes up to the next kCopyAlignment boundary of the source,
    // then the rest from there: where the tag's padding put the audio at the
    // same offset within that span in both files, the rest starts on a block
    // boundary in both, and a file system that shares extents (Btrfs, XFS)
    // then shares the audio's blocks instead of copying them. Elsewhere the
    // kernel copies both parts alike.
    const off_t head = (kCopyAlignment - from % kCopyAlignment) % kCopyAlignment;
    const off_t aligned = from + head;
    while (inKernel) {
        const size_t want = from < aligned ? static_cast<size_t>(aligned - from) : kKernelChunk;
        ssize_t n = copy_file_range(source, &from, target, nullptr, want, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // File systems and kernels that will not copy between these two
        // files: the buffer takes over from where the kernel stopped.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM &&
            errno != ETXTBSY)
            return false;
        break;
    }
#else
    (void)inKernel;
#endif
    unsigned char* chunk = static_cast<unsigned char*>(malloc(kCopyChunk));
    if (chunk == nullptr) return false;
    bool ok = true;
    for (;;) {
        ssize_t got = pread(source, chunk, kCopyChunk, from);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (!WriteAll(target, chunk, static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        from += got;
    }
    free(chunk);
    return ok;
}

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
        } else if (lead < 0xF0) {
            if (s[1] == 0 || s[2] == 0) break;
            dst[i++] = static_cast<unsigned short>(((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
            s += 3;
        } else if (lead < 0xF8) {
            if (s[1] == 0 || s[2] == 0 || s[3] == 0) break;
            unsigned long c = (static_cast<unsigned long>(lead & 0x07) << 18) | ((s[1] & 0x3Ful) << 12) |
                              ((s[2] & 0x3Ful) << 6) | (s[3] & 0x3Ful);
            if (c < 0x10000) {
                dst[i++] = static_cast<unsigned short>(c);
            } else if (c <= 0x10FFFF) {
                if (i + 1 >= capacity - 1) break;  // half a pair would be a broken character
                c -= 0x10000;
                dst[i++] = static_cast<unsigned short>(0xD800 + (c >> 10));
                dst[i++] = static_cast<unsigned short>(0xDC00 + (c & 0x3FF));
            } else {
                dst[i++] = 0xFFFD;
            }
            s += 4;
        } else {
            dst[i++] = 0xFFFD;  // begins no form
            s += 1;
        }
    }
    dst[i] = 0;
    return i;
}

int set_id3_albumart(lame_global_struct* gfp, const char* path) {
    if (path == nullptr) return kAlbumArtOK;
    Picture picture;
    ReadPicture(path, static_cast<unsigned long>(-1), &picture);
    int result = HandPictureToLame(gfp, picture);
    free(picture.bytes);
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
