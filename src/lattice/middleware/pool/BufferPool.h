#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/pool/BlockingFreeListPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"

namespace lattice {

// The head of every message buffer; the data area follows it.
struct Buffer {
    static constexpr std::size_t kHeaderSize = 8;

    std::uint8_t mPoolIndex;  // which pool takes it back
    std::uint8_t mReserve;    // bytes reserved in front of the payload
    std::uint16_t mLength;    // payload length
    std::uint8_t mUnused[4];  // not set by the pool

    std::uint8_t* getData() { return reinterpret_cast<std::uint8_t*>(this) + kHeaderSize; }
    std::uint8_t* getPayload() { return getData() + mReserve; }
};
static_assert(sizeof(Buffer) == Buffer::kHeaderSize);

class IBufferPool {
public:
    enum PoolType : std::uint8_t {
        General = 0,       // the four pools chosen by size
        CommInternal = 1,  // "CommInt"
        CommReceive = 2,   // "CommRecv"
    };

    virtual ~IBufferPool() = default;
    // A buffer whose data area holds reserve + length bytes, or none within waitMs.
    virtual Buffer* allocate(PoolType type, std::uint32_t reserve, std::uint32_t length,
                             std::uint32_t waitMs) = 0;
    virtual void free(Buffer* buffer) = 0;
};

// One pool of fixed-size buffers with its own strategy and buffer adapter.
class BufferInstancePool {
public:
    class TypeAdapter final : public Pool::ITypeAdapter {
    public:
        explicit TypeAdapter(std::uint16_t elementSize) : ITypeAdapter(elementSize, 8) {}
        // Buffers carry no state between uses.
        void placementNewArray(void*, std::uint16_t) override {}
        void destroyArray(void*, std::uint16_t) override {}
        void assign(const void* source, void* element) override;
    };

    BufferInstancePool(const char* name, std::uint16_t elementSize, std::uint16_t count);

    Pool& getPool() { return mPool; }
    const Pool& getPool() const { return mPool; }
    std::size_t getDataSize() const { return mPool.getElementSize() - Buffer::kHeaderSize; }

private:
    TypeAdapter mAdapter;
    BlockingFreeListPoolAllocator mAllocator;
    Pool mPool;
};

// Six pools of message buffers: "S", "M", "L" and "Max" serve general requests by size,
// "CommInt" and "CommRecv" the communication layer. They never grow.
class BufferPool final : public IBufferPool {
public:
    static constexpr std::size_t kPoolCount = 6;
    static constexpr std::size_t kGeneralPoolCount = 4;
    // The largest frame any link carries, and the most room an adapter reserves in front of a
    // frame for its own link header: a "Max" buffer holds both, so a full frame can go out
    // over every link.
    static constexpr std::size_t kMaxFrameSize = 512;
    static constexpr std::size_t kMaxLinkReserve = 8;

    explicit BufferPool(const Config& config);

    Buffer* allocate(PoolType type, std::uint32_t reserve, std::uint32_t length,
                     std::uint32_t waitMs) override;
    // Null and buffers that no pool of this object handed out are ignored.
    void free(Buffer* buffer) override;
    // Bit (2 + i) is set when pool i has a free buffer.
    std::uint32_t probeStatus() const;

    const Pool& getPool(std::size_t index) const { return mPools[index].getPool(); }

private:
    BufferInstancePool mPools[kPoolCount];
};

}  // namespace lattice
