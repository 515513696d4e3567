// KDX/DiveLogs on dive computers behind simulated lines: the device is reserved for the
// download, so a second request meanwhile is refused as busy, and a failed read is no success.
#include "resources/legacy/DiveLogs.h"

#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/dive/acw/AcwRig.h"
#include "legacy/dive/base/DiveTestSupport.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/service/ConnectedDevice.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "resources/data/ConnectedDataServer.h"
#include "sim/legacy/AcwProfileBuilder.h"
#include "sim/legacy/SimAcwDevice.h"
#include "sim/legacy/SimCspDevice.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace KDX {
namespace {

using legacysim::AcwProfileBuilder;
using legacysim::Bytes;
using Vellum::MobileService::ConnectedDevice;
using Vellum::MobileService::KelvorDeviceServiceImplementation;

// Both serials serve as key in the fake service, in the request bodies and in the log library, so
// a computer must report the same text its test connects it under.
const std::string kCspSerial = "2468";
// The four bytes 0x12 0x34 0x05 0x09 given to the simulated ACW computer below, each as two
// decimal digits: 18, 52, 05, 09.
const std::string kAcwSerial = "18520509";

// Stands in for the real service by overriding its device lookup with a plain map, so a test
// decides which driver answers for a serial.
class FakeService : public KelvorDeviceServiceImplementation {
public:
    // An unknown serial gives a null pointer rather than an empty device, so the caller can tell
    // the two apart.
    std::shared_ptr<ConnectedDevice> getConnectedDevice(const std::string& serial) const override {
        const auto found = mDevices.find(serial);
        return found == mDevices.end() ? nullptr : found->second;
    }
    // Adding under a serial that is already there replaces the earlier device.
    void add(const std::string& serial, std::shared_ptr<EndDevice> device) {
        auto connected = std::make_shared<ConnectedDevice>(nullptr);
        connected->setDevice(std::move(device));
        mDevices[serial] = connected;
    }
    std::map<std::string, std::shared_ptr<ConnectedDevice>> mDevices;
};

// A CSP dive computer of the test model with its serial.
class CspComputer : public divetest::TestDiveModel {
public:
    using TestDiveModel::TestDiveModel;
    std::string getSerialNumber() override { return kCspSerial; }
    // Passes straight on to the model's loadDevice, so the result of reading the memory becomes
    // the result of the dive-log load.
    DeviceResult loadDiveLogs() override { return loadDevice(); }
};

// The same reading its memory from an image in memory.
class ImageComputer : public CspComputer {
public:
    explicit ImageComputer(Bytes image) : mImage(std::move(image)) {}
    // Addresses count from the start of the image, so address + length must stay within its size.
    // With the memory at hand no host or line is needed.
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override {
        std::copy_n(mImage.begin() + address, length, buffer);
        return DEVICE_RESULT_OK;
    }

private:
    Bytes mImage;
};

// Each write on the line waits, so the rig's gate can hold a download in the middle.
boost::property_tree::ptree lineRow(const char* rate, const char* duplex, const char* parity) {
    // The two tests differ in rate, duplex and parity: "9600", "duplex", "n" for CSP and "2400",
    // "ACW", "odd" for ACW. The rest is the same for both.
    boost::property_tree::ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", rate);
    options.put("parity", parity);
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", duplex);
    return options;
}

// Dives differ in their start minute alone, which is how the tests tell them apart: acwDive(30) is
// stored as 2015-06-01T10:30:00, with date and hour left at the head's defaults.
Bytes acwDive(std::uint8_t minute) {
    AcwProfileBuilder::Head head;
    head.minute = minute;
    return AcwProfileBuilder::profile(head, {0x05, 0x05, 0x7C, 0xFB, 0xFB});
}

// A multiset keeps equal entries, so a dive stored twice shows up as a difference, and it sorts
// them, so the order of reading does not matter. An entry without LogTime counts as "" and breaks
// the comparison too.
std::multiset<std::string> storedStarts(const std::string& serial) {
    std::multiset<std::string> out;
    for (const auto& entry : Vellum::LogLibrary::appInstance()->getDeviceLogs(serial))
        out.insert(entry.second.get<std::string>("LogTime", ""));
    return out;
}

class DiveLogsServer : public test::ConnectedDataServer {
public:
    using ConnectedDataServer::ConnectedDataServer;

protected:
    // Adds nothing here, because the node under test needs the fixture's fake service and is added
    // in SetUp instead.
    void addNodes(const std::shared_ptr<Node>&) override {}
};

class DiveLogsReservationTest : public test::ConnectedDataServerTest<DiveLogsServer> {
protected:
    // The log library is one instance shared by the process, so it is pointed at this fixture's
    // directory before any download can store a dive in it.
    void SetUp() override {
        startServer("kdx-dive-logs-", 4);
        Vellum::setDataDirectory(mDir / "data");
        Vellum::LogLibrary::appInstance()->load(mDir / "data");
        ASSERT_TRUE(server->addResource(std::make_shared<DiveLogs>(nullptr, mService),
                                        Vellum::getApiRoot()));
    }
    // The driver goes into the fake service before the POST, so it can be found as soon as the
    // server knows the device. A failed ASSERT leaves just this helper, which is why callers wrap
    // it in ASSERT_NO_FATAL_FAILURE.
    void connect(const std::string& serial, std::shared_ptr<EndDevice> device) {
        mService->add(serial, std::move(device));
        const auto added = request(POST, "kelvor://KDX/ConnectedDevices",
                                   R"({"Serial":")" + serial +
                                       R"(","Connection":{"Type":"Legacy"},"DeviceInfo":{"Name":"D"}})");
        ASSERT_EQ(added.status, CREATED);
    }
    // Blocks until the answer is there, so a download that is to be held on the line has to run on
    // a thread of its own.
    test::ConnectedAnswer download(const std::string& serial) {
        return request(GET, "kelvor://KDX/DiveLogs", R"({"Serial":")" + serial + R"("})");
    }
    // Two requests while the line holds the first: the second is refused as busy; once the
    // line goes on, the first succeeds.
    template <typename Rig>
    void expectTheSecondBusy(Rig& rig, const std::string& serial) {
        // Closed before the first request starts; otherwise that download could run through before
        // the second one is sent.
        rig.gate.close();
        // The async policy forces a thread. Under the default policy the call might be deferred
        // until get(), and the gate would have nothing to hold.
        auto first = std::async(std::launch::async, [&] { return download(serial); });
        // Waiting until the gate holds a write proves that the first download is already at the
        // device. Without it the second request could arrive first and take the reservation
        // itself.
        ASSERT_TRUE(testsupport::waitFor([&] { return rig.gate.holding(); }));
        const auto second = download(serial);
        EXPECT_EQ(second.status, CONFLICT);
        EXPECT_EQ(second.reason, "Device is busy");
        // Opened after the second answer has been checked and before get(), which would otherwise
        // wait for a download that cannot go on.
        rig.gate.open();
        const auto answer = first.get();
        EXPECT_EQ(answer.status, OK) << answer.reason;
    }

    std::shared_ptr<FakeService> mService = std::make_shared<FakeService>();
};

