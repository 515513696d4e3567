// The Moa driver's logbook against a simulated watch: the load plan and its filters, moves
// stored in the log library, single logs as timeline JSON, the synced flags of logs and the
// event log.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "legacy/device/manager/KflDeviceRig.h"
#include "legacy/logs/EventLogImage.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/logs/PMemEventLogParser.h"
#include "legacy/logs/TimelineTestSupport.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "support/LogCapture.h"

#include "SimMoaWatch.h"

using boost::property_tree::ptree;
using enddevicetest::FoundDevice;
using kfltest::Bytes;
using kfltest::LibraryFolder;
using legacysim::SimMoaLogbook;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

constexpr const char* kSerial = "MOA0000000000042";
constexpr const char* kMove = "2016-01-01T09:00:00";
constexpr std::uint8_t kErrorFailed = 0x01;

legacysim::SimIdentity moaIdentity() {
    legacysim::SimIdentity id = enddevicetest::simIdentity("Moa", 2, 4, 12);
    id.serial = kSerial;
    id.hw[0] = 66;
    return id;
}

// The watch's logbook as its descriptors describe it; addresses are signed so that a
// logbook can carry a negative one.
Bytes descriptors() {
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceLogBook", "<FRM>none"})
        .descriptor(2, {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"})
        .descriptor(3, {"<PTH>kfl.DeviceLogBook.Summary.UnsyncedRvkLogCount", "<FRM>uint16"})
        .descriptor(4, {"<PTH>kfl.DeviceLogBook.Summary.Entries[Entry"})
        .descriptor(5, {"<PTH>]"})
        .descriptor(6, {"<PTH>,"})
        .descriptor(7, {"<PTH>Entry.Time", "<FRM>utf8"})
        .descriptor(8, {"<PTH>Entry.IsRvkSynced", "<FRM>bool"})
        .descriptor(9, {"<PTH>Entry.MemArea.StartAddress1", "<FRM>int32"})
        .descriptor(10, {"<PTH>Entry.MemArea.EndAddress1", "<FRM>int32"})
        .descriptor(11, {"<PTH>Entry.MemArea.StartAddress2", "<FRM>int32"})
        .descriptor(12, {"<PTH>Entry.MemArea.EndAddress2", "<FRM>int32"})
        .bytes();
}

// The descriptors of the area table, which lists its areas directly under the root.
Bytes areaDescriptors() {
    MessageBuilder builder("0113");
    std::uint16_t id = 1;
    for (const auto& lines : legacysim::SimAreas::descriptorLines()) {
        Bytes payload{static_cast<std::uint8_t>(id++), 0};
        for (const std::string& line : lines) {
            payload.insert(payload.end(), line.begin(), line.end());
            payload.push_back('\n');
        }
        builder.chunk(0, payload);
    }
    return builder.bytes();
}

// Log memory whose every byte tells its address, so a wrong read shows.
Bytes logMemory(std::size_t size) {
    Bytes memory(size);
    for (std::size_t i = 0; i < size; ++i) memory[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return memory;
}

Bytes bytesAt(const Bytes& memory, std::size_t start, std::size_t size) {
    return Bytes(memory.begin() + start, memory.begin() + start + size);
}

Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SimMoaLogbook::Entry entry(const std::string& time, std::optional<bool> synced,
                           std::optional<std::int64_t> start1, std::optional<std::int64_t> end1,
                           std::optional<std::int64_t> start2 = std::nullopt,
                           std::optional<std::int64_t> end2 = std::nullopt) {
    return SimMoaLogbook::Entry{time, synced, start1, end1, start2, end2};
}

// The same entry as the driver's tree holds it.
ptree treeEntry(const SimMoaLogbook::Entry& e) {
    ptree t;
    t.put("Time", e.time);
    if (e.synced) t.put("IsRvkSynced", *e.synced ? "true" : "false");
    if (e.start1) t.put("MemArea.StartAddress1", *e.start1);
    if (e.end1) t.put("MemArea.EndAddress1", *e.end1);
    if (e.start2) t.put("MemArea.StartAddress2", *e.start2);
    if (e.end2) t.put("MemArea.EndAddress2", *e.end2);
    return t;
}

ptree entryList(const std::vector<SimMoaLogbook::Entry>& entries) {
    ptree list;
    for (const auto& e : entries) list.add_child("Entry", treeEntry(e));
    return list;
}

// A Moa watch found by the device manager, with the log library, the data folder and a
// device catalogue (log options for the model unless told otherwise) in a temporary folder.
template <typename Device>
struct MoaWatchOf {
    explicit MoaWatchOf(std::vector<SimMoaLogbook::Entry> entries, Bytes memory = logMemory(8192),
                        bool logOptions = true, Bytes descriptorBlob = descriptors())
        : found(prepared(library, logOptions), {"Moa"}, {}, [&](legacysim::SimWatch& watch) {
              watch.setRealSerial("#RS123");
              watch.setBlob(18, 2, descriptorBlob);
              watch.logbook().setEntries(std::move(entries));
              watch.setMemory(11, std::move(memory));
          }) {}

    static legacysim::SimIdentity prepared(const LibraryFolder& library, bool logOptions) {
        Vellum::setDataDirectory(library.dir());
        Vellum::setConfigDirectory(library.dir());
        ptree row;
        row.put("<xmlattr>.model", "Moa");
        row.put("host.match.device", "Moa");
        if (logOptions) row.put_child("options.log", testsupport::imageDefinition());
        ptree catalogue;
        catalogue.put_child("devices", ptree()).add_child("device", row);
        boost::property_tree::write_xml((library.dir() / "Devices.xml").string(), catalogue);
        return moaIdentity();
    }

    legacysim::SimWatch& watch() { return found.sim.watch; }
    fs::path binlog(const std::string& name) const { return library.dir() / name; }
    void addToLibrary(const std::string& time) {
        ptree log;
        log.put("LogTime", time);
        Vellum::LogLibrary::appInstance()->addDeviceLog(found.device->getDeviceInfoTree(), log);
    }

    LibraryFolder library;
    FoundDevice<Device> found;
};

using MoaWatch = MoaWatchOf<MoaDevice>;

}  // namespace

// The plan of single entries: segments, sizes and the file name; a segment is valid when its
// start is not negative and lies below its end, the second counts only beside a valid first,
// and none may be larger than the watch's memory (8 MiB here).
TEST(MoaLogbook, PlanTakesTheValidSegments) {
    MoaWatch moa({});
    ASSERT_TRUE(moa.found.device);
    struct Row {
        const char* what;
        SimMoaLogbook::Entry entry;
        std::optional<std::pair<long, long>> first, second;
    };
    const Row rows[] = {
        {"start equals end", entry(kMove, false, 100, 100), {}, {}},
        {"negative second start", entry(kMove, false, 0, 4096, -5, 10), {{0, 4096}}, {}},
        {"two segments", entry(kMove, false, 5000, 6000, 100, 300), {{5000, 1000}}, {{100, 200}}},
        {"no second segment", entry(kMove, false, 10, 20), {{10, 10}}, {}},
        {"second without a valid first", entry(kMove, false, -1, 20, 0, 10), {}, {}},
        {"larger than the memory", entry(kMove, false, 0, 8388609), {}, {}},
        {"as large as the memory", entry(kMove, false, 0, 8388608), {{0, 8388608}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ptree entries = entryList({row.entry});
        const ptree plan = moa.found.device->getLogsToLoad(entries, MoaDevice::MOVE_LOAD_ALL);
        ASSERT_EQ(1, plan.get<int>("TotalCount"));
        const ptree& planned = plan.get_child("Entry");
        EXPECT_EQ(kMove, planned.get<std::string>("Time"));
        const std::string file =
            (moa.binlog("binlog_MOA0000000000042-2016-01-01T09_00_00.bin")).string();
        EXPECT_EQ(file, planned.get<std::string>("FileName"));
        EXPECT_EQ(file, entries.get<std::string>("Entry.FileName"));
        long total = 0;
        for (int n : {1, 2}) {
            const auto& expected = n == 1 ? row.first : row.second;
            const std::string i = std::to_string(n);
            EXPECT_EQ(expected.has_value(), planned.count("StartAddress" + i) == 1) << n;
            EXPECT_EQ(expected.has_value(), planned.count("Size" + i) == 1) << n;
            if (!expected) continue;
            EXPECT_EQ(expected->first, planned.get<long>("StartAddress" + i));
            EXPECT_EQ(expected->second, planned.get<long>("Size" + i));
            total += expected->second;
        }
        EXPECT_EQ(total, plan.get<long>("TotalSize"));
    }
}

// The filters: all entries, those marked unsynced, and the latest unsynced one; logs the
// library holds are never planned, 1999-12-31T23:59:59 is never the latest, and a Time that
// is no date is passed over.
TEST(MoaLogbook, PlanFilters) {
    MoaWatch moa({});
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = *moa.found.device;
    const std::vector<SimMoaLogbook::Entry> entries = {
        entry("2015-03-01T10:00:00", false, 0, 10),
        entry("2016-01-01T09:00:00", false, 10, 20),
        entry("2014-05-05T05:05:05", std::nullopt, 20, 30),
        entry("2017-07-07T07:07:07", true, 30, 40),
        entry("1999-12-31T23:59:59", false, 40, 50),
        entry("2018-13-45Tgarbage", false, 50, 60)};
    const auto planned = [&](std::vector<SimMoaLogbook::Entry> list,
                             MoaDevice::MoveLoadFilter filter) {
        ptree tree = entryList(list);
        const ptree plan = device.getLogsToLoad(tree, filter);
        std::vector<std::string> times;
        for (const auto& child : plan)
            if (child.first == "Entry") times.push_back(child.second.get<std::string>("Time"));
        EXPECT_EQ(static_cast<int>(times.size()), plan.get<int>("TotalCount"));
        return times;
    };
    using Times = std::vector<std::string>;
    EXPECT_EQ((Times{"2015-03-01T10:00:00", "2016-01-01T09:00:00", "2014-05-05T05:05:05",
                     "2017-07-07T07:07:07", "1999-12-31T23:59:59", "2018-13-45Tgarbage"}),
              planned(entries, MoaDevice::MOVE_LOAD_ALL));
    EXPECT_EQ((Times{"2015-03-01T10:00:00", "2016-01-01T09:00:00", "1999-12-31T23:59:59",
                     "2018-13-45Tgarbage"}),
              planned(entries, MoaDevice::MOVE_LOAD_NEW));
    EXPECT_EQ(Times{"2016-01-01T09:00:00"}, planned(entries, MoaDevice::MOVE_LOAD_LATEST_UNSYNCED));
    EXPECT_EQ(Times{}, planned({entries[3]}, MoaDevice::MOVE_LOAD_LATEST_UNSYNCED));
    EXPECT_EQ(Times{}, planned({entries[4]}, MoaDevice::MOVE_LOAD_LATEST_UNSYNCED));
    EXPECT_EQ("", device.getLatestUnsyncedLogTime(entryList({entries[4], entries[5]})));

    moa.addToLibrary("2016-01-01T09:00:00");
    EXPECT_EQ(Times{"2015-03-01T10:00:00"}, planned(entries, MoaDevice::MOVE_LOAD_LATEST_UNSYNCED));
    EXPECT_EQ(5u, planned(entries, MoaDevice::MOVE_LOAD_ALL).size());
}

// A long logbook beside a library that already holds many of its logs is planned in work
// linear in both: at this size, asking the library once per entry takes minutes.
TEST(MoaLogbook, LongLogbookBesideALongLibrary) {
    MoaWatch moa({});
    ASSERT_TRUE(moa.found.device);
    constexpr int kEntries = 8000;
    const auto timeOf = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "2016-01-01T%02d:%02d:%02d", i / 3600, i / 60 % 60,
                      i % 60);
        return std::string(text);
    };
    std::vector<SimMoaLogbook::Entry> entries;
    for (int i = 0; i < kEntries; ++i) {
        entries.push_back(entry(timeOf(i), false, i, i + 1));
        if (i % 2 == 0 || i == kEntries - 1) moa.addToLibrary(timeOf(i));
    }
    ptree tree = entryList(entries);
    const ptree plan = moa.found.device->getLogsToLoad(tree, MoaDevice::MOVE_LOAD_ALL);
    EXPECT_EQ(kEntries / 2 - 1, plan.get<int>("TotalCount"));
    EXPECT_EQ(kEntries / 2 - 1, plan.get<int>("TotalSize"));
    EXPECT_EQ(timeOf(1), plan.get<std::string>("Entry.Time"));
    EXPECT_EQ(timeOf(kEntries - 3), moa.found.device->getLatestUnsyncedLogTime(tree));
}

namespace {

struct ProgressRecorder {
    std::mutex mutex;
    std::vector<float> values;
    static void callback(void* user, Task::DeviceTask*, float progress) {
        auto* self = static_cast<ProgressRecorder*>(user);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->values.push_back(progress);
    }
};

}  // namespace

// New moves reach the log library: each stored as binlog_<serial>-<time>.bin with its
// segments in order, recorded with its time and file name; a log the library holds is not
// read at all; progress counts bytes.
TEST(MoaLogbook, LoadMovesStoresNewMoves) {
    const Bytes memory = logMemory(8192);
    MoaWatch moa(
        {entry(kMove, false, 5000, 5300, 100, 400), entry("2016-02-02T10:00:00", false, 2000, 2600),
         entry("2015-01-01T08:00:00", false, 3000, 3100),
         entry("2014-01-01T08:00:00", true, 4000, 4100)},
        memory);
    ASSERT_TRUE(moa.found.device);
    moa.addToLibrary("2016-02-02T10:00:00");
    ProgressRecorder progress;
    moa.found.device->setProgressCB(&ProgressRecorder::callback, &progress);

    EXPECT_EQ(DEVICE_RESULT_OK, moa.found.device->loadMoves());

    Bytes expected = bytesAt(memory, 5000, 300);
    const Bytes second = bytesAt(memory, 100, 300);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, fileBytes(moa.binlog("binlog_MOA0000000000042-2016-01-01T09_00_00.bin")));
    EXPECT_EQ(bytesAt(memory, 3000, 100),
              fileBytes(moa.binlog("binlog_MOA0000000000042-2015-01-01T08_00_00.bin")));
    EXPECT_FALSE(fs::exists(moa.binlog("binlog_MOA0000000000042-2016-02-02T10_00_00.bin")));
    EXPECT_FALSE(fs::exists(moa.binlog("binlog_MOA0000000000042-2014-01-01T08_00_00.bin")));
    EXPECT_EQ((std::vector<std::uint32_t>{300, 300, 100}), moa.watch().readChunks(11));

    // Recorded and saved: a library loaded from the folder has the entry.
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    library->load(moa.library.dir());
    const ptree log = library->getDeviceLog(kSerial, kMove);
    EXPECT_EQ("binlog_MOA0000000000042-2016-01-01T09_00_00.bin", log.get("Filename", ""));
    EXPECT_EQ("false", log.get("MarkedToDevice", ""));
    EXPECT_FALSE(log.get("SyncedTime", "").empty());
    EXPECT_TRUE(library->hasLog(kSerial, "2015-01-01T08:00:00"));

    // 700 bytes in all: the first log's first segment is 300 of them.
    std::lock_guard<std::mutex> guard(progress.mutex);
    ASSERT_FALSE(progress.values.empty());
    EXPECT_FLOAT_EQ(1.0f, progress.values.back());
    EXPECT_NE(progress.values.end(),
              std::find_if(progress.values.begin(), progress.values.end(),
                           [](float v) { return std::abs(v - 300.0f / 700.0f) < 1e-6f; }));
    EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
}

// A log that cannot be read fails the load (-4) after the others are stored: a refused
// read, and an entry without a valid segment planned beside others.
TEST(MoaLogbook, FailedLogFailsTheLoadAfterTheOthersAreStored) {
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused read" : "no valid segment");
        const Bytes memory = logMemory(8192);
        MoaWatch moa({refused ? entry(kMove, false, 2000, 2100) : entry(kMove, false, 100, 100),
                      entry("2015-01-01T08:00:00", false, 1000, 1100),
                      entry("2016-03-03T08:00:00", false, 3000, 3100)},
                     memory);
        ASSERT_TRUE(moa.found.device);
        // The first read of log memory is refused.
        if (refused) moa.watch().setErrorFlagsTimes(11, 23, kErrorFailed, 1);
        LogCapture log;
        EXPECT_EQ(DEVICE_RESULT_ERROR, moa.found.device->loadMoves());
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                    "MoaDevice::loadMoves: Failure(s) occured while loading"));
        EXPECT_EQ(refused, LogCapture::has(LOG_LEVEL_ERROR,
                                           "MoaDevice::loadMoves: Failed to read memory "
                                           "(from:2000 size:100)"));
        EXPECT_FALSE(fs::exists(moa.binlog("binlog_MOA0000000000042-2016-01-01T09_00_00.bin")));
        EXPECT_EQ(bytesAt(memory, 1000, 100),
                  fileBytes(moa.binlog("binlog_MOA0000000000042-2015-01-01T08_00_00.bin")));
        EXPECT_EQ(bytesAt(memory, 3000, 100),
                  fileBytes(moa.binlog("binlog_MOA0000000000042-2016-03-03T08_00_00.bin")));
        EXPECT_FALSE(Vellum::LogLibrary::appInstance()->hasLog(kSerial, kMove));
        EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasLog(kSerial, "2016-03-03T08:00:00"));
    }
}

