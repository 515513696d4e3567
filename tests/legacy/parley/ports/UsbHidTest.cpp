#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/usb/GenericHID.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/UsbHidHost.h"
#include "legacy/parley/usb/UsbPort.h"
#include "legacy/parley/usb/UsbPortInfo.h"
#include "legacy/parley/usb/WrenDriver.h"
#include "platform/hid/TestHidTransport.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using namespace Parley;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testsupport::waitFor;

namespace {

constexpr std::uint16_t kVendor = 0x1234;
constexpr std::uint16_t kWatch = 0x001d;
constexpr std::uint16_t kPlain = 0x0030;

std::shared_ptr<MatchPort> rule(const std::string& driver, std::uint16_t productId) {
    return std::make_shared<MatchPort>(PORT_TYPE_USB_HID, driver,
                                       createMatchBlock(kVendor, productId));
}

Bytes report(std::vector<std::uint8_t> head, std::size_t size = 64) {
    head.resize(size, 0);
    return head;
}

// The drivers registered as at start-up, a catalogue rule for a watch and for a plain HID
// device, and the in-memory HID transport in place of the system's.
class UsbHid : public ::testing::Test {
protected:
    void SetUp() override {
        platform::HidTransport::install(transport);
        PortManager::appInstance()->setPortMatcher(nullptr);
        UsbDriverFactory* factory = UsbDriverFactory::appInstance();
        factory->clear();
        factory->addDriver(&WrenDriver::create, WrenDriver::kName);
        factory->addDriver(&GenericHID::create, GenericHID::kName);
        factory->addDriverMatch(rule(WrenDriver::kName, kWatch));
        factory->addDriverMatch(rule(GenericHID::kName, kPlain));
    }
    void TearDown() override {
        PortManager::appInstance()->reset();
        UsbDriverFactory::appInstance()->clear();
        platform::HidTransport::install(nullptr);
    }

    platform::HidDeviceInfo plug(const std::string& path, std::uint16_t productId = kWatch,
                                 std::uint32_t location = 0x01100000) {
        platform::HidDeviceInfo info;
        info.path = path;
        info.vendorId = kVendor;
        info.productId = productId;
        info.manufacturer = "Maker";
        info.product = "Watch " + path;
        info.serialNumber = "SN-" + path;
        info.locationId = location;
        EXPECT_TRUE(transport->addDevice(info));
        return info;
    }

    // The description the host lists for the device at `path`.
    std::shared_ptr<UsbPortInfo> listed(const std::string& path) {
        PortInfoArray ports;
        host->getAvailablePorts(ports);
        for (const auto& port : ports) {
            auto usb = std::dynamic_pointer_cast<UsbPortInfo>(port);
            if (usb && UsbHidHost::devicePath(*usb) == path) return usb;
        }
        return nullptr;
    }

    std::shared_ptr<UsbPort> open(const std::string& path) {
        const auto info = listed(path);
        if (!info) return nullptr;
        auto port = std::dynamic_pointer_cast<UsbPort>(host->createPort(info.get()));
        if (port) {
            EXPECT_TRUE(port->configure());
        }
        return port;
    }

    // Reads until `count` bytes came or the deadline passed.
    static Bytes readBytes(UsbPort& port, std::size_t count) {
        Bytes got;
        waitFor([&] {
            std::uint8_t buffer[256];
            unsigned n = 0;
            EXPECT_TRUE(port.read(buffer, sizeof buffer, &n));
            got.insert(got.end(), buffer, buffer + n);
            return got.size() >= count;
        });
        return got;
    }

    std::shared_ptr<platform::TestHidTransport> transport =
        std::make_shared<platform::TestHidTransport>();
    std::shared_ptr<UsbHidHost> host = UsbHidHost::create();
};

}  // namespace

