/*
 * The audio hardware layer: audio objects, their properties, property
 * listeners and device IO procedures.
 *
 * Threads: every call may be made from any thread, except where noted. The
 * IO procedures of a started device are called on that device's IO thread
 * (in the stepped world: on the thread that advances the clock). Property
 * listeners are called on the platform's notification thread, never on the
 * thread that made the change.
 *
 * Real-time: none of these calls may be made from an IO procedure or an
 * input callback; they take the world's lock.
 *
 * Results: 0 (kAudioHardwareNoError) or one of the status codes below.
 */
#ifndef PLATFORM_COREAUDIO_H
#define PLATFORM_COREAUDIO_H

#include <CoreAudio/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

typedef struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope    mScope;
    AudioObjectPropertyElement  mElement;
} AudioObjectPropertyAddress;

enum {
    kAudioObjectUnknown      = 0,
    kAudioObjectSystemObject = 1
};

/* Scopes and elements. */
enum {
    kAudioObjectPropertyScopeGlobal   = 0x676C6F62, /* 'glob' */
    kAudioObjectPropertyScopeInput    = 0x696E7074, /* 'inpt' */
    kAudioObjectPropertyScopeOutput   = 0x6F757470, /* 'outp' */
    kAudioDevicePropertyScopeInput    = 0x696E7074, /* 'inpt' */
    kAudioDevicePropertyScopeOutput   = 0x6F757470, /* 'outp' */
    kAudioObjectPropertyElementMaster = 0,
    kAudioObjectPropertyElementMain   = 0
};

/* System object properties. */
enum {
    kAudioHardwarePropertyDevices             = 0x64657623, /* 'dev#' */
    kAudioHardwarePropertyDefaultInputDevice  = 0x64496E20, /* 'dIn ' */
    kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574, /* 'dOut' */
    /* Told (never read) when the audio server went away: every device with
     * it; the devices a later call finds are new ones. */
    kAudioHardwarePropertyServiceRestarted    = 0x73727374  /* 'srst' */
};

/* Object and device properties. */
enum {
    kAudioObjectPropertyName                 = 0x6C6E616D, /* 'lnam', a CFStringRef the caller releases */
    kAudioDevicePropertyDeviceName           = 0x6E616D65, /* 'name', NUL-terminated bytes */
    kAudioDevicePropertyDeviceUID            = 0x75696420, /* 'uid ', a CFStringRef the caller releases:
                                                              the sound server's own name of the device */
    kAudioDevicePropertyDeviceIsAlive        = 0x6C69766E, /* 'livn', UInt32 */
    kAudioDevicePropertyStreams              = 0x73746D23, /* 'stm#', AudioStreamID[] */
    kAudioDevicePropertyStreamConfiguration  = 0x736C6179, /* 'slay', AudioBufferList */
    kAudioDevicePropertyStreamFormat         = 0x73666D74, /* 'sfmt', AudioStreamBasicDescription */
    kAudioDevicePropertyNominalSampleRate    = 0x6E737274, /* 'nsrt', Float64 */
    kAudioDevicePropertyBufferFrameSize      = 0x6673697A, /* 'fsiz', UInt32 */
    kAudioDevicePropertySafetyOffset         = 0x73616674, /* 'saft', UInt32 */
    kAudioDevicePropertyLatency              = 0x6C746E63, /* 'ltnc', UInt32 */
    kAudioDevicePropertyMute                 = 0x6D757465, /* 'mute', UInt32 */
    kAudioDevicePropertyDataSource           = 0x73737263, /* 'ssrc', UInt32 */
    kAudioDevicePropertyDataSources          = 0x73736323  /* 'ssc#', UInt32[] */
};

/* Data-source ids of the simulated built-in output. */
enum {
    kSimDataSourceInternalSpeaker = 0x6973706B, /* 'ispk' */
    kSimDataSourceHeadphones      = 0x6864706E  /* 'hdpn' */
};

/* Status codes. */
enum {
    kAudioHardwareNoError                   = 0,
    kAudioHardwareNotRunningError           = 0x73746F70, /* 'stop' */
    kAudioHardwareUnspecifiedError          = 0x77686174, /* 'what' */
    kAudioHardwareUnknownPropertyError      = 0x77686F3F, /* 'who?' */
    kAudioHardwareBadPropertySizeError      = 0x2173697A, /* '!siz' */
    kAudioHardwareIllegalOperationError     = 0x6E6F7065, /* 'nope' */
    kAudioHardwareBadObjectError            = 0x216F626A, /* '!obj' */
    kAudioHardwareBadDeviceError            = 0x21646576, /* '!dev' */
    kAudioHardwareUnsupportedOperationError = 0x756E6F70, /* 'unop' */
    kAudioDeviceUnsupportedFormatError      = 0x21646174, /* '!dat' */
    kAudioDevicePermissionsError            = 0x21686F67  /* '!hog' */
};

Boolean  AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
/* On success *ioDataSize holds the bytes written (at most the size given). */
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData,
                                    UInt32 inDataSize, const void* inData);

/* A listener gets every address that changed in one notification; several
 * may come in one call. Its result is ignored. */
typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses,
                                                    void* inClientData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
/* Once this returns, the listener is not running and is not called again. */
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);

/* The IO procedure of a device: called once per IO cycle with the cycle's
 * input (null when the device has no input) and the output buffers (null
 * when it has no output), which come zero-filled. Runs on the device's IO
 * thread and must not block. */
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
typedef AudioDeviceIOProc AudioDeviceIOProcID;

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
/* A null procedure starts or stops the device itself (hardware only). */
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
/* Once this returns, the procedure is not running and is not called again
 * (when called from that procedure itself, from its next cycle on). */
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

#ifdef __cplusplus
}
#endif

#endif
