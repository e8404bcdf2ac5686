#include "pulse/PulseRing.h"

#include <string.h>

void PulseRing::Make(uint32_t frames, uint32_t channels) {
    uint32_t capacity = 1;
    while (capacity < frames) capacity <<= 1;
    mCapacity = capacity;
    mChannels = channels;
    mData.assign(static_cast<size_t>(capacity) * channels, 0.0f);
    mHead.store(0, std::memory_order_relaxed);
    mTail.store(0, std::memory_order_relaxed);
}

uint32_t PulseRing::Available() const {
    // Acquire on both: the side that reads the count then touches frames the
    // other side published.
    return mHead.load(std::memory_order_acquire) - mTail.load(std::memory_order_acquire);
}

uint32_t PulseRing::Space() const { return mCapacity - Available(); }

uint32_t PulseRing::Write(const float* data, uint32_t frames) {
    const uint32_t head = mHead.load(std::memory_order_relaxed);  // relaxed: only this side writes it
    const uint32_t tail = mTail.load(std::memory_order_acquire);  // acquire: the consumer is done with those frames
    const uint32_t space = mCapacity - (head - tail);
    const uint32_t n = frames < space ? frames : space;
    for (uint32_t done = 0; done < n;) {
        const uint32_t at = (head + done) & (mCapacity - 1);
        uint32_t run = mCapacity - at;
        if (run > n - done) run = n - done;
        float* to = mData.data() + static_cast<size_t>(at) * mChannels;
        const size_t bytes = static_cast<size_t>(run) * mChannels * sizeof(float);
        if (data) memcpy(to, data + static_cast<size_t>(done) * mChannels, bytes);
        else memset(to, 0, bytes);
        done += run;
    }
    mHead.store(head + n, std::memory_order_release);  // release: the frames copied above
    return n;
}

uint32_t PulseRing::Read(float* out, uint32_t frames) {
    const uint32_t tail = mTail.load(std::memory_order_relaxed);  // relaxed: only this side writes it
    const uint32_t head = mHead.load(std::memory_order_acquire);  // acquire: the producer's frames
    const uint32_t available = head - tail;
    const uint32_t n = frames < available ? frames : available;
    for (uint32_t done = 0; done < n;) {
        const uint32_t at = (tail + done) & (mCapacity - 1);
        uint32_t run = mCapacity - at;
        if (run > n - done) run = n - done;
        memcpy(out + static_cast<size_t>(done) * mChannels, mData.data() + static_cast<size_t>(at) * mChannels,
               static_cast<size_t>(run) * mChannels * sizeof(float));
        done += run;
    }
    mTail.store(tail + n, std::memory_order_release);  // release: the producer may reuse those frames
    return n;
}

void PulseRing::SkipAll() {
    // Release: the producer may reuse the skipped frames.
    mTail.store(mHead.load(std::memory_order_acquire), std::memory_order_release);
}

void PulseRing::SkipTo(uint32_t written) {
    const uint32_t tail = mTail.load(std::memory_order_relaxed);  // relaxed: this side's own counter
    // Counters wrap: `written` lies ahead of the tail when the distance is
    // below half the counter's range (a ring holds far fewer frames).
    if (static_cast<int32_t>(written - tail) > 0) mTail.store(written, std::memory_order_release);  // release: as in Read
}