TEST_F(UsbHid, WritesGoOutAsZeroPaddedReportsOfAtMost62Bytes) {
    plug("hid0");
    const auto port = open("hid0");
    ASSERT_TRUE(port);
    EXPECT_STREQ("WrenDriver", port->getName());
    EXPECT_EQ("Watch hid0", port->getProductName());
    EXPECT_EQ("Maker", port->getVendorName());
    EXPECT_EQ("SN-hid0", port->getSerialNumber());

    struct Row {
        unsigned length;
        std::vector<std::size_t> payloads;
    };
    const Row rows[] = {{130, {62, 62, 6}}, {0, {}}, {62, {62}}, {63, {62, 1}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        Bytes data(row.length);
        for (unsigned i = 0; i < row.length; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
        unsigned written = 999;
        EXPECT_TRUE(port->write(data.data(), row.length, &written));
        EXPECT_EQ(row.length, written);
        const auto reports = transport->takeOutput("hid0");
        ASSERT_EQ(row.payloads.size(), reports.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const Bytes& r = reports[i];
            ASSERT_EQ(64u, r.size());
            EXPECT_EQ(0x3F, r[0]);
            EXPECT_EQ(row.payloads[i], r[1]);
            EXPECT_TRUE(std::equal(data.begin() + at, data.begin() + at + r[1], r.begin() + 2));
            EXPECT_TRUE(std::all_of(r.begin() + 2 + r[1], r.end(), [](auto b) { return b == 0; }));
            at += r[1];
        }
    }

    // A failed report: the count sent so far, false, and the read thread stops.
    transport->failNextWrite("hid0");
    Bytes data(130, 7);
    unsigned written = 999;
    EXPECT_FALSE(port->write(data.data(), 130, &written));
    EXPECT_EQ(0u, written);
    const auto* driver = dynamic_cast<const HidReportDriver*>(port->getDriver().get());
    ASSERT_TRUE(driver);
    EXPECT_TRUE(waitFor([&] { return !driver->isReading(); }));
}

// Byte 1 is the device's word: only the bytes inside the report are taken, whatever it says.
TEST_F(UsbHid, ReadsTakeOnlyThePayloadInsideEachReport) {
    plug("hid0");
    const auto port = open("hid0");
    ASSERT_TRUE(port);
    const auto* driver = dynamic_cast<const HidReportDriver*>(port->getDriver().get());
    ASSERT_TRUE(driver);
    EXPECT_EQ(HidReportDriver::Clock::time_point(), driver->getLastDataTime());

    // An empty report adds nothing but counts as data.
    ASSERT_TRUE(transport->queueInput("hid0", report({0x3F, 0, 9, 9})));
    EXPECT_TRUE(
        waitFor([&] { return driver->getLastDataTime() != HidReportDriver::Clock::time_point(); }));
    std::uint8_t buffer[256];
    unsigned n = 99;
    EXPECT_TRUE(port->read(buffer, sizeof buffer, &n));
    EXPECT_EQ(0u, n);

    Bytes full(64);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(0x80 + i);
    full[0] = 0x3F;
    full[1] = 200;  // more than a report holds
    Bytes expected;
    ASSERT_TRUE(transport->queueInput("hid0", report({0x3F, 3, 1, 2, 3})));
    expected.insert(expected.end(), {1, 2, 3});
    ASSERT_TRUE(transport->queueInput("hid0", full));
    expected.insert(expected.end(), full.begin() + 2, full.end());
    // A short report announcing more than it carries.
    ASSERT_TRUE(transport->queueInput("hid0", report({0x3F, 40, 4, 5, 6, 7}, 6)));
    expected.insert(expected.end(), {4, 5, 6, 7});
    ASSERT_TRUE(transport->queueInput("hid0", report({0x3F}, 1)));
    ASSERT_TRUE(transport->queueInput("hid0", report({0x3F, 1, 8})));
    expected.push_back(8);
    EXPECT_EQ(expected, readBytes(*port, expected.size()));
}

TEST_F(UsbHid, IdleReadAnswersNothingAndAFailedReadThreadFailsOneRead) {
    plug("hid0");
    const auto port = open("hid0");
    ASSERT_TRUE(port);
    std::uint8_t buffer[64];
    unsigned n = 99;
    EXPECT_TRUE(port->read(buffer, sizeof buffer, &n));
    EXPECT_EQ(0u, n);

    const auto* driver = dynamic_cast<const HidReportDriver*>(port->getDriver().get());
    transport->failNextRead("hid0");
    ASSERT_TRUE(waitFor([&] { return !driver->isReading(); }));
    EXPECT_FALSE(port->read(buffer, sizeof buffer, &n));
    for (int i = 0; i < 2; ++i) {
        n = 99;
        EXPECT_TRUE(port->read(buffer, sizeof buffer, &n));
        EXPECT_EQ(0u, n);
    }
}

// An idle watch's read thread waits on the device instead of asking it every millisecond: it
// reads once per report, and stopping the driver wakes it.
TEST_F(UsbHid, IdleReadThreadWaitsOnTheDevice) {
    plug("hid0");
    auto port = open("hid0");
    ASSERT_TRUE(port);
    ASSERT_TRUE(waitFor([&] { return transport->readCount("hid0") >= 1; }));
    const auto quiet = std::chrono::steady_clock::now() + 200ms;
    std::uint8_t buffer[64];
    unsigned n = 0;
    while (std::chrono::steady_clock::now() < quiet) EXPECT_TRUE(port->read(buffer, 64, &n));
    EXPECT_EQ(1, transport->readCount("hid0"));

    for (std::uint8_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(transport->queueInput("hid0", report({0x3F, 1, i})));
        EXPECT_EQ(Bytes{i}, readBytes(*port, 1));
    }
    ASSERT_TRUE(waitFor([&] { return transport->readCount("hid0") >= 4; }));
    EXPECT_EQ(4, transport->readCount("hid0"));
    port.reset();
}

// The driver registered first wins a device that rules of two drivers claim; a rule naming a
// driver nobody registered claims nothing.
TEST_F(UsbHid, DriverChoiceFollowsRegistrationOrder) {
    testsupport::LogCapture log;
    UsbDriverFactory* factory = UsbDriverFactory::appInstance();
    factory->addDriverMatch(rule(GenericHID::kName, 0x0040));
    factory->addDriverMatch(rule(WrenDriver::kName, 0x0040));
    factory->addDriverMatch(rule("SerialDriver", 0x0041));
    plug("both", 0x0040, 1);
    plug("serial", 0x0041, 2);

    const auto port = open("both");
    ASSERT_TRUE(port);
    EXPECT_STREQ("WrenDriver", port->getName());
    EXPECT_FALSE(factory->isSupportedDevice(kVendor, 0x0041));
    EXPECT_FALSE(listed("serial"));
    UsbPortInfo info;
    info.mVendorId = kVendor;
    info.mProductId = 0x0041;
    EXPECT_FALSE(host->createPort(&info));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Failed to create driver"));
}

// A long device string is cut to 255 bytes on a character boundary: a two-byte letter
// straddling the cut goes whole, so the name stays valid UTF-8.
TEST_F(UsbHid, LongDeviceStringIsCutOnACharacterBoundary) {
    platform::HidDeviceInfo info = plug("hid0");
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // byte 254 starts a letter
    info.path = "hid1";
    info.locationId = 0x01200000;
    info.product = name;
    ASSERT_TRUE(transport->addDevice(info));
    const auto port = open("hid1");
    ASSERT_TRUE(port);
    EXPECT_EQ(name.substr(0, 254), port->getProductName());
}

TEST_F(UsbHid, DeviceThatDoesNotOpenGivesNoPort) {
    testsupport::LogCapture log;
    plug("hid0");
    const auto info = listed("hid0");
    ASSERT_TRUE(info);
    transport->refuseOpen("hid0", true);
    EXPECT_FALSE(host->createPort(info.get()));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "exception when creating driver for 0x1234:0x001d"));
}

