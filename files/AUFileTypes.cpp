#include "files/AUFileTypes.h"

const AUFileTypeInfo AUFileTypes[kFileTypeCount] = {
    {{'m', 'p', '3', '\0'}, kAudioFileMP3Type, kAudioFormatMPEGLayer3},
    {{'m', '4', 'a', '\0'}, kAudioFileM4AType, kAudioFormatMPEG4AAC},
    {{'w', 'a', 'v', '\0'}, kAudioFileWAVEType, kAudioFormatLinearPCM},
};

const char FileExt[kFileTypeCount][4] = {"mp3", "m4a", "wav"};
