/*
 * Runs an ACW device object through a host and protocol layer against a simulated computer that
 * counts its requests by command byte. Each test builds the computer, then a rig around it, then
 * the device on the rig's host, and checks both what the calls return and what went over the line.
 * The commands counted are 5 for reads, 6 for writes, 7 for write enable, 8 for the first profile
 * and 9 for the next. A device built with a DeviceInfoCache queries the computer at once, while
 * one built with false sends nothing until a call needs it.
 */
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <thread>
#include <vector>

#include "legacy/device/acw/AcwEndDevice.h"
#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "sim/legacy/SimAcwDevice.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using boost::property_tree::ptree;
using legacysim::Bytes;
using legacysim::SimAcwDevice;
using testsupport::LogCapture;
using testsupport::waitFor;

namespace {

// Inherits the constructors so that a test can pass either a cache to fill or a plain false.
class TestAcwDevice : public AcwEndDevice {
public:
    using AcwEndDevice::AcwEndDevice;
    std::string getDeviceFamily() override { return "test"; }
    // Keeps nothing of its own to copy.
    TestAcwDevice& operator=(const AcwEndDevice&) override { return *this; }
};

// The catalogue's ACW row: 2400 baud, odd parity, the "ACW" turn-around.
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
        // The pause after a reply only spaces out the next command, so zero just saves real time.
        layer->setReplyPause(std::chrono::milliseconds(0));
    }
};

TEST(AcwEndDevice, ReadsItsIdentityFromEeprom) {
    LogCapture log;
    // The 12 comes back as hardware version 12.0.0 and the 3 as software version 3.0.0. The serial
    // number is each byte in two decimal digits: 0x12, 0x34, 0x05, 0x09 give 18, 52, 05, 09.
    SimAcwDevice computer(12, 3, {0x12, 0x34, 0x05, 0x09});
    Rig rig(computer);
    ASSERT_TRUE(rig.configured);
    EXPECT_EQ(Parley::SerialPort::ACW, rig.port->getDuplexMode());
    EXPECT_EQ(platform::SerialLine::Parity::Odd, rig.port->getLineSettings().parity);
    DeviceInfoCache cache;
    TestAcwDevice device(rig.host, cache);
    ASSERT_TRUE(cache.valid);
    EXPECT_EQ(4000u, rig.host->getDeviceTimeout());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_TRACE, "taskQueryDevice: found a MAMBA"));
    // One read of the 27-byte block from address 27.
    const std::vector<Bytes> requests = computer.requests();
    ASSERT_EQ(1u, requests.size());
    // Command 5, the address with its high byte first (0, 27), then the count.
    EXPECT_EQ((Bytes{5, 0, 27, 27}), Bytes(requests[0].begin(), requests[0].begin() + 4));
    ptree tree;
    ASSERT_TRUE(device.createMatchTree(tree));
    EXPECT_EQ("ACW", tree.get<std::string>("device"));
    EXPECT_EQ("18520509", tree.get<std::string>("serial"));
    EXPECT_EQ("3.0.0", tree.get<std::string>("swVersion"));
    EXPECT_EQ("12.0.0", tree.get<std::string>("hwVersion"));
    EXPECT_EQ("0.0.0", tree.get<std::string>("bslVersion"));
    // Only an identity from the cache counts as known: the match tree reads the block again,
    // and so does every liveness check.
    EXPECT_EQ(2u, computer.count(5));
    EXPECT_TRUE(device.isAlive());
    EXPECT_EQ(3u, computer.count(5));
}

// Model code 7 is not recognised, so the cache stays invalid and neither a fresh query nor the
// match tree succeeds.
TEST(AcwEndDevice, AnUnknownModelCodeIsNoDevice) {
    LogCapture log;
    SimAcwDevice computer(7, 3);
    Rig rig(computer);
    DeviceInfoCache cache;
    TestAcwDevice device(rig.host, cache);
    EXPECT_FALSE(cache.valid);
    EXPECT_FALSE(device.queryDevice());
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_TRACE, "taskQueryDevice: found"));
    ptree tree;
    EXPECT_FALSE(device.createMatchTree(tree));
}