TEST_F(UsbHid, IsAliveAsksTheDeviceOnlyAfterAQuietWindow) {
    plug("hid0");
    const auto port = open("hid0");
    ASSERT_TRUE(port);
    const int queries = transport->stringQueries("hid0");
    EXPECT_TRUE(port->isAlive());
    EXPECT_EQ(queries, transport->stringQueries("hid0"));

    // Without a window every call asks the device.
    const auto info = listed("hid0");
    UsbPort quiet(info.get(), GenericHID::create(*info, host.get()), 0ms);
    const int before = transport->stringQueries("hid0");
    EXPECT_TRUE(quiet.isAlive());
    EXPECT_EQ(before + 1, transport->stringQueries("hid0"));
    // A device that gives no strings is not alive, and its strings stay "undefined".
    transport->refuseStrings("hid0", true);
    EXPECT_FALSE(quiet.isAlive());
    EXPECT_TRUE(quiet.configure());
    EXPECT_EQ("undefined", quiet.getProductName());
    EXPECT_EQ("undefined", quiet.getSerialNumber());
    transport->refuseStrings("hid0", false);

    transport->removeDevice("hid0");
    EXPECT_TRUE(port->isAlive());  // traffic window still open
    EXPECT_FALSE(quiet.isAlive());
}

TEST_F(UsbHid, WrenFlushDropsUnreadBytesGenericWriteCountsAsData) {
    plug("watch", kWatch, 1);
    plug("plain", kPlain, 2);
    const auto watch = open("watch");
    const auto plain = open("plain");
    ASSERT_TRUE(watch && plain);
    EXPECT_STREQ("GenericHID", plain->getName());

    transport->queueInput("watch", report({0x3F, 2, 1, 2}));
    ASSERT_TRUE(waitFor([&] { return transport->pendingInput("watch") == 0; }));
    ASSERT_TRUE(waitFor([&] {
        return dynamic_cast<const HidReportDriver&>(*watch->getDriver()).getLastDataTime() !=
               HidReportDriver::Clock::time_point();
    }));
    watch->resetReceive();
    std::uint8_t buffer[8];
    unsigned n = 99;
    EXPECT_TRUE(watch->read(buffer, sizeof buffer, &n));
    EXPECT_EQ(0u, n);

    const auto& generic = dynamic_cast<const HidReportDriver&>(*plain->getDriver());
    EXPECT_EQ(HidReportDriver::Clock::time_point(), generic.getLastDataTime());
    const std::uint8_t byte = 5;
    EXPECT_TRUE(plain->write(&byte, 1, nullptr));
    EXPECT_NE(HidReportDriver::Clock::time_point(), generic.getLastDataTime());
}

