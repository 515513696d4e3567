// Routes, custom modes, apps and the training program of a simulated Moa watch as JSON: what
// each save writes (byte for byte) and finalizes, what it refuses before writing, and what
// the loads give back.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/common/FileHelpers.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/RoutesAreaConverter.h"
#include "legacy/binaryarea/UnkeptModeStores.h"
#include "legacy/binaryarea/WaypointsAreaConverter.h"
#include "legacy/moa/MoaAreaWatch.h"
#include "support/LogCapture.h"

using binaryareatest::json;
using binaryareatest::sameJson;
using moatest::Bytes;
using moatest::kAreaSize;
using moatest::kBase;
using moatest::MoaAreaWatch;
using moatest::SimArea;
using moatest::SimAreas;
using testsupport::LogCapture;

namespace {

std::string checksumOf(const Bytes& bytes, std::size_t n) {
    return Util::calcChecksum(bytes.data(), std::min(n, bytes.size()));
}

// Firmware below 2.2.20: route points with altitude graphs only through the row option.
MoaAreaWatch routeWatch(bool altiGraph,
                        std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize)) {
    return MoaAreaWatch(std::move(areas), moatest::moaIdentity(2, 19),
                        altiGraph ? moatest::altiGraphOption() : boost::property_tree::ptree());
}

const char* const kRoutes = R"([
    {"Id": 21, "Name": "Hut tour", "LastModifiedDate": 2200000000, "ActivityId": 5,
     "RoutePoints": [
        {"Latitude": 61.5, "Longitude": 23.75, "Altitude": 100, "RelativeDistance": 0},
        {"Latitude": 61.51, "Longitude": 23.76, "Altitude": 150, "Type": 32, "Name": "Hut3",
         "RelativeDistance": 0.5},
        {"Latitude": 61.52, "Longitude": 23.77, "Altitude": 210, "Type": 5, "Name": "Peak",
         "RelativeDistance": 1}]},
    {"Id": 22, "Name": "Plain", "RoutePoints": [
        {"Latitude": -33.9, "Longitude": 18.4, "Altitude": 10},
        {"Latitude": -33.8, "Longitude": 18.5, "Altitude": 20}]}])";

// `routes` routes named R<n>, each with `named` named points.
ltjson::Json manyRoutes(int routes, int named, double longitude = 24.0) {
    std::string text = "[";
    for (int r = 0; r < routes; ++r) {
        text += std::string(r ? "," : "") + R"({"Name": "R)" + std::to_string(r) +
                R"(", "RoutePoints": [)";
        for (int p = 0; p < named; ++p)
            text += std::string(p ? "," : "") + R"({"Latitude": 60.0, "Longitude": )" +
                    std::to_string(longitude + p * 0.001) + R"(, "Type": 1, "Name": "P)" +
                    std::to_string(p) + "\"}";
        text += "]}";
    }
    return json(text + "]");
}

const ltjson::Json& routeNamed(const ltjson::Json& routes, const std::string& name) {
    for (const auto& route : routes.array_items())
        if (route["Name"].string_value() == name) return route;
    static const ltjson::Json none;
    ADD_FAILURE() << "no route " << name << " in " << routes.dump();
    return none;
}

}  // namespace

