// The settings-tree save of a Moa watch against the simulator: which areas are written and
// finalized, the images byte for byte, the files they wait in, failures that still let the
// rest be written, and the progress of the save.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/FileHelpers.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/moa/MoaSaveRig.h"
#include "legacy/wren/WrenDevice.h"
#include "support/LogCapture.h"

using namespace moasavetest;
using testsupport::LogCapture;
namespace fs = boost::filesystem;

namespace {

ptree waypoints(std::size_t n, const std::string& name = "Hut") {
    ptree tree;
    for (std::size_t i = 0; i < n; ++i) {
        ptree node;
        node.put("name", name);
        node.put("latitude", 0.5);
        node.put("longitude", 0.25);
        node.put("timestamp", "2015-06-01T12:34:56");
        tree.add_child("waypoint", node);
    }
    return tree;
}

ptree route(const char* name) {
    ptree r;
    if (name) r.put("name", name);
    r.put("distance", 1000);
    r.put("ascent", 10);
    r.put("descent", 10);
    ptree points;
    for (int i = 0; i < 3; ++i) {
        ptree p;
        p.put("latitude", 0.5 + 0.001 * i);
        p.put("longitude", 0.25);
        p.put("altitude", 100 + i);
        points.add_child("routepoint", p);
    }
    r.put_child("routepoints", points);
    return r;
}

ptree routes(std::size_t n, const char* name = "Loop") {
    ptree tree;
    for (std::size_t i = 0; i < n; ++i) tree.add_child("route", route(name));
    return tree;
}

// The watch's table, a setting, and waypoints with routes.
ptree saveTree(SaveWatch& rig, const ptree& points = waypoints(2)) {
    ptree tree = rig.table();
    tree.put("kfl.DeviceSettings.Units.Mode", 1);
    tree.put_child("waypoints", points);
    tree.put_child("routes", routes(1));
    return tree;
}

// The route image the save borrows from the Wren builder, as it lands in the area.
Bytes routeImage(MoaDevice& device, const ptree& tree) {
    WrenDevice builder;
    builder.setModel(device.getModel());
    boost::scoped_array<unsigned char> buffer(new unsigned char[builder.getRouteStoreSize()]);
    unsigned long length = 0;
    const DeviceResult built =
        device.supportAltiGraphRoutePoints()
            ? builder.saveRoutesWithAltiGraphRoutePoints(tree, buffer, length, false)
            : builder.saveBinRoutes(tree, buffer, length);
    EXPECT_EQ(DEVICE_RESULT_OK, built);
    return Bytes(buffer.get(), buffer.get() + length);
}

Bytes waypointImage(const ptree& tree) {
    boost::scoped_array<unsigned char> image;
    unsigned long length = 0;
    EXPECT_TRUE(MoaDevice::waypointsTreeToBinArray(tree, image, length, "Moa", "2.4.12"));
    return Bytes(image.get(), image.get() + length);
}

std::vector<std::string> imageFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".bin") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Changed areas are written and finalized in one request with the digests of their images;
// the images land byte for byte, their files are gone; a second save of the same tree against
// the watch's new checksums sends no raw write and no finalize. One changed area then sends
// its write and one finalize entry.
TEST(MoaSaveSettings, WritesWhatChangedOnly) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    ptree tree = saveTree(rig);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(tree));

    const Bytes points = waypointImage(tree.get_child("waypoints"));
    const Bytes routeBytes = routeImage(rig.device(), tree.get_child("routes"));
    EXPECT_EQ((std::vector<std::string>{"Waypoints", "Routes"}), rig.written());
    EXPECT_EQ(points, rig.at("Waypoints", points.size()));
    EXPECT_EQ(routeBytes, rig.at("Routes", routeBytes.size()));
    const auto arrays = rig.watch().binaryAreas().finalizeArrays();
    ASSERT_EQ(1u, arrays.size());
    EXPECT_EQ(
        (SimAreas::FinalizeEntries{
            {rig.address("Waypoints"), Util::calcChecksum(points.data(), points.size())},
            {rig.address("Routes"), Util::calcChecksum(routeBytes.data(), routeBytes.size())}}),
        arrays[0]);
    EXPECT_EQ(0u, rig.watch().count(11, 24));
    EXPECT_TRUE(imageFiles(rig.library.dir()).empty());
    EXPECT_EQ(1u, rig.watch().files().writtenSettings().size());

    // The same tree against the watch's new checksums.
    const unsigned writes = rig.watch().count(11, 22);
    ptree again = saveTree(rig);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(again));
    EXPECT_EQ(writes, rig.watch().count(11, 22));
    EXPECT_EQ(1u, rig.watch().binaryAreas().finalizeArrays().size());

    // One more waypoint: only its area changes.
    ptree changed = saveTree(rig, waypoints(3));
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(changed));
    const Bytes three = waypointImage(changed.get_child("waypoints"));
    EXPECT_EQ((std::vector<std::string>{"Waypoints", "Routes", "Waypoints"}), rig.written());
    EXPECT_EQ(three, rig.at("Waypoints", three.size()));
    const auto last = rig.watch().binaryAreas().finalizeArrays().back();
    EXPECT_EQ((SimAreas::FinalizeEntries{
                  {rig.address("Waypoints"), Util::calcChecksum(three.data(), three.size())}}),
              last);
}

