/**
 * @file kesto.h
 * @brief kesto: records an input device, or the computer's own sound output,
 * into MP3, M4A or WAV files.
 *
 * A plain C interface (C99). A handle stands for one recorder; everything
 * that happens during a recording reaches the host through the callback of
 * the parameter record (AudioDevNotifyProc). The rules below hold for every
 * function; each function's own notes say which of them apply to it.
 *
 * @par Threads that call the callback
 *
 * | event                       | thread |
 * |-----------------------------|--------|
 * | 0 file created              | the encoder thread of the recording |
 * | 1 file closed               | the encoder thread (at a split, at an error, and while AudioDevStopRecord or AudioDevDestroy waits for it) |
 * | 2 audio data                | the encoder thread |
 * | 3 error -4 (render failed)  | the capture IO thread (the device's real-time thread; every cycle that fails) |
 * | 3 error -7, -8              | the encoder thread (it then ends) |
 * | 3 error -13 (sample lost)   | the encoder thread (the recording goes on) |
 * | 3 error -11 (device lost)   | the platform's notification thread (the recording is then stopped by the handle's stop thread, as below) |
 * | 5 log                       | whichever thread logs: the host's own thread inside an exported function; the capture IO thread; the encoder thread; the platform's notification thread (play-through restarts after the output's data source changed, or goes on to another output when its output went away); the handle's stop thread (a stop asked for from inside the callback, below) |
 * | 6 sample ready              | the encoder thread |
 * | 7 device format             | the host's own thread, inside AudioDevStartRecord |
 *
 * The callback may be entered from several of these threads at the same
 * time. Texts and blocks passed to it are valid only during the call.
 *
 * @par The callback must
 * - stay callable, and whatever pUserData refers to stay valid, until
 *   AudioDevDestroy has returned: the handle keeps the callback and user
 *   data of its recordings after they stop, and its destruction still logs
 *   through them;
 * - not block for long: the queue between the capture and the encoder holds
 *   about one second of sound; an encoder held up longer loses blocks (each
 *   lost block is a level-2 "Buffer overflow" line). On the capture IO
 *   thread it must not block at all;
 * - not wait for one of the host's threads that is itself inside an
 *   exported function of the same handle: AudioDevStopRecord and
 *   AudioDevDestroy wait for the encoder thread, and calls on one handle
 *   take turns (below).
 *
 * @par Calls from inside the callback (on any thread, about any handle)
 * - AudioDevSetVolume, AudioDevGetVolume, AudioDevCreate and
 *   SetMusicTagsInfo work as anywhere else.
 * - AudioDevStopRecord asks for the stop and returns at once; the stop is
 *   carried out once the callback has returned:
 *   - inside AudioDevStartRecord (events 5 and 7 on the host's thread), by
 *     the start itself: it undoes everything and returns
 *     kAudioDevErrStopped;
 *   - inside AudioDevStopRecord or AudioDevDestroy, there is nothing more
 *     to do;
 *   - on the library's threads (a stop on an error event is the usual
 *     case), by the handle's stop thread, as if the host had called it from
 *     a thread of its own: the encoder finishes the open file (event 1 is
 *     the last event of the recording) and the default output comes back.
 *     A call on the handle from a host thread in the meantime first
 *     carries out the stop itself (or waits for the stop thread), so it
 *     finds the recording stopped. A request never stops a recording
 *     started after it.
 * - AudioDevDestroy is refused: nothing happens, and the handle stays
 *   usable; destroy it from a thread of your own.
 * - AudioDevStartRecord, AudioDevGetInputCount and AudioDevSetDriverName
 *   are refused with kAudioDevErrInCallback, AudioDevGetInputName with
 *   null.
 *
 * A refused call is reported by a level-2 line ("AudioDevDestroy refused:
 * called inside the callback", ...) that reaches the same callback right
 * after the call of it that made the refused call has returned.
 *
 * @par Calls from several host threads
 * The calls on one handle take turns: each exported function but
 * AudioDevSetVolume and AudioDevGetVolume waits for the one in progress on
 * that handle. AudioDevDestroy must be the last call on a handle: no other
 * call may run or begin on it meanwhile. Different handles work
 * independently, except where they share the system (below).
 *
 * @par The system as it was found
 * A system-output recording makes the loopback device the default output
 * until its stop. Only one recorder redirects at a time, in the whole
 * system: a second system-output recording is refused with
 * kAudioDevErrBusy while another runs, in this process or in another one
 * (then with a level-2 line saying that another program records the system
 * output; two recordings would each play the sound through, and the first
 * stop would leave the other recording silence). A claim of a process
 * that died does not count. A named-device recording's stop leaves the
 * default output alone while another recorder redirects: the output is
 * given back by the one that took it. When the output that play-through
 * plays to goes away mid-recording, play-through goes on, at the same
 * gain, to the output chosen again (the first output-only device), which
 * the stop then makes the default output. Play-through may set the
 * recorded device to the output's sample rate; when the last recording of
 * a device stops, the device gets back the nominal rate it had before.
 *
 * @par Monitor volume
 * The volume (0..200) sets the gain of what is played through to the
 * output device, never what is recorded: gain = tan(volume / 200). So 0 is
 * silent, 100 is a gain of 0.546 (-5.3 dB), 200 a gain of 1.557 (+3.8 dB,
 * above the input's level). A new handle has the gain 0.7 (-3.1 dB;
 * AudioDevGetVolume reads 122). AudioDevGetVolume returns
 * atan(gain) * 200 truncated, so a value set may read back one lower (2
 * reads 1; 0, 1, 100 and 200 read back unchanged).
 *
 * @par Platform errors
 * A failure of the platform's hardware layer inside an exported function
 * never leaves the library. It ends the operation at once; the function
 * then returns kAudioDevErrPlatform (or null, for AudioDevGetInputName and
 * AudioDevCreate), and the failure is logged at level 2 through the
 * callback of the last recording, when there is one.
 *
 * NO SOUND SERVER
 * With no sound server to answer, there are no devices: AudioDevGetInputCount
 * returns 0, AudioDevSetDriverName and AudioDevStartRecord return
 * kAudioDevErrNoServer, with a level-2 line naming the server that was
 * looked for. A later call finds a server that has come up meanwhile.
 *
 * A DEVICE THAT GOES AWAY
 * When the recorded device goes away during a recording (unplugged, its
 * driver or server module unloaded, or the sound server itself gone), or
 * the server ends the stream that records it while the device stays (a
 * user's mixer killed it: a new stream would leave a gap in the file), the
 * recording ends at once: a level-2 line says what went away ("... the sound
 * server went away", "... the device \"Sine\" went away", "... the stream
 * from the device \"Sine\" (the sound server ended it) went away"), event
 * 3 comes with kAudioDevErrDeviceLost, and the handle's stop thread stops the
 * recording as AudioDevStopRecord does (the open file is finished, event 1
 * is its last event, the default output comes back). The host still calls
 * AudioDevStopRecord, which then has nothing more to do.
 *
 * A LOST SAMPLE
 * When the 20-second sample WAV cannot be made or written (a full disk), it
 * is deleted, a level-2 line says why, and event 3 comes with
 * kAudioDevErrSampleFailed (after event 0 of its file when it could not be
 * made); the recording file goes on, and that file gets no sample (no
 * event 6).
 */
