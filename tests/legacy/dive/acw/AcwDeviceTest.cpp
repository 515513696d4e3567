// The ACW dive computers as the service meets them: found through the shipped catalogue's row
// on a pseudo-terminal, named by their model byte, their profiles read and stored.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Paths.h"
#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/device/library/ParleyInitialize.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/device/manager/DeviceMatcher.h"
#include "legacy/device/manager/DiscoveryRig.h"
#include "legacy/dive/acw/AcwClasses.h"
#include "legacy/dive/acw/AcwRig.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/ports/PortManager.h"
#include "legacy/parley/ports/SerialPortHost.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/protocols/CspHost.h"
#include "sim/legacy/AcwProfileBuilder.h"
#include "sim/legacy/SimAcwDevice.h"
#include "sim/legacy/SimSerialEndpoint.h"
#include "support/LogCapture.h"
#include "../../support/DiveClassesTestSupport.h"

using namespace discoverytest;
using acwtest::identity;
using acwtest::MemoryAcw;
using acwtest::TempWorkingDir;
using legacysim::AcwProfileBuilder;
using legacysim::Bytes;
using legacysim::SimAcwDevice;
using legacysim::SimSerialEndpoint;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

constexpr auto kCycle = std::chrono::milliseconds(100);
constexpr auto kLong = std::chrono::milliseconds(40000);
// The serial number is these bytes, each written as two decimal digits: 0x12 is 18, 0x34 is 52,
// then 05 and 09, which gives the text below.
const Bytes kSerialBytes = {0x12, 0x34, 0x05, 0x09};
const std::string kSerial = "18520509";

// The line's waits (700 ms a command in the ACW mode) pass at once.
Parley::SerialPort::Timing noSleep() {
    Parley::SerialPort::Timing timing;
    // Replaces the real sleep with a function that returns at once, so only the waiting is removed
    // and the order of the line's steps stays.
    timing.sleep = [](std::chrono::milliseconds) {};
    return timing;
}

// Prepares the shared managers for discovery: the device classes, a port host that lists the
// simulated adapters, and the one catalogue row to match. A test plugs in its lines and then calls
// startManager, so all of this is in place before the first search.
class AcwDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        divetest::registerDiveClasses();
        Parley::PortManager::appInstance()->addPortHost(
            std::make_shared<Parley::SerialPortHost>(adapters.lister(), noSleep()));
        DeviceMatcher::appInstance()->init(shippedRows({"Kelvor ACWDevice"}));
    }
    // Runs before the members below are destroyed, so the manager is reset while the adapters and
    // the reports still exist.
    void TearDown() override { DeviceManager::appInstance()->reset(); }

    SerialAdapters adapters;
    Reports reports;
};

// Points the data directory and the shared log library at a temporary folder. Create it before any
// device call that stores logs or writes ErrorLog.txt, and keep it alive while the files are read;
// otherwise those calls would work on the folder set by an earlier test.
class DataFolder {
public:
    DataFolder() {
        Vellum::setDataDirectory(mWork.dir());
        Vellum::LogLibrary::appInstance()->load(mWork.dir());
    }
    const fs::path& dir() const { return mWork.dir(); }

private:
    TempWorkingDir mWork;
};

// A dive at 2015-06-01T10:<minute>:00.
Bytes dive(std::uint8_t minute, std::uint8_t oxygen = 0) {
    // The minute tells the dives apart in file names and times. The oxygen value decides the
    // stored mode: 0 gives "Air" and 32 gives "EAN".
    AcwProfileBuilder::Head head;
    head.minute = minute;
    head.oxygen = oxygen;
    return AcwProfileBuilder::profile(head, {0x05, 0x05, 0x7C, 0xFB, 0xFB});
}

// Line options for the tests that open a device directly. Discovery takes them from the catalogue
// row, which these tests do not go through.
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
        // The host's stack is built by the base class, so the pause can be set to zero only here,
        // after that constructor has run.
        layer->setReplyPause(std::chrono::milliseconds(0));
    }
};