// Planned alone, an entry without a valid segment makes nothing to read: the load is done.
TEST(MoaLogbook, NothingToReadIsNoFailure) {
    MoaWatch moa({entry(kMove, false, 100, 100)});
    ASSERT_TRUE(moa.found.device);
    EXPECT_EQ(DEVICE_RESULT_OK, moa.found.device->loadMoves());
    EXPECT_TRUE(moa.watch().readChunks(11).empty());
    EXPECT_EQ(-7, [&] {
        MoaDevice::MoveAddress address;
        ptree logbook;
        logbook.put_child("Summary.Entries", entryList({entry(kMove, false, 100, 100)}));
        return moa.found.device->getMoveAddress(logbook, kMove, address);
    }());
}

// A file that cannot be written is not left behind (here a folder stands at its path): the
// load fails, the log is not recorded, the others are stored.
TEST(MoaLogbook, UnwritableFileIsRemoved) {
    MoaWatch moa(
        {entry(kMove, false, 2000, 2100), entry("2015-01-01T08:00:00", false, 1000, 1100)});
    ASSERT_TRUE(moa.found.device);
    const fs::path blocked = moa.binlog("binlog_MOA0000000000042-2016-01-01T09_00_00.bin");
    fs::create_directories(blocked);
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_ERROR, moa.found.device->loadMoves());
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR, "MoaDevice::loadMoves: Failed to save log (Time=2016-01-01T09:00:00)"));
    EXPECT_FALSE(fs::exists(blocked));
    EXPECT_FALSE(Vellum::LogLibrary::appInstance()->hasLog(kSerial, kMove));
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasLog(kSerial, "2015-01-01T08:00:00"));
}

