#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <functional>
#include <random>
#include <sstream>

#include "core/common/DeviceException.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/wren/DrawnStoreValues.h"
#include "legacy/wren/WrenLegacyRig.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"
#include "sim/legacy/SimBytes.h"
#include "support/LogCapture.h"

using namespace wrenlegacytest;
using binaryareatest::json;
using binaryareatest::sameJson;
using testsupport::LogCapture;

namespace {

constexpr double kRadian = 3.14159265358979323846 / 180;

ptree fromXml(const std::string& xml) {
    std::istringstream in("<root>" + xml + "</root>");
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    return document.get_child("root");
}

const char* const kModesTree =
    "<custom_modes><custom_mode><settings><name>Run</name><activityid>3</activityid>"
    "<autolap><use>1</use><distance>800</distance></autolap><gpsinterval>1</gpsinterval>"
    "<recordinginterval>10</recordinginterval></settings><displays><display><type>1</type>"
    "<row1>11</row1></display></displays><rulelist/></custom_mode></custom_modes>";

// A custom mode as it reads back from the watch's custom-modes area.
std::string jsonMode(int id, const std::string& name, int activity) {
    return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
           R"(", "ActivityID": )" + std::to_string(activity) + R"(,
        "AltiBaroMode": 2, "GpsInterval": 1, "RecordingInterval": 1, "AutoPause": false,
        "UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": false,
        "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false, "UseCUFFs": false,
        "IntervalTimer": {"Enabled": false, "Repetitions": 0, "Intervals": []},
        "Triggers": [], "Displays": [], "AutoScrolling": 0, "NavigationSelection": 0,
        "BacklightMode": null, "DisplayInvert": null,
        "HeartRateLimits": {"High": 255, "Low": 255, "Enabled": false}})";
}

// The custom-mode store requests (14 to 17) in order, the packets of one write as one.
std::vector<int> storeTraffic(const legacysim::SimWatch& watch) {
    std::vector<int> out;
    for (const auto& request : watch.requests())
        if (request.id == 11 && request.subId >= 14 && request.subId <= 17)
            if (out.empty() || out.back() != request.subId) out.push_back(request.subId);
    return out;
}

}  // namespace

// The catalogue's rows pick the class by software version, and each class checks the version
// again: 1.9.x is created as 2.0 and refused, as is 2.6.0 where it reaches a 2.0 class.
TEST(WrenLegacy, ClassesByVersionThroughTheRows) {
    struct Case {
        std::uint8_t major, minor, patch;
        const char* onlyClass;  // a single row of this class without version tests
        const char* className;
        bool valid;
    };
    const Case cases[] = {
        {2, 3, 7, nullptr, "WrenDevice_Legacy_2_0", true},
        {1, 8, 2, nullptr, "WrenDevice_Legacy_1_8", true},
        {1, 1, 0, nullptr, "WrenDevice_Legacy_1_5", true},
        {1, 0, 9, nullptr, "WrenDevice_Legacy_1_0", true},
        {1, 9, 4, nullptr, "WrenDevice_Legacy_2_0", false},
        {2, 6, 0, "WrenDevice_Legacy_2_0", "WrenDevice_Legacy_2_0", false},
        {1, 8, 2, "WrenDevice_Legacy_1_5", "WrenDevice_Legacy_1_5", false},
        {1, 1, 0, "WrenDevice_Legacy_1_0", "WrenDevice_Legacy_1_0", false},
        {1, 0, 9, "WrenDevice_Legacy_1_5", "WrenDevice_Legacy_1_5", false},
        {1, 0, 9, "WrenDevice_Legacy_1_0", "WrenDevice_Legacy_1_0", true},
    };
    for (const Case& c : cases) {
        const std::string version =
            std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch);
        SCOPED_TRACE(version + (c.onlyClass ? std::string(" only ") + c.onlyClass : ""));
        std::vector<ClassRow> rows = legacyRows();
        if (c.onlyClass) {
            std::vector<ClassRow> single;
            for (ClassRow& row : rows)
                if (row.className == c.onlyClass && single.empty()) single.push_back(row);
            single.front().versions.clear();
            rows = single;
        }
        LogCapture log;
        FoundLegacy found(c.major, c.minor, c.patch, nullptr, rows);
        ASSERT_TRUE(found.device);
        EXPECT_EQ(c.className, found.device->getClassName());
        EXPECT_EQ(c.valid, found.device->isValid());
        const std::string verdict =
            std::string(c.className) + (c.valid ? "::isValid: valid legacy class for device"
                                                : "::isValid: not correct legacy class for device");
        EXPECT_TRUE(LogCapture::has(c.valid ? LOG_LEVEL_TRACE : LOG_LEVEL_INFO, verdict));
        if (c.onlyClass && std::string(c.className) == "WrenDevice_Legacy_1_0") {
            // The chain logs each settings size on its way down. (With the version rows the
            // matching makes a device of each row it tries, so only one row here.)
            for (const char* line :
                 {"WrenDevice_Legacy_2_0: settings struct size 132 (newest one 188)",
                  "WrenDevice_Legacy_1_8: settings struct size 70 (newest one 188)",
                  "WrenDevice_Legacy_1_5: settings struct size 69 (newest one 188)"})
                EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_DEBUG, line)) << line;
        }
    }
}