// The commands after the identity read, as (command, address) pairs.
std::vector<std::pair<int, int>> commands(const SimAcwDevice& computer) {
    std::vector<std::pair<int, int>> out;
    const std::vector<Bytes> requests = computer.requests();
    // Starts at 1 to leave out the identity read. Only command 5 has its address decoded, high
    // byte first: 5, 0, 81 becomes the pair 5, 81. Other commands get -1 in place of an address.
    for (std::size_t i = 1; i < requests.size(); ++i)
        out.emplace_back(requests[i][0],
                         requests[i][0] == 5 ? requests[i][1] << 8 | requests[i][2] : -1);
    return out;
}

}  // namespace

TEST_F(AcwDiscovery, TheModelByteNamesTheDevice) {
    struct Case {
        std::uint8_t model;
        const char* name;
        const char* friendly;
    };
    const Case cases[] = {{10, "Krait", "Kelvor Krait"}, {3, "Hornet", "Kelvor HORNET 2"}};
    // Devices and lines live on the heap, so growing the vectors does not move a computer whose
    // line is already made. The lines are declared last and therefore destroyed first, before the
    // computers they serve.
    std::vector<std::unique_ptr<SimAcwDevice>> computers;
    std::vector<std::unique_ptr<SimSerialEndpoint>> lines;
    for (const Case& c : cases) {
        computers.push_back(
            std::make_unique<SimAcwDevice>(c.model, 4, Bytes{0x12, 0x34, 0x05, c.model}));
        lines.push_back(std::make_unique<SimSerialEndpoint>(*computers.back()));
        ASSERT_FALSE(lines.back()->slavePath().empty());
        adapters.plug(lines.back()->slavePath());
    }
    startManager(reports, kCycle);
    ASSERT_TRUE(waitFor([&] { return reports.count(true) == 2; }, kLong));
    for (const Case& c : cases) {
        std::shared_ptr<EndDevice> device;
        // The order in which the two devices are reported is not fixed, so each is looked up by
        // its friendly name.
        for (const auto& event : reports.events)
            if (event.device && event.device->getFriendlyName() == c.friendly)
                device = event.device;
        ASSERT_TRUE(device) << c.friendly;
        auto* acw = dynamic_cast<ACWDevice*>(device.get());
        ASSERT_TRUE(acw);
        EXPECT_EQ(c.name, device->getName());
        EXPECT_EQ("ACWDevice", device->getClassName());
        EXPECT_EQ("0.0.0", device->getHardwareVersionStr());
        EXPECT_EQ("4.0.0", device->getSoftwareVersionStr());
        // The model byte becomes the last two digits, with a leading zero below ten: 10 gives
        // 18520510 and 3 gives 18520503.
        EXPECT_EQ(std::string("185205") + (c.model < 10 ? "0" : "") + std::to_string(c.model),
                  device->getSerialNumber());
        // The two serial getters differ: getSerialNumber above returns the digits read from the
        // device, while this one returns a fixed mask.
        EXPECT_EQ("xxxxxxxx", acw->GetDeviceSerialNumber());
    }
}

TEST_F(AcwDiscovery, AnUnknownModelByteIsNoDevice) {
    SimAcwDevice computer(7, 4, kSerialBytes);
    SimSerialEndpoint line(computer);
    adapters.plug(line.slavePath());
    startManager(reports, kCycle);
    // Asked more than once, and never reported.
    ASSERT_TRUE(waitFor([&] { return computer.count(5) >= 2; }, kLong));
    // This check means something only after the wait. A second read shows that the first answer
    // has been dealt with without a report; checked right after the start, the count would be zero
    // for any device.
    EXPECT_EQ(0u, reports.count(true));
}

TEST(AcwDevice, OnlyAnAcwHostMakesOne) {
    LogCapture log;
    DeviceInfoCache cache;
    // A host of another protocol and a null host are both refused with an empty pointer and one
    // logged error each, hence the count of two below.
    EXPECT_FALSE(ACWDevice::create(std::make_shared<Parley::CspHost>(), cache));
    EXPECT_FALSE(ACWDevice::create(nullptr));
    EXPECT_EQ(2u, LogCapture::count(LOG_LEVEL_ERROR,
                                    "ACWDevice::create: Invalid protocol, expected AcwHost"));
}

