/*
 * Runs the device manager against simulated NSP devices over TCP and checks which catalogue row is
 * picked, what the found and lost callbacks report and how connections are closed and retried. A
 * test brings up its endpoint or server host first, because the catalogue rows need it, then loads
 * the catalogue and starts the worker. From there the worker thread fills the shared reports, and
 * the test thread polls them with deadlines rather than stepping the manager itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/NetworkServerPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "support/LogCapture.h"

using namespace discoverytest;
using namespace std::chrono_literals;
using Parley::PortManager;

namespace {

constexpr auto kCycle = 100ms;
constexpr auto kRetry = 200ms;

// Fields not set here keep the simulator's defaults; a test that needs others, such as a bare NSP
// device, changes them on the returned value.
legacysim::SimIdentity identity(const char* name, std::uint8_t major, std::uint8_t minor,
                                std::uint8_t patch, const char* serial = "SIM0000000000001") {
    legacysim::SimIdentity id;
    id.name = name;
    id.serial = serial;
    id.sw[0] = major;
    id.sw[1] = minor;
    id.sw[2] = patch;
    return id;
}

// The shipped catalogue plus network rows of the test class, loaded, with short intervals.
class Discovery : public ::testing::Test {
protected:
    // The device factory is emptied before every test, so the class is registered per test.
    // Calling the virtual creator() here rather than in a constructor lets a derived fixture
    // supply its own.
    void SetUp() override {
        registerLayers();
        DeviceFactory::appInstance()->addDeviceClass(TestNspDevice::kClassName, creator());
    }
    // Runs while the fixture is still alive, because the manager was given a raw pointer to its
    // reports.
    void TearDown() override { DeviceManager::appInstance()->reset(); }

    virtual DeviceFactory::Creator creator() { return TestNspDevice::creator(); }

    // The host is looked up after the catalogue is loaded; if there is no network port host of
    // that type, the cast gives null and the interval is left alone.
    void load(const ptree& document) {
        DeviceMatcher::appInstance()->init(document);
        if (auto host = std::dynamic_pointer_cast<Parley::NetworkPortHost>(
                PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_NETWORK)))
            host->setRetryInterval(kRetry);
    }
    void start() { startManager(reports, kCycle); }

    // Written by the callbacks on the worker's side and read by the test, so access goes through
    // its locking methods.
    Reports reports;
};

}  // namespace

// The version the device reports picks the row; consecutive rows of one class query it once.
TEST_F(Discovery, NetworkDeviceIsFoundOnItsVersionsRowLostAndFoundAgain) {
    legacysim::SimNspDevice device;
    legacysim::SimNspEndpoint endpoint(device);
    ASSERT_TRUE(endpoint.listen(0));
    // Port 0 let the system choose a free port. The number is kept because the catalogue is loaded
    // only once, so later rounds must listen on this same port.
    const std::uint16_t port = endpoint.port();

    ptree document = readCatalogue(shippedCatalogue());
    appendNetworkRows(document, "Kelvor Strata2 S", port);
    appendNetworkRows(document, "Kelvor Strata2 S (up to 0.2.2)", port);
    load(document);

    struct Row {
        legacysim::SimIdentity id;
        const char* friendlyName;
        bool navigationSelection;
        bool displayMode;
        int ruleStoreSize;
    };
    // The first two identities differ only in the patch number and share a friendly name, so only
    // the navigation option tells their rows apart. Version 0.2.2 is the upper limit of the third
    // row's range.
    const Row rows[] = {
        {identity("Siskin", 1, 6, 10), "Kelvor Strata2 S", true, true, 200000},
        {identity("Siskin", 1, 6, 9), "Kelvor Strata2 S", false, true, 200000},
        {identity("Siskin", 0, 2, 2), "Kelvor Strata2 S (up to 0.2.2)", false, false, 20000},
    };
    device.setIdentity(rows[0].id);
    unsigned queriesBefore = device.queries();
    const auto started = std::chrono::steady_clock::now();
    start();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.id.sw[2]);
        if (i > 0) {
            // The endpoint is still stopped here. Identity and query baseline are set before it
            // listens again, so the worker can neither see the old version nor ask before the
            // count is taken.
            device.setIdentity(row.id);
            queriesBefore = device.queries();
            ASSERT_TRUE(endpoint.listen(port));
        }
        // The reports are never cleared, so the count is cumulative: the third round, i = 2, waits
        // for the third found event.
        ASSERT_TRUE(waitFor([&] { return reports.count(true) == i + 1; }));
        if (i == 0) {
            // Found within about two seconds of the worker's start.
            EXPECT_LT(reports.last(true).when - started, 2s);
        }
        const std::shared_ptr<EndDevice> found = reports.last(true).device;
        EXPECT_EQ(row.friendlyName, found->getFriendlyName());
        EXPECT_EQ("Siskin", found->getModel());
        EXPECT_EQ(row.navigationSelection,
                  found->hasOption("custommodeconfig.navigationselection"));
        EXPECT_EQ(row.displayMode, found->hasOption("custommodeconfig.displaymode"));
        EXPECT_TRUE(found->hasOption("log.distancesources"));
        EXPECT_EQ(std::to_string(row.ruleStoreSize),
                  found->getOption("custommodeconfig.rulestoresize"));
        // Several candidate rows are tried, but the first successful query fills the cache and the
        // later ones reuse it, so the difference stays at one.
        EXPECT_EQ(1u, device.queries() - queriesBefore);
        EXPECT_TRUE(DeviceManager::appInstance()->hasActiveDevice(found));

        const auto stopped = std::chrono::steady_clock::now();
        endpoint.stop();
        ASSERT_TRUE(waitFor([&] { return reports.count(false) == i + 1; }));
        // Compares the pointers: the lost callback must hand over the very object that was found,
        // not an equal one.
        EXPECT_EQ(found, reports.last(false).device);
        EXPECT_LT(reports.last(false).when - stopped, 5s);
        EXPECT_FALSE(DeviceManager::appInstance()->hasActiveDevice(found));
    }
}

// A port whose device no entry accepts is left bare and closed, and offered again later.
TEST_F(Discovery, PortWithoutAcceptedDeviceKeepsNoLayersNoThreadAndIsRetried) {
    legacysim::SimNspDevice device(identity("Nobody", 1, 6, 10));
    legacysim::SimNspEndpoint endpoint(device);
    ASSERT_TRUE(endpoint.listen(0));
    ptree document = readCatalogue(shippedCatalogue());
    appendNetworkRows(document, "Kelvor Strata2 S", endpoint.port());
    load(document);

    // The worker is not running yet; the test takes the port and matches it by hand, so that the
    // state between the steps can be checked.
    PortManager::PortList ports;
    ASSERT_TRUE(waitFor([&] {
        ports = PortManager::appInstance()->getNewPortsAndCleanup();
        return !ports.empty();
    }));
    ASSERT_EQ(1u, ports.size());
    // Taken with the port already open, so a difference after matching can only come from layers
    // that the matching left running.
    const std::size_t threads = threadCount();
    EXPECT_FALSE(DeviceMatcher::appInstance()->getDevice(ports[0]));
    EXPECT_EQ(1u, device.queries());  // five candidates of one class, one query
    EXPECT_FALSE(ports[0]->getUpperLayer());
    EXPECT_EQ(threads, threadCount());
    // Closed by hand, as no worker does it here, before the worker takes over.
    PortManager::appInstance()->closePort(ports[0]);

    start();
    // One query was made by hand above, so three mean that the worker came back to the device at
    // least twice.
    ASSERT_TRUE(waitFor([&] { return device.queries() >= 3 && endpoint.connections() >= 3; }));
    EXPECT_EQ(0u, reports.count(true));
    EXPECT_EQ(0u, reports.count(false));
}

// A device connecting to the listening port is found, lost when it leaves, and the next one
// that connects is found.
TEST_F(Discovery, ServerRowFindsEachClientInTurn) {
    auto server = std::make_shared<Parley::NetworkServerPortHost>(0);
    PortManager::appInstance()->addPortHost(server);
    ptree document = readCatalogue(shippedCatalogue());
    // The port argument is 0 because a server row carries no address or port; the listening port
    // belongs to the host added above.
    appendNetworkRows(document, "Kelvor Strata2 S", 0, "NETWORK_SERVER");
    load(document);
    start();

    // Different serials show that the second report describes the new client and not a leftover of
    // the first.
    const char* serials[] = {"CLIENT0000000001", "CLIENT0000000002"};
    for (std::size_t i = 0; i < std::size(serials); ++i) {
        legacysim::SimNspDevice device(identity("Siskin", 1, 6, 10, serials[i]));
        legacysim::SimNspEndpoint endpoint(device);
        endpoint.connectTo(server->getListenPort());
        ASSERT_TRUE(waitFor([&] { return reports.count(true) == i + 1; }));
        EXPECT_EQ(serials[i], reports.last(true).device->getSerialNumber());
        EXPECT_EQ("Kelvor Strata2 S", reports.last(true).device->getFriendlyName());
        endpoint.stop();
        ASSERT_TRUE(waitFor([&] { return reports.count(false) == i + 1; }));
        EXPECT_EQ(serials[i], reports.last(false).device->getSerialNumber());
    }
}

namespace {

// The test class, except that its first creation fails outside the match test.
class FailingOnce : public Discovery {
protected:
    DeviceFactory::Creator creator() override {
        return [this](const std::shared_ptr<Parley::ProtocolHost>& host,
                      DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
            // The counter goes from 0 to 1 on the throwing call, so every later call reaches the
            // normal creator.
            if (failures++ == 0) throw std::runtime_error("creation failed");
            return TestNspDevice::creator()(host, cache);
        };
    }
    std::atomic<int> failures{0};
};

}  // namespace

TEST_F(FailingOnce, ExceptionInACycleIsLoggedItsPortClosedAndTheNextCycleRuns) {
    // Capturing begins before the worker starts, so the error of its first pass cannot be missed.
    testsupport::LogCapture log;
    legacysim::SimNspDevice device(identity("Siskin", 1, 6, 10));
    legacysim::SimNspEndpoint endpoint(device);
    ASSERT_TRUE(endpoint.listen(0));
    ptree document = readCatalogue(shippedCatalogue());
    appendNetworkRows(document, "Kelvor Strata2 S", endpoint.port());
    load(document);
    start();
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "DeviceManager: worker cycle failed: creation failed"));
    // The failed pass's connection was closed, and the device was found on a new one.
    EXPECT_GE(endpoint.connections(), 2u);
    // Only the found device's port may remain; a second one would be the port of the failed pass.
    EXPECT_EQ(1u, PortManager::appInstance()->getOpenPortCount());
}

// A device that speaks bare NSP and gives the basic query answer, on the row without frames.
TEST_F(Discovery, BareNspDeviceWithBasicAnswerIsFound) {
    legacysim::SimIdentity id = identity("TAMAR", 2, 0, 1);
    id.usbFrames = false;
    id.extended = false;
    id.connectionId = 0x0777;
    legacysim::SimNspDevice device(id);
    legacysim::SimNspEndpoint endpoint(device);
    ASSERT_TRUE(endpoint.listen(0));
    ptree document = readCatalogue(shippedCatalogue());
    appendNetworkRows(document, "Kelvor Velar Alloy", endpoint.port());
    load(document);
    start();
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }));
    const std::shared_ptr<EndDevice> found = reports.last(true).device;
    EXPECT_EQ("Kelvor Velar Alloy", found->getFriendlyName());
    EXPECT_EQ("TAMAR", found->getName());
    const auto host = std::dynamic_pointer_cast<Parley::NspHost>(found->getProtocolHost());
    ASSERT_TRUE(host);
    // The id must reach the found device's host whether its candidate asked the device itself or
    // took the cached answer, in which case the constructor copies the id over.
    EXPECT_EQ(0x0777, host->getConnectionId());
}