// Without an NSP host there is no driver, and the refusal names the class.
TEST(WrenLegacy, CreateNeedsAnNspHost) {
    LogCapture log;
    DeviceInfoCache cache;
    EXPECT_FALSE(WrenDevice_Legacy_1_0::create(nullptr, cache));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR, "WrenDevice_Legacy_1_0::create: Invalid protocol, expected NspHost"));
}

// The JSON road: one group for every custom mode, numbered from 1, each with its one mode; the
// groups the image held are dropped with anything else the load gave.
TEST(WrenLegacy, JsonCustomModesGetOneGroupEach) {
    const ltjson::Json input =
        json(R"({"CustomModes": [)" + jsonMode(4, "Run", 3) + ", " + jsonMode(7, "Ride", 5) + ", " +
             jsonMode(9, "Hike", 11) +
             R"(], "CustomModeGroups": [{"ID": 9, "Name": "G", "ActivityID": 5,
                 "CustomModeIDs": [7, 4], "Timestamp": 5}]})");
    Bytes image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    ASSERT_TRUE(
        Vellum::CustomModesAreaConverter::createBinary("Grebe", input, 10240, image, blocks));
    FoundLegacy found(
        2, 3, 7,
        [&](legacysim::SimWatch& watch) {
            Bytes memory(800000, 0xFF);
            std::copy(image.begin(), image.end(), memory.begin() + 8192);
            watch.setMemory(11, memory);
        },
        legacyRows(), "Grebe");
    ASSERT_TRUE(found.device);

    ltjson::Json loaded;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadCustomModes(loaded));
    EXPECT_EQ(2u, loaded.map_items().size());
    // The modes as the current driver's load reads them, unchanged.
    Bytes area(image);
    area.resize(10240, 0xFF);
    EXPECT_TRUE(sameJson(loaded["CustomModes"],
                         Vellum::CustomModesAreaConverter::parse("Grebe", area)["CustomModes"]));
    EXPECT_EQ(3u, loaded["CustomModes"].array_items().size());
    EXPECT_TRUE(sameJson(loaded["CustomModeGroups"],
                         json(R"([{"ID": 1, "ActivityID": 3, "CustomModeIDs": [4], "Name": "Run"},
                                  {"ID": 2, "ActivityID": 5, "CustomModeIDs": [7], "Name": "Ride"},
                                  {"ID": 3, "ActivityID": 11, "CustomModeIDs": [9],
                                   "Name": "Hike"}])")));
}

