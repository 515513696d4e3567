#pragma once

// What the tests of a legacy watch's data through the assembled server share: the shipped
// catalogue rows of a model moved onto a network port, the data a watch is given (custom
// modes, POIs of every type, routes), what a client reads of it and writes back, and the
// simulator's stores taken whole, so that a test can tell that a save gave back every byte
// it read.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "core/common/FileHelpers.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/wren/Legacy_1_8_SettingsSet.h"
#include "legacy/wren/Legacy_2_0_SettingsSet.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"
#include "sim/legacy/SimMoaWatch.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimSkyCuff.h"
#include "sim/legacy/SimWatch.h"
#include "support/WsTestClient.h"

namespace KDX::test {

// One model of the shipped catalogue as the simulator plays it.
struct WatchModel {
    const char* label;
    const char* rowType;           // the rows' class
    std::vector<std::string> rows;  // the rows' names: every row of the class with one of them
    const char* name;              // the name the watch gives
    std::uint8_t sw[3];
    bool moa;      // a third-generation watch with binary areas and KFL settings
    bool jsonSettings;  // answers its settings as JSON
    bool modes;    // keeps custom modes in the raw area the converters write
    bool pois;     // keeps POIs
    bool routes;   // keeps routes
    const char* modesModel;  // the converters' model name of its custom modes
};

// The model's name in the names of the tests' cases.
inline void PrintTo(const WatchModel& model, std::ostream* out) { *out << model.label; }

inline ltjson::Json jsonOf(const std::string& text) {
    std::string error;
    const ltjson::Json value = ltjson::Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return value;
}

// Two modes and, on the models that keep them, a group of both, as the model's watch holds
// them.
// `stamped`: as the service writes them, with the times of their last writes.
inline ltjson::Json modesDocument(const std::string& model, bool stamped = false) {
    const bool extended = model != "Wren";
    const std::string stamps =
        stamped ? R"("SettingsTimestamp": 1600000000, "DisplaysTimestamp": 1600000001,)" : "";
    const auto mode = [&](int id, const std::string& name, int activity) {
        return "{" + stamps + R"("CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
               R"(", "ActivityID": )" + std::to_string(activity) + R"(,
            "AltiBaroMode": 2, "GpsInterval": 1, "RecordingInterval": 1, "AutoPause": false,
            "UseHRBelt": true, "UseAccelerometer": false, "UsePowerCUFF": false,
            "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false,
            "UseCUFFs": false,
            "IntervalTimer": {"Enabled": false, "Repetitions": 0, "Intervals": []},
            "Triggers": [{"Type": "CumulativeDistance", "LimitMetric": 1000, "Enabled": 0,
                          "ActionsOnRise": [{"Type": "AutoLap"}], "ActionsOnFall": null}],
            "Displays": [{"TemplateType": "Data3Fields", "Fields": [
                {"ID": "Top", "ValueFormat": "Speed", "ValueAggregate": "Current",
                 "ValueWindow": "Move"},
                {"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
                 "ValueWindow": "Move"},
                {"ID": "Bottom", "ValueFormat": "Distance", "ValueAggregate": "Current",
                 "ValueWindow": "Move"}]}])" +
               (extended ? R"(, "AutoScrolling": 0, "NavigationSelection": 0,
                "HeartRateLimits": {"High": 170, "Low": 120, "Enabled": true}})"
                         : R"(, "HeartRateLimits": {"High": 170, "Low": 120}})");
    };
    const std::string groups = R"(, "CustomModeGroups": [{"ID": 9, "Name": "Both",
        "ActivityID": 3, "CustomModeIDs": [2, 1], "Timestamp": 5}])";
    return jsonOf(R"({"CustomModes": [)" + mode(1, "Run", 3) + ", " + mode(2, "Hike", 11) + "]" +
                  (extended ? groups : "") + "}");
}

// The area image the converters make of the document.
inline legacysim::Bytes modesImage(const std::string& model, const ltjson::Json& document,
                                   unsigned long areaSize) {
    std::vector<unsigned char> image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    EXPECT_TRUE(Vellum::CustomModesAreaConverter::createBinary(model, document, areaSize, image,
                                                               blocks));
    return legacysim::Bytes(image.begin(), image.end());
}

