// The plugin's one exported function: the table of its writer operations,
// over M4aWriter. No C++ exception leaves these functions.
#include <new>

#include <AudioToolbox/AudioToolbox.h>

#include "aac/AacApi.h"
#include "aac/M4aWriter.h"

// Completes the type that AacApi.h only declares, so callers hold a bare pointer. The writer is a
// direct member and is destroyed with this struct.
struct KestoAacWriter {
    M4aWriter mWriter;
};

namespace {

int SupportsRate(int sampleRate) {
    try {
        return M4aWriter::SupportsRate(sampleRate) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

OSStatus Open(const char* path, int sampleRate, int channels, KestoAacWriter** outWriter) {
    if (outWriter == nullptr) return kAudioFileUnspecifiedError;
    *outWriter = nullptr;
    // The allocation stands outside the try block, so running out of memory has to come back as
    // null and not as an exception.
    KestoAacWriter* writer = new (std::nothrow) KestoAacWriter();
    if (writer == nullptr) return kAudioFileUnspecifiedError;
    OSStatus status;
    try {
        status = writer->mWriter.Open(path, sampleRate, channels);
    } catch (...) {
        status = kAudioFileUnspecifiedError;
    }
    // After a failed open *outWriter is still null, so the caller has nothing to finish.
    if (status != 0) {
        delete writer;
        return status;
    }
    *outWriter = writer;
    return 0;
}

OSStatus Write(KestoAacWriter* writer, const SInt16* samples, UInt32 frames) {
    if (writer == nullptr) return kAudioFileNotOpenError;
    try {
        return writer->mWriter.Write(samples, frames);
    } catch (...) {
        return kAudioFileUnspecifiedError;
    }
}

OSStatus Finish(KestoAacWriter* writer) {
    if (writer == nullptr) return kAudioFileNotOpenError;
    OSStatus status;
    try {
        status = writer->mWriter.Finish();
    } catch (...) {
        status = kAudioFileUnspecifiedError;
    }
    // The writer is released whatever the status, so the caller must not use the pointer again,
    // not even after an error.
    delete writer;
    return status;
}

// The values are matched by position: they must stay in the order of the fields in KestoAacApi.
const KestoAacApi kApi = {kKestoAacApiVersion, sizeof(KestoAacApi), SupportsRate, Open, Write, Finish};

}  // namespace

// The C linkage keeps the name unmangled, so it must stay equal to the text of kKestoAacEntryName.
extern "C" __attribute__((visibility("default"))) const KestoAacApi* KestoAacEntry(void) { return &kApi; }