// A save writes the waypoints of the route points, then the routes, each image as the
// converters build it for this watch (no altitude, mapped types), finalizes both, and gives
// the routes checksum followed by the waypoints checksum. A load gives the routes back.
TEST(MoaJsonAreasSim, RoutesSaveAndLoad) {
    MoaAreaWatch rig = routeWatch(true);
    ASSERT_TRUE(rig.found.device);
    const ltjson::Json routes = json(kRoutes);
    std::string checksum;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveRoutes(routes, checksum));

    Bytes waypointImage, routeImage;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    ASSERT_TRUE(Vellum::WaypointsAreaConverter::createBinary(
        Vellum::WaypointsAreaConverter::convertRoutePoints(routes), kAreaSize, waypointImage,
        blocks, false, true));
    ASSERT_TRUE(
        Vellum::RoutesAreaConverter::createBinary(routes, kAreaSize, routeImage, blocks, true));
    EXPECT_EQ(waypointImage, rig.at("Waypoints"));
    EXPECT_EQ(routeImage, rig.at("Routes"));
    EXPECT_EQ((std::vector<std::string>{"Waypoints", "Routes"}), rig.areasOf(22));
    const std::string waypointsChecksum = checksumOf(waypointImage, waypointImage.size());
    const std::string routesChecksum = checksumOf(routeImage, routeImage.size());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Waypoints", waypointsChecksum},
                                                                {"Routes", routesChecksum}}),
              rig.finalizes());
    ASSERT_EQ(128u, checksum.size());
    EXPECT_EQ(routesChecksum + waypointsChecksum, checksum);

    const unsigned reads = rig.watch().count(11, 23);
    ltjson::Json loaded;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadRoutes(loaded));
    EXPECT_GT(rig.watch().count(11, 23), reads);
    std::vector<std::string> readAreas = rig.areasOf(23);
    EXPECT_EQ((std::vector<std::string>{"Waypoints", "Routes"}), readAreas);
    ASSERT_EQ(2u, loaded.array_items().size()) << loaded.dump();
    const ltjson::Json& tour = routeNamed(loaded, "Hut tour");
    EXPECT_EQ(21u, tour["Id"].uint_value());
    ASSERT_EQ(3u, tour["RoutePoints"].array_items().size());
    EXPECT_EQ(ltjson::Json::NUL, tour["RoutePoints"][0]["Name"].type());
    EXPECT_EQ("Hut3", tour["RoutePoints"][1]["Name"].string_value());
    EXPECT_EQ(26, tour["RoutePoints"][1]["Type"].int_value());  // mapped
    EXPECT_EQ("Peak", tour["RoutePoints"][2]["Name"].string_value());
    EXPECT_EQ(5, tour["RoutePoints"][2]["Type"].int_value());
    EXPECT_EQ(2u, routeNamed(loaded, "Plain")["RoutePoints"].array_items().size());
}

// Route points that make 100 waypoints are taken.
TEST(MoaJsonAreasSim, HundredWaypointsAreTaken) {
    MoaAreaWatch rig = routeWatch(true);
    ASSERT_TRUE(rig.found.device);
    std::string checksum;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveRoutes(manyRoutes(1, 100), checksum));
    EXPECT_EQ(128u, checksum.size());
    EXPECT_EQ(100, rig.at("Waypoints", 4)[2] | rig.at("Waypoints", 4)[3] << 8);
}

// Each half of the save writes its own area alone.
TEST(MoaJsonAreasSim, SaveHalvesWriteTheirOwnArea) {
    MoaAreaWatch rig = routeWatch(true);
    ASSERT_TRUE(rig.found.device);
    std::string checksum;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().writeRoutesBinaryArea(json(kRoutes), checksum));
    EXPECT_EQ(64u, checksum.size());
    EXPECT_EQ((std::vector<std::string>{"Routes"}), rig.areasOf(22));
    const ltjson::Json waypoints =
        Vellum::WaypointsAreaConverter::convertRoutePoints(manyRoutes(1, 101));
    std::string refused = "old";
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT,
              rig.device().writeWaypointsBinaryArea(waypoints, refused));
    EXPECT_EQ("old", refused);
    EXPECT_EQ((std::vector<std::string>{"Routes"}), rig.areasOf(22));
}

namespace {

struct RefusalRow {
    const char* what;
    bool altiGraph;
    std::vector<SimArea> areas;
    std::function<ltjson::Json()> routes;
    DeviceResult result;
    const char* logLine;  // the ERROR line, none when null
};

}  // namespace

