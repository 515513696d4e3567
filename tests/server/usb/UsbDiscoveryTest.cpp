// The whole way from a plugged USB device to a connected device of the service: discovery
// finds the serial line, the route to the simulator at its other end comes up and the device
// is registered; unplugging takes it out again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "LatticePeerNode.h"
#include "SimulatorProcess.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "lattice/glue/Lattice.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "resources/devices/DeviceDiscovery.h"
#include "server/ServerLoaded.h"
#include "support/EmulatedUsb.h"
#include "support/WaitFor.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using testsupport::EmulatedUsb;
using testsupport::waitFor;

TEST(UsbDiscovery, APluggedDeviceIsConnectedThroughItsSerialLineAndGoesWhenUnplugged) {
    // The process id keeps test processes running at the same time on different serials: pid
    // 123456 gives "EUD23456". The remainder stays below 100000, so the serial has at most eight
    // characters, all capital letters or digits, as the simulator demands.
    const std::string serial = "EUD" + std::to_string(getpid() % 100000);
    lattice::test::SimulatorProcess simulator;
    // Started before the emulation, which its process should not see.
    ASSERT_TRUE(simulator.start({"--serial", serial, "--transport", "pty", "--no-announce"}));
    // The line announcing the pseudo-terminal is printed ahead of the ready line, so it has to be
    // in the output once start() has succeeded.
    const std::string& output = simulator.output();
    const auto at = output.find(lattice::peer::kPtyLinePrefix);
    ASSERT_NE(at, std::string::npos) << output;
    const auto start = at + std::strlen(lattice::peer::kPtyLinePrefix);
    // The path runs from the end of the prefix to the next newline: prefix plus "/dev/pts/7\n"
    // gives "/dev/pts/7".
    const std::string simulatorLine = output.substr(start, output.find('\n', start) - start);

    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";

    // Created after the skip above, so a skipped run leaves no folder behind. The random part of
    // the name keeps runs apart.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-usbdisc-%%%%%%%%");
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the settings are reset and the server starts.
    std::ofstream((dir / "VellumSettings.xml").string())
        << "<vellum><settings><threadPoolSize>2</threadPoolSize></settings></vellum>";
    Vellum::setConfigDirectory(dir);
    Vellum::Settings::reset();
    const std::string data = dir.string();
    {
        // The inner scope destroys the server before its data folder is removed below.
        auto server = std::make_shared<ServerLoaded>(data, data, data);
        server->init(std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                         data, data, data),
                     ServerLoaded::kFeatureMask, nullptr);
        const auto connector =
            std::dynamic_pointer_cast<DeviceConnector>(server->getDeviceConnector().lock());
        ASSERT_NE(connector, nullptr);

        // Set up before the device appears, because discovery may open the line as soon as it sees
        // the plug.
        bus.passLineControl(simulatorLine);
        const std::string line = bus.addUsbLine(
            "ttyACM0", {0x4b56, 0x0040, serial.c_str(), "Quarrymoor watch"}, simulatorLine);
        std::shared_ptr<Device> device;
        // The condition also stores what it finds, so the device object stays in hand after the
        // connector has dropped it.
        ASSERT_TRUE(waitFor([&] { return (device = connector->findDevice(serial)) != nullptr; },
                            std::chrono::seconds(60)));
        EXPECT_EQ(5, device->getDeviceInfo()["Mode"].int_value());
        EXPECT_EQ("AUTO", device->getConnectionInfo()["Type"].string_value());

        // The value returned by addUsbLine names the device to take out again.
        bus.unplug(line);
        EXPECT_TRUE(waitFor([&] { return connector->findDevice(serial) == nullptr; },
                            std::chrono::seconds(60)));
        // Asks the object kept from before the unplug: it must itself report the loss, besides
        // being gone from the connector.
        EXPECT_FALSE(device->connected());
    }
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A plugged watch whose line stops answering while its node stays: lost once the route's
// liveness runs out, connected again once it answers, without a new device event.
TEST(UsbDiscovery, AStalledLineIsLostAndConnectedAgainWhenItAnswers) {
    // Ten keep-alives of 300 ms fit into one liveness period of 3000 ms, so a single late one does
    // not lose the route. Both ends get the same three values, the simulator by its options and
    // the service by setTimingForTest.
    constexpr std::uint32_t kKeepAliveMs = 300, kLivenessMs = 3000, kReconnectMs = 1500;
    const std::string serial = "EUR" + std::to_string(getpid() % 100000);
    lattice::test::SimulatorProcess simulator;
    ASSERT_TRUE(simulator.start({"--serial", serial, "--transport", "pty", "--no-announce",
                                 "--keepalive-ms", std::to_string(kKeepAliveMs), "--liveness-ms",
                                 std::to_string(kLivenessMs), "--reconnect-ms",
                                 std::to_string(kReconnectMs)}));
    const std::string& output = simulator.output();
    const auto at = output.find(lattice::peer::kPtyLinePrefix);
    ASSERT_NE(at, std::string::npos) << output;
    const auto start = at + std::strlen(lattice::peer::kPtyLinePrefix);
    const std::string simulatorLine = output.substr(start, output.find('\n', start) - start);

    EmulatedUsb bus;
    if (!bus.active()) GTEST_SKIP() << "needs umockdev's preloaded library";

    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kdx-usbstall-%%%%%%%%");
    fs::create_directories(dir);
    std::ofstream((dir / "VellumSettings.xml").string())
        << "<vellum><settings><threadPoolSize>2</threadPoolSize></settings></vellum>";
    Vellum::setConfigDirectory(dir);
    Vellum::Settings::reset();
    const std::string data = dir.string();
    {
        auto server = std::make_shared<ServerLoaded>(data, data, data);
        server->init(std::make_shared<Vellum::MobileService::KelvorDeviceServiceImplementation>(
                         data, data, data),
                     ServerLoaded::kFeatureMask, nullptr);
        lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
            kKeepAliveMs, kLivenessMs, kReconnectMs);
        // Cast to DeviceDiscovery here, because this test also needs resetDeviceDiscoverer.
        const auto discovery =
            std::dynamic_pointer_cast<LT::DeviceDiscovery>(server->getDeviceConnector().lock());
        ASSERT_NE(discovery, nullptr);
        // Started again, so that its retries take the shortened interval.
        discovery->resetDeviceDiscoverer();

        bus.passLineControl(simulatorLine);
        bus.addUsbLine("ttyACM0", {0x4b56, 0x0040, serial.c_str(), "Quarrymoor watch"},
                       simulatorLine);
        std::shared_ptr<Device> device;
        ASSERT_TRUE(waitFor([&] { return (device = discovery->findDevice(serial)) != nullptr; },
                            std::chrono::seconds(60)));

        // The stopped process keeps its descriptors, so the pseudo-terminal stays open and merely
        // falls silent. Loss has to come from the liveness period of 3 s, well inside the 20 s
        // allowed.
        simulator.signal(SIGSTOP);
        EXPECT_TRUE(waitFor([&] { return discovery->findDevice(serial) == nullptr; },
                            std::chrono::seconds(20)));
        EXPECT_FALSE(device->connected());
        // Leaves the line silent for another 3000 ms, twice the reconnect interval of 1500 ms, so
        // that retries meet a dead line before it answers again.
        std::this_thread::sleep_for(std::chrono::milliseconds(kLivenessMs));
        simulator.signal(SIGCONT);
        const auto continued = std::chrono::steady_clock::now();
        // The stored pointer is replaced on each try and ends as null if the device never returns,
        // hence the check for null before its use below.
        EXPECT_TRUE(waitFor([&] { return (device = discovery->findDevice(serial)) != nullptr; },
                            std::chrono::seconds(20)));
        // Allows one reconnect interval plus 10 s, 11.5 s together. The wait itself runs to 20 s,
        // so a slow return is told apart from none.
        EXPECT_LT(std::chrono::steady_clock::now() - continued,
                  std::chrono::milliseconds(kReconnectMs) + std::chrono::seconds(10));
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(device->connected());
        EXPECT_EQ(5, device->getDeviceInfo()["Mode"].int_value());
    }
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace KDX
