// The component manager with its one component, the hardware input/output
// unit ('auou'/'ahal'/'appl'), and that unit built over the public hardware
// layer: a started unit owns one IO procedure on its current device and, on
// every IO cycle, calls the client's input callback; AudioUnitRender inside
// that callback converts the cycle's float input to the client format.
//
// Faults of the simulated world (SimWorldCheckFault):
//   kSimFaultFindComponent   object kSimAnyObject, selector and scope 0
//   kSimFaultOpenComponent   object kSimAnyObject, selector and scope 0
//   kSimFaultUnitSetProperty object: the device the unit is pointed at (for
//                            CurrentDevice: the device being set), selector:
//                            the property id, scope: the unit scope
//   kSimFaultUnitGetProperty as for set
//   kSimFaultUnitInitialize, kSimFaultUnitStart, kSimFaultUnitRender
//                            object: the current device, selector and scope 0
#include <AudioUnit/AudioUnit.h>
#include <CoreServices/CoreServices.h>
#include <SimWorld/SimWorld.h>

#include <atomic>
#include <new>
#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct ComponentRecord {
    ComponentDescription mDescription;
};

namespace {

// The one component the manager knows.
ComponentRecord gHALOutputComponent = {
    {kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}};

const UInt32 kInstanceMagic = 0x61686175;  // 'ahau': marks a live instance
const UInt32 kDefaultMaxFramesPerSlice = 4096;

bool Matches(OSType want, OSType have) { return want == 0 || want == have; }

}  // namespace

struct ComponentInstanceRecord {
    UInt32 mMagic = kInstanceMagic;

    // Configuration: written on the control thread only while the unit is not
    // started; the IO procedure reads it only while started (AudioDeviceStart
    // and AudioDeviceStop order these accesses).
    AudioObjectID mDevice = kAudioObjectUnknown;
    UInt32 mInputEnabled = 0;   // EnableIO, input scope, element 1
    UInt32 mOutputEnabled = 1;  // EnableIO, output scope, element 0
    AURenderCallbackStruct mInputCallback = {nullptr, nullptr};
    bool mClientFormatSet = false;
    AudioStreamBasicDescription mClientFormat = {};  // output scope, element 1
    UInt32 mMaxFramesPerSlice = kDefaultMaxFramesPerSlice;
    bool mInitialized = false;

    // Taken from the device when the unit starts.
    bool mStarted = false;
    AudioDeviceIOProcID mIOProcID = nullptr;
    Float64 mDeviceRate = 0;
    UInt32 mDeviceChannels = 0;
    UInt32 mBufferFrames = 0;

    // The current cycle's input while the input callback runs, null
    // otherwise; written by the IO procedure around the callback. Release on
    // store / acquire on load so that a render from another thread sees
    // either null or a complete cycle.
    std::atomic<const AudioBufferList*> mCycleInput{nullptr};
    // Frames offered to the callback in the current cycle; written before
    // mCycleInput is published.
    UInt32 mCycleFrames = 0;
};

namespace {

bool IsInstance(ComponentInstance unit) { return unit != nullptr && unit->mMagic == kInstanceMagic; }

// The device's input side as the unit presents it: all channels of all input
// streams, interleaved 32-bit float, at the nominal rate.
OSStatus DeviceInputFormat(AudioObjectID device, AudioStreamBasicDescription* out, UInt32* bufferFrames) {
    if (device == kAudioObjectUnknown) return kAudioUnitErr_NoConnection;
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    AudioObjectPropertyAddress address = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    OSStatus err = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate);
    if (err != 0) return err;

    address = {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
               kAudioObjectPropertyElementMain};
    err = AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size);
    if (err != 0) return err;
    // A device has few streams; a fixed record avoids any allocation here.
    union {
        AudioBufferList list;
        UInt8 bytes[sizeof(AudioBufferList) + 63 * sizeof(AudioBuffer)];
    } config;
    if (size > sizeof config) size = sizeof config;
    memset(&config, 0, sizeof config);
    err = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &config);
    if (err != 0) return err;
    UInt32 channels = 0;
    const UInt32 buffers = config.list.mNumberBuffers < 64 ? config.list.mNumberBuffers : 64;
    for (UInt32 i = 0; i < buffers; ++i) channels += config.list.mBuffers[i].mNumberChannels;

    if (bufferFrames != nullptr) {
        address = {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                   kAudioObjectPropertyElementMain};
        size = sizeof *bufferFrames;
        err = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bufferFrames);
        if (err != 0) return err;
    }

    memset(out, 0, sizeof *out);
    out->mSampleRate = rate;
    out->mFormatID = kAudioFormatLinearPCM;
    out->mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    out->mBytesPerPacket = 4 * channels;
    out->mFramesPerPacket = 1;
    out->mBytesPerFrame = 4 * channels;
    out->mChannelsPerFrame = channels;
    out->mBitsPerChannel = 32;
    return 0;
}

