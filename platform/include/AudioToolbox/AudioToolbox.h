/*
 * The extended audio file service (write side) and the audio format service.
 * Real files on disk: WAV (16-bit PCM) and M4A (AAC LC in MPEG-4), converted
 * from the client format that the caller sets.
 *
 * Threads: one file is used by one thread at a time; different files may be
 * used on different threads at once. Real-time: no (they allocate and do
 * file IO).
 * Results: 0, or a status (the codes below, or errno-like values of the
 * service).
 */
#ifndef PLATFORM_AUDIOTOOLBOX_H
#define PLATFORM_AUDIOTOOLBOX_H

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioFileTypeID;
typedef UInt32 ExtAudioFilePropertyID;
typedef UInt32 AudioFormatPropertyID;
typedef struct OpaqueExtAudioFile* ExtAudioFileRef;

enum {
    kAudioFileMP3Type = 0x4D504733,  /* 'MPG3' */
    kAudioFileM4AType = 0x6D346166,  /* 'm4af' */
    kAudioFileWAVEType = 0x57415645  /* 'WAVE' */
};

enum { kAudioFileFlags_EraseFile = 1, kAudioFileFlags_DontPageAlignAudioData = 2 };

enum {
    kExtAudioFileProperty_FileDataFormat = 0x66666D74,   /* 'ffmt' */
    kExtAudioFileProperty_ClientDataFormat = 0x63666D74  /* 'cfmt' */
};

enum { kAudioFormatProperty_FormatInfo = 0x666D7469 }; /* 'fmti' */

enum {
    kAudioFileUnspecifiedError = 0x7768743F,       /* 'wht?' */
    kAudioFileUnsupportedFileTypeError = 0x7479703F, /* 'typ?' */
    kAudioFileUnsupportedDataFormatError = 0x666D743F, /* 'fmt?' */
    kAudioFilePermissionsError = 0x70726D3F,       /* 'prm?' */
    kAudioFileInvalidFileError = 0x64746121,       /* 'dta!' */
    kAudioFileNotOpenError = -38,
    kAudioFileDoesNotAllow64BitDataSizeError = 0x6F666638, /* 'off8': the file's sizes count no more */
    kAudioFormatUnsupportedDataFormatError = 0x666D743F, /* 'fmt?' */
    kAudioFormatUnknownFormatError = 0x21666D74,   /* '!fmt' */
    kAudioFormatBadPropertySizeError = 0x2173697A, /* '!siz' */
    kExtAudioFileError_InvalidProperty = -66561,
    kExtAudioFileError_InvalidDataFormat = -66565,
    kExtAudioFileError_NonPCMClientFormat = -66563
};

OSStatus ExtAudioFileCreateWithURL(CFURLRef inURL, AudioFileTypeID inFileType,
                                   const AudioStreamBasicDescription* inStreamDesc,
                                   const AudioChannelLayout* inChannelLayout, UInt32 inFlags,
                                   ExtAudioFileRef* outExtAudioFile);
OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32 inPropertyDataSize, const void* inPropertyData);
OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                 UInt32* ioPropertyDataSize, void* outPropertyData);
OSStatus ExtAudioFileWrite(ExtAudioFileRef inExtAudioFile, UInt32 inNumberFrames, const AudioBufferList* ioData);
/* Finishes the file (flushes conversion and encoder, writes the index) and
 * releases the reference. */
OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile);

OSStatus AudioFormatGetProperty(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize,
                                const void* inSpecifier, UInt32* ioPropertyDataSize, void* outPropertyData);

#ifdef __cplusplus
}
#endif

#endif