TEST(AcwDevice, IdentityFromTheCache) {
    struct Case {
        std::uint8_t model;
        const char* name;
        const char* friendly;
    };
    // Model 7 is unknown. Discovery reports no device for it, yet constructing one directly works
    // and falls back to general names.
    const Case cases[] = {{7, "ACW", "unknown device"},
                          {1, "Mantis", "Kelvor WARDEN"},
                          {22, "Plink", "Kelvor PLINK"}};
    for (const Case& c : cases) {
        DeviceInfoCache cache;
        cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>(identity(c.model));
        cache.valid = true;
        // The host is null on purpose: with a valid cache, start takes the identity from there and
        // needs no line.
        ACWDevice device(std::shared_ptr<Parley::AcwHost>(), cache);
        device.start();
        EXPECT_EQ(c.name, device.getName());
        EXPECT_EQ(c.friendly, device.getFriendlyName());
        EXPECT_EQ("0.0.0", device.getHardwareVersionStr());
        EXPECT_EQ("ACWDevice", device.getDeviceFamily());
        EXPECT_EQ(8192u, device.getEepromSize());
        EXPECT_EQ(32768u, device.getRamSize());
        EXPECT_EQ(Parley::PROTOCOL_TYPE_ACW, device.getProtocol());
        EXPECT_EQ("xxxxxxxx", device.GetDeviceSerialNumber());
        EXPECT_STREQ("ACW", device.GetDeviceConfig()->name);
        EXPECT_EQ(8192u, device.GetDeviceConfig()->memorySize);
    }
    // The identity given by the caller: no serial text.
    MemoryAcw given;
    EXPECT_EQ("", given.GetDeviceSerialNumber());
    given.SetVersion(1, 2, 3);
    given.GetMemoryPointer()[5] = 0x42;
    MemoryAcw copy;
    // Assignment carries over the version and the memory contents, so the copy answers like the
    // original without reading a device.
    copy = given;
    EXPECT_EQ("1.2.3", copy.GetDeviceVersion());
    EXPECT_EQ(0x42, copy.GetMemoryPointer()[5]);
}

TEST(AcwDevice, LoadDiveLogsReadsStoresAndKeepsTheProfiles) {
    DataFolder data;
    SimAcwDevice computer(10, 4, kSerialBytes);
    // The system data at address 81 must be present, because the profiles are read only after it.
    computer.setEeprom(81, AcwProfileBuilder::sysData());
    // Newest first, as the device keeps them.
    computer.setDiveProfiles({dive(30, 32), dive(20), dive(10)});
    Rig rig(computer);
    DeviceInfoCache cache;
    ACWDevice device(rig.host, cache);
    device.start();
    std::vector<float> progress;
    device.setProgressCB(
        [&progress](void*, Task::DeviceTask* task, float p) {
            // Calls that name a task report that task's own progress. Only those without one
            // belong to the whole download, and only these are compared below.
            if (!task) progress.push_back(p);
        },
        nullptr);

    ASSERT_EQ(DEVICE_RESULT_OK, device.loadDiveLogs());
    // One read of the system data, one command 8, then a command 9 three times for the three
    // profiles. Any further entry would mean additional traffic on a slow line.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 81}, {8, -1}, {9, -1}, {9, -1}, {9, -1}}),
              commands(computer));
    // The progress steps back once, from 0.02 to 0.01, when the profiles begin, and 1.0 comes
    // twice. A display must not rely on strictly rising values.
    EXPECT_EQ((std::vector<float>{0.02f, 0.01f, 0.02f, 0.03f, 1.0f, 1.0f}), progress);

    ASSERT_EQ(3u, device.profiles().size());
    // In memory the profiles are oldest first, the reverse of the order in which the device sends
    // them.
    const int minutes[] = {10, 20, 30};
    for (unsigned n = 0; n < 3; ++n) {
        Kelvor::DiveTime time;
        ASSERT_TRUE(device.getProfileTime(time, n));
        EXPECT_EQ(minutes[n], time.minute);
        ACWDevice::ProfileInfo info;
        ASSERT_TRUE(device.getProfileInfo(info, n));
        EXPECT_EQ(1, info.diveNumber);
        // getProfile hands out the object held by the list, not a copy, so the pointer depends on
        // the device keeping that profile.
        EXPECT_EQ(device.profiles()[n].get(), device.getProfile(n));
    }
    // Stored newest first, numbered in that order.
    for (unsigned k = 0; k < 3; ++k) {
        // The number at the end counts from the newest dive, so k = 0 belongs to minute 30 and the
        // name ends in "10_30_00-0.xml". The colons of the time are replaced by underscores.
        const std::string name = "log-" + kSerial + "-2015-06-01T10_" +
                                 std::to_string(minutes[2 - k]) + "_00-" + std::to_string(k) +
                                 ".xml";
        ASSERT_TRUE(fs::exists(data.dir() / name)) << name;
        ptree stored;
        boost::property_tree::read_xml((data.dir() / name).string(), stored);
        // Only the newest dive was built with 32 for oxygen, so only file 0 says "EAN".
        EXPECT_EQ(k == 0 ? "EAN" : "Air", stored.get<std::string>("header.Diving.DiveMode"));
        EXPECT_EQ(kSerial, stored.get<std::string>("Device.serial"));
        EXPECT_EQ("Kelvor Krait", stored.get<std::string>("Device.name"));
        EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasLog(
            kSerial, stored.get<std::string>("header.DateTime")));
    }
    const ptree entries = Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial);
    EXPECT_EQ(3u, entries.size());
    EXPECT_EQ("dive", entries.begin()->second.get<std::string>("LogType"));

    // A second call asks the device nothing, stores nothing and saves the index.
    fs::remove(data.dir() / "library.xml");
    const std::size_t asked = computer.requests().size();
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadDiveLogs());
    EXPECT_EQ(asked, computer.requests().size());
    EXPECT_EQ(3u, Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial).size());
    EXPECT_TRUE(fs::exists(data.dir() / "library.xml"));

    // With three profiles, index 3 is just past the end. The getters return null and false instead
    // of throwing, and the failed check leaves its text in the data folder's ErrorLog.txt.
    EXPECT_EQ(nullptr, device.getProfile(3));
    Kelvor::DiveTime time;
    EXPECT_FALSE(device.getProfileTime(time, 3));
    EXPECT_NE(std::string::npos, acwtest::readText(data.dir() / "ErrorLog.txt")
                                     .find("VERIFY(profileNumber < m_profiles.size()) failed"));
}