// 1.8 keeps its custom modes in the store of message 11: erase, write, validate. A refused
// validation after a good write is invalid data.
TEST(WrenLegacy, OneEightCustomModeStore) {
    FoundLegacy found(1, 8, 2);
    ASSERT_TRUE(found.device);
    Parley::Wren::WrenCustomModeConverter converter(found.device.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(fromXml(kModesTree)));
    const Bytes image(converter.getBinary(), converter.getBinary() + converter.getBinarySize());

    EXPECT_EQ(DEVICE_RESULT_OK, found.device->saveCustomModes(fromXml(kModesTree)));
    EXPECT_EQ((std::vector<int>{15, 16, 17}), storeTraffic(found.watch()));
    EXPECT_EQ(image, found.watch().customModes());
    EXPECT_EQ(0u, found.watch().count(11, 22));

    found.watch().setErrorFlags(11, 17, 0x02);
    LogCapture log;
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->saveCustomModes(fromXml(kModesTree)));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "ValidateCustomModes::Error: TASK_RESULT_"));
    EXPECT_EQ(image, found.watch().customModes());
}

// What an update's backup and restore do on 1.8 and older: the settings tree carries the
// custom modes of the store when they convert, and the same tree written back after the watch
// forgot them writes them to the store again as they were; a device save of it writes them
// once. A store in the layout of the later firmware, which this watch's writer would write in
// its own layout, is kept as its bytes and goes back as it was. An empty store is left out of
// the tree and left alone; a refused read fails the load.
TEST(WrenLegacy, TreeRoadRestoreKeepsTheCustomModeStore) {
    // An image in the layout the reader takes for the model "Wren".
    Bytes laterLayout;
    {
        FoundLegacy twoZero(2, 3, 0);
        ASSERT_TRUE(twoZero.device);
        Parley::Wren::WrenCustomModeConverter converter(twoZero.device.get(), "");
        ASSERT_TRUE(converter.convertTreeToDevice(fromXml(kModesTree)));
        laterLayout.assign(converter.getBinary(),
                           converter.getBinary() + converter.getBinarySize());
    }
    struct Case {
        std::uint8_t minor;
        std::uint8_t patch;
    };
    for (const Case& c : {Case{8, 2}, Case{5, 3}}) {
        SCOPED_TRACE(static_cast<int>(c.minor));
        {
            FoundLegacy found(1, c.minor, c.patch);
            ASSERT_TRUE(found.device);
            Parley::Wren::WrenCustomModeConverter converter(found.device.get(), "");
            ASSERT_TRUE(converter.convertTreeToDevice(fromXml(kModesTree)));
            const Bytes own(converter.getBinary(),
                            converter.getBinary() + converter.getBinarySize());
            found.watch().setCustomModes(own);
            ptree tree;
            ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(tree));
            EXPECT_EQ("Run", tree.get<std::string>("custom_modes.custom_mode.settings.name", ""));
            EXPECT_EQ("800", tree.get<std::string>("custom_modes.custom_mode.settings.autolap."
                                                   "distance",
                                                   ""));
            found.watch().forgetUserData();
            ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(tree));
            EXPECT_EQ(own, found.watch().customModes());
            found.device->setDeviceData(tree);
            ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveDevice());
            EXPECT_EQ((std::vector<int>{14, 15, 16, 17, 15, 16, 17}), storeTraffic(found.watch()));
            EXPECT_EQ(own, found.watch().customModes());
        }
        {
            FoundLegacy found(1, c.minor, c.patch);
            ASSERT_TRUE(found.device);
            found.watch().setCustomModes(laterLayout);
            ptree tree;
            LogCapture log;
            ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(tree));
            EXPECT_FALSE(tree.get_child_optional("custom_modes"));
            EXPECT_EQ(laterLayout.size() * 2, tree.get<std::string>("custom_modes_image", "").size());
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO,
                                        "custom modes would not be written back as read"));
            found.watch().forgetUserData();
            ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(tree));
            EXPECT_EQ(laterLayout, found.watch().customModes());
        }
        {
            FoundLegacy found(1, c.minor, c.patch);
            ASSERT_TRUE(found.device);
            ptree tree;
            LogCapture log;
            ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(tree));
            EXPECT_TRUE(tree.get_child_optional("settings"));
            EXPECT_FALSE(tree.get_child_optional("custom_modes"));
            EXPECT_TRUE(LogCapture::has(LOG_LEVEL_INFO, "custom mode store empty, nothing kept"));
            ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(tree));
            EXPECT_EQ(std::vector<int>{14}, storeTraffic(found.watch()));
        }
        {
            FoundLegacy found(1, c.minor, c.patch);
            ASSERT_TRUE(found.device);
            found.watch().setErrorFlags(11, 14, 0x02);
            ptree tree;
            EXPECT_EQ(EndDevice::taskResultToDeviceResult(Task::TASK_RESULT_NOT_SUPPORTED),
                      found.device->loadSettings(tree));
            EXPECT_FALSE(tree.get_child_optional("custom_modes"));
        }
    }
}

