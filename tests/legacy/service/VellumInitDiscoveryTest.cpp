/*
 * Starts the library through Vellum::init and checks that the device manager then finds two
 * simulated watches of one model, one over USB HID and one over the network. Directories,
 * transport, catalogue and the test device class are put in place before init; the manager is
 * started afterwards and delivers its finds to Reports. The port type of each find decides which
 * driver class is expected.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <set>
#include <string>

#include "core/common/Paths.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/parley/base/IPort.h"
#include "legacy/parley/ports/NetworkPortHost.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/service/VellumInit.h"
#include "legacy/wren/WrenDevice.h"
#include "platform/hid/TestHidTransport.h"
#include "sim/legacy/SimHidWatch.h"
#include "sim/legacy/SimNspEndpoint.h"

namespace fs = boost::filesystem;
using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const fs::path kShipped = fs::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / ".." / "config";

// Sets only name and serial, so the two watches of the test differ in nothing but the serial.
legacysim::SimIdentity siskin(const char* serial) {
    legacysim::SimIdentity id;
    id.name = "Siskin";
    id.serial = serial;
    return id;
}

}  // namespace

// The shipped files with one appended network row: after the start-up the device manager
// finds a watch on USB by a shipped row, made by the Wren driver the start-up registers, and
// the same model on the network (a test class).
TEST(VellumInitDiscovery, ShippedCatalogueFindsAHidWatchAndANetworkDevice) {
    auto transport = std::make_shared<platform::TestHidTransport>();
    // The same transport object is later given to SimHidWatch, which is how the plugged-in watch
    // and the library meet.
    platform::HidTransport::install(transport);
    const fs::path root = fs::temp_directory_path() / fs::unique_path("vellum-disc-%%%%-%%%%");
    fs::create_directories(root / "config");
    Vellum::setDataDirectory(root / "data");
    Vellum::setConfigDirectory(root / "config");
    Vellum::setTmpDirectory(root / "tmp");

    legacysim::SimNspDevice networkDevice(siskin("SIM0000000000002"));
    legacysim::SimNspEndpoint endpoint(networkDevice);
    ASSERT_TRUE(endpoint.listen(0));

    fs::copy_file(kShipped / "ServiceAdapter.xml", root / "config" / "ServiceAdapter.xml");
    ptree catalogue = readCatalogue((kShipped / "Devices.xml").string());
    appendNetworkRows(catalogue, "Kelvor Strata2 S", endpoint.port());
    boost::property_tree::write_xml((root / "config" / "Devices.xml").string(), catalogue);

    // Registered before init, so the class name is known by the time the catalogue is read.
    DeviceFactory::appInstance()->addDeviceClass(TestNspDevice::kClassName,
                                                 TestNspDevice::creator());
    Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 300);
    Vellum::init();
    if (auto host = std::dynamic_pointer_cast<Parley::NetworkPortHost>(
            Parley::PortManager::appInstance()->getPortHost(Parley::PORT_TYPE_NETWORK)))
        host->setRetryInterval(200ms);

    legacysim::SimNspDevice watchDevice(siskin("SIM0000000000001"));
    platform::HidDeviceInfo info;
    info.path = "hidraw7";
    info.vendorId = 0x4b56;
    // Together with the vendor id this has to match a row of the shipped catalogue, since only
    // network rows are appended above.
    info.productId = 0x001a;  // a shipped row of this model
    info.product = "Siskin";
    info.locationId = 0x01700000;
    legacysim::SimHidWatch watch(watchDevice, transport, info);
    ASSERT_TRUE(watch.plugIn());

    Reports reports;
    startManager(reports, 100ms);
    // Waits for both arrivals, as their order is not fixed.
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 2; }));
    std::set<std::pair<std::string, Parley::PortType>> found;
    for (const auto& event : reports.events) {
        EXPECT_EQ("Kelvor Strata2 S", event.device->getFriendlyName());
        const bool usb =
            event.device->getProtocolHost()->getPort()->getPortType() == Parley::PORT_TYPE_USB_HID;
        // The cast gives null for anything but a WrenDevice, so this checks both directions: the
        // USB find is one, and the network find is not.
        EXPECT_EQ(usb, dynamic_cast<WrenDevice*>(event.device.get()) != nullptr);
        // A set drops duplicates: one watch reported twice would leave a single entry and fail the
        // comparison below.
        found.emplace(event.device->getSerialNumber(),
                      event.device->getProtocolHost()->getPort()->getPortType());
    }
    const std::set<std::pair<std::string, Parley::PortType>> expected = {
        {"SIM0000000000001", Parley::PORT_TYPE_USB_HID},
        {"SIM0000000000002", Parley::PORT_TYPE_NETWORK}};
    EXPECT_EQ(expected, found);

    // The manager was started with the local reports object, so it is reset while that still
    // exists, and before the watches go away.
    DeviceManager::appInstance()->reset();
    watch.unplug();
    endpoint.stop();
    // The transport is installed through a static call and would otherwise stay in place after
    // this test.
    platform::HidTransport::install(nullptr);
    boost::system::error_code ignored;
    fs::remove_all(root, ignored);
}