// A watch without the finalize of several areas gets one 11/24 an area, with the checksum
// text; a finalize it rejects makes the save fail.
TEST(MoaSaveSettings, FinalizeRoads) {
    {
        SaveWatch rig;
        ASSERT_TRUE(rig.found.device);
        rig.watch().setErrorFlags(11, 39, kErrorNotSupported);
        ptree tree = saveTree(rig);
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(tree));
        const Bytes points = waypointImage(tree.get_child("waypoints"));
        const Bytes routeBytes = routeImage(rig.device(), tree.get_child("routes"));
        EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                      {"Waypoints", Util::calcChecksum(points.data(), points.size())},
                      {"Routes", Util::calcChecksum(routeBytes.data(), routeBytes.size())}}),
                  rig.finalizes());
    }
    {
        SaveWatch rig;
        ASSERT_TRUE(rig.found.device);
        rig.watch().binaryAreas().failFinalizeArray(rig.address("Routes"));
        LogCapture log;
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().saveSettings(saveTree(rig)));
        EXPECT_TRUE(
            log.has(LOG_LEVEL_ERROR, "saveBinarySettings: failed to finalize binary area: " +
                                         std::to_string(rig.address("Routes"))));
    }
}

// An ephemeris area that the tree names a file for is written with the rest; its sync status
// records what the finalize gave.
TEST(MoaSaveSettings, EphemerisSyncStatusFollowsTheFinalize) {
    for (const bool rejected : {false, true}) {
        SaveWatch rig;
        ASSERT_TRUE(rig.found.device);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().getBinaryAreaTree(tree));
        const std::string file = (rig.library.dir() / "sgee.bin").string();
        const Bytes sgee(1000, 0x5A);
        ASSERT_TRUE(Util::writeFileFromBuffer(file.c_str(), sgee.data(), sgee.size()));
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().setBinaryAreaFile(tree, "GpsSGEE", file));
        if (rejected) rig.watch().binaryAreas().failFinalizeArray(rig.address("GpsSGEE"));

        EXPECT_EQ(rejected ? DEVICE_RESULT_ERROR : DEVICE_RESULT_OK,
                  rig.device().saveSettings(tree));
        EXPECT_EQ(sgee, rig.at("GpsSGEE", sgee.size()));
        EXPECT_FALSE(fs::exists(file));
        std::string good, bad;
        Vellum::LogLibrary::appInstance()->getLastSyncStatus(kSerial, 4, true, good);
        Vellum::LogLibrary::appInstance()->getLastSyncStatus(kSerial, 4, false, bad);
        EXPECT_EQ(rejected, good.empty()) << rejected;
        EXPECT_EQ(rejected, !bad.empty()) << rejected;
    }
}

