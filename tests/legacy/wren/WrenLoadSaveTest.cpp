#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/base/NspData.h"
#include "legacy/wren/WrenRig.h"
#include "support/LogCapture.h"

using namespace wrentest;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

fs::path dataDirectory() { return Vellum::getDataDirectory(); }

// The library's entries of the watch, by LogTime.
std::map<std::string, ptree> libraryEntries(const std::string& serial = kSerial) {
    std::map<std::string, ptree> out;
    const ptree logs = Vellum::LogLibrary::appInstance()->getDeviceLogs(serial);
    for (const auto& log : logs) out[log.second.get("LogTime", "")] = log.second;
    return out;
}

// The image's exercises in the log memory, and as slices, by which the watch tells that it has
// logs the library lacks.
void watchWithLogs(legacysim::SimWatch& watch) {
    watch.setMemory(11, testsupport::exerciseImage());
    watch.setSlices(exercisetest::exerciseSlices());
}

// A driver on the in-memory rig whose exercise logs the test hands over.
class HandedWren : public WrenDevice {
public:
    HandedWren(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
        : WrenDevice(info, std::move(host)) {}
    ptree logs;
    // The data tree, as the legacy device service fills it before a save.
    ptree& data() { return mDeviceData; }

protected:
    void readExerciseLogs(ptree& out) override { out = logs; }
};

// A HandedWren of that serial and hardware on the in-memory rig, which keeps what it was asked
// and acknowledges it (a settings read with a zeroed structure, an empty waypoint list) unless
// `refuse` says no.
struct HandedRig {
    HandedRig(const char* serial, std::uint8_t hwMajor) {
        NspExtendedDeviceInfo record = info(hwMajor);
        std::memset(record.serial, 0, sizeof record.serial);
        std::memcpy(record.serial, serial, std::strlen(serial));
        device = std::make_unique<HandedWren>(record, rig.host);
        device->setTaskClock(rig.host->clock.clock());
        rig.peer.script = [this](const Parley::NspPacket& request) {
            requests.push_back(request);
            if (refuse && refuse(request))
                return std::vector<Parley::NspPacket>{devicetest::NspPeer::answerTo(
                    request, Parley::NSP_FLAG_DEVICE, Parley::NSP_ERROR_FLAG_NOT_SUPPORTED)};
            Parley::NspPacket answer = devicetest::NspPeer::answerTo(request);
            if (request.id == 11 && request.subId == 0) answer.dataSize = 188;
            if (request.id == 11 && request.subId == 2) answer.dataSize = 4;
            return std::vector<Parley::NspPacket>{answer};
        };
    }
    devicetest::NspRig rig;
    std::unique_ptr<HandedWren> device;
    std::vector<Parley::NspPacket> requests;
    std::function<bool(const Parley::NspPacket&)> refuse;
};

ptree logWithTime(const std::string& time) {
    ptree log;
    log.put("header.DateTime", time);
    log.put("Samples.Sample.Time", 0);
    return log;
}

}  // namespace

// New exercises become log files named by serial, start time and their number in this load,
// with library entries; exercises the library knows are skipped and not counted. A watch from
// hardware 71 on has its logs marked synced.
TEST(WrenLoadMoves, StoresNewLogsAndSkipsKnownOnes) {
    DataFolder data;
    const std::vector<std::string> times = exercisetest::imageTimes();
    FoundWren found(
        options(), [](legacysim::SimWatch& watch) { watchWithLogs(watch); }, identity("Wren", 71));
    ASSERT_TRUE(found.device);
    exercisetest::storeLogs(*found.device, {times[0], times[1]});

    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadMoves());
    const std::string name = "log-WREN000000000042-2016-05-03T10_30_00-0.xml";
    ASSERT_TRUE(fs::exists(dataDirectory() / name));
    ptree stored;
    boost::property_tree::read_xml((dataDirectory() / name).string(), stored);
    EXPECT_EQ(times[2], stored.get("header.DateTime", ""));
    EXPECT_TRUE(stored.get_child_optional("Samples"));
    EXPECT_FALSE(fs::exists(dataDirectory() / "log-WREN000000000042-2016-05-01T08_30_00-0.xml"));

    const auto entries = libraryEntries();
    ASSERT_EQ(3u, entries.size());
    const ptree& entry = entries.at(times[2]);
    EXPECT_EQ(name, entry.get("Filename", ""));
    EXPECT_EQ(kSerial, entry.get("device.serial", ""));
    EXPECT_NO_THROW(Util::StringToTime(entry.get("SyncedTime", "")));
    EXPECT_EQ(1u, found.watch().count(11, 27));

    // Loaded again, nothing is new.
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadMoves());
    EXPECT_EQ(3u, libraryEntries().size());
}

