#include "platform/hid/HidapiTransport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// An opened node answers its device strings from udev: those of its USB device, the HID name
// and unique id of a device on another bus, and none once it is unplugged.
TEST(HidapiTransportTest, OpenedNodeAnswersItsStringsUntilUnplugged) {
    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    const std::string watch = bus.addUsbHidraw("hidraw0", {0x4b56, 0x0040, 1, "2", "EC1", "Watch"});
    bus.plainHidrawNode("hidraw0", "");
    bus.addPlainHidraw("hidraw1");
    bus.plainHidrawNode("hidraw1", "");

    HidapiTransport transport;
    const struct {
        const char* path;
        const char* product;
        const char* serial;
    } rows[] = {{"/dev/hidraw0", "Watch", "EC1"}, {"/dev/hidraw1", "Pad", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto device = transport.open(row.path);
        ASSERT_NE(device, nullptr);
        std::string manufacturer = "x", product, serial;
        EXPECT_TRUE(device->manufacturer(manufacturer));
        EXPECT_EQ(manufacturer, "");
        EXPECT_TRUE(device->product(product));
        EXPECT_EQ(product, row.product);
        EXPECT_TRUE(device->serialNumber(serial));
        EXPECT_EQ(serial, row.serial);
    }
    auto device = transport.open("/dev/hidraw0");
    ASSERT_NE(device, nullptr);
    bus.unplug(watch.substr(0, watch.find("/hidraw/")));
    std::string product;
    EXPECT_FALSE(device->product(product));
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
// thread keeps reading.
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

// A read without a time-out waits on the node itself: it ends when bytes come or wake() is
// called, never by itself, and a write goes through while it waits. A FIFO stands in for the
// node, so what the device writes comes back to its own read.
TEST(HidapiTransportTest, ReadWaitsOnTheNodeUntilInputOrWake) {
    char dir[] = "/tmp/hidraw-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/hidraw0";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        HidapiTransport transport;
        auto device = transport.open(fifo);
        ASSERT_NE(device, nullptr);
        std::vector<std::uint8_t> buffer(64);
        device->wake();
        EXPECT_EQ(device->read(buffer.data(), buffer.size(), -1), 0);
        EXPECT_EQ(device->read(buffer.data(), buffer.size(), 20), 0);

        for (const bool wake : {true, false}) {
            SCOPED_TRACE(wake);
            std::atomic<int> result{-2};
            std::thread reader([&] { result = device->read(buffer.data(), buffer.size(), -1); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(result, -2);
            if (wake) {
                device->wake();
            } else {
                const std::uint8_t out[3] = {0x3f, 1, 7};
                EXPECT_EQ(device->write(out, sizeof out), 3);
            }
            reader.join();
            EXPECT_EQ(result, wake ? 0 : 3);
        }
        EXPECT_EQ(buffer[2], 7);
    }
    ::unlink(fifo.c_str());
    ::rmdir(dir);
}

}  // namespace