// The watch's texts name one file inside the library folder: a slash in the time becomes
// "_", and what follows the last dot gives way to ".bin".
TEST(MoaLogbook, FileNamesFromTheWatchStayInTheLibrary) {
    MoaWatch moa({});
    ASSERT_TRUE(moa.found.device);
    const struct {
        const char* time;
        const char* name;
    } rows[] = {
        {"2016-01-01T09:00:00.5", "binlog_MOA0000000000042-2016-01-01T09_00_00.bin"},
        {"../../etc/passwd", "binlog_MOA0000000000042-.._..bin"},
        {"a\\b", "binlog_MOA0000000000042-a_b.bin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.time);
        ptree entries = entryList({entry(row.time, false, 0, 10)});
        const ptree plan = moa.found.device->getLogsToLoad(entries, MoaDevice::MOVE_LOAD_ALL);
        const fs::path file(plan.get<std::string>("Entry.FileName"));
        EXPECT_EQ(moa.library.dir(), file.parent_path());
        EXPECT_EQ(row.name, file.filename().string());
    }
}

namespace {

// An exercise slice split over two segments of log memory, the second lying lower, as a
// ring that wrapped keeps it.
struct SplitMove {
    SplitMove() : slice(testsupport::storedSlice(testsupport::exerciseRecords(2, 9, 1))) {
        memory = logMemory(8192);
        std::copy(slice.begin(), slice.begin() + kFirst, memory.begin() + 5000);
        std::copy(slice.begin() + kFirst, slice.end(), memory.begin() + 200);
    }
    std::size_t rest() const { return slice.size() - kFirst; }
    SimMoaLogbook::Entry logbookEntry() const {
        return entry(kMove, false, 5000, 5000 + kFirst, 200, 200 + static_cast<long>(rest()));
    }
    std::string timeline(MoaDevice& device) const {
        std::ostringstream out;
        EXPECT_TRUE(Logging::PMemToTimelineParser::parseSlice(
            out, nullptr, slice, testsupport::imageDefinition(), "RS123", device.getName(),
            device.getHardwareVersionStr(), ""));
        return out.str();
    }

    static constexpr std::size_t kFirst = 100;
    std::vector<std::uint8_t> slice;
    Bytes memory;
};

}  // namespace

// One log as timeline JSON: both segments read in order, the raw copy kept in "logbook".
TEST(MoaLogbook, LogEntryAsTimelineJson) {
    const SplitMove move;
    ASSERT_GT(move.rest(), 0u);
    ASSERT_LT(move.rest(), 900u);
    MoaWatch moa({move.logbookEntry()}, move.memory);
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = *moa.found.device;
    const std::uint32_t id = Vellum::LogbookUtil::timeToId(kMove);

    std::string text;
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadLogEntry(id, text));
    EXPECT_EQ(move.timeline(device), text);
    EXPECT_NE(std::string::npos, text.find("\"Samples\"")) << text;
    EXPECT_EQ(
        (std::vector<std::uint32_t>{SplitMove::kFirst, static_cast<std::uint32_t>(move.rest())}),
        moa.watch().readChunks(11));
    EXPECT_EQ(Bytes(move.slice.begin(), move.slice.end()),
              fileBytes(moa.library.dir() / "logbook" / "RS123-2016-01-01T09_00_00.bin"));

    // A log the logbook does not list.
    text = "kept";
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT,
              device.loadLogEntry(Vellum::LogbookUtil::timeToId("2013-01-01T00:00:00"), text));
    EXPECT_EQ("kept", text);
}

