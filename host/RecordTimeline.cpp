#include "host/RecordTimeline.h"

#include <algorithm>

#include "recorder/kesto.h"

RecordTimeline::RecordTimeline(bool splitting, double speed)
    : mSplitting(splitting), mSpeed(speed > 0 ? speed : 1.0), mSteadyStartNs(0), mRate(44100),
      mSeconds(0) {}

void RecordTimeline::Note(const RecordInbox::Message& m) {
    switch (m.event) {
    case kAudioDevEventFileCreated: {
        File f;
        f.path = m.text;
        f.firstBlock = m.blocksBefore;
        f.endBlock = m.blocksBefore;
        f.start = std::max(0.0, static_cast<double>(m.steadyNs - mSteadyStartNs) / 1e9 * mSpeed);
        mFiles.push_back(f);
        break;
    }
    case kAudioDevEventFileClosed:
        if (!mFiles.empty() && !mFiles.back().closed) {
            mFiles.back().endBlock = m.blocksBefore;
            mFiles.back().closed = true;
        }
        break;
    case kAudioDevEventSampleReady:
        // Raised while the block that completes it is handled, before that
        // block is handed over.
        if (!mFiles.empty()) mFiles.back().sampleEndBlock = m.blocksBefore + 1;
        break;
    case kAudioDevEventDeviceFormat:
        if (m.status > 0) SetRate(m.status);
        break;
    default:
        break;
    }
}

size_t RecordTimeline::LevelOf(uint64_t index) const {
    // Levels come in block order; some may be missing when their ring was full.
    auto it = std::lower_bound(mLevels.begin(), mLevels.end(), index,
                               [](const RecordInbox::Level& l, uint64_t i) { return l.index < i; });
    return it != mLevels.end() && it->index == index ? static_cast<size_t>(it - mLevels.begin()) : kNone;
}

uint64_t RecordTimeline::FramesOf(size_t i) const {
    // A block whose level was not kept takes the usual length.
    return i != kNone ? mLevels[i].frames : kUsualFrames;
}

void RecordTimeline::Finish(double seconds) {
    mSeconds = seconds;
    uint64_t lastBlock = mLevels.empty() ? 0 : mLevels.back().index + 1;
    mKept.assign(mLevels.size(), 1);
    double previousEnd = 0;
    for (File& f : mFiles) {
        if (!f.closed) f.endBlock = std::max(f.firstBlock, lastBlock);
        // Stamps are taken on another thread than the blocks' numbers: a
        // file never starts before the one before it ended.
        f.start = std::max(f.start, previousEnd);
        uint64_t frames = 0, written = 0;
        for (uint64_t b = f.firstBlock; b < f.endBlock; ++b) frames += FramesOf(LevelOf(b));
        // The block that opens a file follows silence, unless it is the
        // first the recording captured (a file opened at once).
        bool previousSilent = !(f.firstBlock == 0 && f.start < kOpenedAtOnce);
        for (uint64_t b = f.firstBlock; b < f.endBlock; ++b) {
            size_t i = LevelOf(b);
            if (i == kNone) continue;
            const RecordInbox::Level& l = mLevels[i];
            bool kept = !mSplitting || (!l.silent && !previousSilent);
            previousSilent = l.silent != 0;
            mKept[i] = kept ? 1 : 0;
            if (!kept) continue;
            written += l.frames;
            f.peak[0] = std::max(f.peak[0], l.peak[0]);
            f.peak[1] = std::max(f.peak[1], l.peak[1]);
        }
        f.seconds = written / mRate;
        previousEnd = f.start + frames / mRate;
    }
}

OverviewData RecordTimeline::Overview(const std::string& title, bool samples) const {
    OverviewData d;
    d.title = title;
    d.seconds = mSeconds;
    d.pausesKnown = mSplitting;
    d.samples = samples;
    for (const File& f : mFiles) {
        OverviewData::File pf;
        size_t slash = f.path.rfind('/');
        pf.name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
        pf.start = f.start;
        pf.sampleEnd = -1;
        uint64_t frames = 0;
        for (uint64_t b = f.firstBlock; b < f.endBlock; ++b) {
            size_t i = LevelOf(b);
            double t = f.start + frames / mRate;
            frames += FramesOf(i);
            double end = f.start + frames / mRate;
            if (i != kNone) d.stretches.push_back({t, end, {mLevels[i].peak[0], mLevels[i].peak[1]}, !mKept[i]});
            if (f.sampleEndBlock != 0 && b + 1 == f.sampleEndBlock) pf.sampleEnd = end;
        }
        pf.end = f.start + frames / mRate;
        d.files.push_back(pf);
    }
    d.seconds = std::max(d.seconds, d.files.empty() ? 0.0 : d.files.back().end);
    return d;
}
