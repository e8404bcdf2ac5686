// CTovanExtAudioFile: the writer of one output file at a time, MP3 (encoded
// here through LAME), M4A or WAV (through the platform's extended audio file
// service, which converts the caller's PCM into the file's data format).
//
// Threads: one thread at a time per object (the encoder thread of a
// recording; the destructor on the thread that destroys the owner). Separate
// objects may be used on separate threads at once.
// Real-time: no operation may run in a real-time callback (they allocate and
// do file IO).
//
// Invariant: a file is open exactly when FilePath() is non-null.
//
// Result codes (0 is success):
//   -1  CreateTovanFile: no folder (null or empty), a type that is none of
//       the three, or (M4A, WAV) the path cannot be made into a URL;
//       WriteTovanFile: no file is open
//   -2  CreateTovanFile, MP3: the ID3v2 tag LAME produced is larger than it
//       first reported
//    1  CreateTovanFile: the file cannot be created in the folder (missing,
//       not a folder, not writable: see FailedErrno) or, MP3, not opened;
//       WriteTovanFile, MP3: no open stream
//    2  CreateTovanFile, MP3: LAME cannot be initialised
//    3  CreateTovanFile, MP3: the file format has more than two channels (or none)
//    4  no memory: for the file name (CreateTovanFile), the reserved tag
//       (CreateTovanFile, MP3) or the MP3 output buffer (WriteTovanFile)
//    5  MP3: the stream did not take every byte (disk full, I/O error): the
//       reserved tag at open, encoded frames at a write, or the last frames,
//       the information frame or the final flush at close. The file is cut
//       back to its last whole write and stays a clean stream of frames;
//       nothing more is written to it
//    6  WriteTovanFile: the buffer list is null or its first buffer holds
//       fewer bytes than the frames need
//    7  CreateTovanFile: the name and each of its "-2" ... "-999" forms are
//       taken
//
// While a file is written: the writer holds an exclusive advisory lock on
// it (files/RecordingLock.h) from its creation until CloseTovanFile has
// finished it, so
// that SetMusicTagsInfo, in this process or another, refuses to replace a
// file that is still being recorded (kTagErrRecording).
//
// Names: each file is created exclusively under a name that nothing else
// holds, so recordings of several writers, objects or processes in one
// folder and one second never replace each other. A file that could not be
// started (any failed CreateTovanFile) is removed again.
//   other negative (MP3): the error of lame_init_params or of the encoder
//   platform statuses (M4A, WAV): of creating the file, setting the client
//       format, writing or finishing it
#ifndef KESTO_FILES_TOVANAUDIOFILE_H
#define KESTO_FILES_TOVANAUDIOFILE_H

#include <stdio.h>

#include <AudioToolbox/AudioToolbox.h>
#include <PublicUtility/CAExtAudioFile.h>
#include <lame/lame.h>

#include "files/AUFileTypes.h"

enum {
    kTovanErrNoFile = -1,
    kTovanErrTagSize = -2,
    kTovanErrOpen = 1,
    kTovanErrLameInit = 2,
    kTovanErrChannels = 3,
    kTovanErrNoMemory = 4,
    kTovanErrShortWrite = 5,
    kTovanErrBadBuffer = 6,
    kTovanErrNameTaken = 7
};

class CTovanExtAudioFile {
public:
    // Size of the MP3 encoder output buffer, made at the first write.
    static const int kMp3BufferSize = 263552;

    CTovanExtAudioFile();
    // Finishes an open file as CloseTovanFile does.
    ~CTovanExtAudioFile();
    CTovanExtAudioFile(const CTovanExtAudioFile&) = delete;
    CTovanExtAudioFile& operator=(const CTovanExtAudioFile&) = delete;

