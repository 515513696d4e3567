// A device that restarts into another mode drops its route and comes back: the job waiting
// for it is woken and the device stays registered.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "lattice/glue/Lattice.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "server/ServerLoaded.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using testsupport::waitFor;

// Runs a device simulator and an assembled server in one temporary directory and does discovery's
// part by hand: the connector gets the report, the node gets the route. A job then blocks in
// waitForStateChange on its own thread while the simulator is told to drop its route for 500 ms.
// The job must come out with kReady, and the connector must still hold the very same Device
// object, connected and in the same mode.
TEST(DeviceReconnect, AJobWaitingForAModeSwitchIsWokenAndTheDeviceStays) {
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-reconnect-%%%%%%%%");
    for (const char* sub : {"data", "sim"}) fs::create_directories(dir / sub);
    // Discovery stays off: the route below is the only one.
    std::ofstream((dir / "data" / "VellumSettings.xml").string())
        << "<vellum><settings><threadPoolSize>2</threadPoolSize>"
           "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled></settings></vellum>";
    // The stream above is a temporary, closed at the end of its statement, so the settings file is
    // complete by now. Directory and reset both come before the server is built, which has to
    // start with discovery off.
    Vellum::setConfigDirectory(dir / "data");
    Vellum::Settings::reset();

    // The process id keeps the serials of test processes running side by side apart: process
    // 123456 gets RCSIM23456.
    const std::string serial = "RCSIM" + std::to_string(getpid() % 100000);
    const std::uint16_t simPort = lattice::test::freePort(SOCK_STREAM);
    const std::string address = "127.0.0.1:" + std::to_string(simPort);
    lattice::test::SimulatorProcess simulator;
    ASSERT_TRUE(simulator.start({"--serial", serial, "--port", std::to_string(simPort), "--fsroot",
                                 (dir / "sim" / "fsroot/").string()},
                                (dir / "sim").string()));

    const std::string data = (dir / "data").string();
    auto server = std::make_shared<ServerLoaded>(data, data, data);
    server->init(std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                     data, data, data),
                 ServerLoaded::kFeatureMask, nullptr);
    // Both lookups go through a weak pointer and a cast, and either may yield null, hence the
    // assertions below.
    const auto node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
    const auto connector =
        std::dynamic_pointer_cast<DeviceConnector>(server->getDeviceConnector().lock());
    ASSERT_NE(node, nullptr);
    ASSERT_NE(connector, nullptr);
    ASSERT_TRUE(node->isInitialized());
    // A lost link is noticed, and the device reached again, within a fraction of a second.
    lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
        200, lattice::LatticeCommunication::kLivenessMs, 200);
    connector->setModeSwitchPauses(std::chrono::milliseconds(0), std::chrono::milliseconds(0));

    // What discovery reports for a simulator, then its route.
    connector->doLtDeviceDiscovered(LT::ConnectionType::Tcp, serial, "Simulator", address, address);
    std::map<std::string, ltjson::Json> options;
    ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp, address, options));
    std::shared_ptr<Device> device;
    // The lambda assigns as well as tests, so device is set once the wait succeeds.
    ASSERT_TRUE(waitFor([&] { return (device = connector->findDevice(serial)) != nullptr; }));
    EXPECT_EQ(5, device->getDeviceInfo()["Mode"].int_value());
    EXPECT_EQ("2.4.1", device->getDeviceInfo()["SwVersion"].string_value());

    // The job expects the device to restart and waits for it.
    device->setConnectionState(DeviceWorker::kExpectStateChange);
    // The launch policy forces a real thread, because this one goes on to send the request that
    // drops the route. If the assertion below ends the test early, the future's destructor still
    // waits for the job, which uses device by reference.
    auto woken = std::async(std::launch::async, [&] { return device->waitForStateChange(60); });
    const Response dropped = node->sync(ltclient::Operation::PUT, serial, "/Sim/Route",
                                        R"({"downMs": 500})", 5000, false);
    ASSERT_EQ(OK, dropped.status()) << dropped.message();
    // get() blocks until the job returns, so the checks after it see the device after the wake-up.
    EXPECT_EQ(DeviceWorker::kReady, woken.get());
    // Compares pointers: a new Device registered under the same serial would fail here.
    EXPECT_EQ(device, connector->findDevice(serial));
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(5, device->getDeviceInfo()["Mode"].int_value());

    node->removeRoute(serial, LT::ConnectionType::Tcp, address);
    server.reset();
    EXPECT_EQ(0, simulator.stop());
    // With an error code, remove_all reports a failure there instead of throwing, so leftovers
    // cannot fail the test.
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace KDX