// Refused saves send nothing and give an empty checksum: both images are built before
// anything is written, so a route set that cannot be stored leaves the waypoints too.
TEST(MoaJsonAreasSim, RefusedRouteSavesWriteNothing) {
    const std::vector<RefusalRow> rows = {
        {"no altitude graphs", false, SimAreas::namedAreas(kBase, kAreaSize),
         [] { return json(kRoutes); }, DEVICE_RESULT_NOT_SUPPORTED, nullptr},
        {"101 waypoints", true, SimAreas::namedAreas(kBase, kAreaSize),
         [] { return manyRoutes(1, 101); }, DEVICE_RESULT_INVALID_INPUT,
         "MoaDevice::writeWaypointsBinaryArea: Too many waypoints (101)"},
        {"longitude 200", true, SimAreas::namedAreas(kBase, kAreaSize),
         [] { return manyRoutes(1, 2, 200.0); }, DEVICE_RESULT_ERROR,
         "MoaDevice::writeWaypointsBinaryArea: failed to create waypoint binary"},
        {"51 routes", true, SimAreas::namedAreas(kBase, kAreaSize),
         [] { return manyRoutes(51, 1); }, DEVICE_RESULT_ERROR,
         "MoaDevice::writeRoutesBinaryArea: failed to create routes binary"},
        {"no Routes area", true, moatest::namedAreasWithout("Routes"), [] { return json(kRoutes); },
         DEVICE_RESULT_NOT_VALID_DATA, nullptr},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.what);
        MoaAreaWatch rig = routeWatch(row.altiGraph, row.areas);
        ASSERT_TRUE(rig.found.device);
        LogCapture log;
        std::string checksum = "old";
        EXPECT_EQ(row.result, rig.device().saveRoutes(row.routes(), checksum));
        EXPECT_EQ("", checksum);
        if (row.logLine) {
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, row.logLine));
        }
        EXPECT_EQ(0u, rig.watch().count(11, 22));
        EXPECT_EQ(0u, rig.watch().count(11, 24));
    }
}

// The waypoints must read; routes that do not read leave the caller's value as it was.
TEST(MoaJsonAreasSim, RouteLoadFailures) {
    MoaAreaWatch rig = routeWatch(true);
    ASSERT_TRUE(rig.found.device);
    std::string checksum;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveRoutes(json(kRoutes), checksum));
    // A route count that reaches past the area.
    Bytes header = rig.at("Routes", 32);
    std::fill(header.begin() + 4, header.begin() + 8, 0xFF);
    rig.fill("Routes", header);
    const ltjson::Json kept = json(R"({"kept": true})");
    ltjson::Json routes = kept;
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device().loadRoutes(routes));
    EXPECT_EQ(kept, routes);

    rig.watch().setErrorFlags(11, 23, moatest::kErrorFailed);
    EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().loadRoutes(routes));
    EXPECT_EQ(kept, routes);
}

namespace {

// A mode in the form in which it reads back; `app` shows in two of its fields.
std::string mode(int id, const std::string& name, const std::string& app) {
    return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
           R"(", "ActivityID": 3,
        "AutoScrolling": 1, "NavigationSelection": 2, "BacklightMode": 1, "DisplayInvert": null,
        "HeartRateLimits": {"High": 180, "Low": 90, "Enabled": true},
        "AltiBaroMode": 1, "GpsInterval": 2, "RecordingInterval": 5, "AutoPause": true,
        "UseHRBelt": true, "UseAccelerometer": false, "UsePowerCUFF": false,
        "UseCadenceCUFF": false, "UseFootCUFF": true, "UseBikeCUFF": false, "UseBikeCUFF2": true,
        "UseCUFFs": true,
        "IntervalTimer": {"Enabled": true, "Repetitions": 4,
                          "Intervals": [{"Time": 300}, {"Distance": 1000}]},
        "Triggers": [{"Type": "CumulativeDistance", "LimitMetric": 500, "Enabled": 2,
                      "ActionsOnRise": [{"Type": "AutoLap"}], "ActionsOnFall": null}],
        "SettingsTimestamp": 1700000000, "DisplaysTimestamp": 0,
        "Displays": [
          {"TemplateType": "Data3Fields", "Fields": [
            {"ID": "Top", "ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
             "KelvorApp": )" +
           app + R"(},
            {"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
             "ValueWindow": "Move"},
            {"ID": "Bottom", "Fields": [
              {"ValueFormat": "Pace", "ValueAggregate": "Current", "ValueWindow": "Move"},
              {"ValueFormat": "Pace", "ValueAggregate": "Avg", "ValueWindow": "Move"}]}]},
          {"TemplateType": "SimpleLineChart", "Fields": [
            {"ID": "Center", "ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
             "KelvorApp": )" +
           app + R"(},
            {"ID": "Bottom", "ValueFormat": null, "ValueAggregate": null,
             "ValueWindow": null}]}]})";
}

const char* const kApp = R"({"ActivityID": 9, "Name": "Tide", "Binary": [1, 2, 3], "Index": 0})";