TEST(AcwDevice, ADeviceWithoutProfilesStoresNothingAndSavesTheIndex) {
    DataFolder data;
    MemoryAcw device(10);
    device.set(81, AcwProfileBuilder::sysData());
    std::vector<float> progress;
    device.setProgressCB([&progress](void*, Task::DeviceTask*, float p) { progress.push_back(p); },
                         nullptr);
    // Having no profiles is a success, not an error, and the progress still runs to 1.0.
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadDiveLogs());
    EXPECT_EQ((std::vector<float>{0.02f, 1.0f}), progress);
    EXPECT_TRUE(device.profiles().empty());
    EXPECT_TRUE(fs::exists(data.dir() / "library.xml"));
}

TEST(AcwDevice, WithoutSystemDataNothingIsReadAndTheNextCallTriesAgain) {
    DataFolder data;
    MemoryAcw device(10);
    device.set(81, AcwProfileBuilder::sysData());
    device.wire = {AcwProfileBuilder::newestFirst(dive(10))};
    // Makes the first read fail, which is the one for the system data. The value is not changed
    // again, and the second call succeeds, so a single read is affected.
    device.failAt = 0;
    ptree tree;
    // The failure shows as a count of 0 with an untouched tree, the same count as for an empty
    // device; only the error log tells the two apart. The 0 is not remembered, so the next call
    // reads again.
    EXPECT_EQ(0u, device.getProfileCount(tree));
    EXPECT_TRUE(tree.empty());
    EXPECT_NE(
        std::string::npos,
        acwtest::readText(data.dir() / "ErrorLog.txt").find("VERIFY(readSysData(sysData)) failed"));
    EXPECT_EQ(1u, device.getProfileCount(tree));
    EXPECT_EQ(1u, tree.count("log"));
}

