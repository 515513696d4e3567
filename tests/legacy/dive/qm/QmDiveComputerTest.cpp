// The QM-upgrade dive computers as the legacy service meets them: the simulator's computer on
// a pseudo-terminal, found through the shipped catalogue's rows with the library's
// registrations, then its logbook read, listed, exported and stored.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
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
#include "legacy/dive/qm/Q22nDevice.h"
#include "legacy/dive/qm/Q23nDevice.h"
#include "legacy/dive/qm/Q24zDevice.h"
#include "legacy/dive/qm/Q26Device.h"
#include "legacy/dive/qm/QmUpgradeClasses.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/model/timeline/MoveValidator.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "platform/json/JsonText.h"
#include "sim/legacy/DiveHeaderBuilder.h"
#include "sim/legacy/DiveImageBuilder.h"
#include "sim/legacy/SimCspDevice.h"
#include "sim/legacy/SimSerialEndpoint.h"
#include "support/LogCapture.h"
#include "../../support/DiveClassesTestSupport.h"

using namespace discoverytest;
using legacysim::Bytes;
using legacysim::DiveHeaderBuilder;
using legacysim::DiveImageBuilder;
using legacysim::SimCspDevice;
using legacysim::SimSerialEndpoint;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

// Handed to the manager as its cycle when a test starts it; kLong is the time limit given to
// waitFor.
constexpr auto kCycle = std::chrono::milliseconds(100);
constexpr auto kLong = std::chrono::milliseconds(40000);
const Bytes kSerialBytes = {0x12, 0x34, 0x05, 0x09};
// The text form of kSerialBytes, each byte as two decimal digits: 0x12 gives 18, 0x34 gives 52,
// 0x05 gives 05 and 0x09 gives 09.
const std::string kSerial = "18520509";

// Binary mode keeps each byte as stored, which the byte-for-byte comparison with the memory dump
// needs. A file that cannot be opened reads as an empty string, so the failure shows in the
// comparison.
std::string readText(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A QM dive at 2015-06-01T10:<minute>:30 in one of the dive modes, with a few samples.
Bytes qmDive(std::uint8_t minute, std::uint8_t mode) {
    DiveHeaderBuilder::Fields f;
    f.minute = minute;
    f.diveMode = mode;
    f.endCns = 300;
    f.endOtu = 40;
    f.mixtures[0].state = 1;
    // Mode 1, EAN in kModes, gets 32 % oxygen in its first gas; the other modes keep 21 %.
    f.mixtures[0].oxygen = mode == 1 ? 32 : 21;
    f.mixtures[1].state = 2;
    f.mixtures[1].oxygen = 50;
    if (mode == 5) {  // CCR: the first diluent, a low set point of 0.7 bar
        f.startGas = 0x80;
        f.startSetPoint = 7;
        f.diluents[0].state = 3;
    }
    const Bytes header = DiveHeaderBuilder::header(DiveHeaderBuilder::Layout::Q26V2, f);
    Bytes values;
    for (std::uint16_t k = 0; k < 6; ++k) {
        // Depths climb and fall as 0, 300, 600, 900, 600, 300 in raw units. Each goes out low byte
        // first: 900 is 0x0384 and becomes 0x84, 0x03.
        const std::uint16_t depth = static_cast<std::uint16_t>(k < 3 ? 300 * k : 300 * (6 - k));
        values.push_back(static_cast<std::uint8_t>(depth));
        values.push_back(static_cast<std::uint8_t>(depth >> 8));
    }
    return DiveImageBuilder::concat(
        {header, DiveImageBuilder::samples(0, 6, values), DiveImageBuilder::bookmark(5, 90)});
}

struct Mode {
    const char* name;
    std::uint8_t code;
    std::uint8_t minute;
};
// Order matters: the dives are written in this order with rising minutes, and the logbook test
// expects both the listing and the stored file numbers to follow it. The names must equal the
// DiveMode text of the exports.
const Mode kModes[] = {
    {"Air", 0, 20}, {"EAN", 1, 21}, {"CCR", 5, 22}, {"Gauge", 2, 23}, {"Free", 3, 24}};

// Gives the id a dive is listed under, which is its start time in seconds: minute 20 adds 1200 and
// gives 1433154030. Each dive needs its own minute, or two would share an id.
std::uint32_t idOf(std::uint8_t minute) {
    // 2015-06-01T10:00:30 read as UTC.
    return 1433152830u + minute * 60u;
}

class QmDiveComputer : public ::testing::Test {
protected:
    // Classes, port host and catalogue rows are in place before a test starts the manager. The
    // host takes a lister, not a fixed list of ports, since the adapters are plugged only later in
    // the test body.
    void SetUp() override {
        divetest::registerDiveClasses();
        Parley::PortManager::appInstance()->addPortHost(
            std::make_shared<Parley::SerialPortHost>(adapters.lister()));
        DeviceMatcher::appInstance()->init(
            shippedRows({"Kelvor QM", "Kelvor Q24z", "Kelvor Q23n", "Kelvor Q22n"}));
    }
    // Runs after the test body's locals are gone but before the fixture's members are destroyed,
    // so adapters and reports still exist while the manager is reset.
    void TearDown() override { DeviceManager::appInstance()->reset(); }

    SerialAdapters adapters;
    Reports reports;
};

}  // namespace