TEST(AcwEndDevice, WritesEnableOnceAndProfilesAreReadUntilNoneIsLeft) {
    SimAcwDevice computer;
    // 45 bytes need more than one 32-byte part, 20 fit in one.
    Bytes first(45), second(20, 0x77);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i + 1);
    computer.setProfiles({first, second});
    Rig rig(computer);
    TestAcwDevice device(rig.host, false);

    const Bytes data(30, 0x42);
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeEeprom(0x200, data.data(), 30));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeEeprom(0x300, data.data(), 10));
    // The first write sends the enable, and the second relies on it.
    EXPECT_EQ(1u, computer.count(7));
    EXPECT_EQ(3u, computer.count(6));  // 27 + 3, then 10
    EXPECT_EQ(data, computer.eeprom(0x200, 30));

    std::vector<Bytes> profiles;
    std::vector<std::uint8_t> buffer(AcwEndDevice::kProfileCapacity);
    int status = 0;
    // A returned length of 0 means no profile is left. The next call reuses the buffer, so its n
    // bytes are copied out first. Two profiles take one command 8 and two command 9s, the last of
    // which finds nothing.
    for (std::uint16_t n = device.readFirstProfile(buffer.data(), status); n != 0;
         n = device.readNextProfile(buffer.data(), status))
        profiles.emplace_back(buffer.begin(), buffer.begin() + n);
    EXPECT_EQ((std::vector<Bytes>{first, second}), profiles);
    EXPECT_EQ(1u, computer.count(8));
    EXPECT_EQ(2u, computer.count(9));
    EXPECT_EQ(4000u, rig.host->getDeviceTimeout());
}

class EnableRefused : public TestAcwDevice {
public:
    using TestAcwDevice::TestAcwDevice;
    // writeEeprom goes through this virtual call, and a failure here becomes NOT_VALID_DATA before
    // anything is sent.
    DeviceResult writeEnable() override { return DEVICE_RESULT_ERROR_TIMEOUT; }
};

TEST(AcwEndDevice, AWriteWithoutEnableIsRefused) {
    SimAcwDevice computer;
    Rig rig(computer);
    EnableRefused device(rig.host, false);
    const Bytes data(4, 1);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device.writeEeprom(0x10, data.data(), 4));
    EXPECT_TRUE(computer.requests().empty());
}

TEST(AcwEndDevice, NoClockAndNoRamRead) {
    SimAcwDevice computer;
    Rig rig(computer);
    TestAcwDevice device(rig.host, false);
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED,
              device.setDateAndTime(boost::gregorian::date(2024, 1, 2),
                                    boost::posix_time::time_duration(1, 2, 3)));
    std::uint8_t buffer[8];
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, device.readRam(0, buffer, 8));
    EXPECT_TRUE(computer.requests().empty());
    EXPECT_TRUE(device.isValid());
}

TEST(AcwEndDevice, ALivenessCheckDuringATaskCountsTheDeviceAliveWithoutAQuery) {
    SimAcwDevice computer;
    Rig rig(computer);
    TestAcwDevice device(rig.host, false);
    // Closed before the thread starts, so that the read is caught midway.
    rig.gate.close();
    Bytes read(100);
    DeviceResult result = DEVICE_RESULT_NOT_DONE;
    std::thread task([&] { result = device.readEeprom(0x100, read.data(), 100); });
    ASSERT_TRUE(waitFor([&] { return rig.gate.holding(); }));
    // Taken once the read is held, so that a rise could only come from isAlive.
    const unsigned reads = computer.count(5);
    EXPECT_TRUE(device.isAlive());
    EXPECT_EQ(reads, computer.count(5));
    // The gate opens before the join, which would otherwise wait on the held read. The thread
    // writes result and read, so they are looked at only after the join.
    rig.gate.open();
    task.join();
    EXPECT_EQ(DEVICE_RESULT_OK, result);
    EXPECT_EQ(computer.eeprom(0x100, 100), read);
}

}  // namespace
