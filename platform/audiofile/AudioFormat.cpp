// The audio format service: completes the description of a format from its
// format ID, rate and channel count.
#include <AudioToolbox/AudioToolbox.h>
#include <SimWorld/SimWorld.h>

#include "audiofile/AacPlugin.h"

namespace {

// MPEG-4 audio object type of AAC LC, as the format flags of an AAC
// description carry it.
const UInt32 kMPEG4ObjectAACLC = 2;

}  // namespace

extern "C" OSStatus AudioFormatGetProperty(AudioFormatPropertyID inPropertyID, UInt32 inSpecifierSize,
                                           const void* inSpecifier, UInt32* ioPropertyDataSize,
                                           void* outPropertyData) {
    if (inPropertyID != kAudioFormatProperty_FormatInfo) return kAudioFormatUnknownFormatError;
    OSStatus fault = SimWorldCheckFault(kSimFaultFormatInfo, kSimAnyObject, kSimAnySelector, kSimAnyScope);
    if (fault != 0) return fault;
    if (ioPropertyDataSize == nullptr || outPropertyData == nullptr ||
        *ioPropertyDataSize < sizeof(AudioStreamBasicDescription))
        return kAudioFormatBadPropertySizeError;

    AudioStreamBasicDescription& f = *static_cast<AudioStreamBasicDescription*>(outPropertyData);
    if (f.mSampleRate <= 0.0 || f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > 8)
        return kAudioFormatUnsupportedDataFormatError;
    if (f.mFormatID == kAudioFormatMPEG4AAC) {
        // Only the rates the encoder can write are AAC rates.
        if (f.mSampleRate != static_cast<int>(f.mSampleRate) || !AacPlugin::SupportsRate(static_cast<int>(f.mSampleRate)))
            return kAudioFormatUnsupportedDataFormatError;
        f.mFormatFlags = kMPEG4ObjectAACLC;
        f.mBytesPerPacket = 0;  // variable
        f.mFramesPerPacket = 1024;
        f.mBytesPerFrame = 0;
        f.mBitsPerChannel = 0;
        f.mReserved = 0;
    } else if (f.mFormatID == kAudioFormatLinearPCM) {
        if (f.mBitsPerChannel == 0 || f.mBitsPerChannel % 8 != 0) return kAudioFormatUnsupportedDataFormatError;
        f.mBytesPerFrame = f.mChannelsPerFrame * (f.mBitsPerChannel / 8);
        f.mBytesPerPacket = f.mBytesPerFrame;
        f.mFramesPerPacket = 1;
        f.mFormatFlags |= kAudioFormatFlagIsPacked;
        f.mReserved = 0;
    } else {
        return kAudioFormatUnsupportedDataFormatError;
    }
    *ioPropertyDataSize = sizeof(AudioStreamBasicDescription);
    return 0;
}