// The ephemeris file is bounded by its area before a byte of it is read: the save fails
// without writing the area. A pipe in the file's place has no size: nothing is written, and
// nothing waits on it.
TEST(MoaSaveSettings, AnEphemerisFileLargerThanItsAreaOrAPipeIsNotRead) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    LogCapture log;
    const std::string huge = (rig.library.dir() / "huge.bin").string();
    std::ofstream(huge).close();
    // Sparse: it takes no space.
    fs::resize_file(huge, 5ull << 30);
    const std::string fifo = (rig.library.dir() / "fifo.bin").string();
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    struct Case {
        std::string file;
        DeviceResult result;
    };
    for (const Case& c : {Case{huge, DEVICE_RESULT_ERROR}, Case{fifo, DEVICE_RESULT_OK}}) {
        SCOPED_TRACE(c.file);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().getBinaryAreaTree(tree));
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().setBinaryAreaFile(tree, "GpsSGEE", c.file));
        EXPECT_EQ(c.result, rig.device().saveSettings(tree));
        EXPECT_EQ(0u, rig.watch().count(11, 22));
    }
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "saveBinarySettings: too much data: 5368709120 to "));
}

// A tree without the table writes the KFL settings and points of interest only.
TEST(MoaSaveSettings, NoTableSavesSettingsOnly) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    ptree tree;
    tree.put("kfl.DeviceSettings.Units.Mode", 1);
    rig.watch().pois().set(Bytes(), 0);
    tree.put("kfl.WayPoints.WayPoint.Timestamp", "2015-06-01T12:34:56");
    tree.put("kfl.WayPoints.WayPoint.Name", "Hut");
    tree.put_child("waypoints", waypoints(1));
    tree.put_child("routes", routes(1));
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(tree));
    EXPECT_EQ(1u, rig.watch().pois().written().size());
    ASSERT_EQ(1u, rig.watch().files().writtenSettings().size());
    EXPECT_EQ("1", decoded(rig.watch().files().writtenSettings()[0])
                       .get<std::string>("kfl.DeviceSettings.Units.Mode"));
    EXPECT_EQ(0u, rig.watch().count(11, 22));
    EXPECT_EQ(0u, rig.watch().count(11, 39));
}

// Failed images still let the other areas be written; the save then answers -4. Waypoints
// and routes belong together: when either image fails, neither area is marked.
TEST(MoaSaveSettings, FailedImagesFailTheSaveAfterTheRest) {
    struct Case {
        const char* what;
        ptree points;
        ptree routeTree;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases = {
        {"315 waypoints", waypoints(315), routes(1), {"TrainingProgram"}},
        {"51 routes", waypoints(1), routes(51), {"TrainingProgram"}},
        {"a route without name", waypoints(1), routes(1, nullptr), {"TrainingProgram"}},
    };
    for (const Case& c : cases) {
        SaveWatch rig;
        ASSERT_TRUE(rig.found.device);
        ptree tree = saveTree(rig, c.points);
        tree.put_child("routes", c.routeTree);
        tree.put_child("kfl.Plans", ptree());
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().saveSettings(tree)) << c.what;
        EXPECT_EQ(c.written, rig.written()) << c.what;
        EXPECT_EQ(1u, rig.watch().files().writtenSettings().size()) << c.what;
    }

    // A custom-mode image larger than its area.
    std::vector<SimArea> areas = areasWithout();
    for (SimArea& area : areas)
        if (area.name == "CustomModes") area.size = 8;
    SaveWatch rig(areas);
    ASSERT_TRUE(rig.found.device);
    ptree tree = saveTree(rig);
    tree.put("device.model", "Moa");
    tree.put("device.version.software", "2.4.12");
    tree.put_child("custom_modes", ptree());
    tree.put_child("sport_modes", ptree());
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().saveSettings(tree));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "MoaDevice: handleRVKServiceCustomModes failed"));
    EXPECT_EQ((std::vector<std::string>{"Waypoints", "Routes"}), rig.written());
}

