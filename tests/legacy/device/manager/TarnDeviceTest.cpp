#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/common/Json.h"
#include "legacy/device/base/NspTaskRig.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "support/LogCapture.h"

using namespace enddevicetest;

namespace {

// The base is abstract only in what its drivers add; the tests need nothing more.
class TestTarnDevice : public TarnDevice {
public:
    static constexpr const char* kClassName = "TestTarnDevice";
    using TarnDevice::TarnDevice;
};

struct FoundTarn : FoundDevice<TestTarnDevice> {
    explicit FoundTarn(const legacysim::SimIdentity& identity)
        : FoundDevice(identity, {"Bunting", "Egret", "Wren"}) {}
};

legacysim::Bytes pattern(std::size_t size, std::uint8_t seed) {
    legacysim::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
    return bytes;
}

}  // namespace

TEST(TarnDevice, CapabilityTable) {
    struct Case {
        const char* model;
        const char* version;
        bool altitude, mapping, utf8, altiGraph;
    };
    const Case cases[] = {
        {"Bunting", "1.4.0", false, true, true, false},
        {"Bunting", "1.3.9", false, true, false, false},
        {"Bunting", "2.2.20", false, true, true, true},
        {"Egret", "1.0.0", true, false, true, false},
        {"Egret", "1.5.9", true, false, true, false},
        {"Egret", "1.6.0", true, false, true, true},
        {"Petrel", "0.1.0", true, false, true, true},
        {"Kestrel", "0.1.0", false, true, true, true},
        {"Moa", "2.2.19", false, true, true, false},
        {"Moa", "2.2.20", false, true, true, true},
        {"Moa", "1.3.9", false, true, false, false},
        {"Moa", "x", false, true, false, false},
        {"Unlisted", "x", false, true, true, false},
        {"Unlisted", "9.9.9", false, true, true, false},
        {"Wren", "9.9.9", false, true, false, false},
        {"SkyCuff", "9.9.9", false, true, false, false},
        {"egret", "1.6.0", false, true, true, false},
        {"", "1.6.0", false, true, false, false},
        {"Egret", "", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.version);
        EXPECT_EQ(c.altitude, TarnDevice::needsWaypointAltitude(c.model, c.version));
        EXPECT_EQ(c.mapping, TarnDevice::needsWaypointMapping(c.model, c.version));
        EXPECT_EQ(c.utf8, TarnDevice::supportsUtf8Encoding(c.model, c.version));
        EXPECT_EQ(c.altiGraph, TarnDevice::supportAltiGraphRoutePoints(c.model, c.version));
        EXPECT_FALSE(TarnDevice::supportsKflCustomModes(c.model, c.version));
    }
}