// Puts into each mode of a decoded custom-mode image values that the JSON road does not carry
// or reads as something else, as far as the mode's layout has the record: an auto-pause of 250
// (read as on), an auto-start of 3, a sensor bit no key names, a limit of the interval groups
// and an interval word of the older layouts. Answers the number of modes.
inline int putUnreadValues(boost::property_tree::ptree& tree, bool utf8) {
    int modes = 0;
    for (auto& mode : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (mode.first != "EXERCISE_MODES_MODE") continue;
        ++modes;
        for (auto& record : mode.second.get_child(utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64"
                                                       : "EXERCISE_MODES_SETTING")) {
            const std::string name = record.second.get<std::string>("NAME");
            if (name == "AUTOPAUSE") record.second.put("VALUE", 250);
            if (name == "AUTOSTART") record.second.put("VALUE", 3);
            if (name == "USEHW")
                record.second.put("VALUE", record.second.get<unsigned>("VALUE") | 0x4000);
            if (name == "INT_TIMER_1_MAXLIMIT" || name == "INTERVALTIMER1")
                record.second.put("VALUE", 77);
        }
    }
    return modes;
}

// Heart-rate limits of 180 and 90 in each mode of a decoded custom-mode image, whether or not
// the mode says they are used, and its sensors without the bit that says sensors are used: the
// writer alone would make 0 of the limits on a model without their switch, and add the bit.
inline void putHeartRateLimits(boost::property_tree::ptree& tree, bool utf8) {
    for (auto& mode : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (mode.first != "EXERCISE_MODES_MODE") continue;
        for (auto& record : mode.second.get_child(utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64"
                                                       : "EXERCISE_MODES_SETTING")) {
            const std::string name = record.second.get<std::string>("NAME");
            if (name == "HRHIGH") record.second.put("VALUE", 180);
            if (name == "HRLOW") record.second.put("VALUE", 90);
            if (name == "USEHW")
                record.second.put("VALUE", record.second.get<unsigned>("VALUE") & ~0x0002u);
        }
    }
}

// The image of the custom-mode area (of the converters' `model`, two modes) with values that
// the JSON road does not carry, and heart-rate limits.
inline legacysim::Bytes withUnreadValues(const std::string& model, const legacysim::Bytes& image) {
    const bool utf8 = Vellum::isUtf8Model(model);
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping values;
    const Parley::Wren::BXmlConverter converter{utf8, model, &tags, &values};
    boost::property_tree::ptree tree;
    EXPECT_NE(0u, converter.convertBinaryToTree(image.data(), tree,
                                                static_cast<std::uint32_t>(image.size())));
    EXPECT_EQ(2, putUnreadValues(tree, utf8));
    putHeartRateLimits(tree, utf8);
    legacysim::Bytes out(image.size(), 0xFF);
    EXPECT_LT(converter.convertTreeToBinary(tree, out.data(), static_cast<std::uint32_t>(out.size())),
              out.size());
    return out;
}

// The same for the custom-mode store of message 11 of a watch named `name` (the image alone,
// as the watch keeps it). Its modes also hold heart-rate limits of 180 and 90, which the tree of
// these watches shows but their writer alone writes as 0, and a belt without the sensor bit
// that the writer adds to it.
inline legacysim::Bytes storeWithUnreadValues(const std::string& name,
                                              const legacysim::Bytes& store) {
    const Parley::Wren::BXmlTagMapping tags;
    const Parley::Wren::BXmlIdMapping values;
    const Parley::Wren::BXmlConverter converter{false, name, &tags, &values};
    legacysim::Bytes image(store);
    image.resize(store.size() + 64, 0);
    boost::property_tree::ptree tree;
    EXPECT_NE(0u, converter.convertBinaryToTree(image.data(), tree,
                                                static_cast<std::uint32_t>(image.size())));
    EXPECT_LT(0, putUnreadValues(tree, false));
    for (auto& mode : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (mode.first != "EXERCISE_MODES_MODE") continue;
        for (auto& record : mode.second.get_child("EXERCISE_MODES_SETTING")) {
            const std::string recordName = record.second.get<std::string>("NAME");
            if (recordName == "HRHIGH") record.second.put("VALUE", 180);
            if (recordName == "HRLOW") record.second.put("VALUE", 90);
            if (recordName == "USEHW")
                record.second.put("VALUE", record.second.get<unsigned>("VALUE") | 0x0001);
        }
    }
    const std::uint32_t length =
        converter.convertTreeToBinary(tree, image.data(), static_cast<std::uint32_t>(image.size()));
    EXPECT_EQ(store.size(), length);
    image.resize(length);
    EXPECT_NE(store, image);
    return image;
}

