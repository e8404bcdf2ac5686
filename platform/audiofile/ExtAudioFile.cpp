// The extended audio file service, write side: WAV (16-bit PCM) through
// libsndfile and M4A (AAC) through M4aWriter, fed with the caller's 16-bit
// interleaved PCM and, when the client rate differs from the file's, a
// streaming libsoxr conversion in between.
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <vector>

#include <sndfile.h>
#include <soxr.h>

#include <AudioToolbox/AudioToolbox.h>
#include <SimWorld/SimWorld.h>

#include "audiofile/M4aWriter.h"

namespace {

const OSStatus kParamError = -50;

// Client frames converted per libsoxr call: bounds the converter's output
// buffer, whatever the size of one write.
const size_t kConvertChunkFrames = 4096;

bool IsPcm16(const AudioStreamBasicDescription& f) {
    return f.mFormatID == kAudioFormatLinearPCM && f.mBitsPerChannel == 16 &&
           (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0 &&
           (f.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian |
                              kAudioFormatFlagIsNonInterleaved)) == 0;
}

bool HasUsableRateAndChannels(const AudioStreamBasicDescription& f) {
    return f.mSampleRate >= 1.0 && f.mSampleRate <= 384000.0 && f.mChannelsPerFrame >= 1 &&
           f.mChannelsPerFrame <= 8;
}

bool PathOf(CFURLRef url, std::vector<char>& path) {
    for (size_t size = 4096; size <= (1u << 20); size *= 4) {
        path.resize(size);
        if (CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path.data()),
                                             static_cast<CFIndex>(size)))
            return true;
    }
    return false;
}

}  // namespace

struct OpaqueExtAudioFile {
    AudioFileTypeID mFileType = 0;
    AudioStreamBasicDescription mFileFormat{};
    AudioStreamBasicDescription mClientFormat{};
    bool mHasClientFormat = false;
    SNDFILE* mWav = nullptr;
    M4aWriter mM4a;
    soxr_t mConverter = nullptr;
    std::vector<SInt16> mConverted;  // converter output, interleaved, file rate
    size_t mConvertedFrames = 0;     // capacity of mConverted in frames

    ~OpaqueExtAudioFile() {
        if (mConverter != nullptr) soxr_delete(mConverter);
        if (mWav != nullptr) sf_close(mWav);
    }

    OSStatus Put(const SInt16* samples, size_t frames) {
        if (frames == 0) return 0;
        if (mWav != nullptr) {
            sf_count_t n = sf_writef_short(mWav, samples, static_cast<sf_count_t>(frames));
            return n == static_cast<sf_count_t>(frames) ? 0 : kAudioFileUnspecifiedError;
        }
        return mM4a.Write(samples, static_cast<UInt32>(frames));
    }

    // Input null: the end of the input; converts until the tail is out.
    OSStatus Convert(const SInt16* in, size_t frames) {
        UInt32 channels = mFileFormat.mChannelsPerFrame;
        size_t consumed = 0;
        for (;;) {
            size_t inFrames = in == nullptr ? 0 : frames - consumed;
            if (inFrames > kConvertChunkFrames) inFrames = kConvertChunkFrames;
            size_t used = 0, produced = 0;
            soxr_error_t error =
                soxr_process(mConverter, in == nullptr ? nullptr : in + consumed * channels, inFrames, &used,
                             mConverted.data(), mConvertedFrames, &produced);
            if (error != nullptr) return kAudioFileUnspecifiedError;
            consumed += used;
            OSStatus status = Put(mConverted.data(), produced);
            if (status != 0) return status;
            bool outputFull = produced == mConvertedFrames;
            if (in == nullptr ? produced == 0 : (consumed >= frames && !outputFull)) return 0;
        }
    }

    OSStatus FinishConversion() {
        if (mConverter == nullptr) return 0;
        OSStatus status = Convert(nullptr, 0);
        soxr_delete(mConverter);
        mConverter = nullptr;
        return status;
    }

