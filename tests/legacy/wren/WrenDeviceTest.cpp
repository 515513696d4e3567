/*
 * Checks how a WrenDevice comes to exist and what it says about itself. The first test goes
 * through a found device; the others build the driver directly, on an NspRig whose peer records
 * the requests, or with no host at all. A LogCapture is declared ahead of the calls whose messages
 * are counted. The last test takes the free function renameKey alone and needs no device.
 */
#include <gtest/gtest.h>

#include "legacy/parley/protocols/CspHost.h"
#include "legacy/wren/WrenRig.h"
#include "support/LogCapture.h"

using namespace wrentest;
using testsupport::LogCapture;

// Both models of the family come through their "Wren" rows as the driver.
TEST(WrenDevice, FoundThroughItsRows) {
    for (const char* model : {"Wren", "Grebe"}) {
        SCOPED_TRACE(model);
        FoundWren found(options(), nullptr, identity(model));
        // A failed ASSERT leaves the whole test, so the null device is not dereferenced below and
        // the remaining model is not tried.
        ASSERT_TRUE(found.device);
        EXPECT_EQ("WrenDevice", found.device->getClassName());
        EXPECT_EQ(model, found.device->getModel());
        EXPECT_EQ(kSerial, found.device->getSerialNumber());
        EXPECT_TRUE(found.device->isValid());
    }
}

// Only an NSP host makes a driver: both factories refuse a CSP host and none, saying why.
TEST(WrenDevice, FactoriesNeedAnNspHost) {
    LogCapture log;
    DeviceInfoCache cache;
    const std::shared_ptr<Parley::ProtocolHost> csp = std::make_shared<Parley::CspHost>();
    EXPECT_EQ(nullptr, WrenDevice::create(csp));
    EXPECT_EQ(nullptr, WrenDevice::create(csp, cache));
    EXPECT_EQ(nullptr, WrenDevice::create(nullptr, cache));
    // One message for each refused call: the CSP host without and with a cache, and the null host.
    EXPECT_EQ(3u, LogCapture::count(LOG_LEVEL_ERROR,
                                    "WrenDevice::create: Invalid protocol, expected NspHost"));
}

// The family by hardware major, and the memory sizes that change at major 71.
TEST(WrenDevice, HardwareDecidesValidityAndSizes) {
    struct Row {
        std::uint8_t major;
        bool valid;
        unsigned ram, flash;
    };
    // Validity and sizes are separate: major 72 is refused yet has the large sizes, while 65 is
    // refused with the small ones.
    const Row rows[] = {
        {66, true, 16384, 262144}, {69, true, 16384, 262144},  {70, true, 16384, 262144},
        {71, true, 65536, 524288}, {72, false, 65536, 524288}, {74, true, 65536, 524288},
        {75, true, 65536, 524288}, {83, true, 65536, 524288},  {65, false, 16384, 262144},
    };
    for (const Row& row : rows) {
        // Without the cast the 8-bit major would print as a character, 72 as "H".
        SCOPED_TRACE(static_cast<int>(row.major));
        LogCapture log;
        devicetest::NspRig rig;
        WrenDevice device(info(row.major), rig.host);
        EXPECT_EQ(row.valid, device.isValid());
        EXPECT_EQ(row.ram, device.getRamSize());
        EXPECT_EQ(row.flash, device.getFlashSize());
        EXPECT_EQ(4194304u, device.getExtFlashSize());
        const std::string line = "WrenDevice::isValid: Hardware version " +
                                 std::to_string(row.major) + ".2.3 is not valid for this software.";
        EXPECT_EQ(row.valid ? 0u : 1u, LogCapture::count(LOG_LEVEL_INFO, line));
        // The info handed to the constructor is enough, so not even a refused major sends a query.
        EXPECT_TRUE(rig.peer.requests.empty());
    }
}

// A watch that never answered its query is asked again, and stays invalid when it is silent.
TEST(WrenDevice, SilentWatchIsNotValid) {
    LogCapture log;
    devicetest::NspRig rig;
    WrenDevice device(rig.host);
    // Counted after construction, so that only requests made by isValid() can raise the number.
    const std::size_t queries = rig.peer.requests.size();
    EXPECT_FALSE(device.isValid());
    EXPECT_LT(queries, rig.peer.requests.size());
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_INFO,
                                    "WrenDevice::isValid: device is not valid and query failed."));
}

// The hostless driver only lends its builders: no host, no identity.
TEST(WrenDevice, HostlessDriverHasNoWatch) {
    WrenDevice device;
    EXPECT_EQ(nullptr, device.getProtocolHost());
    EXPECT_EQ("", device.getSerialNumber());
    EXPECT_EQ("WrenDevice", device.getClassName());
}

TEST(WrenDevice, RenameKeyMovesOneMember) {
    using Map = std::unordered_map<std::string, ltjson::Json>;
    struct Row {
        const char* from;
        const char* to;
        Map expected;
    };
    const Map start = {{"Name", "A"}, {"Type", 3}};
    // Renaming "Name" to "Type" overwrites the 3 with "A" and leaves one member. A missing source
    // or an unchanged name must leave both members alone.
    const Row rows[] = {
        {"Name", "name", {{"name", "A"}, {"Type", 3}}},
        {"Name", "Type", {{"Type", "A"}}},
        {"Missing", "Name", start},
        {"Name", "Name", start},
    };
    for (const Row& row : rows) {
        Map object = start;
        renameKey(object, row.from, row.to);
        // The size comes first because operator[] below inserts a null for a missing key, which
        // would hide a wrong count.
        EXPECT_EQ(row.expected.size(), object.size()) << row.from << " " << row.to;
        for (const auto& member : row.expected)
            EXPECT_EQ(member.second.dump(), object[member.first].dump()) << member.first;
    }
}
