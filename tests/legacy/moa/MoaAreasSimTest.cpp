// The Moa driver's binary data areas against a simulated watch: the area table in pieces,
// lookups, reads of the parts that headers announce, block writes with their finalize, and
// checksum queries.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "SimBytes.h"
#include "core/common/FileHelpers.h"
#include "kbem/KbemTestUtil.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeArray.h"
#include "legacy/moa/NspTaskWritePmemRawFinalizeWithChecksum.h"
#include "support/LogCapture.h"

using boost::property_tree::ptree;
using kfltest::Bytes;
using kfltest::LibraryFolder;
using legacysim::NspMessage;
using legacysim::SimArea;
using legacysim::SimAreas;
using testsupport::LogCapture;

namespace {

constexpr std::uint32_t kBase = 0x100000;
constexpr std::uint32_t kAreaSize = 0x20000;
constexpr std::uint8_t kErrorFailed = 0x01;
constexpr std::uint8_t kErrorNotSupported = 0x02;

// The watch's descriptors: a setting and the area table.
Bytes descriptors() {
    MessageBuilder builder("0113");
    builder.descriptor(1, {"<PTH>kfl.DeviceSettings.Volume", "<FRM>uint8"});
    std::uint16_t id = 2;
    for (const auto& lines : SimAreas::descriptorLines()) {
        Bytes payload{static_cast<std::uint8_t>(id), 0};
        for (const std::string& line : lines) {
            payload.insert(payload.end(), line.begin(), line.end());
            payload.push_back('\n');
        }
        builder.chunk(0, payload);
        ++id;
    }
    return builder.bytes();
}

legacysim::SimIdentity moaIdentity() {
    legacysim::SimIdentity id = enddevicetest::simIdentity("Moa", 2, 4, 12);
    id.serial = "MOA0000000000042";
    id.hw[0] = 66;  // 8 MiB of external flash
    return id;
}

// The nine named areas, then areas the reads must refuse.
std::vector<SimArea> tableAreas() {
    std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
    areas.push_back({"AtZero", 0, 100, ""});
    areas.push_back({"Empty", kBase, 0, ""});
    areas.push_back({"Huge", kBase, 8388609, ""});
    return areas;
}

std::uint32_t addressOf(const std::string& name) {
    for (const SimArea& area : tableAreas())
        if (area.name == name) return area.address;
    return 0;
}

void put16(Bytes& image, std::size_t at, std::uint16_t value) {
    image[at] = static_cast<std::uint8_t>(value);
    image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(Bytes& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A watch whose raw memory holds the areas; each area's bytes count up from its start, so a
// byte read from the wrong place shows.
struct AreaWatch {
    explicit AreaWatch(std::size_t pieces = 1, std::vector<SimArea> areas = tableAreas())
        : found(moaIdentity(), {"Moa"}, {}, [&](legacysim::SimWatch& watch) {
              watch.setBlob(18, 2, descriptors());
              watch.binaryAreas().set(areas, descriptors(), pieces);
              Bytes memory(kBase + 9 * kAreaSize);
              for (std::size_t i = 0; i < memory.size(); ++i)
                  memory[i] = static_cast<std::uint8_t>(i % 251);
              watch.setMemory(11, memory);
          }) {}

    legacysim::SimWatch& watch() { return found.sim.watch; }
    // Puts `bytes` at the start of the named area.
    void fill(const std::string& name, const Bytes& bytes) {
        Bytes memory = watch().memory(11);
        std::copy(bytes.begin(), bytes.end(), memory.begin() + addressOf(name));
        watch().setMemory(11, memory);
    }
    // The lengths of the raw reads since the last call.
    std::vector<std::uint32_t> newReads() {
        const std::vector<std::uint32_t> all = watch().readChunks(11);
        std::vector<std::uint32_t> fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    }
    // What the raw memory holds at `address`.
    Bytes at(std::uint32_t address, std::size_t n) {
        const Bytes memory = watch().memory(11);
        return Bytes(memory.begin() + address, memory.begin() + address + n);
    }

    LibraryFolder library;
    enddevicetest::FoundDevice<MoaDevice> found;
    std::size_t seen = 0;
};

std::vector<std::uint32_t> tableWords(const legacysim::SimWatch& watch) {
    std::vector<std::uint32_t> words;
    for (const NspMessage& request : watch.requests())
        if (request.id == 11 && request.subId == 33)
            words.push_back(legacysim::get32(request.data, 0));
    return words;
}

}  // namespace

// The table comes in three pieces: the first request carries 0, each later one the word of
// the answer before; the decoded entries land at kfl.BinaryDataAreas in the watch's order.
TEST(MoaAreasSim, TableInPiecesLandsAtBinaryDataAreas) {
    AreaWatch rig(3);
    ASSERT_TRUE(rig.found.device);
    ptree tree;
    tree.put("kfl.BinaryDataAreas.Stale", "x");
    ASSERT_EQ(DEVICE_RESULT_OK, rig.found.device->getBinaryAreas(tree));

    EXPECT_EQ((std::vector<std::uint32_t>{0, SimAreas::kFirstWord, SimAreas::kFirstWord + 1}),
              tableWords(rig.watch()));
    const ptree& areas = tree.get_child("kfl.BinaryDataAreas");
    std::vector<std::string> names;
    for (const auto& child : areas) {
        EXPECT_EQ("BinaryDataArea", child.first);
        names.push_back(child.second.get<std::string>("Name"));
    }
    ASSERT_EQ(12u, names.size());
    EXPECT_EQ("Waypoints", names[0]);
    EXPECT_EQ("EventLog", names[8]);
    bool found = false;
    const ptree& routes = MoaDevice::findBinaryArea(found, tree, "Routes");
    ASSERT_TRUE(found);
    EXPECT_EQ(std::to_string(kBase + kAreaSize), routes.get<std::string>("Address"));
    EXPECT_EQ(std::to_string(kAreaSize), routes.get<std::string>("Size"));
    EXPECT_EQ(std::string(64, '0'), routes.get<std::string>("Checksum"));
}

// A table the watch will not send, and one that does not decode.
TEST(MoaAreasSim, TableFailures) {
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    LogCapture log;
    rig.watch().setErrorFlags(11, 33, kErrorFailed);
    ptree tree;
    EXPECT_EQ(DEVICE_RESULT_ERROR, rig.found.device->getBinaryAreas(tree));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "MoaDevice::getKflBinaryAreas: Failed to read binary areas"));

