// AudioRingBuffer: the most recent stretch of a stream of fixed-size frames,
// indexed by absolute frame number (the sample time at which the producing
// device captured each frame). One producer stores blocks at their frame
// numbers; one consumer fetches blocks by frame number some time later. The
// frames are opaque runs of mBytesPerFrame bytes.
//
// The ring holds the frames mStartFrame up to (not including) mEndFrame, at
// most mCapacityFrames of them. Frame f lies at byte
// (mStartOffset + (f - mStartFrame) * mBytesPerFrame) mod mCapacityBytes; a
// run that reaches the end of the storage continues at its beginning.
// mStartFrame == 0 marks the ring as empty. Every byte of the held range was
// written by a store or zero-filled as a gap.
//
// Threads: Store runs on one producer thread, Fetch on one consumer thread,
// at the same time. The constructor, the destructor, Allocate and Clear run
// on a control thread while neither Store nor Fetch runs (the caller hands
// the ring over, for example by starting the device that runs the producer).
// The accessors StartFrame/EndFrame/StartOffset may be called from any
// thread; they read one field each.
//
// Hand-over without a lock: the range (mStartFrame, mStartOffset,
// mEndFrame) is published under the sequence count mSequence: odd while the
// producer changes it, even when settled. A fetch copies bytes only in a
// range that a settled count published, so every byte it copies was written
// before the producer's release of that count. After copying, the consumer
// releases mFetchesDone, which the producer acquires before it writes any
// byte, so a store never rewrites bytes that a finished fetch read without
// the two being ordered. A fetch that is still copying frames which a store
// rewrites in the same moment (the consumer a whole capacity behind the
// producer, or a store that resets the ring after a jump) may copy frames
// being replaced: that is the one overlap the design accepts. The bytes are
// therefore read and written as relaxed atomic words, so the overlap is a
// defined mix of old and new frames, never a data race.
//
// Real-time: Store and Fetch never allocate, lock or wait; each does at most
// two copies and two zero-fills (plus a zero-fill of the whole storage on the
// reset after a large jump).
//
// Frame numbers are signed 64-bit and limited to +-2^62, so that no sum of a
// frame number and a count overflows; counts are unsigned 32-bit. The
// storage stays below 2^31 bytes.
#ifndef KESTO_PLAYTHRU_AUDIORINGBUFFER_H
#define KESTO_PLAYTHRU_AUDIORINGBUFFER_H

#include <stdint.h>

#include <atomic>

#include <CoreAudio/CoreAudioTypes.h>

class AudioRingBuffer {
public:
    // Largest frame number (and smallest, negated) that Store and Fetch accept.
    static const SInt64 kMaxFrameNumber = SInt64(1) << 62;

    // Starts with no storage, then Allocate(bytesPerFrame, capacityFrames).
    // Control thread; not real-time (allocates).
    AudioRingBuffer(UInt32 bytesPerFrame, UInt32 capacityFrames);
    // Releases the storage. Control thread; not real-time.
    ~AudioRingBuffer();
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    // Releases any previous storage and obtains mCapacityBytes zero-filled
    // bytes; the ring starts empty. When either value is 0, when the product
    // reaches 2^31 bytes or when the storage cannot be obtained, the ring has
    // no storage and zero capacity: it holds nothing, Store accepts only zero
    // frames (changing nothing) and Fetch copies nothing. Control thread,
    // while the ring is idle; not real-time.
    void Allocate(UInt32 bytesPerFrame, UInt32 capacityFrames);
    // Zero-fills the storage and empties the ring. Control thread, while the
    // ring is idle; allocates nothing, but touches the whole storage.
    void Clear();

    // Copies `frames` frames (frames * mBytesPerFrame bytes at `data`; a null
    // `data` stores zero bytes) in as the frames firstFrame.. and moves the
    // held range forward as needed.
    // Returns false, changing nothing, when more frames are given than the
    // ring holds or a frame number lies beyond +-kMaxFrameNumber.
    // A store that begins a capacity or more beyond the newest held frame
    // zero-fills the storage and holds only the new block; so does (without
    // the fill) a store into an empty ring and a store that begins before the
    // oldest held frame (the producer's clock started again lower).
    // Producer thread; real-time safe.
    bool Store(const void* data, UInt32 frames, SInt64 firstFrame);

    // Copies the frames firstFrame..firstFrame+frames-1 to `out` when all of
    // them are held; otherwise copies nothing and leaves `out` untouched.
    // Result: firstFrame - mStartFrame (< 0) when the request begins before
    // the oldest held frame; end - mEndFrame (> 0) when it reaches beyond the
    // newest; otherwise mEndFrame - end (>= 0: held frames after the
    // request), where end = firstFrame + frames. A request beyond
    // +-kMaxFrameNumber, or one made while the producer keeps moving the range
    // (four tries), copies nothing and answers `frames` (as if too late).
    // `copied`, when given, says whether the frames were copied (the result
    // alone cannot: a request too late is positive as well).
    // Consumer thread; real-time safe.
    Float64 Fetch(void* out, UInt32 frames, SInt64 firstFrame, bool* copied = nullptr);

    // The settled range as the consumer would see it. Any thread.
    SInt64 StartFrame() const { return mStartFrame.load(std::memory_order_acquire); }  // acquire: pairs with the producer's release
    SInt64 EndFrame() const { return mEndFrame.load(std::memory_order_acquire); }      // acquire: pairs with the producer's release
    UInt32 StartOffset() const { return mStartOffset.load(std::memory_order_acquire); } // acquire: pairs with the producer's release

    // Set by Allocate only (control thread, ring idle); read by both sides.
    UInt32 mBytesPerFrame;
    UInt32 mCapacityFrames;
    UInt32 mCapacityBytes;
    UInt8* mBuffer;

    // Written by the producer (Store) and by Allocate/Clear; read by the
    // consumer (Fetch) under mSequence.
    std::atomic<UInt32> mStartOffset;
    std::atomic<SInt64> mStartFrame;
    std::atomic<SInt64> mEndFrame;

private:
    struct Range {
        SInt64 start;
        SInt64 end;
        UInt32 offset;
    };

    // Byte position of frame f in the range r (64-bit arithmetic, so no
    // intermediate product wraps).
    UInt32 Position(const Range& r, SInt64 frame) const;
    // Producer: publishes r under the sequence count.
    void Publish(const Range& r);
    // Producer: copies `bytes` bytes (or zeros when src is null) to position
    // `pos`, continuing at the beginning of the storage.
    void Write(UInt32 pos, const UInt8* src, UInt64 bytes);
    // Producer: empties the ring, optionally zero-fills it, and holds the one
    // block at position 0.
    void Reset(const void* data, UInt32 frames, SInt64 firstFrame, bool zeroFill);

    // Written by the producer (odd while it changes the range); read by the consumer.
    std::atomic<UInt32> mSequence;
    // Written by the consumer after each copy; acquired by the producer before it writes bytes.
    std::atomic<UInt32> mFetchesDone;
};

#endif
