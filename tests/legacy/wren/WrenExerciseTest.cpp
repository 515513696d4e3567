#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sstream>

#include "legacy/device/base/NspData.h"
#include "legacy/wren/WrenRig.h"
#include "support/LogCapture.h"

using namespace wrentest;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

struct Entry {
    DeviceResult result = DEVICE_RESULT_ERROR;
    std::string json;
};

Entry exercise(WrenDevice& device, const std::string& time) {
    std::ostringstream out;
    const DeviceResult result = device.loadLogEntryToStreams(idOf(time), out, nullptr);
    return {result, out.str()};
}

// The bytes of 11/23 reads the computer asked for, and where the first began.
std::uint64_t rawBytesAsked(const legacysim::SimWatch& watch) {
    std::uint64_t total = 0;
    for (std::uint32_t chunk : watch.readChunks(11)) total += chunk;
    return total;
}

// Three exercises logged into a fresh region: they lie near its start, so a log file of
// 1.1 MB holds them all.
Bytes shortLogFile() {
    testsupport::WritableMemory memory(testsupport::kImageSize);
    testsupport::LoggerRegion region(testsupport::kHeaderAddress,
                                     testsupport::kRegionSize - PMEM_LOGGER_HEADER_SIZE);
    PMemLogger_Reset(&region.logger);
    for (const auto& slice : exercisetest::exerciseSlices()) {
        PMemLogger_OpenNewSlice(&region.logger);
        for (const Bytes& record : slice)
            PMemLogger_PushFront(&region.logger, record.data(),
                                 static_cast<std::uint16_t>(record.size()));
        PMemLogger_CloseNewSlice(&region.logger);
    }
    return Bytes(memory.bytes.begin(), memory.bytes.begin() + 1100000);
}

ptree dumpOptions() {
    ptree rows = options(true);
    rows.put("firmware.upload", "");
    return rows;
}

}  // namespace

// The raw road reads the PMEM area once, keeps a dump of it, and cuts every exercise out of the
// cached image; the dump road finds the same exercise in the log file of the external flash.
TEST(WrenExercise, RawRoadReadsOnceAndDumpRoadAgrees) {
    DataFolder data;
    const Bytes image = testsupport::exerciseImage();
    const std::vector<std::string> times = exercisetest::imageTimes();
    Entry first;
    {
        FoundWren raw(options(), [&](legacysim::SimWatch& watch) { watch.setMemory(11, image); });
        ASSERT_TRUE(raw.device);

        first = exercise(*raw.device, times[1]);
        ASSERT_EQ(DEVICE_RESULT_OK, first.result);
        EXPECT_NE(std::string::npos, first.json.find("\"Samples\""));
        EXPECT_EQ(2750000u, rawBytesAsked(raw.watch()));
        EXPECT_EQ(1000000u, exercisetest::readAddresses(raw.watch(), 11, 23).front());
        ASSERT_TRUE(fs::exists(data.memoryDump()));
        EXPECT_EQ(2750000u, fs::file_size(data.memoryDump()));

        const unsigned reads = raw.watch().count(11, 23);
        EXPECT_EQ(DEVICE_RESULT_OK, exercise(*raw.device, times[0]).result);
        EXPECT_EQ(first.json, exercise(*raw.device, times[1]).json);
        EXPECT_EQ(reads, raw.watch().count(11, 23));
        std::vector<std::uint8_t> pmem;
        ASSERT_TRUE(raw.device->readLogData(pmem));
        EXPECT_TRUE(std::equal(pmem.begin(), pmem.end(), image.begin() + 1000000, image.end()));
        EXPECT_EQ(2750000u, pmem.size());

        // The raw road on an empty vector: zeros below the area.
        std::vector<std::uint8_t> loaded;
        ASSERT_TRUE(raw.device->loadMemory(loaded));
        ASSERT_EQ(3750000u, loaded.size());
        EXPECT_EQ(loaded.begin() + 1000000, std::find_if(loaded.begin(), loaded.begin() + 1000000,
                                                         [](std::uint8_t b) { return b != 0; }));
    }

    FoundWren dump(dumpOptions(), [](legacysim::SimWatch& watch) {
        watch.setMemory(7, exercisetest::extFlash(exercisetest::fullVolume(), true));
    });
    ASSERT_TRUE(dump.device);
    EXPECT_EQ(first.json, exercise(*dump.device, times[1]).json);
    EXPECT_EQ(0u, dump.watch().count(11, 23));
}

// A log file shorter than a full image is read as far as it goes, the rest erased; an empty one
// gives no log memory, and the next call looks again.
TEST(WrenExercise, ShortAndEmptyLogFiles) {
    DataFolder data;
    const Bytes file = shortLogFile();
    const Bytes volume = exercisetest::logVolume(&file);
    FoundWren found(dumpOptions(), [&](legacysim::SimWatch& watch) {
        watch.setMemory(7, exercisetest::extFlash(volume, true));
    });
    ASSERT_TRUE(found.device);
    EXPECT_EQ(DEVICE_RESULT_OK, exercise(*found.device, exercisetest::imageTimes()[2]).result);
    std::vector<std::uint8_t> pmem;
    ASSERT_TRUE(found.device->readLogData(pmem));
    EXPECT_EQ(100000u, pmem.size());
    EXPECT_EQ(100000u, fs::file_size(data.memoryDump()));

    devicetest::NspRig rig;
    ScriptedWren empty(info(), rig.host);
    empty.setOptions(options());
    empty.load = [](std::vector<std::uint8_t>& image) {
        image.clear();
        return true;
    };
    EXPECT_EQ(DEVICE_RESULT_ERROR, exercise(empty, exercisetest::imageTimes()[0]).result);
    EXPECT_FALSE(empty.readLogData(pmem));
    EXPECT_EQ(2, empty.loads);
}