// One POI of every service type (0-19), each somewhere else, some with an altitude.
inline ltjson::Json poiList() {
    ltjson::Json::array list;
    for (int type = 0; type < 20; ++type) {
        ltjson::Json::object poi{{"name", "Spot " + std::to_string(type)},
                                 {"creation", 400000000 + type * 3600},
                                 {"latitude", 60.0 + type * 0.01},
                                 {"longitude", 24.5 - type * 0.02},
                                 {"type", type}};
        if (type % 2 == 0) poi.emplace_back("altitude", 100 + type);
        list.emplace_back(std::move(poi));
    }
    return ltjson::Json(std::move(list));
}

// Client routes 1 and 2, of three and five points.
inline ltjson::Json routeList() {
    ltjson::Json::array list;
    for (int id = 1; id <= 2; ++id) {
        ltjson::Json::array points;
        for (int i = 0; i < 1 + 2 * id; ++i)
            points.emplace_back(ltjson::Json::object{{"Latitude", 60.1 + 0.001 * i * id},
                                                     {"Longitude", 24.9 + 0.002 * i},
                                                     {"Altitude", 20 + i},
                                                     {"RelativeDistance", 100 * i}});
        list.emplace_back(ltjson::Json::object{
            {"Header", ltjson::Json::object{{"Id", id},
                                            {"Name", "Loop " + std::to_string(id)},
                                            {"ActivityId", 3},
                                            {"Distance", 100 * (2 * id)},
                                            {"LastModifiedDate", 1600000000 + id}}},
            {"Data", ltjson::Json::object{{"RoutePoints", points}}}});
    }
    return ltjson::Json(std::move(list));
}

// Every store of the simulated watch.
struct WatchStores {
    legacysim::Bytes settings;                // 11/0
    std::vector<legacysim::Bytes> waypoints;  // 11/3
    legacysim::Bytes customModes;             // 11/14
    legacysim::Bytes raw;                     // the raw memory: binary areas, routes, modes
    legacysim::Bytes kflSettings;             // 17/0
    legacysim::Bytes pois;                    // 11/36

    static WatchStores of(const legacysim::SimWatch& watch) {
        return {watch.settings(),   watch.waypoints(),     watch.customModes(),
                watch.memory(11),   watch.blob(17, 0), watch.pois().block()};
    }
};

// Which stores differ, by name; empty when all are equal byte for byte. Raw memory in the
// ranges of `skipped` (address, length) is not compared.
inline std::vector<std::string> changedStores(
    WatchStores before, WatchStores after,
    const std::vector<std::pair<std::size_t, std::size_t>>& skipped = {}) {
    for (const auto& range : skipped)
        for (WatchStores* stores : {&before, &after})
            for (std::size_t i = range.first;
                 i < range.first + range.second && i < stores->raw.size(); ++i)
                stores->raw[i] = 0;
    std::vector<std::string> changed;
    if (before.settings != after.settings) {
        std::string at = "settings (" + std::to_string(before.settings.size()) + " to " +
                         std::to_string(after.settings.size()) + " bytes) at";
        for (std::size_t i = 0; i < std::min(before.settings.size(), after.settings.size()); ++i)
            if (before.settings[i] != after.settings[i])
                at += " " + std::to_string(i) + ":" + std::to_string(before.settings[i]) + ">" +
                      std::to_string(after.settings[i]);
        changed.push_back(at);
    }
    if (before.waypoints != after.waypoints) changed.push_back("waypoints");
    if (before.customModes != after.customModes) changed.push_back("customModes");
    if (before.raw.size() != after.raw.size()) {
        changed.push_back("raw size");
    } else if (before.raw != after.raw) {
        // The first few bytes that differ, enough to find the record.
        std::string at = "raw at";
        int shown = 0;
        for (std::size_t i = 0; i < before.raw.size() && shown < 16; ++i)
            if (before.raw[i] != after.raw[i]) {
                at += " " + std::to_string(i) + ":" + std::to_string(before.raw[i]) + ">" +
                      std::to_string(after.raw[i]);
                ++shown;
            }
        changed.push_back(at);
    }
    if (before.kflSettings != after.kflSettings) changed.push_back("kflSettings");
    if (before.pois != after.pois) changed.push_back("pois");
    return changed;
}

