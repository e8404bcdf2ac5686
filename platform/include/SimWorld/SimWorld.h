/*
 * Control of the simulated audio world that stands behind the platform
 * layer: its devices, its clock, what applications play, what devices hear,
 * what output devices finally play, and the faults it injects.
 *
 * A process has one world, shared by every library that links the platform.
 * Until the first control call it is the default world, running in real
 * time; SimWorldReset gives an empty, stepped world that a test builds.
 *
 * Threads: control calls come from one control thread at a time (the test
 * or host thread), never from an IO procedure, an input callback or a
 * property listener. In stepped mode the IO procedures and input callbacks
 * of every running device run synchronously inside SimWorldAdvance, on the
 * calling thread, in time order. In real-time mode each running device has
 * its own IO thread. Property listeners always run on the world's
 * notification thread.
 *
 * Results: 0 for success, or a platform status (kAudioHardwareBadDeviceError
 * for an unknown device, kAudioHardwareIllegalOperationError for a call the
 * current mode does not allow).
 */
#ifndef PLATFORM_SIMWORLD_H
#define PLATFORM_SIMWORLD_H

#include <CoreAudio/CoreAudio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Devices --------------------------------------------------------- */

typedef struct SimDeviceConfig {
    const char* name;            /* UTF-8; null: the device reports no name */
    UInt32 inputStreams;         /* number of input streams */
    UInt32 inputChannels;        /* channels of each input stream */
    UInt32 outputStreams;
    UInt32 outputChannels;       /* channels of each output stream */
    Float64 sampleRate;          /* nominal rate of both directions */
    UInt32 bufferFrames;         /* IO buffer frame size */
    UInt32 inputSafetyOffset;    /* frames */
    UInt32 outputSafetyOffset;   /* frames */
    int loopback;                /* 1: returns at its input what is played to its output */
    int hasOutputMute;           /* mute control in the output scope */
    int hasInputMute;            /* mute control in the input scope */
    int muteSettable;            /* the mute controls are settable */
    UInt32 outputMute;           /* initial values */
    UInt32 inputMute;
    int hasDataSource;           /* output data-source property (speakers, headphones) */
    int rateSettable;            /* the nominal rate may be changed */
    UInt32 bufferFrameQuantum;   /* 0: any buffer size; else sizes round up to a multiple */
} SimDeviceConfig;

/* A config with the given name and directions and the usual values:
 * 44100 Hz, 512-frame buffers, safety offsets 0, no mute controls, no data
 * source, rate settable. */
SimDeviceConfig SimDeviceConfigMake(const char* name, UInt32 inputChannels, UInt32 outputChannels);

/* Adds a device at the end of the device list; returns its id (non-zero,
 * never reused within a process), or 0 on a bad config. */
AudioObjectID SimWorldAddDevice(const SimDeviceConfig* config);
/* Unplugs a device: it leaves the device list, its IO stops, and every
 * property call on it fails with kAudioHardwareBadObjectError. When it was
 * the default output, the first remaining output-only device becomes the
 * default. Listeners of the device list and the default output are told. */
OSStatus SimWorldRemoveDevice(AudioObjectID device);
/* Changes a device's data source as a user plugging headphones would; the
 * device's data-source listeners are told. */
OSStatus SimWorldSetDataSource(AudioObjectID device, UInt32 dataSourceID);

/* Delivers one notification with these changed addresses of the object to
 * its listeners (each listener registered for any of them is called once,
 * with all of them), as the platform does when several properties change
 * together. */
OSStatus SimWorldNotify(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses);

/* ---- World ------------------------------------------------------------ */

/* Stops every IO thread, drops every device, listener, fault and signal,
 * and leaves an empty world in stepped mode at time 0. */
void SimWorldReset(void);
/* Reset, then the default world's devices (see docs/simulated-world.md):
 * "Built-in Microphone", "Line In", "Built-in Output", "USB Headset",
 * "Tovan Audio Device", with the demo programme playing and the microphone
 * hearing it. Stays in the mode it is given. */
void SimWorldLoadDefault(int realTime, double speed);
/* 0: stepped mode. Otherwise real-time mode, speed times faster than real
 * time (1.0 = real time). */
OSStatus SimWorldSetRealTime(int realTime, double speed);
int SimWorldIsRealTime(void);

