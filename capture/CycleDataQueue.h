// CycleDataQueue: a cyclic queue of fixed-size blocks of bytes in one
// contiguous storage area allocated once. Blocks go in and out by copy.
//
// The queue has no lock of its own. Its owner (CAudioFileRecorder) holds its
// queue mutex around Overflow and Push on the producer side (the capture
// callback) and around Pop on the consumer side (the encoder thread). Alloc
// and Clear run while only one side can touch the queue.
//
// Fields and the side that writes them while both sides run (under the
// owner's mutex): mWritePos by the producer (Push), mReadPos by the consumer
// (Pop), mDataSize by both. mBlockSize, mBufferStart and mBufferEnd change
// only in Alloc and Clear.
#ifndef KESTO_CAPTURE_CYCLEDATAQUEUE_H
#define KESTO_CAPTURE_CYCLEDATAQUEUE_H

#include <stdint.h>

class CycleDataQueue {
public:
    // Any thread. No storage: every field zero.
    CycleDataQueue();
    // Releases the storage (as Clear).
    ~CycleDataQueue();
    CycleDataQueue(const CycleDataQueue&) = delete;
    CycleDataQueue& operator=(const CycleDataQueue&) = delete;

    // Any thread, on a queue without storage; allocates, so not real-time.
    // Takes room for blockCount blocks of blockSize bytes. The block size is
    // kept even when the allocation fails.
    // Results: 0; -1 when the storage cannot be allocated, also when it
    // could not hold one block (a size or count of 0, or a size that does
    // not fit 32 bits). On -1 no pointer changes.
    int Alloc(unsigned long blockSize, unsigned long blockCount);

    // Producer, real-time safe (one block copy). Copies one block from
    // `block`. Does not test for room: call only when Overflow() is false.
    // Result: 0.
    int Push(const void* block);

    // Consumer, real-time safe (one block copy). Copies the oldest block to
    // `block`. Results: 0; -1 when less than one block is held (nothing is
    // copied, nothing changes).
    int Pop(void* block);

    // Producer, real-time safe. True when there is no room for one more
    // block. An empty queue never overflows.
    bool Overflow() const;

    // Any thread while neither side uses the queue; not real-time (frees).
    // Releases the storage and zeroes every field. Result: 0.
    int Clear();

    uint32_t mDataSize;       // bytes held; a whole number of blocks
    uint32_t mBlockSize;      // bytes moved by each Push and Pop
    uint8_t* mBufferStart;    // first byte of the storage; null without storage
    uint8_t* mBufferEnd;      // one past the last byte of the storage
    uint8_t* mReadPos;        // where the oldest held block begins
    uint8_t* mWritePos;       // where the next block goes
};

#endif