// Hardware below 71 keeps no synced flag: it is never asked to mark its logs.
TEST(WrenLoadMoves, HardwareSeventyIsNotMarked) {
    DataFolder data;
    LogCapture log;
    FoundWren found(
        options(), [](legacysim::SimWatch& watch) { watchWithLogs(watch); }, identity("Wren", 70));
    ASSERT_TRUE(found.device);
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadMoves());
    EXPECT_EQ(3u, libraryEntries().size());
    EXPECT_EQ(0u, found.watch().count(11, 27));
    EXPECT_TRUE(
        log.has(LOG_LEVEL_DEBUG, "loadExerciseLogs: Legacy device, skipping mark logs synced"));
}

// The serial and the time name one file inside the library, whatever the texts hold; the
// numbers count only the logs stored in this load.
TEST(WrenLoadMoves, FileNamesStayInsideTheLibrary) {
    DataFolder data;
    HandedRig handed("../../x/y", 71);
    HandedWren& device = *handed.device;
    device.logs.add_child("log", logWithTime("2016-05-01T08:30:00.250"));
    device.logs.add_child("log", logWithTime("2016-05-02T08:30:00"));
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadMoves());
    EXPECT_TRUE(fs::exists(dataDirectory() / "log-.._.._x_y-2016-05-01T08_30_00.250-0.xml"));
    EXPECT_TRUE(fs::exists(dataDirectory() / "log-.._.._x_y-2016-05-02T08_30_00-1.xml"));
    EXPECT_EQ(2u, libraryEntries("../../x/y").size());
}

// A long list of exercises beside a library that holds them all is passed over in work linear
// in both (at this size, asking the library once per log takes minutes); a new exercise listed
// twice is stored once.
TEST(WrenLoadMoves, LongListBesideALongLibrary) {
    DataFolder data;
    HandedRig handed(kSerial, 66);
    HandedWren& device = *handed.device;
    constexpr int kLogs = 8000;
    const auto timeOf = [](int i) {
        char text[32];
        std::snprintf(text, sizeof text, "2016-05-01T%02d:%02d:%02d", i / 3600, i / 60 % 60,
                      i % 60);
        return std::string(text);
    };
    Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
    for (int i = 0; i < kLogs; ++i) {
        ptree known;
        known.put("LogTime", timeOf(i));
        library->addDeviceLog(device.getDeviceInfoTree(), known);
        device.logs.add_child("log", logWithTime(timeOf(i)));
    }
    device.logs.add_child("log", logWithTime(timeOf(kLogs)));
    device.logs.add_child("log", logWithTime(timeOf(kLogs)));
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadMoves());
    EXPECT_EQ(static_cast<std::size_t>(kLogs + 1), libraryEntries().size());
    EXPECT_TRUE(fs::exists(dataDirectory() /
                           ("log-" + std::string(kSerial) + "-2016-05-01T02_13_20-0.xml")));
    EXPECT_FALSE(fs::exists(dataDirectory() /
                            ("log-" + std::string(kSerial) + "-2016-05-01T02_13_20-1.xml")));
    EXPECT_FALSE(fs::exists(dataDirectory() /
                            ("log-" + std::string(kSerial) + "-2016-05-01T00_00_00-0.xml")));
}

// A log that cannot be stored or dated ends the load like a failed read: -4 and the exception's
// text; what was stored before stays. A file is blocked by a directory in its place, or is a
// device that takes no bytes, where the XML writer itself fails on a log larger than the
// stream's buffer.
TEST(WrenLoadMoves, FailuresEndTheLoad) {
    enum Block { kNone, kDirectory, kFullDevice };
    struct Case {
        const char* secondTime;
        Block block;
        const char* message;
    };
    const Case cases[] = {
        {"2016-05-02T08:30:00", kDirectory,
         "loadExerciseLogs: failed with exception: cannot write log"},
        {"2016-05-02T08:30:00", kFullDevice,
         "loadExerciseLogs: failed with exception: cannot write log"},
        {"yesterday", kNone, "loadExerciseLogs: failed with exception: "},
        {"2016-13-40T08:30:00", kNone, "loadExerciseLogs: failed with exception: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.secondTime) + " " + std::to_string(c.block));
        if (c.block == kFullDevice && !fs::exists("/dev/full")) continue;
        DataFolder data;
        LogCapture log;
        HandedRig handed(kSerial, 66);
        HandedWren& device = *handed.device;
        device.logs.add_child("log", logWithTime("2016-05-01T08:30:00"));
        ptree second = logWithTime(c.secondTime);
        for (int i = 1; i < 2000; ++i) second.add("Samples.Sample.Time", i);
        device.logs.add_child("log", second);
        const fs::path secondFile =
            dataDirectory() / ("log-" + std::string(kSerial) + "-2016-05-02T08_30_00-1.xml");
        if (c.block == kDirectory) fs::create_directories(secondFile / "inside");
        if (c.block == kFullDevice) fs::create_symlink("/dev/full", secondFile);
        EXPECT_EQ(DEVICE_RESULT_ERROR, device.loadMoves());
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, c.message));
        EXPECT_TRUE(fs::exists(dataDirectory() /
                               ("log-" + std::string(kSerial) + "-2016-05-01T08_30_00-0.xml")));
        EXPECT_EQ(1u, libraryEntries().size());
    }
}

