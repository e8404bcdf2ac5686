/*
 * Holder of one extended audio file reference: it disposes the reference
 * (which finishes the file) when cleared or destroyed.
 *
 * Threads: the thread that uses the file. Real-time: no.
 */
#ifndef PLATFORM_CAEXTAUDIOFILE_H
#define PLATFORM_CAEXTAUDIOFILE_H

#include <AudioToolbox/AudioToolbox.h>

class CAExtAudioFile {
public:
    CAExtAudioFile() : mExtAudioFile(nullptr) {}
    ~CAExtAudioFile() { Close(); }
    CAExtAudioFile(const CAExtAudioFile&) = delete;
    CAExtAudioFile& operator=(const CAExtAudioFile&) = delete;

    ExtAudioFileRef GetExtAudioFileRef() const { return mExtAudioFile; }
    bool IsValid() const { return mExtAudioFile != nullptr; }
    /* Takes ownership; a reference held before is disposed. */
    void SetExtAudioFileRef(ExtAudioFileRef inRef) {
        Close();
        mExtAudioFile = inRef;
    }
    /* Disposes the held reference; returns its status (0 when none). */
    OSStatus Close() {
        OSStatus err = 0;
        if (mExtAudioFile != nullptr) {
            err = ExtAudioFileDispose(mExtAudioFile);
            mExtAudioFile = nullptr;
        }
        return err;
    }

private:
    ExtAudioFileRef mExtAudioFile;
};

#endif
