// The discovery connector's handling of the discoverer's connection lists: each device with a
// connection is reported once, a known device that left the list is reported lost once.
#include "resources/devices/DeviceDiscovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lattice/middleware/discovery/Connection.h"
#include "lattice/middleware/discovery/DeviceBase.h"
#include "lattice/middleware/transport/CommAdapterFakes.h"
#include "support/LogCapture.h"

namespace KDX::LT {
namespace {

namespace dd = lattice::device_discovery;
using lattice::test::FakeAdapter;
using lattice::test::FakeCommContext;
using testsupport::LogCapture;

class ListedDevice final : public dd::DeviceBase {
public:
    ListedDevice(const char* serial, const char* address)
        : DeviceBase(nullptr, "TCP/IP", lattice::KelvorSerial(serial), "Watch", "", address, "") {}
    lattice::CommAdapter* createInterface() override { return nullptr; }
    void freeInterface(lattice::CommAdapter*) override {}
};

TEST(DeviceDiscoveryTest, ConnectionTypesFollowTheDeviceType) {
    const struct {
        const char* type;
        ConnectionType expected;
    } cases[] = {{"Ble", ConnectionType::Ble},
                 {"TCP/IP", ConnectionType::Tcp},
                 {"Usb", ConnectionType::UsbCdcSerial},
                 {"Serial", ConnectionType::UsbCdcSerial}};
    for (const auto& c : cases) EXPECT_EQ(c.expected, DeviceDiscovery::connectionType(c.type));
}

TEST(DeviceDiscoveryTest, DevicesAreReportedOnceAndLostOnce) {
    LogCapture capture;
    FakeCommContext context;
    FakeAdapter* first = new FakeAdapter(context);
    FakeAdapter* second = new FakeAdapter(context);
    ListedDevice a("SA1", "127.0.0.1:7001"), b("SB2", "127.0.0.1:7002"), bare("SC3", "x");
    // Made on a middleware that is not the service's: nothing starts, the lists come from here.
    DeviceDiscovery discovery(nullptr, {}, {});
    const std::vector<dd::Connection> both{{&a, first}, {&b, second}, {&bare, nullptr}};

    discovery.callback(both);
    discovery.callback({both[0], both[0], both[1]});
    ASSERT_EQ(2u, discovery.knownDevices().size());
    EXPECT_EQ("SA1", discovery.knownDevices()[0].serial);
    EXPECT_EQ("127.0.0.1:7001", discovery.knownDevices()[0].address);
    EXPECT_EQ(2u, discovery.discoveredLtDevicesWithSerial());

    discovery.callback({both[1]});
    discovery.callback({both[1]});
    ASSERT_EQ(1u, discovery.knownDevices().size());
    EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_DEBUG,
                                    "doLtDeviceLost with serial \"SA1\" and "
                                    "address \"127.0.0.1:7001\""));
    EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_DEBUG, "doLtDeviceLost with serial \"SB2\""));
    EXPECT_EQ(1u, discovery.discoveredLtDevicesWithSerial());

    first->releaseReference();
    second->releaseReference();
}

TEST(DeviceDiscoveryTest, AKnownDeviceWithANewConnectionHasItsAdapterEnabled) {
    FakeCommContext context;
    FakeAdapter* first = new FakeAdapter(context);
    FakeAdapter* second = new FakeAdapter(context);
    // The same watch twice: a reset of discovery, or a new device object for it, gives it a new
    // connection while it stays known.
    ListedDevice watch("SA1", "127.0.0.1:7001"), again("SA1", "127.0.0.1:7001");
    DeviceDiscovery discovery(nullptr, {}, {});

    discovery.callback({{&watch, first}});
    EXPECT_EQ(lattice::CommAdapter::ADAPTER_ENABLED, first->getState());
    discovery.callback({{&again, second}});
    EXPECT_EQ(1u, discovery.knownDevices().size());
    EXPECT_EQ(lattice::CommAdapter::ADAPTER_ENABLED, second->getState());

    first->releaseReference();
    second->releaseReference();
}

}  // namespace
}  // namespace KDX::LT