// Custom modes need sport modes beside them; with an Apps area the guidance option is added,
// once however often the watch is saved.
TEST(MoaSaveSettings, CustomModesAndTheGuidanceOption) {
    const auto modesTree = [](SaveWatch& rig, bool sportModes) {
        ptree tree = rig.table();
        tree.put("device.model", "Moa");
        tree.put("device.version.software", "2.4.12");
        tree.put_child("custom_modes", ptree());
        if (sportModes) tree.put_child("sport_modes", ptree());
        return tree;
    };
    const auto guidance = [](SaveWatch& rig) {
        const auto config = rig.device().getOptions().get_child_optional("custommodeconfig");
        return config ? config->count("guidance") : 0u;
    };
    {
        SaveWatch rig;
        ASSERT_TRUE(rig.found.device);
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(modesTree(rig, false)));
        EXPECT_TRUE(rig.written().empty());
        EXPECT_EQ(0u, guidance(rig));
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(modesTree(rig, true)));
        EXPECT_EQ((std::vector<std::string>{"CustomModes"}), rig.written());
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(modesTree(rig, true)));
        EXPECT_EQ(1u, guidance(rig));
    }
    SaveWatch noApps(areasWithout("Apps"));
    ASSERT_TRUE(noApps.found.device);
    ASSERT_EQ(DEVICE_RESULT_OK, noApps.device().saveSettings(modesTree(noApps, true)));
    EXPECT_EQ((std::vector<std::string>{"CustomModes"}), noApps.written());
    EXPECT_EQ(0u, guidance(noApps));
}

// Rules and user rules become the Apps image; a data byte that is no number leaves the area
// unmarked without failing the save.
TEST(MoaSaveSettings, AppsFromRulesAndUserRules) {
    const auto rulesTree = [](SaveWatch& rig, const std::string& byte) {
        ptree tree = rig.table();
        ptree rule;
        rule.put("type", "guidance");
        rule.put("name", "Run");
        rule.add("binarydata.value", "1");
        rule.add("binarydata.value", byte);
        tree.add_child("rules.rule", rule);
        ptree user;
        user.put("name", "Mine");
        tree.add_child("userdevicerules.anything", user);
        return tree;
    };
    SaveWatch rig(areasWithout("Rules"));
    ASSERT_TRUE(rig.found.device);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(rulesTree(rig, "2")));
    EXPECT_EQ((std::vector<std::string>{"Apps"}), rig.written());
    Bytes expected{2, 0, 0, 0, 16, 0, 0, 0, 50, 0, 0, 0, 82, 0, 0, 0, 1, 1, 2 ^ 1 ^ 2};
    const std::string run = "Run";
    expected.insert(expected.end(), run.begin(), run.end());
    expected.resize(16 + 32, 0);
    expected.insert(expected.end(), {1, 2, 0, 1, 0, 'M', 'i', 'n', 'e'});
    expected.resize(82, 0);
    EXPECT_EQ(expected, rig.at("Apps", 82));

    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(rulesTree(rig, "x")));
    EXPECT_EQ(1u, rig.written().size());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "BinaryAreaAppsConverter::convert: binarydata value"));
}