// Found through its catalogue row: model, version, area offsets and the PMEM walk.
TEST(TarnDeviceFound, CapabilitiesOffsetsAndPMemWalk) {
    FoundTarn found(simIdentity("Bunting", 1, 4, 0));
    ASSERT_TRUE(found.device);
    TestTarnDevice& device = *found.device;
    legacysim::SimWatch& watch = found.sim.watch;
    // Blocks of several packets must not be asked again while their parts are on the way.
    NspWait nspWait(5000);
    EXPECT_EQ("Bunting", device.getModel());
    EXPECT_EQ("Tarn", device.getDeviceFamily());
    EXPECT_TRUE(device.supportsUtf8Encoding());
    EXPECT_TRUE(device.needsWaypointMapping());
    EXPECT_FALSE(device.supportAltiGraphRoutePoints());

    legacysim::Bytes ram(0x1C00 + 4, 0);
    ram[0x1C00] = 0xA1;
    ram[0x1C03] = 0xA4;
    watch.setMemory(5, ram);
    legacysim::Bytes flash(0xFC00 + 2, 0);
    flash[0xFC01] = 0xF2;
    watch.setMemory(4, flash);
    std::uint8_t buffer[4] = {};
    ASSERT_EQ(DEVICE_RESULT_OK, device.readRam(0, buffer, 4));
    EXPECT_EQ(0xA1, buffer[0]);
    EXPECT_EQ(0xA4, buffer[3]);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readFlash(1, buffer, 1));
    EXPECT_EQ(0xF2, buffer[0]);

    // Two slices; the second's block is longer than one packet and comes in three.
    const std::vector<std::vector<legacysim::Bytes>> slices{
        {pattern(300, 1), pattern(20, 2)},
        {pattern(2100, 3)},
        {},
    };
    ASSERT_TRUE(watch.logSlices(slices, 8192));
    EXPECT_EQ(3, device.getPMemSliceCount());
    std::vector<std::vector<legacysim::Bytes>> walked;
    ASSERT_TRUE(device.PMemSliceBegin());
    do {
        walked.emplace_back();
        EXPECT_EQ(static_cast<int>(slices[walked.size() - 1].size()), device.getPMemDataCount());
        ASSERT_TRUE(device.PMemDataBegin());
        std::vector<std::uint8_t> block;
        for (int n; (n = device.PMemDataNext(block)) >= 0;)
            walked.back().emplace_back(block.begin(), block.begin() + n);
        ASSERT_LT(walked.size(), 10u);
    } while (device.PMemSliceNext());
    EXPECT_EQ(slices, walked);
    // The raw log memory is the logger's ring, header first.
    std::vector<std::uint8_t> header(18);
    std::uint32_t count = 0;
    ASSERT_EQ(DEVICE_RESULT_OK, device.readRawMemory(0, header.data(), 18, count));
    EXPECT_EQ(18u, count);
    const legacysim::Bytes ring = watch.memory(11);
    EXPECT_EQ(legacysim::Bytes(ring.begin(), ring.begin() + 18), header);

    // A short block into a large vector: the vector keeps its size.
    watch.setSlices({{pattern(300, 9)}});
    ASSERT_TRUE(device.PMemSliceBegin());
    ASSERT_TRUE(device.PMemDataBegin());
    std::vector<std::uint8_t> large(4096, 0xEE);
    EXPECT_EQ(300, device.PMemDataNext(large));
    EXPECT_EQ(4096u, large.size());
    EXPECT_EQ(pattern(300, 9), legacysim::Bytes(large.begin(), large.begin() + 300));
    EXPECT_EQ(0xEE, large[300]);
}

// A block reply that announces more than allowed, or more than its packet carries, fails the
// block and copies nothing.
TEST(TarnDeviceFound, OversizedBlockAnnouncementsFail) {
    FoundTarn found(simIdentity("Egret", 1, 6, 0));
    ASSERT_TRUE(found.device);
    TestTarnDevice& device = *found.device;
    NspWait nspWait(100);
    testsupport::LogCapture log;
    struct Case {
        std::vector<legacysim::SimWatch::DataPacket> packets;
        const char* message;
    };
    const Case cases[] = {
        {{{1025, pattern(1024, 1)}}, "size of data (1025) exceeds max size (1024)"},
        {{{100, pattern(50, 1)}}, "size of data (100) exceeds the packet's data (50)"},
        {{{10, pattern(10, 1)}, {60, pattern(40, 1)}},
         "size of data (60) exceeds the packet's data (40)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        found.sim.watch.scriptDataNext(c.packets);
        std::vector<std::uint8_t> out(8, 0x55);
        EXPECT_EQ(-1, device.PMemDataNext(out));
        EXPECT_EQ(std::vector<std::uint8_t>(8, 0x55), out);
        EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, c.message));
    }
}