// Client formats the unit converts to: interleaved packed linear PCM, 16-bit
// signed integer or 32-bit float, native byte order, 1 to 64 channels.
bool IsSupportedClientFormat(const AudioStreamBasicDescription& f) {
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mSampleRate > 0)) return false;
    if (f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > 64 || f.mFramesPerPacket != 1) return false;
    if ((f.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian)) != 0) return false;
    const bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const UInt32 bytes = isFloat ? 4 : 2;
    if (isFloat ? f.mBitsPerChannel != 32 : (f.mBitsPerChannel != 16 || !(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)))
        return false;
    return f.mBytesPerFrame == bytes * f.mChannelsPerFrame && f.mBytesPerPacket == f.mBytesPerFrame;
}

const AudioStreamBasicDescription& ClientFormat(ComponentInstance unit, AudioStreamBasicDescription* scratch) {
    if (unit->mClientFormatSet) return unit->mClientFormat;
    // Unset: the device's own format.
    if (DeviceInputFormat(unit->mDevice, scratch, nullptr) != 0) memset(scratch, 0, sizeof *scratch);
    return *scratch;
}

// Rounds to the nearest step and clamps. Adding 1.5 * 2^23 leaves the
// rounded value in the low mantissa bits (exact for |x| < 128); a negative
// sum (x below -384, or a NaN or infinity with the sign set) gives -32768
// and the clamps take care of the rest, NaN included.
inline SInt16 ToPcm16(float x) {
    const float shifted = x * 32768.0f + 12582912.0f;
    UInt32 bits;
    memcpy(&bits, &shifted, sizeof bits);
    SInt32 v = static_cast<SInt32>(bits - 0x4B400000u);
    v = static_cast<SInt32>(bits) < 0 ? -32768 : v;
    v = v < -32768 ? -32768 : v;
    v = v > 32767 ? 32767 : v;
    return static_cast<SInt16>(v);
}

// ToPcm16 over `count` samples; this runs for every sample on the IO
// thread. With SSE2, 8 samples a step give the same results: the signed
// pack does the clamps, and a negative sum becomes INT32_MIN first (the
// pack makes it -32768) so that it cannot wrap into range.
void ConvertToPcm16(const float* __restrict in, SInt16* __restrict out, UInt32 count) {
    UInt32 i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 shift = _mm_set1_ps(12582912.0f);
    const __m128i shiftBits = _mm_set1_epi32(0x4B400000);
    const __m128i lowest = _mm_set1_epi32(INT32_MIN);
    for (; i + 8 <= count; i += 8) {
        __m128i half[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i bits = _mm_castps_si128(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(in + i + 4 * h), scale), shift));
            const __m128i negative = _mm_srai_epi32(bits, 31);
            const __m128i value = _mm_sub_epi32(bits, shiftBits);
            half[h] = _mm_or_si128(_mm_andnot_si128(negative, value), _mm_and_si128(negative, lowest));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(half[0], half[1]));
    }
#endif
    for (; i < count; ++i) out[i] = ToPcm16(in[i]);
}

