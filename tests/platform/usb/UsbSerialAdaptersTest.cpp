/*
 * Checks which tty lines count as USB serial adapters when several kinds are plugged into an
 * emulated bus at once. Each test fills its own bus first and then asks for the list, which holds
 * device node paths.
 */
#include "platform/usb/UsbSerialAdapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/EmulatedUsb.h"

// The thread sanitizer's suppressions of this executable are in UsbSerialWatcherTest.cpp.

namespace {

using platform::UsbSerialAdapters;
using testsupport::EmulatedUsb;

TEST(UsbSerialAdapters, ListsTheUsbSerialLinesOnlyNotCdcBluetoothOrPlainOnes) {
    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    bus.addUsbLine("ttyACM0", {0x4b56, 0x0040, "EC0123456789", "Trail Watch"});
    bus.addUsbSerialAdapter("ttyUSB0", {0x0403, 0x6001, nullptr, "Serial Cable"});
    bus.addPlainLine("ttyS0");
    bus.addUsbSerialAdapter("ttyUSB1", {0x0403, 0x6015, nullptr, nullptr});
    // A ttyUSB name alone is not enough: this adapter, added with the extra flag, must stay out of
    // the list.
    bus.addUsbSerialAdapter("ttyUSB2", {0x0a12, 0x0001, nullptr, "Radio"}, true);

    std::vector<std::string> listed = UsbSerialAdapters::list();
    // Sorting keeps the comparison independent of the order in which the lines are enumerated.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}), listed);
}

TEST(UsbSerialAdapters, NothingPluggedListsNothing) {
    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    // One line is present, but of the kind the list leaves out.
    bus.addUsbLine("ttyACM3", {0x4b56, 0x0050, nullptr, nullptr});
    EXPECT_TRUE(UsbSerialAdapters::list().empty());
}

}  // namespace
