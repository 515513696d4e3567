#include "lattice/middleware/discovery/UsbCdcEnumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "lattice/middleware/discovery/DeviceDiscoverer.h"
#include "lattice/middleware/discovery/IDevice.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "support/EmulatedUsb.h"
#include "support/WaitFor.h"

#if defined(__SANITIZE_THREAD__)
// libudev fills a global with random bytes (its hash seed) from every thread that uses it,
// without a lock; here the emulation on the test's thread and the watch thread both do. The
// emulation's own threads synchronise through GLib, which is not instrumented.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libudev.so\nrace:libumockdev\nrace:libglib-2.0\nrace:libgio-2.0\n";
}
#endif

using namespace lattice;
using namespace lattice::device_discovery;
using testsupport::EmulatedUsb;
using testsupport::waitFor;

namespace {

const UsbDeviceId kOurs{UsbCdcEnumerator::kDefaultVendorId, UsbCdcEnumerator::kProductId};

struct Listed {
    IDeviceEnumerator* enumerator;
    std::string type;
    std::string serial;
    std::string description;
    std::string device;
    std::string address;
};

// What the enumerator listed at its last report, read the way the discoverer reads it.
class Reports {
public:
    std::function<void(IDeviceEnumerator&)> callback() {
        return [this](IDeviceEnumerator& enumerator) {
            std::vector<Listed> listed;
            std::vector<IDevice*> devices;
            enumerator.enumerateDevices([&](IDevice* device) {
                listed.push_back({device->getEnumerator(), device->getType(),
                                  IDevice::getSerialString(device), device->getDescription(),
                                  device->getDevice(), device->getAddress()});
                devices.push_back(device);
            });
            std::lock_guard<std::mutex> lock(mMutex);
            mAll.insert(mAll.end(), devices.begin(), devices.end());
            mLast = std::move(listed);
            ++mCount;
        };
    }
    std::vector<Listed> last() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLast;
    }
    int count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }
    bool lists(const std::string& node) {
        for (const Listed& listed : last()) {
            if (listed.device == node) return true;
        }
        return false;
    }
    // Owner of what was listed: without a discoverer nobody else deletes the devices.
    ~Reports() {
        std::sort(mAll.begin(), mAll.end());
        mAll.erase(std::unique(mAll.begin(), mAll.end()), mAll.end());
        for (IDevice* device : mAll) delete device;
    }

private:
    std::mutex mMutex;
    std::vector<Listed> mLast;
    std::vector<IDevice*> mAll;
    int mCount = 0;
};

class UsbCdcEnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";
    }
    EmulatedUsb bus;
};

// Our devices are listed as they are plugged in, with the USB serial and product string, and
// go when they are unplugged; other serial lines are never listed.
TEST_F(UsbCdcEnumeratorTest, ListsOurDevicesWhileTheyArePluggedIn) {
    const std::string atStart = bus.addUsbLine("ttyACM0", {0x4b56, 0x0040, "EC100", "Trail"});
    Reports reports;
    UsbCdcEnumerator enumerator(kOurs);
    enumerator.init(reports.callback());
    ASSERT_EQ(reports.count(), 1);  // reported once, from init
    ASSERT_EQ(reports.last().size(), 1u);

    bus.addUsbLine("ttyACM1", {0x1234, 0x0040, "EC200", "Modem"});
    bus.addUsbLine("ttyACM2", {0x4b56, 0x0041, "EC300", "Sensor"});
    bus.addPlainLine("ttyS0");
    const std::string noSerial = bus.addUsbLine("ttyACM3", {0x4b56, 0x0040, nullptr, "Dive"});
    ASSERT_TRUE(waitFor([&] { return reports.lists("/dev/ttyACM3"); }));

    const std::vector<Listed> listed = reports.last();
    ASSERT_EQ(listed.size(), 2u);
    const struct {
        const char* serial;
        const char* description;
        const char* device;
    } expected[] = {{"EC100", "Trail", "/dev/ttyACM0"}, {"EC000ERROR", "Dive", "/dev/ttyACM3"}};
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].enumerator, &enumerator);
        EXPECT_EQ(listed[i].type, "Usb");
        EXPECT_EQ(listed[i].serial, expected[i].serial);
        EXPECT_EQ(listed[i].description, expected[i].description);
        EXPECT_EQ(listed[i].device, expected[i].device);
        EXPECT_EQ(listed[i].address, "");
    }

    bus.unplug(atStart);
    ASSERT_TRUE(waitFor([&] { return !reports.lists("/dev/ttyACM0"); }));
    EXPECT_TRUE(reports.lists("/dev/ttyACM3"));
    bus.unplug(noSerial);
    ASSERT_TRUE(waitFor([&] { return reports.last().empty(); }));
}

