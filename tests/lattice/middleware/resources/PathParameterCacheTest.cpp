/*
 * Tests the two fixed-size pools behind path-parameter requests: cached parameter values and
 * subscriptions. A lookup reserves a cache entry, fills in its values and commits it, which yields
 * a ResourceId whose instance stands for those values. Later calls find the entry by client and
 * that id, and subscriptions are counted against it. Entries go away by client, by lattice or, for
 * implicit ones, with their last subscription.
 */
#include "lattice/middleware/resources/PathParameterCache.h"

#include <gtest/gtest.h>

#include "lattice/middleware/base/DebugCapture.h"
#include "lattice/middleware/resources/SubscriptionRegistry.h"
#include "lattice/middleware/value/ParameterList.h"

namespace lattice {
namespace {

using Entry = PathParameterCacheEntry;

// Reserves an entry with the given values and commits it, as a path lookup does.
ResourceId lookUp(PathParameterCache& cache, ClientId client, std::uint16_t resource,
                  std::int32_t first, std::int32_t second = Entry::kEmptyValue) {
    // A reserved entry already takes up a pool slot. Committing either keeps it, or releases it
    // when the same values are cached and hands out the existing instance through id. If the
    // commit fails the slot still belongs to the caller, hence the removeEntry call.
    const std::uint16_t index = cache.addEntry();
    EXPECT_NE(index, PathParameterCache::kNoIndex);
    cache.getEntryByIndex(index)->mValues[0] = first;
    cache.getEntryByIndex(index)->mValues[1] = second;
    ResourceId id(resource, 0, 2);
    if (!cache.commitEntry(index, client, id, false)) {
        cache.removeEntry(index);
        return ResourceId(ID_INVALID_RESOURCE);
    }
    return id;
}

TEST(PathParameterCacheTest, InstancesAreSharedPerValuesAndLimitedPerClient) {
    PathParameterCache cache(64);
    const ClientId client(7, 0, 1);
    const ResourceId a = lookUp(cache, client, 0x0105, 3);
    EXPECT_EQ(a.getInstance(), 0);
    EXPECT_EQ(lookUp(cache, client, 0x0105, 3), a);
    EXPECT_EQ(cache.getPool().getUsed(), 1u) << "the duplicate was released";
    EXPECT_EQ(lookUp(cache, client, 0x0105, 4).getInstance(), 1);

    // Same client in another context or with flags set.
    const ClientId sameClient(7, 0, 9, ClientId::kNonCriticalSubscription);
    EXPECT_EQ(lookUp(cache, sameClient, 0x0105, 3), a);
    EXPECT_EQ(cache.getEntry(sameClient, a), cache.getEntry(client, a));
    EXPECT_TRUE(cache.isClientInCache(sameClient, 0x0105));
    EXPECT_FALSE(cache.isClientInCache(ClientId(7, 1, 1), 0x0105)) << "another lattice";

    // The values 3 and 4 are cached already, so these 13 bring the client to 15 instances. The
    // next new value is refused and logged, with resource 0x0105 printed as 261.
    for (int v = 10; v < 23; ++v) {
        ASSERT_TRUE(lookUp(cache, client, 0x0105, v).hasInstance());
    }
    test::DebugCapture capture;
    gSystemEventEnabled[MAIN][ERR] = true;
    EXPECT_EQ(lookUp(cache, client, 0x0105, 99), ResourceId(ID_INVALID_RESOURCE));
    ASSERT_EQ(capture.take().size(), 1u);
    EXPECT_NE(capture.take()[0].find("Too many sim. path-param calls cli:7(lt:0), res:261"),
              std::string::npos);
    // The limit counts per client, so another one starts again at instance 0.
    EXPECT_EQ(lookUp(cache, ClientId(8, 0, 1), 0x0105, 99).getInstance(), 0);

    cache.removeEntries(client);
    EXPECT_FALSE(cache.isClientInCache(client, 0x0105));
    EXPECT_EQ(cache.getPool().getUsed(), 1u);
}

TEST(PathParameterCacheTest, SubscriptionCountsAndImplicitEntries) {
    PathParameterCache cache(16);
    const ClientId client(3, 2, 1);
    const ResourceId first = lookUp(cache, client, 0x0200, 7, 9);
    const ResourceId second = lookUp(cache, client, 0x0200, 8, 1);
    EXPECT_EQ(cache.getPathParameterCount(0x0200), 2);
    EXPECT_EQ(cache.getPathParameterCount(0x0201), 0);

    using C = PathParameterCache;
    // Results as used below: ADD gives 0 for a new subscription and 1 for a repeated one, REMOVE
    // gives 0 while the client still has another on the resource and 2 for the last, and 3 means
    // there was nothing to act on.
    EXPECT_EQ(cache.subscriptionRefCount(C::REMOVE, client, first), 3) << "never subscribed";
    EXPECT_EQ(cache.subscriptionRefCount(C::ADD, client, first), 0);
    EXPECT_EQ(cache.subscriptionRefCount(C::ADD, client, first), 1);
    EXPECT_EQ(cache.subscriptionRefCount(C::ADD, client, second), 0);
    EXPECT_EQ(cache.subscriptionRefCount(C::ADD, client, ResourceId(0x0200, 0, 2, 9)), 3);
    // One REMOVE undoes both ADD calls for first. Otherwise removing second would not count as the
    // last one.
    EXPECT_EQ(cache.subscriptionRefCount(C::REMOVE, client, first), 0) << "second stays";
    EXPECT_EQ(cache.subscriptionRefCount(C::REMOVE, client, second), 2) << "the last one";
    EXPECT_NE(cache.getEntry(client, first), nullptr) << "explicit entries stay";

    ParameterListInstance<2> parameters;
    std::int32_t five = 5;
    parameters[0] = Value(INT32, Value::kLocalFlags, 0, &five);
    parameters.setCount(1);
    ResourceId implicit(0x0300, 0, 1);
    // The id is updated with the assigned instance, so the calls below can use it to find the
    // entry.
    ASSERT_TRUE(cache.addEntryImplicitAlloc(client, implicit, parameters, 1));
    EXPECT_EQ(cache.getEntry(client, 0x0300, parameters, 1)->mValues[0], 5);
    EXPECT_EQ(cache.subscriptionRefCount(C::ADD, client, implicit), 0);
    EXPECT_EQ(cache.subscriptionRefCount(C::REMOVE, client, implicit), 2);
    EXPECT_EQ(cache.getEntry(client, implicit), nullptr) << "released with its subscription";

    std::uint8_t small = 1;
    // An 8-bit value is refused as a path parameter, and the refusal must not leave a reserved
    // slot behind.
    parameters[0] = Value(UINT8, Value::kLocalFlags, 0, &small);
    const std::uint32_t used = cache.getPool().getUsed();
    EXPECT_FALSE(cache.addEntryImplicitAlloc(client, implicit, parameters, 1));
    EXPECT_EQ(cache.getPool().getUsed(), used);

    // The cast selects the overload taking a lattice number. Both explicit entries belong to
    // lattice 2, so the pool ends up empty.
    cache.removeEntries(static_cast<std::uint8_t>(2));
    EXPECT_EQ(cache.getPool().getUsed(), 0u);
}

TEST(PathParameterCacheTest, FullPoolsRefuse) {
    PathParameterCache cache(1);
    EXPECT_NE(cache.addEntry(), PathParameterCache::kNoIndex);
    EXPECT_EQ(cache.addEntry(), PathParameterCache::kNoIndex);

    SubscriptionRegistry registry(2);
    const ClientId client(0x1234, 5, 3, ClientId::kNonCriticalSubscription);
    const std::uint16_t a = registry.allocateSubscriptionId(client);
    const std::uint16_t b = registry.allocateSubscriptionId(ClientId(1, 6, 0));
    ASSERT_NE(a, SubscriptionRegistry::kNoIndex);
    EXPECT_EQ(registry.allocateSubscriptionId(client), SubscriptionRegistry::kNoIndex);
    const Subscription* subscription = registry.getSubscription(a);
    EXPECT_EQ(subscription->mNext, SubscriptionRegistry::kNoIndex);
    EXPECT_EQ(subscription->getClientId(), ClientId(0x1234, 5, 3, 1));
    // Frees by lattice: a belongs to 5 and disappears, b belongs to 6 and stays until it is freed
    // on its own.
    registry.freeSubscriptions(5);
    EXPECT_EQ(registry.getSubscription(a), nullptr);
    EXPECT_NE(registry.getSubscription(b), nullptr);
    registry.freeSubscription(*registry.getSubscription(b));
    EXPECT_EQ(registry.getPool().getUsed(), 0u);
}

}  // namespace
}  // namespace lattice
