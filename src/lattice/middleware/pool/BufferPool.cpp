/*
 * Serves message buffers out of six fixed pools, each element being a Buffer head followed by its
 * data area. Allocation picks a pool by type or size, then records the pool's index in the head,
 * and free uses that index to find the way back. The positions in mPools are therefore fixed: the
 * type switch and the status bits rely on them too.
 */
#include "lattice/middleware/pool/BufferPool.h"

#include <cstring>

#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {

// 8 for the head, 8 for the link header and 512 for the frame make 528.
constexpr std::uint16_t kMaxBufferSize =
    Buffer::kHeaderSize + BufferPool::kMaxLinkReserve + BufferPool::kMaxFrameSize;
static_assert(kMaxBufferSize % 8 == 0);
constexpr std::uint16_t kCommInternalSize = 64;
constexpr std::uint16_t kCommInternalCount = 2;
constexpr std::uint16_t kCommReceiveSize = 528;

// Room for the head, rounded up to a multiple of 8.
std::uint16_t elementSizeFor(std::uint16_t dataSize) {
    // A data size of 100 gives 115 / 8 * 8 = 112. Results too large for 16 bits are capped at
    // 0xFFF8, the largest multiple of 8 that fits.
    const std::uint32_t size = (dataSize + Buffer::kHeaderSize + 7u) / 8 * 8;
    return size > 0xFFF8u ? 0xFFF8u : static_cast<std::uint16_t>(size);
}

// Keeps just the limit bits of the configured value, since the blocking strategy cannot grow a
// second time.
std::uint16_t countOf(std::uint16_t configured) { return configured & Config::kPoolSizeLimitMask; }

}  // namespace

void BufferInstancePool::TypeAdapter::assign(const void* source, void* element) {
    std::memcpy(element, source, getElementSize());
}

// The pool's constructor already calls the allocator and the adapter, so both must stay declared
// ahead of mPool.
BufferInstancePool::BufferInstancePool(const char* name, std::uint16_t elementSize,
                                       std::uint16_t count)
    : mAdapter(elementSize), mPool(name, countOf(count), mAllocator, mAdapter) {}

BufferPool::BufferPool(const Config& config)
    : mPools{
          {"S", elementSizeFor(config.mBufferPoolSmallSize), config.mBufferPoolSmallCount},
          {"M", elementSizeFor(config.mBufferPoolMediumSize), config.mBufferPoolMediumCount},
          {"L", elementSizeFor(config.mBufferPoolLargeSize), config.mBufferPoolLargeCount},
          {"Max", kMaxBufferSize, config.mMaxBufferPoolCount},
          {"CommInt", kCommInternalSize, kCommInternalCount},
          {"CommRecv", kCommReceiveSize, config.mCommReceiveBufferCount},
      } {}

Buffer* BufferPool::allocate(PoolType type, std::uint32_t reserve, std::uint32_t length,
                             std::uint32_t waitMs) {
    // Added in 64 bits so that two large 32-bit values cannot wrap round to a small sum and pass
    // the size checks.
    const std::uint64_t needed = std::uint64_t{reserve} + length;
    std::size_t index = kPoolCount;
    switch (type) {
        case General:
            // Takes the first pool that is large enough, in the order S, M, L, Max. The request
            // then stays with that pool: if it is full, the caller waits or fails, and no larger
            // pool is tried.
            for (std::size_t i = 0; i < kGeneralPoolCount; ++i) {
                if (mPools[i].getDataSize() >= needed) {
                    index = i;
                    break;
                }
            }
            break;
        case CommInternal:
            index = 4;
            break;
        case CommReceive:
            index = 5;
            break;
    }
    // Never hand out a buffer smaller than asked for.
    if (index == kPoolCount || mPools[index].getDataSize() < needed) {
        return nullptr;
    }

    Pool& pool = mPools[index].getPool();
    const std::uint16_t key = pool.allocate(waitMs);
    if (key == Pool::kNoIndex) {
        if (gSystemEventEnabled[MAIN][WRN]) {
            LtSystemEvent(MAIN, WRN, "pool id:%u full!", static_cast<unsigned>(index));
        }
        return nullptr;
    }
    Buffer* buffer = pool.get<Buffer>(key);
    buffer->mPoolIndex = static_cast<std::uint8_t>(index);
    buffer->mReserve = static_cast<std::uint8_t>(reserve);
    // Fits in 16 bits, because the check above bounds the length by the pool's data size.
    buffer->mLength = static_cast<std::uint16_t>(length);
    return buffer;
}

void BufferPool::free(Buffer* buffer) {
    if (buffer == nullptr || buffer->mPoolIndex >= kPoolCount) {
        return;
    }
    Pool& pool = mPools[buffer->mPoolIndex].getPool();
    // The head alone is not proof of origin: the address must also be the exact start of an
    // element in that pool, or the buffer is ignored.
    const std::uint16_t key = pool.getKey(buffer);
    if (key != Pool::kNoIndex) {
        pool.deallocate(key);
    }
}

std::uint32_t BufferPool::probeStatus() const {
    std::uint32_t status = 0;
    for (std::size_t i = 0; i < kPoolCount; ++i) {
        const Pool& pool = mPools[i].getPool();
        if (pool.getUsed() < pool.getCapacity()) {
            // Pools 0 to 5 map to bits 2 to 7, so all pools with room give 0xFC. A pool with no
            // storage counts as full.
            status |= 1u << (2 + i);
        }
    }
    return status;
}

}  // namespace lattice
