// The ID3v2 tag rewriter behind the exported SetMusicTagsInfo (declared in
// recorder/kesto.h with its result codes): it gives a finished MP3 file a
// new ID3v2 tag that LAME builds (title, artist, album, genre, year, cover
// picture) in place of the one the file begins with, and keeps every byte
// after the old tag.
//
// Before anything is written the call makes sure the file is its own to
// rewrite: a regular file (not a link, folder, FIFO or device), one the
// caller may write, whose old tag (with its footer, for ID3v2.4) ends
// inside the file and is followed by an MPEG audio frame header. The cover,
// when given, must be a regular file, and the whole tag must fit the 28-bit
// size of an ID3v2 header. A file that a recorder still writes (it holds a
// lock on it, files/RecordingLock.h) and a file with more than one name
// (hard links, which the rename would part) are refused.
//
// The file is rewritten into ".temp.mp3" in its own folder, which then
// replaces it in one rename; until that rename the file stays as it was.
// The new file gets the original's mode, and its owner and group where the
// caller may set them.
//
// Overlapping calls in one folder, from threads of one process or from
// several processes, share that temporary name. A call claims it by
// holding an exclusive flock on the temporary file it created (flock locks
// belong to an open file description, so they part threads as well as
// processes), and holds the lock until its temporary has been renamed or
// removed. A call that finds the name taken waits for the lock; a name
// whose lock it then gets, and that still names the same file, belongs to
// no live call (a call that stopped half-way) and is removed. A live
// temporary is never removed or reused, so calls never exchange audio.
// A link, FIFO or device under the temporary name is removed unopened (a
// link is never followed); a folder there makes the call fail.
//
// The new tag is padded with zeros (ID3v2 padding) so that audio of 4 MiB
// or more keeps its offset modulo 64 KiB: the kernel's copy then moves
// whole pages, which measured up to twice as fast on ext4, and on a file
// system that shares extents (Btrfs, XFS) the audio from its first 64 KiB
// boundary on is shared, not copied (100 MB: 2 to 3 ms instead of 15 to
// 33).
//
// Threads: any thread, also while recordings run and from several threads
// at once. Real-time: no (file IO, allocation, waits for the folder's lock).
// Results: the codes of recorder/kesto.h.
#ifndef KESTO_FILES_TAGREWRITER_H
#define KESTO_FILES_TAGREWRITER_H

#include <lame/lame.h>

#include "recorder/kesto.h"

// Picture codes of set_id3_albumart.
enum {
    kAlbumArtOK = 0,
    kAlbumArtOpen = 1,
    kAlbumArtNoMemory = 2,
    kAlbumArtRead = 3,
    kAlbumArtRefused = 4
};

// UTF-8 (NUL-terminated) to native-order UTF-16 with a byte order mark in
// dst[0], at most capacity - 2 units after it; a 0 follows the last unit.
// Returns the index of that 0. A character of one to three bytes is one
// unit; one of four bytes (above U+FFFF) is a surrogate pair, written only
// when both units fit. Continuation bytes are not checked; a four-byte form
// above U+10FFFF and a byte of 0xF8 or above become U+FFFD. A form cut
// short by the terminating NUL yields no unit and ends the text; nothing
// past the NUL is read. Any thread; real-time safe.
int myUTF8_to_UNICODE(unsigned short* dst, unsigned char* src, int capacity);

// Hands the picture file's bytes to LAME as the cover picture (LAME keeps a
// copy): 0 when accepted or `path` is null; 1 cannot open, 2 no memory,
// 3 cannot be read whole (also: not a regular file), 4 LAME refuses it (not
// JPEG, PNG or GIF). Any thread; not real-time.
int set_id3_albumart(lame_global_struct* gfp, const char* path);

// Copies `source` from byte `offset` to its end to the current position of
// `target`: in the kernel (copy_file_range) when `inKernel` and the file
// systems allow it, else, or from where the kernel refused, through a
// buffer. False on a read or write error. Any thread; not real-time.
bool CopyFileRest(int source, long long offset, int target, bool inKernel);

#endif