TEST(TarnDeviceFound, RawMemoryFlagsAgesAndStatus) {
    FoundTarn found(simIdentity("Wren", 1, 0, 0, true, 256));
    ASSERT_TRUE(found.device);
    TestTarnDevice& device = *found.device;
    legacysim::SimWatch& watch = found.sim.watch;
    EXPECT_FALSE(device.supportsUtf8Encoding());

    testsupport::LogCapture log;
    const legacysim::Bytes bytes = pattern(600, 5);
    EXPECT_EQ(DEVICE_RESULT_OK, device.writeRawMemory(16, bytes.data(), 600));
    // One line before each of the three data packets.
    EXPECT_EQ(3u, log.count(LOG_LEVEL_TRACE, "NspTaskWritePmemRaw: setting timeout 200000"));
    std::vector<std::uint8_t> back(600);
    std::uint32_t count = 0;
    EXPECT_EQ(DEVICE_RESULT_OK, device.readRawMemory(16, back.data(), 600, count));
    EXPECT_EQ(600u, count);
    EXPECT_EQ(bytes, back);
    EXPECT_EQ((std::vector<std::uint32_t>{256, 256, 88}), watch.readChunks(11));

    watch.setRunTimeFlags(11);
    EXPECT_EQ(DEVICE_RESULT_OK, device.setMSyncFlag(false));
    watch.setRunTimeFlags(10);
    EXPECT_EQ(DEVICE_RESULT_OK, device.setMSyncFlag(true));
    EXPECT_EQ((std::vector<std::uint32_t>{10, 11}), watch.writtenRunTimeFlags());

    watch.setReply(21, {1, 0xE8, 0x07, 12, 31, 5, 6, 7, 8, 99});
    sirfSgeeAge age;
    ASSERT_EQ(DEVICE_RESULT_OK, device.getSgeeAge(age));
    EXPECT_EQ(1, age.available);
    EXPECT_EQ(2024, static_cast<int>(age.year));
    EXPECT_EQ(12, age.month);
    EXPECT_EQ(31, age.day);
    EXPECT_EQ(8, age.reserved[3]);
    watch.setReply(41, {1, 0xE9, 0x07});
    ASSERT_EQ(DEVICE_RESULT_OK, device.getGlonassAge(age));
    EXPECT_EQ(2025, static_cast<int>(age.year));
    EXPECT_EQ(0, age.month);
    EXPECT_EQ(0, age.reserved[3]);

    bool flag = false;
    unsigned value = 0;
    watch.setReply(38, {0x78, 0x56, 0x34, 0x12, 0});
    ASSERT_EQ(DEVICE_RESULT_OK, device.appStatus(flag, value));
    EXPECT_EQ(0x12345678u, value);
    EXPECT_TRUE(flag);
    watch.setReply(38, {1, 0, 0, 0, 3});
    ASSERT_EQ(DEVICE_RESULT_OK, device.appStatus(flag, value));
    EXPECT_EQ(1u, value);
    EXPECT_FALSE(flag);
}