    rig.watch().setErrorFlags(11, 33, 0);
    // Less than a message header.
    const Bytes broken{'K', 'B', 'E', 'M', '0', '1', '1'};
    rig.watch().binaryAreas().setTable(broken);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.found.device->getBinaryAreas(tree));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "MoaDevice::getKflBinaryAreas: Failed to decode"));
    EXPECT_FALSE(tree.get_child_optional("kfl.BinaryDataAreas"));
}

// Lookups walk the table in order: the first entry of a name wins, and an entry without a
// name ends every lookup, even of names after it.
TEST(MoaAreasSim, LookupsTakeTheFirstNameAndStopAtAMissingOne) {
    std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
    SimArea second = areas[1];
    second.checksum = std::string(64, 'B');
    areas.push_back(second);
    {
        AreaWatch rig(1, areas);
        ASSERT_TRUE(rig.found.device);
        std::string checksum;
        EXPECT_EQ(DEVICE_RESULT_OK, rig.found.device->getBinAreaChecksum("Routes", true, checksum));
        EXPECT_EQ(std::string(64, '0'), checksum);
    }
    areas.insert(areas.begin(), SimArea{"", kBase, kAreaSize, std::string(64, 'A')});
    AreaWatch rig(1, areas);
    ASSERT_TRUE(rig.found.device);
    LogCapture log;
    for (const char* name : {"Waypoints", "Routes", "EventLog"}) {
        std::string checksum = "old";
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
                  rig.found.device->getBinAreaChecksum(name, true, checksum));
        EXPECT_EQ("", checksum);
        std::vector<unsigned char> bytes;
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.found.device->readBinaryArea(name, bytes));
    }
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "findBinaryArea: failed."));
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.found.device->getBinaryAreas(tree));
    EXPECT_TRUE(MoaDevice::getBinaryArea(tree, "Routes").empty());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "getBinaryArea: failed."));
}