// A vector holding the first segment has only the second read; one holding the whole log
// has nothing left to read (-7).
TEST(MoaLogbook, LogEntryReadsOnlyWhatTheVectorLacks) {
    const SplitMove move;
    MoaWatch moa({move.logbookEntry()}, move.memory);
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = *moa.found.device;
    const std::uint32_t id = Vellum::LogbookUtil::timeToId(kMove);

    std::vector<std::uint8_t> held(move.slice.begin(), move.slice.begin() + SplitMove::kFirst);
    std::ostringstream out;
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadLogEntryToStreams(id, held, out, nullptr));
    EXPECT_EQ(move.slice, held);
    EXPECT_EQ(move.timeline(device), out.str());
    EXPECT_EQ(std::vector<std::uint32_t>{static_cast<std::uint32_t>(move.rest())},
              moa.watch().readChunks(11));

    LogCapture log;
    std::ostringstream again;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device.loadLogEntryToStreams(id, held, again, nullptr));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "MoaDevice::loadLogEntryToStreams: Failed to read move binary (2016-01-01T09:00:00)"));
    EXPECT_EQ(1u, moa.watch().readChunks(11).size());
}

// A model the catalogue gives no log options cannot convert its logs (-4).
TEST(MoaLogbook, LogEntryWithoutLogOptions) {
    const SplitMove move;
    MoaWatch moa({move.logbookEntry()}, move.memory, false);
    ASSERT_TRUE(moa.found.device);
    LogCapture log;
    std::string text = "kept";
    EXPECT_EQ(DEVICE_RESULT_ERROR,
              moa.found.device->loadLogEntry(Vellum::LogbookUtil::timeToId(kMove), text));
    EXPECT_EQ("kept", text);
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR,
                                "MoaDevice::loadLogEntryToStreams: Failed to read log options "
                                "(time: 2016-01-01T09:00:00)"));
}