TEST_F(QmDiveComputer, EachModelIsFoundThroughItsRow) {
    struct Case {
        std::uint8_t model;
        const char* friendly;
        const char* className;
        const char* family;
    };
    const Case cases[] = {{28, "Kelvor QM", "Q26Device", "QM"},
                          {27, "Kelvor Q24z", "Q24zDevice", "Q24z"},
                          {26, "Kelvor Q23n", "Q23nDevice", "Q23n"},
                          {25, "Kelvor Q22n", "Q22nDevice", "Q22n"}};
    // Each endpoint is built on a reference to its computer, so the computers sit behind
    // unique_ptr and keep their addresses as the vector grows. Declared first, they are also
    // destroyed after the endpoints.
    std::vector<std::unique_ptr<SimCspDevice>> computers;
    std::vector<std::unique_ptr<SimSerialEndpoint>> lines;
    for (const Case& c : cases) {
        computers.push_back(std::make_unique<SimCspDevice>(c.model, 1, 2, 3));
        // The model number doubles as the last serial byte, so the four computers differ: model 28
        // yields 18520528.
        computers.back()->setEeprom(36, {0x12, 0x34, 0x05, static_cast<std::uint8_t>(c.model)});
        lines.push_back(std::make_unique<SimSerialEndpoint>(*computers.back()));
        ASSERT_FALSE(lines.back()->slavePath().empty());
        adapters.plug(lines.back()->slavePath());
    }
    startManager(reports, kCycle);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 4; }, kLong));

    for (const Case& c : cases) {
        std::shared_ptr<EndDevice> device;
        // Found by name, so the order in which the four reports arrive does not matter. A name
        // that was not reported leaves the pointer empty and stops the test.
        for (const auto& event : reports.events)
            if (event.device && event.device->getFriendlyName() == c.friendly)
                device = event.device;
        ASSERT_TRUE(device) << c.friendly;
        EXPECT_EQ(c.className, device->getClassName());
        EXPECT_EQ(c.family, device->getDeviceFamily());
        EXPECT_EQ("185205" + std::to_string(c.model), device->getSerialNumber());
        EXPECT_EQ("1.2.3", device->getSoftwareVersionStr());
    }
    EXPECT_EQ(0u, reports.count(false));
}