// Rules and a training program that the borrowed builders cannot take leave their areas
// unmarked; the save goes on and writes the settings.
TEST(MoaSaveSettings, BorrowedBuildersThatThrow) {
    ptree options;
    options.put("custommodeconfig.rulestoresize", 1000);
    options.put("custommodeconfig.rulestorelocation", 4096);
    SaveWatch rig(areasWithout(), options);
    ASSERT_TRUE(rig.found.device);
    const auto tree = [&](const std::string& byte, bool datedPlan) {
        ptree t = rig.table();
        t.put("kfl.DeviceSettings.Units.Mode", 1);
        t.add("rules.rule.binarydata.value", byte);
        ptree plan;
        plan.put("Intensity", "Easy");
        plan.put("Activity.ID", 3);
        if (datedPlan) plan.put("Date", "2020-01-01");
        t.add_child("kfl.Plans.Plan", plan);
        return t;
    };
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(tree("x", false)));
    EXPECT_TRUE(rig.written().empty());
    EXPECT_EQ(1u, rig.watch().files().writtenSettings().size());
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "MoaDevice::handleRVKServiceRules: invalid rules"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                        "MoaDevice::handleRVKServiceTrainingPrograms: invalid "
                        "training program contents"));

    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(tree("7", true)));
    EXPECT_EQ((std::vector<std::string>{"Rules", "TrainingProgram"}), rig.written());
}

// An area size beyond the watch's memory sizes no buffer: the area is not built.
TEST(MoaSaveSettings, AreaSizesBeyondTheMemory) {
    std::vector<SimArea> areas = areasWithout("Rules");
    for (SimArea& area : areas)
        if (area.name == "Apps" || area.name == "CustomModes") area.size = 0x7FFFFFFF;
    SaveWatch rig(areas);
    ASSERT_TRUE(rig.found.device);
    ptree tree = rig.table();
    tree.put("device.model", "Moa");
    tree.put_child("custom_modes", ptree());
    tree.put_child("sport_modes", ptree());
    tree.add("rules.rule.name", "A");
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().saveSettings(tree));
    EXPECT_TRUE(rig.written().empty());
    EXPECT_EQ(2u, log.count(LOG_LEVEL_ERROR, "exceeds its memory"));
}

// An entry without Checksum is written; a save that stops at the KFL settings leaves the
// images in files named after the watch's serial and the area.
TEST(MoaSaveSettings, ImageFilesAndMissingChecksums) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    ptree tree = saveTree(rig);
    for (auto& child : tree.get_child("kfl.BinaryDataAreas")) child.second.erase("Checksum");
    rig.watch().setErrorFlags(17, 1, kErrorFailed);
    EXPECT_NE(DEVICE_RESULT_OK, rig.device().saveSettings(tree));
    EXPECT_EQ((std::vector<std::string>{std::string(kSerial) + "-Routes.bin",
                                        std::string(kSerial) + "-Waypoints.bin"}),
              imageFiles(rig.library.dir()));
    EXPECT_EQ(0u, rig.watch().count(11, 22));

    rig.watch().setErrorFlags(17, 1, 0);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(tree));
    EXPECT_EQ((std::vector<std::string>{"Waypoints", "Routes"}), rig.written());
    EXPECT_TRUE(imageFiles(rig.library.dir()).empty());
}

// Progress in bytes: the settings and the points of interest weigh 300 each, every area its
// image; nothing is reported beyond 1.
TEST(MoaSaveSettings, ProgressWeights) {
    SaveWatch rig;
    ASSERT_TRUE(rig.found.device);
    ptree tree = saveTree(rig);
    std::vector<float> reported;
    rig.device().setProgressCB(
        [&](void*, Task::DeviceTask*, float value) { reported.push_back(value); }, nullptr);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveSettings(tree));
    const float total = 16384.0f + 130000.0f + 600.0f;
    const auto has = [&](float value) {
        return std::find(reported.begin(), reported.end(), value) != reported.end();
    };
    EXPECT_TRUE(has(300.0f / total));
    EXPECT_TRUE(has(600.0f / total));
    EXPECT_TRUE(has((600.0f + 16384.0f) / total));
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    ASSERT_FALSE(reported.empty());
    EXPECT_FLOAT_EQ(1.0f, reported.back());
}
