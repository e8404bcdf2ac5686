// The extended audio file service, write side: WAV (16-bit PCM) through
// libsndfile and M4A (AAC) through the AAC plugin, fed with the caller's
// 16-bit interleaved PCM and, when the client rate differs from the file's, a
// streaming libsoxr conversion in between.
//
// WAV files are written in runs of kStageFrames and their header is brought
// up to date about once a second of sound (and at the close), so a process
// that dies mid-recording leaves a file that reads up to about its last
// second, without a header rewrite per block. A WAV file ends at the format's
// size limit (32-bit sizes, about 4 GiB): the write that reaches it keeps
// what fits and fails with kAudioFileDoesNotAllow64BitDataSizeError, as does
// every write after it; the file closes complete.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <vector>

#include <sndfile.h>
#include <soxr.h>

#include <AudioToolbox/AudioToolbox.h>
#include <SimWorld/SimWorld.h>

#include "audiofile/AacPlugin.h"

namespace {

const OSStatus kParamError = -50;

// Client frames converted per libsoxr call: bounds the converter's output
// buffer, whatever the size of one write.
const size_t kConvertChunkFrames = 4096;

// File frames gathered before they go to disk in one write (64 KiB of 16-bit
// stereo): far fewer system calls than one per block.
const size_t kStageFrames = 16384;

// A RIFF file counts its bytes after the first 8 in 32 bits.
const unsigned long long kRiffLimit = 0xFFFFFFFFull;

// A lower limit for the sound data of WAV files, set by the world's control
// (0: the format's own).
std::atomic<unsigned long long> gWavDataLimit{0};  // relaxed: a setting read at open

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

// Relaxed: a value on its own, set by tests before they open files.
extern "C" void SimWorldSetWavDataLimit(UInt64 bytes) { gWavDataLimit.store(bytes, std::memory_order_relaxed); }

struct OpaqueExtAudioFile {
    AudioFileTypeID mFileType = 0;
    AudioStreamBasicDescription mFileFormat{};
    AudioStreamBasicDescription mClientFormat{};
    bool mHasClientFormat = false;
    const KestoAacApi* mAac = nullptr;
    KestoAacWriter* mM4a = nullptr;
    soxr_t mConverter = nullptr;
    std::vector<SInt16> mConverted;  // converter output for M4A, interleaved, file rate
    size_t mConvertedFrames = 0;     // capacity of mConverted in frames

    // WAV
    SNDFILE* mWav = nullptr;
    std::vector<SInt16> mStage;     // file frames not yet handed to libsndfile
    size_t mStageFill = 0;          // in frames
    UInt64 mFramesSinceHeader = 0;  // file frames written since the header was last brought up to date
    UInt64 mFramesInFile = 0;       // file frames taken, staged ones included
    UInt64 mMaxFrames = 0;          // what the format's sizes can count
    OSStatus mWavError = 0;         // sticky: the limit reached or a failed write

    ~OpaqueExtAudioFile() {
        if (mConverter != nullptr) soxr_delete(mConverter);
        if (mWav != nullptr) sf_close(mWav);
        if (mM4a != nullptr) mAac->Finish(mM4a);
    }

    UInt32 Channels() const { return mFileFormat.mChannelsPerFrame; }

