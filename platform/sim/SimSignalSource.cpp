#include "sim/SimSignalSource.h"

#include <math.h>
#include <string.h>

#include <sndfile.h>

namespace {

const double kTwoPi = 6.283185307179586476925286766559;
// Keeps the phase of a wave computed from whole cycles away from exact zero,
// so a phrase never holds a sample of exact silence (only pauses do).
const double kPhaseOffset = 0.3;

// The demo programme: four phrases, each followed by a pause of exact
// silence. Seconds.
struct DemoPart {
    double mSound;
    double mPause;
};
const DemoPart kDemoParts[4] = {{4.0, 3.5}, {5.0, 3.0}, {3.5, 4.0}, {4.5, 3.5}};
const double kDemoFade = 0.03;   // raised-cosine attack and release

// The arpeggio of the last phrase: notes of a quarter second, with the phase
// carried across note changes so no step appears in the waveform.
const double kArpNote = 0.25;
const double kArpFreq[4] = {523.25, 659.25, 783.99, 1046.5};

double ArpPhase(double t) {
    // Cycles completed up to t: whole notes before, then the part of this one.
    long n = static_cast<long>(t / kArpNote);
    double cycles = 0;
    double perRound = 0;
    for (double f : kArpFreq) perRound += f * kArpNote;
    cycles += perRound * static_cast<double>(n / 4);
    for (long k = 0; k < n % 4; ++k) cycles += kArpFreq[k] * kArpNote;
    cycles += kArpFreq[n % 4] * (t - static_cast<double>(n) * kArpNote);
    return kTwoPi * (cycles - floor(cycles)) + kPhaseOffset;
}

double PhraseWave(int phrase, double t, double length) {
    switch (phrase) {
    case 0:  // a 440 Hz tone with a slow vibrato
        return 0.35 * sin(kTwoPi * 440.0 * t + 0.88 * sin(kTwoPi * 5.0 * t));
    case 1: {  // a chirp from 300 to 1200 Hz
        double cycles = 300.0 * t + (1200.0 - 300.0) * t * t / (2.0 * length);
        return 0.3 * sin(kTwoPi * (cycles - floor(cycles)) + kPhaseOffset);
    }
    case 2:  // a chord
        return 0.14 * (sin(kTwoPi * 329.63 * t) + sin(kTwoPi * 415.30 * t) + sin(kTwoPi * 493.88 * t));
    default:
        return 0.3 * sin(ArpPhase(t));
    }
}

// Integer frames of one round of the demo, so the same index at the same
// rate always lands at the same place of the programme.
UInt64 DemoRoundFrames(Float64 sampleRate) {
    return static_cast<UInt64>(llround(SimSignalSource::DemoLength() * sampleRate));
}

// The demo's sample at frame `frameInRound` (< DemoRoundFrames) of a round.
float DemoSampleInRound(UInt64 frameInRound, Float64 sampleRate) {
    double t = static_cast<double>(frameInRound) / sampleRate;
    for (int p = 0; p < 4; ++p) {
        double len = kDemoParts[p].mSound;
        if (t < len) {
            double fade = 1.0;
            if (t < kDemoFade) fade = 0.5 - 0.5 * cos(M_PI * t / kDemoFade);
            else if (len - t < kDemoFade) fade = 0.5 - 0.5 * cos(M_PI * (len - t) / kDemoFade);
            return static_cast<float>(fade * PhraseWave(p, t, len));
        }
        t -= len;
        if (t < kDemoParts[p].mPause) return 0.0f;
        t -= kDemoParts[p].mPause;
    }
    return 0.0f;
}

}  // namespace

