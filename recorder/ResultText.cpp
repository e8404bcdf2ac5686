/*
 * Turns a numeric code into a fixed English text by linear search in constant tables. The same
 * number can mean different things to different functions, so the caller's kind decides which
 * tables are searched and in what order. The specific table comes first, then in some cases the
 * platform table and the system error numbers, and last a fallback text, so no lookup ends in
 * null. ResultText answers with the whole text, while StatusText shapes it for use inside a log
 * line. Everything returned points into static storage, so callers neither free nor copy it.
 */
#include "recorder/ResultText.h"

#include <string.h>

#include <AudioToolbox/AudioToolbox.h>
#include <AudioUnit/AudioUnit.h>
#include <CoreAudio/CoreAudio.h>

#include "capture/CAudioFileRecorder.h"
#include "files/tovanAudioFile.h"
#include "recorder/kesto.h"

namespace {

// One row of a table. The text is a string literal, so the pointer outlives any call and can be
// handed to the host.
struct Text {
    int32_t code;
    const char* text;
};

// The table's length N is deduced from the array reference, so a row can be added without updating
// a count. The first matching row wins. Null means "not in this table" and lets the caller try the
// next source.
template <size_t N>
const char* Find(const Text (&table)[N], int32_t code) {
    for (const Text& t : table)
        if (t.code == code) return t.text;
    return nullptr;
}

// What the platform's services answer (the capture set-up passes them on,
// and the platform errors of log lines quote them).
const Text kPlatformTexts[] = {
    {kAudioHardwareNotRunningError, "platform: the sound server is not running ('stop')"},
    {kAudioHardwareUnspecifiedError, "platform: the audio hardware failed or refused the request ('what')"},
    {kAudioHardwareUnknownPropertyError, "platform: the object has no such property ('who?')"},
    {kAudioHardwareBadPropertySizeError, "platform: wrong size for a property ('!siz')"},
    {kAudioHardwareIllegalOperationError, "platform: the operation is not allowed now ('nope')"},
    {kAudioHardwareBadObjectError, "platform: no such audio object, or it went away ('!obj')"},
    {kAudioHardwareBadDeviceError, "platform: no such audio device, or it went away ('!dev')"},
    {kAudioHardwareUnsupportedOperationError, "platform: the operation is not supported ('unop')"},
    {kAudioDeviceUnsupportedFormatError, "platform: the device does not take that format ('!dat')"},
    {kAudioDevicePermissionsError, "platform: another program holds the device exclusively ('!hog')"},
    {kAudioUnitErr_InvalidProperty, "platform: the input unit has no such property"},
    {kAudioUnitErr_InvalidParameter, "platform: the input unit refused a parameter"},
    {kAudioUnitErr_InvalidElement, "platform: the input unit has no such element"},
    {kAudioUnitErr_NoConnection, "platform: the input unit is not connected"},
    {kAudioUnitErr_FailedInitialization, "platform: the input unit could not be initialised"},
    {kAudioUnitErr_TooManyFramesToProcess, "platform: a cycle brought more frames than the unit allows"},
    {kAudioUnitErr_FormatNotSupported, "platform: the input unit does not take that format"},
    {kAudioUnitErr_Uninitialized, "platform: the input unit is not initialised"},
    {kAudioUnitErr_InvalidScope, "platform: the input unit has no such scope"},
    {kAudioUnitErr_CannotDoInCurrentContext, "platform: the input unit cannot do that now"},
    // Also the capture's own status for a device whose IO buffer holds no
    // frames.
    {kAudioUnitErr_InvalidPropertyValue,
     "platform: a property value was refused, or the device's IO buffer holds no frames"},
    {kAudioFileUnspecifiedError, "platform: the audio file service failed ('wht?')"},
    {kAudioFileUnsupportedFileTypeError, "platform: the file type is not supported ('typ?')"},
    {kAudioFileUnsupportedDataFormatError, "platform: the data format is not supported ('fmt?')"},
    {kAudioFilePermissionsError, "platform: the file may not be written ('prm?')"},
    {kAudioFileInvalidFileError, "platform: the file is damaged or not of its type ('dta!')"},
    {kAudioFileNotOpenError, "platform: the file is not open"},
    {kAudioFileDoesNotAllow64BitDataSizeError, "platform: the file has reached the largest size its type can state"},
    {kAudioFormatUnknownFormatError, "platform: unknown data format ('!fmt')"},
    {kExtAudioFileError_InvalidProperty, "platform: the audio file has no such property"},
    {kExtAudioFileError_InvalidDataFormat, "platform: the audio file refused the data format"},
    {kExtAudioFileError_NonPCMClientFormat, "platform: the client format is not PCM"},
};

// Searched only for kKestoCodesTag, with no platform or system lookup after it. Each text also
// tells what became of the file, so it has to agree with the enum in kesto.h; a code without a row
// here gets the fallback text.
const Text kTagTexts[] = {
    {kTagOK, "success: the file has its new tag"},
    {kTagErrNoPath, "no file was given"},
    {kTagErrOpen, "the file cannot be opened for reading"},
    {kTagErrReplace, "the file cannot be replaced; it is unchanged"},
    {kTagErrCoverRefused, "the cover is not a JPEG, PNG or GIF picture; the file has the text fields, no cover"},
    {kTagErrTempFile, "the temporary file \".temp.mp3\" cannot be created beside it; the file is unchanged"},
    {kTagErrPathTooLong, "the folder's path is too long; the file is unchanged"},
    {kTagErrBadOldTag, "its old tag claims more bytes than the file has; the file is unchanged"},
    {kTagErrIO, "reading the file or writing the new one failed (disk full?); the file is unchanged"},
    {kTagErrNoTag, "no tag could be built; the file is unchanged"},
    {kTagErrNotMpeg, "it is not MPEG audio (no MPEG frame after its tag); the file is unchanged"},
    {kTagErrNotWritable, "you may not write this file; it is unchanged"},
    {kTagErrNotRegular, "it is not a regular file (a link, folder, FIFO or device); it is unchanged"},
    {kTagErrCoverNotRegular, "the cover is not a regular file (a folder, FIFO or device); the file is unchanged"},
    {kTagErrTagTooLarge, "the tag would be larger than the 256 MiB an ID3v2 tag can hold; the file is unchanged"},
    {kTagErrRecording, "a recording is still being written into it; the file is unchanged (tag it once it is closed)"},
    {kTagErrLinked,
     "it has more than one name (hard links), which would keep the old tag; the file is unchanged"},
    {kTagErrCoverOpen, "the cover picture cannot be opened; the file has the text fields, no cover"},
    {kTagErrCoverNoMemory, "no memory for the cover picture; the file has the text fields, no cover"},
    {kTagErrCoverRead, "the cover picture cannot be read whole; the file has the text fields, no cover"},
    {kTagErrFieldRefused, "the tag builder refused a field (a genre number it does not know); the file has the others"},
    {kTagErrTagSize, "the tag came out longer than announced; the file now has no tag"},
    {kTagErrNoLame, "the tag builder could not be started; the file is unchanged"},
};

// These rows are searched before the platform table, so the writer's meaning wins if a number
// stands in both. Success has a row here because neither the platform table nor SystemText knows
// 0.
const Text kWriterTexts[] = {
    {0, "success"},
    {kTovanErrNoFile, "no folder, an unknown file type, or no file is open"},
    {kTovanErrTagSize, "LAME's ID3v2 tag came out larger than it first said"},
    {kTovanErrOpen, "the file cannot be created or opened in the folder"},
    {kTovanErrLameInit, "LAME cannot be initialised"},
    {kTovanErrChannels, "the file format has more than two channels, or none"},
    {kTovanErrNoMemory, "no memory"},
    {kTovanErrShortWrite, "the file did not take every byte (disk full, I/O error); it ends at its last whole write"},
    {kTovanErrBadBuffer, "the block holds fewer bytes than its frames need"},
    {kTovanErrNameTaken, "the file's name and each of its \"-2\" ... \"-999\" forms are taken"},
};

const char kUnknownAudioDev[] = "a status of the platform or the system that kesto does not know";

// A system error number (ENOMEM, a thread creation's EAGAIN): small and
// positive, where the platform's statuses are four-character codes or
// negative.
const char* SystemText(int32_t code) {
    // The upper bound keeps four-character codes out: 'stop' is 1937010544, far above 4096,
    // whereas 12 (ENOMEM) passes. Zero is no error and is turned away too. A number in range that
    // the C library doesn't know also gives null.
    if (code <= 0 || code >= 4096) return nullptr;
#if defined(__GLIBC__)
    // Unlike strerror, a static text: safe on any thread, never rewritten.
    return strerrordesc_np(code);
#else
    return nullptr;
#endif
}

}  // namespace