// A store the reader cannot convert is kept in the tree as its bytes: a save while the store
// still holds them leaves it alone, a save after the watch forgot them writes them back.
TEST(WrenLegacy, AStoreThatDoesNotConvertIsKeptAsItsBytes) {
    FoundLegacy found(1, 8, 2);
    ASSERT_TRUE(found.device);
    Bytes store;
    for (int i = 0; i < 300; ++i) store.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    store.back() = 0x5A;
    found.watch().setCustomModes(store);
    ptree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(tree));
    EXPECT_FALSE(tree.get_child_optional("custom_modes"));
    EXPECT_EQ(store.size() * 2, tree.get<std::string>("custom_modes_image", "").size());
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(tree));
    EXPECT_EQ(std::vector<int>{14}, storeTraffic(found.watch()));
    found.watch().forgetUserData();
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveSettings(tree));
    EXPECT_EQ(store, found.watch().customModes());
}

// The store of each older firmware with its setting records, or every record, holding values
// drawn across their range (many fixed seeds; every other one, and a row of its own, with heart-
// rate limits 180 and 90 and a sensor word without the bit the writer adds): what an update's
// backup reads, written back after the watch forgot it, gives every byte back. A store whose
// setting records alone were drawn goes back through its tree; one that the tree does not write
// back whole is kept as its bytes.
TEST(WrenLegacy, EveryStoreGoesBackWholeAfterARestore) {
    const ptree modes = fromXml(
        "<custom_modes><custom_mode><settings><name>Run</name></settings><displays><display>"
        "<type>1</type><row1>11</row1></display><display><type>5</type><row1>7</row1><row2>8"
        "</row2></display></displays><rulelist/></custom_mode><custom_mode><settings><name>Ride"
        "</name></settings><displays><display><type>4</type><row1>7</row1></display></displays>"
        "<rulelist/></custom_mode></custom_modes>");
    struct Version {
        std::uint8_t minor, patch;
    };
    for (const Version& v : {Version{0, 4}, Version{5, 3}, Version{8, 2}}) {
        SCOPED_TRACE("1." + std::to_string(v.minor));
        FoundLegacy found(1, v.minor, v.patch);
        ASSERT_TRUE(found.device);
        Parley::Wren::WrenCustomModeConverter converter(found.device.get(), "");
        ASSERT_TRUE(converter.convertTreeToDevice(modes));
        const Bytes built(converter.getBinary(), converter.getBinary() + converter.getBinarySize());
        for (const drawnstore::DrawnStore& drawn : drawnstore::drawnStores("Wren", built)) {
            SCOPED_TRACE(drawn.trace);
            drawnstore::expectReadAndSavedBackWhole(*found.device, found.watch(), drawn);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// A save never answers OK for a part kept as bytes that it does not write: the 2.0 driver
// keeps no custom modes in a settings tree, and no Wren keeps POIs. Such a tree is refused,
// the part named, before anything goes to the watch.
TEST(WrenLegacy, ASaveRefusesKeptBytesItDoesNotWrite) {
    struct Case {
        std::uint8_t major, minor, patch;
        const char* key;
        const char* name;
    };
    const Case cases[] = {
        {2, 0, 5, "custom_modes_image", "custom modes"},
        {2, 0, 5, "pois_image", "points of interest"},
        {1, 8, 2, "pois_image", "points of interest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " + c.key);
        FoundLegacy found(c.major, c.minor, c.patch);
        ASSERT_TRUE(found.device);
        ptree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadSettings(tree));
        tree.put(c.key, "0A0B0C");
        const std::size_t before = found.traffic();
        LogCapture log;
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, found.device->saveSettings(tree));
        EXPECT_EQ(before, found.traffic());
        EXPECT_TRUE(LogCapture::has(
            LOG_LEVEL_ERROR, std::string("the ") + c.name + " kept as bytes cannot be written"));
    }
}

// 1.8 has no rule store: rules answer 0 and nothing is sent. Ephemeris goes over 11/18 from
// address 0 and is activated with 11/20, never as a raw write.
TEST(WrenLegacy, OneEightRulesAndEphemeris) {
    FoundLegacy found(1, 8, 2);
    ASSERT_TRUE(found.device);
    LogCapture log;
    const std::size_t before = found.traffic();
    EXPECT_EQ(DEVICE_RESULT_OK, found.device->saveRules(fromXml("<rule><name>R</name></rule>")));
    EXPECT_EQ(before, found.traffic());
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                "WrenDevice_Legacy_1_8::saveRules: not saving rules because they "
                                "are not supported by this device version."));

    Bytes sgee(3000);
    for (std::size_t i = 0; i < sgee.size(); ++i) sgee[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(DEVICE_RESULT_OK,
              found.device->updateSgee(sgee.data(), static_cast<std::uint32_t>(sgee.size())));
    EXPECT_EQ(sgee, found.watch().sgee());
    EXPECT_EQ(1u, found.watch().count(11, 20));
    EXPECT_EQ(0u, found.watch().count(11, 22));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                "WrenDevice_Legacy_1_8::updateSgee: updating sgee succeeded."));

    found.watch().setErrorFlags(11, 20, 0x02);
    EXPECT_EQ(DEVICE_RESULT_ERROR,
              found.device->updateSgee(sgee.data(), static_cast<std::uint32_t>(sgee.size())));
}