    OSStatus OpenWav(const char* path) {
        SF_INFO info{};
        info.samplerate = static_cast<int>(mFileFormat.mSampleRate);
        info.channels = static_cast<int>(Channels());
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        mWav = sf_open(path, SFM_WRITE, &info);
        if (mWav == nullptr) return kAudioFilePermissionsError;
        mStage.assign(kStageFrames * Channels(), 0);
        // The header is on disk now: what it leaves of the 32-bit count is
        // the room for sound.
        struct stat st;
        unsigned long long header = stat(path, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
        if (header < 44) header = 44;
        unsigned long long room = kRiffLimit - (header - 8);
        unsigned long long limit = gWavDataLimit.load(std::memory_order_relaxed);  // relaxed: a value on its own
        if (limit != 0 && limit < room) room = limit;
        mMaxFrames = room / mFileFormat.mBytesPerFrame;
        return 0;
    }

    OSStatus FlushStage() {
        if (mStageFill == 0) return 0;
        sf_count_t n = sf_writef_short(mWav, mStage.data(), static_cast<sf_count_t>(mStageFill));
        bool whole = n == static_cast<sf_count_t>(mStageFill);
        mStageFill = 0;
        if (!whole) mWavError = kAudioFileUnspecifiedError;
        return whole ? 0 : kAudioFileUnspecifiedError;
    }

    // Staged frames go out, and the header counts them.
    OSStatus UpdateWavHeader() {
        OSStatus status = FlushStage();
        sf_command(mWav, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        mFramesSinceHeader = 0;
        return status;
    }

    // `frames` frames were placed at the stage's end.
    OSStatus CommitStaged(size_t frames) {
        mStageFill += frames;
        mFramesInFile += frames;
        mFramesSinceHeader += frames;
        if (mFramesSinceHeader >= static_cast<UInt64>(mFileFormat.mSampleRate)) return UpdateWavHeader();
        if (mStageFill == kStageFrames) return FlushStage();
        return 0;
    }

    // Room at the stage's end, in frames, within the format's limit.
    size_t StageRoom() const {
        size_t room = kStageFrames - mStageFill;
        UInt64 left = mMaxFrames - mFramesInFile;
        return left < room ? static_cast<size_t>(left) : room;
    }

    // The format counts no more: the file ends here, whole.
    OSStatus EndAtLimit() {
        mWavError = kAudioFileDoesNotAllow64BitDataSizeError;
        UpdateWavHeader();
        return mWavError;
    }

    OSStatus PutWav(const SInt16* samples, size_t frames) {
        if (mWavError != 0) return mWavError;
        UInt32 channels = Channels();
        while (frames > 0) {
            size_t room = StageRoom();
            if (room == 0) return EndAtLimit();
            size_t take = frames < room ? frames : room;
            memcpy(mStage.data() + mStageFill * channels, samples, take * channels * sizeof(SInt16));
            OSStatus status = CommitStaged(take);
            if (status != 0) return status;
            samples += take * channels;
            frames -= take;
        }
        return 0;
    }

    OSStatus Put(const SInt16* samples, size_t frames) {
        if (frames == 0) return 0;
        if (mWav != nullptr) return PutWav(samples, frames);
        return mAac->Write(mM4a, samples, static_cast<UInt32>(frames));
    }

    // Input null: the end of the input; converts until the tail is out. WAV
    // output goes straight into the stage.
    OSStatus Convert(const SInt16* in, size_t frames) {
        UInt32 channels = Channels();
        size_t consumed = 0;
        for (;;) {
            size_t inFrames = in == nullptr ? 0 : frames - consumed;
            if (inFrames > kConvertChunkFrames) inFrames = kConvertChunkFrames;
            SInt16* out = mConverted.data();
            size_t room = mConvertedFrames;
            if (mWav != nullptr) {
                if (mWavError != 0) return mWavError;
                room = StageRoom();
                if (room == 0) {
                    if (mStageFill < kStageFrames) return EndAtLimit();
                    OSStatus status = FlushStage();
                    if (status != 0) return status;
                    continue;
                }
                out = mStage.data() + mStageFill * channels;
            }
            size_t used = 0, produced = 0;
            soxr_error_t error = soxr_process(mConverter, in == nullptr ? nullptr : in + consumed * channels,
                                              inFrames, &used, out, room, &produced);
            if (error != nullptr) return kAudioFileUnspecifiedError;
            consumed += used;
            OSStatus status = mWav != nullptr ? (produced > 0 ? CommitStaged(produced) : 0) : Put(out, produced);
            if (status != 0) return status;
            bool outputFull = produced == room;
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
            !AacPlugin::SupportsRate(static_cast<int>(format.mSampleRate)))
            return kAudioFileUnsupportedDataFormatError;
    } else {
        return kAudioFileUnsupportedFileTypeError;
    }

    std::vector<char> path;
    if (!PathOf(inURL, path)) return kParamError;
    struct stat st;
    bool existed = stat(path.data(), &st) == 0;
    if ((inFlags & kAudioFileFlags_EraseFile) == 0 && existed) return kAudioFilePermissionsError;
    // A file this call makes and then cannot start (a full disk at the
    // header) is removed again; so is an empty one it was to replace (a name
    // reserved for it). Anything else that was there is left alone.
    bool removeOnFailure = !existed || st.st_size == 0;

    OpaqueExtAudioFile* file = new (std::nothrow) OpaqueExtAudioFile();
    if (file == nullptr) return kAudioFileUnspecifiedError;
    file->mFileType = inFileType;
    file->mFileFormat = format;
    OSStatus status = 0;
    if (inFileType == kAudioFileWAVEType) {
        file->mFileFormat.mBytesPerFrame = 2 * format.mChannelsPerFrame;
        file->mFileFormat.mBytesPerPacket = file->mFileFormat.mBytesPerFrame;
        file->mFileFormat.mFramesPerPacket = 1;
        status = file->OpenWav(path.data());
        // Until a client format is set, the caller writes the file's own format.
        file->mClientFormat = file->mFileFormat;
        file->mHasClientFormat = status == 0;
    } else {
        file->mFileFormat.mFramesPerPacket = 1024;
        file->mAac = AacPlugin::Api();
        status = file->mAac == nullptr ? kAudioFileUnsupportedDataFormatError
                                       : file->mAac->Open(path.data(), static_cast<int>(format.mSampleRate),
                                                          static_cast<int>(format.mChannelsPerFrame), &file->mM4a);
    }
    if (status != 0) {
        delete file;
        if (removeOnFailure) remove(path.data());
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
    // A limit or failure that a write reported already is not reported again.
    OSStatus earlier = inExtAudioFile->mWavError;
    OSStatus status = inExtAudioFile->FinishConversion();
    if (earlier != 0 && status == earlier) status = 0;
    OSStatus closed;
    if (inExtAudioFile->mWav != nullptr) {
        closed = inExtAudioFile->FlushStage();
        if (sf_close(inExtAudioFile->mWav) != 0 && closed == 0) closed = kAudioFileUnspecifiedError;
        inExtAudioFile->mWav = nullptr;
    } else if (inExtAudioFile->mM4a != nullptr) {
        closed = inExtAudioFile->mAac->Finish(inExtAudioFile->mM4a);
        inExtAudioFile->mM4a = nullptr;
    } else {
        closed = kAudioFileNotOpenError;
    }
    delete inExtAudioFile;
    return status != 0 ? status : closed;
}