// Two modes that both show the one app: the apps area holds it once per mode.
ltjson::Json modesWithApps() {
    return json(R"({"CustomModes": [)" + mode(10, "Trail", kApp) + "," + mode(11, "Road", kApp) +
                R"(], "CustomModeGroups": [{"ID": 1, "Name": "Run", "ActivityID": 3,
                    "CustomModeIDs": [10, 11], "Timestamp": 1700000001}]})");
}

ltjson::Json modesWithoutApps() {
    return json(R"({"CustomModes": [{"CustomModeID": 5, "Name": "Swim", "ActivityID": 6,
        "AltiBaroMode": 2, "GpsInterval": 1, "RecordingInterval": 1, "AutoPause": false,
        "UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": false,
        "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false, "UseCUFFs": false,
        "IntervalTimer": {"Enabled": false, "Repetitions": 0, "Intervals": []},
        "Triggers": [{"Type": "CumulativeDistance", "LimitMetric": 1000, "Enabled": 0,
                      "ActionsOnRise": [{"Type": "AutoLap"}], "ActionsOnFall": null}],
        "Displays": [], "AutoScrolling": 0, "NavigationSelection": 0,
        "BacklightMode": null, "DisplayInvert": null,
        "HeartRateLimits": {"High": 255, "Low": 255, "Enabled": false}}],
        "CustomModeGroups": [{"ID": 2, "Name": "Water", "ActivityID": 6, "CustomModeIDs": [5],
                              "Timestamp": 5}]})");
}

// The end of the written bytes of an area: its header says how far its data reaches.
std::size_t writtenEnd(const Bytes& area) {
    std::size_t end = area.size();
    while (end > 0 && area[end - 1] == 0xFF) --end;
    return end;
}

}  // namespace

// A save writes the custom modes, then the apps they show, finalizes both with the checksums
// of their written bytes and gives those; a load gives the modes back with the apps' contents.
TEST(MoaJsonAreasSim, CustomModesWithAppsSaveAndLoad) {
    MoaAreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    const ltjson::Json modes = modesWithApps();
    std::string modesChecksum, appsChecksum;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveCustomModes(modes, modesChecksum, appsChecksum));
    EXPECT_EQ((std::vector<std::string>{"CustomModes", "Apps"}), rig.areasOf(22));
    const Bytes modesArea = rig.at("CustomModes");
    const Bytes appsArea = rig.at("Apps");
    EXPECT_EQ(checksumOf(modesArea, writtenEnd(modesArea)), modesChecksum);
    EXPECT_EQ(checksumOf(appsArea, writtenEnd(appsArea)), appsChecksum);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"CustomModes", modesChecksum},
                                                                {"Apps", appsChecksum}}),
              rig.finalizes());

    ltjson::Json loaded;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadCustomModes(loaded));
    EXPECT_TRUE(sameJson(loaded, modes));

    // The apps area holds the app once per mode: distinct with the flag, each with its place
    // without it.
    ltjson::Json apps;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadApps(apps, true));
    ASSERT_EQ(1u, apps.array_items().size()) << apps.dump();
    EXPECT_EQ("Tide", apps[0]["Name"].string_value());
    EXPECT_EQ(ltjson::Json::NUL, apps[0]["Index"].type());
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadApps(apps, false));
    ASSERT_EQ(2u, apps.array_items().size()) << apps.dump();
    EXPECT_EQ(0, apps[0]["Index"].int_value());
    EXPECT_EQ(1, apps[1]["Index"].int_value());
}

// Modes that show no app leave the apps area alone and give its current checksum.
TEST(MoaJsonAreasSim, ModesWithoutAppsLeaveTheAppsArea) {
    std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
    areas[3].checksum = std::string(64, 'A');  // Apps
    MoaAreaWatch rig(areas);
    ASSERT_TRUE(rig.found.device);
    std::string modesChecksum, appsChecksum;
    ASSERT_EQ(DEVICE_RESULT_OK,
              rig.device().saveCustomModes(modesWithoutApps(), modesChecksum, appsChecksum));
    EXPECT_EQ(std::string(64, 'A'), appsChecksum);
    EXPECT_EQ((std::vector<std::string>{"CustomModes"}), rig.areasOf(22));
    EXPECT_EQ(Bytes(kAreaSize, 0xFF), rig.at("Apps"));
    ltjson::Json loaded;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadCustomModes(loaded));
    EXPECT_TRUE(sameJson(loaded, modesWithoutApps()));
}