// The unit's IO procedure: one input callback per cycle, with the device's
// buffer size as the frame count. Real-time: no allocation, no lock.
OSStatus UnitIOProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* inInputData,
                    const AudioTimeStamp* inInputTime, AudioBufferList*, const AudioTimeStamp*, void* inClientData) {
    ComponentInstance unit = static_cast<ComponentInstance>(inClientData);
    if (unit->mInputEnabled == 0 || unit->mInputCallback.inputProc == nullptr || inInputData == nullptr) return 0;
    AudioTimeStamp stamp;
    if (inInputTime != nullptr) {
        stamp = *inInputTime;
    } else {
        memset(&stamp, 0, sizeof stamp);
    }
    // The callback is offered the frames the cycle holds, as the hardware
    // unit does when the device's buffer size changes (grown or shrunk since
    // the start) or a cycle comes short; the buffer size read at the start
    // only when the cycle does not say.
    UInt32 frames = unit->mBufferFrames;
    const AudioBuffer& first = inInputData->mBuffers[0];
    if (inInputData->mNumberBuffers > 0 && first.mNumberChannels != 0)
        frames = first.mDataByteSize / (4 * first.mNumberChannels);
    AudioUnitRenderActionFlags flags = 0;
    unit->mCycleFrames = frames;
    unit->mCycleInput.store(inInputData, std::memory_order_release);  // publish the cycle to AudioUnitRender
    unit->mInputCallback.inputProc(unit->mInputCallback.inputProcRefCon, &flags, &stamp, 1, frames, nullptr);
    unit->mCycleInput.store(nullptr, std::memory_order_release);  // the cycle ends here
    return 0;
}

OSStatus StopUnit(ComponentInstance unit) {
    if (!unit->mStarted) return 0;
    OSStatus err = AudioDeviceStop(unit->mDevice, unit->mIOProcID);
    AudioDeviceDestroyIOProcID(unit->mDevice, unit->mIOProcID);
    unit->mStarted = false;
    unit->mIOProcID = nullptr;
    return err;
}

}  // namespace

