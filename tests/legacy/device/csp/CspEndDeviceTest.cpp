/*
 * Drives the CSP device class through a real serial port, protocol layer and host against a
 * simulated dive computer on a pseudo-terminal. A test loads the simulator's memory and settings,
 * builds a Rig on it, then a device on the rig's host, and compares both what the device returns
 * and what the simulator received. A device built with an empty cache queries the computer in its
 * constructor and fills the cache, one built with a valid cache takes its identity from there, and
 * one built with false asks nothing until told to. Request ids are the simulator's: 15 is the
 * identity query and 5 an EEPROM read.
 */
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/device/csp/CspEndDevice.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "sim/legacy/SimCspDevice.h"
#include "support/WaitFor.h"

using boost::property_tree::ptree;
using legacysim::Bytes;
using legacysim::SimCspDevice;
using testsupport::waitFor;

namespace {

// A dive computer driver as the drivers derive it: the base with its family.
class TestCspDevice : public CspEndDevice {
public:
    using CspEndDevice::CspEndDevice;
    std::string getDeviceFamily() override { return "test"; }
    // Keeps nothing of its own to copy.
    TestCspDevice& operator=(const CspEndDevice&) override { return *this; }
    // Opens the protected mInfo, so that a test can look at the raw bytes of the name.
    const NspExtendedDeviceInfo& identity() const { return mInfo; }
};

// The rig puts these options on the port after opening it and before configuring it. Only the rate
// and the duplex mode differ between tests.
ptree row(const char* rate, const char* duplex) {
    ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", rate);
    options.put("parity", "n");
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", duplex);
    return options;
}

// Each test declares its computer before the rig, so the simulator outlives the port and endpoint
// built on it. The clock goes on to the host, where the timeout test moves it by hand.
struct Rig : devicetest::SerialDeviceRig<Parley::CspHost, Parley::CspProtocol> {
    explicit Rig(SimCspDevice& device, const char* rate = "115200", const char* duplex = "duplex",
                 Timer::Clock clock = {})
        : SerialDeviceRig(device, row(rate, duplex), std::move(clock)) {}
};

// The data bytes of the requests with one id.
std::vector<Bytes> sent(const SimCspDevice& device, std::uint8_t id) {
    // Requests stay in the order they arrived, which the chunk test relies on when it drops the
    // first one.
    std::vector<Bytes> out;
    for (const auto& request : device.requests())
        if (request.id == id) out.push_back(request.data);
    return out;
}

// A serial is four bytes, each written as two decimal digits, with leading zeros dropped from the
// whole: 0x12 0x34 0x05 0x09 gives 18, 52, 05, 09 and so 18520509, while 0 0 0 7 gives 7. Four
// zero bytes still leave one 0.
TEST(CspEndDevice, IdentifiesTheComputerAndReadsItsSerialFromEeprom) {
    struct Case {
        std::uint8_t model;
        const char* name;
        std::uint32_t offset;
        Bytes serial;
        const char* expected;
        std::uint32_t maxDataSize;
    };
    const Case cases[] = {
        {14, "Q24", 35, {0x12, 0x34, 0x05, 0x09}, "18520509", 120},
        {27, "Q24z", 36, {0, 0, 0, 7}, "7", 240},
        {31, "PlinkVantaRental", 36, {0, 0, 0, 0}, "0", 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimCspDevice computer(c.model, 2, 5, 17);
        // The filler covers the whole identity block and has to go in before the serial, which it
        // would overwrite. A read at the wrong offset, say 35 instead of 36, then picks up 0xEE
        // and fails the comparison.
        computer.setEeprom(0, Bytes(48, 0xEE));
        computer.setEeprom(c.offset, c.serial);
        Rig rig(computer);
        ASSERT_TRUE(rig.configured);
        DeviceInfoCache cache;
        TestCspDevice device(rig.host, cache);
        ASSERT_TRUE(device.isValid());
        EXPECT_EQ(c.name, device.getName());
        EXPECT_EQ(c.expected, device.getSerialNumber());
        EXPECT_EQ(c.maxDataSize, device.getMaxDataSize());
        // Building the device gives the host its timeout of 4000 ms, the limit the timeout test
        // counts to.
        EXPECT_EQ(4000u, rig.host->getDeviceTimeout());
        ASSERT_TRUE(cache.valid);
        EXPECT_EQ(c.name, cache.deviceInfo->nameStr());
        // One query, then the 48-byte identity block from address 0.
        EXPECT_EQ(1u, computer.count(15));
        // The payload is the address, high byte first, then the count.
        EXPECT_EQ((std::vector<Bytes>{{0, 0, 48}}), sent(computer, 5));
        ptree tree;
        ASSERT_TRUE(device.createMatchTree(tree));
        EXPECT_EQ(c.name, tree.get<std::string>("device"));
        EXPECT_EQ(c.expected, tree.get<std::string>("serial"));
        EXPECT_EQ("2.5.17", tree.get<std::string>("swVersion"));
        // Still one query: a device that is already valid makes the match tree from what it holds.
        EXPECT_EQ(1u, computer.count(15));
    }
}

// With no answer to the query there is no model to read a serial for, so no EEPROM request
// follows, and the cache stays invalid.
TEST(CspEndDevice, ASilentComputerIsAskedOnceAndStaysUnknown) {
    SimCspDevice computer;
    computer.setSilent(true);
    Rig rig(computer);
    DeviceInfoCache cache;
    TestCspDevice device(rig.host, cache);
    EXPECT_FALSE(device.isValid());
    EXPECT_FALSE(cache.valid);
    EXPECT_EQ(1u, computer.count(15));
    EXPECT_EQ(0u, computer.count(5));
}

// The serial must come from the device: a failed EEPROM read fails the query instead of
// making a serial of bytes never read, and the next try succeeds.
class EepromFailsOnce : public TestCspDevice {
public:
    using TestCspDevice::TestCspDevice;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override {
        // The counter is compared before it drops: the first call sees 1 and fails without sending
        // anything, the second sees 0 and goes through, and later calls see negative values.
        if (failures-- > 0) return DEVICE_RESULT_ERROR_TIMEOUT;
        return TestCspDevice::readEeprom(address, buffer, length);
    }
    int failures = 1;
};

TEST(CspEndDevice, AFailedSerialReadFailsTheQuery) {
    SimCspDevice computer(27, 1, 0, 0);
    computer.setEeprom(36, {0x20, 0x19, 0x04, 0x01});
    Rig rig(computer);
    // The false form is needed here: a query made in the base constructor could not reach the
    // readEeprom override, since virtual calls there do not go to the derived class.
    EepromFailsOnce device(rig.host, false);
    EXPECT_FALSE(device.queryDevice());
    EXPECT_FALSE(device.isValid());
    EXPECT_EQ("0", device.getSerialNumber());
    ptree tree;
    EXPECT_TRUE(device.createMatchTree(tree));  // asks again, and now the serial reads
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ("32250401", device.getSerialNumber());
    // The second try repeats the identity query as well, not just the EEPROM read that failed.
    EXPECT_EQ(2u, computer.count(15));
}

TEST(CspEndDevice, TheCacheFormAsksNothing) {
    SimCspDevice computer;
    Rig rig(computer);
    DeviceInfoCache cache;
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>();
    // Only the four characters are copied, so the end of the name comes from the zeros a new info
    // starts with.
    std::memcpy(cache.deviceInfo->name, "Q23n", 4);
    std::memcpy(cache.deviceInfo->serial, "00001234", 8);
    // 300 does not fit in a byte; a patch number cut to 8 bits would come back as 44.
    cache.deviceInfo->swVersion = NspVersion(1, 2, 300);
    cache.deviceInfo->maxDataSize = 240;
    TestCspDevice device(rig.host, cache);
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ(240u, device.getMaxDataSize());
    ptree tree;
    ASSERT_TRUE(device.createMatchTree(tree));
    EXPECT_EQ("Q23n", tree.get<std::string>("device"));
    EXPECT_EQ("1234", tree.get<std::string>("serial"));
    EXPECT_EQ("1.2.300", tree.get<std::string>("swVersion"));
    // The hardware version was not put in the cache, and it reads as zeros instead of causing a
    // query.
    EXPECT_EQ("0.0.0", tree.get<std::string>("hwVersion"));
    int major = 0, minor = 0, patch = 0;
    EXPECT_TRUE(device.getSoftwareVersion(&major, &minor, &patch));
    EXPECT_EQ(300, patch);
    EXPECT_TRUE(computer.requests().empty());
}

TEST(CspEndDevice, TheClockIsSetOnlyOnModelsThatHaveOne) {
    const boost::gregorian::date date(2024, 3, 9);
    const boost::posix_time::time_duration time(13, 45, 7);
    struct Case {
        std::uint8_t model;
        DeviceResult result;
    };
    for (const Case& c : {Case{14, DEVICE_RESULT_NOT_SUPPORTED}, Case{31, DEVICE_RESULT_OK},
                          Case{28, DEVICE_RESULT_OK}, Case{18, DEVICE_RESULT_NOT_SUPPORTED}}) {
        SCOPED_TRACE(int(c.model));
        SimCspDevice computer(c.model, 1, 0, 0);
        Rig rig(computer);
        DeviceInfoCache cache;
        TestCspDevice device(rig.host, cache);
        ASSERT_TRUE(device.isValid());
        // A default ptime is not_a_date_time, so the seven bytes expected below can only come from
        // the first argument.
        EXPECT_EQ(c.result, device.setDateAndTime(boost::posix_time::ptime(date, time),
                                                  boost::posix_time::ptime()));
        // On success the year goes out high byte first, 0x07E8 being 2024, then month, day, hour,
        // minute and second. On the other models the refusal must come before anything is sent.
        if (c.result == DEVICE_RESULT_OK)
            EXPECT_EQ((Bytes{0x07, 0xE8, 3, 9, 13, 45, 7}), computer.clock());
        else
            EXPECT_EQ(0u, computer.count(16));
    }
}

// Model 18 takes the value 15 followed by three zero bytes, models 25 and 27 the single byte. An
// empty list means that no request with id 64 may leave at all.
TEST(CspEndDevice, TheFreeDiveHistoryPayloadFollowsTheModel) {
    struct Case {
        std::uint8_t model;
        DeviceResult result;
        std::vector<Bytes> payloads;
    };
    const Case cases[] = {
        {18, DEVICE_RESULT_OK, {{15, 0, 0, 0}}},  // Q22
        {27, DEVICE_RESULT_OK, {{15}}},           // Q24z
        {25, DEVICE_RESULT_OK, {{15}}},           // Q22n
        {14, DEVICE_RESULT_NOT_SUPPORTED, {}},    // Q24
        {31, DEVICE_RESULT_NOT_SUPPORTED, {}},    // PlinkVantaRental
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.model));
        SimCspDevice computer(c.model, 1, 0, 0);
        Rig rig(computer);
        DeviceInfoCache cache;
        TestCspDevice device(rig.host, cache);
        ASSERT_TRUE(device.isValid());
        EXPECT_EQ(c.result, device.clearFreeDiveHistory());
        EXPECT_EQ(c.payloads, sent(computer, 64));
    }
}