namespace {

struct ReadRow {
    const char* name;
    std::function<Bytes()> header;  // what the area starts with
    DeviceResult result;
    std::vector<std::uint32_t> reads;  // lengths of the raw reads
    // The parts read, as (offset, length); everything else must be 0xFF.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;
};

Bytes waypointsHeader(std::uint16_t version, std::uint16_t count) {
    Bytes header(6, 0);
    put16(header, 0, version);
    put16(header, 2, count);
    return header;
}

Bytes routesHeader(std::uint32_t routes, std::uint32_t points, bool extra,
                   std::vector<std::uint16_t> waypoints = {}) {
    Bytes image(122632 + 20 * routes, 0);
    put32(image, 0, 0x0100340C);
    put32(image, 4, routes);
    put32(image, 8, points);
    image[14] = extra ? 1 : 0;
    for (std::size_t i = 0; i < waypoints.size(); ++i)
        put16(image, 122632 + 20 * i + 13, waypoints[i]);
    return image;
}

Bytes appsHeader(std::uint16_t count, std::uint32_t lastOffset) {
    Bytes image(8 + 4 * count, 0);
    put16(image, 0, count);
    image[2] = static_cast<std::uint8_t>((count & 0xFF) ^ (count >> 8) ^ 2);
    put32(image, 4 + 4 * count, lastOffset);
    return image;
}

}  // namespace

// Only the parts that headers announce are read; the rest of the area is 0xFF. An area of
// no known layout is read whole, and an entry with no address or size, or a size beyond the
// watch's memory, is refused before any read.
TEST(MoaAreasSim, ReadBinaryAreaReadsWhatHeadersAnnounce) {
    const std::vector<ReadRow> rows = {
        {"Waypoints", [] { return waypointsHeader(820, 0); }, DEVICE_RESULT_OK, {6}, {{0, 6}}},
        {"Waypoints", [] { return waypointsHeader(821, 5); }, DEVICE_RESULT_OK, {6}, {{0, 6}}},
        {"Waypoints",
         [] { return waypointsHeader(820, 2); },
         DEVICE_RESULT_OK,
         {6, 104},
         {{0, 6}, {32, 104}}},
        {"Waypoints",
         [] { return waypointsHeader(822, 3); },
         DEVICE_RESULT_OK,
         {6, 162},
         {{0, 6}, {32, 162}}},
        {"Waypoints",
         [] { return waypointsHeader(822, 0xFFFF); },
         DEVICE_RESULT_NOT_VALID_DATA,
         {6},
         {{0, 6}}},
        {"Routes", [] { return routesHeader(0, 0, false); }, DEVICE_RESULT_OK, {32}, {{0, 32}}},
        {"Routes",
         [] { return routesHeader(2, 5, false); },
         DEVICE_RESULT_OK,
         {32, 104, 60},
         {{0, 32}, {32, 104}, {2632, 60}}},
        {"Routes",
         [] {
             return routesHeader(2, 0, true, {3, 4});
         },
         DEVICE_RESULT_OK,
         {32, 104, 40, 28},
         {{0, 32}, {32, 104}, {122632, 40}, {123632, 28}}},
        {"CustomModes",
         [] {
             return Bytes{0x10, 0x00, 0x00, 0x00};
         },
         DEVICE_RESULT_NOT_VALID_DATA,
         {4},
         {{0, 4}}},
        {"CustomModes",
         [] {
             return Bytes{0x10, 0x00, 100, 0x00};
         },
         DEVICE_RESULT_OK,
         {4, 100},
         {{0, 4}, {4, 100}}},
        {"Apps", [] { return appsHeader(0, 0); }, DEVICE_RESULT_OK, {3}, {{0, 3}}},
        {"Apps", [] { return appsHeader(2, 16); }, DEVICE_RESULT_OK, {3, 12}, {{0, 3}, {4, 12}}},
        {"Apps",
         [] { return appsHeader(2, 16 + 300); },
         DEVICE_RESULT_OK,
         {3, 12, 300},
         {{0, 3}, {4, 12}, {16, 300}}},
        // A last offset before the data wraps the getter's 32-bit length.
        {"Apps",
         [] { return appsHeader(2, 10); },
         DEVICE_RESULT_NOT_VALID_DATA,
         {3, 12},
         {{0, 3}, {4, 12}}},
        {"TrainingProgram", [] { return Bytes(12, 0); }, DEVICE_RESULT_OK, {12}, {{0, 12}}},
        {"TrainingProgram",
         [] {
             Bytes header(12, 0);
             header[8] = 2;
             return header;
         },
         DEVICE_RESULT_OK,
         {12, 80},
         {{0, 12}, {12, 80}}},
    };
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    for (const ReadRow& row : rows) {
        const Bytes header = row.header();
        SCOPED_TRACE(std::string(row.name) + " " + std::to_string(header[0] | header[1] << 8));
        rig.fill(row.name, header);
        rig.newReads();
        std::vector<unsigned char> out;
        EXPECT_EQ(row.result, rig.found.device->readBinaryArea(row.name, out));
        EXPECT_EQ(row.reads, rig.newReads());
        ASSERT_EQ(kAreaSize, out.size());
        const Bytes memory = rig.at(addressOf(row.name), kAreaSize);
        std::vector<bool> read(kAreaSize, false);
        for (const auto& [offset, length] : row.parts)
            std::fill(read.begin() + offset, read.begin() + offset + length, true);
        for (std::size_t i = 0; i < kAreaSize; ++i)
            if (out[i] != (read[i] ? memory[i] : 0xFF)) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
    }

    // No layout known: exactly what the raw read delivered.
    rig.newReads();
    std::vector<unsigned char> out;
    EXPECT_EQ(DEVICE_RESULT_OK, rig.found.device->readBinaryArea("EventLog", out));
    EXPECT_EQ(rig.at(addressOf("EventLog"), kAreaSize), out);
    EXPECT_FALSE(rig.newReads().empty());

    for (const char* name : {"AtZero", "Empty", "Huge", "Nowhere"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.found.device->readBinaryArea(name, out));
        EXPECT_TRUE(rig.newReads().empty());
    }
    // The reads worked on copies: the device tree holds no table, so a query reads it.
    const unsigned tables = rig.watch().count(11, 33);
    std::string checksum;
    EXPECT_EQ(DEVICE_RESULT_OK, rig.found.device->getBinAreaChecksum("Routes", false, checksum));
    EXPECT_EQ(tables + 1, rig.watch().count(11, 33));
}