// No route store before 1.6: the tree road's route save and clearing answer 0 and send
// nothing, on 1.5 and on 1.0.
TEST(WrenLegacy, NoRouteStoreBeforeOneSix) {
    for (std::uint8_t minor : {1, 0}) {
        FoundLegacy found(1, minor, 0);
        ASSERT_TRUE(found.device);
        LogCapture log;
        const std::size_t before = found.traffic();
        const ptree routes = fromXml(
            "<route><name>R</name><routepoints><point><latitude>1</latitude>"
            "<longitude>1</longitude></point></routepoints></route>");
        EXPECT_EQ(DEVICE_RESULT_OK, found.device->saveRoutes(routes));
        EXPECT_EQ(DEVICE_RESULT_OK, found.device->clearRoutes());
        EXPECT_EQ(before, found.traffic());
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                    "WrenDevice_Legacy_1_5::saveRoutes: not saving because routes "
                                    "not available in 1.5"));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG,
                                    "WrenDevice_Legacy_1_5::clearRoutes: not clearing because "
                                    "routes not available in 1.5"));
    }
}

// The JSON roads these watches cannot take answer as the Tarn base does and send nothing: the
// 132-byte settings road and the custom-modes and apps areas below 2.0 (these watches keep
// their modes in the store of message 11), the route image below 1.6, the 51-byte waypoint road
// on 1.0.
TEST(WrenLegacy, JsonRoadsTheWatchCannotTake) {
    struct Case {
        std::uint8_t minor;
        bool routes, pois;
    };
    for (const Case& c : {Case{8, false, false}, Case{1, true, false}, Case{0, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.minor));
        FoundLegacy found(1, c.minor, 2);
        ASSERT_TRUE(found.device);
        WrenDevice& device = *found.device;
        const auto sendsNothing = [&](const std::function<DeviceResult()>& operation,
                                      DeviceResult expected, const char* what) {
            const std::size_t before = found.traffic();
            EXPECT_EQ(expected, operation()) << what;
            EXPECT_EQ(before, found.traffic()) << what;
        };

        sjson::Object settings;
        sendsNothing([&] { return device.loadSettings(settings); }, DEVICE_RESULT_NOT_IMPLEMENTED,
                     "load settings");
        sjson::Object change;
        change["Units"] = sjson::Object{{"Mode", sjson::Value(1)}};
        sendsNothing([&] { return device.saveSettings(change); }, DEVICE_RESULT_NOT_IMPLEMENTED,
                     "save settings");
        ltjson::Json modes, apps;
        std::string modesChecksum = "before", appsChecksum = "before";
        sendsNothing([&] { return device.loadCustomModes(modes); }, DEVICE_RESULT_NOT_SUPPORTED,
                     "load custom modes");
        sendsNothing([&] { return device.loadApps(apps, true); }, DEVICE_RESULT_NOT_SUPPORTED,
                     "load apps");
        sendsNothing(
            [&] {
                return device.saveCustomModes(
                    json(R"({"CustomModes": [)" + jsonMode(4, "Run", 3) + "]}"), modesChecksum,
                    appsChecksum);
            },
            DEVICE_RESULT_NOT_SUPPORTED, "save custom modes");
        EXPECT_EQ("before", modesChecksum);
        EXPECT_EQ("before", appsChecksum);
        if (c.routes) {
            ltjson::Json routes;
            std::string message;
            sendsNothing([&] { return device.loadRoutes(routes); }, DEVICE_RESULT_NOT_SUPPORTED,
                         "load routes");
            sendsNothing(
                [&] {
                    return device.saveRoutes(json(R"([{"Name": "R", "Points": []}])"), message);
                },
                DEVICE_RESULT_NOT_SUPPORTED, "save routes");
        }
        if (c.pois) {
            ltjson::Json points;
            sendsNothing([&] { return device.loadPOIs(points); }, DEVICE_RESULT_NOT_SUPPORTED,
                         "load POIs");
            sendsNothing([&] { return device.savePOIs(json(R"([{"name": "P", "type": 0}])")); },
                         DEVICE_RESULT_NOT_SUPPORTED, "save POIs");
            EXPECT_EQ(-1, device.getMaxPoiCount());
        }
    }
}