// The 300 bytes from 0x100 go as 120, 120 and 60 at 0x100, 0x178 and 0x1F0 for model 14, and as
// 240 and 60 at 0x100 and 0x1F0 for model 27.
TEST(CspEndDevice, MemoryIsReadAndWrittenInChunksOfTheMaxDataSize) {
    for (std::uint8_t model : {14, 27}) {
        SCOPED_TRACE(int(model));
        SimCspDevice computer(model, 1, 0, 0);
        Bytes memory(300);
        // Multiples of 7 cut to a byte repeat only after 256 steps, more than either chunk size,
        // so a chunk stored in the wrong place shows up.
        for (std::size_t i = 0; i < memory.size(); ++i)
            memory[i] = static_cast<std::uint8_t>(i * 7);
        computer.setEeprom(0x100, memory);
        computer.setRam(0x2000, Bytes(10, 0x5A));
        Rig rig(computer);
        DeviceInfoCache cache;
        TestCspDevice device(rig.host, cache);
        ASSERT_TRUE(device.isValid());
        const std::uint32_t chunk = device.getMaxDataSize();

        std::vector<float> progress;
        // Set after the constructor, so the identity read leaves no values in the list.
        device.setProgressCB(
            [&progress](void*, Task::DeviceTask*, float value) { progress.push_back(value); },
            nullptr);
        Bytes read(300);
        ASSERT_EQ(DEVICE_RESULT_OK, device.readEeprom(0x100, read.data(), 300));
        EXPECT_EQ(memory, read);
        std::vector<Bytes> requests = sent(computer, 5);
        requests.erase(requests.begin());  // the identity block
        std::vector<Bytes> expected;
        for (std::uint32_t at = 0; at < 300; at += chunk) {
            const std::uint32_t address = 0x100 + at;
            expected.push_back({static_cast<std::uint8_t>(address >> 8),
                                static_cast<std::uint8_t>(address),
                                static_cast<std::uint8_t>(std::min(chunk, 300 - at))});
        }
        EXPECT_EQ(expected, requests);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(1.0f, progress.back());

        Bytes written(250, 0x3C);
        ASSERT_EQ(DEVICE_RESULT_OK, device.writeEeprom(0x400, written.data(), 250));
        EXPECT_EQ(written, computer.eeprom(0x400, 250));
        // Rounded up: 250 bytes need 3 writes of at most 120, or 2 of at most 240.
        EXPECT_EQ((250 + chunk - 1) / chunk, computer.count(6));

        Bytes ram(10);
        ASSERT_EQ(DEVICE_RESULT_OK, device.readRam(0x2000, ram.data(), 10));
        EXPECT_EQ(Bytes(10, 0x5A), ram);
    }
}

