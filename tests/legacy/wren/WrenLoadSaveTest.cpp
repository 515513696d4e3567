#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <string>
#include <vector>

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

protected:
    void readExerciseLogs(ptree& out) override { out = logs; }
};

// A HandedWren of that serial and hardware on the in-memory rig; the rig acknowledges all.
struct HandedRig {
    HandedRig(const char* serial, std::uint8_t hwMajor) {
        NspExtendedDeviceInfo record = info(hwMajor);
        std::memset(record.serial, 0, sizeof record.serial);
        std::memcpy(record.serial, serial, std::strlen(serial));
        device = std::make_unique<HandedWren>(record, rig.host);
        device->setTaskClock(rig.host->clock.clock());
        rig.peer.script = [](const Parley::NspPacket& request) {
            return std::vector<Parley::NspPacket>{devicetest::NspPeer::answerTo(
                request, Parley::NSP_FLAG_DEVICE | Parley::NSP_FLAG_ACK)};
        };
    }
    devicetest::NspRig rig;
    std::unique_ptr<HandedWren> device;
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

// A log that cannot be stored or dated ends the load like a failed read: -4 and the exception's
// text; what was stored before stays.
TEST(WrenLoadMoves, FailuresEndTheLoad) {
    struct Case {
        const char* secondTime;
        bool blockFile;
        const char* message;
    };
    const Case cases[] = {
        {"2016-05-02T08:30:00", true, "loadExerciseLogs: failed with exception: cannot write log"},
        {"yesterday", false, "loadExerciseLogs: failed with exception: "},
        {"2016-13-40T08:30:00", false, "loadExerciseLogs: failed with exception: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondTime);
        DataFolder data;
        LogCapture log;
        HandedRig handed(kSerial, 66);
        HandedWren& device = *handed.device;
        device.logs.add_child("log", logWithTime("2016-05-01T08:30:00"));
        device.logs.add_child("log", logWithTime(c.secondTime));
        if (c.blockFile)
            // A directory where the second file goes: it cannot be replaced.
            fs::create_directories(dataDirectory() /
                                   ("log-" + std::string(kSerial) + "-2016-05-02T08_30_00-1.xml") /
                                   "inside");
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
