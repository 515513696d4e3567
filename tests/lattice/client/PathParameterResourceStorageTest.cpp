#include "lattice/client/PathParameterResourceStorage.h"

#include <gtest/gtest.h>

namespace ltclient {
namespace {

using Ids = std::vector<lattice::ResourceId>;
using Storage = PathParameterResourceStorage;

// Instance n of a resource on lattice 5 (or another lattice).
lattice::ResourceId instance(std::uint8_t n, std::uint16_t resource = 0x0140,
                             std::uint8_t latticeId = 5) {
    return lattice::ResourceId(resource, latticeId, 1, n);
}

TEST(PathParameterResourceStorageTest, ANewInstanceReleasesTheIdleOnesOfItsDevice) {
    Storage storage;
    EXPECT_TRUE(storage.incrementRefCount(instance(0)).empty());
    storage.decrementRefCount(instance(0), Storage::NO_CHANGE);
    // Another instance on the same device: the first one, idle by then, goes.
    EXPECT_EQ(storage.incrementRefCount(instance(1)), Ids{instance(0)});
    ASSERT_EQ(storage.getEntries().size(), 1u);
    EXPECT_EQ(storage.getEntries()[0].id, instance(1));
    // Instances of other devices are not counted.
    EXPECT_TRUE(storage.incrementRefCount(instance(0, 0x0140, 6)).empty());
    // A further use of a held instance releases nothing and moves it to the front.
    EXPECT_TRUE(storage.incrementRefCount(instance(1)).empty());
    EXPECT_EQ(storage.getEntries()[0].refCount, 2u);
}

TEST(PathParameterResourceStorageTest, SubscribedOrBusyInstancesStay) {
    Storage storage;
    storage.incrementRefCount(instance(0));
    storage.decrementRefCount(instance(0), Storage::SUBSCRIBED);
    storage.incrementRefCount(instance(1));  // still in use
    EXPECT_TRUE(storage.incrementRefCount(instance(2)).empty());
    EXPECT_EQ(storage.getEntries().size(), 3u);
    EXPECT_TRUE(storage.releaseRequest(instance(3)).empty());

    // Unsubscribed and done: now idle, and the next new instance releases both.
    storage.incrementRefCount(instance(0));
    storage.decrementRefCount(instance(0), Storage::UNSUBSCRIBED);
    storage.decrementRefCount(instance(1), Storage::NO_CHANGE);
    storage.decrementRefCount(instance(2), Storage::NO_CHANGE);
    const Ids released = storage.incrementRefCount(instance(4));
    EXPECT_EQ(released, (Ids{instance(1), instance(2), instance(0)}));

    // Unknown ids and counts already at 0 change nothing.
    storage.decrementRefCount(instance(9), Storage::SUBSCRIBED);
    storage.decrementRefCount(instance(4), Storage::NO_CHANGE);
    storage.decrementRefCount(instance(4), Storage::SUBSCRIBED);
    EXPECT_FALSE(storage.getEntries()[0].subscribed);
}

TEST(PathParameterResourceStorageTest, AfterARefusal) {
    // Fifteen instances of one resource, three of them idle: one idle instance beyond
    // fourteen goes, the least recently used.
    Storage storage(100);
    for (std::uint8_t n = 0; n < 15; ++n) {
        storage.incrementRefCount(instance(n));
    }
    for (const std::uint8_t n : {3, 7, 9}) {
        storage.decrementRefCount(instance(n), Storage::NO_CHANGE);
    }
    EXPECT_EQ(storage.releaseRequest(instance(15)), Ids{instance(3)});

    // Otherwise at least five idle instances of the device, when it has them, even where
    // fewer exceed the limit.
    Storage device(4);
    for (std::uint8_t n = 0; n < 6; ++n) {
        device.incrementRefCount(instance(0, static_cast<std::uint16_t>(0x0140 + n)));
    }
    for (std::uint8_t n = 0; n < 6; ++n) {
        device.decrementRefCount(instance(0, static_cast<std::uint16_t>(0x0140 + n)),
                                 Storage::NO_CHANGE);
    }
    const Ids released = device.releaseRequest(instance(1, 0x0300));
    ASSERT_EQ(released.size(), 5u);
    EXPECT_EQ(released.front(), instance(0, 0x0140));
    EXPECT_EQ(device.getEntries().size(), 1u);

    // Nothing idle: nothing to release.
    Storage busy;
    busy.incrementRefCount(instance(0));
    EXPECT_TRUE(busy.releaseRequest(instance(1)).empty());

    busy.remove(instance(0));
    EXPECT_TRUE(busy.getEntries().empty());
}

}  // namespace
}  // namespace ltclient