// Writes are checked in the simulator's own state instead of being read back through the device,
// so a mistake made alike in reading and writing cannot cancel out.
TEST(CspEndDevice, GasesAlarmsTissueSetPointsDiveModeAndHistory) {
    SimCspDevice computer(28, 1, 0, 0);
    // The two gas lists get different fill bytes, so that mixing up mixtures and diluents is
    // noticed.
    computer.setMixtures(Bytes(20, 0x21), Bytes(20, 0x32));
    computer.setAlarm(3, {3, 1, 2, 3});
    computer.setTissueSetting(1, {1, 50, 80});
    computer.setSetPoints({1, 2, 3, 4, 5, 6, 7, 8});
    Rig rig(computer);
    DeviceInfoCache cache;
    TestCspDevice device(rig.host, cache);
    ASSERT_TRUE(device.isValid());

    Bytes gases(20);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readMixtures(gases.data(), 20));
    EXPECT_EQ(Bytes(20, 0x21), gases);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readDiluents(gases.data(), 20));
    EXPECT_EQ(Bytes(20, 0x32), gases);
    EXPECT_EQ(1.0f, device.getProgress());
    // The temporary buffer lives until the end of the full expression, so its pointer is good for
    // the whole call; the writes below do the same.
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeMixtures(Bytes(20, 0x44).data(), 20));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeDiluents(Bytes(20, 0x55).data(), 20));
    EXPECT_EQ(Bytes(20, 0x44), computer.mixtures(false));
    EXPECT_EQ(Bytes(20, 0x55), computer.mixtures(true));

    Bytes alarm(4);
    // The first byte of an alarm record repeats the number it is asked by, here 3, and tissue
    // settings are laid out the same way.
    ASSERT_EQ(DEVICE_RESULT_OK, device.readAlarms(3, alarm.data(), 4));
    EXPECT_EQ((Bytes{3, 1, 2, 3}), alarm);
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeAlarms(5, Bytes{5, 9, 9, 9}.data(), 4));
    EXPECT_EQ((Bytes{5, 9, 9, 9}), computer.alarm(5));

    Bytes tissue(3);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readTissueCalcSetting(1, tissue.data(), 3));
    EXPECT_EQ((Bytes{1, 50, 80}), tissue);
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeTissueCalcSetting(2, Bytes{2, 30, 70}.data(), 3));
    EXPECT_EQ((Bytes{2, 30, 70}), computer.lastTissueWrite());

    Bytes points(8);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readSetPoint(points.data(), 8));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), points);
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeSetPoint(Bytes(8, 9).data(), 8));
    EXPECT_EQ(Bytes(8, 9), computer.setPoints());

    ASSERT_EQ(DEVICE_RESULT_OK, device.writeDiveMode(2));
    EXPECT_EQ(2, computer.diveMode());
    ASSERT_EQ(DEVICE_RESULT_OK, device.resetHistory());
    EXPECT_EQ(1u, computer.count(32));

    boost::gregorian::date date;
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, device.getDate(date));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, device.readFlash(0, points.data(), 8));
}

