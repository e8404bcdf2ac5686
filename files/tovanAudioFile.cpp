#include "files/tovanAudioFile.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

CTovanExtAudioFile::CTovanExtAudioFile()
    : mFilePath(nullptr),
      mFileType(FILE_TYPE_M4A),
      mMp3File(nullptr),
      mLame(nullptr),
      mMp3Buffer(nullptr),
      mMp3Bytes(0),
      mMp3HasSound(false),
      mMp3Pending(0),
      mMp3WholeBytes(0),
      mMp3Failed(false),
      mBitRate(0),
      mFileFormat(),
      mClientFormat() {}

CTovanExtAudioFile::~CTovanExtAudioFile() { CloseTovanFile(); }

char* CTovanExtAudioFile::CreateFileName(const char* folder, const char* ext, bool temporary) {
    if (folder == nullptr || folder[0] == '\0' || ext == nullptr) return nullptr;

    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return nullptr;

    // Room for the longest form: separator, "AU", yyyy-mm-dd, blank, hhmmss,
    // " temp", the dot, a three-letter extension and the NUL.
    size_t folderLength = strlen(folder);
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

bool PathExists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

}  // namespace

char* CTovanExtAudioFile::UniquePath(char* path) {
    if (!PathExists(path)) return path;
    const char* dot = strrchr(path, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - path) : strlen(path);
    size_t size = strlen(path) + 8;
    char* candidate = static_cast<char*>(malloc(size));
    if (candidate == nullptr) {
        free(path);
        return nullptr;
    }
    for (int n = 2; n < 1000; ++n) {
        snprintf(candidate, size, "%.*s-%d%s", static_cast<int>(stem), path, n, dot != nullptr ? dot : "");
        if (!PathExists(candidate)) break;
    }
    free(path);
    return candidate;
}

int CTovanExtAudioFile::CreateTovanFile(const char* folder, enum_tagFileType type,
                                        AudioStreamBasicDescription fileFormat,
                                        AudioStreamBasicDescription clientFormat, bool temporary, int bitRate) {
    if (mFilePath != nullptr) CloseTovanFile();
    if (folder == nullptr || folder[0] == '\0') return kTovanErrNoFile;
    if (type != FILE_TYPE_MP3 && type != FILE_TYPE_M4A && type != FILE_TYPE_WAV) return kTovanErrNoFile;

    mFilePath = CreateFileName(folder, FileExt[type], temporary);
    if (mFilePath == nullptr) return kTovanErrNoMemory;
    // Names have a resolution of one second: a split within the same second
    // must not replace the recording (or the kept sample) made just before.
    mFilePath = UniquePath(mFilePath);
    if (mFilePath == nullptr) return kTovanErrNoMemory;

    mFileType = type;
    mBitRate = bitRate;
    mFileFormat = fileFormat;
    mClientFormat = clientFormat;

    int result;
    if (type == FILE_TYPE_MP3)
        result = CreateMp3FIle(mFilePath);
    else
        result = CreateAppleFile(&mExtFile, mFilePath, AUFileTypes[type].fileTypeID, mFileFormat, mClientFormat);
    if (result != 0) {
        free(mFilePath);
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
    OSStatus status = ExtAudioFileCreateWithURL(url, fileTypeID, &fileFormat, nullptr, kAudioFileFlags_EraseFile, &ref);
    CFRelease(url);
    if (status != noErr) return status;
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
    if (frames == 0) return mFileType == FILE_TYPE_MP3 ? WriteMp3File(nullptr, 0) : 0;

    // The first buffer must hold every interleaved frame asked for.
    unsigned long long bytesPerFrame = mFileType == FILE_TYPE_MP3 ? 2ull * mFileFormat.mChannelsPerFrame
                                                                  : mClientFormat.mBytesPerFrame;
    if (data == nullptr || data->mNumberBuffers == 0 || data->mBuffers[0].mData == nullptr ||
        data->mBuffers[0].mDataByteSize < frames * bytesPerFrame)
        return kTovanErrBadBuffer;
    if (mFileType == FILE_TYPE_MP3) return WriteMp3File(static_cast<short*>(data->mBuffers[0].mData), frames);
    return ExtAudioFileWrite(mExtFile.GetExtAudioFileRef(), frames, data);
}

int CTovanExtAudioFile::CloseTovanFile() {
    if (mFilePath == nullptr) return 0;
    int result = 0;
    if (mFileType == FILE_TYPE_MP3)
        result = CloseMp3File();
    else
        result = mExtFile.Close();  // disposing finishes the file
    free(mFilePath);
    mFilePath = nullptr;
    return result;
}