TEST_F(DiveLogsReservationTest, ASecondDownloadOfACspComputerWhileOneRunsIsBusy) {
    divetest::DiveImageBuilder builder;
    // Minutes 1 to 3 give the starts 09:01, 09:02 and 09:03 expected below.
    for (std::uint8_t m = 1; m <= 3; ++m) builder.addLog(divetest::dive(m));
    legacysim::SimCspDevice computer;
    computer.setEeprom(0, builder.image());
    devicetest::SerialDeviceRig<Parley::CspHost, Parley::CspProtocol> rig(
        computer, lineRow("9600", "duplex", "n"));
    ASSERT_TRUE(rig.configured);
    ASSERT_NO_FATAL_FAILURE(connect(kCspSerial, std::make_shared<CspComputer>(rig.host)));

    ASSERT_NO_FATAL_FAILURE(expectTheSecondBusy(rig, kCspSerial));
    // Each dive is there exactly once, so the refused request neither disturbed the running
    // download nor stored anything itself.
    const std::multiset<std::string> dives = {"2024-05-17T09:01:00", "2024-05-17T09:02:00",
                                              "2024-05-17T09:03:00"};
    EXPECT_EQ(dives, storedStarts(kCspSerial));
    // Free again: the next download answers, and stores nothing twice.
    EXPECT_EQ(download(kCspSerial).status, OK);
    EXPECT_EQ(dives, storedStarts(kCspSerial));
}

