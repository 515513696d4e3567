#pragma once

#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/pool/BitmapPoolAllocator.h"
#include "lattice/middleware/pool/Pool.h"

namespace lattice {

// One subscriber of a resource; the subscriptions of a resource are chained by mNext.
struct Subscription {
    std::uint16_t mNext = Pool::kNoIndex;
    // Execution context in bits 4-7, non-critical flag in bit 0.
    std::uint8_t mContextAndFlags = 0;
    std::uint8_t mLatticeId = 0;
    std::uint16_t mLocalClientId = ClientId(ID_INVALID_CLIENT).getLocalClientId();

    ClientId getClientId() const {
        return ClientId(mLocalClientId, mLatticeId, mContextAndFlags >> 4,
                        mContextAndFlags & ClientId::kNonCriticalSubscription);
    }
};
static_assert(sizeof(Subscription) == 6 && alignof(Subscription) == 2);

// Used only under the middleware instance's lock.
class SubscriptionRegistry {
public:
    static constexpr std::uint16_t kNoIndex = Pool::kNoIndex;

    explicit SubscriptionRegistry(Config::PoolSize poolSize);
    SubscriptionRegistry(const SubscriptionRegistry&) = delete;
    SubscriptionRegistry& operator=(const SubscriptionRegistry&) = delete;

    // kNoIndex when the pool is full. The caller links the subscription into its chain.
    std::uint16_t allocateSubscriptionId(ClientId clientId);
    Subscription* getSubscription(std::uint16_t index);
    void freeSubscription(std::uint16_t index);
    void freeSubscription(const Subscription& subscription);
    void freeSubscriptions(std::uint8_t latticeId);

    const Pool& getPool() const { return mPool; }

private:
    BitmapPoolAllocator mAllocator;
    Pool::TypeAdapter<Subscription> mAdapter;
    Pool mPool;
};

}  // namespace lattice