// The limit is inclusive: at 3999 ms the device is still in time, at 4000 it is not. Both
// resetTimeout and a poll of the host start the count again.
TEST(CspEndDevice, TimesOutFourSecondsAfterTheLastPollUntilReset) {
    devicetest::FakeClock clock;
    SimCspDevice computer;
    Rig rig(computer, "115200", "duplex", clock.clock());
    // Built without a query, so the test's own calls are the only ones that use the host.
    TestCspDevice device(rig.host, false);
    device.resetTimeout();
    EXPECT_FALSE(device.isTimeouted());
    clock.advance(3999);
    EXPECT_FALSE(device.isTimeouted());
    clock.advance(1);
    EXPECT_TRUE(device.isTimeouted());
    device.resetTimeout();
    EXPECT_FALSE(device.isTimeouted());
    clock.advance(4000);
    EXPECT_TRUE(device.isTimeouted());
    rig.host->poll(0);
    EXPECT_FALSE(device.isTimeouted());
}

TEST(CspEndDevice, NamesKeepFifteenCharacters) {
    SimCspDevice computer;
    Rig rig(computer);
    TestCspDevice device(rig.host, false);
    // The 18 characters are cut to 15, which leaves name[15] for the terminator.
    device.setName("PlinkVantaRentalXL");
    EXPECT_EQ("PlinkVantaRenta", device.getName());
    EXPECT_EQ('\0', device.identity().name[15]);
    // A shorter name after a longer one must not show the old tail.
    device.setName("QM");
    EXPECT_EQ("QM", device.getName());
}

