#include "capture/CycleDataQueue.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

CycleDataQueue::CycleDataQueue()
    : mDataSize(0), mBlockSize(0), mBufferStart(nullptr), mBufferEnd(nullptr), mReadPos(nullptr),
      mWritePos(nullptr) {}

CycleDataQueue::~CycleDataQueue() { Clear(); }

int CycleDataQueue::Alloc(unsigned long blockSize, unsigned long blockCount) {
    mBlockSize = static_cast<uint32_t>(blockSize);
    // The storage size is a 32-bit product. A product that wraps would give
    // storage that is not a whole number of blocks, and an empty storage
    // would take pushes into nothing (an empty queue never overflows), so
    // both are refused like a failed allocation.
    if (blockSize == 0 || blockCount == 0 || blockSize > UINT32_MAX || blockCount > UINT32_MAX / blockSize)
        return -1;
    const uint32_t size = static_cast<uint32_t>(blockSize * blockCount);
    uint8_t* storage = static_cast<uint8_t*>(malloc(size));
    if (storage == nullptr) return -1;
    mBufferStart = storage;
    mBufferEnd = storage + size;
    mReadPos = storage;
    mWritePos = storage;
    mDataSize = 0;
    return 0;
}

int CycleDataQueue::Push(const void* block) {
    const uint8_t* in = static_cast<const uint8_t*>(block);
    if (mWritePos < mReadPos) {
        memcpy(mWritePos, in, mBlockSize);
        mWritePos += mBlockSize;
        assert(mWritePos <= mReadPos && "write <= read");
    } else if (mWritePos + mBlockSize < mBufferEnd) {
        memcpy(mWritePos, in, mBlockSize);
        mWritePos += mBlockSize;
    } else {
        // Split at the end of the storage; with block-aligned positions the
        // whole block fits before the end and the second piece is empty.
        const uint32_t first = static_cast<uint32_t>(mBufferEnd - mWritePos);
        memcpy(mWritePos, in, first);
        memcpy(mBufferStart, in + first, mBlockSize - first);
        mWritePos = mBufferStart + (mBlockSize - first);
        assert(mWritePos <= mReadPos && "write <= read");
    }
    mDataSize += mBlockSize;
    return 0;
}

int CycleDataQueue::Pop(void* block) {
    if (mDataSize < mBlockSize || mBlockSize == 0) return -1;
    uint8_t* out = static_cast<uint8_t*>(block);
    if (mReadPos < mWritePos) {
        memcpy(out, mReadPos, mBlockSize);
        mReadPos += mBlockSize;
        assert(mReadPos <= mWritePos && "read <= write");
    } else if (static_cast<uint32_t>(mBufferEnd - mReadPos) > mBlockSize) {
        memcpy(out, mReadPos, mBlockSize);
        mReadPos += mBlockSize;
    } else {
        const uint32_t first = static_cast<uint32_t>(mBufferEnd - mReadPos);
        memcpy(out, mReadPos, first);
        memcpy(out + first, mBufferStart, mBlockSize - first);
        mReadPos = mBufferStart + (mBlockSize - first);
        assert(mReadPos <= mWritePos && "read <= write");
    }
    mDataSize -= mBlockSize;
    return 0;
}

bool CycleDataQueue::Overflow() const {
    if (mDataSize != 0 && mWritePos <= mReadPos && static_cast<uint32_t>(mReadPos - mWritePos) < mBlockSize)
        return true;
    if (mWritePos > mReadPos &&
        static_cast<uint32_t>((mBufferEnd - mWritePos) + (mReadPos - mBufferStart)) < mBlockSize)
        return true;
    return false;
}

int CycleDataQueue::Clear() {
    free(mBufferStart);
    mDataSize = 0;
    mBlockSize = 0;
    mBufferStart = nullptr;
    mBufferEnd = nullptr;
    mReadPos = nullptr;
    mWritePos = nullptr;
    return 0;
}