namespace {

// What the computer wrote with path sets (18/1), decoded by our codec.
ptree pathSetsDecoded(const legacysim::SimWatch& watch) {
    Bytes kbem;
    for (const legacysim::NspMessage& request : watch.requests())
        if (request.id == 18 && request.subId == 1 && request.data.size() > 6)
            kbem.insert(kbem.end(), request.data.begin() + 6, request.data.end());
    BKFL::KflParser parser;
    const Bytes blob = descriptors();
    parser.decode(blob.data(), blob.size());
    return parser.decode(kbem.data(), kbem.size());
}

}  // namespace

// The synced flag of one log: read from a fresh logbook, written as one Entry holding Time
// and IsRvkSynced; an unknown time answers -11 and leaves the flag false.
TEST(MoaLogbook, SyncStateOfOneLog) {
    MoaWatch moa({entry(kMove, false, 0, 10), entry("2015-01-01T08:00:00", true, 10, 20)});
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = *moa.found.device;
    bool synced = false;
    EXPECT_EQ(DEVICE_RESULT_OK, device.getLogSyncState("2015-01-01T08:00:00", synced));
    EXPECT_TRUE(synced);
    EXPECT_EQ(DEVICE_RESULT_OK, device.getLogSyncState(kMove, synced));
    EXPECT_FALSE(synced);
    synced = true;
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, device.getLogSyncState("2013-01-01T00:00:00", synced));
    EXPECT_FALSE(synced);

    EXPECT_EQ(DEVICE_RESULT_OK, device.markLogSyncState(kMove, true));
    const ptree written = pathSetsDecoded(moa.watch());
    const ptree& entries = written.get_child("kfl.DeviceLogBook.Summary.Entries");
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("Entry", entries.front().first);
    EXPECT_EQ(2u, entries.front().second.size());
    EXPECT_EQ(kMove, entries.front().second.get<std::string>("Time"));
    EXPECT_TRUE(entries.front().second.get<bool>("IsRvkSynced"));
    EXPECT_EQ(DEVICE_RESULT_OK, device.getLogSyncState(kMove, synced));
    EXPECT_TRUE(synced);
}

