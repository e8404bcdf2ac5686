/*
 * kesto: records an input device, or the computer's own sound output, into
 * MP3, M4A or WAV files.
 *
 * A plain C interface. A handle stands for one recorder; everything that
 * happens during a recording reaches the host through the callback of the
 * parameter record.
 *
 * Threads: a handle is driven from one host thread at a time; the exported
 * functions take no lock. The callback is entered from several threads,
 * also at the same time (the host's thread, the capture thread, the encoder
 * thread, the platform's notification thread), and must tolerate that.
 * Texts and blocks passed to the callback are valid only during the call.
 *
 * Platform errors: a failure of the platform's hardware layer inside an
 * exported function never leaves the library. It ends the operation at
 * once; the function then returns kAudioDevErrPlatform (or null, for
 * AudioDevGetInputName and AudioDevCreate), and the failure is logged at
 * level 2 through the callback of the last recording, when there is one.
 */
#ifndef KESTO_H
#define KESTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KESTO_EXPORT __attribute__((visibility("default")))
#else
#define KESTO_EXPORT
#endif

/* Events of the notification callback. */
enum {
    kAudioDevEventFileCreated = 0,  /* status 0; data: path of the new recording file */
    kAudioDevEventFileClosed = 1,   /* status 0; data: path of the finished recording file */
    kAudioDevEventAudioData = 2,    /* status: (2 << 16) | (frames & 0xFFFF); data: 16-bit stereo block */
    kAudioDevEventError = 3,        /* status -4, -7 or -8 (below); data null */
    kAudioDevEventLog = 5,          /* status: level (1 trace, 2 error); data: the text */
    kAudioDevEventSampleReady = 6,  /* status 0; data: path of the completed 20-second WAV sample */
    kAudioDevEventDeviceFormat = 7  /* status: device rate in Hz; data: the integer 2, not a pointer */
};

/* Result codes of the exported functions, and statuses of the error event. */
enum {
    kAudioDevOK = 0,
    kAudioDevErrNoLoopback = -1,    /* AudioDevSetDriverName: no device with input and output has the name */
    kAudioDevErrNotStarted = -2,    /* AudioDevStartRecord: device not found, or the output did not switch */
    kAudioDevErrPlatform = -3,      /* a platform error ended the operation */
    kAudioDevErrRender = -4,        /* error event: rendering the input failed */
    kAudioDevErrParam = -5,         /* null handle, record refused, volume outside 0..200 */
    kAudioDevErrBusy = -6,          /* AudioDevStartRecord: a recording is running */
    kAudioDevErrCreateFile = -7,    /* error event: a recording file could not be created */
    kAudioDevErrWriteFile = -8,     /* error event: writing the recording file failed */
    kAudioDevErrInCallback = -9,    /* the call is not allowed inside the callback; nothing was done */
    kAudioDevErrStopped = -10       /* AudioDevStartRecord: stopped from the callback while it ran */
};

/* event, status, data (text, block, null or small integer), pUserData.
 * The result is not used. */
typedef int (*AudioDevNotifyProc)(int32_t event, int32_t status, void* data, void* userData);

typedef struct tagAudioDevRecorderParam {
    AudioDevNotifyProc pfnCallback; /* must not be null */
    void* pUserData;                /* handed back to the callback */
    const char* pszFolder;          /* output folder; null: no files, audio-data events only */
    const char* pszDeviceName;      /* UTF-8 input device name; null: the system output */
    int32_t nSilenceMs;             /* silence that closes a file; 0: no splitting */
    int32_t bSampleWav;             /* non-zero: 20-second WAV sample of each file (system output) */
    char szFileExt[4];              /* "mp3", "m4a" or "wav" with its NUL; empty: "m4a" is written */
    int32_t nSampleRate;            /* Hz; outside 8000..48000: 44100 is written */
    int32_t nBitRate;               /* kbit/s, MP3 only; outside 8..320: 192 is written */
} tagAudioDevRecorderParam;

typedef struct tagMusicTagsInfo {
    const char* pszTitle;     /* UTF-8, "TIT2" */
    const char* pszArtist;    /* "TPE1" */
    const char* pszAlbum;     /* "TALB" */
    const char* pszYear;      /* "TYER" */
    const char* pszGenre;     /* "TCON" */
    const char* pszAlbumArt;  /* path of a JPEG, PNG or GIF picture */
} tagMusicTagsInfo;

typedef struct AudioDevRecorder* AudioDevHandle;