/* ---- Clock (stepped mode) --------------------------------------------- */

/* World time in nanoseconds since the reset. */
UInt64 SimWorldNow(void);
/* Runs every IO cycle of every running device that falls due up to now +
 * nanoseconds, in time order, then returns. Stepped mode only. */
OSStatus SimWorldAdvance(UInt64 nanoseconds);
/* Runs exactly the next cycles of one device (other devices' cycles that
 * fall due before them run too, in order). */
OSStatus SimWorldAdvanceCycles(AudioObjectID device, UInt32 cycles);
/* Blocks until every thread waiting on a platform semaphore is blocked with
 * a count of zero and no property notification is pending or running.
 * Any mode. */
void SimWorldWaitIdle(void);

/* ---- Device clocks and buffers ---------------------------------------- */

/* The device's clock runs at factor times its nominal rate (1.0001 is
 * slightly fast), so devices drift against each other. */
OSStatus SimWorldSetClockFactor(AudioObjectID device, double factor);
/* The sample time of the device's next cycle; the device continues from
 * there (a lower value is a clock that restarts). */
OSStatus SimWorldSetNextSampleTime(AudioObjectID device, Float64 sampleTime);
/* How a stalled device comes back (SimWorldStallDevice). */
typedef enum SimStallKind {
    kSimStallLate = 0,   /* the cycles that fell due in the stall run at its end, back to back, each with
                            its own sample time (a server that hands a stream's frames over late) */
    kSimStallLost = 1    /* the device's clock ran on: those cycles never run, and the next one's sample
                            time is as far on as if they had (an output that underran, an input that
                            overran) */
} SimStallKind;
/* Stepped mode: the device runs no cycle for the next `nanoseconds` of
 * world time (a device, a server or an IO thread that stalls); other
 * devices run on. A running device only. */
OSStatus SimWorldStallDevice(AudioObjectID device, UInt64 nanoseconds, SimStallKind kind);
/* For the next `cycles` cycles the input buffer holds only `frames` frames
 * (mDataByteSize says so); the sample time still advances by the buffer size. */
OSStatus SimWorldSetShortInput(AudioObjectID device, UInt32 frames, UInt32 cycles);

typedef enum SimOutputLayout {
    kSimOutputInterleaved = 0,   /* one buffer per stream, channels interleaved (the default) */
    kSimOutputMonoBuffers = 1,   /* one buffer per channel */
    kSimOutputLongBuffers = 2    /* as interleaved, with `extraFrames` more frames than the buffer size */
} SimOutputLayout;
OSStatus SimWorldSetOutputLayout(AudioObjectID device, SimOutputLayout layout, UInt32 extraFrames);

/* ---- Signals ---------------------------------------------------------- */

/* A signal generator: writes `frames` interleaved frames of `channels`
 * channels, starting at frame `frameIndex` of the signal, at `sampleRate`. */
typedef void (*SimSignalProc)(void* context, UInt64 frameIndex, Float64 sampleRate, UInt32 channels,
                              UInt32 frames, float* out);

typedef enum SimSignalKind {
    kSimSignalSilence = 0,
    kSimSignalDemo = 1,          /* the demo programme: phrases of sound and pauses of a few seconds */
    kSimSignalSine = 2,          /* a sine of `frequency` Hz at `amplitude` on every channel */
    kSimSignalProcedure = 3,     /* frames from `proc` */
    kSimSignalFile = 4           /* frames of a WAV file, then silence */
} SimSignalKind;

typedef struct SimSignal {
    SimSignalKind kind;
    double frequency;
    double amplitude;            /* 0 to 1 */
    SimSignalProc proc;
    void* context;
    const char* path;            /* kSimSignalFile */
} SimSignal;

/* What applications play to the system: it goes to whichever device is the
 * default output at each cycle, continuing where it stood. */
OSStatus SimWorldSetSystemSignal(const SimSignal* signal);
/* What an input device hears (its input streams; a loopback device hears
 * what is played to it, and this call adds to that). */
OSStatus SimWorldSetInputSignal(AudioObjectID device, const SimSignal* signal);
/* Frames of the system signal played so far. */
UInt64 SimWorldSystemFramesPlayed(void);
/* Real-time mode: IO cycles that devices skipped since the reset because
 * their IO thread fell far behind (a machine too slow for the speed): the
 * sound of those cycles never happened. */
