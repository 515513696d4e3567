#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "lattice/middleware/engine/LocalExecutionContext.h"

namespace lattice {

class IContextFactory;
class Lattice;
class MetadataMap;

// The local execution contexts by id. Changed only while metadata is mounted or unmounted
// (under the instance's lock); read from any thread without locking.
class ExecutionContextMap {
public:
    // Context ids are a nibble and 15 means none.
    static constexpr std::uint8_t kMaxContexts = 15;
    static constexpr std::uint8_t kMaxDpcs = 30;

    explicit ExecutionContextMap(Lattice& instance) : mInstance(instance) {}
    ~ExecutionContextMap();
    ExecutionContextMap(const ExecutionContextMap&) = delete;
    ExecutionContextMap& operator=(const ExecutionContextMap&) = delete;

    // 200, 406 for a definition the map cannot take, 409 for one that conflicts with an
    // existing context; nothing changes unless 200.
    Result add(const MetadataMap& metadata, IContextFactory* factory);
    Result remove(const MetadataMap& metadata);
    void terminateAll();

    LocalExecutionContext* getExecutionContextById(std::uint8_t id) const {
        return id < mCount.load() ? mSlots[id].load() : nullptr;
    }
    LocalExecutionContext* getExecutionContextByName(const char* name) const;
    std::uint8_t getCount() const { return mCount.load(); }

    class Iterator {
    public:
        LocalExecutionContext& operator*() const { return *mMap->getExecutionContextById(mId); }
        Iterator& operator++() {
            ++mId;
            return *this;
        }
        bool isEnd() const { return mMap->getExecutionContextById(mId) == nullptr; }

    private:
        friend class ExecutionContextMap;
        explicit Iterator(const ExecutionContextMap& map) : mMap(&map) {}
        const ExecutionContextMap* mMap;
        std::uint8_t mId = 0;
    };
    Iterator begin() const { return Iterator(*this); }

    static bool definesThread(const metadata::ExecutionContext& record) {
        return record.definesThread();
    }

private:
    Lattice& mInstance;
    std::atomic<std::uint8_t> mCount{0};
    std::array<std::atomic<LocalExecutionContext*>, kMaxContexts> mSlots{};
    std::array<std::unique_ptr<LocalExecutionContext>, kMaxContexts> mOwned;
};

}  // namespace lattice
