/*
 * Creates, looks up and destroys the local execution contexts that mounted metadata defines. A
 * context has two entries under its id: mOwned keeps it alive, while mSlots holds the pointer that
 * other threads read without a lock. Adding checks the whole table before creating anything, so a
 * refusal leaves the map as it was. Ids are never shifted, and a removed context leaves an empty
 * slot.
 */
#include "lattice/middleware/engine/ExecutionContextMap.h"

#include "lattice/middleware/base/Ascii7String.h"
#include "lattice/middleware/metadata/MetadataMap.h"

namespace lattice {

namespace {
constexpr std::size_t kNameCompareLength = 128;
}  // namespace

ExecutionContextMap::~ExecutionContextMap() {
    // Terminating comes first for all of them, so no context is freed while another has yet to be
    // told to stop.
    terminateAll();
    for (std::uint8_t id = 0; id < kMaxContexts; ++id) {
        mSlots[id] = nullptr;
        mOwned[id].reset();
    }
    mCount = 0;
}

void ExecutionContextMap::terminateAll() {
    for (auto& context : mOwned) {
        if (context != nullptr) {
            context->terminate();
        }
    }
}

LocalExecutionContext* ExecutionContextMap::getExecutionContextByName(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (std::uint8_t id = 0; id < mCount.load(); ++id) {
        LocalExecutionContext* context = mSlots[id].load();
        if (context != nullptr &&
            Ascii7String::noCaseCmp(context->getName(), name, kNameCompareLength) == 0) {
            return context;
        }
    }
    return nullptr;
}

Result ExecutionContextMap::add(const MetadataMap& metadata, IContextFactory* factory) {
    const std::uint16_t count = metadata.getExecutionContextCount();
    for (std::uint16_t id = 0; id < count; ++id) {
        const metadata::ExecutionContext* record = metadata.getExecutionContextById(id);
        if (record == nullptr) {
            return kNotAcceptable;
        }
        // A record may refer to an existing context, but only under the same name, ignoring case,
        // and without defining a thread. Anything else on a taken id is a conflict.
        if (id < mCount.load() && mSlots[id].load() != nullptr) {
            const char* name = metadata.getString(record->name);
            if (name == nullptr ||
                Ascii7String::noCaseCmp(mSlots[id].load()->getName(), name, kNameCompareLength) !=
                    0 ||
                definesThread(*record)) {
                return kConflict;
            }
        }
        if (record->numberOfDpcs > kMaxDpcs) {
            return kNotAcceptable;
        }
        // Ids are a nibble: a table beyond 15 contexts cannot be addressed.
        if (id >= kMaxContexts && definesThread(*record)) {
            return kNotAcceptable;
        }
    }
    for (std::uint16_t id = 0; id < count && id < kMaxContexts; ++id) {
        const metadata::ExecutionContext* record = metadata.getExecutionContextById(id);
        if (!definesThread(*record)) {
            continue;
        }
        ContextSetup setup;
        if (factory != nullptr) {
            setup = factory->create(static_cast<std::uint8_t>(id));
        }
        const char* name = metadata.getString(record->name);
        mOwned[id] = std::make_unique<LocalExecutionContext>(static_cast<std::uint8_t>(id), name,
                                                             *record, setup.mInterceptor,
                                                             setup.mEventState, mInstance);
        // The slot is filled before the count is raised, so a reader that sees the new count also
        // finds the pointer.
        mSlots[id] = mOwned[id].get();
        if (id >= mCount.load()) {
            mCount = static_cast<std::uint8_t>(id + 1);
        }
        mOwned[id]->init();
    }
    // Records without a thread count too: in an empty map, a table of 3 where only id 0 defines
    // one gives a count of 3 with slots 1 and 2 empty.
    if (count > mCount.load()) {
        mCount = static_cast<std::uint8_t>(count < kMaxContexts ? count : kMaxContexts);
    }
    return kOk;
}

Result ExecutionContextMap::remove(const MetadataMap& metadata) {
    const std::uint16_t count = metadata.getExecutionContextCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        const metadata::ExecutionContext* record = metadata.getExecutionContextById(i);
        if (record == nullptr || !definesThread(*record)) {
            continue;
        }
        // The context is found by name, and its own id tells which slot to clear. The pointer is
        // withdrawn before the object is destroyed.
        LocalExecutionContext* context =
            getExecutionContextByName(metadata.getString(record->name));
        if (context == nullptr) {
            continue;
        }
        const std::uint8_t id = context->getId();
        mSlots[id] = nullptr;
        mOwned[id].reset();
    }
    // Ids are positions, so only trailing empty slots shorten the table.
    std::uint8_t newCount = mCount.load();
    // With slots A, empty, C, removing C takes the count from 3 to 1, while removing A instead
    // leaves it at 3.
    while (newCount > 0 && mSlots[newCount - 1].load() == nullptr) {
        --newCount;
    }
    mCount = newCount;
    return kOk;
}

}  // namespace lattice