// A watch whose log memory cannot be read: the device layer's exception, -4.
TEST(WrenLoadMoves, UnreadableLogMemory) {
    DataFolder data;
    LogCapture log;
    FoundWren found(options(), [](legacysim::SimWatch& watch) {
        watchWithLogs(watch);
        watch.setErrorFlags(11, 23, 0x04);
    });
    ASSERT_TRUE(found.device);
    EXPECT_EQ(DEVICE_RESULT_ERROR, found.device->loadMoves());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "loadExerciseLogs: failed with exception: failed to read log data"));
}

namespace {

constexpr std::uint32_t kRuleStore = 180000;

// The catalogue options of a watch with a rule store, the training program when asked, and
// settings that go the KFL way when asked.
ptree saveOptions(bool trainingProgram, bool kflSettings = false) {
    ptree rows = options();
    rows.put("custommodeconfig.rulestoresize", 4096);
    rows.put("custommodeconfig.rulestorelocation", kRuleStore);
    if (trainingProgram) rows.put("trainingprogram", "");
    if (kflSettings) rows.put("kflsettings", "");
    return rows;
}

// What the watch was asked, one label for each run of requests of one kind: the settings read
// and write, the waypoint erase and writes, and the raw writes and finalizes of each area.
std::vector<std::string> saveTraffic(const std::vector<Parley::NspPacket>& requests) {
    std::vector<std::string> out;
    for (const auto& request : requests) {
        if (request.id != 11) continue;
        std::string label;
        if (request.subId == 1) label = "settings";
        if (request.subId == 4) label = "erase";
        if (request.subId == 5) label = "waypoints";
        if (request.subId == 22 || request.subId == 24) {
            const std::uint32_t address = Task::NspData::get32(request.data);
            const auto inside = [address](std::uint32_t start, std::uint32_t size) {
                return address >= start && address < start + size;
            };
            label = inside(8192, 10240)        ? "modes"
                    : inside(4096, 3072)       ? "program"
                    : inside(kRuleStore, 4096) ? "rules"
                    : inside(270000, 130000)   ? "routes"
                                               : "other";
            if (request.subId == 24) label += " finalized";
        }
        if (!label.empty() && (out.empty() || out.back() != label)) out.push_back(label);
    }
    return out;
}

ptree waypoints() {
    ptree tree;
    ptree waypoint;
    waypoint.put("name", "Hut");
    waypoint.put("latitude", 1.06);
    waypoint.put("longitude", 0.42);
    waypoint.put("type", 0);
    waypoint.put("timestamp", "2021-06-15T10:30:00");
    tree.add_child("waypoint", waypoint);
    return tree;
}

ptree routes() {
    ptree tree;
    ptree route;
    route.put("name", "Loop");
    route.put("distance", 500);
    ptree point;
    point.put("latitude", 1.06);
    point.put("longitude", 0.42);
    route.put_child("routepoints", ptree()).add_child("routepoint", point);
    tree.add_child("route", route);
    return tree;
}

ptree rules() {
    ptree tree;
    ptree rule;
    rule.add("binarydata.byte", 1);
    rule.add("binarydata.byte", 2);
    tree.add_child("rule", rule);
    return tree;
}

ptree plans() {
    ptree plan;
    plan.put("Date", "2015-03-01");
    plan.put("Intensity", "Hard");
    plan.put("Activity.ID", 3);
    ptree list;
    list.add_child("Plan", plan);
    return list;
}

}  // namespace