// Apps to write on a watch without an apps area: the modes are written, the save gives -7.
TEST(MoaJsonAreasSim, AppsWithoutAppsArea) {
    MoaAreaWatch rig(moatest::namedAreasWithout("Apps"));
    ASSERT_TRUE(rig.found.device);
    std::string modesChecksum, appsChecksum = "untouched";
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
              rig.device().saveCustomModes(modesWithApps(), modesChecksum, appsChecksum));
    ASSERT_EQ(1u, rig.finalizes().size());
    EXPECT_EQ("CustomModes", rig.finalizes()[0].first);
    EXPECT_EQ(modesChecksum, rig.finalizes()[0].second);
    EXPECT_EQ("untouched", appsChecksum);
}

// Modes that cannot be built are refused before any write; modes whose apps do not read
// still load.
TEST(MoaJsonAreasSim, CustomModeFailures) {
    MoaAreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    LogCapture log;
    std::string modesChecksum, appsChecksum;
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT,
              rig.device().saveCustomModes(json("[1, 2]"), modesChecksum, appsChecksum));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR, "MoaDevice::saveCustomModes: failed to create custom modes binary"));
    EXPECT_EQ(0u, rig.watch().count(11, 22));

    ASSERT_EQ(DEVICE_RESULT_OK,
              rig.device().saveCustomModes(modesWithApps(), modesChecksum, appsChecksum));
    // Two apps whose offset table ends before their data.
    rig.fill("Apps", Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0});
    ltjson::Json apps;
    EXPECT_NE(DEVICE_RESULT_OK, rig.device().loadApps(apps, true));
    ltjson::Json loaded;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadCustomModes(loaded));
    ASSERT_EQ(2u, loaded["CustomModes"].array_items().size()) << loaded.dump();
    EXPECT_EQ("Trail", loaded["CustomModes"][0]["Name"].string_value());
}

// Only an erased area takes the JSON alone. A store that cannot be read, or that does not go
// back whole from what its reader makes of it, is the user's: the save answers the failure and
// writes nothing.
TEST(MoaJsonAreasSim, CustomModesOverAStoreNotReadWholeWriteNothing) {
    Bytes store;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    ASSERT_TRUE(Vellum::CustomModesAreaConverter::createBinary("Moa", modesWithoutApps(), kAreaSize,
                                                               store, blocks));
    for (const auto& c : binaryareatest::unkeptModeStores(store, kAreaSize)) {
        SCOPED_TRACE(c.what);
        MoaAreaWatch rig;
        ASSERT_TRUE(rig.found.device);
        rig.fill("CustomModes", c.held);
        if (c.readsRefused) rig.watch().setErrorFlags(11, 23, moatest::kErrorFailed);
        const Bytes memory = rig.watch().memory(11);
        LogCapture log;
        std::string modesChecksum, appsChecksum;
        EXPECT_EQ(c.result,
                  rig.device().saveCustomModes(modesWithApps(), modesChecksum, appsChecksum));
        EXPECT_EQ(0u, rig.watch().count(11, 22));
        EXPECT_TRUE(rig.finalizes().empty());
        EXPECT_EQ(memory, rig.watch().memory(11));
        EXPECT_EQ("", modesChecksum);
    }
}

namespace {

// The document with member `key` of its mode at `at` set to `value`.
ltjson::Json withModeMember(const ltjson::Json& document, std::size_t at, const std::string& key,
                            const ltjson::Json& value) {
    ltjson::Json::array list = document["CustomModes"].array_items();
    ltjson::Json::map changed = list.at(at).map_items();
    changed[key] = value;
    list[at] = changed;
    ltjson::Json::map out = document.map_items();
    out["CustomModes"] = list;
    return out;
}

const ltjson::Json& topApp(const ltjson::Json& document, std::size_t at) {
    return document["CustomModes"][at]["Displays"][0]["Fields"][0]["KelvorApp"];
}

}  // namespace