// Two watches of one model are two ports, each over its own device, also where neither
// could be placed on the bus (location 0); unplugging one loses only that one.
TEST_F(UsbHid, TwoWatchesOfOneModelAreTwoPorts) {
    const struct { std::uint32_t left, right; } rows[] = {{0x01100000, 0x01200000}, {0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.right);
        PortManager* manager = PortManager::appInstance();
        manager->reset();
        manager->addPortHost(PORT_TYPE_USB_HID);
        // The second comes in a later pass, where the first is open already.
        plug("left", kWatch, row.left);
        PortManager::PortList ports = manager->getNewPortsAndCleanup();
        plug("right", kWatch, row.right);
        const PortManager::PortList later = manager->getNewPortsAndCleanup();
        ports.insert(ports.end(), later.begin(), later.end());
        ASSERT_EQ(2u, ports.size());
        EXPECT_EQ(1, transport->openCount("left"));
        EXPECT_EQ(1, transport->openCount("right"));
        EXPECT_TRUE(manager->getNewPortsAndCleanup().empty());

        for (std::size_t i = 0; i < ports.size(); ++i) {
            auto port = std::dynamic_pointer_cast<UsbPort>(ports[i]);
            ASSERT_TRUE(port);
            const std::string path = port->getProductName().substr(6);
            const auto mark = static_cast<std::uint8_t>(0x40 + i);
            EXPECT_TRUE(port->write(&mark, 1, nullptr));
            const auto out = transport->takeOutput(path);
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(mark, out[0][2]);
            transport->queueInput(path, report({0x3F, 1, mark}));
            EXPECT_EQ(Bytes{mark}, readBytes(*port, 1));
        }

        std::vector<IPort*> lost;
        manager->setLostPortCallback(
            [](const std::shared_ptr<IPort>& port, void* user) {
                static_cast<std::vector<IPort*>*>(user)->push_back(port.get());
            },
            &lost);
        transport->removeDevice("left");
        EXPECT_TRUE(manager->getNewPortsAndCleanup().empty());
        manager->setLostPortCallback(nullptr, nullptr);
        ASSERT_EQ(1u, lost.size());
        EXPECT_EQ("Watch left", dynamic_cast<UsbPort*>(lost[0])->getProductName());
        EXPECT_EQ(1u, manager->getOpenPortCount());
        transport->removeDevice("right");
    }
}