// A failing raw read ends the read of an area with its result.
TEST(MoaAreasSim, FailedPartReadEndsTheRead) {
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    rig.fill("Waypoints", waypointsHeader(820, 2));
    enddevicetest::NspWait wait(300);
    rig.watch().setErrorFlags(11, 23, kErrorFailed);
    std::vector<unsigned char> out;
    EXPECT_EQ(DEVICE_RESULT_ERROR, rig.found.device->readBinaryArea("Waypoints", out));
    EXPECT_EQ(1u, rig.watch().count(11, 23));
}

namespace {

struct WriteRow {
    const char* what;
    std::size_t imageSize;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    DeviceResult result;
    const char* logLine;  // the ERROR line of a refusal
};

}  // namespace

// Blocks may touch but not overlap, go backwards, or reach past the image or the area; a
// refused image is not written at all. A good image is written block by block, only the
// blocks, then finalized with the checksum of the bytes it covers, which becomes the entry's.
TEST(MoaAreasSim, WriteBinaryAreaWritesTheBlocksAndFinalizes) {
    const std::vector<WriteRow> rows = {
        {"adjacent", 15, {{0, 10}, {10, 5}}, DEVICE_RESULT_OK, nullptr},
        {"overlapping",
         15,
         {{0, 10}, {8, 4}},
         DEVICE_RESULT_ERROR,
         "MoaDevice::validateBinary: Invalid binary configuration"},
        {"backwards",
         15,
         {{10, 5}, {0, 10}},
         DEVICE_RESULT_ERROR,
         "MoaDevice::validateBinary: Invalid binary configuration"},
        {"ending at Size", kAreaSize, {{0, 4}, {kAreaSize - 5, 5}}, DEVICE_RESULT_OK, nullptr},
        {"past the image",
         20,
         {{15, 10}},
         DEVICE_RESULT_ERROR,
         "MoaDevice::validateBinary: Invalid binary configuration"},
        {"wrapping",
         20,
         {{15, ~std::uint64_t{0} - 10}},
         DEVICE_RESULT_ERROR,
         "MoaDevice::validateBinary: Invalid binary configuration"},
        {"whole image", kAreaSize, {}, DEVICE_RESULT_OK, nullptr},
        {"one byte more than Size",
         kAreaSize + 1,
         {},
         DEVICE_RESULT_ERROR,
         "MoaDevice::validateBinary: too much data: 131073 to 131072 storage"},
        {"empty", 0, {}, DEVICE_RESULT_ERROR, "MoaDevice::validateBinary: no binary"},
    };
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    MoaDevice& device = *rig.found.device;
    bool found = false;
    ptree& entry = device.getBinaryAreaInfo("Rules", found);
    ASSERT_TRUE(found);
    const std::uint32_t address = addressOf("Rules");
    for (const WriteRow& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes image(row.imageSize);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(0xA0 + i % 7);
        const Bytes before = rig.at(address, kAreaSize);
        const std::string oldChecksum = entry.get<std::string>("Checksum");
        const unsigned writes = rig.watch().count(11, 22);
        const unsigned finalizes = rig.watch().count(11, 24);
        LogCapture log;
        std::string checksum;
        EXPECT_EQ(row.result, device.writeBinaryArea(entry, image, row.blocks, 12, checksum));
        const Bytes after = rig.at(address, kAreaSize);
        if (row.result != DEVICE_RESULT_OK) {
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, row.logLine));
            EXPECT_EQ(writes, rig.watch().count(11, 22));
            EXPECT_EQ(finalizes, rig.watch().count(11, 24));
            EXPECT_EQ(before, after);
            EXPECT_EQ(oldChecksum, entry.get<std::string>("Checksum"));
            continue;
        }
        // Only the blocks (or, without blocks, the whole image) changed.
        std::vector<bool> covered(kAreaSize, row.blocks.empty());
        if (row.blocks.empty()) std::fill(covered.begin() + row.imageSize, covered.end(), false);
        for (const auto& block : row.blocks)
            std::fill(covered.begin() + block.offset, covered.begin() + block.offset + block.size,
                      true);
        for (std::size_t i = 0; i < kAreaSize; ++i)
            if (after[i] != (covered[i] ? image[i] : before[i])) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
        const std::string expected = Util::calcChecksum(image.data(), 12);
        EXPECT_EQ(expected, checksum);
        EXPECT_EQ(expected, entry.get<std::string>("Checksum"));
        EXPECT_EQ(finalizes + 1, rig.watch().count(11, 24));
        const NspMessage finalize = rig.watch().requests().back();
        ASSERT_EQ(24, finalize.subId);
        Bytes payload{0, 0, 0, 0, 0, 0, 0, 0};
        put32(payload, 0, address);
        payload.insert(payload.end(), expected.begin(), expected.end());
        EXPECT_EQ(payload, finalize.data);
        // The watch took it as the area's checksum.
        std::string watchChecksum;
        EXPECT_EQ(DEVICE_RESULT_OK, device.getBinAreaChecksum("Rules", true, watchChecksum));
        EXPECT_EQ(expected, watchChecksum);
    }
}

