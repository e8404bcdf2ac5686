/*
 * Turns the host's four-byte extension field into a file type whose value also indexes both
 * tables, so their rows must stay in the same order.
 */
#include "files/AUFileTypes.h"

#include <string.h>

const AUFileTypeInfo AUFileTypes[kFileTypeCount] = {
    {{'m', 'p', '3', '\0'}, kAudioFileMP3Type, kAudioFormatMPEGLayer3},
    {{'m', '4', 'a', '\0'}, kAudioFileM4AType, kAudioFormatMPEG4AAC},
    {{'w', 'a', 'v', '\0'}, kAudioFileWAVEType, kAudioFormatLinearPCM},
};

const char FileExt[kFileTypeCount][4] = {"mp3", "m4a", "wav"};

int FindFileType(const char field[4]) {
    // Compared as one 32-bit word, as the host's record holds it.
    UInt32 word;
    // Copied rather than cast, since a char array need not be aligned for UInt32.
    memcpy(&word, field, sizeof word);
    for (int i = 0; i < kFileTypeCount; ++i) {
        UInt32 row;
        memcpy(&row, AUFileTypes[i].ext, sizeof row);
        if (row == word) return i;
    }
    return -1;
}