// The watch's application status is polled on its own thread while a driver reads the raw
// memory, and both travel as message 11. A watch that leaves the poll unanswered, or answers
// it only after the poll gave up, must cost the reads nothing but time: each read gets its own
// bytes, and no poll takes another request's answer (or a late one) for its own.
TEST(TarnDeviceFound, ASlowStatusPollLeavesTheReadsBesideItWhole) {
    struct Case {
        const char* name;
        bool lateAnswers;  // else the poll is never answered
    };
    for (const Case& c : {Case{"silent", false}, Case{"late", true}}) {
        SCOPED_TRACE(c.name);
        FoundTarn found(simIdentity("Wren", 1, 0, 0, true, 256));
        ASSERT_TRUE(found.device);
        TestTarnDevice& device = *found.device;
        legacysim::SimWatch& watch = found.sim.watch;
        NspWait nspWait(100);  // a poll gives up after four sends, about 400 ms
        testsupport::LogCapture log;
        const legacysim::Bytes memory = pattern(4096, 9);
        watch.setMemory(11, memory);
        watch.setSilent(11, 38);

        std::atomic<bool> reading{true};
        // The late watch answers each poll 600 ms after it came, when its task has ended.
        std::atomic<unsigned> lateSent{0};
        std::thread late([&] {
            std::size_t seen = 0;
            std::vector<std::pair<std::chrono::steady_clock::time_point, legacysim::NspMessage>>
                due;
            while (reading && c.lateAnswers) {
                const std::vector<legacysim::NspMessage> requests = watch.requests();
                for (; seen < requests.size(); ++seen) {
                    if (requests[seen].id != 11 || requests[seen].subId != 38) continue;
                    legacysim::NspMessage answer =
                        legacysim::SimNspDevice::answerTo(requests[seen], 38);
                    answer.data = {1, 0, 0, 0, 0};
                    due.emplace_back(
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(600), answer);
                }
                while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
                    found.sim.device.send(due.front().second);
                    due.erase(due.begin());
                    ++lateSent;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::atomic<unsigned> polls{0}, pollsAnswered{0}, pollsWrong{0};
        std::thread poller([&] {
            while (reading) {
                bool flag = false;
                unsigned value = 0;
                const DeviceResult result = device.appStatus(flag, value);
                ++polls;
                // Only the poll's own answer counts, and the watch answers it with value 1.
                if (result == DEVICE_RESULT_OK && value == 1 && flag)
                    ++pollsAnswered;
                else if (result != DEVICE_RESULT_ERROR_TIMEOUT)
                    ++pollsWrong;
            }
        });
        // The threads are joined below, so a failed wait goes on to the reads.
        EXPECT_TRUE(testsupport::waitFor([&] { return watch.count(11, 38) > 0; }));
        // The late answers come in while the reads run.
        if (c.lateAnswers) {
            EXPECT_TRUE(testsupport::waitFor([&] { return lateSent > 0; }));
        }

        int failures = 0;
        for (std::uint32_t i = 0; i < 6; ++i) {
            const std::uint32_t address = 100 + i * 611;
            std::vector<std::uint8_t> back(300);
            std::uint32_t count = 0;
            const DeviceResult result = device.readRawMemory(address, back.data(), 300, count);
            if (result != DEVICE_RESULT_OK || count != 300) {
                ++failures;
                continue;
            }
            EXPECT_EQ(legacysim::Bytes(memory.begin() + address, memory.begin() + address + 300),
                      back)
                << "read " << i;
        }
        reading = false;
        poller.join();
        late.join();
        EXPECT_EQ(0, failures);
        EXPECT_EQ(0u, pollsWrong);
        const std::size_t dropped =
            log.count(LOG_LEVEL_DEBUG, "NspTask::processPacket: Ignore packet");
        if (c.lateAnswers) {
            EXPECT_GT(dropped, 0u);  // a late answer met a task of the same id and was dropped
        } else {
            // Nothing strays: every read's answers reached the read.
            EXPECT_EQ(0u, dropped);
            EXPECT_EQ(0u, pollsAnswered);
        }
        EXPECT_GT(polls, 0u);
        EXPECT_GE(watch.count(11, 38), 4u);  // the poll was out while the reads ran
    }
}

// Marking logs synced reports what happened; only a watch without the command counts as done.
TEST(TarnDeviceFound, MarkLogsSyncedReportsFailures) {
    FoundTarn found(simIdentity("Egret", 1, 6, 0));
    ASSERT_TRUE(found.device);
    TestTarnDevice& device = *found.device;
    legacysim::SimWatch& watch = found.sim.watch;
    NspWait nspWait(60);
    testsupport::LogCapture log;

    EXPECT_EQ(DEVICE_RESULT_OK, device.markLogsSynced());
    EXPECT_EQ(1u, watch.count(11, 27));
    watch.setErrorFlags(11, 27, 0x02);
    EXPECT_EQ(DEVICE_RESULT_OK, device.markLogsSynced());
    watch.setErrorFlags(11, 27, 0x01);
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.markLogsSynced());
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR, "TarnDevice::markLogsSynced TASK_RESULT_ERROR"));
    watch.setErrorFlags(11, 27, 0);
    watch.setSilent(11, 27);
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device.markLogsSynced());

    // A failed flag read stops before the write.
    watch.setSilent(11, 25);
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, device.setMSyncFlag(true));
    EXPECT_EQ(0u, watch.count(11, 26));
    EXPECT_EQ(1u,
              log.count(LOG_LEVEL_ERROR, "Reading runtime flag failed: TASK_RESULT_ERROR_TIMEOUT"));
}

