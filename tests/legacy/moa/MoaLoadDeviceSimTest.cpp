// The whole Moa watch against the simulator: the settings tree with its flags and progress,
// the device load with its new moves, and the device save of a copy of the device tree.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaSaveRig.h"

using namespace moasavetest;
using legacysim::SimMoaLogbook;

namespace {

const char* const kSettings =
    "<kfl><DeviceSettings><Units><Mode>2</Mode></Units></DeviceSettings></kfl>";
const char* const kPoi =
    "<kfl><WayPoint><Timestamp>2015-06-01T12:34:56</Timestamp><Name>Hut</Name><Type>7</Type>"
    "</WayPoint></kfl>";
const char* const kSyncedLog = "2016-01-01T09:00:00";
const char* const kNewLog = "2016-01-02T09:00:00";

// A watch with settings, one POI, a logbook of a synced and an unsynced log, and the areas.
void fill(SaveWatch& rig) {
    rig.watch().setBlob(17, 0, encoded(kSettings));
    rig.watch().pois().set(encoded(kPoi), 1);
    rig.watch().logbook().setEntries(
        {SimMoaLogbook::Entry{kSyncedLog, true, 0x1000, 0x1100, {}, {}},
         SimMoaLogbook::Entry{kNewLog, false, 0x2000, 0x2100, {}, {}}});
}

bool inLibrary(const std::string& time) {
    return Vellum::LogLibrary::appInstance()->hasLog(kSerial, time);
}

}  // namespace

// The load fills the device tree, then stores the moves the watch has not synced; the save
// writes what the tree holds.
TEST(MoaLoadDevice, LoadsAndSavesTheWholeWatch) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    fill(rig);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadDevice());
    const ptree& data = rig.device().deviceData();
    EXPECT_EQ(kSerial, data.get<std::string>("device.serial"));
    EXPECT_EQ("2", data.get<std::string>("kfl.DeviceSettings.Units.Mode"));
    EXPECT_EQ(2, data.get<int>("kfl.DeviceLogBook.Summary.Count"));
    EXPECT_EQ("Hut", data.get<std::string>("kfl.WayPoints.WayPoint.Name"));
    EXPECT_EQ(9u, data.get_child("kfl.BinaryDataAreas").size());
    EXPECT_TRUE(inLibrary(kNewLog));
    EXPECT_FALSE(inLibrary(kSyncedLog));

    const ptree before = data;
    const unsigned poiWrites = rig.watch().pois().written().size();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveDevice());
    ASSERT_EQ(1u, rig.watch().files().writtenSettings().size());
    EXPECT_EQ("2", decoded(rig.watch().files().writtenSettings()[0])
                       .get<std::string>("kfl.DeviceSettings.Units.Mode"));
    EXPECT_EQ(poiWrites + 1, rig.watch().pois().written().size());
    EXPECT_EQ(before, rig.device().deviceData());
}

// Each flag picks one step; with none only the descriptors are loaded, and the first three
// steps still report their progress.
TEST(MoaLoadDevice, SettingsTreeFlags) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    fill(rig);
    std::vector<float> reported;
    rig.device().setProgressCB(
        [&](void*, Task::DeviceTask* task, float value) {
            if (!task) reported.push_back(value);
        },
        nullptr);
    ptree none;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadSettings(none, 0));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ((std::vector<float>{0.25f, 0.5f, 0.7f}), reported);

    struct Case {
        unsigned flags;
        const char* path;
    };
    for (const Case& c : {Case{1, "kfl.DeviceSettings"}, Case{2, "kfl.WayPoints"},
                          Case{4, "kfl.DeviceLogBook"}, Case{8, "kfl.BinaryDataAreas"}}) {
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadSettings(tree, c.flags)) << c.flags;
        ASSERT_EQ(1u, tree.get_child("kfl").size()) << c.flags;
        EXPECT_TRUE(tree.get_child_optional(c.path)) << c.flags;
    }
}

// Points of interest that cannot be read give -7, unless the area table is read after them.
TEST(MoaLoadDevice, UnreadablePoisAreNoStop) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    fill(rig);
    rig.watch().pois().set(Bytes{1, 2, 3}, 1);
    ptree pois;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.device().loadSettings(pois, 2));
    ptree both;
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device().loadSettings(both, 10));
    EXPECT_TRUE(both.get_child_optional("kfl.BinaryDataAreas"));
}

// A step that fails ends the load before the moves.
TEST(MoaLoadDevice, FailedStepEndsTheLoad) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    fill(rig);
    rig.watch().setErrorFlags(11, 33, kErrorFailed);
    EXPECT_NE(DEVICE_RESULT_OK, rig.device().loadDevice());
    EXPECT_FALSE(inLibrary(kNewLog));
    EXPECT_TRUE(rig.device().deviceData().get_child_optional("kfl.DeviceSettings"));
}