UInt64 SimWorldSkippedCycles(void);

/* ---- What output devices play ------------------------------------------- */

/* Starts keeping what the device finally plays (the mix of the system
 * signal, when it is the default output, and every IO procedure's output),
 * up to maxFrames frames, interleaved over all its output channels. */
OSStatus SimWorldCaptureOutput(AudioObjectID device, UInt32 maxFrames);
/* Copies up to maxFrames kept frames and returns the number of frames kept
 * in all; `firstSampleTime` receives the device sample time of the first
 * kept frame. */
UInt32 SimWorldReadOutput(AudioObjectID device, float* out, UInt32 maxFrames, Float64* firstSampleTime);

/* ---- Files ------------------------------------------------------------ */

/* WAV files created from now on take at most `bytes` bytes of sound, as if
 * the format's 32-bit sizes ended there (the file ends whole, the write that
 * reaches the limit fails); 0 gives back the format's own limit of about
 * 4 GiB. Lets a test reach the limit without writing gigabytes. */
void SimWorldSetWavDataLimit(UInt64 bytes);

/* ---- Faults ----------------------------------------------------------- */

typedef enum SimFaultPoint {
    kSimFaultPropertyGet = 1,       /* AudioObjectGetPropertyData (object, selector, scope) */
    kSimFaultPropertySet = 2,       /* AudioObjectSetPropertyData */
    kSimFaultPropertySize = 3,      /* AudioObjectGetPropertyDataSize */
    kSimFaultPropertySettable = 4,  /* AudioObjectIsPropertySettable */
    kSimFaultAddListener = 5,
    kSimFaultRemoveListener = 6,
    kSimFaultDefaultOutputStuck = 7,/* setting the default output succeeds but changes nothing */
    kSimFaultRateRefused = 8,       /* the device keeps its rate; setting it answers `status` (0 allowed) */
    kSimFaultCreateIOProc = 9,      /* AudioDeviceCreateIOProcID on object */
    kSimFaultStartIOProc = 10,      /* AudioDeviceStart on object */
    kSimFaultFindComponent = 20,    /* FindNextComponent finds nothing */
    kSimFaultOpenComponent = 21,    /* OpenAComponent (status is taken as OSErr) */
    kSimFaultUnitSetProperty = 22,  /* AudioUnitSetProperty (selector = property id, scope = unit scope) */
    kSimFaultUnitGetProperty = 23,  /* AudioUnitGetProperty */
    kSimFaultUnitInitialize = 24,
    kSimFaultUnitStart = 25,
    kSimFaultUnitRender = 26,       /* AudioUnitRender */
    kSimFaultFormatInfo = 30,       /* AudioFormatGetProperty */
    kSimFaultFileCreate = 31,       /* ExtAudioFileCreateWithURL */
    kSimFaultFileSetClientFormat = 32,
    kSimFaultFileWrite = 33         /* ExtAudioFileWrite */
} SimFaultPoint;

enum { kSimAnyObject = 0xFFFFFFFFu, kSimAnySelector = 0xFFFFFFFFu, kSimAnyScope = 0xFFFFFFFFu };

typedef struct SimFault {
    SimFaultPoint point;
    AudioObjectID object;        /* device id, or kSimAnyObject */
    UInt32 selector;             /* property selector / unit property id, or kSimAnySelector */
    UInt32 scope;                /* property scope / unit scope, or kSimAnyScope */
    OSStatus status;             /* what the failing call answers */
    UInt32 skip;                 /* matching calls that still succeed first */
    UInt32 count;                /* matching calls that then fail; 0 = every one from then on */
} SimFault;

/* Adds a fault; returns its handle (> 0). Faults are checked per call in the
 * order they were added; the first that matches and is due answers. */
int SimWorldAddFault(const SimFault* fault);
void SimWorldRemoveFault(int handle);
void SimWorldClearFaults(void);
/* How many calls this fault has failed so far. */
UInt32 SimWorldFaultHits(int handle);

/* Used by the platform's own services to ask whether a call fails: answers
 * the status to return, or 0. Real-time safe (no allocation, no lock). */
OSStatus SimWorldCheckFault(SimFaultPoint point, AudioObjectID object, UInt32 selector, UInt32 scope);

#ifdef __cplusplus
}
#endif

#endif
