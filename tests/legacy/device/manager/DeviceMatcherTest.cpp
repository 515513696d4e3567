/*
 * Checks how the device catalogue turns a port into a device: which entries load, which port rules
 * apply and in which order the classes are tried. A test loads a catalogue with init, lets
 * openedPort attach the matching rule to a port description, and passes the resulting port to
 * getDevice, which asks the creators registered in the factory. Creators that return null make the
 * matcher move on, so they reveal the whole list of candidates. The matcher, the factories and the
 * settings are shared by the process, so a vendor setting has to be in place before the catalogue
 * is loaded.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/device/base/EndDeviceTestSupport.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/device/manager/MatchDevice.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/ports/NetworkPortInfo.h"
#include "legacy/parley/base/ParleyTestSupport.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/UsbPortInfo.h"
#include "support/LogCapture.h"

using namespace discoverytest;
using Parley::UsbDriverFactory;

namespace {

// Records which classes the matcher asked for, and builds none.
struct Attempts {
    DeviceFactory::Creator creator(const std::string& className) {
        // Returning null counts as a refusal, so the matcher goes on to the next candidate and the
        // list ends up holding every class it asked, in order and with repeats.
        return [this, className](const std::shared_ptr<Parley::ProtocolHost>&,
                                 DeviceInfoCache&) -> std::unique_ptr<EndDevice> {
            classes.push_back(className);
            return nullptr;
        };
    }
    std::vector<std::string> classes;
};

// A port as the port manager hands it over: its description carries the rule that knew it.
std::shared_ptr<parleytest::MemoryPort> openedPort(Parley::PortInfo& info) {
    std::shared_ptr<Parley::MatchPort> rule;
    // The rule is stored before the port is built from the description. A port that no rule knows
    // is still opened, only without a rule.
    if (DeviceMatcher::appInstance()->matchPort(info, rule)) info.setMatchedPort(rule);
    return std::make_shared<parleytest::MemoryPort>(&info);
}

void loadShipped() { DeviceMatcher::appInstance()->init(readCatalogue(shippedCatalogue())); }

}  // namespace

TEST(DeviceCatalogue, ShippedCatalogueLoadsEveryEntryInOrder) {
    Attempts attempts;
    // Just these two classes get a creator, which limits listDrivers below to their entries
    // although the catalogue has 48.
    DeviceFactory::appInstance()->addDeviceClass("Wren", attempts.creator("Wren"));
    DeviceFactory::appInstance()->addDeviceClass("Q26Device", attempts.creator("Q26Device"));
    loadShipped();

    const auto& devices = DeviceMatcher::appInstance()->getDeviceMatches();
    // Fatal on a mismatch, since the fixed indexes below need the full list.
    ASSERT_EQ(48u, devices.size());
    EXPECT_EQ(48u, DeviceMatcher::appInstance()->getPortMatches().size());
    EXPECT_EQ("Kelvor GPS Track CUFF", devices.front()->getName());
    EXPECT_EQ("Kelvor QM", devices[36]->getName());
    EXPECT_EQ("Kelvor Mamba 3", devices[46]->getName());
    EXPECT_EQ("Kelvor ACWDevice", devices.back()->getName());

    // Names repeat because several rows may share one; the listing keeps each row and does not
    // merge them.
    const std::vector<std::string> wren = {"Kelvor Strata2 R",
                                           "Kelvor Strata2 S",
                                           "Kelvor Strata2",
                                           "Kelvor Strata2 S",
                                           "Kelvor Strata2",
                                           "Kelvor Strata2 S",
                                           "Kelvor Strata2",
                                           "Kelvor Strata2 S",
                                           "Kelvor Strata2",
                                           "Kelvor Strata2 S",
                                           "Kelvor Strata2",
                                           "Kelvor Strata2 S (up to 0.2.2)",
                                           "Kelvor Strata2 (up to 0.2.2)",
                                           "Kelvor Strata",
                                           "Kelvor Strata Family BSL",
                                           "Kelvor Strata2 BSL",
                                           "Kelvor Strata2 S BSL",
                                           "Kelvor Strata2 R BSL",
                                           "Kelvor Strata tester"};
    // Nineteen Wren entries come first and the single Q26Device entry last, since classes are
    // listed in the order of their registration above.
    std::vector<std::string> expected;
    for (const std::string& name : wren) expected.push_back(name + " (class Wren)");
    expected.push_back("Kelvor QM (class Q26Device)");
    EXPECT_EQ(expected, DeviceFactory::appInstance()->listDrivers());
}

TEST(DeviceCatalogue, HidRulesReachTheDriverFactoryWithTheConfiguredVendor) {
    struct Row {
        const char* setting;  // nullptr: not set
        std::uint16_t vendor;
        bool logsError;
    };
    // Hexadecimal with either prefix case and decimal are accepted: 4660 is 0x1234. 0x12345 does
    // not fit into 16 bits, so it falls back to 0x4b56 with an error, as do text and an empty
    // value. Only a setting that is absent falls back silently.
    const Row rows[] = {
        {nullptr, 0x4b56, false},  {"0x1234", 0x1234, false}, {"4660", 0x1234, false},
        {"0X00ff", 0x00ff, false}, {"0x12345", 0x4b56, true}, {"vendor", 0x4b56, true},
        {"", 0x4b56, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.setting ? row.setting : "(unset)");
        testsupport::LogCapture log;
        if (row.setting)
            Vellum::Settings::getSettings().put("usbVendorId", row.setting);
        else
            Vellum::Settings::getSettings().erase("usbVendorId");
        EXPECT_EQ(row.vendor, DeviceMatcher::usbVendorId());
        EXPECT_EQ(row.logsError, log.has(LOG_LEVEL_ERROR, "invalid usbVendorId"));
    }

    std::vector<std::string> made;
    // Makes a driver creator that notes its name and returns no driver, so the test sees which one
    // was chosen without opening a device.
    auto driver = [&made](const char* name) {
        return [&made, name](const Parley::UsbPortInfo&, Parley::UsbPortHost*) {
            made.push_back(name);
            return std::shared_ptr<Parley::UsbDriver>();
        };
    };
    UsbDriverFactory* factory = UsbDriverFactory::appInstance();
    factory->addDriver(driver("WrenDriver"), "WrenDriver");
    factory->addDriver(driver("GenericHID"), "GenericHID");
    // Has to be set before loading, because the rules take their vendor id while the catalogue is
    // read.
    Vellum::Settings::getSettings().put("usbVendorId", "0x1234");
    loadShipped();

    EXPECT_TRUE(factory->isSupportedDevice(0x1234, 0x001d));
    EXPECT_TRUE(factory->isSupportedDevice(0x1234, 0x0030));
    // The configured vendor replaces the default one instead of being added to it, so the same
    // product under 0x4b56 is now refused.
    EXPECT_FALSE(factory->isSupportedDevice(0x4b56, 0x001d));
    EXPECT_FALSE(factory->isSupportedDevice(0x1234, 0x0099));
    // The serial row with a USB id is no HID rule.
    EXPECT_TRUE(factory->isSupportedDevice(0x1234, 0x0021));

    Parley::UsbPortInfo tamar;
    tamar.mVendorId = 0x1234;
    tamar.mProductId = 0x0030;
    // No port host is needed, as the recording creators ignore both arguments. The product id
    // alone decides here: 0x0030 leads to GenericHID and 0x001a to WrenDriver.
    factory->createDriver(tamar, nullptr);
    Parley::UsbPortInfo watch;
    watch.mVendorId = 0x1234;
    watch.mProductId = 0x001a;
    factory->createDriver(watch, nullptr);
    EXPECT_EQ((std::vector<std::string>{"GenericHID", "WrenDriver"}), made);
}

// Candidates are the entries whose port match the port's own tree satisfies, whatever their
// port kind, in catalogue order.
TEST(DeviceCatalogue, CandidatesOfAPort) {
    // Being static, the two adders are constructed once and last until the process ends, beyond
    // this test.
    static Parley::ProtocolAdder<Parley::AcwProtocol> acw;
    static Parley::ProtocolAdder<Parley::CspProtocol> csp;
    registerLayers();
    Attempts attempts;
    for (const char* name : {"SkyCuff", "Wren", "Q26Device", "Q24", "ACWDevice", "Tamar"})
        DeviceFactory::appInstance()->addDeviceClass(name, attempts.creator(name));
    loadShipped();

    struct Row {
        // A maker instead of a finished description, so that each row gets a fresh object for
        // openedPort to write its rule into.
        std::function<std::unique_ptr<Parley::PortInfo>()> info;
        std::vector<std::string> classes;
    };
    auto usb = [](std::uint16_t pid) {
        return [pid] {
            auto info = std::make_unique<Parley::UsbPortInfo>();
            info->mVendorId = 0x4b56;
            info->mProductId = pid;
            return std::unique_ptr<Parley::PortInfo>(std::move(info));
        };
    };
    auto serial = [](const char* description) {
        return [description] {
            return std::unique_ptr<Parley::PortInfo>(
                std::make_unique<Parley::SerialPortInfo>("/dev/ttyUSB0", description));
        };
    };
    // A class is named once per matching row, hence SkyCuff twice for 0x0021. Product 0x0099 has
    // no row and yields nothing. ACWDevice is tried for both serial descriptions, so its row does
    // not depend on the text, and it comes last because its entry closes the catalogue.
    const Row rows[] = {
        // The HID bootloader row and the serial row with the same ids.
        {usb(0x0021), {"SkyCuff", "SkyCuff"}},
        {usb(0x0030), {"Tamar"}},
        {usb(0x0099), {}},
        {serial("Some Other Adapter"), {"ACWDevice"}},
        {serial("Kelvor USB Serial Port"),
         {"Q26Device", "Q24", "ACWDevice"}},  // classes without a creator are not asked
    };
    for (const Row& row : rows) {
        // The record grows across calls, so it is emptied to keep one row's candidates out of the
        // next.
        attempts.classes.clear();
        std::unique_ptr<Parley::PortInfo> info = row.info();
        const auto port = openedPort(*info);
        EXPECT_FALSE(DeviceMatcher::appInstance()->getDevice(port));
        // After the last refusal nothing may remain attached: a stack built for a failed candidate
        // has to be taken off the port again.
        EXPECT_FALSE(port->getUpperLayer());
        EXPECT_EQ(row.classes, attempts.classes);
    }
}

TEST(DeviceCatalogue, EntryWithoutHostMatchAcceptsAnyDeviceWithAMatchTree) {
    registerLayers();
    struct MatchingDevice : devicetest::PlainDevice {
        using PlainDevice::PlainDevice;
        // Fills the tree even when it returns false, so the refusal below comes from the return
        // value and not from an empty tree.
        bool createMatchTree(ptree& tree) override {
            tree.put("device", "whatever");
            return builds;
        }
        bool builds = true;
    };
    // Captured by reference, so changing it later alters what the registered creator builds.
    // Registering "Plain" a second time would not work, as the factory keeps the first creator.
    bool builds = false;
    DeviceFactory::appInstance()->addDeviceClass(
        "Plain", [&builds](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache&) {
            auto device = std::make_unique<MatchingDevice>(host);
            device->builds = builds;
            return std::unique_ptr<EndDevice>(std::move(device));
        });
    std::istringstream catalogue(R"(<devices>
        <device name="Open" type="Plain" model="M1">
            <port type="NETWORK"><match><type>network</type></match></port>
            <host type="ProtocolHost"><match/></host>
            <protocols/>
            <options><a>1</a></options>
        </device></devices>)");
    DeviceMatcher::appInstance()->init(catalogue);
    Parley::NetworkPortInfo info(false, "127.0.0.1", 1);
    const auto port = openedPort(info);

    // Refused because the device cannot build its match tree, even though the entry's host match
    // is empty. The same port is then tried again, so a refusal must leave it usable.
    EXPECT_FALSE(DeviceMatcher::appInstance()->getDevice(port));
    builds = true;
    const std::shared_ptr<EndDevice> device = DeviceMatcher::appInstance()->getDevice(port);
    ASSERT_TRUE(device);
    // Name, model and options come from the catalogue entry, not from the device class, and are on
    // the device by the time getDevice returns it.
    EXPECT_EQ("Open", device->getFriendlyName());
    EXPECT_EQ("M1", device->getModel());
    EXPECT_EQ("1", device->getOption("a"));
}

TEST(DeviceCatalogue, IncompleteEntriesAreSkippedWithTheirMessages) {
    testsupport::LogCapture log;
    // Each of the first three entries lacks one part: the port, the port's type, or the device's
    // type. The fourth is complete and shows that loading goes on after a bad entry.
    std::istringstream catalogue(R"(<devices>
        <device name="NoPort" type="X"><host><match/></host></device>
        <device name="NoPortType" type="X"><port><match/></port><host><match/></host></device>
        <device name="NoType"><port type="PROXY"><match/></port><host><match/></host></device>
        <device name="Good" type="X"><port type="PROXY"><match/></port><host><match/></host></device>
        </devices>)");
    DeviceMatcher::appInstance()->init(catalogue);
    const auto& devices = DeviceMatcher::appInstance()->getDeviceMatches();
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ("Good", devices[0]->getName());
    // The entry without a type keeps the port rule it had already added.
    EXPECT_EQ(2u, DeviceMatcher::appInstance()->getPortMatches().size());
    // NoPort causes the porthosts error and NoPortType the message about the port type. Both then
    // end without a device, which gives the count of 2, while NoType fails later, in the parsing
    // of devices.
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "error while parsing porthosts"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_DEBUG, "Missing/invalid port type"));
    EXPECT_EQ(2u, log.count(LOG_LEVEL_DEBUG, "Invalid port configuration -> not creating device"));
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "DeviceMatcher::error while parsing devices"));
}

// With another vendor id set, the accessory's boot loader on USB is still found: its serial
// row follows the setting as the HID rows do, and brings its line options to the port.
TEST(DeviceCatalogue, CuffBootLoaderFollowsTheConfiguredVendor) {
    registerLayers();
    struct NamedDevice : devicetest::PlainDevice {
        using PlainDevice::PlainDevice;
        // The text has to satisfy the host match of the shipped boot loader entry, since getDevice
        // gives a device only when that match holds.
        bool createMatchTree(ptree& tree) override {
            tree.put("device", "Gps Cuff");
            return true;
        }
    };
    DeviceFactory::appInstance()->addDeviceClass(
        "SkyCuff", [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache&) {
            return std::unique_ptr<EndDevice>(std::make_unique<NamedDevice>(host));
        });
    Vellum::Settings::getSettings().put("usbVendorId", "0x1234");
    loadShipped();
    // Erased straight after loading. The match below still works with 0x1234, so the vendor id is
    // fixed at load time and later changes need another init.
    Vellum::Settings::getSettings().erase("usbVendorId");

    // A USB description, although the row that brings the line options is a serial one: the ids
    // decide, not the kind of port.
    Parley::UsbPortInfo info;
    info.mVendorId = 0x1234;
    info.mProductId = 0x0021;
    const auto port = openedPort(info);
    const std::shared_ptr<EndDevice> device = DeviceMatcher::appInstance()->getDevice(port);
    ASSERT_TRUE(device);
    EXPECT_EQ("Kelvor GPS Track CUFF BSL", device->getFriendlyName());
    // The default "-" makes a missing option show up in the failure message instead of throwing.
    EXPECT_EQ("9600", port->getOptions().get<std::string>("baudrate", "-"));
    EXPECT_EQ("rts", port->getOptions().get<std::string>("flow", "-"));
    // The protocol stack the match built and the port hold each other until the connection
    // ends, which takes the stack off the port.
    port->deleteProtocols();
}