// The flag written as the first thing after connecting, before anything read the watch's
// descriptors, reaches the watch, also when they hold the area table (an array at the root
// element) beside the logbook; a watch whose descriptors have no synced flag of an entry
// cannot take it: that fails (-4) and sends nothing, rather than sending a message that
// carries nothing and answering success.
TEST(MoaLogbook, SyncStateWrittenOnlyWithTheWatchsDescriptors) {
    for (const bool withAreas : {false, true}) {
        SCOPED_TRACE(withAreas ? "with the area table" : "logbook alone");
        MoaWatch moa({entry(kMove, false, 0, 10)}, logMemory(8192), true,
                     withAreas ? legacysim::SimMoaWatch::descriptors() : descriptors());
        ASSERT_TRUE(moa.found.device);
        EXPECT_EQ(DEVICE_RESULT_OK, moa.found.device->markLogSyncState(kMove, true));
        const ptree written = pathSetsDecoded(moa.watch());
        EXPECT_EQ("true", written.get("kfl.DeviceLogBook.Summary.Entries.Entry.IsRvkSynced", ""));
        ASSERT_EQ(1u, moa.watch().logbook().entries().size());
        EXPECT_EQ(true, moa.watch().logbook().entries().front().synced);
    }
    const Bytes withoutFlags =
        MessageBuilder("0113")
            .descriptor(1, {"<PTH>kfl.DeviceLogBook", "<FRM>none"})
            .descriptor(2, {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"})
            .bytes();
    MoaWatch moa({entry(kMove, false, 0, 10)}, logMemory(64), true, withoutFlags);
    ASSERT_TRUE(moa.found.device);
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_ERROR, moa.found.device->markLogSyncState(kMove, true));
    EXPECT_EQ(0u, moa.watch().count(18, 1));
    EXPECT_TRUE(
        LogCapture::has(LOG_LEVEL_ERROR, "MoaDevice::markLogSyncState: could not encode syncInfo"));
}

// A logbook without an entry list lists no log: the flag reads -11, and marking the
// transferred logs sends nothing.
TEST(MoaLogbook, LogbookWithoutEntries) {
    MoaWatch moa({});
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = *moa.found.device;
    bool synced = true;
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT, device.getLogSyncState(kMove, synced));
    EXPECT_FALSE(synced);
    ptree tree;
    EXPECT_EQ(DEVICE_RESULT_OK, device.loadLogBookInfo(tree));
    ASSERT_TRUE(tree.get_child_optional("kfl.DeviceLogBook.Summary"));
    device.markTransferredLogsSynced(tree);
    EXPECT_EQ(0u, moa.watch().count(18, 1));
    EXPECT_FALSE(device.logExists(kMove));
}

