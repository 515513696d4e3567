// The first-generation, second-generation and trimix dive computers as the legacy service
// meets them: the simulator's computers on pseudo-terminals, found through the shipped
// catalogue's rows with the library's registrations, and a first-generation logbook read
// whole over the line, listed, exported and stored.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/dive/base/DiveDataFolder.h"
#include "legacy/dive/vintage/VintageDiveClasses.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/timeline/MoveValidator.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "platform/json/JsonText.h"
#include "sim/legacy/DiveImageBuilder.h"
#include "sim/legacy/SimCspDevice.h"
#include "sim/legacy/SimSerialEndpoint.h"
#include "sim/legacy/VintageHeaderBuilder.h"
#include "support/LogCapture.h"
#include "../../support/DiveClassesTestSupport.h"

using namespace discoverytest;
using legacysim::Bytes;
using legacysim::DiveImageBuilder;
using legacysim::SimCspDevice;
using legacysim::SimSerialEndpoint;
using legacysim::VintageHeaderBuilder;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

// kCycle is handed to startManager and kLong is the limit given to waitFor. The limit is generous
// because discovery has to talk to up to eight computers over pseudo-terminals.
constexpr auto kCycle = std::chrono::milliseconds(100);
constexpr auto kLong = std::chrono::milliseconds(40000);

// Binary mode keeps the bytes as they are, which the comparison of the memory dump relies on. A
// file that can't be opened gives an empty string, so the comparison fails instead of throwing.
std::string readText(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The serial number at EEPROM offset 35: 18 52 05 and the model id.
Bytes serialBytes(std::uint8_t id) { return {0x12, 0x34, 0x05, id}; }

// Holds what both tests need before discovery starts: registered classes, a port host and the
// catalogue rows. The port manager, matcher and device manager are process-wide, so a test plugs
// in its simulators first and calls startManager last.
class VintageDiveComputer : public ::testing::Test {
protected:
    void SetUp() override {
        divetest::registerDiveClasses();
        // The half-duplex rows wait 700 ms after each request; here the waits are skipped.
        Parley::SerialPort::Timing quick;
        quick.sleep = [](std::chrono::milliseconds) {};
        // Ports are listed through the fixture's adapters, so a path passed to adapters.plug is
        // what discovery gets to see.
        Parley::PortManager::appInstance()->addPortHost(
            std::make_shared<Parley::SerialPortHost>(adapters.lister(), quick));
        // Five rows serve eight model ids: the Mamba 3 row also has to catch the Krait 2, Mamba 2
        // and Krait Aero.
        DeviceMatcher::appInstance()->init(shippedRows(
            {"Kelvor Q24", "Kelvor Q23", "Kelvor Q22", "Kelvor Nereid", "Kelvor Mamba 3"}));
    }
    // Runs before the fixture's members are destroyed, so the manager is reset while the adapters
    // and reports still exist.
    void TearDown() override { DeviceManager::appInstance()->reset(); }

    SerialAdapters adapters;
    Reports reports;
};

// A Q22 dive at 2012-03-04T11:<minute>:33 in one of the dive modes, with a few samples and an
// alarm.
Bytes q22Dive(std::uint8_t minute, std::uint8_t mode) {
    VintageHeaderBuilder::Fields f;
    f.minute = minute;
    f.diveMode = mode;
    f.duration = 1800;  // s
    f.startNitrogen.fill(8000);
    const Bytes header = VintageHeaderBuilder::header(VintageHeaderBuilder::Layout::Q22, f);
    Bytes values;
    // The depths rise and fall again: 0, 300, 600, 900, 600, 300. Each is stored low byte first,
    // so 300 (0x012C) becomes 2C 01.
    for (std::uint16_t k = 0; k < 6; ++k) {
        const std::uint16_t depth = static_cast<std::uint16_t>(k < 3 ? 300 * k : 300 * (6 - k));
        values.push_back(static_cast<std::uint8_t>(depth));
        values.push_back(static_cast<std::uint8_t>(depth >> 8));
    }
    return DiveImageBuilder::concat(
        {header, DiveImageBuilder::samples(0, 6, values), DiveImageBuilder::alarm(9, 5)});
}

// One dive per mode. The code goes into the dive header, and the name is the text expected back in
// both the move and the stored file. The minutes must differ, since they alone tell the dives' ids
// apart.
struct Mode {
    const char* name;
    std::uint8_t code;
    std::uint8_t minute;
};
const Mode kModes[] = {{"Air", 0, 20}, {"EAN", 1, 21}, {"Gauge", 2, 22}, {"Free", 3, 23}};

// Minute 20 gives 1330858833 + 1200 = 1330860033.
std::uint32_t idOf(std::uint8_t minute) {
    // 2012-03-04T11:00:33 read as UTC.
    return 1330858833u + minute * 60u;
}

}  // namespace

