#include "files/tovanAudioFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "files/RecordingLock.h"

CTovanExtAudioFile::CTovanExtAudioFile()
    : mFilePath(nullptr),
      mFileType(FILE_TYPE_M4A),
      mMp3File(nullptr),
      mLame(nullptr),
      mMp3Buffer(nullptr),
      mMp3Bytes(0),
      mMp3HasSound(false),
      mMp3Pending(0),
      mMp3GoodEnd(0),
      mMp3AudioStart(0),
      mMp3Damaged(false),
      mFailedPath(nullptr),
      mFailedErrno(0),
      mLockFd(-1),
      mBitRate(0),
      mFileFormat(),
      mClientFormat() {}

// The result of this close is lost; a caller that must know whether the file was finished calls
// CloseTovanFile first.
CTovanExtAudioFile::~CTovanExtAudioFile() {
    CloseTovanFile();
    free(mFailedPath);
}

char* CTovanExtAudioFile::CreateFileName(const char* folder, const char* ext, bool temporary) {
    if (folder == nullptr || folder[0] == '\0' || ext == nullptr) return nullptr;

    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return nullptr;

    // Room for the longest form: separator, "AU", yyyy-mm-dd, blank, hhmmss,
    // " temp", the dot, a three-letter extension and the NUL.
    size_t folderLength = strlen(folder);
    // 1 + 2 + 10 + 1 + 6 + 5 + 1 + 3 + 1 = 30; a longer format needs a larger number here, or
    // snprintf cuts the name.
    size_t size = folderLength + 30;
    char* name = static_cast<char*>(malloc(size));
    if (name == nullptr) return nullptr;

    char last = folder[folderLength - 1];
    bool hasSeparator = last == '/' || last == '\\';
    const char* format;
    if (hasSeparator)
        format = temporary ? "%sAU%04d-%02d-%02d %02d%02d%02d temp.%.3s" : "%sAU%04d-%02d-%02d %02d%02d%02d.%.3s";
    else
        format = temporary ? "%s/AU%04d-%02d-%02d %02d%02d%02d temp.%.3s" : "%s/AU%04d-%02d-%02d %02d%02d%02d.%.3s";
    snprintf(name, size, format, folder, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec, ext);
    return name;
}

namespace {

// Candidates after the name itself: "-2" up to this.
const int kLastNameSuffix = 999;

// Claims `path` if nothing holds it: 0, EEXIST when it is taken, or the
// error that keeps the folder from taking it. With `lockFd` the new file's
// descriptor stays open in it, holding the writer's lock (see the header).
int CreateExclusively(const char* path, int* lockFd) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno != 0 ? errno : EIO;
    if (lockFd == nullptr) {
        close(fd);
        return 0;
    }
    // Taken before anyone can have opened the new name. A file system
    // without locks leaves the file unmarked; it is written all the same.
    MarkRecording(fd);
    *lockFd = fd;
    return 0;
}

}  // namespace

int CTovanExtAudioFile::ReserveFileName(char** path, int* errnoOut, int* lockFd) {
    *errnoOut = CreateExclusively(*path, lockFd);
    if (*errnoOut != EEXIST) return *errnoOut == 0 ? 0 : kTovanErrOpen;

    const char* dot = strrchr(*path, '.');
    const size_t stem = dot != nullptr ? static_cast<size_t>(dot - *path) : strlen(*path);
    const size_t size = strlen(*path) + 8;
    char* candidate = static_cast<char*>(malloc(size));
    if (candidate == nullptr) return kTovanErrNoMemory;
    for (int n = 2; n <= kLastNameSuffix; ++n) {
        snprintf(candidate, size, "%.*s-%d%s", static_cast<int>(stem), *path, n, dot != nullptr ? dot : "");
        *errnoOut = CreateExclusively(candidate, lockFd);
        if (*errnoOut != EEXIST) break;
    }
    free(*path);
    *path = candidate;
    if (*errnoOut == EEXIST) return kTovanErrNameTaken;
    return *errnoOut == 0 ? 0 : kTovanErrOpen;
}