// Modes read while the watch refused the apps read show their app as a bare reference. A later
// save of a change to one mode reads the apps again and gives the apps area back byte for
// byte; where the apps still cannot be read, it answers that failure and writes nothing.
TEST(MoaJsonAreasSim, SaveOfModesReadWithoutTheirAppsKeepsTheApps) {
    MoaAreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    std::string modesChecksum, appsChecksum;
    ASSERT_EQ(DEVICE_RESULT_OK,
              rig.device().saveCustomModes(modesWithApps(), modesChecksum, appsChecksum));
    const Bytes apps = rig.at("Apps");

    rig.watch().setErrorFlagsAtTimes(11, 23, rig.address("Apps"), moatest::kErrorFailed, 1);
    ltjson::Json loaded;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadCustomModes(loaded));
    ASSERT_TRUE(sameJson(topApp(loaded, 0), json(R"({"Index": 0})")));
    const ltjson::Json changed = withModeMember(loaded, 1, "AutoScrolling", 0);

    rig.watch().setErrorFlagsAtTimes(11, 23, rig.address("Apps"), moatest::kErrorFailed, 1);
    const Bytes memory = rig.watch().memory(11);
    const unsigned writes = rig.watch().count(11, 22);
    modesChecksum.clear();
    EXPECT_NE(DEVICE_RESULT_OK, rig.device().saveCustomModes(changed, modesChecksum, appsChecksum));
    EXPECT_EQ(writes, rig.watch().count(11, 22));
    EXPECT_EQ(memory, rig.watch().memory(11));
    EXPECT_EQ("", modesChecksum);

    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveCustomModes(changed, modesChecksum, appsChecksum));
    EXPECT_EQ(apps, rig.at("Apps"));
    ltjson::Json again;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadCustomModes(again));
    EXPECT_TRUE(sameJson(again, withModeMember(modesWithApps(), 1, "AutoScrolling", 0)));
}

// An apps area that holds no apps (erased, or a count of 0) leaves the modes' references bare;
// saving the modes as read writes nothing to the apps area and the modes go back as read.
TEST(MoaJsonAreasSim, SaveOverAnAppsAreaWithoutAppsWritesNoApps) {
    for (const Bytes& held : {Bytes(kAreaSize, 0xFF), Bytes{0, 0, 2, 0, 8, 0, 0, 0}}) {
        SCOPED_TRACE(static_cast<int>(held[0]));
        MoaAreaWatch rig;
        ASSERT_TRUE(rig.found.device);
        std::string modesChecksum, appsChecksum;
        ASSERT_EQ(DEVICE_RESULT_OK,
                  rig.device().saveCustomModes(modesWithApps(), modesChecksum, appsChecksum));
        rig.fill("Apps", held);
        const Bytes memory = rig.watch().memory(11);

        ltjson::Json loaded;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadCustomModes(loaded));
        ASSERT_TRUE(sameJson(topApp(loaded, 1), json(R"({"Index": 1})")));
        const std::size_t finalized = rig.finalizes().size();
        ASSERT_EQ(DEVICE_RESULT_OK,
                  rig.device().saveCustomModes(loaded, modesChecksum, appsChecksum));
        EXPECT_EQ(memory, rig.watch().memory(11));
        ASSERT_EQ(finalized + 1, rig.finalizes().size());
        EXPECT_EQ("CustomModes", rig.finalizes().back().first);
    }
}

namespace {

// 2021-03-01T00:00:00 and a day later.
constexpr std::uint64_t kDay1 = 1614556800;
constexpr std::uint64_t kDay2 = kDay1 + 86400;

ltjson::Json program() {
    return json(R"([{"startTime": )" + std::to_string(kDay1) +
                R"(, "completed": 1, "activityId": 260, "moveId": 305419896, "distance": 5000,
                    "duration": 5340, "intensity": 3, "activityName": "Tempo", "moveType": 0},
                   {"startTime": )" +
                std::to_string(kDay2) +
                R"(, "completed": 0, "activityId": 3, "moveId": 0, "distance": 0,
                    "duration": 3600, "intensity": 1, "activityName": "Easy", "moveType": 0}])");
}

}  // namespace

