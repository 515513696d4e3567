// ACW downloads that fail part way, that run beside another, and the names the stored logs
// carry after the device manager's liveness checks.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/dive/acw/AcwRig.h"
#include "legacy/dive/base/DiveDataFolder.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "sim/legacy/AcwProfileBuilder.h"
#include "sim/legacy/SimAcwDevice.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using acwtest::MemoryAcw;
using boost::property_tree::ptree;
using legacysim::AcwProfileBuilder;
using legacysim::Bytes;
using legacysim::SimAcwDevice;
using testsupport::LogCapture;
using testsupport::waitFor;
namespace fs = boost::filesystem;

namespace {

const Bytes kSerialBytes = {0x12, 0x34, 0x05, 0x09};
const std::string kSerial = "18520509";

// A dive at 2015-06-01T10:<minute>:00.
Bytes dive(std::uint8_t minute) {
    AcwProfileBuilder::Head head;
    head.minute = minute;
    return AcwProfileBuilder::profile(head, {0x05, 0x05, 0x7C, 0xFB, 0xFB});
}

std::string startOf(std::uint8_t minute) {
    return "2015-06-01T10:" + std::to_string(minute) + ":00";
}

// The start times of the logs the library keeps for the serial, each as often as it is there.
std::multiset<std::string> storedStarts(const std::string& serial) {
    std::multiset<std::string> out;
    for (const auto& entry : Vellum::LogLibrary::appInstance()->getDeviceLogs(serial))
        out.insert(entry.second.get<std::string>("LogTime", ""));
    return out;
}

ptree acwRow() {
    ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", "2400");
    options.put("parity", "odd");
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", "ACW");
    return options;
}

struct Rig : devicetest::SerialDeviceRig<Parley::AcwHost, Parley::AcwProtocol> {
    explicit Rig(SimAcwDevice& device) : SerialDeviceRig(device, acwRow()) {
        layer->setReplyPause(std::chrono::milliseconds(0));
    }
};

}  // namespace

// A profile read that fails is an error, not the computer's end of profiles: the newer dives
// read before it are stored, and the next download reads the device again for the rest.
TEST(AcwDownload, AFailedProfileReadStoresWhatCameBeforeAndTheNextDownloadTheRest) {
    LogCapture log;
    divetest::DiveDataFolder data;
    MemoryAcw device(10);
    device.set(81, AcwProfileBuilder::sysData());
    device.wire = {AcwProfileBuilder::newestFirst(dive(30)),
                   AcwProfileBuilder::newestFirst(dive(20)),
                   AcwProfileBuilder::newestFirst(dive(10))};
    // The exchanges: system data, first profile, next profile (fails).
    device.failAt = 2;
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.loadDiveLogs());
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device.profileReadResult());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "ACWDevice: reading profile 2 failed"));
    EXPECT_EQ(std::multiset<std::string>{startOf(30)}, storedStarts(kSerial));
    EXPECT_TRUE(device.profiles().empty());
    Vellum::LogLibrary::appInstance()->load(data.dir());
    EXPECT_EQ(std::multiset<std::string>{startOf(30)}, storedStarts(kSerial));

    device.failAt = -1;
    EXPECT_EQ(DEVICE_RESULT_OK, device.loadDiveLogs());
    EXPECT_EQ((std::multiset<std::string>{startOf(10), startOf(20), startOf(30)}),
              storedStarts(kSerial));
    EXPECT_EQ(3u, device.profiles().size());
    EXPECT_EQ(DEVICE_RESULT_OK, device.profileReadResult());
}

// A computer that never sends the empty profile: the walk ends at the count of profiles its
// memory can hold, as a failed read.
TEST(AcwDownload, AComputerThatAlwaysAnswersEndsAtTheProfilesItsMemoryHolds) {
    struct Endless : MemoryAcw {
        Endless() : MemoryAcw(10) {}
        std::uint16_t readNextProfile(std::uint8_t* buffer, int&) override {
            ++asked;
            const Bytes p = AcwProfileBuilder::newestFirst(dive(30));
            std::memcpy(buffer, p.data(), p.size());
            return static_cast<std::uint16_t>(p.size());
        }
        std::size_t asked = 0;
    };
    LogCapture log;
    divetest::DiveDataFolder data;
    Endless device;
    device.set(81, AcwProfileBuilder::sysData());
    device.wire = {AcwProfileBuilder::newestFirst(dive(30))};
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.loadDiveLogs());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "ACWDevice: more profiles than the memory holds"));
    // The ring after its 113 bytes, at the shortest profile of the system data's lengths.
    const std::size_t shortest =
        std::max<std::size_t>(14, AcwProfileBuilder::kHeadSize +
                                      std::max<std::size_t>(AcwProfileBuilder::kEndSize, 5));
    EXPECT_EQ((8192 - 113) / shortest, device.asked);
    EXPECT_TRUE(device.profiles().empty());
}