// What a client reads of the watch.
struct ClientView {
    ltjson::Json settings;
    std::vector<int> modeIds;
    std::vector<ltjson::Json> modeSettings;
    std::vector<ltjson::Json> modeDisplays;
    ltjson::Json groups;
    ltjson::Json pois;
    std::vector<ltjson::Json> routePoints;
};

// A simulated watch of one model on its shipped rows, connected to an assembled server whose
// legacy service the test keeps, and a client of the server.
class LegacyWatchData : public ServerOverWebsocket {
protected:
    // `loaderRows` are rows of the model's class to add (its update loader's); `settings` go
    // into the server's settings beside the usual ones.
    void connectWatch(const WatchModel& model, const std::vector<std::string>& loaderRows = {},
                      const std::string& settings = "") {
        this->model = model;
        makeFolders("kdx-legacy-watchdata-");
        serial = "RT" + std::to_string(100000 + getpid() % 100000) + "0000001";
        const bool cuff = std::string(model.rowType) == "SkyCuff";
        legacysim::SimIdentity identity = model.moa ? legacysim::SimMoaWatch::identity(serial)
                                          : cuff    ? legacysim::SimSkyCuff::identity(serial)
                                                    : wrenIdentity(serial);
        identity.name = model.name;
        for (int i = 0; i < 3; ++i) identity.sw[i] = model.sw[i];
        identity.maxDataSize = 1024;
        device = std::make_unique<legacysim::SimNspDevice>(identity);
        watch.attach(*device);
        watch.setReply(38, {0, 0, 0, 0, 0});
        if (model.moa)
            legacysim::SimMoaWatch::install(watch, serial, 0);
        else if (cuff)
            legacysim::SimSkyCuff::install(watch, serial);
        else
            watch.setRealSerial(serial);
        // A watch of an older firmware keeps the shorter settings structure of that firmware,
        // with a display contrast in the range the watch keeps it in.
        const auto olderStructure = [&](std::size_t size, std::size_t contrastAt) {
            legacysim::Bytes settings = watch.settings();
            settings.resize(size);
            settings[contrastAt] = 60;
            watch.setSettings(settings);
        };
        if (std::string(model.rowType) == "WrenDevice_Legacy_2_0")
            olderStructure(Parley::Wren::Legacy_2_0_SettingsSet::kSize,
                           Parley::Wren::Legacy_2_0_SettingsSet::kContrast);
        if (std::string(model.rowType) == "WrenDevice_Legacy_1_8")
            olderStructure(Parley::Wren::Legacy_1_8_SettingsSet::kSize,
                           Parley::Wren::Legacy_1_8_SettingsSet::kContrast);
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        ASSERT_TRUE(endpoint->listen(0));

        useSettings(
            "<threadPoolSize>4</threadPoolSize>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>" +
            settings);
        boost::filesystem::copy_file(shippedConfig() / "ServiceAdapter.xml",
                                     dir / "data" / "ServiceAdapter.xml");
        std::vector<std::string> rows = model.rows;
        rows.insert(rows.end(), loaderRows.begin(), loaderRows.end());
        ASSERT_NO_FATAL_FAILURE(
            writeNetworkCatalogue(dir / "data" / "Devices.xml", endpoint->port(), model.rowType, rows,
                                  nullptr, false));
        // The front end on a server whose legacy service this test keeps.
        const std::string data = (dir / "data").string();
        port = lattice::test::freePort(SOCK_STREAM);
        network = std::thread([this, data] {
            front.Run(
                [this, data] {
                    auto made = std::make_shared<ServerLoaded>(data, data, data);
                    auto legacy = std::make_shared<
                        Vellum::MobileService::KelvorDeviceServiceImplementation>(data, data,
                                                                                  data);
                    service = legacy;
                    made->init(legacy, ServerLoaded::kFeatureMask, nullptr);
                    server = made;
                    return made;
                },
                port);
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return front.getKDX() != nullptr; }));
        shortenNetworkRetry(std::chrono::milliseconds(100));
        client = std::make_unique<testsupport::WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return call("GET", "kelvor://KDX/ConnectedDevices")["Body"][serial].type() ==
                       ltjson::Json::OBJECT;
            },
            std::chrono::seconds(40)));
    }

    void TearDown() override {
        client.reset();
        stopServer();
        if (endpoint) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    ltjson::Json call(const char* method, const std::string& uri,
                      const ltjson::Json& body = ltjson::Json("")) {
        return client->request(++requestId, method, uri, body);
    }
    // The answer's body, once it answered 200.
    ltjson::Json body(const char* method, const std::string& uri,
                      const ltjson::Json& sent = ltjson::Json("")) {
        const ltjson::Json answer = call(method, uri, sent);
        EXPECT_EQ(200, answer["Status"].int_value())
            << method << " " << uri << ": " << answer.dump();
        return answer["Body"];
    }

    // Custom modes, POIs of every type and routes, as far as the model keeps them, written as
    // the watch would hold them; with `unreadValues` the modes also hold values that their JSON
    // does not carry.
    void giveData(bool unreadValues = false) {
        const auto held = [&](const legacysim::Bytes& image) {
            return unreadValues ? withUnreadValues(model.modesModel, image) : image;
        };
        if (model.modes) {
            const ltjson::Json document = modesDocument(model.modesModel, unreadValues);
            if (model.moa) {
                const legacysim::Bytes image =
                    held(modesImage(model.modesModel, document, 0x40000));
                ASSERT_TRUE(legacysim::SimMoaWatch::setArea(
                    watch, "CustomModes", image, Util::calcChecksum(image.data(), image.size())));
            } else {
                const legacysim::Bytes image =
                    held(modesImage(model.modesModel, document, WrenDevice::kCustomModesSize));
                legacysim::Bytes raw = watch.memory(11);
                const std::size_t at = WrenDevice::kCustomModesAddress;
                if (raw.size() < at + image.size()) raw.resize(at + image.size(), 0xFF);
                std::copy(image.begin(), image.end(), raw.begin() + at);
                watch.setMemory(11, raw);
            }
        }
        // A watch of firmware 1.6 to 1.8 keeps its custom modes in the store of message 11, as
        // its driver writes them there.
        if (std::string(model.rowType) == "WrenDevice_Legacy_1_8") {
            const auto legacy = service.lock();
            ASSERT_TRUE(legacy);
            const auto found = std::dynamic_pointer_cast<WrenDevice>(legacy->getDevice(serial));
            ASSERT_TRUE(found);
            std::istringstream xml(
                "<custom_modes><custom_mode><settings><name>Run</name><activityid>3</activityid>"
                "<autolap><use>1</use><distance>800</distance></autolap>"
                "<gpsinterval>1</gpsinterval><recordinginterval>10</recordinginterval>"
                "</settings><displays><display><type>1</type><row1>11</row1></display>"
                "</displays><rulelist/></custom_mode></custom_modes>");
            boost::property_tree::ptree modes;
            boost::property_tree::read_xml(xml, modes,
                                           boost::property_tree::xml_parser::trim_whitespace);
            Parley::Wren::WrenCustomModeConverter converter(found.get(), "");
            ASSERT_TRUE(converter.convertTreeToDevice(modes));
            const legacysim::Bytes store(converter.getBinary(),
                                         converter.getBinary() + converter.getBinarySize());
            watch.setCustomModes(unreadValues ? storeWithUnreadValues(model.name, store) : store);
        }
        // The accessory's store holds the mode it starts with.
        if (unreadValues && std::string(model.rowType) == "SkyCuff")
            watch.setCustomModes(storeWithUnreadValues(model.name, watch.customModes()));
        if (model.pois) body("POST", "kelvor://KDX/LegacyPOI/" + serial, poiList());
        if (model.routes) body("POST", "kelvor://KDX/Routes/" + serial, routeList());
    }

    // A third-generation watch comes back from an update with the settings block it left the
    // factory with: a weight of the user's own tells whether a restore wrote the kept block
    // back.
    void giveOwnWeight() {
        if (!model.moa) return;
        ltjson::Json::object settings =
            body("GET", "kelvor://KDX/Settings/" + serial).object_items();
        for (auto& member : settings) {
            if (member.first != "Personal") continue;
            ltjson::Json::object personal = member.second.object_items();
            for (auto& field : personal)
                if (field.first == "Weight") field.second = ltjson::Json(kOwnWeight);
            member.second = ltjson::Json(personal);
        }
        body("PUT", "kelvor://KDX/Settings/" + serial, ltjson::Json(settings));
        EXPECT_EQ(ltjson::Json(kOwnWeight),
                  body("GET", "kelvor://KDX/Settings/" + serial)["Personal"]["Weight"]);
    }
    static constexpr int kOwnWeight = 83;

    // Where the watch keeps its custom modes in its raw memory.
    std::pair<std::size_t, std::size_t> modesRange() const {
        if (!model.moa) return {WrenDevice::kCustomModesAddress, WrenDevice::kCustomModesSize};
        for (const legacysim::SimArea& area : watch.binaryAreas().areas())
            if (area.name == "CustomModes") return {area.address, area.size};
        return {0, 0};
    }

    // The time-stamp words of the custom-mode image in the watch's raw memory (each mode's
    // settings and displays stamps, each group's stamp), found by walking the image's
    // containers down to them: a write of a mode or group stamps it with the time of the write.
    std::vector<std::pair<std::size_t, std::size_t>> modeStampRanges() const {
        const Parley::Wren::BXmlTagMapping tags;
        std::set<std::int32_t> containers;
        for (const char* name :
             {"DEVICE_CUSTOM", "EXERCISE_MODES", "EXERCISE_MODES_MODE", "SPORT_MODES", "SPORT_MODE"})
            containers.insert(tags.number(name));
        const std::set<std::int32_t> stamps = {tags.number("EXERCISE_MODES_TIMESTAMPS"),
                                               tags.number("SPORT_MODE_TIMESTAMP")};
        const legacysim::Bytes raw = watch.memory(11);
        const std::pair<std::size_t, std::size_t> area = modesRange();
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        const std::function<void(std::size_t, std::size_t)> walk = [&](std::size_t p,
                                                                      std::size_t end) {
            while (p + 4 <= end) {
                const std::int32_t tag = raw[p] | raw[p + 1] << 8;
                const std::size_t length = raw[p + 2] | raw[p + 3] << 8;
                if (p + 4 + length > end) return;
                if (stamps.count(tag)) ranges.emplace_back(p + 4, length);
                if (containers.count(tag)) walk(p + 4, p + 4 + length);
                p += 4 + length;
            }
        };
        if (area.first < raw.size()) walk(area.first, std::min(raw.size(), area.first + area.second));
        return ranges;
    }

    ClientView read() {
        ClientView view;
        if (model.jsonSettings) {
            // A watch that has just come back may still be held by what brought it back (an
            // update's job gives the device free after its end is reported).
            ltjson::Json answer;
            EXPECT_TRUE(testsupport::waitFor([&] {
                answer = call("GET", "kelvor://KDX/Settings/" + serial);
                return answer["Status"].int_value() != 409;
            }));
            EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
            view.settings = answer["Body"];
        }
        if (model.modes) {
            const std::string modes = "kelvor://KDX/SportMode/" + serial;
            view.groups = body("GET", modes + "/groups");
            const ltjson::Json stamps = body("GET", modes + "/timestamps/settings");
            for (const ltjson::Json& mode : stamps.array_items())
                view.modeIds.push_back(mode["ID"].int_value());
            for (const int id : view.modeIds) {
                view.modeSettings.push_back(body("GET", modes + "/settings/" + std::to_string(id)));
                view.modeDisplays.push_back(body("GET", modes + "/displays/" + std::to_string(id)));
            }
        }
        if (model.pois) view.pois = body("GET", "kelvor://KDX/LegacyPOI/" + serial);
        const ltjson::Json routes = routeList();
        if (model.routes)
            for (const ltjson::Json& route : routes.array_items())
                view.routePoints.push_back(
                    body("GET", "kelvor://KDX/Routes/" + serial + "/" +
                                    std::to_string(route["Header"]["Id"].int_value())));
        return view;
    }

    // Each body of the view written back as it was read.
    void writeBack(const ClientView& view) {
        if (model.jsonSettings) body("PUT", "kelvor://KDX/Settings/" + serial, view.settings);
        if (model.modes) {
            const std::string modes = "kelvor://KDX/SportMode/" + serial;
            for (std::size_t i = 0; i < view.modeIds.size(); ++i) {
                const std::string id = std::to_string(view.modeIds[i]);
                body("PUT", modes + "/settings/" + id, view.modeSettings[i]);
                body("PUT", modes + "/displays/" + id, view.modeDisplays[i]);
            }
            for (const ltjson::Json& group : view.groups.array_items())
                body("PUT", modes + "/groups/" + group["ID"].dump(), group);
        }
        // The list whole, and one POI in its place (each write rewrites the whole list).
        if (model.pois) {
            body("POST", "kelvor://KDX/LegacyPOI/" + serial, view.pois);
            const ltjson::Json& last = view.pois.array_items().back();
            body("PUT", "kelvor://KDX/LegacyPOI/" + serial + "/" + last["creation"].dump(), last);
        }
        const ltjson::Json routes = routeList();
        if (model.routes)
            for (const ltjson::Json& route : routes.array_items())
                body("PUT", "kelvor://KDX/Routes/" + serial, route);
    }

    // The groups with their modes' ids alone: a write of a mode stamps it with its time.
    static ltjson::Json unstamped(const ltjson::Json& groups) {
        ltjson::Json::array out;
        for (const ltjson::Json& group : groups.array_items()) {
            ltjson::Json::object kept;
            for (const auto& member : group.object_items()) {
                if (member.first != "Modes") {
                    kept.push_back(member);
                    continue;
                }
                ltjson::Json::array ids;
                for (const ltjson::Json& mode : member.second.array_items())
                    ids.push_back(mode["ID"]);
                kept.emplace_back("Modes", ids);
            }
            out.emplace_back(std::move(kept));
        }
        return ltjson::Json(std::move(out));
    }

    static void expectSameView(const ClientView& before, const ClientView& after) {
        EXPECT_EQ(before.settings, after.settings)
            << before.settings.dump() << "\n" << after.settings.dump();
        EXPECT_EQ(before.modeIds, after.modeIds);
        EXPECT_EQ(ltjson::Json(before.modeSettings), ltjson::Json(after.modeSettings))
            << ltjson::Json(before.modeSettings).dump() << "\n"
            << ltjson::Json(after.modeSettings).dump();
        EXPECT_EQ(ltjson::Json(before.modeDisplays), ltjson::Json(after.modeDisplays))
            << ltjson::Json(before.modeDisplays).dump() << "\n"
            << ltjson::Json(after.modeDisplays).dump();
        EXPECT_EQ(unstamped(before.groups), unstamped(after.groups))
            << before.groups.dump() << "\n" << after.groups.dump();
        EXPECT_EQ(before.pois, after.pois) << before.pois.dump() << "\n" << after.pois.dump();
        EXPECT_EQ(before.routePoints, after.routePoints);
    }

    WatchModel model{};
    std::weak_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service;
    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    std::unique_ptr<testsupport::WsTestClient> client;
    int requestId = 0;
};

}  // namespace KDX::test