namespace {

// A 34-byte record as a 1.0 watch keeps it.
Bytes legacyRecord(const std::string& name, int minute, std::int32_t latitude, int type,
                   int subtype, int flags) {
    Bytes out(34, 0);
    out[0] = static_cast<std::uint8_t>(minute);
    out[1] = 10;  // hour
    out[2] = 15;  // day
    out[3] = 6;   // month
    out[4] = 2021 & 0xFF;
    out[5] = 2021 >> 8;
    std::copy(name.begin(), name.begin() + std::min<std::size_t>(16, name.size()), out.begin() + 6);
    for (int i = 0; i < 4; ++i) {
        out[22 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(latitude) >> 8 * i);
        out[26 + i] = static_cast<std::uint8_t>(250000000u >> 8 * i);
    }
    out[30] = static_cast<std::uint8_t>(type);
    out[31] = static_cast<std::uint8_t>(subtype);
    out[33] = static_cast<std::uint8_t>(flags);
    return out;
}

ptree waypointChild(const std::string& name, const std::string& time, bool sync = false) {
    ptree child;
    child.put("name", name);
    child.put("timestamp", time);
    child.put("latitude", 60 * kRadian);
    child.put("longitude", 25 * kRadian);
    child.put("type", 0);
    if (sync) child.put("sync_to_ravenmark", "");
    return child;
}

std::string storedName(const Bytes& record) {
    return std::string(record.begin() + 6, record.begin() + 22).c_str();
}

}  // namespace

