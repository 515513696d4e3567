/*
 * Checks how PortManager registers hosts, opens what they list, reports what has vanished and
 * cleans up. FakeHost supplies a listing the test edits between passes and records what it is
 * asked to create or delete, while LostPorts records the callbacks. A discovery pass compares the
 * listing with the open ports, so the order of edits and passes in a test matters. The manager is
 * one shared instance: each test that uses it ends with reset(), or its hosts and callback
 * pointers would reach the next test.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "legacy/parley/base/ParleyTestSupport.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/base/PortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/ports/SerialPortInfo.h"

using namespace Parley;
using parleytest::LogCapture;

namespace {

// A port that opens as told.
class FakePort : public parleytest::MemoryPort {
public:
    FakePort(const PortInfo* info, bool opens) : MemoryPort(info), mOpens(opens) {}
    bool open() override { return mOpens; }

private:
    bool mOpens;
};

// A host of serial-like descriptions: `present` is what it lists, `opens` whether the ports it
// makes open, `failOn` a path whose createPort throws.
class FakeHost : public PortHost {
public:
    explicit FakeHost(PortType type = PORT_TYPE_SERIAL) : PortHost(type) {}
    // Entries are appended and the array is not cleared, so several hosts can fill the same one.
    void getAvailablePorts(PortInfoArray& ports) override {
        for (const std::string& path : present)
            ports.push_back(std::make_shared<SerialPortInfo>(path, "fake"));
    }
    std::shared_ptr<IPort> createPort(const PortInfo* info) override {
        const auto* serial = dynamic_cast<const SerialPortInfo*>(info);
        // The throw comes before the counter, so created counts only ports that were really handed
        // out.
        if (serial && serial->mDevicePath == failOn) throw std::runtime_error("host failed");
        ++created;
        return std::make_shared<FakePort>(info, opens);
    }
    // Keeping the shared_ptr holds the port alive, so later pointer comparisons cannot meet a
    // reused address.
    void deletePort(std::shared_ptr<IPort> port) override { deleted.push_back(port); }

    std::vector<std::string> present;
    bool opens = true;
    std::string failOn;
    int created = 0;
    std::vector<std::shared_ptr<IPort>> deleted;
};

// Collects lost-port callbacks. The manager takes a plain function and a user pointer, so callback
// is static and finds its object through user; that object must outlive the registration.
struct LostPorts {
    static void callback(const std::shared_ptr<IPort>& port, void* user) {
        auto* self = static_cast<LostPorts*>(user);
        self->ports.push_back(port);
        // The number of ports the host had deleted at this moment shows whether the callback ran
        // before or after deletion. Without a host it is recorded as 0.
        self->deletedWhenCalled.push_back(self->host ? self->host->deleted.size() : 0);
    }
    FakeHost* host = nullptr;
    std::vector<std::shared_ptr<IPort>> ports;
    std::vector<std::size_t> deletedWhenCalled;
};

}  // namespace

TEST(PortManager, HostNamesAndRegistration) {
    const std::pair<const char*, PortType> names[] = {
        {"HID", PORT_TYPE_USB_HID},
        {"SERIAL", PORT_TYPE_SERIAL},
        {"NETWORK", PORT_TYPE_NETWORK},
        {"NETWORK_SERVER", PORT_TYPE_NETWORK_SERVER},
        {"PROXY", PORT_TYPE_PROXY},
        {"BLE_CENTRAL", PORT_TYPE_BLE_CENTRAL},
        {"BLE_PERIPHERAL", PORT_TYPE_BLE_PERIPHERAL},
        {"BLE", PORT_TYPE_BLE},
        {"hid", PORT_TYPE_UNKNOWN},
        {"", PORT_TYPE_UNKNOWN},
    };
    // Names are matched with their case: "HID" is known, "hid" is not.
    for (const auto& name : names)
        EXPECT_EQ(name.second, PortManager::portHostNameToType(name.first)) << name.first;

    PortManager* manager = PortManager::appInstance();
    EXPECT_TRUE(manager->isEventingSupported());
    LogCapture log;
    manager->addPortHost("NETWORK");
    // A second host of the same type is refused. Both calls log the name, but only this one adds
    // the "No port host" line, hence the counts 2 and 1.
    manager->addPortHost("NETWORK");
    EXPECT_EQ(2u, log.count(LOG_LEVEL_TRACE, "addPortHost() name: NETWORK"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_TRACE, "PortManager::addPortHost: No port host for type 3"));
    ASSERT_TRUE(std::dynamic_pointer_cast<NetworkPortHost>(manager->getPortHost("NETWORK")));
    // Registering the network host turns eventing off for the manager as a whole; it was on just
    // before.
    EXPECT_FALSE(manager->isEventingSupported());

    log.clear();
    manager->addPortHost("BLE_CENTRAL");
    // A known type without a host of its own is passed over quietly, whereas the unknown name
    // below maps to type 0 and is logged.
    EXPECT_EQ(1u, LogCapture::total());  // only the name
    EXPECT_FALSE(manager->getPortHost(PORT_TYPE_BLE_CENTRAL));
    manager->addPortHost("Bluetooth");
    EXPECT_TRUE(log.has(LOG_LEVEL_TRACE, "PortManager::addPortHost: No port host for type 0"));

    const auto host = manager->getPortHost(PORT_TYPE_NETWORK);
    manager->removePortHost(host);
    EXPECT_FALSE(manager->getPortHost(PORT_TYPE_NETWORK));
    manager->reset();
}

TEST(PortManager, DiscoveryPassOpensNewPortsAndReportsVanishedOnes) {
    PortManager* manager = PortManager::appInstance();
    auto host = std::make_shared<FakeHost>();
    manager->addPortHost(host);
    LostPorts lost;
    lost.host = host.get();
    manager->setLostPortCallback(&LostPorts::callback, &lost);

    host->present = {"/dev/a", "/dev/b"};
    // The result follows the listing order, so first[0] is the port for /dev/a and can be compared
    // when that path vanishes.
    const PortManager::PortList first = manager->getNewPortsAndCleanup();
    ASSERT_EQ(2u, first.size());
    EXPECT_TRUE(manager->getNewPortsAndCleanup().empty());  // present twice, opened once
    EXPECT_EQ(2, host->created);
    EXPECT_TRUE(lost.ports.empty());

    host->present = {"/dev/b"};
    EXPECT_TRUE(manager->getNewPortsAndCleanup().empty());
    ASSERT_EQ(1u, lost.ports.size());
    EXPECT_EQ(first[0], lost.ports[0]);
    EXPECT_EQ(0u, lost.deletedWhenCalled[0]);  // told before the host closes it
    ASSERT_EQ(1u, host->deleted.size());
    EXPECT_EQ(first[0], host->deleted[0]);
    EXPECT_EQ(1u, manager->getOpenPortCount());

    // A port that does not open is not kept and is offered again.
    host->opens = false;
    host->present = {"/dev/b", "/dev/c"};
    // /dev/b is still open and is not created again, while /dev/c is tried in both passes: 2 ports
    // from before plus 2 attempts make the 4 counted below.
    EXPECT_TRUE(manager->getNewPortsAndCleanup().empty());
    EXPECT_TRUE(manager->getNewPortsAndCleanup().empty());
    EXPECT_EQ(4, host->created);
    EXPECT_EQ(1u, manager->getOpenPortCount());

    // closePort with a pointer nobody holds changes nothing.
    parleytest::MemoryPort stranger;
    manager->closePort(&stranger);
    EXPECT_EQ(1u, manager->getOpenPortCount());

    host->opens = true;
    // The third attempt at /dev/c opens, so the manager now holds two ports.
    ASSERT_EQ(1u, manager->getNewPortsAndCleanup().size());
    lost.ports.clear();
    manager->reset();
    EXPECT_EQ(2u, lost.ports.size());
    // /dev/a was deleted earlier, and reset adds /dev/b and /dev/c. The two /dev/c ports that
    // failed to open are not among them: they never reached deletePort.
    EXPECT_EQ(3u, host->deleted.size());
    EXPECT_EQ(0u, manager->getOpenPortCount());
    EXPECT_FALSE(manager->getPortHost(PORT_TYPE_SERIAL));
    // The callback's user pointer refers to a local of this test, so it must not stay registered
    // after the reset.
    EXPECT_EQ(nullptr, manager->mLostPortCallback);
}

TEST(PortManager, PortsOfAFailedPassAreClosedAgain) {
    PortManager* manager = PortManager::appInstance();
    auto host = std::make_shared<FakeHost>();
    manager->addPortHost(host);
    host->present = {"/dev/a", "/dev/b"};
    host->failOn = "/dev/b";
    // /dev/a is opened before /dev/b throws. The caller gets no list and so could not close it;
    // the pass has to do that itself before the exception leaves.
    EXPECT_THROW(manager->getNewPortsAndCleanup(), std::runtime_error);
    EXPECT_EQ(0u, manager->getOpenPortCount());
    ASSERT_EQ(1u, host->deleted.size());
    host->failOn.clear();
    // Both paths count as new again, which shows that the failed pass left no trace of /dev/a.
    EXPECT_EQ(2u, manager->getNewPortsAndCleanup().size());
    manager->reset();
}

TEST(PortManager, DescriptionsCarryTheRuleThatKnewThem) {
    PortManager* manager = PortManager::appInstance();
    auto host = std::make_shared<FakeHost>();
    manager->addPortHost(host);
    host->present = {"/dev/known", "/dev/other"};
    manager->setPortMatcher([](const PortInfo& info, std::shared_ptr<MatchPort>& rule) {
        // Returning false leaves rule untouched, so the port for /dev/other ends up with no
        // matched rule.
        if (dynamic_cast<const SerialPortInfo&>(info).mDevicePath != "/dev/known") return false;
        rule = std::make_shared<MatchPort>(PORT_TYPE_SERIAL, "SerialDriver",
                                           boost::property_tree::ptree());
        return true;
    });
    const PortManager::PortList ports = manager->getNewPortsAndCleanup();
    ASSERT_EQ(2u, ports.size());  // opened whether a rule knew it or not
    ASSERT_TRUE(ports[0]->getMatchedPort());
    EXPECT_EQ("SerialDriver", ports[0]->getMatchedPort()->getDriverName());
    EXPECT_FALSE(ports[1]->getMatchedPort());
    manager->reset();
}