// The four ids 16, 17, 19 and 20 share the class Mamba3 and differ only in the names they end up
// with, so the class name and the device name are checked separately.
TEST_F(VintageDiveComputer, EachModelIsFoundThroughItsRow) {
    struct Case {
        std::uint8_t id;
        const char* className;
        const char* name;
        const char* friendly;
    };
    const Case cases[] = {
        {18, "Q22", "Q22", "Kelvor Q22"},
        {15, "Q23", "Q23", "Kelvor Q23"},
        {14, "Q24", "Q24", "Kelvor Q24"},
        {21, "Nereid", "Nereid", "Kelvor Nereid"},
        {16, "Mamba3", "Krait2", "Kelvor Krait 2"},
        {17, "Mamba3", "Mamba2", "Kelvor Mamba 2"},
        {19, "Mamba3", "Krait Aero", "Kelvor Krait Aero"},
        {20, "Mamba3", "Mamba3", "Kelvor Mamba 3"},
    };
    // An endpoint works on the simulator it was built from, so the simulators live on the heap,
    // where their addresses stay put as the vector grows. The endpoints are declared second and
    // are therefore destroyed first.
    std::vector<std::unique_ptr<SimCspDevice>> computers;
    std::vector<std::unique_ptr<SimSerialEndpoint>> lines;
    for (const Case& c : cases) {
        computers.push_back(std::make_unique<SimCspDevice>(c.id, 1, 2, 3));
        computers.back()->setEeprom(35, serialBytes(c.id));
        lines.push_back(std::make_unique<SimSerialEndpoint>(*computers.back()));
        ASSERT_FALSE(lines.back()->slavePath().empty());
        adapters.plug(lines.back()->slavePath());
    }
    startManager(reports, kCycle);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == std::size(cases); }, kLong));

    for (const Case& c : cases) {
        // The first three serial bytes, 12 34 05 in hex, read as 18 52 05 in decimal, and the
        // model id follows: id 18 gives "18520518". The ids here all have two digits, so no
        // padding is needed.
        const std::string serial = "185205" + std::to_string(c.id);
        std::shared_ptr<EndDevice> device;
        // Reports may arrive in another order than the table, so a device is looked up by its
        // serial number.
        for (const auto& event : reports.events)
            if (event.device && event.device->getSerialNumber() == serial) device = event.device;
        ASSERT_TRUE(device) << serial;
        EXPECT_EQ(c.className, device->getClassName()) << serial;
        EXPECT_EQ(c.name, device->getName()) << serial;
        EXPECT_EQ(c.friendly, device->getFriendlyName()) << serial;
        EXPECT_EQ("1.2.3", device->getSoftwareVersionStr()) << serial;
        EXPECT_EQ("0.0.0", device->getHardwareVersionStr()) << serial;
    }
    EXPECT_EQ(0u, reports.count(false));
}