// The checksum covers at most the image; a refused finalize leaves the entry's checksum.
TEST(MoaAreasSim, ChecksumLengthAndRefusedFinalize) {
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    MoaDevice& device = *rig.found.device;
    bool found = false;
    ptree& entry = device.getBinaryAreaInfo("Apps", found);
    ASSERT_TRUE(found);
    const Bytes image(40, 0x5C);
    std::string checksum;
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeBinaryArea(entry, image, {}, 1000, checksum));
    EXPECT_EQ(Util::calcChecksum(image.data(), image.size()), checksum);

    rig.watch().setErrorFlags(11, 24, kErrorFailed);
    std::string refused = "untouched";
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.writeBinaryArea(entry, Bytes(40, 0x11), {}, 40, refused));
    EXPECT_EQ("untouched", refused);
    EXPECT_EQ(checksum, entry.get<std::string>("Checksum"));

    // An entry whose size is beyond the watch's memory is refused before any write.
    ptree huge = entry;
    huge.put("Size", "8388609");
    const unsigned writes = rig.watch().count(11, 22);
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.writeBinaryArea(huge, image, {}, 40, refused));
    EXPECT_EQ(writes, rig.watch().count(11, 22));
}

// A checksum query of a cached name costs no traffic; a name the cache lacks reads the table
// once, and so does a refresh; a name the watch does not list gives -7. The device tree keeps
// what it had.
TEST(MoaAreasSim, ChecksumQueries) {
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    MoaDevice& device = *rig.found.device;
    bool found = false;
    device.getBinaryAreaInfo("GpsSGEE", found);
    ASSERT_TRUE(found);
    const unsigned reads = rig.watch().count(11, 33);

    std::string checksum;
    EXPECT_EQ(DEVICE_RESULT_OK, device.getBinAreaChecksum("GpsSGEE", false, checksum));
    EXPECT_EQ(std::string(64, '0'), checksum);
    EXPECT_EQ(reads, rig.watch().count(11, 33));

    EXPECT_EQ(DEVICE_RESULT_OK, device.getBinAreaChecksum("GpsSGEE", true, checksum));
    EXPECT_EQ(reads + 1, rig.watch().count(11, 33));

    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device.getBinAreaChecksum("Nowhere", false, checksum));
    EXPECT_EQ("", checksum);
    EXPECT_EQ(reads + 2, rig.watch().count(11, 33));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "findBinaryArea: no such area found (Nowhere)."));
}