// A device arriving with the serial of a listed one takes its place, and unplugging the one it
// replaced changes nothing. Devices without a readable serial share "EC000ERROR" and so count
// as one; a serial that is no valid serial equals nothing, so such devices are all listed.
TEST_F(UsbCdcEnumeratorTest, ADeviceWithTheSerialOfAListedOneTakesItsPlace) {
    const struct {
        const char* serial;
        std::size_t listed;
    } cases[] = {{"EC42", 1}, {nullptr, 1}, {"lowercase", 2}};
    Reports reports;
    UsbCdcEnumerator enumerator(kOurs);
    enumerator.init(reports.callback());
    int tty = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial != nullptr ? c.serial : "(none)");
        const std::string first = "ttyACM" + std::to_string(tty++);
        const std::string second = "ttyACM" + std::to_string(tty++);
        const std::string firstPath = bus.addUsbLine(first, {0x4b56, 0x0040, c.serial, "A"});
        ASSERT_TRUE(waitFor([&] { return reports.lists("/dev/" + first); }));
        const std::string secondPath = bus.addUsbLine(second, {0x4b56, 0x0040, c.serial, "B"});
        ASSERT_TRUE(waitFor([&] { return reports.lists("/dev/" + second); }));
        EXPECT_EQ(reports.last().size(), c.listed);

        bus.unplug(firstPath);
        // Events come in order: once this one is listed, the unplugging above was handled.
        const std::string marker = "ttyACM" + std::to_string(tty++);
        const std::string markerPath = bus.addUsbLine(marker, {0x4b56, 0x0040, "MARK", "M"});
        ASSERT_TRUE(waitFor([&] { return reports.lists("/dev/" + marker); }));
        EXPECT_TRUE(reports.lists("/dev/" + second));
        EXPECT_FALSE(reports.lists("/dev/" + first));

        bus.unplug(secondPath);
        bus.unplug(markerPath);
        ASSERT_TRUE(waitFor([&] { return reports.last().empty(); }));
    }
}

TEST(UsbCdcEnumeratorSetting, ReadsTheVendorIdInDecimalOrHexadecimal) {
    const struct {
        const char* text;
        bool ok;
        std::uint16_t value;
    } cases[] = {
        {"0x4b56", true, 0x4b56}, {"0X4B56", true, 0x4b56}, {"19286", true, 0x4b56},
        {" 0x40\n", true, 0x40},  {"65535", true, 0xffff},  {"0", true, 0},
        {"65536", false, 0},      {"0x10000", false, 0},    {"", false, 0},
        {"0x", false, 0},         {"4b56", false, 0},       {"-1", false, 0},
        {"+5", false, 0},         {"0x4b 56", false, 0},
    };
    for (const auto& c : cases) {
        std::uint16_t value = 0;
        EXPECT_EQ(UsbCdcEnumerator::parseVendorId(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// The whole way: a plugged device is connected by the discoverer through its serial line, the
// route to the simulator at the line's other end comes up, and unplugging ends it.
TEST(UsbCdcDiscoveryTest, LinksUpWithTheSimulatorOnTheLinesOtherEnd) {
    const std::string serial = "EU" + std::to_string(getpid());
    test::SimulatorProcess simulator;
    // Started before the emulation, which its process should not see.
    ASSERT_TRUE(simulator.start({"--serial", serial, "--transport", "pty", "--no-announce"}));
    const std::string& output = simulator.output();
    const auto at = output.find(peer::kPtyLinePrefix);
    ASSERT_NE(at, std::string::npos) << output;
    const auto start = at + std::strlen(peer::kPtyLinePrefix);
    const std::string simulatorLine = output.substr(start, output.find('\n', start) - start);

    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";

    ASSERT_EQ(initialize("EUHOST01", Config{}), 200u);
    {
        std::mutex mutex;
        std::vector<Connection> connections;
        UsbCdcEnumerator enumerator(kOurs);
        DeviceDiscoverer discoverer({&enumerator}, [&](const std::vector<Connection>& now) {
            std::lock_guard<std::mutex> lock(mutex);
            // The owner enables a new connection's adapter.
            for (const Connection& connection : now) {
                const bool known = std::any_of(
                    connections.begin(), connections.end(),
                    [&](const Connection& old) { return old.device == connection.device; });
                if (!known) connection.adapter->enable();
            }
            connections = now;
        });

        // The device's serial line is the simulator's.
        bus.passLineControl(simulatorLine);
        const std::string line = bus.addUsbLine(
            "ttyACM0", {0x4b56, 0x0040, serial.c_str(), "Quarrymoor watch"}, simulatorLine);
        ASSERT_TRUE(waitFor([&] { return test::routeEstablished(serial); }));
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_EQ(IDevice::getSerialString(connections[0].device), serial);
        }

        bus.unplug(line);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return connections.empty();
        }));
        EXPECT_FALSE(test::routeEstablished(serial));
    }
    shutdown();
}

}  // namespace
