/*
 * Basic types and records of the audio platform, as the platform spells them.
 * Plain C; shared by the hardware layer, the audio unit and the file services.
 * Types and constants only: nothing here runs, so any thread, real-time too.
 */
#ifndef PLATFORM_COREAUDIOTYPES_H
#define PLATFORM_COREAUDIOTYPES_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t  UInt8;
typedef int8_t   SInt8;
typedef uint16_t UInt16;
typedef int16_t  SInt16;
typedef uint32_t UInt32;
typedef int32_t  SInt32;
typedef uint64_t UInt64;
typedef int64_t  SInt64;
typedef float    Float32;
typedef double   Float64;
typedef unsigned char Boolean;
typedef int32_t  OSStatus;
typedef int16_t  OSErr;
typedef uint32_t FourCharCode;
typedef FourCharCode OSType;

enum { noErr = 0 };

/* The 40-byte stream format record. */
typedef struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    UInt32  mFormatID;
    UInt32  mFormatFlags;
    UInt32  mBytesPerPacket;
    UInt32  mFramesPerPacket;
    UInt32  mBytesPerFrame;
    UInt32  mChannelsPerFrame;
    UInt32  mBitsPerChannel;
    UInt32  mReserved;
} AudioStreamBasicDescription;

typedef struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void*  mData;
} AudioBuffer;

/* A buffer list holds mNumberBuffers buffers; the record declares one and
 * larger lists are allocated with room for the rest. */
typedef struct AudioBufferList {
    UInt32      mNumberBuffers;
    AudioBuffer mBuffers[1];
} AudioBufferList;

typedef struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
} SMPTETime;

enum {
    kAudioTimeStampSampleTimeValid = (1u << 0),
    kAudioTimeStampHostTimeValid   = (1u << 1)
};

typedef struct AudioTimeStamp {
    Float64   mSampleTime;
    UInt64    mHostTime;
    Float64   mRateScalar;
    UInt64    mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32    mFlags;
    UInt32    mReserved;
} AudioTimeStamp;

typedef struct AudioChannelLayout AudioChannelLayout;

/* Format identifiers and flags. */
enum {
    kAudioFormatLinearPCM    = 0x6C70636D, /* 'lpcm' */
    kAudioFormatMPEG4AAC     = 0x61616320, /* 'aac ' */
    kAudioFormatMPEGLayer3   = 0x2E6D7033  /* '.mp3' */
};

enum {
    kAudioFormatFlagIsFloat          = (1u << 0),
    kAudioFormatFlagIsBigEndian      = (1u << 1),
    kAudioFormatFlagIsSignedInteger  = (1u << 2),
    kAudioFormatFlagIsPacked         = (1u << 3),
    kAudioFormatFlagIsNonInterleaved = (1u << 5),
    kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked
};

#ifdef __cplusplus
}
#endif

#endif
