/*
 * Checks that the device manager finds a simulated slave behind a simulated adapter on a local TCP
 * port, writes to it through a proxy port and reports its loss. SetUp registers the layers and
 * device classes, starts the endpoint and loads a two-row catalogue; only then does a test start
 * the manager. From there the tests attach or detach the slave, or stop the endpoint, and wait for
 * the resulting events, since discovery runs in repeated passes on its own time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/common/StringConversions.h"
#include "legacy/device/fap/FactoryProgrammer.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "platform/hid/TestHidTransport.h"
#include "sim/legacy/SimFapAdapter.h"
#include "sim/legacy/SimNspEndpoint.h"

using namespace discoverytest;
using namespace std::chrono_literals;
using Parley::PortManager;

namespace {

// Must equal the usbVendorId setting put in SetUp, which takes the place of the vid in the
// catalogue's watch row; otherwise the attached slave would match no row.
constexpr std::uint16_t kVendor = 0x1234;
constexpr std::uint16_t kProduct = 0x0042;

ptree layers(std::initializer_list<const char*> names) {
    ptree protocols;
    for (const char* name : names) {
        ptree layer;
        layer.put("<xmlattr>.type", name);
        // add_child appends even when the key exists, so the layers stay separate nodes in the
        // order given.
        protocols.add_child("protocol", layer);
    }
    return protocols;
}

// A HID watch row of the test class, then the adapter on a network port, last: its match
// waits for the adapter's reset on any device.
ptree fapCatalogue(std::uint16_t tcpPort) {
    ptree watch;
    watch.put("<xmlattr>.name", "Test HID Watch");
    watch.put("<xmlattr>.type", TestNspDevice::kClassName);
    watch.put("port.<xmlattr>.type", "HID");
    watch.put("port.driver", "WrenDriver");
    watch.put("port.match.vid", "0x4b56");  // replaced by the setting's vendor id
    watch.put("port.match.pid", Util::HexToString(kProduct));
    watch.put("host.<xmlattr>.type", "NspHost");
    watch.put("host.match.device", "Siskin");
    watch.add_child("protocols", layers({"UsbFrame", "NSP"}));

    ptree fap;
    fap.put("<xmlattr>.name", "Test FAP");
    fap.put("<xmlattr>.type", "FAP");
    fap.put("port.<xmlattr>.type", "NETWORK");
    fap.put("port.match.type", "network");
    fap.put("port.options.tcpaddress", "127.0.0.1");
    // The port is known only once the endpoint listens, so the catalogue is built at run time.
    fap.put("port.options.tcpport", std::to_string(tcpPort));
    fap.put("host.<xmlattr>.type", "ProtocolHost");
    fap.put_child("host.match", ptree());
    fap.add_child("protocols", ptree());

    ptree document;
    // Both rows share one path. add_child keeps them side by side, where put_child would replace
    // the first with the second.
    document.add_child("devices.device", watch);
    document.add_child("devices.device", fap);
    return document;
}

// Finds the adapter among the active devices because it never shows up in the reports. It is
// registered as "FAP" but calls itself "FactoryProgrammer". Null while there is none, which makes
// it usable as a wait condition.
std::shared_ptr<EndDevice> activeAdapter() {
    for (const auto& device : DeviceManager::appInstance()->getActiveDevices())
        if (device->getClassName() == "FactoryProgrammer") return device;
    return nullptr;
}

class FapDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        platform::HidTransport::install(transport);
        registerLayers();
        DeviceFactory::appInstance()->addDeviceClass(TestNspDevice::kClassName,
                                                     TestNspDevice::creator());
        DeviceFactory::appInstance()->addDeviceClass(
            "FAP", FactoryProgrammer::creator(FactoryProgrammer::Timing{10ms, 1000ms}));
        Vellum::Settings::getSettings().put("usbVendorId", "0x1234");
        // Port 0 lets the system pick a free one. This has to come before the catalogue, which
        // needs the number.
        ASSERT_TRUE(endpoint.listen(0));
        DeviceMatcher::appInstance()->init(fapCatalogue(endpoint.port()));
        if (auto host = std::dynamic_pointer_cast<Parley::NetworkPortHost>(
                PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_NETWORK)))
            host->setRetryInterval(200ms);
    }
    void TearDown() override {
        // The manager is reset first, while the endpoint and the transport its devices use are
        // still there.
        DeviceManager::appInstance()->reset();
        endpoint.stop();
        platform::HidTransport::install(nullptr);
    }

    std::shared_ptr<platform::TestHidTransport> transport =
        std::make_shared<platform::TestHidTransport>();
    // Each of these three is built on the one before it, so the order of declaration matters: they
    // are destroyed in reverse, the endpoint first and the slave last.
    legacysim::SimNspDevice slave;
    legacysim::SimFapAdapter adapter{slave};
    legacysim::SimNspEndpoint endpoint{adapter};
    Reports reports;
};

}  // namespace

TEST_F(FapDiscovery, SlaveIsFoundBehindTheAdapterTalksThroughItAndIsLost) {
    startManager(reports, 100ms);
    ASSERT_TRUE(waitFor([] { return activeAdapter() != nullptr; }));
    EXPECT_GE(adapter.queries(), 1u);
    EXPECT_TRUE(PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_PROXY));

    // The second round shows that a slave once lost can be found again. The report counts add up
    // over the rounds, hence i + 1.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        adapter.attachSlave(kVendor, kProduct);
        ASSERT_TRUE(waitFor([&] { return reports.count(true) == i + 1; }));
        const std::shared_ptr<EndDevice> found = reports.last(true).device;
        EXPECT_EQ("Test HID Watch", found->getFriendlyName());
        EXPECT_EQ("SIM0000000000001", found->getSerialNumber());
        // The matching row asks for a HID port, so the port type and name are what prove that the
        // slave was reached through the adapter.
        const std::shared_ptr<Parley::IPort> port = found->getProtocolHost()->getPort();
        ASSERT_TRUE(port);
        EXPECT_EQ(Parley::PORT_TYPE_PROXY, port->getPortType());
        EXPECT_STREQ("FAPPort", port->getName());

        if (i == 0) {
            const std::uint8_t out[] = {0xAA, 0xBB, 0xCC};
            ASSERT_TRUE(port->write(out, sizeof out, nullptr));
            // The three bytes written must arrive as the tail of a 12-byte frame, at offsets 9 to
            // 11 behind nine bytes of framing. Bytes 4 and 5 are not compared. Other frames may be
            // in the list and the write may take time to get through, so one match at any poll is
            // enough.
            ASSERT_TRUE(waitFor([&] {
                const auto frames = adapter.slaveFrames();
                return std::any_of(frames.begin(), frames.end(), [](const legacysim::Bytes& f) {
                    return f.size() == 12 && f[0] == 0x11 && f[1] == 0x03 && f[2] == 0x08 &&
                           f[3] == 0 && f[6] == 0x05 && f[7] == 0x3F && f[8] == 0x03 &&
                           f[9] == 0xAA && f[10] == 0xBB && f[11] == 0xCC;
                });
            }));
        }
        adapter.detachSlave();
        ASSERT_TRUE(waitFor([&] { return reports.count(false) == i + 1; }));
        // The loss must name the very object reported as found, not another one for the same
        // slave.
        EXPECT_EQ(found, reports.last(false).device);
    }
    // The adapter is internal: it was never reported.
    for (const auto& event : reports.events)
        EXPECT_NE("FactoryProgrammer", event.device->getClassName());
}

// The adapter goes while its slave is attached: the slave is reported lost on a later pass and
// its port reaches no host.
TEST_F(FapDiscovery, AdapterLostWithItsSlaveAttached) {
    startManager(reports, 100ms);
    ASSERT_TRUE(waitFor([] { return activeAdapter() != nullptr; }));
    adapter.attachSlave(kVendor, kProduct);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }));
    const std::shared_ptr<EndDevice> found = reports.last(true).device;
    // Held here so that the port outlives its removal and can still be written to at the end.
    const std::shared_ptr<Parley::IPort> port = found->getProtocolHost()->getPort();

    endpoint.stop();
    // A count of one is the slave alone, as the adapter's own loss is not reported.
    ASSERT_TRUE(waitFor([&] { return reports.count(false) == 1; }));
    EXPECT_EQ(found, reports.last(false).device);
    EXPECT_FALSE(activeAdapter());
    // The adapter's proxy port host goes with it, and no port may stay open behind.
    EXPECT_FALSE(PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_PROXY));
    EXPECT_EQ(0u, PortManager::appInstance()->getOpenPortCount());
    const std::uint8_t out[] = {1};
    // A write to the orphaned port has to fail by returning false.
    EXPECT_FALSE(port->write(out, 1, nullptr));
}