    OSStatus SetClientFormat(const AudioStreamBasicDescription& client) {
        if (client.mFormatID != kAudioFormatLinearPCM) return kExtAudioFileError_NonPCMClientFormat;
        if (!IsPcm16(client) || client.mChannelsPerFrame != mFileFormat.mChannelsPerFrame ||
            !HasUsableRateAndChannels(client) || client.mBytesPerFrame != 2 * client.mChannelsPerFrame)
            return kExtAudioFileError_InvalidDataFormat;
        OSStatus status = FinishConversion();  // frames of an earlier client rate go out first
        if (status != 0) return status;
        if (client.mSampleRate != mFileFormat.mSampleRate) {
            // No dither: the input is already 16-bit, and the same input must
            // always give the same file.
            soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
            io.flags |= SOXR_NO_DITHER;
            soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
            soxr_error_t error = nullptr;
            mConverter = soxr_create(client.mSampleRate, mFileFormat.mSampleRate, mFileFormat.mChannelsPerFrame,
                                     &error, &io, &quality, &runtime);
            if (mConverter == nullptr || error != nullptr) {
                if (mConverter != nullptr) soxr_delete(mConverter);
                mConverter = nullptr;
                return kExtAudioFileError_InvalidDataFormat;
            }
            double ratio = mFileFormat.mSampleRate / client.mSampleRate;
            mConvertedFrames = static_cast<size_t>(kConvertChunkFrames * ratio) + 64;
            mConverted.assign(mConvertedFrames * mFileFormat.mChannelsPerFrame, 0);
        }
        mClientFormat = client;
        mHasClientFormat = true;
        return 0;
    }
};

extern "C" OSStatus ExtAudioFileCreateWithURL(CFURLRef inURL, AudioFileTypeID inFileType,
                                              const AudioStreamBasicDescription* inStreamDesc,
                                              const AudioChannelLayout*, UInt32 inFlags,
                                              ExtAudioFileRef* outExtAudioFile) {
    if (outExtAudioFile == nullptr) return kParamError;
    *outExtAudioFile = nullptr;
    OSStatus fault = SimWorldCheckFault(kSimFaultFileCreate, kSimAnyObject, kSimAnySelector, kSimAnyScope);
    if (fault != 0) return fault;
    if (inURL == nullptr || inStreamDesc == nullptr) return kParamError;

    const AudioStreamBasicDescription& format = *inStreamDesc;
    if (inFileType == kAudioFileWAVEType) {
        if (!IsPcm16(format) || !HasUsableRateAndChannels(format)) return kAudioFileUnsupportedDataFormatError;
    } else if (inFileType == kAudioFileM4AType) {
        if (format.mFormatID != kAudioFormatMPEG4AAC || !HasUsableRateAndChannels(format) ||
            !M4aWriter::SupportsRate(static_cast<int>(format.mSampleRate)))
            return kAudioFileUnsupportedDataFormatError;
    } else {
        return kAudioFileUnsupportedFileTypeError;
    }

    std::vector<char> path;
    if (!PathOf(inURL, path)) return kParamError;
    struct stat st;
    if ((inFlags & kAudioFileFlags_EraseFile) == 0 && stat(path.data(), &st) == 0) return kAudioFilePermissionsError;

    OpaqueExtAudioFile* file = new (std::nothrow) OpaqueExtAudioFile();
    if (file == nullptr) return kAudioFileUnspecifiedError;
    file->mFileType = inFileType;
    file->mFileFormat = format;
    OSStatus status = 0;
    if (inFileType == kAudioFileWAVEType) {
        file->mFileFormat.mBytesPerFrame = 2 * format.mChannelsPerFrame;
        file->mFileFormat.mBytesPerPacket = file->mFileFormat.mBytesPerFrame;
        file->mFileFormat.mFramesPerPacket = 1;
        SF_INFO info{};
        info.samplerate = static_cast<int>(format.mSampleRate);
        info.channels = static_cast<int>(format.mChannelsPerFrame);
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        file->mWav = sf_open(path.data(), SFM_WRITE, &info);
        if (file->mWav == nullptr) {
            status = kAudioFilePermissionsError;
        } else {
            // The header follows every write, so a file cut off by a crash
            // still reads up to its last write.
            sf_command(file->mWav, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
            // Until a client format is set, the caller writes the file's own format.
            file->mClientFormat = file->mFileFormat;
            file->mHasClientFormat = true;
        }
    } else {
        file->mFileFormat.mFramesPerPacket = 1024;
        status = file->mM4a.Open(path.data(), static_cast<int>(format.mSampleRate),
                                 static_cast<int>(format.mChannelsPerFrame));
    }
    if (status != 0) {
        delete file;
        return status;
    }
    *outExtAudioFile = file;
    return 0;
}

extern "C" OSStatus ExtAudioFileSetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                            UInt32 inPropertyDataSize, const void* inPropertyData) {
    if (inExtAudioFile == nullptr) return kParamError;
    if (inPropertyID != kExtAudioFileProperty_ClientDataFormat) return kExtAudioFileError_InvalidProperty;
    OSStatus fault =
        SimWorldCheckFault(kSimFaultFileSetClientFormat, kSimAnyObject, kSimAnySelector, kSimAnyScope);
    if (fault != 0) return fault;
    if (inPropertyData == nullptr || inPropertyDataSize != sizeof(AudioStreamBasicDescription))
        return kAudioFormatBadPropertySizeError;
    return inExtAudioFile->SetClientFormat(*static_cast<const AudioStreamBasicDescription*>(inPropertyData));
}