// Marking the transferred logs writes the flag of each synced entry that was stored; an
// entry the watch refuses is marked MarkedToDevice "false".
TEST(MoaLogbook, MarkTransferredLogsSynced) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "taken");
        MoaWatch moa({entry(kMove, false, 0, 10)});
        ASSERT_TRUE(moa.found.device);
        if (refused) moa.watch().setErrorFlags(18, 1, kErrorFailed);
        ptree tree;
        ptree& entries = tree.put_child("kfl.DeviceLogBook.Summary.Entries", ptree());
        ptree stored = treeEntry(entry(kMove, true, 0, 10));
        stored.put("FileName", "a.bin");
        entries.add_child("Entry", stored);
        entries.add_child("Entry", treeEntry(entry("2015-01-01T08:00:00", true, 0, 10)));
        ptree unsynced = treeEntry(entry("2014-01-01T08:00:00", false, 0, 10));
        unsynced.put("FileName", "b.bin");
        entries.add_child("Entry", unsynced);

        moa.found.device->markTransferredLogsSynced(tree);
        auto it = entries.begin();
        EXPECT_EQ(refused ? "false" : "", it->second.get("MarkedToDevice", ""));
        EXPECT_EQ(0u, (++it)->second.count("MarkedToDevice"));
        EXPECT_EQ(0u, (++it)->second.count("MarkedToDevice"));
        if (!refused) {
            EXPECT_EQ(std::optional<bool>(true), moa.watch().logbook().entries()[0].synced);
            const ptree written = pathSetsDecoded(moa.watch());
            EXPECT_EQ(1u, written.get_child("kfl.DeviceLogBook.Summary.Entries").size());
        }
    }
}

namespace {

// A driver whose memory-size answer throws once after the first progress report, that is
// while a load of moves reads its first log.
class ThrowingMoa : public MoaDevice {
public:
    static constexpr const char* kClassName = "ThrowingMoa";
    using MoaDevice::MoaDevice;
    unsigned getExtFlashSize() override {
        if (armed.exchange(false)) throw std::runtime_error("size lost");
        return MoaDevice::getExtFlashSize();
    }
    static void arm(void* self, Task::DeviceTask*, float) {
        auto* device = static_cast<ThrowingMoa*>(self);
        if (!device->fired.exchange(true)) device->armed = true;
    }
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
};

}  // namespace

// An exception while one log is handled loses that log: the load reports the failure.
TEST(MoaLogbook, ExceptionWhileHandlingALogIsAFailure) {
    MoaWatchOf<ThrowingMoa> moa(
        {entry(kMove, false, 2000, 2100), entry("2015-01-01T08:00:00", false, 1000, 1100)});
    ASSERT_TRUE(moa.found.device);
    ThrowingMoa& device = *moa.found.device;
    device.setProgressCB(&ThrowingMoa::arm, &device);
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_ERROR, device.loadMoves());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "MoaDevice::loadMoves: Exception size lost"));
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    EXPECT_EQ(1, library->hasLog(kSerial, kMove) + library->hasLog(kSerial, "2015-01-01T08:00:00"));
}

namespace {

// A driver whose device tree holds an area table already.
class CachedAreasMoa : public MoaDevice {
public:
    static constexpr const char* kClassName = "CachedAreasMoa";
    using MoaDevice::MoaDevice;
    void cacheArea(const std::string& name, std::uint32_t address, std::uint32_t size) {
        ptree area;
        area.put("Name", name);
        area.put("Address", address);
        area.put("Size", size);
        mDeviceData.add_child(kBinaryDataAreasKey + ".BinaryDataArea", area);
    }
};

constexpr std::uint32_t kEventLogAddress = testsupport::EventLogImage::kDeviceAddress;

Bytes withEventLog(const std::vector<std::uint8_t>& area) {
    Bytes memory(kEventLogAddress + area.size(), 0);
    std::copy(area.begin(), area.end(), memory.begin() + kEventLogAddress);
    return memory;
}

}  // namespace

// The event log is the EventLog area decoded; no such area, a size of 0 or one beyond the
// watch's memory, a refused read and an area that does not decode all give an empty tree.
TEST(MoaLogbook, EventLogIsTheDecodedArea) {
    testsupport::EventLogImage image;
    image.slice()
        .record(testsupport::startTime(10, 2016, 5, 6, 7, 8, 9))
        .record(testsupport::event(6, 20))
        .close();
    const std::vector<std::uint8_t> area = image.bytes();
    ptree expected;
    ASSERT_TRUE(Logging::PMemEventLogParser::parseArea(
        expected, kEventLogAddress, area.data(), static_cast<std::uint32_t>(area.size()), ""));
    ASSERT_FALSE(expected.empty());
    const auto size = static_cast<std::uint32_t>(area.size());

    std::vector<std::uint8_t> badDate =
        testsupport::EventLogImage()
            .slice()
            .record(testsupport::startTime(10, 2016, 13, 45, 7, 8, 9))
            .close()
            .bytes();
    std::vector<std::uint8_t> badHeader = area;
    badHeader[3] ^= 0x80;
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* name;
        std::uint32_t size;
        bool refused;
        bool decoded;
    };
    const Row rows[] = {
        {"decoded", area, "EventLog", size, false, true},
        {"no such area", area, "Waypoints", size, false, false},
        {"size 0", area, "EventLog", 0, false, false},
        {"beyond the memory", area, "EventLog", 8388609, false, false},
        {"refused read", area, "EventLog", size, true, false},
        {"bad header", badHeader, "EventLog", size, false, false},
        {"no calendar date", badDate, "EventLog", size, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MoaWatchOf<CachedAreasMoa> moa({}, withEventLog(row.bytes));
        ASSERT_TRUE(moa.found.device);
        moa.found.device->cacheArea(row.name, kEventLogAddress, row.size);
        if (row.refused) moa.watch().setErrorFlags(11, 23, kErrorFailed);
        LogCapture capture;
        const ptree log = moa.found.device->loadEventLog();
        EXPECT_EQ(row.decoded ? testsupport::flat(expected) : "", testsupport::flat(log));
        if (row.size > 8388608 || std::string(row.name) != "EventLog") {
            EXPECT_TRUE(moa.watch().readChunks(11).empty());
        }
        EXPECT_EQ(row.bytes == badDate,
                  LogCapture::has(LOG_LEVEL_ERROR, "MoaDevice::loadEventLog: Failed to decode"));
    }
}