// The finalize of several areas: the request carries the count and the counted entries; the
// answer's table replaces the task's, a count of 0 meaning success and any other naming the
// area that failed; a watch without the request refuses it.
TEST(MoaAreasSim, FinalizeArrayTask) {
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    const auto run = [&](Task::NSP::NspTaskWritePmemRawFinalizeArray& task) {
        task.setCount(2);
        task.entries()[0].address = addressOf("Routes");
        task.entries()[0].checksum.fill(0xAB);
        task.entries()[1].address = addressOf("Apps");
        task.entries()[1].checksum.fill(0x01);
        return task.runTask();
    };

    Task::NSP::NspTaskWritePmemRawFinalizeArray done(rig.found.device.get());
    ASSERT_EQ(Task::TASK_RESULT_OK, run(done));
    EXPECT_EQ(0u, done.count());
    const NspMessage request = rig.watch().requests().back();
    ASSERT_EQ(4u + 2 * 36, request.data.size());
    EXPECT_EQ(2u, legacysim::get32(request.data, 0));
    EXPECT_EQ(addressOf("Routes"), legacysim::get32(request.data, 4));
    EXPECT_EQ(Bytes(32, 0xAB), Bytes(request.data.begin() + 8, request.data.begin() + 40));
    EXPECT_EQ(addressOf("Apps"), legacysim::get32(request.data, 40));
    std::string checksum;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.found.device->getBinAreaChecksum("Routes", true, checksum));
    std::string digest;
    for (int i = 0; i < 32; ++i) digest += "AB";
    EXPECT_EQ(digest, checksum);

    rig.watch().binaryAreas().failFinalizeArray(addressOf("Apps"));
    Task::NSP::NspTaskWritePmemRawFinalizeArray failed(rig.found.device.get());
    ASSERT_EQ(Task::TASK_RESULT_OK, run(failed));
    EXPECT_EQ(1u, failed.count());
    EXPECT_EQ(addressOf("Apps"), failed.entries()[0].address);

    rig.watch().setErrorFlags(11, 39, kErrorNotSupported);
    Task::NSP::NspTaskWritePmemRawFinalizeArray refused(rig.found.device.get());
    EXPECT_EQ(Task::TASK_RESULT_NOT_SUPPORTED, run(refused));
}

// The finalize payload carries at most 1024 characters of checksum text.
TEST(MoaAreasSim, FinalizeChecksumTextIsCut) {
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    Task::NSP::NspTaskWritePmemRawFinalizeWithChecksum task(rig.found.device.get());
    task.setAddress(0x01020304);
    task.setChecksum(std::string(1500, 'C'));
    ASSERT_EQ(Task::TASK_RESULT_OK, task.runTask());
    const NspMessage request = rig.watch().requests().back();
    Bytes expected{4, 3, 2, 1, 0, 0, 0, 0};
    expected.insert(expected.end(), 1024, 'C');
    EXPECT_EQ(expected, request.data);
}

// The settings-tree road's table keeps the watch's checksum as ChecksumDevice, with empty
// server fields; an area's bytes go to a file whole.
TEST(MoaAreasSim, AreaTreeAndAreaFile) {
    AreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.found.device->getBinaryAreaTree(tree));
    for (const auto& child : tree.get_child("kfl.BinaryDataAreas")) {
        EXPECT_FALSE(child.second.get_child_optional("Checksum"));
        EXPECT_EQ("", child.second.get<std::string>("ChecksumServer"));
        EXPECT_EQ("", child.second.get<std::string>("PathToFile"));
    }
    EXPECT_EQ(std::string(64, '0'),
              MoaDevice::getBinaryArea(tree, "Rules").get<std::string>("ChecksumDevice"));

    const std::string path = (rig.library.dir() / "rules.bin").string();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.found.device->loadBinaryAreaToFile(tree, "Rules", path));
    std::vector<std::uint8_t> file;
    ASSERT_TRUE(Util::readFileToBuffer(boost::filesystem::path(path), file));
    EXPECT_EQ(rig.at(addressOf("Rules"), kAreaSize), file);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
              rig.found.device->loadBinaryAreaToFile(tree, "Huge", path));
}