/* A new recorder; null when it could not be made. Touches no device. */
KESTO_EXPORT AudioDevHandle AudioDevCreate(void);
/* Destroys the recorder; a running recording is stopped first. Null is ignored. */
KESTO_EXPORT void AudioDevDestroy(AudioDevHandle handle);
/* Builds the list of input-only devices; the count, -5 or -3. */
KESTO_EXPORT int32_t AudioDevGetInputCount(AudioDevHandle handle);
/* Name at index of the last list, owned by the recorder until the next
 * AudioDevGetInputCount or AudioDevDestroy; null outside 0..count-1. */
KESTO_EXPORT const char* AudioDevGetInputName(AudioDevHandle handle, int32_t index);
/* Selects the loopback device by name: 0, -1, -5 or -3. */
KESTO_EXPORT int32_t AudioDevSetDriverName(AudioDevHandle handle, const char* name);
/* 0, -2, -5, -6, -3, or the capture start's status (-5 for a file type
 * that is not "mp3", "m4a" or "wav"; nothing is left running then). After
 * -2 the recorder is half-started: AudioDevStopRecord sets the default
 * output to the output chosen at the start. The host's record may be
 * corrected in place. */
KESTO_EXPORT int32_t AudioDevStartRecord(AudioDevHandle handle, tagAudioDevRecorderParam* param);
/* Stops the recording and restores the default output. Null is ignored. */
KESTO_EXPORT void AudioDevStopRecord(AudioDevHandle handle);
/* Monitor volume 0..200: 0 or -5. */
KESTO_EXPORT int32_t AudioDevSetVolume(AudioDevHandle handle, int32_t volume);
/* 0..200, or -5. */
KESTO_EXPORT int32_t AudioDevGetVolume(AudioDevHandle handle);

/* Results of SetMusicTagsInfo. Each code has one meaning; the comment says
 * what the call left at `path`.
 *   untouched: the file is exactly as it was, and no temporary file of
 *              this call remains beside it;
 *   rewritten: the file has its new tag, and every byte after its old tag. */
enum {
    kTagOK = 0,
    kTagErrNoPath = 1,          /* `path` is null                                   untouched */
    kTagErrOpen = 2,            /* the file cannot be opened for reading            untouched */
    kTagErrReplace = 3,         /* the new file cannot take the old one's place     untouched */
    kTagErrCoverRefused = 4,    /* the cover is not a JPEG, PNG or GIF picture      rewritten without a cover */
    kTagErrTempFile = 5,        /* ".temp.mp3" cannot be created or claimed beside
                                   the file                                         untouched */
    kTagErrPathTooLong = 6,     /* the folder part of `path` is over 502 bytes      untouched */
    kTagErrBadOldTag = 7,       /* the old tag's stated size runs past the end      untouched */
    kTagErrIO = 8,              /* reading the file or writing the new one failed   untouched */
    kTagErrNoTag = 9,           /* LAME built no tag (no memory, refused settings)  untouched */
    kTagErrNotMpeg = 10,        /* no MPEG audio frame where the audio begins       untouched */
    kTagErrNotWritable = 11,    /* the caller may not write the file                untouched */
    kTagErrNotRegular = 12,     /* the file is a link, folder, FIFO or device       untouched */
    kTagErrCoverNotRegular = 13,/* the cover is a folder, FIFO or device            untouched */
    kTagErrTagTooLarge = 14,    /* the tag would exceed the 256 MiB that an ID3v2
                                   header can state                                 untouched */
    kTagErrCoverOpen = 21,      /* the cover cannot be opened                       rewritten without a cover */
    kTagErrCoverNoMemory = 22,  /* no memory for the cover's bytes                  rewritten without a cover */
    kTagErrCoverRead = 23,      /* the cover cannot be read whole                   rewritten without a cover */
    kTagErrFieldRefused = -1,   /* LAME refused a text field (a genre number it
                                   does not know)                                   rewritten without that field */
    kTagErrTagSize = -2,        /* LAME delivered a longer tag than it announced    rewritten without any tag */
    kTagErrNoLame = -3          /* LAME cannot be started                           untouched */
};

/* Replaces the ID3v2 tag of a finished MP3 file with one that holds the
 * fields set in `tags` (null or empty texts are absent; a null `tags` is a
 * record with no field set). Texts longer than 126 UTF-16 units keep their
 * first 126. Any thread, also while recordings run, and from several
 * threads and processes at once, also on files of one folder. Not for a
 * real-time callback (file IO). When a field and the cover both fail, the
 * cover's code is returned. */
KESTO_EXPORT int32_t SetMusicTagsInfo(const tagMusicTagsInfo* tags, const char* path);

#ifdef __cplusplus
}
#endif

#endif