const char* ResultText(int32_t kind, int32_t code) {
    const char* text = nullptr;
    switch (kind) {
    case kKestoCodesAudioDev:
        // AudioDevResultText answers every number, with a general text for those it doesn't know,
        // so calling it unguarded would hide the platform and system lookups below. The codes run
        // without a gap from -1 down to -13: -11 is answered here, -50 goes on to the tables. A
        // new code below -13 needs this bound moved with it.
        if (code == kAudioDevOK || (code <= kAudioDevErrNoLoopback && code >= kAudioDevErrSampleFailed))
            text = AudioDevResultText(code);
        if (text == nullptr) text = Find(kPlatformTexts, code);
        if (text == nullptr) text = SystemText(code);
        return text != nullptr ? text : kUnknownAudioDev;
    // The kind matters here: -1 is a refused tag field, while for kKestoCodesAudioDev it is a
    // missing loopback device.
    case kKestoCodesTag:
        text = Find(kTagTexts, code);
        return text != nullptr ? text : "a code of SetMusicTagsInfo that kesto does not know";
    case kKestoCodesFileWriter:
        text = Find(kWriterTexts, code);
        // Platform statuses can come through the writer as well. System error numbers are not
        // tried for this kind, unlike in StatusText.
        if (text == nullptr) text = Find(kPlatformTexts, code);
        return text != nullptr ? text : "an error of LAME or of the platform's audio file service";
    }
    // Reached only for a kind outside the three cases, since each of them returns.
    return "an unknown kind of code";
}

const char* StatusText(int32_t status, int32_t kind) {
    // The AudioDev result codes are not consulted for either kind: -4 here is a raw status, not
    // kAudioDevErrRender.
    const char* text = kind == kKestoCodesFileWriter ? Find(kWriterTexts, status) : nullptr;
    if (text == nullptr) text = Find(kPlatformTexts, status);
    if (text == nullptr) text = SystemText(status);
    if (text == nullptr) return "a status that kesto does not know";
    static const char kPrefix[] = "platform: ";
    // The prefix is 10 characters, sizeof less the NUL. Skipping it moves the pointer within the
    // same literal, so nothing is copied: "platform: the file is not open" becomes "the file is
    // not open". Writer and system texts that lack the prefix are returned whole.
    return strncmp(text, kPrefix, sizeof kPrefix - 1) == 0 ? text + sizeof kPrefix - 1 : text;
}