    // Opens a new file in `folder` under a name made from the local time
    // (CreateFileName); a file still open is finished first. When a file of
    // that name exists already (names repeat within one second), "-2", "-3",
    // ... is added before the extension, so no recording is replaced (see
    // ReserveFileName). `bitRate` (kbit/s) is used by MP3 only; M4A files
    // take the encoder's default. 0, or a code above; after a failure
    // FailedPath and FailedErrno say what and why.
    int CreateTovanFile(const char* folder, enum_tagFileType type, AudioStreamBasicDescription fileFormat,
                        AudioStreamBasicDescription clientFormat, bool temporary, int bitRate);
    // Appends `frames` frames in the client format (MP3: interleaved 16-bit
    // in the first buffer of the list). 0 frames is accepted. After a failure
    // the file stays open and can be closed normally. 0, or a code above.
    int WriteTovanFile(UInt32 frames, const AudioBufferList* data);
    // Finishes and closes the open file and releases its path; nothing when
    // none is open (returns 0). MP3: 0, 5 or the result of lame_close;
    // otherwise the status of finishing the file.
    int CloseTovanFile();
    // The path of the open file (owned by the writer, released at the close),
    // or null.
    char* FilePath() const { return mFilePath; }
    // The path the last failed CreateTovanFile tried (owned by the writer,
    // kept until the next CreateTovanFile), or null when it made no name.
    const char* FailedPath() const { return mFailedPath; }
    // The system's error number of the last failed operation, 0 when the
    // failing service gave none (a status of its own, a LAME error).
    int FailedErrno() const { return mFailedErrno; }

    // "<folder>/AU<yyyy>-<mm>-<dd> <hhmmss>[ temp].<ext>" in the local time;
    // no '/' is added when the folder ends in '/' or '\\'. Null for a null or
    // empty folder, or when no memory is left. The caller releases the result
    // with free(). Any thread; reads no state of an object.
    static char* CreateFileName(const char* folder, const char* ext, bool temporary);
    // Creates an empty file exclusively (O_CREAT | O_EXCL) under `*path`,
    // or, when that name exists, under the first free one of its forms with
    // "-2" ... "-999" before the extension; `*path` becomes the name taken
    // (the given buffer is released). The file is created, not opened: the
    // writer then opens it without erasing it (MP3) or has the platform
    // replace the empty file (M4A, WAV), so no other writer can take the
    // name in between. Results: 0; 1 when the folder does not take the file
    // (*errnoOut says why); 4 without memory; 7 when every name is taken.
    // On a failure `*path` is the name last tried. With `lockFd`, the new
    // file's descriptor is left open there, marked as being recorded
    // (the caller closes it to release the lock). Any thread; not
    // real-time (file system calls).
    static int ReserveFileName(char** path, int* errnoOut, int* lockFd = nullptr);

    // The extended-audio-file branch of the open: creates the file at `path`
    // (replacing it) and sets the client format; `file` holds the new
    // reference only on success. 0, -1 (no URL) or the platform status.
    static int CreateAppleFile(CAExtAudioFile* file, const char* path, UInt32 fileTypeID,
                               const AudioStreamBasicDescription& fileFormat,
                               const AudioStreamBasicDescription& clientFormat);

private:
    // MP3 path (tovanAudioFileMp3.cpp).
    int CreateMp3FIle(const char* path);
    int WriteMp3File(short* samples, unsigned int frames);
    int CloseMp3File();
    int InitializeLameStream();
    // Writes all `bytes` to the MP3 stream: 0, or kTovanErrShortWrite. A
    // short write cuts the file back to the end of the last whole write
    // and marks the stream damaged: nothing more is written to it.
    int PutMp3Bytes(const unsigned char* bytes, size_t count);
    // Writes the pending bytes (only up to the last whole frame, if asked).
    int FlushMp3Bytes(bool wholeFramesOnly);
    // Closes the stream and releases LAME after a failed open.
    void AbandonMp3File();

    char* mFilePath;
    enum_tagFileType mFileType;
    FILE* mMp3File;
    lame_global_struct* mLame;
    unsigned char* mMp3Buffer;
    int mMp3Bytes;
    bool mMp3HasSound;  // frames were handed to the encoder since the open
    size_t mMp3Pending;  // encoded bytes at the start of mMp3Buffer, not yet in the file
    // MP3: the file's length after its last whole write. Every byte up to it
    // is on disk; a failed write is cut back to it.
    long long mMp3GoodEnd;
    long long mMp3AudioStart;  // MP3: where the first frame begins, after the tag
    // MP3: a write failed; the file ends at mMp3GoodEnd and is finished
    // without the encoder's tail or its information frame, which would
    // count frames the file does not hold.
    bool mMp3Damaged;
    // Releases the lock on the open file (closes mLockFd).
    void ReleaseLock();

    char* mFailedPath;
    int mFailedErrno;
    int mLockFd;  // holds the recording mark of the open file; -1 when none
    CAExtAudioFile mExtFile;
    int mBitRate;
    AudioStreamBasicDescription mFileFormat;
    AudioStreamBasicDescription mClientFormat;
};

#endif
