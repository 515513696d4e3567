#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "lattice/middleware/base/Config.h"

namespace lattice {

// One record of the pool statistics resource (44 bytes).
struct PoolStats {
    struct OptionalValue {
        std::uint8_t mPresent;
        std::uint8_t mPadding[3];
        std::uint32_t mValue;
    };
    std::uint32_t mNameHandle;
    std::uint16_t mLimit;
    std::uint16_t mCapacity;
    std::uint16_t mHighWaterMark;
    OptionalValue mAllocations;
    OptionalValue mTimesFull;
    OptionalValue mTotalWaitMs;
    OptionalValue mLongestWaitMs;
};
static_assert(sizeof(PoolStats) == 44);

// A named array of fixed-size elements addressed by a 16-bit index, with a pluggable
// allocation strategy. Made at start-up; only growing pools allocate later, on demand.
class Pool {
public:
    static constexpr std::uint16_t kNoIndex = 0xFFFF;

    // How elements are made, destroyed and copied.
    class ITypeAdapter {
    public:
        ITypeAdapter(std::uint16_t elementSize, std::uint16_t elementAlignment)
            : mElementSize(elementSize), mElementAlignment(elementAlignment) {}

        virtual void placementNewArray(void* storage, std::uint16_t count) = 0;
        virtual void destroyArray(void* storage, std::uint16_t count) = 0;
        virtual void assign(const void* source, void* element) = 0;

        std::uint16_t getElementSize() const { return mElementSize; }
        std::uint16_t getElementAlignment() const { return mElementAlignment; }

    protected:
        ~ITypeAdapter() = default;

    private:
        std::uint16_t mElementSize;
        std::uint16_t mElementAlignment;
    };

    // Pointers are fresh when null, records when default-made; both are copied by assignment.
    template <typename T>
    struct TypeAdapterHelper {
        static void placementNewArray(void* storage, std::uint16_t count) {
            T* elements = static_cast<T*>(storage);
            for (std::uint16_t i = 0; i < count; ++i) {
                new (elements + i) T();
            }
        }
        static void destroyArray(void* storage, std::uint16_t count) {
            T* elements = static_cast<T*>(storage);
            for (std::uint16_t i = 0; i < count; ++i) {
                elements[i].~T();
            }
        }
        static void assign(const void* source, void* element) {
            *static_cast<T*>(element) = *static_cast<const T*>(source);
        }
    };

    template <typename T>
    class TypeAdapter final : public ITypeAdapter {
    public:
        TypeAdapter() : ITypeAdapter(sizeof(T), alignof(T)) {}
        void placementNewArray(void* storage, std::uint16_t count) override {
            TypeAdapterHelper<T>::placementNewArray(storage, count);
        }
        void destroyArray(void* storage, std::uint16_t count) override {
            TypeAdapterHelper<T>::destroyArray(storage, count);
        }
        void assign(const void* source, void* element) override {
            TypeAdapterHelper<T>::assign(source, element);
        }
    };

    // Which elements are free.
    class IAllocator {
    public:
        // An index, or kNoIndex when none is free within waitMs.
        virtual std::uint16_t allocate(Pool& pool, std::uint32_t waitMs) = 0;
        virtual void deallocate(Pool& pool, std::uint16_t index) = 0;
        virtual bool isAllocated(const Pool& pool, std::uint16_t index) const = 0;
        virtual bool grow(Pool& pool, std::uint16_t oldCapacity, std::uint16_t newCapacity) = 0;

    protected:
        ~IAllocator() = default;
    };

    // Gives the handle under which a pool's name is published in statistics records.
    using NameToHandle = std::uint32_t (*)(const void* name);

    // name is not copied; allocator and typeAdapter must outlive the pool.
    Pool(const char* name, Config::PoolSize poolSize, IAllocator& allocator,
         ITypeAdapter& typeAdapter);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::uint16_t allocate(std::uint32_t waitMs);
    std::uint16_t add(const void* value, std::uint32_t waitMs);
    // Unknown and free indexes are ignored.
    void deallocate(std::uint16_t index);
    // Makes every element fresh; which indexes are in use does not change.
    void clear();
    bool grow(std::uint16_t newCapacity);
    bool isAllocated(std::uint16_t index) const;

    // The index of an element's address; kNoIndex for an address that is no element.
    std::uint16_t getKey(const void* element) const;
    void* getElement(std::uint16_t index);
    const void* getElement(std::uint16_t index) const;
    template <typename T>
    T* get(std::uint16_t index) {
        return static_cast<T*>(getElement(index));
    }

    const char* getName() const { return mName; }
    Config::PoolSize getPoolSize() const { return mPoolSize; }
    std::uint16_t getLimit() const { return mPoolSize & Config::kPoolSizeLimitMask; }
    bool isGrowing() const { return (mPoolSize & Config::kPoolSizeGrowing) != 0; }
    std::uint16_t getCapacity() const { return mCapacity; }
    std::uint16_t getElementSize() const { return mTypeAdapter->getElementSize(); }
    std::uint32_t getUsed() const { return mUsed.load(); }
    std::uint32_t getAllocationCount() const { return mAllocations.load(); }
    std::uint32_t getHighWaterMark() const { return mHighWaterMark.load(); }
    std::uint32_t getTotalWaitMs() const { return mTotalWaitMs.load(); }
    std::uint32_t getLongestWaitMs() const { return mLongestWaitMs.load(); }
    std::uint32_t getTimesFull() const { return mTimesFull.load(); }

    // Fills records for the live pools from position startIndex on (newest pool first), at most
    // maxRecords; total receives the number of live pools. Answers the number filled.
    static std::uint32_t getStatistics(PoolStats* records, std::uint32_t maxRecords,
                                       std::uint32_t startIndex, std::uint32_t& total,
                                       NameToHandle nameToHandle);
    // Writes the table of live pools as system events.
    static void crashDump();

private:
    const char* mName;
    IAllocator* mAllocator;
    ITypeAdapter* mTypeAdapter;
    Config::PoolSize mPoolSize;
    std::uint16_t mCapacity = 0;
    void* mStorage = nullptr;
    std::atomic<std::uint32_t> mUsed{0};
    Pool* mNextPool = nullptr;
    std::atomic<std::uint32_t> mAllocations{0};
    std::atomic<std::uint32_t> mHighWaterMark{0};
    std::atomic<std::uint32_t> mTotalWaitMs{0};
    std::atomic<std::uint32_t> mLongestWaitMs{0};
    std::atomic<std::uint32_t> mTimesFull{0};
};

}  // namespace lattice
