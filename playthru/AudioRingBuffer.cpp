#include "playthru/AudioRingBuffer.h"

#include <stdlib.h>
#include <string.h>

namespace {

// How often a fetch retries to read a settled range before it gives up.
const int kFetchTries = 4;

bool FrameInLimits(SInt64 frame) {
    return frame >= -AudioRingBuffer::kMaxFrameNumber && frame <= AudioRingBuffer::kMaxFrameNumber;
}

// The ring's bytes are read and written through relaxed atomic words. A fetch
// may overlap a store that rewrites the frames it copies (it then copies a
// mix of old and new frames, which the range check cannot rule out once the
// copy has begun); relaxed atomics make that a defined overlap instead of a
// data race, and on the usual processors they are plain loads and stores.
// Ring positions are multiples of the frame size, so whole 8- or 4-byte
// words are used when frames are made of them, bytes otherwise; the callers'
// side may be unaligned.
template <typename Word>
UInt64 StoreWords(UInt8* ring, const UInt8* src, UInt64 bytes) {
    UInt64 i = 0;
    for (; i + sizeof(Word) <= bytes; i += sizeof(Word)) {
        Word w = 0;
        if (src != nullptr) memcpy(&w, src + i, sizeof(Word));
        __atomic_store_n(reinterpret_cast<Word*>(ring + i), w, __ATOMIC_RELAXED);
    }
    return i;
}

template <typename Word>
UInt64 LoadWords(UInt8* dst, const UInt8* ring, UInt64 bytes) {
    UInt64 i = 0;
    for (; i + sizeof(Word) <= bytes; i += sizeof(Word)) {
        Word w = __atomic_load_n(reinterpret_cast<const Word*>(ring + i), __ATOMIC_RELAXED);
        memcpy(dst + i, &w, sizeof(Word));
    }
    return i;
}

void StoreBytes(UInt8* ring, const UInt8* src, UInt64 bytes, UInt32 wordSize) {
    UInt64 i = wordSize == 8 ? StoreWords<UInt64>(ring, src, bytes)
                             : wordSize == 4 ? StoreWords<UInt32>(ring, src, bytes) : 0;
    for (; i < bytes; ++i) __atomic_store_n(ring + i, src != nullptr ? src[i] : UInt8(0), __ATOMIC_RELAXED);
}

void LoadBytes(UInt8* dst, const UInt8* ring, UInt64 bytes, UInt32 wordSize) {
    UInt64 i = wordSize == 8 ? LoadWords<UInt64>(dst, ring, bytes)
                             : wordSize == 4 ? LoadWords<UInt32>(dst, ring, bytes) : 0;
    for (; i < bytes; ++i) dst[i] = __atomic_load_n(ring + i, __ATOMIC_RELAXED);
}

// The widest word that every frame position of the ring is aligned to.
UInt32 WordSize(UInt32 bytesPerFrame) {
    return bytesPerFrame % 8 == 0 ? 8 : bytesPerFrame % 4 == 0 ? 4 : 1;
}

}  // namespace

AudioRingBuffer::AudioRingBuffer(UInt32 bytesPerFrame, UInt32 capacityFrames)
    : mBytesPerFrame(0),
      mCapacityFrames(0),
      mCapacityBytes(0),
      mBuffer(nullptr),
      mStartOffset(0),
      mStartFrame(0),
      mEndFrame(0),
      mSequence(0),
      mFetchesDone(0) {
    Allocate(bytesPerFrame, capacityFrames);
}

AudioRingBuffer::~AudioRingBuffer() {
    free(mBuffer);
}

void AudioRingBuffer::Allocate(UInt32 bytesPerFrame, UInt32 capacityFrames) {
    free(mBuffer);
    mBuffer = nullptr;
    mBytesPerFrame = bytesPerFrame;
    mCapacityFrames = 0;
    mCapacityBytes = 0;
    UInt64 bytes = UInt64(bytesPerFrame) * capacityFrames;
    if (bytes > 0 && bytes < (UInt64(1) << 31)) {
        mBuffer = static_cast<UInt8*>(calloc(bytes, 1));
        if (mBuffer != nullptr) {
            mCapacityFrames = capacityFrames;
            mCapacityBytes = UInt32(bytes);
        }
    }
    // Relaxed: the ring is idle; whatever starts the producer and the consumer orders these stores.
    mStartOffset.store(0, std::memory_order_relaxed);
    mStartFrame.store(0, std::memory_order_relaxed);
    mEndFrame.store(0, std::memory_order_relaxed);
}

void AudioRingBuffer::Clear() {
    if (mBuffer != nullptr) memset(mBuffer, 0, mCapacityBytes);
    // Relaxed: the ring is idle; whatever starts the producer and the consumer orders these stores.
    mStartOffset.store(0, std::memory_order_relaxed);
    mStartFrame.store(0, std::memory_order_relaxed);
    mEndFrame.store(0, std::memory_order_relaxed);
}

UInt32 AudioRingBuffer::Position(const Range& r, SInt64 frame) const {
    // The callers keep frame within two capacities of r.start, in either direction.
    SInt64 bytes = (frame - r.start) * SInt64(mBytesPerFrame) + SInt64(r.offset);
    SInt64 pos = bytes % SInt64(mCapacityBytes);
    if (pos < 0) pos += mCapacityBytes;
    return UInt32(pos);
}