// A watch with two HID interfaces is one port, on its lowest interface, whichever one the
// enumeration lists first (hidraw10 sorts before hidraw9); an interface of unknown number
// comes last, and a watch elsewhere on the bus keeps its own port.
TEST_F(UsbHid, OnePortPerDeviceOnItsLowestInterface) {
    const struct {
        int hidraw10, hidraw9;
        const char* port;
    } rows[] = {{0, 1, "/dev/hidraw10"}, {1, 0, "/dev/hidraw9"}, {-1, 2, "/dev/hidraw9"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.port);
        for (const auto& [path, interface] :
             {std::pair<std::string, int>{"/dev/hidraw10", row.hidraw10},
              std::pair<std::string, int>{"/dev/hidraw9", row.hidraw9}}) {
            platform::HidDeviceInfo info = plug(path);
            ASSERT_TRUE(transport->removeDevice(path));
            info.interfaceNumber = interface;
            info.busNumber = 1;
            ASSERT_TRUE(transport->addDevice(info));
        }
        plug("/dev/hidraw11", kWatch, 0x01200000);
        PortInfoArray ports;
        host->getAvailablePorts(ports);
        std::vector<std::string> paths;
        for (const auto& port : ports)
            paths.push_back(UsbHidHost::devicePath(dynamic_cast<UsbPortInfo&>(*port)));
        EXPECT_EQ((std::vector<std::string>{row.port, "/dev/hidraw11"}), paths);
        for (const char* path : {"/dev/hidraw10", "/dev/hidraw9", "/dev/hidraw11"})
            transport->removeDevice(path);
    }
}

// A device that keeps sending to a port nobody reads fills the buffer up to its bound; the
// rest is dropped with one log line, and reading makes room again.
TEST_F(UsbHid, UnreadBytesStopAtTheBufferBound) {
    testsupport::LogCapture log;
    plug("hid0");
    const auto port = open("hid0");
    ASSERT_TRUE(port);
    constexpr std::size_t kFit = HidReportDriver::kMaxBuffered / HidReportDriver::kMaxPayload;
    Bytes full(64, 0x11);
    full[0] = 0x3F;
    full[1] = 62;
    for (std::size_t i = 0; i < kFit + 10; ++i)
        ASSERT_TRUE(transport->queueInput("hid0", full, 20s));
    ASSERT_TRUE(waitFor([&] { return transport->pendingInput("hid0") == 0; }));
    // The last report may still be on its way into the buffer.
    ASSERT_TRUE(waitFor([&] { return log.has(LOG_LEVEL_ERROR, "receive buffer full"); }));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "receive buffer full"));

    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t total = 0;
    unsigned n = 0;
    while (port->read(buffer.data(), static_cast<unsigned>(buffer.size()), &n) && n > 0) total += n;
    EXPECT_EQ(kFit * HidReportDriver::kMaxPayload, total);
    ASSERT_TRUE(transport->queueInput("hid0", report({0x3F, 2, 1, 2})));
    EXPECT_EQ((Bytes{1, 2}), readBytes(*port, 2));
}
