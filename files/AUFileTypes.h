// The three output file types and their constant tables: the extension of
// each type, the platform's file type code and the data format code.
//
// Threads: any; the tables are constant. Real-time: yes (plain reads).
#ifndef KESTO_FILES_AUFILETYPES_H
#define KESTO_FILES_AUFILETYPES_H

#include <AudioToolbox/AudioToolbox.h>

// The value is the row index of the tables below.
enum enum_tagFileType {
    FILE_TYPE_MP3 = 0,
    FILE_TYPE_M4A = 1,
    FILE_TYPE_WAV = 2
};

enum { kFileTypeCount = 3 };

struct AUFileTypeInfo {
    char ext[4];          // three-letter lower-case extension and its NUL
    UInt32 fileTypeID;    // kAudioFileMP3Type, kAudioFileM4AType, kAudioFileWAVEType
    UInt32 formatID;      // kAudioFormatMPEGLayer3, kAudioFormatMPEG4AAC, kAudioFormatLinearPCM
};

// Rows in enum_tagFileType order.
extern const AUFileTypeInfo AUFileTypes[kFileTypeCount];
// "mp3", "m4a", "wav", indexed by enum_tagFileType.
extern const char FileExt[kFileTypeCount][4];

// The type whose row's ext equals all four bytes of `field` (the record's
// szFileExt: three lower-case letters and a NUL), rows tried in order; -1
// when none does (upper case, a fourth letter, an empty field).
int FindFileType(const char field[4]);

#endif