TEST(AcwDownload, ASystemDataFailureIsAnErrorAndStoresNothing) {
    LogCapture log;
    divetest::DiveDataFolder data;
    MemoryAcw device(10);
    device.set(81, AcwProfileBuilder::sysData());
    device.wire = {AcwProfileBuilder::newestFirst(dive(30))};
    device.failAt = 0;
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.loadDiveLogs());
    EXPECT_TRUE(storedStarts(kSerial).empty());
    // Only the system data was asked for.
    ASSERT_EQ(1u, device.exchanges.size());
    EXPECT_EQ('r', device.exchanges[0].kind);
}

// A log that a full read gave but the library lost is stored by the next download, without
// asking the device again.
TEST(AcwDownload, AfterAFullReadALaterDownloadStillStoresWhatTheLibraryLacks) {
    divetest::DiveDataFolder data;
    MemoryAcw device(10);
    device.set(81, AcwProfileBuilder::sysData());
    device.wire = {AcwProfileBuilder::newestFirst(dive(30)),
                   AcwProfileBuilder::newestFirst(dive(20))};
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadDiveLogs());
    const std::size_t asked = device.exchanges.size();
    // The library starts again from an empty folder.
    fs::remove(data.dir() / "library.xml");
    Vellum::LogLibrary::appInstance()->load(data.dir());
    ASSERT_TRUE(storedStarts(kSerial).empty());
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadDiveLogs());
    EXPECT_EQ(asked, device.exchanges.size());
    EXPECT_EQ((std::multiset<std::string>{startOf(20), startOf(30)}), storedStarts(kSerial));
}

// After start the device carries its model's name and hardware version 0.0.0; the liveness
// check that reads the identity block again keeps them, in the settings and in stored logs.
TEST(AcwDownload, TheLivenessCheckKeepsTheModelsNameAndHardwareVersion) {
    divetest::DiveDataFolder data;
    SimAcwDevice computer(10, 4, kSerialBytes);
    computer.setEeprom(81, AcwProfileBuilder::sysData());
    computer.setDiveProfiles({dive(30)});
    Rig rig(computer);
    DeviceInfoCache cache;
    ACWDevice device(rig.host, cache);
    device.start();
    const unsigned reads = computer.count(5);
    ASSERT_TRUE(device.isAlive());
    EXPECT_EQ(reads + 1, computer.count(5));  // the identity block was read again
    EXPECT_EQ("Krait", device.getName());
    EXPECT_EQ("0.0.0", device.getHardwareVersionStr());
    EXPECT_EQ("4.0.0", device.getSoftwareVersionStr());
    EXPECT_EQ(kSerial, device.getSerialNumber());

    ptree settings;
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadSettings(settings));
    EXPECT_EQ("Krait", settings.get<std::string>("kfl.DeviceSettings.Device.Name"));
    EXPECT_EQ("Krait", settings.get<std::string>("kfl.DeviceHistory.Device.Name"));

    ASSERT_EQ(DEVICE_RESULT_OK, device.loadDiveLogs());
    const fs::path file = data.dir() / ("log-" + kSerial + "-2015-06-01T10_30_00-0.xml");
    ASSERT_TRUE(fs::exists(file));
    ptree stored;
    boost::property_tree::read_xml(file.string(), stored);
    EXPECT_EQ("Krait", stored.get<std::string>("Device.realname"));
    EXPECT_EQ("Kelvor Krait", stored.get<std::string>("Device.name"));
    EXPECT_EQ("0.0.0", stored.get<std::string>("Device.version.hardware"));
    const ptree entries = Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("Krait", entries.begin()->second.get<std::string>("device.realname"));
    EXPECT_EQ("0.0.0", entries.begin()->second.get<std::string>("device.version.hardware"));
}

// Two downloads at once on one computer: the second waits for the first, the device is read
// once and each dive is stored once.
TEST(AcwDownload, TwoDownloadsAtOnceReadTheComputerOnceAndStoreEachDiveOnce) {
    divetest::DiveDataFolder data;
    SimAcwDevice computer(10, 4, kSerialBytes);
    computer.setEeprom(81, AcwProfileBuilder::sysData());
    computer.setDiveProfiles({dive(30), dive(20), dive(10)});
    Rig rig(computer);
    DeviceInfoCache cache;
    ACWDevice device(rig.host, cache);
    device.start();

    rig.gate.close();
    auto first = std::async(std::launch::async, [&] { return device.loadDiveLogs(); });
    ASSERT_TRUE(waitFor([&] { return rig.gate.holding(); }));
    auto second = std::async(std::launch::async, [&] { return device.loadDiveLogs(); });
    // The second is under way (or waiting for the first) while the line is held.
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(100)));
    rig.gate.open();
    EXPECT_EQ(DEVICE_RESULT_OK, first.get());
    EXPECT_EQ(DEVICE_RESULT_OK, second.get());
    EXPECT_EQ(1u, computer.count(8));
    EXPECT_EQ((std::multiset<std::string>{startOf(10), startOf(20), startOf(30)}),
              storedStarts(kSerial));
    EXPECT_EQ(3u, device.profiles().size());
}
