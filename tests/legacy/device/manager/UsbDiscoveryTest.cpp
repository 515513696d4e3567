/*
 * Plugs a simulated HID watch into a test transport and checks what the device manager reports:
 * the watch found, lost and found again, and a port that fails while a task waits on it. The
 * fixture installs the transport and registers layers, device class and drivers before it loads a
 * one-row catalogue; a test then plugs its watch in and calls start(). Found and lost reports
 * gather in the fixture's Reports object, which the tests poll with waitFor. From the reported
 * device a test reaches its host and the port beneath.
 */
#include <gtest/gtest.h>

#include <memory>

#include "legacy/device/manager/DiscoveryRig.h"
#include "core/common/StringConversions.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/parley/usb/GenericHID.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/UsbPort.h"
#include "legacy/parley/usb/WrenDriver.h"
#include "platform/hid/TestHidTransport.h"
#include "sim/legacy/SimHidWatch.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

// Must stay equal to the usbVendorId setting that SetUp writes as text, since the setting decides
// the vendor id of the catalogue row.
constexpr std::uint16_t kVendor = 0x1234;
constexpr std::uint16_t kProduct = 0x0042;

// A catalogue of one HID watch row: USB frames and NSP over the watch driver, the test class.
ptree hidCatalogue() {
    ptree row;
    row.put("<xmlattr>.name", "Test HID Watch");
    row.put("<xmlattr>.type", TestNspDevice::kClassName);
    row.put("<xmlattr>.model", "Siskin");
    row.put("port.<xmlattr>.type", "HID");
    row.put("port.driver", "WrenDriver");
    row.put("port.match.vid", "0x4b56");  // replaced by the setting's vendor id
    row.put("port.match.pid", Util::HexToString(kProduct));
    row.put("host.<xmlattr>.type", "NspHost");
    row.put("host.match.device", "Siskin");
    ptree protocols;
    ptree frame, nsp;
    frame.put("<xmlattr>.type", "UsbFrame");
    nsp.put("<xmlattr>.type", "NSP");
    // add_child appends even when the key is already there, so both protocol nodes survive;
    // put_child would replace the first with the second.
    protocols.add_child("protocol", frame);
    protocols.add_child("protocol", nsp);
    row.add_child("protocols", protocols);
    ptree document;
    document.add_child("devices.device", row);
    return document;
}

class UsbDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        platform::HidTransport::install(transport);
        registerLayers();
        DeviceFactory::appInstance()->addDeviceClass(TestNspDevice::kClassName,
                                                     TestNspDevice::creator());
        // The drivers as the library start-up registers them, before the catalogue.
        Parley::UsbDriverFactory::appInstance()->addDriver(&Parley::WrenDriver::create,
                                                           Parley::WrenDriver::kName);
        Parley::UsbDriverFactory::appInstance()->addDriver(&Parley::GenericHID::create,
                                                           Parley::GenericHID::kName);
        // Written before init() loads the catalogue, because the row's own vendor id gives way to
        // this setting. Without it the watch from watchInfo, with vendor 0x1234, would not fit a
        // row that says 0x4b56.
        Vellum::Settings::getSettings().put("usbVendorId", "0x1234");
        DeviceMatcher::appInstance()->init(hidCatalogue());
    }
    void TearDown() override {
        // The manager is reset while the transport is still installed, the reverse of the order in
        // which the test brought them up.
        DeviceManager::appInstance()->reset();
        platform::HidTransport::install(nullptr);
    }

    // Kept out of SetUp so that a test can plug its watch in first and have it present when the
    // manager starts.
    void start() { startManager(reports, 100ms); }

    // Path and location are the caller's: the path names the device to the transport, and the
    // location must come back as the port's bus location.
    static platform::HidDeviceInfo watchInfo(const std::string& path, std::uint32_t location) {
        platform::HidDeviceInfo info;
        info.path = path;
        info.vendorId = kVendor;
        info.productId = kProduct;
        info.product = "Siskin";
        info.locationId = location;
        return info;
    }

    std::shared_ptr<platform::TestHidTransport> transport =
        std::make_shared<platform::TestHidTransport>();
    Reports reports;
};

}  // namespace

// A watch on USB is found with its row's names, lost when it leaves the enumeration, and
// found again when it comes back.
TEST_F(UsbDiscovery, WatchIsFoundLostAndFoundAgain) {
    legacysim::SimNspDevice device;
    legacysim::SimHidWatch watch(device, transport, watchInfo("hidraw3", 0x01300000));
    ASSERT_TRUE(watch.plugIn());
    start();
    // The first pass finds the watch plugged in before the start, the second finds it after a
    // replug while the manager is running.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_TRUE(watch.plugIn());
        }
        // The counts add up over the whole test, so pass 0 waits for one found report and pass 1
        // for two.
        ASSERT_TRUE(waitFor([&] { return reports.count(true) == i + 1; }));
        const std::shared_ptr<EndDevice> found = reports.last(true).device;
        EXPECT_EQ("Test HID Watch", found->getFriendlyName());
        EXPECT_EQ("Siskin", found->getModel());
        EXPECT_EQ("SIM0000000000001", found->getSerialNumber());
        const auto port =
            std::dynamic_pointer_cast<Parley::UsbPort>(found->getProtocolHost()->getPort());
        ASSERT_TRUE(port);
        EXPECT_STREQ("WrenDriver", port->getName());
        EXPECT_EQ(0x01300000u, port->getPortBusLocation());

        watch.unplug();
        ASSERT_TRUE(waitFor([&] { return reports.count(false) == i + 1; }));
        // The lost report must carry the very object that was reported as found, not a new one
        // with the same names.
        EXPECT_EQ(found, reports.last(false).device);
        EXPECT_FALSE(DeviceManager::appInstance()->hasActiveDevice(found));
    }
}

// A failed report read ends the host's poll thread: a waiting task learns the port is gone.
TEST_F(UsbDiscovery, FailedReportReadEndsTheHostPollThread) {
    legacysim::SimNspDevice device;
    legacysim::SimHidWatch watch(device, transport, watchInfo("hidraw4", 0x01400000));
    ASSERT_TRUE(watch.plugIn());
    start();
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }));
    const std::shared_ptr<EndDevice> found = reports.last(true).device;
    const auto host = std::dynamic_pointer_cast<Parley::NspHost>(found->getProtocolHost());
    ASSERT_TRUE(host);

    // The first query makes this thread's queue; the second waits on it when the port fails.
    EXPECT_EQ(Task::TASK_RESULT_OK, Task::NSP::QueryDevice(found.get()).runTask());
    // With 20 seconds to wait, the second query can only end early through the port error, not
    // through its own timeout.
    Vellum::Settings::getSettings().put("NSPTasks.defaultTimeout", 20000);
    device.setHandler([](const legacysim::NspMessage&, std::vector<legacysim::NspMessage>&) {
        return true;  // takes every request and never answers
    });
    // Armed only after the first query has passed and the silent handler is in place, so the
    // failure meets a task that is already without an answer.
    transport->failNextRead(watch.path());
    EXPECT_EQ(Task::TASK_RESULT_PORT_ERROR, Task::NSP::QueryDevice(found.get()).runTask());
    EXPECT_EQ(-3, host->poll(1));
}