// A load gives the items and the watch's zone limits; a save with those limits keeps them,
// and the checksum covers the whole image, or the 12 header bytes of an empty program.
TEST(MoaJsonAreasSim, TrainingProgram) {
    MoaAreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    const Bytes zones{65, 75, 85, 95};
    Bytes header{0xFF, 0xFF, 0xFF, 0xFF};
    header.insert(header.end(), zones.begin(), zones.end());
    header.insert(header.end(), {0, 0, 0xFF, 0xFF});
    rig.fill("TrainingProgram", header);

    std::vector<unsigned char> raw;
    ltjson::Json items;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadTrainingProgram(raw, items));
    EXPECT_EQ(zones, raw);
    EXPECT_EQ(json("[]"), items);

    std::string checksum = "old";
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveTrainingProgram(raw, program(), checksum));
    const Bytes area = rig.at("TrainingProgram");
    EXPECT_EQ(zones, Bytes(area.begin() + 4, area.begin() + 8));
    EXPECT_EQ(checksumOf(area, area.size()), checksum);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().loadTrainingProgram(raw, items));
    EXPECT_EQ(zones, raw);
    EXPECT_TRUE(sameJson(items, program()));

    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveTrainingProgram(raw, json("[]"), checksum));
    EXPECT_EQ(checksumOf(header, 12), checksum);
    EXPECT_EQ(header, rig.at("TrainingProgram", 12));
    EXPECT_EQ(checksum, rig.finalizes().back().second);
}

TEST(MoaJsonAreasSim, TrainingProgramFailures) {
    {
        MoaAreaWatch rig(moatest::namedAreasWithout("TrainingProgram"));
        ASSERT_TRUE(rig.found.device);
        std::string checksum = "old";
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
                  rig.device().saveTrainingProgram({}, program(), checksum));
        EXPECT_EQ("", checksum);
        EXPECT_EQ(0u, rig.watch().count(11, 22));
        std::vector<unsigned char> raw;
        ltjson::Json items;
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.device().loadTrainingProgram(raw, items));
    }
    MoaAreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    LogCapture log;
    std::string checksum;
    EXPECT_EQ(DEVICE_RESULT_ERROR,
              rig.device().saveTrainingProgram({}, json(R"({"not": "a list"})"), checksum));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR,
        "MoaDevice::saveTrainingProgram: failed to create training program binary"));
    EXPECT_EQ(0u, rig.watch().count(11, 22));
    // An item count that reaches past the area does not read.
    rig.fill("TrainingProgram", Bytes{0xE5, 0x07, 3, 1, 60, 70, 80, 90, 0xFF, 0xFF});
    std::vector<unsigned char> raw;
    ltjson::Json items;
    EXPECT_NE(DEVICE_RESULT_OK, rig.device().loadTrainingProgram(raw, items));
}

// The first write reads the area table into the driver; later writes find their entries
// there without asking the watch again. The modes' save reads its area first (what the JSON
// does not carry stays as the watch holds it), and a read asks for the table afresh.
TEST(MoaJsonAreasSim, TableIsReadOnceForWrites) {
    MoaAreaWatch rig;
    ASSERT_TRUE(rig.found.device);
    EXPECT_EQ(0u, rig.watch().count(11, 33));
    std::string checksum;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveTrainingProgram({}, program(), checksum));
    EXPECT_EQ(1u, rig.watch().count(11, 33));
    std::string modesChecksum, appsChecksum;
    ASSERT_EQ(DEVICE_RESULT_OK,
              rig.device().saveCustomModes(modesWithApps(), modesChecksum, appsChecksum));
    EXPECT_EQ(2u, rig.watch().count(11, 33));
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().saveTrainingProgram({}, json("[]"), checksum));
    EXPECT_EQ(2u, rig.watch().count(11, 33));
    // The cached entries follow the writes.
    std::string cached;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device().getBinAreaChecksum("Apps", false, cached));
    EXPECT_EQ(appsChecksum, cached);
    EXPECT_EQ(2u, rig.watch().count(11, 33));
}

// A watch table whose Size lies beyond the watch's memory makes no converter image.
TEST(MoaJsonAreasSim, SizeBeyondMemoryIsRefusedBeforeBuilding) {
    std::vector<SimArea> areas = SimAreas::namedAreas(kBase, kAreaSize);
    areas[5].size = 0xFFFFFFF0;  // TrainingProgram
    MoaAreaWatch rig(areas);
    ASSERT_TRUE(rig.found.device);
    LogCapture log;
    std::string checksum;
    EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device().saveTrainingProgram({}, program(), checksum));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "exceeds its memory"));
    EXPECT_FALSE(LogCapture::has(LOG_LEVEL_ERROR, "failed to create training program binary"));
    EXPECT_EQ(0u, rig.watch().count(11, 22));
}