// A sync: the load fills "device", "settings" and "waypoints" and stores the new logs; the
// save of the full tree then writes every part in order and leaves the data tree as it was.
TEST(WrenDeviceLoadSave, LoadThenSaveEverything) {
    DataFolder data;
    HandedRig handed(kSerial, 71);
    HandedWren& device = *handed.device;
    device.setOptions(saveOptions(true));
    device.logs.add_child("log", logWithTime("2016-05-01T08:30:00"));
    ASSERT_EQ(DEVICE_RESULT_OK, device.loadDevice());
    ptree& tree = device.data();
    EXPECT_EQ(kSerial, tree.get("device.serial", ""));
    EXPECT_TRUE(tree.get_child_optional("settings.device.declination"));
    EXPECT_TRUE(tree.get_child_optional("waypoints"));
    EXPECT_EQ(1u, libraryEntries().size());

    tree.put_child("waypoints", waypoints());
    tree.put_child("routes", routes());
    tree.put_child("custom_modes", ptree());
    tree.put_child("rules", rules());
    tree.put_child("kfl.Plans", plans());
    const ptree before = tree;
    handed.requests.clear();
    ASSERT_EQ(DEVICE_RESULT_OK, device.saveDevice());
    EXPECT_EQ(before, device.data());
    EXPECT_EQ((std::vector<std::string>{"settings", "erase", "routes", "waypoints", "routes",
                                        "routes finalized", "modes", "modes finalized", "rules",
                                        "rules finalized", "program", "program finalized"}),
              saveTraffic(handed.requests));
}

// Only what the tree holds is written: custom modes alone send no settings and no waypoint
// erase; the training program needs the row's option.
TEST(WrenDeviceLoadSave, SaveWritesOnlyWhatTheTreeHolds) {
    struct Case {
        bool trainingOption;
        std::vector<std::string> parts;
        std::vector<std::string> traffic;
    };
    const Case cases[] = {
        {true, {"custom_modes"}, {"modes", "modes finalized"}},
        {false, {"custom_modes", "kfl.Plans"}, {"modes", "modes finalized"}},
        {true, {"kfl.Plans"}, {"program", "program finalized"}},
        {true, {"rules"}, {"rules", "rules finalized"}},
        {true, {}, {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        HandedRig handed(kSerial, 66);
        handed.device->setOptions(saveOptions(c.trainingOption));
        for (const std::string& part : c.parts)
            handed.device->data().put_child(part, part == "kfl.Plans" ? plans()
                                                  : part == "rules"   ? rules()
                                                                      : ptree());
        EXPECT_EQ(DEVICE_RESULT_OK, handed.device->saveDevice());
        EXPECT_EQ(c.traffic, saveTraffic(handed.requests));
        EXPECT_TRUE(log.has(LOG_LEVEL_DEBUG,
                            "WrenDevice: saveDevice: Not saving settings to "
                            "device because they are not available."));
    }
}

// A refused settings write, or a watch whose settings are not written this way (-1), ends the
// save before anything else is sent: the watch's waypoints are never erased. So does a failed
// step further on end it. The tree holds no routes, so the route store is left alone.
TEST(WrenDeviceLoadSave, FailedStepsEndTheSave) {
    struct Case {
        bool kfl;
        int refusedSub;
        std::uint32_t refusedAddress;
        DeviceResult result;
        std::vector<std::string> traffic;
    };
    const Case cases[] = {
        {false, 1, 0, DEVICE_RESULT_NOT_SUPPORTED, {"settings"}},
        {true, -1, 0, DEVICE_RESULT_NOT_SUPPORTED, {}},
        {false, 22, 8192, DEVICE_RESULT_NOT_SUPPORTED, {"settings", "erase", "waypoints", "modes"}},
        {false,
         22,
         kRuleStore,
         DEVICE_RESULT_NOT_VALID_DATA,
         {"settings", "erase", "waypoints", "modes", "modes finalized", "rules"}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        HandedRig handed(kSerial, 66);
        handed.device->setOptions(saveOptions(true, c.kfl));
        handed.refuse = [&](const Parley::NspPacket& request) {
            return request.id == 11 && request.subId == c.refusedSub &&
                   (c.refusedSub != 22 || Task::NspData::get32(request.data) == c.refusedAddress);
        };
        ptree& tree = handed.device->data();
        tree.put_child("settings", ptree());
        tree.put_child("waypoints", waypoints());
        tree.put_child("custom_modes", ptree());
        tree.put_child("rules", rules());
        tree.put_child("kfl.Plans", plans());
        EXPECT_EQ(c.result, handed.device->saveDevice());
        EXPECT_EQ(c.traffic, saveTraffic(handed.requests));
    }
}