extern "C" {

Component FindNextComponent(Component aComponent, ComponentDescription* looking) {
    if (looking == nullptr || aComponent != nullptr) return nullptr;  // one component: nothing after it
    if (SimWorldCheckFault(kSimFaultFindComponent, kSimAnyObject, 0, 0) != 0) return nullptr;
    const ComponentDescription& have = gHALOutputComponent.mDescription;
    if (!Matches(looking->componentType, have.componentType) ||
        !Matches(looking->componentSubType, have.componentSubType) ||
        !Matches(looking->componentManufacturer, have.componentManufacturer) ||
        ((looking->componentFlags ^ have.componentFlags) & looking->componentFlagsMask) != 0)
        return nullptr;
    return &gHALOutputComponent;
}

OSErr OpenAComponent(Component aComponent, ComponentInstance* ci) {
    if (ci == nullptr) return static_cast<OSErr>(kAudioUnitErr_InvalidParameter);
    *ci = nullptr;
    if (aComponent != &gHALOutputComponent) return couldNotOpenComponent;
    OSStatus fault = SimWorldCheckFault(kSimFaultOpenComponent, kSimAnyObject, 0, 0);
    if (fault != 0) return static_cast<OSErr>(fault);
    ComponentInstance unit = new (std::nothrow) ComponentInstanceRecord;
    if (unit == nullptr) return couldNotOpenComponent;
    *ci = unit;
    return 0;
}

OSErr CloseComponent(ComponentInstance aComponentInstance) {
    if (!IsInstance(aComponentInstance)) return static_cast<OSErr>(badComponentInstance);
    StopUnit(aComponentInstance);
    aComponentInstance->mMagic = 0;
    delete aComponentInstance;
    return 0;
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize) {
    if (!IsInstance(inUnit)) return badComponentInstance;
    AudioObjectID faultObject = inUnit->mDevice;
    if (inID == kAudioOutputUnitProperty_CurrentDevice && inData != nullptr && inDataSize >= sizeof(AudioObjectID))
        memcpy(&faultObject, inData, sizeof faultObject);
    OSStatus fault = SimWorldCheckFault(kSimFaultUnitSetProperty, faultObject, inID, inScope);
    if (fault != 0) return fault;
    if (inData == nullptr) return kAudioUnitErr_InvalidParameter;
    if (inUnit->mStarted) return kAudioUnitErr_CannotDoInCurrentContext;

    switch (inID) {
        case kAudioOutputUnitProperty_EnableIO: {
            if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
            if (inUnit->mInitialized) return kAudioUnitErr_CannotDoInCurrentContext;
            UInt32 value;
            memcpy(&value, inData, sizeof value);
            if (inScope == kAudioUnitScope_Input && inElement == 1) {
                inUnit->mInputEnabled = value != 0;
            } else if (inScope == kAudioUnitScope_Output && inElement == 0) {
                inUnit->mOutputEnabled = value != 0;
            } else {
                return inScope == kAudioUnitScope_Global ? kAudioUnitErr_InvalidScope : kAudioUnitErr_InvalidElement;
            }
            return 0;
        }
        case kAudioOutputUnitProperty_CurrentDevice: {
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (inDataSize != sizeof(AudioObjectID)) return kAudioUnitErr_InvalidPropertyValue;
            AudioObjectID device;
            memcpy(&device, inData, sizeof device);
            AudioStreamBasicDescription format;
            OSStatus err = DeviceInputFormat(device, &format, nullptr);
            if (err != 0) return err;
            inUnit->mDevice = device;
            inUnit->mInitialized = false;  // a new device needs a new initialisation
            return 0;
        }
        case kAudioOutputUnitProperty_SetInputCallback: {
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (inDataSize != sizeof(AURenderCallbackStruct)) return kAudioUnitErr_InvalidPropertyValue;
            memcpy(&inUnit->mInputCallback, inData, sizeof inUnit->mInputCallback);
            return 0;
        }
        case kAudioUnitProperty_StreamFormat: {
            if (inDataSize != sizeof(AudioStreamBasicDescription)) return kAudioUnitErr_InvalidPropertyValue;
            if (inScope == kAudioUnitScope_Input && inElement == 1) return kAudioUnitErr_CannotDoInCurrentContext;
            if (inScope != kAudioUnitScope_Output || inElement != 1) return kAudioUnitErr_InvalidElement;
            AudioStreamBasicDescription format;
            memcpy(&format, inData, sizeof format);
            if (!IsSupportedClientFormat(format)) return kAudioUnitErr_FormatNotSupported;
            inUnit->mClientFormat = format;
            inUnit->mClientFormatSet = true;
            inUnit->mInitialized = false;
            return 0;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice: {
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (inDataSize != sizeof(UInt32)) return kAudioUnitErr_InvalidPropertyValue;
            UInt32 frames;
            memcpy(&frames, inData, sizeof frames);
            if (frames == 0) return kAudioUnitErr_InvalidPropertyValue;
            inUnit->mMaxFramesPerSlice = frames;
            return 0;
        }
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize) {
    if (!IsInstance(inUnit)) return badComponentInstance;
    OSStatus fault = SimWorldCheckFault(kSimFaultUnitGetProperty, inUnit->mDevice, inID, inScope);
    if (fault != 0) return fault;
    if (outData == nullptr || ioDataSize == nullptr) return kAudioUnitErr_InvalidParameter;

    auto give = [&](const void* value, UInt32 size) -> OSStatus {
        if (*ioDataSize < size) return kAudioUnitErr_InvalidPropertyValue;
        memcpy(outData, value, size);
        *ioDataSize = size;
        return 0;
    };
    switch (inID) {
        case kAudioOutputUnitProperty_EnableIO:
            if (inScope == kAudioUnitScope_Input && inElement == 1) return give(&inUnit->mInputEnabled, 4);
            if (inScope == kAudioUnitScope_Output && inElement == 0) return give(&inUnit->mOutputEnabled, 4);
            return inScope == kAudioUnitScope_Global ? kAudioUnitErr_InvalidScope : kAudioUnitErr_InvalidElement;
        case kAudioOutputUnitProperty_CurrentDevice:
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            return give(&inUnit->mDevice, sizeof inUnit->mDevice);
        case kAudioUnitProperty_StreamFormat: {
            AudioStreamBasicDescription format;
            if (inScope == kAudioUnitScope_Input && inElement == 1) {
                OSStatus err = DeviceInputFormat(inUnit->mDevice, &format, nullptr);
                if (err != 0) return err;
                return give(&format, sizeof format);
            }
            if (inScope == kAudioUnitScope_Output && inElement == 1) {
                const AudioStreamBasicDescription& client = ClientFormat(inUnit, &format);
                if (client.mFormatID == 0) return kAudioUnitErr_NoConnection;
                return give(&client, sizeof client);
            }
            return kAudioUnitErr_InvalidElement;
        }
        case kAudioUnitProperty_MaximumFramesPerSlice:
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            return give(&inUnit->mMaxFramesPerSlice, sizeof inUnit->mMaxFramesPerSlice);
        case kAudioDevicePropertyBufferFrameSize: {
            // The IO buffer size of the current device, as the hardware has it.
            if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidScope;
            if (inUnit->mDevice == kAudioObjectUnknown) return kAudioUnitErr_NoConnection;
            UInt32 frames = 0;
            UInt32 size = sizeof frames;
            AudioObjectPropertyAddress address = {kAudioDevicePropertyBufferFrameSize,
                                                  kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
            OSStatus err = AudioObjectGetPropertyData(inUnit->mDevice, &address, 0, nullptr, &size, &frames);
            if (err != 0) return err;
            return give(&frames, sizeof frames);
        }
        default:
            return kAudioUnitErr_InvalidProperty;
    }
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
    if (!IsInstance(inUnit)) return badComponentInstance;
    OSStatus fault = SimWorldCheckFault(kSimFaultUnitInitialize, inUnit->mDevice, 0, 0);
    if (fault != 0) return fault;
    if (inUnit->mInitialized) return 0;
    AudioStreamBasicDescription device;
    OSStatus err = DeviceInputFormat(inUnit->mDevice, &device, nullptr);
    if (err != 0) return kAudioUnitErr_FailedInitialization;
    if (inUnit->mInputEnabled && device.mChannelsPerFrame == 0) return kAudioUnitErr_NoConnection;
    // The unit converts the sample format and the channels, not the rate.
    if (inUnit->mClientFormatSet && inUnit->mClientFormat.mSampleRate != device.mSampleRate)
        return kAudioUnitErr_FormatNotSupported;
    inUnit->mInitialized = true;
    return 0;
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
    if (!IsInstance(inUnit)) return badComponentInstance;
    StopUnit(inUnit);
    inUnit->mInitialized = false;
    return 0;
}

OSStatus AudioOutputUnitStart(AudioUnit ci) {
    if (!IsInstance(ci)) return badComponentInstance;
    OSStatus fault = SimWorldCheckFault(kSimFaultUnitStart, ci->mDevice, 0, 0);
    if (fault != 0) return fault;
    if (!ci->mInitialized) return kAudioUnitErr_Uninitialized;
    if (ci->mStarted) return 0;

    AudioStreamBasicDescription device;
    UInt32 bufferFrames = 0;
    OSStatus err = DeviceInputFormat(ci->mDevice, &device, &bufferFrames);
    if (err != 0) return err;
    // The device may have changed since the unit was initialised.
    if (ci->mClientFormatSet && ci->mClientFormat.mSampleRate != device.mSampleRate)
        return kAudioUnitErr_FormatNotSupported;
    ci->mDeviceRate = device.mSampleRate;
    ci->mDeviceChannels = device.mChannelsPerFrame;
    ci->mBufferFrames = bufferFrames;

    AudioDeviceIOProcID procID = nullptr;
    err = AudioDeviceCreateIOProcID(ci->mDevice, UnitIOProc, ci, &procID);
    if (err != 0) return err;
    ci->mIOProcID = procID;
    ci->mStarted = true;
    err = AudioDeviceStart(ci->mDevice, procID);
    if (err != 0) {
        AudioDeviceDestroyIOProcID(ci->mDevice, procID);
        ci->mIOProcID = nullptr;
        ci->mStarted = false;
        return err;
    }
    return 0;
}

OSStatus AudioOutputUnitStop(AudioUnit ci) {
    if (!IsInstance(ci)) return badComponentInstance;
    return StopUnit(ci);
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber, UInt32 inNumberFrames,
                         AudioBufferList* ioData) {
    if (!IsInstance(inUnit)) return badComponentInstance;
    // Acquire: pairs with the IO procedure's store, so the cycle is complete.
    const AudioBufferList* input = inUnit->mCycleInput.load(std::memory_order_acquire);
    if (input == nullptr) return kAudioUnitErr_CannotDoInCurrentContext;
    OSStatus fault = SimWorldCheckFault(kSimFaultUnitRender, inUnit->mDevice, 0, 0);
    if (fault != 0) return fault;
    if (inOutputBusNumber != 1) return kAudioUnitErr_InvalidElement;
    if (inNumberFrames > inUnit->mCycleFrames || inNumberFrames > inUnit->mMaxFramesPerSlice)
        return kAudioUnitErr_TooManyFramesToProcess;
    if (ioData == nullptr || ioData->mNumberBuffers < 1 || ioData->mBuffers[0].mData == nullptr)
        return kAudioUnitErr_InvalidParameter;

    // While started the client format is set or the device's own; the device
    // format read in AudioOutputUnitStart stands in for the latter (no
    // hardware call on this thread).
    AudioStreamBasicDescription deviceFormat = {};
    deviceFormat.mSampleRate = inUnit->mDeviceRate;
    deviceFormat.mFormatID = kAudioFormatLinearPCM;
    deviceFormat.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    deviceFormat.mChannelsPerFrame = inUnit->mDeviceChannels;
    deviceFormat.mBytesPerFrame = deviceFormat.mBytesPerPacket = 4 * inUnit->mDeviceChannels;
    deviceFormat.mFramesPerPacket = 1;
    deviceFormat.mBitsPerChannel = 32;
    const AudioStreamBasicDescription& client = inUnit->mClientFormatSet ? inUnit->mClientFormat : deviceFormat;
    if (client.mChannelsPerFrame == 0) return kAudioUnitErr_NoConnection;
    const UInt32 bytes = inNumberFrames * client.mBytesPerFrame;
    if (ioData->mBuffers[0].mDataByteSize < bytes) return kAudioUnitErr_InvalidParameter;

    const bool toFloat = (client.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    const UInt32 outChannels = client.mChannelsPerFrame;
    float* outFloat = static_cast<float*>(ioData->mBuffers[0].mData);
    SInt16* outPcm = static_cast<SInt16*>(ioData->mBuffers[0].mData);
    const UInt32 sampleBytes = toFloat ? 4 : 2;

    const AudioBuffer& first = input->mBuffers[0];
    if (input->mNumberBuffers == 1 && first.mNumberChannels == outChannels && first.mData != nullptr) {
        // The usual case: one stream with the client's channels, a flat
        // conversion. A cycle that holds fewer frames than asked for leaves
        // the rest 0.
        UInt32 frames = first.mDataByteSize / (4 * outChannels);
        if (frames > inNumberFrames) frames = inNumberFrames;
        const UInt32 samples = frames * outChannels;
        const float* in = static_cast<const float*>(first.mData);
        if (toFloat) {
            memcpy(outFloat, in, samples * 4);
        } else {
            ConvertToPcm16(in, outPcm, samples);
        }
        memset(static_cast<UInt8*>(ioData->mBuffers[0].mData) + samples * sampleBytes, 0,
               (inNumberFrames * outChannels - samples) * sampleBytes);
    } else {
        // Channel c of the device (counted across its input streams) goes to
        // channel c of the client; client channels beyond the device's stay
        // 0, as do the frames a short cycle lacks.
        memset(ioData->mBuffers[0].mData, 0, bytes);
        UInt32 firstChannel = 0;
        for (UInt32 b = 0; b < input->mNumberBuffers && firstChannel < outChannels; ++b) {
            const AudioBuffer& buffer = input->mBuffers[b];
            const UInt32 channels = buffer.mNumberChannels;
            if (channels == 0 || buffer.mData == nullptr) {
                firstChannel += channels;
                continue;
            }
            UInt32 frames = buffer.mDataByteSize / (4 * channels);
            if (frames > inNumberFrames) frames = inNumberFrames;
            const float* in = static_cast<const float*>(buffer.mData);
            const UInt32 used = channels < outChannels - firstChannel ? channels : outChannels - firstChannel;
            for (UInt32 f = 0; f < frames; ++f) {
                const float* from = in + f * channels;
                const UInt32 at = f * outChannels + firstChannel;
                if (toFloat) {
                    for (UInt32 c = 0; c < used; ++c) outFloat[at + c] = from[c];
                } else {
                    for (UInt32 c = 0; c < used; ++c) outPcm[at + c] = ToPcm16(from[c]);
                }
            }
            firstChannel += channels;
        }
    }
    ioData->mBuffers[0].mDataByteSize = bytes;
    ioData->mBuffers[0].mNumberChannels = outChannels;
    if (ioActionFlags != nullptr) *ioActionFlags = 0;
    (void)inTimeStamp;
    return 0;
}

}  // extern "C"