extern "C" OSStatus ExtAudioFileGetProperty(ExtAudioFileRef inExtAudioFile, ExtAudioFilePropertyID inPropertyID,
                                            UInt32* ioPropertyDataSize, void* outPropertyData) {
    if (inExtAudioFile == nullptr || ioPropertyDataSize == nullptr || outPropertyData == nullptr) return kParamError;
    const AudioStreamBasicDescription* format;
    if (inPropertyID == kExtAudioFileProperty_FileDataFormat)
        format = &inExtAudioFile->mFileFormat;
    else if (inPropertyID == kExtAudioFileProperty_ClientDataFormat)
        format = inExtAudioFile->mHasClientFormat ? &inExtAudioFile->mClientFormat : &inExtAudioFile->mFileFormat;
    else
        return kExtAudioFileError_InvalidProperty;
    if (*ioPropertyDataSize < sizeof *format) return kAudioFormatBadPropertySizeError;
    memcpy(outPropertyData, format, sizeof *format);
    *ioPropertyDataSize = sizeof *format;
    return 0;
}

extern "C" OSStatus ExtAudioFileWrite(ExtAudioFileRef inExtAudioFile, UInt32 inNumberFrames,
                                      const AudioBufferList* ioData) {
    if (inExtAudioFile == nullptr) return kParamError;
    OSStatus fault = SimWorldCheckFault(kSimFaultFileWrite, kSimAnyObject, kSimAnySelector, kSimAnyScope);
    if (fault != 0) return fault;
    OpaqueExtAudioFile& file = *inExtAudioFile;
    if (!file.mHasClientFormat) return kExtAudioFileError_InvalidDataFormat;  // AAC needs a PCM client format
    if (inNumberFrames == 0) return 0;
    unsigned long long needed = static_cast<unsigned long long>(inNumberFrames) * file.mClientFormat.mBytesPerFrame;
    if (ioData == nullptr || ioData->mNumberBuffers != 1 || ioData->mBuffers[0].mData == nullptr ||
        ioData->mBuffers[0].mDataByteSize < needed)
        return kParamError;
    const SInt16* samples = static_cast<const SInt16*>(ioData->mBuffers[0].mData);
    if (file.mConverter != nullptr) return file.Convert(samples, inNumberFrames);
    return file.Put(samples, inNumberFrames);
}

extern "C" OSStatus ExtAudioFileDispose(ExtAudioFileRef inExtAudioFile) {
    if (inExtAudioFile == nullptr) return kParamError;
    OSStatus status = inExtAudioFile->FinishConversion();
    OSStatus closed;
    if (inExtAudioFile->mWav != nullptr) {
        closed = sf_close(inExtAudioFile->mWav) == 0 ? 0 : kAudioFileUnspecifiedError;
        inExtAudioFile->mWav = nullptr;
    } else {
        closed = inExtAudioFile->mM4a.Finish();
    }
    delete inExtAudioFile;
    return status != 0 ? status : closed;
}