TEST(AcwDevice, AFailedLogWriteSavesTheIndexOfTheLogsBeforeIt) {
    DataFolder data;
    MemoryAcw device(10);
    device.set(81, AcwProfileBuilder::sysData());
    // The dive at minute 30 comes first and is stored as number 0; the one at minute 20 becomes
    // number 1, whose file name is blocked below.
    device.wire = {AcwProfileBuilder::newestFirst(dive(30)),
                   AcwProfileBuilder::newestFirst(dive(20))};
    // The second file's place is taken by a folder.
    fs::create_directories(data.dir() / ("log-" + kSerial + "-2015-06-01T10_20_00-1.xml"));
    // The write error reaches the caller as an exception. The index has to be saved on the way
    // out, or the log already stored would have a file but no entry.
    EXPECT_THROW(device.loadDiveLogs(), boost::property_tree::xml_parser_error);
    EXPECT_TRUE(fs::exists(data.dir() / ("log-" + kSerial + "-2015-06-01T10_30_00-0.xml")));
    ptree saved;
    boost::property_tree::read_xml((data.dir() / "library.xml").string(), saved);
    // The library is loaded again from the folder, so the answers below reflect the saved index:
    // it knows the first dive and not the one whose write failed.
    Vellum::LogLibrary::appInstance()->load(data.dir());
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasLog(kSerial, "2015-06-01T10:30:00"));
    EXPECT_FALSE(Vellum::LogLibrary::appInstance()->hasLog(kSerial, "2015-06-01T10:20:00"));
}

TEST(AcwDevice, SettingsAndHistoryOverTheLine) {
    SimAcwDevice computer(10, 4, kSerialBytes);
    Bytes personal = {'A', 'n', 'n'};
    // The field is 30 bytes long and filled up with 0xFF, which ends the text: "Ann" is read back
    // without the filling.
    personal.resize(30, 0xFF);
    computer.setEeprom(44, personal);
    computer.setEeprom(83, {20});
    // The last two of these six bytes are the number of logs, high byte first: 0x002A is 42.
    computer.setEeprom(30, {0x05, 0x00, 0x01, 0x2C, 0x00, 0x2A});
    Rig rig(computer);
    DeviceInfoCache cache;
    ACWDevice device(rig.host, cache);
    device.start();

    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadSettings(tree));
    // The reads in parts of at most 27 bytes: 30 at 44, 1 at 83, 6 at 30, 4 at 92.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 44}, {5, 71}, {5, 83}, {5, 30}, {5, 92}}),
              commands(computer));
    EXPECT_EQ("Ann", tree.get<std::string>("kfl.DeviceSettings.PersonalInfo"));
    EXPECT_EQ("Krait", tree.get<std::string>("kfl.DeviceSettings.Device.Name"));
    EXPECT_EQ(42, tree.get<int>("kfl.DeviceHistory.Histories.History.Logs"));

    // This count includes the identity read, which commands() leaves out. The first new command is
    // therefore found at before - 1 in its list.
    const std::size_t before = computer.requests().size();
    // 35 characters for a field of 30 bytes: the text is cut after "t" and must not run on into
    // the bytes behind the field.
    tree.put("kfl.DeviceSettings.PersonalInfo", "0123456789abcdefghijklmnopqrstuvwxy");
    tree.put("kfl.DeviceSettings.Customizations.Mode.RecordingInterval", 10);
    ASSERT_EQ(DEVICE_RESULT_OK, device.saveSettings(tree));
    // Runs on the same device right after the save. Command 7 appears once, ahead of the first
    // write, and is not sent again for this call.
    ASSERT_EQ(DEVICE_RESULT_OK, device.resetHistory());
    const std::vector<std::pair<int, int>> all = commands(computer);
    const std::vector<std::pair<int, int>> written(all.begin() + (before - 1), all.end());
    EXPECT_EQ(
        (std::vector<std::pair<int, int>>{{7, -1}, {6, -1}, {6, -1}, {6, -1}, {6, -1}, {6, -1}}),
        written);
    const std::string first30 = "0123456789abcdefghijklmnopqrst";
    EXPECT_EQ(Bytes(first30.begin(), first30.end()), computer.eeprom(44, 30));
    EXPECT_EQ(Bytes{10}, computer.eeprom(83, 1));
    // Resetting the history writes zeros over the same two areas that loadSettings read it from,
    // six bytes at 30 and four at 92. The settings saved just before stay as they are.
    EXPECT_EQ(Bytes(6, 0), computer.eeprom(30, 6));
    EXPECT_EQ(Bytes(4, 0), computer.eeprom(92, 4));
}
