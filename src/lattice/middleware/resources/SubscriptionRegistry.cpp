/*
 * Keeps subscription records in a fixed pool and hands out their 16-bit indexes, by which a
 * resource's chain refers to them. Freeing works on the pool alone and leaves every mNext
 * untouched, so the caller takes a record out of its chain as well.
 */
#include "lattice/middleware/resources/SubscriptionRegistry.h"

namespace lattice {

SubscriptionRegistry::SubscriptionRegistry(Config::PoolSize poolSize)
    : mPool("Subs", poolSize, mAllocator, mAdapter) {}

std::uint16_t SubscriptionRegistry::allocateSubscriptionId(ClientId clientId) {
    const std::uint16_t index = mPool.allocate(0);
    if (index == kNoIndex) {
        return kNoIndex;
    }
    Subscription& subscription = *mPool.get<Subscription>(index);
    subscription.mNext = kNoIndex;
    // Context 2 with the non-critical flag in bit 0 packs to 0x21; the mask drops the client's
    // other flags.
    subscription.mContextAndFlags =
        static_cast<std::uint8_t>((clientId.getExecutionContextId() << 4) |
                                  (clientId.getFlags() & ClientId::kNonCriticalSubscription));
    subscription.mLatticeId = clientId.getLatticeId();
    subscription.mLocalClientId = clientId.getLocalClientId();
    return index;
}

Subscription* SubscriptionRegistry::getSubscription(std::uint16_t index) {
    return mPool.isAllocated(index) ? mPool.get<Subscription>(index) : nullptr;
}

void SubscriptionRegistry::freeSubscription(std::uint16_t index) { mPool.deallocate(index); }

// Recovers the index from the record's address, so pass the pooled object, not a copy.
void SubscriptionRegistry::freeSubscription(const Subscription& subscription) {
    mPool.deallocate(mPool.getKey(&subscription));
}

void SubscriptionRegistry::freeSubscriptions(std::uint8_t latticeId) {
    for (std::uint16_t index = 0; index < mPool.getCapacity(); ++index) {
        if (mPool.isAllocated(index) && mPool.get<Subscription>(index)->mLatticeId == latticeId) {
            mPool.deallocate(index);
        }
    }
}

}  // namespace lattice