#ifndef KESTO_H
#define KESTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @name Version
 * The version of this interface and library.
 * @{ */
#define KESTO_VERSION_MAJOR 0 /**< incompatible changes of the interface */
#define KESTO_VERSION_MINOR 1 /**< additions */
#define KESTO_VERSION_PATCH 0 /**< fixes */
/** @} */

#if defined(__GNUC__)
/** Marks the functions that libkesto.so exports. */
#define KESTO_EXPORT __attribute__((visibility("default")))
#else
#define KESTO_EXPORT
#endif

/** Events of the notification callback (its first argument).
 *
 * @par An audio block (event 2)
 * data points to frames x 2 samples of 16-bit signed integers in the
 * machine's byte order, interleaved stereo (left, right, left, ...), 4
 * bytes a frame: frames x 4 bytes in all, valid only during the call. The
 * status carries the channel count (always 2) in its upper 16 bits and the
 * block's frame count in its lower 16 bits: frames = status & 0xFFFF,
 * channels = status >> 16. Every block of a recording has the same frame
 * count: the recorded device's IO buffer size at the start (typically 512
 * frames, about 11.6 ms at 44100 Hz). The samples are at
 * the capture rate, the recorded device's own rate that event 7 reported
 * for this recording (not nSampleRate, which is the files' rate): a block
 * lasts frames / that rate seconds. A mono device's samples come on both
 * channels alike; full scale is -32768..32767. */
enum {
    kAudioDevEventFileCreated = 0,  /**< status 0; data: path of the new recording file */
    kAudioDevEventFileClosed = 1,   /**< status 0; data: path of the finished recording file */
    kAudioDevEventAudioData = 2,    /**< status: (2 << 16) | (frames & 0xFFFF); data: 16-bit stereo block (above) */
    kAudioDevEventError = 3,        /**< status -4, -7, -8, -11 or -13 (below); data null */
    kAudioDevEventLog = 5,          /**< status: level (1 trace, 2 error); data: the text */
    kAudioDevEventSampleReady = 6,  /**< status 0; data: path of the completed 20-second WAV sample */
    kAudioDevEventDeviceFormat = 7  /**< status: device rate in Hz; data: the integer 2, not a pointer */
};

/** Result codes of the AudioDev functions, and statuses of the error event.
 * AudioDevStartRecord may also pass on a status of the capture set-up (a
 * platform status, or a system error number such as 12 for no memory). */
enum {
    kAudioDevOK = 0,                /**< success */
    kAudioDevErrNoLoopback = -1,    /**< AudioDevSetDriverName: no device with input and output has the name */
    kAudioDevErrNotStarted = -2,    /**< AudioDevStartRecord: device not found, or the output did not switch */
    kAudioDevErrPlatform = -3,      /**< a platform error ended the operation */
    kAudioDevErrRender = -4,        /**< error event: rendering the input failed */
    kAudioDevErrParam = -5,         /**< null handle, record refused, volume outside 0..200, unknown file type */
    kAudioDevErrBusy = -6,          /**< AudioDevStartRecord: a recording is running (see above) */
    kAudioDevErrCreateFile = -7,    /**< error event: a recording file could not be created */
    kAudioDevErrWriteFile = -8,     /**< error event: writing the recording file failed */
    kAudioDevErrInCallback = -9,    /**< the call is not allowed inside the callback; nothing was done */
    kAudioDevErrStopped = -10,      /**< AudioDevStartRecord: stopped from the callback while it ran */
    kAudioDevErrDeviceLost = -11,   /**< error event: the recorded device or the sound server went away */
    kAudioDevErrNoServer = -12,     /**< no sound server answers: no devices, nothing can be recorded */
    kAudioDevErrSampleFailed = -13  /**< error event: the 20-second sample could not be written; it is gone */
};

/** A short English text for the codes named above (not for SetMusicTagsInfo's
 * codes); any other value, such as a platform status, gets one text for all.
 * KestoResultText (extension calls) also tells the platform's and the
 * system's statuses apart, and the other functions' codes. Any thread,
 * real-time safe (no call, no lock).
 * @param result a result code or error-event status
 * @return a static text, never null */
static inline const char* AudioDevResultText(int32_t result) {
    switch (result) {
        case kAudioDevOK: return "success";
        case kAudioDevErrNoLoopback: return "no device with input and output has that name";
        case kAudioDevErrNotStarted: return "device not found, or the default output did not switch";
        case kAudioDevErrPlatform: return "the platform's audio hardware layer failed";
        case kAudioDevErrRender: return "rendering the input failed";
        case kAudioDevErrParam: return "null handle, refused record, unknown file type or volume outside 0..200";
        case kAudioDevErrBusy: return "a recording is running";
        case kAudioDevErrCreateFile: return "a recording file could not be created";
        case kAudioDevErrWriteFile: return "writing the recording file failed";
        case kAudioDevErrInCallback: return "not allowed inside the callback";
        case kAudioDevErrStopped: return "stopped from the callback during the start";
        case kAudioDevErrDeviceLost: return "the recorded device or the sound server went away";
        case kAudioDevErrNoServer: return "no sound server answers";
        case kAudioDevErrSampleFailed: return "the 20-second sample could not be written";
        default: return "a status of the platform or the system";
    }
}

/** The notification callback of a recording. See the file's notes for the
 * threads that call it and what it may call.
 * @param event one of the kAudioDevEvent codes
 * @param status the event's status (see each event)
 * @param data the event's text, block, null or small integer; valid only
 *        during the call
 * @param userData the record's pUserData
 * @return not used */
typedef int (*AudioDevNotifyProc)(int32_t event, int32_t status, void* data, void* userData);

/** The parameters of a recording, passed to AudioDevStartRecord. */
typedef struct tagAudioDevRecorderParam {
    AudioDevNotifyProc pfnCallback; /**< must not be null */
    void* pUserData;                /**< handed back to the callback */
    const char* pszFolder;          /**< output folder; null: no files, audio-data events only */
    const char* pszDeviceName;      /**< UTF-8 input device name; null: the system output */
    int32_t nSilenceMs;             /**< silence that closes a file; 0: no splitting */
    int32_t bSampleWav;             /**< non-zero: 20-second WAV sample of each file (system output) */
    char szFileExt[4];              /**< "mp3", "m4a" or "wav" with its NUL; empty: "m4a" is written */
    int32_t nSampleRate;            /**< Hz; outside 8000..48000: 44100 is written */
    int32_t nBitRate;               /**< kbit/s, MP3 only; outside 8..320: 192 is written */
} tagAudioDevRecorderParam;

/** The fields of a new ID3v2 tag, passed to SetMusicTagsInfo. */
typedef struct tagMusicTagsInfo {
    const char* pszTitle;     /**< UTF-8, "TIT2" */
    const char* pszArtist;    /**< "TPE1" */
    const char* pszAlbum;     /**< "TALB" */
    const char* pszYear;      /**< "TYER" */
    const char* pszGenre;     /**< "TCON" */
    const char* pszAlbumArt;  /**< path of a JPEG, PNG or GIF picture */
} tagMusicTagsInfo;

/** A recorder. Every AudioDev function: a null handle is refused
 * (kAudioDevErrParam, null, or nothing done). Any host thread; the calls on
 * one handle take turns. Not for a real-time thread, except
 * AudioDevStopRecord inside the callback and the two volume functions. */
typedef struct AudioDevRecorder* AudioDevHandle;

/** A new recorder. Touches no device and raises no event. Any thread,
 * inside the callback too; not real-time safe (it allocates).
 * @return the handle; null when it could not be made (no memory) */
KESTO_EXPORT AudioDevHandle AudioDevCreate(void);
/** Destroys the recorder: a running (or half-started) recording is stopped
 * first, as AudioDevStopRecord does (its events come before this returns);
 * then the handle's threads end. Raises events 1 and 5 (the stop's, and the
 * destruction's log lines through the last recording's callback). The last call on the handle. Any host
 * thread; refused inside the callback (nothing done). Not real-time safe.
 * @param handle the recorder; null: nothing done */
KESTO_EXPORT void AudioDevDestroy(AudioDevHandle handle);
/** Builds the list of the input-only devices (a device with input and
 * output, such as a headset, can be recorded by name all the same). Raises
 * event 5 only for a platform failure (level 2, through the last
 * recording's callback). Any host thread. Not real-time safe.
 * @param handle the recorder
 * @return the count (0 while no sound server answers); kAudioDevErrParam;
 *         kAudioDevErrPlatform (the names read so far stay listed);
 *         kAudioDevErrInCallback */
KESTO_EXPORT int32_t AudioDevGetInputCount(AudioDevHandle handle);
/** A name of the last list that AudioDevGetInputCount built. Raises no
 * event. Any host thread. Not real-time safe.
 * @param handle the recorder
 * @param index 0..count-1
 * @return the UTF-8 name, owned by the recorder until the next
 *         AudioDevGetInputCount or AudioDevDestroy; null outside
 *         0..count-1, before the first list, or inside the callback */
KESTO_EXPORT const char* AudioDevGetInputName(AudioDevHandle handle, int32_t index);
/** Selects the loopback device for system-output recordings by its exact
 * name. Raises event 5 only for a platform failure (level 2, through the
 * last recording's callback). Any host thread. Not real-time safe.
 * @param handle the recorder
 * @param name UTF-8 name of a device with input and output
 * @return kAudioDevOK; kAudioDevErrNoLoopback (the selection is cleared);
 *         kAudioDevErrNoServer (likewise); kAudioDevErrParam;
 *         kAudioDevErrPlatform; kAudioDevErrInCallback */
KESTO_EXPORT int32_t AudioDevSetDriverName(AudioDevHandle handle, const char* name);
/** Starts a recording of the named device, or of the system output (a null
 * pszDeviceName) through the selected loopback device. Raises events 5 and
 * 7 on the calling thread; the others follow on the library's threads. Any
 * host thread. Not real-time safe. A named-device recording clears the
 * loopback selection.
 * @param handle the recorder
 * @param param the recording's parameters. The host's record may be
 *        corrected in place (see its fields); the record and its strings
 *        may go as soon as the call returns.
 * @return
 * | result                 | meaning |
 * |------------------------|---------|
 * | kAudioDevOK            | the recording runs; end it with AudioDevStopRecord |
 * | kAudioDevErrNotStarted | half-started: AudioDevStopRecord sets the default output to the output chosen at the start |
 * | kAudioDevErrParam      | null handle or record, null callback, system output with no loopback device selected (the record is left as it was), or a file type that is not "mp3", "m4a" or "wav" |
 * | kAudioDevErrBusy       | this handle records already, or another handle records the system output and this is a system-output recording (the record is left as it was) |
 * | kAudioDevErrPlatform   | a platform error (whatever was set up is undone) |
 * | kAudioDevErrNoServer   | no sound server answers (whatever was set up is undone; a level-2 line names the server) |
 * | kAudioDevErrInCallback | called inside the callback |
 * | kAudioDevErrStopped    | AudioDevStopRecord was called from the callback while the start ran; everything is undone |
 * | other values           | a status of the capture set-up (platform status, or a system error number) |
 *
 * After every result but kAudioDevOK and kAudioDevErrNotStarted nothing is
 * left running. */
KESTO_EXPORT int32_t AudioDevStartRecord(AudioDevHandle handle, tagAudioDevRecorderParam* param);
/** Stops the recording: the encoder finishes the open file (its events, 1
 * and 5, come before this returns, none after), play-through stops, the default output
 * and the recorded device's rate are restored. Nothing happens when no
 * recording runs. Any host thread, not real-time safe; inside the callback
 * (real-time safe there) it asks for the stop (see the file's notes).
 * @param handle the recorder; null: nothing done */
KESTO_EXPORT void AudioDevStopRecord(AudioDevHandle handle);
/** Sets the monitor volume 0..200 (see the file's notes), kept for the life
 * of the handle. Any thread, real-time safe, inside the callback too; no
 * lock. Raises no event.
 * @param handle the recorder
 * @param volume 0..200
 * @return kAudioDevOK, or kAudioDevErrParam for a null handle or outside
 *         0..200 (the volume stays) */
KESTO_EXPORT int32_t AudioDevSetVolume(AudioDevHandle handle, int32_t volume);
/** Reads the monitor volume. Any thread, real-time safe, inside the
 * callback too; no lock. Raises no event.
 * @param handle the recorder
 * @return the volume 0..200, or kAudioDevErrParam for a null handle */
KESTO_EXPORT int32_t AudioDevGetVolume(AudioDevHandle handle);

/** Results of SetMusicTagsInfo. Each code has one meaning; the comment says
 * what the call left at `path`.
 * - untouched: the file is exactly as it was, and no temporary file of
 *   this call remains beside it;
 * - rewritten: the file has its new tag, and every byte after its old tag. */
enum {
    kTagOK = 0,                 /**< success                                        rewritten */
    kTagErrNoPath = 1,          /**< `path` is null                                   untouched */
    kTagErrOpen = 2,            /**< the file cannot be opened for reading            untouched */
    kTagErrReplace = 3,         /**< the new file cannot take the old one's place     untouched */
    kTagErrCoverRefused = 4,    /**< the cover is not a JPEG, PNG or GIF picture      rewritten without a cover */
    kTagErrTempFile = 5,        /**< ".temp.mp3" cannot be created or claimed beside
                                   the file                                         untouched */
    kTagErrPathTooLong = 6,     /**< the folder part of `path` is over 502 bytes      untouched */
    kTagErrBadOldTag = 7,       /**< the old tag's stated size runs past the end      untouched */
    kTagErrIO = 8,              /**< reading the file or writing the new one failed   untouched */
    kTagErrNoTag = 9,           /**< LAME built no tag (no memory, refused settings)  untouched */
    kTagErrNotMpeg = 10,        /**< no MPEG audio frame where the audio begins       untouched */
    kTagErrNotWritable = 11,    /**< the caller may not write the file                untouched */
    kTagErrNotRegular = 12,     /**< the file is a link, folder, FIFO or device       untouched */
    kTagErrCoverNotRegular = 13,/**< the cover is a folder, FIFO or device            untouched */
    kTagErrTagTooLarge = 14,    /**< the tag would exceed the 256 MiB that an ID3v2
                                   header can state                                 untouched */
    kTagErrRecording = 15,      /**< a recorder (of this or another process) is still
                                   writing the file                                 untouched */
    kTagErrLinked = 16,         /**< the file has more than one name (hard links): a
                                   rewrite would leave the others with the old tag  untouched */
    kTagErrCoverOpen = 21,      /**< the cover cannot be opened                       rewritten without a cover */
    kTagErrCoverNoMemory = 22,  /**< no memory for the cover's bytes                  rewritten without a cover */
    kTagErrCoverRead = 23,      /**< the cover cannot be read whole                   rewritten without a cover */
    kTagErrFieldRefused = -1,   /**< LAME refused a text field (a genre number it
                                   does not know)                                   rewritten without that field */
    kTagErrTagSize = -2,        /**< LAME delivered a longer tag than it announced    rewritten without any tag */
    kTagErrNoLame = -3          /**< LAME cannot be started                           untouched */
};

/** Replaces the ID3v2 tag of a finished MP3 file with one that holds the
 * fields set in `tags`. Texts longer than 126 UTF-16 units keep their
 * first 126. Any thread, also while recordings run, and from several
 * threads and processes at once, also on files of one folder; inside the
 * callback too. Not for a real-time callback (file IO). Raises no event.
 * A file that a recording (of this process or another) still writes is
 * refused with kTagErrRecording: every recorder holds an advisory lock on
 * its file until the file is closed (event 1). A file with more than one
 * name is refused with kTagErrLinked: the rewrite gives the name a new
 * file, and the other names would keep the old one.
 * @param tags the fields; null or empty texts are absent, and a null
 *        `tags` is a record with no field set
 * @param path the MP3 file
 * @return kTagOK or one of the kTagErr codes (above); when a field and the
 *         cover both fail, the cover's code */
KESTO_EXPORT int32_t SetMusicTagsInfo(const tagMusicTagsInfo* tags, const char* path);

/** @name EXTENSION CALLS
 * Calls beyond the ten above, added in version 0.1. A host that must also
 * run with an older libkesto looks them up (dlsym) before it uses them.
 * None of them is needed for a recording; each keeps the rules above
 * unless its notes say otherwise.
 * @{ */

/** The name of the loopback device through which the system output is
 *  recorded: what AudioDevSetDriverName takes. */
#define KESTO_LOOPBACK_DEVICE_NAME "Tovan Audio Device"

/** Whose codes KestoResultText explains: the same number means different
 *  things to different functions. */
enum {
    /** Results of the AudioDev functions and statuses of the error event
     *  (event 3), including the capture set-up's statuses that
     *  AudioDevStartRecord passes on (platform statuses, system error
     *  numbers). */
    kKestoCodesAudioDev = 0,
    /** Results of SetMusicTagsInfo (kTag...). */
    kKestoCodesTag = 1,
    /** Codes of the recording file writer, which level-2 log lines quote
     *  as "error N" when a recording file cannot be created or written. */
    kKestoCodesFileWriter = 2
};

/** A short English text for a code.
 *  Any thread, real-time safe (no allocation, no lock), inside the callback
 *  too.
 *  @param kind whose code it is: kKestoCodesAudioDev, kKestoCodesTag or
 *         kKestoCodesFileWriter.
 *  @param code the result or status.
 *  @return a static NUL-terminated text, never null: the code's meaning;
 *          for a code the kind does not know (or an unknown kind), a text
 *          that says so. */
KESTO_EXPORT const char* KestoResultText(int32_t kind, int32_t code);

/** The version of the library that runs (which may differ from the header
 *  a host was built with: KESTO_VERSION_MAJOR, ...).
 *  Any thread, real-time safe, inside the callback too.
 *  @param major receives the major version; may be null.
 *  @param minor receives the minor version; may be null.
 *  @param patch receives the patch level; may be null.
 *  @return "major.minor.patch" as a static text, never null. */
KESTO_EXPORT const char* KestoGetVersion(int32_t* major, int32_t* minor, int32_t* patch);

/** Names the application that records, as the sound server shows it
 *  (the client of the server and its streams, in pavucontrol, pactl list
 *  clients, the desktop's sound settings). Without this call the server
 *  sees the process's own name (the program's file name, such as
 *  "kesto"). The name is the process's: it holds for every handle, from
 *  the next connection to the server on, and a connection already made is
 *  renamed at once (its streams follow where the server lets them). The
 *  simulated world keeps no names.
 *  Any thread; not real-time (it may talk to the server); inside the
 *  callback too.
 *  @param name the application's name, UTF-8, 1 to 255 bytes; null goes
 *         back to the process's name. The text is copied.
 *  @return kAudioDevOK; kAudioDevErrParam for an empty name, one over 255
 *          bytes or one that is not UTF-8 (the name stays as it was). */
KESTO_EXPORT int32_t KestoSetClientName(const char* name);

/** How the encoder tells silence (silence splitting, nSilenceMs above 0). */
enum {
    /** The default rule: a block is silent when its first 16 samples (8
     *  frames) all lie in -10..10. Digital silence: a noise floor, hum or
     *  dither keeps a pause from counting. */
    kAudioDevSilenceFirstSamples = 0,
    /** A block is silent when the peak of all its samples, both channels,
     *  lies below dLevelDbfs: 20 log10(peak / 32768) < dLevelDbfs (a block
     *  of zeros, -inf dBFS, is always silent). */
    kAudioDevSilenceBlockPeak = 1
};

/** The silence rule of a handle's recordings. Set nSize to the size of
 *  the record the host was built with (sizeof(tagAudioDevSilenceParam)):
 *  a later version may add fields at the end, and reads only those that
 *  the host's size holds. */
typedef struct tagAudioDevSilenceParam {
    uint32_t nSize;     /**< sizeof(tagAudioDevSilenceParam) */
    int32_t nRule;      /**< kAudioDevSilenceFirstSamples or kAudioDevSilenceBlockPeak */
    double dLevelDbfs;  /**< kAudioDevSilenceBlockPeak: the level, -120.0 to 0.0 dBFS (-60.0 is a
                             quiet room's noise); ignored by the default rule */
} tagAudioDevSilenceParam;

/** Sets how the handle's recordings tell silence, from the next
 *  AudioDevStartRecord on (a running recording keeps its rule). A new
 *  handle has the default rule.
 *  Any host thread; not real-time; refused inside the callback. Takes its
 *  turn with the handle's other calls.
 *  @param handle the recorder.
 *  @param param the rule; null: the default rule. Read during the call
 *         only.
 *  @return kAudioDevOK; kAudioDevErrParam for a null handle, an nSize
 *          smaller than the fields up to dLevelDbfs, an unknown nRule, or
 *          a level outside -120..0 dBFS or not a number (the rule stays as
 *          it was); kAudioDevErrInCallback. */
KESTO_EXPORT int32_t AudioDevSetSilenceParam(AudioDevHandle handle, const tagAudioDevSilenceParam* param);

/** @} */

#ifdef __cplusplus
}
#endif

#endif