// A failed raw read leaves no image behind: the next call reads again and finds the exercise.
TEST(WrenExercise, FailedReadIsReadAgain) {
    DataFolder data;
    enddevicetest::NspWait wait(300);
    FoundWren found(options(), [](legacysim::SimWatch& watch) {
        watch.setMemory(11, testsupport::exerciseImage());
        watch.setErrorFlags(11, 23, 0x01);
    });
    ASSERT_TRUE(found.device);
    LogCapture log;
    const std::string time = exercisetest::imageTimes()[1];
    EXPECT_EQ(DEVICE_RESULT_ERROR, exercise(*found.device, time).result);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDeviceBase::loadMemory: Failed to read log "
                                "data: -4"));
    EXPECT_FALSE(fs::exists(data.memoryDump()));

    found.watch().setErrorFlags(11, 23, 0);
    EXPECT_EQ(DEVICE_RESULT_OK, exercise(*found.device, time).result);
}

// An image of exactly 1000000 bytes is taken without a dump and holds no log data; an id that
// names no exercise is invalid input; a row without the log definition is refused unread.
TEST(WrenExercise, EdgeImagesAndIds) {
    DataFolder data;
    devicetest::NspRig rig;
    ScriptedWren device(info(), rig.host);
    device.setOptions(options());
    device.load = [](std::vector<std::uint8_t>& image) {
        image.assign(1000000, 0);
        return true;
    };
    EXPECT_TRUE(device.initLogbook());
    EXPECT_FALSE(fs::exists(data.memoryDump()));
    std::vector<std::uint8_t> pmem;
    EXPECT_FALSE(device.readLogData(pmem));
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, exercise(device, exercisetest::imageTimes()[0]).result);
    EXPECT_EQ(1, device.loads);

    ScriptedWren full(info(), rig.host);
    full.setOptions(options());
    full.load = [](std::vector<std::uint8_t>& image) {
        image = testsupport::exerciseImage();
        return true;
    };
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, exercise(full, "2016-05-04T10:30:00").result);
    EXPECT_EQ(DEVICE_RESULT_OK, exercise(full, exercisetest::imageTimes()[0]).result);

    LogCapture log;
    ScriptedWren bare(info(), rig.host);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, exercise(bare, exercisetest::imageTimes()[0]).result);
    EXPECT_EQ(0, bare.loads);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "WrenDeviceBase::loadLogEntryToStreams:"));
    EXPECT_TRUE(rig.peer.requests.empty());
}

// The PMEM area takes at most 2750000 bytes at 1000000, and nothing on a watch read through its
// dump.
TEST(WrenExercise, WriteLogDataBounds) {
    devicetest::NspRig rig;
    rig.ackAll();
    WrenDevice device(info(), rig.host);
    device.setOptions(options());
    std::vector<std::uint8_t> data(2750000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(device.writeLogData(data));
    std::vector<std::uint8_t> written;
    std::uint32_t next = 1000000;
    for (const Parley::NspPacket& request : rig.peer.requests) {
        ASSERT_EQ(22, request.subId);
        ASSERT_EQ(next, Task::NspData::get32(request.data));
        const std::uint32_t n = Task::NspData::get32(request.data + 4);
        written.insert(written.end(), request.data + 8, request.data + 8 + n);
        next += n;
    }
    EXPECT_EQ(data, written);

    LogCapture log;
    const std::size_t requests = rig.peer.requests.size();
    data.push_back(0);
    EXPECT_FALSE(device.writeLogData(data));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "WrenDeviceBase::writeLogData: Invalid log data size 2750001"));
    device.setOptions(options(true));
    data.pop_back();
    EXPECT_FALSE(device.writeLogData(data));
    EXPECT_EQ(requests, rig.peer.requests.size());
}

// A write of the PMEM area leaves no stale copy behind: the next read loads it again.
TEST(WrenExercise, WriteLogDataDropsTheCachedImage) {
    DataFolder data;
    devicetest::NspRig rig;
    rig.ackAll();
    ScriptedWren device(info(), rig.host);
    device.setOptions(options());
    std::vector<std::uint8_t> held(1000000 + 100, 1);
    device.load = [&held](std::vector<std::uint8_t>& image) {
        image = held;
        return true;
    };
    std::vector<std::uint8_t> pmem;
    ASSERT_TRUE(device.readLogData(pmem));
    EXPECT_EQ(std::vector<std::uint8_t>(100, 1), pmem);

    const std::vector<std::uint8_t> written(100, 2);
    ASSERT_TRUE(device.writeLogData(written));
    std::copy(written.begin(), written.end(), held.begin() + 1000000);
    ASSERT_TRUE(device.readLogData(pmem));
    EXPECT_EQ(written, pmem);
    EXPECT_EQ(2, device.loads);
}