// 1.0 keeps 34-byte records, 38 bytes with the index each way: read in the watch's order with
// the time from bytes 0 to 5 and no route fields.
TEST(WrenLegacy, OneZeroWaypointsLoad) {
    FoundLegacy found(1, 0, 9, [](legacysim::SimWatch& watch) {
        watch.setWaypointRecordSize(34);
        watch.setWaypoints({legacyRecord("Camp", 5, 600000000, 0, 0, 0x01),
                            legacyRecord("Gone", 7, -100000000, 0, 0, 0x02)});
    });
    ASSERT_TRUE(found.device);
    const ptree tree = found.device->loadWaypoints();
    ASSERT_EQ(2u, tree.size());
    const ptree& first = tree.front().second;
    EXPECT_EQ("Camp", first.get<std::string>("name"));
    EXPECT_EQ("2021-06-15T10:05:00", first.get<std::string>("timestamp"));
    EXPECT_NEAR(60 * kRadian, first.get<double>("latitude"), 1e-9);
    EXPECT_NEAR(25 * kRadian, first.get<double>("longitude"), 1e-9);
    EXPECT_EQ("new", first.get<std::string>("action"));
    EXPECT_FALSE(first.get_child_optional("routename"));
    EXPECT_FALSE(first.get_child_optional("subtype"));
    EXPECT_EQ("delete", tree.back().second.get<std::string>("action"));
    for (const auto& request : found.watch().requests())
        if (request.id == 11 && request.subId == 3) {
            EXPECT_EQ(38u, request.data.size());
            EXPECT_TRUE(std::all_of(request.data.begin() + 4, request.data.end(),
                                    [](std::uint8_t b) { return b == 0; }));
        }
}

// The save: same-minute names in byte order after the older ones, a 16-byte name whole without
// a terminator, the sync mark as the new flag; the route store is never cleared.
TEST(WrenLegacy, OneZeroWaypointsSave) {
    FoundLegacy found(1, 0, 9, [](legacysim::SimWatch& watch) {
        watch.setWaypointRecordSize(34);
        watch.setWaypoints({legacyRecord("Old", 1, 0, 0, 0, 0)});
    });
    ASSERT_TRUE(found.device);
    ptree waypoints;
    waypoints.add_child("waypoint", waypointChild("B", "2021-06-15T10:30:00"));
    waypoints.add_child("waypoint", waypointChild("A", "2021-06-15T10:30:00", true));
    waypoints.add_child("waypoint", waypointChild("SixteenLetters16", "2021-06-15T09:00:00"));
    LogCapture log;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveWaypoints(waypoints));

    const std::vector<Bytes> stored = found.watch().waypoints();
    ASSERT_EQ(3u, stored.size());
    EXPECT_EQ(
        Bytes({'S', 'i', 'x', 't', 'e', 'e', 'n', 'L', 'e', 't', 't', 'e', 'r', 's', '1', '6'}),
        Bytes(stored[0].begin() + 6, stored[0].begin() + 22));
    EXPECT_EQ(16, stored[0][32]);  // the type index the name ends in
    EXPECT_EQ("A", storedName(stored[1]));
    EXPECT_EQ(1, stored[1][33]);
    EXPECT_EQ("B", storedName(stored[2]));
    EXPECT_EQ(0, stored[2][33]);
    EXPECT_EQ(30, stored[2][0]);
    EXPECT_EQ(10, stored[2][1]);
    EXPECT_EQ(600000000, static_cast<std::int32_t>(legacysim::get32(stored[2], 22)));
    EXPECT_EQ(1u, found.watch().count(11, 4));
    EXPECT_EQ(0u, found.watch().count(11, 22));
    EXPECT_EQ(0u, found.watch().count(11, 24));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Waypoint A will be marked as NEW"));
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_DEBUG, "Waypoint name: SixteenLetters16"));

    // A child without a name is refused before the erase: the list stays.
    ptree bad;
    ptree nameless = waypointChild("X", "2021-06-15T10:30:00");
    nameless.erase("name");
    bad.add_child("waypoint", nameless);
    EXPECT_THROW(found.device->saveWaypoints(bad), DeviceException);
    EXPECT_EQ(1u, found.watch().count(11, 4));
    EXPECT_EQ(3u, found.watch().waypoints().size());
}
