// A single-producer, single-consumer ring of interleaved float frames
// between a sound-server callback and a device's IO thread: the stream
// callbacks feed the input ring and drain the output ring on the server's
// thread; the IO thread drains the input ring and feeds the output ring.
//
// Threads: Write from the producer only; Read, SkipAll and SkipTo from the
// consumer only; Available and Space from either side (a value that is at most one
// hand-over old).
// Real-time: every operation (no lock, no allocation; Make allocates and is
// called when the device is made).
// Results: frame counts.
#ifndef PLATFORM_PULSE_PULSERING_H
#define PLATFORM_PULSE_PULSERING_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <vector>

class PulseRing {
public:
    // Room for at least `frames` frames of `channels` channels.
    void Make(uint32_t frames, uint32_t channels);
    uint32_t Channels() const { return mChannels; }

    // Appends up to `frames` frames (null data: silence); returns the frames
    // taken, fewer when the ring is full.
    uint32_t Write(const float* data, uint32_t frames);
    // Takes up to `frames` frames into `out`; returns the frames taken.
    uint32_t Read(float* out, uint32_t frames);
    // Drops everything written so far (a stream that starts over).
    void SkipAll();
    // Drops what was written before the producer stood at `written` (a
    // value of Written()): frames of a past stream, not those that came
    // since.
    void SkipTo(uint32_t written);
    // How far the producer has written (a counter that wraps): called by the
    // producer, or by anyone while the producer stands still.
    uint32_t Written() const { return mHead.load(std::memory_order_acquire); }

    uint32_t Available() const;
    uint32_t Space() const;

private:
    std::vector<float> mData;
    uint32_t mCapacity = 0;  // frames, a power of two
    uint32_t mChannels = 0;
    // Frame counters that only grow (wrapping); the producer writes mHead,
    // the consumer mTail.
    std::atomic<uint32_t> mHead{0};
    std::atomic<uint32_t> mTail{0};
};

#endif