OSStatus SimSignalSource::Create(const SimSignal& signal, std::unique_ptr<SimSignalSource>* outSource) {
    std::unique_ptr<SimSignalSource> s(new SimSignalSource());
    s->mKind = signal.kind;
    s->mFrequency = signal.frequency;
    s->mAmplitude = signal.amplitude;
    switch (signal.kind) {
    case kSimSignalSilence:
    case kSimSignalDemo:
        break;
    case kSimSignalSine:
        if (!(signal.frequency > 0) || !(signal.amplitude >= 0)) return kAudioHardwareIllegalOperationError;
        break;
    case kSimSignalProcedure:
        if (!signal.proc) return kAudioHardwareIllegalOperationError;
        s->mProc = signal.proc;
        s->mContext = signal.context;
        break;
    case kSimSignalFile: {
        if (!signal.path) return kAudioHardwareIllegalOperationError;
        SF_INFO info;
        memset(&info, 0, sizeof(info));
        SNDFILE* f = sf_open(signal.path, SFM_READ, &info);
        if (!f) return kAudioHardwareUnspecifiedError;
        if (info.channels <= 0 || info.frames < 0) {
            sf_close(f);
            return kAudioHardwareUnspecifiedError;
        }
        s->mFileChannels = static_cast<UInt32>(info.channels);
        s->mFileFrames.resize(static_cast<size_t>(info.frames) * s->mFileChannels);
        sf_count_t got = s->mFileFrames.empty() ? 0 : sf_readf_float(f, s->mFileFrames.data(), info.frames);
        sf_close(f);
        if (got < 0) return kAudioHardwareUnspecifiedError;
        s->mFileFrames.resize(static_cast<size_t>(got) * s->mFileChannels);
        break;
    }
    default:
        return kAudioHardwareIllegalOperationError;
    }
    *outSource = std::move(s);
    return 0;
}

UInt64 SimSignalSource::TakeFrames(UInt32 frames) {
    // Relaxed: only the count matters; the source's other fields are immutable.
    return mPosition.fetch_add(frames, std::memory_order_relaxed);
}

void SimSignalSource::Render(UInt64 frameIndex, Float64 sampleRate, UInt32 channels, UInt32 frames,
                             float* out) const {
    size_t samples = static_cast<size_t>(frames) * channels;
    switch (mKind) {
    case kSimSignalSilence:
        memset(out, 0, samples * sizeof(float));
        break;
    case kSimSignalDemo: {
        if (!(sampleRate > 0)) {
            memset(out, 0, samples * sizeof(float));
            break;
        }
        // The round's length once a call rather than once a sample.
        const UInt64 round = DemoRoundFrames(sampleRate);
        UInt64 f = frameIndex % round;
        for (UInt32 i = 0; i < frames; ++i) {
            float v = DemoSampleInRound(f, sampleRate);
            if (++f == round) f = 0;
            if (channels == 2) {
                out[2 * static_cast<size_t>(i)] = v;
                out[2 * static_cast<size_t>(i) + 1] = v;
            } else {
                for (UInt32 c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = v;
            }
        }
        break;
    }
    case kSimSignalSine: {
        // Cycles as a fraction kept exact for large indexes: (index * f) mod rate.
        for (UInt32 i = 0; i < frames; ++i) {
            double cycles = fmod(static_cast<double>(frameIndex + i) * mFrequency, sampleRate) / sampleRate;
            float v = static_cast<float>(mAmplitude * sin(kTwoPi * cycles));
            for (UInt32 c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = v;
        }
        break;
    }
    case kSimSignalProcedure:
        memset(out, 0, samples * sizeof(float));
        mProc(mContext, frameIndex, sampleRate, channels, frames, out);
        break;
    case kSimSignalFile: {
        UInt64 fileFrames = mFileChannels ? mFileFrames.size() / mFileChannels : 0;
        for (UInt32 i = 0; i < frames; ++i) {
            UInt64 f = frameIndex + i;
            for (UInt32 c = 0; c < channels; ++c) {
                out[static_cast<size_t>(i) * channels + c] =
                    f < fileFrames ? mFileFrames[f * mFileChannels + c % mFileChannels] : 0.0f;
            }
        }
        break;
    }
    }
}

double SimSignalSource::DemoLength() {
    double total = 0;
    for (const DemoPart& p : kDemoParts) total += p.mSound + p.mPause;
    return total;
}

UInt32 SimSignalSource::DemoPhraseCount() { return 4; }

void SimSignalSource::DemoPhrase(UInt32 index, double* outStart, double* outEnd) {
    double t = 0;
    for (UInt32 i = 0; i < 4; ++i) {
        if (i == index) {
            *outStart = t;
            *outEnd = t + kDemoParts[i].mSound;
            return;
        }
        t += kDemoParts[i].mSound + kDemoParts[i].mPause;
    }
    *outStart = *outEnd = 0;
}

float SimSignalSource::DemoSample(UInt64 frameIndex, Float64 sampleRate) {
    if (!(sampleRate > 0)) return 0.0f;
    return DemoSampleInRound(frameIndex % DemoRoundFrames(sampleRate), sampleRate);
}
