/*
 * Runs the device service end to end against a simulated watch on a network port. The test writes
 * its own configuration directory, with catalogue rows that carry the simulator's port, then
 * starts the service and enables connections. What the service tells the client arrives in
 * RecordingApp, which the test waits on before it checks the service's own getters. Stopping the
 * endpoint then drives the opposite path.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <string>
#include <vector>

#include "core/common/Settings.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/ServiceFakes.h"
#include "sim/legacy/SimNspEndpoint.h"

namespace fs = boost::filesystem;
using namespace discoverytest;
using namespace std::chrono_literals;
using Vellum::MobileService::KelvorDeviceServiceImplementation;

// A watch on the network, by a network copy of a shipped row, reaches the client through the
// running device manager; when it goes away the client hears of that too.
TEST(ServiceDiscovery, ANetworkWatchConnectsAndDisconnects) {
    const fs::path root = fs::temp_directory_path() / fs::unique_path("service-disc-%%%%-%%%%");
    fs::create_directories(root / "config");
    const fs::path shipped = fs::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / ".." / "config";
    fs::copy_file(shipped / "ServiceAdapter.xml", root / "config" / "ServiceAdapter.xml");

    legacysim::SimIdentity identity;
    identity.name = "Wren";
    identity.serial = "SIM0000000000071";
    identity.sw[0] = 1, identity.sw[1] = 6, identity.sw[2] = 3;
    identity.hw[0] = 71, identity.hw[1] = 0, identity.hw[2] = 0;
    legacysim::SimNspDevice device(identity);
    legacysim::SimNspEndpoint endpoint(device);
    // Port 0 leaves the choice of port open, so the endpoint must listen before endpoint.port()
    // can go into the catalogue rows.
    ASSERT_TRUE(endpoint.listen(0));
    ptree catalogue = readCatalogue((shipped / "Devices.xml").string());
    appendNetworkRows(catalogue, "Kelvor Strata", endpoint.port());
    boost::property_tree::write_xml((root / "config" / "Devices.xml").string(), catalogue);

    DeviceFactory::appInstance()->addDeviceClass(TestNspDevice::kClassName,
                                                 TestNspDevice::creator());
    Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 300);
    // Declared outside the block below so that it outlives the service, which is given its
    // address.
    servicetest::RecordingApp app;
    {
        auto service = std::make_shared<KelvorDeviceServiceImplementation>(
            root / "data", root / "config", root / "tmp");
        ASSERT_TRUE(service->init(&app));
        // Both intervals are set before connections are enabled; the cast gives null, and the step
        // is skipped, when the host is not a NetworkPortHost.
        if (auto host = std::dynamic_pointer_cast<Parley::NetworkPortHost>(
                Parley::PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_NETWORK)))
            host->setRetryInterval(200ms);
        DeviceManager::appInstance()->setCycleInterval(100ms);
        service->enableConnections();

        // The name is the one given to appendNetworkRows, not the simulator's "Wren", and the
        // closing space makes the serial match as a whole.
        ASSERT_TRUE(app.waitFor("connected Kelvor Strata SIM0000000000071 "));
        EXPECT_EQ(std::vector<std::string>{"SIM0000000000071"}, service->getConnectedDevices());
        EXPECT_EQ("SIM0000000000071", service->getCurrentDeviceSerial());
        EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasDevice("SIM0000000000071"));

        endpoint.stop();
        ASSERT_TRUE(app.waitFor("disconnected SIM0000000000071 SIM0000000000071"));
        EXPECT_TRUE(service->getConnectedDevices().empty());
        EXPECT_EQ("", service->getCurrentDeviceSerial());
    }
    // With an error code passed in, a failed removal is reported there instead of thrown.
    boost::system::error_code ignored;
    fs::remove_all(root, ignored);
}
