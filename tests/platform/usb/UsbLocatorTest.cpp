/*
 * Checks that a USB bus number and a dotted port path fold into one 32-bit place number, and that
 * a hidraw node leads to that place in an emulated device tree. The second test plugs its devices
 * in before it creates the locator, then compares the bus, path and number filled in for each
 * node.
 */
#include "platform/usb/UsbLocator.h"

#include <gtest/gtest.h>

#include "support/EmulatedUsb.h"

// The thread sanitizer's suppressions of this executable are in UsbSerialWatcherTest.cpp.

namespace {

using platform::UsbLocation;
using platform::UsbLocator;
using testsupport::EmulatedUsb;

// The bus takes the top eight bits and each port one hex digit after it, left-aligned: bus 3 with
// "2.1.4" gives 0x03, then 214, then three zero digits. Zero means no place, so bus 0 and
// malformed paths must all give it.
TEST(UsbLocatorTest, FoldsBusAndPortsIntoOneNumber) {
    const struct {
        unsigned bus;
        const char* ports;
        std::uint32_t id;
    } cases[] = {
        {1, "2", 0x01200000},
        {3, "2.1.4", 0x03214000},
        {255, "15.15", 0xFFFF0000},
        {1, "1.2.3.4.5.6", 0x01123456},
        {0, "2", 0},
        {1, "", 0},
        {1, "2.", 0},
        {1, ".2", 0},
        {1, "2..1", 0},
        {1, "a", 0},
        {1, "256", 0},
        {1, "-1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UsbLocator::locationId(std::uint8_t(c.bus), c.ports), c.id) << c.ports;
    }
    // Places that do not fit the digits still get distinct numbers, apart from those that fit.
    const std::uint32_t wide = UsbLocator::locationId(1, "16");
    const std::uint32_t deep = UsbLocator::locationId(1, "1.2.3.4.5.6.7");
    EXPECT_NE(wide, 0u);
    EXPECT_NE(deep, 0u);
    EXPECT_NE(wide, deep);
    EXPECT_NE(wide, UsbLocator::locationId(2, "16"));
    // Written as two digits, port 16 would look like port 1 followed by port 6.
    EXPECT_NE(wide, UsbLocator::locationId(1, "1.6"));
}

TEST(UsbLocatorTest, FindsTheUsbParentOfHidrawNodes) {
    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    bus.addUsbHidraw("hidraw0", {0x4b56, 0x0040, 1, "2", "EC1", "Watch"});
    bus.addUsbHidraw("hidraw1", {0x4b56, 0x0040, 3, "1.4", "EC2", "Watch"});
    bus.addPlainHidraw("hidraw2");

    UsbLocator locator;
    UsbLocation first;
    ASSERT_TRUE(locator.locateHidraw("/dev/hidraw0", first));
    EXPECT_EQ(first.busNumber, 1);
    EXPECT_EQ(first.portPath, "2");
    EXPECT_EQ(first.locationId, 0x01200000u);
    UsbLocation second;
    ASSERT_TRUE(locator.locateHidraw("/dev/hidraw1", second));
    EXPECT_EQ(second.busNumber, 3);
    EXPECT_EQ(second.portPath, "1.4");
    EXPECT_EQ(second.locationId, 0x03140000u);

    // A node without a USB parent, nodes never added and an empty name must all be refused.
    for (const char* node : {"/dev/hidraw2", "/dev/hidraw7", "/tmp/hidraw0", "/dev/ttyACM0", ""}) {
        UsbLocation none;
        EXPECT_FALSE(locator.locateHidraw(node, none)) << node;
    }
}

}  // namespace