void AudioRingBuffer::Publish(const Range& r) {
    UInt32 sequence = mSequence.load(std::memory_order_relaxed);  // relaxed: only the producer writes it
    mSequence.store(sequence + 1, std::memory_order_relaxed);     // relaxed: the release stores below order it first
    mStartFrame.store(r.start, std::memory_order_release);        // release: a reader that sees it also sees the odd count
    mStartOffset.store(r.offset, std::memory_order_release);      // release: as above
    mEndFrame.store(r.end, std::memory_order_release);            // release: as above
    mSequence.store(sequence + 2, std::memory_order_release);     // release: publishes the range and every byte written before
}

void AudioRingBuffer::Write(UInt32 pos, const UInt8* src, UInt64 bytes) {
    if (bytes == 0) return;
    UInt64 first = mCapacityBytes - pos;
    if (first > bytes) first = bytes;
    UInt64 second = bytes - first;
    const UInt32 words = WordSize(mBytesPerFrame);
    StoreBytes(mBuffer + pos, src, first, words);
    if (second > 0) StoreBytes(mBuffer, src != nullptr ? src + first : nullptr, second, words);
}

void AudioRingBuffer::Reset(const void* data, UInt32 frames, SInt64 firstFrame, bool zeroFill) {
    Publish(Range{0, 0, 0});  // no fetch validates against the old range from here on
    if (zeroFill) StoreBytes(mBuffer, nullptr, mCapacityBytes, WordSize(mBytesPerFrame));
    Write(0, static_cast<const UInt8*>(data), UInt64(frames) * mBytesPerFrame);
    Publish(Range{firstFrame, firstFrame + frames, 0});
}

bool AudioRingBuffer::Store(const void* data, UInt32 frames, SInt64 firstFrame) {
    if (frames > mCapacityFrames) return false;
    if (!FrameInLimits(firstFrame)) return false;
    if (mBuffer == nullptr) return true;  // zero frames into a ring without storage: nothing to do

    // Acquire: every fetch that finished before this point has finished
    // reading the bytes this store may rewrite.
    (void)mFetchesDone.load(std::memory_order_acquire);

    // Relaxed: only this thread writes the range.
    const Range old{mStartFrame.load(std::memory_order_relaxed), mEndFrame.load(std::memory_order_relaxed),
                    mStartOffset.load(std::memory_order_relaxed)};
    const SInt64 end = firstFrame + frames;
    const SInt64 capacity = mCapacityFrames;

    if (firstFrame >= old.end + capacity) {
        Reset(data, frames, firstFrame, true);
        return true;
    }
    if (old.start == 0 || firstFrame < old.start) {
        // An empty ring, or the producer's frame numbers went backwards: the
        // old frames no longer continue this stream.
        Reset(data, frames, firstFrame, false);
        return true;
    }

    Range now = old;
    if (end > old.end) {
        now.end = end;
        if (end - capacity > old.start) {
            now.start = end - capacity;
            now.offset = Position(old, now.start);
            // Drop the oldest frames before their bytes are rewritten, so no
            // new fetch validates against them.
            Range dropped = now;
            dropped.end = old.end > now.start ? old.end : now.start;
            Publish(dropped);
        }
        if (firstFrame > old.end) {
            // A gap of fewer than a capacity of frames after the newest held frame.
            Write(Position(old, old.end), nullptr, UInt64(firstFrame - old.end) * mBytesPerFrame);
        }
    }
    // A frame's position is the same under the old and the new range.
    Write(Position(old, firstFrame), static_cast<const UInt8*>(data), UInt64(frames) * mBytesPerFrame);
    // Published even when the range stays: the count's release orders the
    // rewritten bytes before any fetch that acquires it.
    Publish(now);
    return true;
}

Float64 AudioRingBuffer::Fetch(void* out, UInt32 frames, SInt64 firstFrame, bool* copied) {
    if (copied != nullptr) *copied = false;
    if (!FrameInLimits(firstFrame)) return Float64(frames);
    Range r{0, 0, 0};
    bool settled = false;
    for (int attempt = 0; attempt < kFetchTries && !settled; ++attempt) {
        UInt32 before = mSequence.load(std::memory_order_acquire);  // acquire: the range and bytes published with it
        if (before & 1u) continue;
        r.start = mStartFrame.load(std::memory_order_acquire);   // acquire: a newer value makes the check below see an odd or newer count
        r.offset = mStartOffset.load(std::memory_order_acquire);  // acquire: as above
        r.end = mEndFrame.load(std::memory_order_acquire);        // acquire: as above
        UInt32 after = mSequence.load(std::memory_order_relaxed);  // relaxed: the acquire loads above keep it after them
        settled = before == after;
    }
    if (!settled) return Float64(frames);

    const SInt64 end = firstFrame + frames;
    if (firstFrame < r.start) return Float64(firstFrame - r.start);
    if (end > r.end) return Float64(end - r.end);
    if (copied != nullptr) *copied = true;
    if (frames > 0) {
        UInt32 pos = Position(r, firstFrame);
        UInt64 bytes = UInt64(frames) * mBytesPerFrame;
        UInt64 first = mCapacityBytes - pos;
        if (first > bytes) first = bytes;
        const UInt32 words = WordSize(mBytesPerFrame);
        LoadBytes(static_cast<UInt8*>(out), mBuffer + pos, first, words);
        if (bytes > first) LoadBytes(static_cast<UInt8*>(out) + first, mBuffer, bytes - first, words);
        UInt32 done = mFetchesDone.load(std::memory_order_relaxed);  // relaxed: only the consumer writes it
        mFetchesDone.store(done + 1, std::memory_order_release);     // release: hands the bytes just read back to the producer
    }
    return Float64(r.end - end);
}