TEST_F(DiveLogsReservationTest, ASecondDownloadOfAnAcwComputerWhileOneRunsIsBusy) {
    legacysim::SimAcwDevice computer(10, 4, {0x12, 0x34, 0x05, 0x09});
    computer.setEeprom(81, AcwProfileBuilder::sysData());
    // Given newest first, 10:30 down to 10:10; the expected set below is in ascending order
    // because the multiset sorts.
    computer.setDiveProfiles({acwDive(30), acwDive(20), acwDive(10)});
    devicetest::SerialDeviceRig<Parley::AcwHost, Parley::AcwProtocol> rig(
        computer, lineRow("2400", "ACW", "odd"));
    rig.layer->setReplyPause(std::chrono::milliseconds(0));
    ASSERT_TRUE(rig.configured);
    DeviceInfoCache cache;
    auto device = std::make_shared<ACWDevice>(rig.host, cache);
    device->start();
    ASSERT_NO_FATAL_FAILURE(connect(kAcwSerial, device));

    ASSERT_NO_FATAL_FAILURE(expectTheSecondBusy(rig, kAcwSerial));
    const std::multiset<std::string> dives = {"2015-06-01T10:10:00", "2015-06-01T10:20:00",
                                              "2015-06-01T10:30:00"};
    EXPECT_EQ(dives, storedStarts(kAcwSerial));
    // The count under 8 stands at one after two requests, so the refused one did not repeat it on
    // the computer.
    EXPECT_EQ(1u, computer.count(8));
}

// A computer whose dives cannot all be read does not answer 200.
TEST_F(DiveLogsReservationTest, AFailedReadIsNoSuccess) {
    // Created before the failing downloads, so that their log lines are captured.
    testsupport::LogCapture log;
    // An ACW computer that times out on the second of three profiles: the first is stored,
    // and the next download stores the rest.
    auto acw = std::make_shared<acwtest::MemoryAcw>(10);
    acw->set(81, AcwProfileBuilder::sysData());
    acw->wire = {AcwProfileBuilder::newestFirst(acwDive(30)),
                 AcwProfileBuilder::newestFirst(acwDive(20)),
                 AcwProfileBuilder::newestFirst(acwDive(10))};
    // The profiles are read newest first, so failing at the second leaves the 10:30 dive stored
    // and 10:20 and 10:10 still to come.
    acw->failAt = 2;
    ASSERT_NO_FATAL_FAILURE(connect(kAcwSerial, acw));
    auto answer = download(kAcwSerial);
    EXPECT_EQ(answer.status, INTERNAL_SERVER_ERROR);
    EXPECT_EQ(answer.reason, "Error loading dive logs");
    EXPECT_EQ(std::multiset<std::string>{"2015-06-01T10:30:00"}, storedStarts(kAcwSerial));
    // Switches the failure off; -1 matches no profile.
    acw->failAt = -1;
    EXPECT_EQ(download(kAcwSerial).status, OK);
    // Three and not four: the repeated download did not store the 10:30 dive again.
    EXPECT_EQ(3u, storedStarts(kAcwSerial).size());

    // A CSP computer whose log area header fails its check.
    divetest::DiveImageBuilder builder;
    builder.addLog(divetest::dive(1));
    // Gives the image a check value that the driver does not accept, so the load ends with
    // DEVICE_RESULT_NOT_VALID_DATA before any dive is stored.
    builder.usePlainByteSum();
    ASSERT_NO_FATAL_FAILURE(connect(kCspSerial, std::make_shared<ImageComputer>(builder.image())));
    answer = download(kCspSerial);
    EXPECT_EQ(answer.status, INTERNAL_SERVER_ERROR);
    // The result code is looked for in the log, since the answer of the failed load above carries
    // just the general text.
    EXPECT_TRUE(testsupport::LogCapture::has(
        LOG_LEVEL_ERROR, "Error loading dive logs: DEVICE_RESULT_NOT_VALID_DATA"));
    EXPECT_TRUE(storedStarts(kCspSerial).empty());
}

}  // namespace
}  // namespace KDX