// The liveness query of the device manager's thread never runs through a task of another
// thread: it finds the host busy and counts the device alive without asking.
TEST(CspEndDevice, ALivenessCheckDuringATaskCountsTheDeviceAliveWithoutAQuery) {
    SimCspDevice computer(16, 1, 0, 0);  // Mamba3 on the half-duplex cable
    // This cable mode makes the port wait during writes, and those waits go through the gate,
    // which is what lets the test stop a task halfway.
    Rig rig(computer, "9600", "ACW2");
    DeviceInfoCache cache;
    TestCspDevice device(rig.host, cache);
    ASSERT_TRUE(device.isValid());
    const unsigned queries = computer.count(15);

    // Closed before the thread starts, so the first wait of the read's first write is caught.
    rig.gate.close();
    Bytes read(300);
    DeviceResult result = DEVICE_RESULT_NOT_DONE;
    std::thread task([&] { result = device.readEeprom(0, read.data(), 300); });
    // From here on the task is known to be inside a write, so the host is busy when the liveness
    // check begins.
    ASSERT_TRUE(waitFor([&] { return rig.gate.holding(); }));
    // The task cannot end while the gate holds it: an answer before the gate opens did not
    // wait for the task, however slowly the machine runs.
    auto alive = std::async(std::launch::async, [&] { return device.isAlive(); });
    const bool answered = alive.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered);
    // The task is still held after the answer came, so the check really ran in the middle of it.
    EXPECT_TRUE(rig.gate.holding());
    // The gate must open before alive.get(): a check that did wait for the task would otherwise
    // block the test for good.
    rig.gate.open();
    EXPECT_TRUE(alive.get());
    // The count may be compared before the join because the running task sends EEPROM reads, not
    // identity queries.
    EXPECT_EQ(queries, computer.count(15));
    task.join();
    // Read only after the join, which makes the thread's write to result visible here; the read
    // was not disturbed by the check.
    EXPECT_EQ(DEVICE_RESULT_OK, result);

    // Idle again: the check asks the device.
    EXPECT_TRUE(device.isAlive());
    EXPECT_EQ(queries + 1, computer.count(15));
}

}  // namespace
