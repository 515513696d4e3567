/*
 * Maps pointers to small integer handles by storing each pointer in a slot of a growing pool. The
 * public methods take the mutex and then use the helpers, which expect it to be held. A non-null
 * sMutex marks the time between create and destroy, and is tested before any lock is taken.
 */
#include "lattice/middleware/pool/PointerWrapperHelper.h"

#include <memory>

#include "lattice/middleware/pool/BitmapPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"
#include "platform/ltport/LtPort.h"

namespace lattice {
namespace {

// Read by the pool's size rules this is a pool that grows on demand up to 0x4000 slots.
constexpr Config::PoolSize kSlots = 0xC000;

// The pool refers to the two members above it, so they must be built before it and destroyed after
// it.
struct Wrappers {
    BitmapPoolAllocator allocator;
    Pool::TypeAdapter<void*> typeAdapter;
    Pool pool{"Pointer wrappers", kSlots, allocator, typeAdapter};
};

LtMutex* sMutex = nullptr;
std::unique_ptr<Wrappers> sWrappers;

class Lock {
public:
    Lock() { LtMutexLock(sMutex); }
    ~Lock() { LtMutexUnlock(sMutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Called with the lock held.
uint32_t wrap(void* pointer) {
    if (pointer == nullptr || !sWrappers) {
        return 0;
    }
    // The pool copies the pointer's value from this local variable into the slot. The wait of 0
    // suits the bitmap strategy, which cannot wait.
    const uint16_t index = sWrappers->pool.add(&pointer, 0);
    return index == Pool::kNoIndex ? 0 : static_cast<uint32_t>(index) + 1;
}

bool isHandleInUse(uint32_t handle) {
    // The range test comes before the narrowing: 0x10001 would otherwise be cut down to slot 0 and
    // match handle 1.
    return handle != 0 && handle <= Pool::kNoIndex && sWrappers &&
           sWrappers->pool.isAllocated(static_cast<uint16_t>(handle - 1));
}

}  // namespace

void PointerWrapperHelper::create() {
    if (sMutex != nullptr) {
        return;
    }
    sMutex = LtMutexCreate();
    if (sMutex != nullptr) {
        sWrappers = std::make_unique<Wrappers>();
    }
}

void PointerWrapperHelper::destroy() {
    if (sMutex == nullptr) {
        return;
    }
    {
        // The inner scope ends the lock before the mutex is deleted, as the unlock still needs it.
        Lock lock;
        sWrappers.reset();
    }
    LtMutexDelete(sMutex);
    sMutex = nullptr;
}

uint32_t PointerWrapperHelper::allocate(void* pointer) {
    if (pointer == nullptr || sMutex == nullptr) {
        return 0;
    }
    Lock lock;
    return wrap(pointer);
}

uint32_t PointerWrapperHelper::overwrite(uint32_t handle, void* pointer) {
    if (sMutex == nullptr) {
        return pointer == nullptr ? handle : 0;
    }
    Lock lock;
    // Releasing first lets the new pointer use the freed slot even when all others are taken, so
    // the new handle may equal the old one.
    if (isHandleInUse(handle)) {
        sWrappers->pool.deallocate(static_cast<uint16_t>(handle - 1));
    }
    return wrap(pointer);
}

void* PointerWrapperHelper::get(uint32_t handle) {
    if (sMutex == nullptr) {
        return nullptr;
    }
    Lock lock;
    if (!isHandleInUse(handle)) {
        return nullptr;
    }
    // The pointer is read out while the lock is held, because growth moves the slots to new
    // storage.
    return *sWrappers->pool.get<void*>(static_cast<uint16_t>(handle - 1));
}

}  // namespace lattice
