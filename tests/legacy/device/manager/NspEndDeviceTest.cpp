/*
 * Checks how an NSP end device turns calls into requests and answers into device results. Tests of
 * the first suite find the device through the device manager on a simulated watch over TCP
 * loopback. Those of the second build it directly, mostly on an in-memory rig whose clock is
 * advanced by hand, so a timeout of a minute costs no real time. The reply wait lives in the
 * shared settings under NSPTasks.defaultTimeout, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/device/base/NspTaskRig.h"
#include "support/LogCapture.h"

using namespace enddevicetest;
using namespace std::chrono_literals;
using boost::gregorian::date;
using boost::posix_time::time_duration;

namespace {

using Found = FoundDevice<TestNspEndDevice>;

}  // namespace

// The query's answer decides the chunking of memory transfers and the match tree.
TEST(NspEndDeviceFound, QueryAnswerSetsChunkSizeAndMatchTree) {
    {
        Found found(simIdentity("Siskin", 1, 6, 10, true, 512));
        ASSERT_TRUE(found.device);
        EXPECT_TRUE(found.device->isValid());
        EXPECT_EQ(512u, found.device->getMaxDataSize());
        // Not a multiple of the 512 limit, so the transfer ends in a short chunk: 512 + 512 + 276
        // = 1300.
        std::vector<std::uint8_t> ram(1300);
        for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::uint8_t>(i * 7);
        found.sim.watch.setMemory(5, ram);
        std::vector<std::uint8_t> read(1300);
        EXPECT_EQ(DEVICE_RESULT_OK, found.device->readRam(0, read.data(), 1300));
        EXPECT_EQ(ram, read);
        EXPECT_EQ((std::vector<std::uint32_t>{512, 512, 276}), found.sim.watch.readChunks(5));
        // The version is packed with the major number in the lowest byte: 1.6.10 gives 10 << 16 |
        // 6 << 8 | 1.
        EXPECT_EQ(0x000A0601u, found.device->getESWVersion());
        EXPECT_EQ(Parley::PROTOCOL_TYPE_NSP, found.device->getProtocol());
        EXPECT_EQ("NspEndDevice", found.device->getClassName());
    }
    {
        Found found(simIdentity("Siskin", 2, 1, 200, false));
        ASSERT_TRUE(found.device);
        EXPECT_EQ(1024u, found.device->getMaxDataSize());
        boost::property_tree::ptree tree;
        // The device and swVersion keys are the ones a catalogue row's host match compares, so
        // renaming them here would stop rows from matching.
        ASSERT_TRUE(found.device->createMatchTree(tree));
        EXPECT_EQ("Siskin", tree.get<std::string>("device"));
        EXPECT_EQ("SIM0000000000001", tree.get<std::string>("serial"));
        // A patch number above 127 shows that the version bytes are printed as unsigned.
        EXPECT_EQ("2.1.200", tree.get<std::string>("swVersion"));
        EXPECT_EQ("1.0.0", tree.get<std::string>("hwVersion"));
        EXPECT_EQ("0.0.0", tree.get<std::string>("bslVersion"));
        EXPECT_EQ((200u << 16) | (1u << 8) | 2u, found.device->getESWVersion());
    }
}

// Clock, battery, memory areas, display, liveness and session against the simulated watch.
TEST(NspEndDeviceFound, OperationsAgainstTheWatch) {
    Found found(simIdentity("Siskin", 1, 6, 10));
    ASSERT_TRUE(found.device);
    TestNspEndDevice& device = *found.device;
    legacysim::SimWatch& watch = found.sim.watch;

    watch.setClock(2021, 3, 4, 5, 6, 7);
    date day;
    time_duration time;
    ASSERT_EQ(DEVICE_RESULT_OK, device.getDate(day));
    ASSERT_EQ(DEVICE_RESULT_OK, device.getTime(time));
    EXPECT_EQ(date(2021, 3, 4), day);
    EXPECT_EQ(time_duration(5, 6, 7), time);
    // A default ptime is not_a_date_time, so only the first argument carries a time. The leap day
    // has to reach the watch unchanged.
    EXPECT_EQ(DEVICE_RESULT_OK,
              device.setDateAndTime(
                  boost::posix_time::ptime(date(2024, 2, 29), time_duration(23, 59, 58)),
                  boost::posix_time::ptime()));
    EXPECT_EQ((std::vector<int>{2024, 2, 29, 23, 59, 58}), watch.clock());

    // Levels above 100 are cut to 100; 42 passes through as it is.
    watch.setBattery(150);
    EXPECT_EQ(100, device.getBatteryLevel());
    watch.setBattery(42);
    EXPECT_EQ(42, device.getBatteryLevel());

    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    EXPECT_EQ(DEVICE_RESULT_OK, device.writeEeprom(2, bytes.data(), 5));
    std::vector<std::uint8_t> back(5);
    EXPECT_EQ(DEVICE_RESULT_OK, device.readEeprom(2, back.data(), 5));
    EXPECT_EQ(bytes, back);
    EXPECT_EQ(DEVICE_RESULT_OK, device.writeExtFlash(0, bytes.data(), 5));
    // Offset 1 and length 2: only the second and third bytes turn to 0xFF, and their neighbours
    // keep what was just written.
    EXPECT_EQ(DEVICE_RESULT_OK, device.eraseExtFlash(1, 2));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 0xFF, 0xFF, 4, 5}), watch.memory(7));
    watch.setMemory(4, std::vector<std::uint8_t>{9, 8, 7});
    // Reading two bytes from offset 1 of {9, 8, 7} gives 8 and 7; the rest of the buffer is not
    // looked at.
    EXPECT_EQ(DEVICE_RESULT_OK, device.readFlash(1, back.data(), 2));
    EXPECT_EQ(8, back[0]);
    EXPECT_EQ(7, back[1]);

    EXPECT_EQ(DEVICE_RESULT_OK, device.captureDisplay());
    const std::uint8_t pixels[4] = {1, 2, 3, 4};
    EXPECT_EQ(DEVICE_RESULT_OK, device.setDisplay(0, 0, 2, 2, pixels));
    EXPECT_EQ(DEVICE_RESULT_OK, device.reverseDisplay());
    EXPECT_EQ(DEVICE_RESULT_OK, device.releaseDisplay());
    // Counted over the whole display sequence. Capture uses 10/0 and reverse 10/3, as the failure
    // test below shows, so neither adds to this number.
    EXPECT_EQ(2u, watch.count(10, 2));
    EXPECT_EQ(DEVICE_RESULT_OK, device.restart());
    EXPECT_EQ(1u, watch.count(2, 0));

    const std::uint8_t code[16] = {0x11, 0x22};
    // This class offers no login, and the refused call must leave the device logged out.
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, device.login(code));
    EXPECT_FALSE(device.isLoggedIn());

    // A device without the alive request still counts as there.
    watch.setErrorFlags(1, 2, 0x02);
    // A refusal is still an answer, and that is enough to show the watch is there.
    EXPECT_TRUE(device.isAlive());
    EXPECT_FALSE(device.isTimeouted());
    watch.setErrorFlags(1, 2, 0);
    EXPECT_TRUE(device.isAlive());
}

// Failures are mapped to device results, and a failed step stops what would follow it.
TEST(NspEndDeviceFound, FailuresAreMappedAndStopTheSequence) {
    Found found(simIdentity("Siskin", 1, 6, 10));
    ASSERT_TRUE(found.device);
    TestNspEndDevice& device = *found.device;
    legacysim::SimWatch& watch = found.sim.watch;
    // Declared after the device is found, so discovery still has the normal wait and only the
    // silences below are cut short.
    NspWait nspWait(60);

    // Setting date and time sends 3/2 before 3/0. With the first unanswered, the second must not
    // go out.
    watch.setSilent(3, 2);
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT,
              device.setDateAndTime(date(2024, 1, 1), time_duration(1, 2, 3)));
    EXPECT_EQ(0u, watch.count(3, 0));

    watch.setSilent(3, 6);
    // The level has no separate error value: a read that times out gives 0.
    EXPECT_EQ(0, device.getBatteryLevel());

    watch.setSilent(1, 1);
    // Logging out succeeds even when the watch never answers, and the device counts as logged out.
    // The request must still have been tried, at least once.
    EXPECT_EQ(DEVICE_RESULT_OK, device.logout());
    EXPECT_FALSE(device.isLoggedIn());
    EXPECT_GE(watch.count(1, 1), 1u);

    testsupport::LogCapture log;
    // Display calls fold different failures into one DEVICE_RESULT_ERROR; the task's own code, -6
    // for a refusal and -2 for a timeout, is kept only in the debug line.
    watch.setErrorFlags(10, 0, 0x02);
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.captureDisplay());
    EXPECT_EQ(1u, log.count(LOG_LEVEL_DEBUG,
                            "Display capture failed with code: -6 (TASK_RESULT_NOT_SUPPORTED)"));
    watch.setSilent(10, 3);
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.reverseDisplay());
    EXPECT_EQ(1u, log.count(LOG_LEVEL_DEBUG,
                            "Display reverse failed with code: -2 (TASK_RESULT_ERROR_TIMEOUT)"));

    watch.setErrorFlags(5, 0, 0x01);
    // Filled with a marker value to show that a failed read does not write to the caller's buffer.
    std::vector<std::uint8_t> untouched(4, 0xAB);
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.readRam(0, untouched.data(), 4));
    EXPECT_EQ(std::vector<std::uint8_t>(4, 0xAB), untouched);
}

// Without a setting, an erase of external flash waits 60000 ms for its answer; a configured
// NSPTasks.defaultTimeout replaces that, here with 8000.
TEST(NspEndDevice, EraseWaitsAMinuteUnlessTheSettingsSayOtherwise) {
    auto& settings = Vellum::Settings::getSettings();
    // The setting has to be absent, not merely different, for the erase's own wait to apply. Its
    // old value is kept for the end of the test.
    const auto saved = settings.get_optional<int>("NSPTasks.defaultTimeout");
    if (saved) settings.get_child("NSPTasks").erase("defaultTimeout");
    {
        ClockRig<TestNspEndDevice> rig("Siskin", 256);
        // The peer has no script and so never answers, which makes the erase run through its full
        // wait on the rig's clock.
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.device->eraseExtFlash(0, 4096));
        ASSERT_FALSE(rig.rig.host->waits.empty());
        // Waits of 0 are polls and may appear among the others. The count below is needed as well,
        // since a list of zeros alone would pass this loop.
        for (unsigned wait : rig.rig.host->waits) EXPECT_TRUE(wait == 60000 || wait == 0) << wait;
        EXPECT_NE(0, std::count(rig.rig.host->waits.begin(), rig.rig.host->waits.end(), 60000u));
        EXPECT_EQ(7, rig.rig.peer.requests.at(0).id);
        EXPECT_EQ(2, rig.rig.peer.requests.at(0).subId);
    }
    settings.put("NSPTasks.defaultTimeout", 8000);
    {
        ClockRig<TestNspEndDevice> rig("Siskin", 256);
        EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.device->eraseExtFlash(0, 4096));
        for (unsigned wait : rig.rig.host->waits) EXPECT_TRUE(wait == 8000 || wait == 0) << wait;
        EXPECT_NE(0, std::count(rig.rig.host->waits.begin(), rig.rig.host->waits.end(), 8000u));
    }
    // Put back as found: a setting that was absent is erased again, because leaving 8000 behind
    // would change the waits of later tests.
    if (saved)
        settings.put("NSPTasks.defaultTimeout", *saved);
    else
        settings.get_child("NSPTasks").erase("defaultTimeout");
}

// The limit is 60000 ms and is inclusive: at 59999 the device is still there, one millisecond
// later it is timed out.
TEST(NspEndDevice, TimesOutAfterTheDeviceTimeoutAndAnAliveAnswerRestartsTheTimer) {
    ClockRig<TestNspEndDevice> rig("Siskin", 256);
    rig.device->resetTimeout();
    rig.rig.host->clock.advance(59999);
    EXPECT_FALSE(rig.device->isTimeouted());
    rig.rig.host->clock.advance(1);
    EXPECT_TRUE(rig.device->isTimeouted());

    // Answers any request with not supported, the least favourable reply that still proves the
    // device is there.
    rig.rig.peer.script = [](const Parley::NspPacket& request) {
        return std::vector<Parley::NspPacket>{devicetest::NspPeer::answerTo(
            request, Parley::NSP_FLAG_DEVICE, Parley::NSP_ERROR_FLAG_NOT_SUPPORTED)};
    };
    EXPECT_TRUE(rig.device->isAlive());
    // The clock has not moved since the timeout, so only a restarted timer can explain this
    // result.
    EXPECT_FALSE(rig.device->isTimeouted());
}

// The cache lets several catalogue rows share one query.
TEST(NspEndDevice, CacheConstructorRestoresTheConnectionWithoutTraffic) {
    devicetest::NspRig rig;
    DeviceInfoCache cache;
    // Both the flag and the record are needed to skip the query; the second half of the test has
    // the flag alone.
    cache.valid = true;
    cache.deviceInfo = std::make_shared<NspExtendedDeviceInfo>();
    std::memcpy(cache.deviceInfo->name, "Egret", 5);
    cache.deviceInfo->maxDataSize = 512;
    // Goes to the host and not just to the device, so that later requests carry on with the same
    // connection.
    cache.connectionId = 0x4321;
    TestNspEndDevice device(rig.host, cache);
    EXPECT_TRUE(rig.peer.requests.empty());
    EXPECT_EQ(0x4321, rig.host->getConnectionId());
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ("Egret", device.getName());
    EXPECT_EQ(512u, device.getMaxDataSize());

    // Valid but without a record: the device is asked, and a silent one stays not valid.
    NspWait nspWait(10);
    DeviceInfoCache empty;
    empty.valid = true;
    TestNspEndDevice asked(rig.host, empty);
    EXPECT_FALSE(rig.peer.requests.empty());
    // The first device sent nothing, so this first request belongs to the second one: it is the
    // identity query, id 0.
    EXPECT_EQ(0, rig.peer.requests[0].id);
    EXPECT_FALSE(asked.isValid());
    // A failed query leaves no record in the cache, so the next catalogue row cannot take over a
    // half-known device.
    EXPECT_FALSE(empty.deviceInfo);
}

TEST(NspEndDevice, IdentityFieldsAndFakeSerial) {
    NspExtendedDeviceInfo info;
    // Sixteen characters fill the field with no room for a terminating zero, so getName has to
    // stop at the field's end.
    std::memcpy(info.name, "ABCDEFGHIJKLMNOP", 16);
    std::memcpy(info.serial, "12345678", 8);
    info.swVersion = NspVersion(1, 2, 3);
    // No host is given: identity, fake serial and version come from the record alone.
    TestNspEndDevice device(info, nullptr);
    EXPECT_EQ("ABCDEFGHIJKLMNOP", device.getName());
    EXPECT_EQ("12345678", device.getSerialNumber());
    EXPECT_EQ(1024u, device.getMaxDataSize());  // the record gives none

    // Seventeen characters are one too many; the call is refused and the old serial stays.
    // Sixteen, the next case, still fit.
    EXPECT_FALSE(device.setFakeSerial("12345678901234567"));
    EXPECT_EQ("12345678", device.getSerialNumber());
    EXPECT_TRUE(device.setFakeSerial("1234567890123456"));
    EXPECT_EQ("1234567890123456", device.getSerialNumber());
    EXPECT_TRUE(device.setFakeSerial(""));
    EXPECT_EQ("", device.getSerialNumber());

    int major = -1, minor = -1, patch = -1;
    EXPECT_TRUE(device.getSoftwareVersion(&major, &minor, &patch));
    EXPECT_EQ(1, major);
    EXPECT_EQ(2, minor);
    EXPECT_EQ(3, patch);
    // The base class answers these itself, which is why neither the null argument nor the absent
    // host matters.
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.calibrateCompass(nullptr));
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.calibrateAccelerometer(nullptr));
}
