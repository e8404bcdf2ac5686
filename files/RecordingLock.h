// The mark of a file that a recorder is still writing: an exclusive
// advisory lock that the writer takes on the file when it creates it and
// keeps until the file is finished (files/tovanAudioFile.h), and that the
// tag rewriter looks for, without waiting, before it replaces a file.
//
// The lock is an open-file-description record lock (Linux's F_OFD_SETLK):
// it belongs to the writer's descriptor, so another descriptor of the same
// process sees it as another process does, and closing another descriptor
// of the file does not drop it. It is apart from the flock locks by which
// tag rewrites claim their temporary file, which may hang on a file for a
// moment after its rename. Elsewhere: flock.
//
// Threads: any. Real-time: no (file system calls).
#ifndef KESTO_FILES_RECORDINGLOCK_H
#define KESTO_FILES_RECORDINGLOCK_H

// Marks the file open for writing on `fd` as being recorded; false when
// the file system keeps no locks (the file is then written unmarked).
bool MarkRecording(int fd);
// True when a recorder's mark is on the file open on `fd` (any mode).
bool IsBeingRecorded(int fd);

#endif