TEST_F(QmDiveComputer, TheLogbookRoadOfTheQm) {
    LogCapture log;
    divetest::DiveDataFolder data;
    DiveImageBuilder builder;
    for (const Mode& mode : kModes) builder.addLog(qmDive(mode.minute, mode.code));
    Bytes image = builder.image();
    // The serial goes into the image itself, at offset 36, because the image is loaded from offset
    // 0 and covers that place too.
    std::copy(kSerialBytes.begin(), kSerialBytes.end(), image.begin() + 36);

    SimCspDevice computer(28, 1, 2, 3);
    computer.setEeprom(0, image);
    SimSerialEndpoint line(computer);
    adapters.plug(line.slavePath());
    startManager(reports, kCycle);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 1; }, kLong));
    const std::shared_ptr<EndDevice> device = reports.last(true).device;
    ASSERT_EQ("Q26Device", device->getClassName());
    EXPECT_EQ("Kelvor QM", device->getFriendlyName());
    EXPECT_EQ(kSerial, device->getSerialNumber());

    // Adds up the bytes asked for by requests with id 5, not the number of requests, so the result
    // does not depend on how a read is split into pieces.
    auto memoryReads = [&computer] {
        unsigned bytes = 0;
        for (const auto& request : computer.requests())
            if (request.id == 5) bytes += request.length();
        return bytes;
    };
    // Finding the computer may already have read memory, so the later checks count from here.
    const unsigned before = memoryReads();

    // The memory is read once, whole, and kept as a dump.
    ASSERT_TRUE(device->initLogbook());
    const std::string dump = readText(data.dir() / "logbook" / (kSerial + "-memory.bin"));
    EXPECT_EQ(image, Bytes(dump.begin(), dump.end()));
    EXPECT_EQ(65536u, memoryReads() - before);

    // The list, after one of the logs.
    std::string list;
    // The first dive, minute 20, is given as the start, so the other four remain and element i
    // matches kModes[i + 1].
    ASSERT_EQ(
        DEVICE_RESULT_OK,
        device->loadLogbook(
            list, ltjson::Json(ltjson::Json::object{{"StartAfterId", ltjson::Json(idOf(20))}})));
    std::string error;
    const ltjson::Json listed = ltjson::Json::parse(list, error);
    ASSERT_EQ(4u, listed["elements"].array_items().size()) << list;
    for (std::size_t i = 0; i < 4; ++i) {
        const ltjson::Json& element = listed["elements"].array_items()[i];
        EXPECT_EQ(idOf(kModes[i + 1].minute), element["Id"].uint_value());
        EXPECT_EQ(idOf(kModes[i + 1].minute) + 1800, element["ModificationTimestamp"].uint_value());
        // The six depth samples, and the samples of the opening events and the bookmark.
        EXPECT_GE(element["Size"].uint_value(), 7u) << list;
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
        EXPECT_NE(std::string::npos, move.find("\"DiveMode\":\"" + std::string(mode.name) + "\""))
            << move;
    }
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_ERROR, "Move validation failed"));
    std::string move;
    // Minute 25 lies one past the last dive, so this id belongs to no log.
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, device->loadLogEntry(idOf(25), move));

    // The store: one file per dive, numbered in the order stored, and a second time nothing.
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    for (std::size_t n = 0; n < 5; ++n) {
        // The first dive gives log-18520509-2015-06-01T10_20_30-0.xml, with underscores in place
        // of the colons of the time.
        const std::string name = "log-" + kSerial + "-2015-06-01T10_" +
                                 std::to_string(kModes[n].minute) + "_30-" + std::to_string(n) +
                                 ".xml";
        ASSERT_TRUE(fs::exists(data.dir() / name)) << name;
        ptree stored;
        boost::property_tree::read_xml((data.dir() / name).string(), stored);
        EXPECT_EQ(kModes[n].name, stored.get<std::string>("header.Diving.DiveMode"));
        EXPECT_EQ(kSerial, stored.get<std::string>("Device.serial"));
    }
    EXPECT_EQ(5u, Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial).size());
    // The second run still succeeds and the count stays at five, so dives already stored must be
    // recognised.
    ASSERT_EQ(DEVICE_RESULT_OK, device->loadDiveLogs());
    EXPECT_EQ(5u, Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial).size());
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device->saveDevice());

    // All of it from the one read.
    EXPECT_EQ(65536u, memoryReads() - before);
}
