// The ID3v2 tag rewriter behind the exported SetMusicTagsInfo (declared in
// recorder/kesto.h): it gives a finished MP3 file a new ID3v2 tag that LAME
// builds (title, artist, album, genre, year, cover picture) in place of the
// one the file begins with, and keeps every byte after the old tag.
//
// The file is rewritten into ".temp.mp3" in its own folder, which then
// replaces it in one rename; until that rename the file stays as it was.
// The temporary file is created exclusively (a stale entry of that name is
// removed first, a link is never followed).
//
// Threads: any thread, also while recordings run; no shared state. Two calls
// on files of the same folder must not overlap (they share the temporary
// name). Real-time: no (file IO, allocation).
//
// Results of SetMusicTagsInfo:
//    0   success
//    1   `path` is null                                    file untouched
//    2   the file cannot be opened for reading             file untouched
//    3   the file cannot be replaced (the rename failed)   file untouched, temporary removed
//    5   the temporary file cannot be created              file untouched
//    6   the folder part of `path` is longer than 502 bytes file untouched
//    7   the old tag's stated size runs past the end of the file
//                                                          file untouched
//    8   reading the file or writing the temporary file failed
//                                                          file untouched, temporary removed
//    9   LAME built no tag (size 0), or no memory for it   file untouched
//   -2   LAME delivered a longer tag than it announced     rewritten without a tag, audio intact
//   -3   no LAME handle                                    file untouched
//   otherwise the result of the last tag operation (lame_init_params, a
//   text frame refused by LAME, or the picture codes 1 to 4 of
//   set_id3_albumart): rewritten with what LAME accepted.
// A null `tags` is taken as a record with no field set; an empty text is
// taken as a field not set (LAME would turn an empty genre into "Blues").
#ifndef KESTO_FILES_TAGREWRITER_H
#define KESTO_FILES_TAGREWRITER_H

#include <lame/lame.h>

#include "recorder/kesto.h"

enum {
    kTagErrNoPath = 1,
    kTagErrOpen = 2,
    kTagErrReplace = 3,
    kTagErrTempFile = 5,
    kTagErrPathTooLong = 6,
    kTagErrBadOldTag = 7,
    kTagErrIO = 8,
    kTagErrNoTag = 9,
    kTagErrTagSize = -2,
    kTagErrNoLame = -3
};

// Picture codes of set_id3_albumart.
enum {
    kAlbumArtOK = 0,
    kAlbumArtOpen = 1,
    kAlbumArtNoMemory = 2,
    kAlbumArtRead = 3,
    kAlbumArtRefused = 4
};

// UTF-8 (NUL-terminated) to native-order UTF-16 with a byte order mark in
// dst[0], one unit per character of one to three bytes, at most capacity - 2
// characters; a 0 follows the last unit. Returns the index of that 0. A form
// cut short by the terminating NUL yields no unit and ends the text; nothing
// past the NUL is read. Characters above U+FFFF cannot be represented (their
// lead byte is taken as a three-byte form). Any thread; real-time safe.
int myUTF8_to_UNICODE(unsigned short* dst, unsigned char* src, int capacity);

// Hands the picture file's bytes to LAME as the cover picture (LAME keeps a
// copy): 0 when accepted or `path` is null; 1 cannot open, 2 no memory,
// 3 cannot be read whole, 4 LAME refuses it (not JPEG, PNG or GIF).
int set_id3_albumart(lame_global_struct* gfp, const char* path);

#endif
