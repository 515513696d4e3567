#include "platform/hid/HidapiTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "support/EmulatedUsb.h"

#if defined(__SANITIZE_THREAD__)
// See the USB watcher's tests: libudev's unlocked hash seed and GLib's uninstrumented locks.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libudev.so\nrace:libumockdev\nrace:libglib-2.0\nrace:libgio-2.0\n";
}
#endif

namespace {

using platform::HidapiTransport;
using platform::HidDeviceInfo;
using testsupport::EmulatedUsb;

// Whatever this machine has connected, or nothing: listing never fails, and every interface
// comes once.
TEST(HidapiTransportTest, EnumeratesWhatIsThere) {
    HidapiTransport transport;
    const auto list = transport.enumerate();
    std::set<std::string> paths;
    for (const HidDeviceInfo& info : list) {
        EXPECT_FALSE(info.path.empty());
        EXPECT_TRUE(paths.insert(info.path).second) << info.path;
    }
    EXPECT_EQ(transport.open("/dev/hidraw-none"), nullptr);
}

TEST(HidapiTransportTest, ListsUsbInterfacesWithTheirPlaceOnTheBus) {
    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    bus.addUsbHidraw("hidraw0", {0x4b56, 0x0040, 1, "2", "EC1", "Watch"});
    bus.addUsbHidraw("hidraw1", {0x4b56, 0x0040, 2, "1.3", "EC2", "Watch"});

    HidapiTransport transport;
    auto list = transport.enumerate();
    std::sort(list.begin(), list.end(),
              [](const HidDeviceInfo& a, const HidDeviceInfo& b) { return a.path < b.path; });
    ASSERT_EQ(list.size(), 2u);
    const struct {
        const char* path;
        const char* serial;
        unsigned bus;
        const char* ports;
        std::uint32_t location;
    } expected[] = {{"/dev/hidraw0", "EC1", 1, "2", 0x01200000},
                    {"/dev/hidraw1", "EC2", 2, "1.3", 0x02130000}};
    for (std::size_t i = 0; i < 2; ++i) {
        const HidDeviceInfo& info = list[i];
        EXPECT_EQ(info.path, expected[i].path);
        EXPECT_EQ(info.vendorId, 0x4b56);
        EXPECT_EQ(info.productId, 0x0040);
        EXPECT_EQ(info.serialNumber, expected[i].serial);
        EXPECT_EQ(info.product, "Watch");
        EXPECT_EQ(info.releaseNumber, 0x0102);
        EXPECT_EQ(info.interfaceNumber, 0);
        EXPECT_EQ(info.busNumber, expected[i].bus);
        EXPECT_EQ(info.portPath, expected[i].ports);
        EXPECT_EQ(info.locationId, expected[i].location);
    }
}

std::string fileBytes(const std::string& path) {
    std::string bytes;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
        std::fclose(in);
    }
    return bytes;
}

// Opened by its path, a node reads back its report and takes writes, also while another
// thread keeps reading: writers are let in between the reader's waits.
TEST(HidapiTransportTest, ReadsAndWritesAnOpenedNode) {
    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    bus.addUsbHidraw("hidraw0", {0x4b56, 0x0040, 1, "2", "EC1", "Watch"});
    std::string input(64, '\0');
    input[0] = 0x3f;
    input[1] = 1;
    input[2] = 'x';
    bus.plainHidrawNode("hidraw0", input);

    HidapiTransport transport;
    auto device = transport.open("/dev/hidraw0");
    ASSERT_NE(device, nullptr);
    std::vector<std::uint8_t> report(64);
    ASSERT_EQ(device->read(report.data(), report.size(), 5), 64);
    EXPECT_EQ(std::string(report.begin(), report.end()), input);

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(64);
        while (!stop) device->read(buffer.data(), buffer.size(), 100);
    });
    std::string written;
    for (int i = 0; i < 50; ++i) {
        const std::uint8_t out[3] = {0x3f, 1, std::uint8_t(i)};
        ASSERT_EQ(device->write(out, sizeof out), 3);
        written.append(reinterpret_cast<const char*>(out), sizeof out);
    }
    stop = true;
    reader.join();
    device.reset();
    EXPECT_EQ(fileBytes(bus.nodeFile("hidraw0")), input + written);
}

}  // namespace
