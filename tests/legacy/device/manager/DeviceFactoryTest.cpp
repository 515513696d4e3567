/*
 * Exercises the process-wide registry that maps a class name to a creator and lists the catalogue
 * entries registered with it. Creators made by the tagging helper leave their tag in the device
 * name and in the cache, so the assertions can tell which registration produced a device.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "legacy/device/base/EndDeviceTestSupport.h"
#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/parley/base/ProtocolHost.h"

namespace {

using devicetest::PlainDevice;

// A creator that tags the devices it makes, so a test sees which registration ran.
DeviceFactory::Creator tagging(const std::string& tag) {
    return [tag](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
        auto device = std::make_unique<PlainDevice>(host);
        device->name = tag;
        cache.className = tag;
        return std::unique_ptr<EndDevice>(std::move(device));
    };
}

// The factory is one per process; each test registers class names of its own.
TEST(DeviceFactory, CreatesByExactClassNameAndTheFirstRegistrationWins) {
    DeviceFactory& factory = *DeviceFactory::appInstance();
    factory.addDeviceClass("CreateTestDevice", tagging("first"));
    factory.addDeviceClass("CreateTestDevice", tagging("second"));

    const auto host = std::make_shared<Parley::ProtocolHost>();
    DeviceInfoCache cache;
    std::unique_ptr<EndDevice> device = factory.create("CreateTestDevice", host, cache);
    ASSERT_NE(nullptr, device);
    EXPECT_EQ("first", device->getName());
    EXPECT_EQ(host, device->getProtocolHost());
    EXPECT_EQ("first", cache.className);  // the creator got the caller's cache

    // Two names differ only in case, one is a prefix of the registered name and one is empty; each
    // must miss, which rules out case folding and prefix search.
    for (const char* name : {"createtestdevice", "CREATETESTDEVICE", "CreateTest", ""}) {
        DeviceInfoCache unused;
        EXPECT_EQ(nullptr, factory.create(name, host, unused)) << '"' << name << '"';
    }
}

TEST(DeviceFactory, CreatorThatDeclinesTheHostGivesNone) {
    DeviceFactory& factory = *DeviceFactory::appInstance();
    factory.addDeviceClass("DecliningTestDevice",
                           [](const std::shared_ptr<Parley::ProtocolHost>&, DeviceInfoCache&) {
                               // An empty pointer is an accepted answer from a creator: create
                               // hands it on as null, the same result as for an unknown name.
                               return std::unique_ptr<EndDevice>();
                           });
    DeviceInfoCache cache;
    EXPECT_EQ(nullptr, factory.create("DecliningTestDevice",
                                      std::make_shared<Parley::ProtocolHost>(), cache));
}

TEST(DeviceFactory, ListsCatalogueEntriesPerClassInOrder) {
    DeviceFactory& factory = *DeviceFactory::appInstance();
    factory.addDeviceClass("Q26Device", tagging("q26"));
    factory.addDeviceClass("ListTestOther", tagging("other"));
    factory.addDeviceClass("Q26Device", tagging("q26 again"));

    factory.addDeviceMatch("Kelvor QM", "Q26Device", nullptr);
    factory.addDeviceMatch("Other One", "ListTestOther", nullptr);
    factory.addDeviceMatch("Kelvor Q26", "Q26Device", nullptr);
    // Taken before the Ghost entry is added. Both listings must be equal, so an entry whose class
    // has no creator stays out.
    const std::vector<std::string> before = factory.listDrivers();
    factory.addDeviceMatch("Ghost", "NeverRegistered", nullptr);

    // Entries are grouped by class, so Kelvor Q26 moves ahead of Other One although it was added
    // later. Q26Device leads because it was registered first, not by alphabet.
    const std::vector<std::string> expected = {"Kelvor QM (class Q26Device)",
                                               "Kelvor Q26 (class Q26Device)",
                                               "Other One (class ListTestOther)"};
    EXPECT_EQ(expected, before);
    EXPECT_EQ(expected, factory.listDrivers());
}

}  // namespace
