/*
 * The entry table of the AAC plugin (libkesto_aac.so), the only part of the
 * platform layer that links FFmpeg. The platform library loads the plugin
 * when an M4A file or an AAC format is first asked for, so processes that
 * write MP3 or WAV never map FFmpeg's libraries (start-up time, memory).
 *
 * The plugin exports one C function, named by kKestoAacEntryName, that
 * returns the table below. A loader checks mVersion and mSize before it uses
 * any other field.
 *
 * Threads: SupportsRate on any thread; one writer is used by one thread at a
 * time, different writers on different threads at once. Real-time: no.
 */
#ifndef PLATFORM_AAC_AACAPI_H
#define PLATFORM_AAC_AACAPI_H

#include <stddef.h>
#include <stdint.h>

#include <CoreAudio/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

#define kKestoAacEntryName "KestoAacEntry"
enum { kKestoAacApiVersion = 1 };

typedef struct KestoAacWriter KestoAacWriter;

typedef struct KestoAacApi {
    uint32_t mVersion; /* kKestoAacApiVersion */
    uint32_t mSize;    /* sizeof(KestoAacApi) of the plugin's build */
    /* The AAC encoder takes this rate. */
    int (*SupportsRate)(int sampleRate);
    /* Creates the file at `path` and writes its header. On success *outWriter
     * holds the writer and the result is 0; otherwise *outWriter is null and
     * the result is kAudioFileUnsupportedDataFormatError,
     * kAudioFilePermissionsError or kAudioFileUnspecifiedError. */
    OSStatus (*Open)(const char* path, int sampleRate, int channels, KestoAacWriter** outWriter);
    /* Interleaved 16-bit frames: 0 or kAudioFileUnspecifiedError. */
    OSStatus (*Write)(KestoAacWriter* writer, const SInt16* samples, UInt32 frames);
    /* Finishes the file and releases the writer (also after a failed write):
     * 0 or kAudioFileUnspecifiedError. */
    OSStatus (*Finish)(KestoAacWriter* writer);
} KestoAacApi;

typedef const KestoAacApi* (*KestoAacEntryProc)(void);

#ifdef __cplusplus
}
#endif

#endif