// The logbook read whole (the end device's reply) is kept in the device tree, so a single log
// needs no second logbook query; read as a KFL tree it replaces the tree, read as logbook
// information it joins it. A load of moves reads the logbook anew.
TEST(MoaLogbook, LogbookReadWholeAndAsKflTree) {
    const SplitMove move;
    MoaWatch moa({move.logbookEntry(), entry("2015-01-01T08:00:00", true, 0, 10)}, move.memory);
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = *moa.found.device;

    std::string reply;
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadLogbook(reply, ltjson::Json()));
    std::string error;
    const ltjson::Json elements = ltjson::Json::parse(reply, error)["elements"];
    ASSERT_EQ(2u, elements.array_items().size()) << reply;
    EXPECT_EQ(Vellum::LogbookUtil::timeToId(kMove), elements[0]["Id"].uint_value());
    const unsigned queries = moa.watch().count(18, 0);
    std::string text;
    EXPECT_EQ(DEVICE_RESULT_OK, device.loadLogEntry(Vellum::LogbookUtil::timeToId(kMove), text));
    EXPECT_EQ(queries, moa.watch().count(18, 0));
    EXPECT_TRUE(device.logExists(kMove));
    EXPECT_FALSE(device.logExists("2013-01-01T00:00:00"));

    ptree tree;
    tree.put("other", "x");
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadKflTree("<kfl.DeviceLogBook/>", tree));
    EXPECT_EQ(0u, tree.count("other"));
    EXPECT_EQ(2, tree.get<int>("kfl.DeviceLogBook.Summary.Count"));
    ptree info;
    info.put("other", "x");
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadLogBookInfo(info));
    EXPECT_EQ("x", info.get<std::string>("other"));
    EXPECT_EQ(2u, info.get_child(MoaDevice::kLogBookEntriesKey).size());

    // The watch records a move after the logbook was read.
    std::vector<SimMoaLogbook::Entry> entries = moa.watch().logbook().entries();
    entries.push_back(entry("2016-06-06T06:00:00", false, 0, 10));
    moa.watch().logbook().setEntries(entries);
    EXPECT_EQ(DEVICE_RESULT_OK, device.loadMoves());
    EXPECT_TRUE(Vellum::LogLibrary::appInstance()->hasLog(kSerial, "2016-06-06T06:00:00"));
}

// A size beyond the watch's memory reads nothing: the plan entry and the block read
// answer -7 before any buffer is made.
TEST(MoaLogbook, SizesBeyondTheMemoryReadNothing) {
    MoaWatch moa({});
    ASSERT_TRUE(moa.found.device);
    MoaDevice& device = *moa.found.device;
    ptree planned;
    planned.put("Time", kMove);
    planned.put("StartAddress1", 0);
    planned.put("Size1", 8388609);
    std::vector<std::uint8_t> buffer;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device.readLogMemory(planned, buffer));
    EXPECT_TRUE(buffer.empty());
    planned.put("Size1", 10);
    planned.put("StartAddress2", 0);
    planned.put("Size2", std::uint64_t{1} << 40);
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device.readLogMemory(planned, buffer));
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device.readLogBlockFromMemory(0, 8388609, buffer));
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(moa.watch().readChunks(11).empty());
}

// Without a cached table the event log reads the table from the watch first.
TEST(MoaLogbook, EventLogReadsTheTableWhenNotCached) {
    testsupport::EventLogImage image;
    image.slice().record(testsupport::startTime(10, 2016, 5, 6, 7, 8, 9)).close();
    const std::vector<std::uint8_t> area = image.bytes();
    ptree expected;
    ASSERT_TRUE(Logging::PMemEventLogParser::parseArea(
        expected, kEventLogAddress, area.data(), static_cast<std::uint32_t>(area.size()), ""));
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "not listed");
        MoaWatch moa({}, withEventLog(area), true, areaDescriptors());
        ASSERT_TRUE(moa.found.device);
        std::vector<legacysim::SimArea> areas{{"Waypoints", 0x1000, 0x100, ""}};
        if (listed)
            areas.push_back(
                {"EventLog", kEventLogAddress, static_cast<std::uint32_t>(area.size()), ""});
        moa.watch().binaryAreas().set(areas, areaDescriptors());
        EXPECT_EQ(listed ? testsupport::flat(expected) : "",
                  testsupport::flat(moa.found.device->loadEventLog()));
        EXPECT_EQ(1u, moa.watch().count(11, 33));
    }
}