// Each raw write packet waits its own long time-out; the failure is logged with its address.
TEST(TarnDevice, RawWriteWaitsItsOwnTimeoutAndLogsTheFailure) {
    ClockRig<TestTarnDevice> rig("Bunting", 1024);
    testsupport::LogCapture log;
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, rig.device->writeRawMemory(16, bytes, 4));
    EXPECT_NE(0, std::count(rig.rig.host->waits.begin(), rig.rig.host->waits.end(), 200000u));
    for (unsigned wait : rig.rig.host->waits) EXPECT_TRUE(wait == 200000 || wait == 0) << wait;
    EXPECT_EQ(1u, log.count(LOG_LEVEL_ERROR,
                            "TarnDevice::writeRawMemory: failed to write to memory at 16: -2"));
}

TEST(TarnDevice, DefaultsSendNothing) {
    ClockRig<TestTarnDevice> rig("Bunting", 1024);
    TestTarnDevice& device = *rig.device;
    sirfSgeeAge age;
    age.year = 1999;
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.getGlonassAge(age));
    EXPECT_EQ(1999, static_cast<int>(age.year));
    const std::uint8_t data[2] = {1, 2};
    EXPECT_EQ(DEVICE_RESULT_OK, device.updateSgee(data, 2));
    EXPECT_EQ(DEVICE_RESULT_OK, device.updateGlonass(data, 2));
    ltjson::Json json;
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, device.loadRoutes(json));
    sjson::Object settings;
    EXPECT_EQ(DEVICE_RESULT_NOT_IMPLEMENTED, device.loadSettings(settings));
    EXPECT_EQ(-1, device.getMaxPoiCount());
    EXPECT_FALSE(device.supportsBinaryArea());
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ("TarnDevice", device.getClassName());
    EXPECT_TRUE(rig.rig.peer.requests.empty());
}

// A block whose parts stop coming is asked again; the watch sends it anew from its start, and
// only that answer is kept.
TEST(TarnDevice, BlockAskedAgainIsCollectedOnce) {
    ClockRig<TestTarnDevice> rig("Bunting", 1024);
    auto part = [](const Parley::NspPacket& request, std::uint8_t first, std::uint32_t size,
                   bool more) {
        Parley::NspPacket answer = devicetest::NspPeer::answerTo(request);
        if (more) answer.flags |= Parley::NSP_FLAG_DATA_CONTINUE;
        answer.data[4] = static_cast<std::uint8_t>(size);
        for (std::uint32_t i = 0; i < size; ++i) answer.data[8 + i] = first;
        answer.dataSize = 8 + size;
        return answer;
    };
    int asked = 0;
    rig.rig.peer.script = [&](const Parley::NspPacket& request) {
        if (++asked == 1) return std::vector<Parley::NspPacket>{part(request, 0xA1, 3, true)};
        return std::vector<Parley::NspPacket>{part(request, 0xA1, 3, true),
                                              part(request, 0xB2, 2, false)};
    };
    std::vector<std::uint8_t> out;
    EXPECT_EQ(5, rig.device->PMemDataNext(out));
    EXPECT_EQ((std::vector<std::uint8_t>{0xA1, 0xA1, 0xA1, 0xB2, 0xB2}), out);
    EXPECT_EQ(2, asked);
}