TEST_F(VintageDiveComputer, TheLogbookRoadOfTheQ22) {
    LogCapture log;
    divetest::DiveDataFolder data;
    // The log area ends at 400 + 32366 = 32766, two bytes short of the 32768-byte memory.
    DiveImageBuilder builder(32768, 400, 32366);
    for (const Mode& mode : kModes) builder.addLog(q22Dive(mode.minute, mode.code));
    Bytes image = builder.image();
    const Bytes serial = serialBytes(18);
    // The serial number goes into the image itself, because the image is written from offset 0 and
    // would overwrite one set in the simulator beforehand.
    std::copy(serial.begin(), serial.end(), image.begin() + 35);

    SimCspDevice computer(18, 1, 2, 3);
    computer.setEeprom(0, image);
    SimSerialEndpoint line(computer);
    adapters.plug(line.slavePath());
    startManager(reports, kCycle);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    const std::shared_ptr<EndDevice> device = reports.last(true).device;
    ASSERT_EQ("Q22", device->getClassName());
    const std::string kSerial = "18520518";
    EXPECT_EQ(kSerial, device->getSerialNumber());

    // Adds up the lengths of the requests with id 5, the memory reads. The simulator's request log
    // keeps growing, so a total means something only against an earlier one.
    auto memoryReads = [&computer] {
        unsigned bytes = 0;
        for (const auto& request : computer.requests())
            if (request.id == 5) bytes += request.length();
        return bytes;
    };
    // Taken after discovery, so that whatever was read to identify the computer is left out of the
    // differences below.
    const unsigned before = memoryReads();

    // The memory is read once, whole (32 KiB), and kept as a dump.
    ASSERT_TRUE(device->initLogbook());
    const std::string dump = readText(data.dir() / "logbook" / (kSerial + "-memory.bin"));
    EXPECT_EQ(image, Bytes(dump.begin(), dump.end()));
    EXPECT_EQ(32768u, memoryReads() - before);

    std::string list;
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadLogbook(list, ltjson::Json(ltjson::Json::object{})));
    std::string error;
    const ltjson::Json listed = ltjson::Json::parse(list, error);
    // Must hold before the loop, which indexes the elements by position and expects them in the
    // order the dives were added.
    ASSERT_EQ(std::size(kModes), listed["elements"].array_items().size()) << list;
    for (std::size_t i = 0; i < std::size(kModes); ++i) {
        const ltjson::Json& element = listed["elements"].array_items()[i];
        EXPECT_EQ(idOf(kModes[i].minute), element["Id"].uint_value());
        // The modification time is the start plus the dive's duration of 1800 s: for minute 20,
        // 1330860033 + 1800 = 1330861833.
        EXPECT_EQ(idOf(kModes[i].minute) + 1800, element["ModificationTimestamp"].uint_value());
    }

    // Each dive's move passes the move schema.
    const Vellum::MoveValidator validator;
    for (const Mode& mode : kModes) {
        std::string move;
        ASSERT_EQ(DEVICE_RESULT_OK, device->loadLogEntry(idOf(mode.minute), move)) << mode.name;
        sjson::Value value;
        ASSERT_TRUE(sjson::read(move, value)) << mode.name;
        std::vector<Vellum::ValidatorBase::ValidationError> errors;
        EXPECT_TRUE(validator.validate(value, errors)) << mode.name << ": " << move;
        for (const auto& e : errors)
            ADD_FAILURE() << mode.name << ": " << e.path << " " << e.message;
        // Searches the raw text, so it also depends on the move being written without spaces
        // around the colon.
        EXPECT_NE(std::string::npos, move.find("\"DiveMode\":\"" + std::string(mode.name) + "\""))
            << move;
    }
    // The capture has been open since the start of the test, so this covers the logbook listing as
    // well as the single entries.
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_ERROR, "Move validation failed"));

    // The store: one file per dive, in the order stored.
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    // The first dive is stored as log-18520518-2012-03-04T11_20_33-0.xml. The number at the end is
    // the position in the order of storing, which here matches the table.
    for (std::size_t n = 0; n < std::size(kModes); ++n) {
        const std::string name = "log-" + kSerial + "-2012-03-04T11_" +
                                 std::to_string(kModes[n].minute) + "_33-" + std::to_string(n) +
                                 ".xml";
        ASSERT_TRUE(fs::exists(data.dir() / name)) << name;
        ptree stored;
        boost::property_tree::read_xml((data.dir() / name).string(), stored);
        EXPECT_EQ(kModes[n].name, stored.get<std::string>("header.Diving.DiveMode"));
        EXPECT_EQ("1800", stored.get<std::string>("header.Duration"));
    }
    // The library must find the same files by serial number, with none missing and none extra.
    EXPECT_EQ(std::size(kModes), Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial).size());
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device->saveDevice());
    // All of it from the one read.
    EXPECT_EQ(32768u, memoryReads() - before);
}