int CTovanExtAudioFile::CreateTovanFile(const char* folder, enum_tagFileType type,
                                        AudioStreamBasicDescription fileFormat,
                                        AudioStreamBasicDescription clientFormat, bool temporary, int bitRate) {
    if (mFilePath != nullptr) CloseTovanFile();
    if (folder == nullptr || folder[0] == '\0') return kTovanErrNoFile;
    if (type != FILE_TYPE_MP3 && type != FILE_TYPE_M4A && type != FILE_TYPE_WAV) return kTovanErrNoFile;

    free(mFailedPath);
    mFailedPath = nullptr;
    mFailedErrno = 0;
    char* path = CreateFileName(folder, FileExt[type], temporary);
    if (path == nullptr) return kTovanErrNoMemory;
    // Names have a resolution of one second: a split within the same second,
    // or another recording into the same folder, must not replace a file.
    int result = ReserveFileName(&path, &mFailedErrno, &mLockFd);
    if (result != 0) {
        mFailedPath = path;
        return result;
    }
    mFilePath = path;

    mFileType = type;
    mBitRate = bitRate;
    mFileFormat = fileFormat;
    mClientFormat = clientFormat;

    errno = 0;
    if (type == FILE_TYPE_MP3)
        result = CreateMp3FIle(mFilePath);
    else
        result = CreateAppleFile(&mExtFile, mFilePath, AUFileTypes[type].fileTypeID, mFileFormat, mClientFormat);
    if (result != 0) {
        if (mFailedErrno == 0) mFailedErrno = errno;
        // Nobody hears of a file that could not be started: it goes again.
        remove(mFilePath);
        ReleaseLock();
        mFailedPath = mFilePath;
        mFilePath = nullptr;
        return result;
    }
    return 0;
}

int CTovanExtAudioFile::CreateAppleFile(CAExtAudioFile* file, const char* path, UInt32 fileTypeID,
                                        const AudioStreamBasicDescription& fileFormat,
                                        const AudioStreamBasicDescription& clientFormat) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path),
                                                           static_cast<CFIndex>(strlen(path)), false);
    if (url == nullptr) return kTovanErrNoFile;
    file->Close();

    ExtAudioFileRef ref = nullptr;
    // The erase flag is required: the reserved empty file already exists at this path, and
    // creation would otherwise fail.
    OSStatus status = ExtAudioFileCreateWithURL(url, fileTypeID, &fileFormat, nullptr, kAudioFileFlags_EraseFile, &ref);
    CFRelease(url);
    if (status != noErr) return status;
    // Handed over before the client format is set, so that Close can dispose of the file if that
    // step fails.
    file->SetExtAudioFileRef(ref);

    status = ExtAudioFileSetProperty(ref, kExtAudioFileProperty_ClientDataFormat, sizeof clientFormat, &clientFormat);
    if (status != noErr) {
        file->Close();
        return status;
    }
    return 0;
}

int CTovanExtAudioFile::WriteTovanFile(UInt32 frames, const AudioBufferList* data) {
    if (mFilePath == nullptr) return kTovanErrNoFile;
    if (mFileType != FILE_TYPE_MP3 && !mExtFile.IsValid()) return kTovanErrNoFile;
    // An MP3 write of 0 frames still reaches the encoder path and reports a damaged stream, but
    // doesn't count as sound for the close.
    if (frames == 0) return mFileType == FILE_TYPE_MP3 ? WriteMp3File(nullptr, 0) : 0;

    // The first buffer must hold every interleaved frame asked for.
    unsigned long long bytesPerFrame = mFileType == FILE_TYPE_MP3 ? 2ull * mFileFormat.mChannelsPerFrame
                                                                  : mClientFormat.mBytesPerFrame;
    // The product is 64-bit and can't wrap for large frame counts. Example: 1024 stereo MP3 frames
    // need 1024 * 4 = 4096 bytes.
    if (data == nullptr || data->mNumberBuffers == 0 || data->mBuffers[0].mData == nullptr ||
        data->mBuffers[0].mDataByteSize < frames * bytesPerFrame)
        return kTovanErrBadBuffer;
    if (mFileType == FILE_TYPE_MP3) return WriteMp3File(static_cast<short*>(data->mBuffers[0].mData), frames);
    errno = 0;
    const OSStatus status = ExtAudioFileWrite(mExtFile.GetExtAudioFileRef(), frames, data);
    if (status != 0) mFailedErrno = errno;
    return status;
}

int CTovanExtAudioFile::CloseTovanFile() {
    if (mFilePath == nullptr) return 0;
    int result = 0;
    if (mFileType == FILE_TYPE_MP3)
        result = CloseMp3File();
    else
        result = mExtFile.Close();  // disposing finishes the file
    // Only now, with the file finished, may a tag rewriter replace it.
    ReleaseLock();
    free(mFilePath);
    mFilePath = nullptr;
    return result;
}

void CTovanExtAudioFile::ReleaseLock() {
    if (mLockFd >= 0) close(mLockFd);  // the lock goes with the descriptor
    mLockFd = -1;
}
