#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <tuple>

#include "core/common/FileHelpers.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/UnkeptModeStores.h"
#include "legacy/device/base/NspData.h"
#include "legacy/wren/WrenRig.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"
#include "support/LogCapture.h"

using namespace wrentest;
using binaryareatest::json;
using binaryareatest::sameJson;
using Parley::NspPacket;
using Task::NspData::get32;
using testsupport::LogCapture;

namespace {

using Traffic = std::vector<std::tuple<int, std::uint32_t, std::uint32_t>>;

// The raw reads (23), writes (22) and finalizes (24) the watch saw as (sub-id, address,
// length); the packets of one write are joined.
Traffic rawTraffic(const legacysim::SimWatch& watch) {
    Traffic out;
    for (const auto& request : watch.requests()) {
        if (request.id != 11 || request.subId < 22 || request.subId > 24) continue;
        const std::uint32_t address = get32(request.data.data());
        const std::uint32_t length = request.subId == 24 ? 0 : get32(request.data.data() + 4);
        if (!out.empty() && request.subId == 22 && std::get<0>(out.back()) == 22 &&
            std::get<1>(out.back()) + std::get<2>(out.back()) == address)
            std::get<2>(out.back()) += length;
        else
            out.emplace_back(request.subId, address, length);
    }
    return out;
}

// A mode as it reads back from a Wren watch; `app` goes into the single display's top field,
// `bottomApp` (where given) into its bottom field.
std::string mode(int id, const std::string& name, const std::string& app, bool extended = false,
                 const std::string& bottomApp = "") {
    std::string displays = "[]";
    const std::string bottom =
        bottomApp.empty() ? R"("ValueFormat": "Distance", "ValueAggregate": "Current",
             "ValueWindow": "Move")"
                          : R"("ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
             "KelvorApp": )" + bottomApp;
    if (!app.empty())
        displays = R"([{"TemplateType": "Data3Fields", "Fields": [
            {"ID": "Top", "ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
             "KelvorApp": )" +
                   app + R"(},
            {"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
             "ValueWindow": "Move"},
            {"ID": "Bottom", )" +
                   bottom + "}]}]";
    return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
           R"(", "ActivityID": 3,
        "AltiBaroMode": 2, "GpsInterval": 1, "RecordingInterval": 1, "AutoPause": false,
        "UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": false,
        "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false, "UseCUFFs": false,
        "IntervalTimer": {"Enabled": false, "Repetitions": 0, "Intervals": []},
        "Triggers": [{"Type": "CumulativeDistance", "LimitMetric": 1000, "Enabled": 0,
                      "ActionsOnRise": [{"Type": "AutoLap"}], "ActionsOnFall": null}],
        "Displays": )" +
           displays +
           (extended ? R"(, "AutoScrolling": 0, "NavigationSelection": 0, "BacklightMode": null,
                "DisplayInvert": null, "HeartRateLimits": {"High": 255, "Low": 255,
                "Enabled": false}})"
                     : R"(, "HeartRateLimits": {"High": 0, "Low": 0}})");
}

const char* const kApp = R"({"Binary": [7, 7, 9], "Index": 0})";

// Two modes in the form they read back from the model's watch; the first may show an app.
ltjson::Json modes(bool withApp, const std::string& model = "Wren") {
    const bool extended = model != "Wren";
    // The other models keep sport-mode groups beside the modes.
    const std::string groups = R"(, "CustomModeGroups": [{"ID": 9, "Name": "G", "ActivityID": 5,
        "CustomModeIDs": [2, 1], "Timestamp": 5}])";
    return json(R"({"CustomModes": [)" + mode(1, "Run", withApp ? kApp : "", extended) + ", " +
                mode(2, "Walk", "", extended) + "]" + (extended ? groups : "") + "}");
}

Bytes slice(const Bytes& memory, std::size_t from, std::size_t length) {
    Bytes out(length, 0);
    for (std::size_t i = 0; i < length && from + i < memory.size(); ++i) out[i] = memory[from + i];
    return out;
}

// The area image the converters make of the modes, whole.
Bytes modesImage(const std::string& model, const ltjson::Json& input) {
    Bytes image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    EXPECT_TRUE(Vellum::CustomModesAreaConverter::createBinary(model, input, 10240, image, blocks));
    return image;
}

}  // namespace

// The tree road writes the converter's image at 8192 and finalizes it there.
TEST(WrenCustomModes, TreeRoadWritesTheImageAndFinalizes) {
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    ptree tree;
    tree.put("device.model", "Wren");
    tree.put_child("custom_modes", ptree());
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveCustomModes(tree));

    WrenDevice builder;
    Parley::Wren::WrenCustomModeConverter converter(&builder, "");
    ASSERT_TRUE(converter.convertTreeToDevice(tree));
    const std::uint32_t length = converter.getBinarySize();
    EXPECT_EQ((Traffic{{22, 8192, length}, {24, 8192, 0}}), rawTraffic(found.watch()));
    EXPECT_EQ(Bytes(converter.getBinary(), converter.getBinary() + length),
              slice(found.watch().memory(11), 8192, length));
}

// The area holds 10240 bytes: one more is refused before anything is sent.
TEST(WrenCustomModes, LongestImageFitsOneMoreIsRefused) {
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    const Bytes image(10241, 0x5A);
    {
        LogCapture log;
        EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT,
                  found.device->writeCustomModesToDevice(image.data(), image.size()));
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR,
                            "WrenDevice::writeCustomModesToDevice: too long exercise config "
                            "10241 bytes, max 10240 bytes"));
        EXPECT_TRUE(rawTraffic(found.watch()).empty());
    }
    EXPECT_EQ(DEVICE_RESULT_OK, found.device->writeCustomModesToDevice(image.data(), 10240));
    EXPECT_EQ((Traffic{{22, 8192, 10240}, {24, 8192, 0}}), rawTraffic(found.watch()));
}

// A JSON save writes the modes, then the apps they use at the model's apps area, and hands back
// the SHA-256 of each image; the load reads only the announced parts and gives the same JSON.
TEST(WrenCustomModes, JsonSaveAndLoadBackPerModel) {
    struct Case {
        const char* model;
        std::uint32_t appsAddress;
        std::size_t appsSize;
    };
    for (const Case& c : {Case{"Wren", 160000, 20000}, Case{"Grebe", 600000, 200000}}) {
        SCOPED_TRACE(c.model);
        FoundWren found(options(), nullptr, identity(c.model));
        ASSERT_TRUE(found.device);
        found.watch().setMemory(11, Bytes(800000, 0xFF));
        const ltjson::Json input = modes(true, c.model);
        std::string modesSum, appsSum;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveCustomModes(input, modesSum, appsSum));

        const Bytes memory = found.watch().memory(11);
        const Bytes image = modesImage(c.model, input);
        std::vector<Vellum::BinaryBlockInfo> blocks;
        Bytes appsImage;
        ASSERT_TRUE(Vellum::AppsAreaConverter::createBinary(
            c.model, Vellum::CustomModesAreaConverter::getAppsFromCustomModes(input), c.appsSize,
            appsImage, blocks));
        const auto appsLength = static_cast<std::uint32_t>(c.appsSize);
        // The erased area's header is read first: what the JSON does not carry would be kept.
        EXPECT_EQ((Traffic{{23, 8192, 4},
                           {22, 8192, 10240},
                           {24, 8192, 0},
                           {22, c.appsAddress, appsLength},
                           {24, c.appsAddress, 0}}),
                  rawTraffic(found.watch()));
        EXPECT_EQ(image, slice(memory, 8192, 10240));
        EXPECT_EQ(appsImage, slice(memory, c.appsAddress, c.appsSize));
        EXPECT_EQ(Util::calcChecksum(image.data(), image.size()), modesSum);
        EXPECT_EQ(Util::calcChecksum(appsImage.data(), appsImage.size()), appsSum);
        EXPECT_EQ(64u, modesSum.size());

        ltjson::Json loaded;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadCustomModes(loaded));
        EXPECT_TRUE(sameJson(loaded, input));
        // Header and body of the modes, then header, offset table and records of the apps;
        // the watch sends at most 1024 bytes a packet.
        Traffic expected;
        const auto read = [&](std::uint32_t address, std::uint32_t length) {
            for (std::uint32_t at = 0; at < length; at += 1024)
                expected.emplace_back(23, address + at, std::min<std::uint32_t>(1024, length - at));
        };
        const std::uint32_t body = image[2] | image[3] << 8;
        const std::uint32_t records = get32(appsImage.data() + 7) - 11;
        read(8192, 4);
        read(8196, body);
        read(c.appsAddress, 3);
        read(c.appsAddress + 3, 8);
        read(c.appsAddress + 11, records);
        const Traffic all = rawTraffic(found.watch());
        EXPECT_EQ(expected, Traffic(all.begin() + 5, all.end()));
    }
}

// Modes without apps write only their area; the second checksum stays as it was.
TEST(WrenCustomModes, JsonSaveWithoutAppsWritesOnlyTheModes) {
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    found.watch().setMemory(11, Bytes(200000, 0xFF));
    std::string modesSum, appsSum = "kept";
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveCustomModes(modes(false), modesSum, appsSum));
    EXPECT_EQ((Traffic{{23, 8192, 4}, {22, 8192, 10240}, {24, 8192, 0}}),
              rawTraffic(found.watch()));
    EXPECT_EQ("kept", appsSum);
    EXPECT_EQ(64u, modesSum.size());
}

// Erased areas: the modes' header reads as nothing (-7); a zero apps count is an empty list;
// neither reads past its header.
TEST(WrenCustomModes, ErasedAreasReadOnlyTheirHeaders) {
    FoundWren found(options());
    ASSERT_TRUE(found.device);
    found.watch().setMemory(11, Bytes(200000, 0xFF));
    ltjson::Json loaded = json(R"({"old": 1})");
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->loadCustomModes(loaded));
    EXPECT_EQ((Traffic{{23, 8192, 4}}), rawTraffic(found.watch()));

    ltjson::Json apps;
    ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadApps(apps, false));
    EXPECT_TRUE(sameJson(apps, json("[]")));
    EXPECT_EQ((Traffic{{23, 8192, 4}, {23, 160000, 3}}), rawTraffic(found.watch()));
}

// The records' length comes from the watch's table: a last offset below the records' start (a
// huge unsigned length) or beyond the area is refused without reading it.
TEST(WrenCustomModes, AppsTableOutsideTheAreaIsRefused) {
    for (const std::uint32_t last : {5u, 20001u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(last);
        Bytes area(20000, 0xFF);
        // One app: count 1, check byte 1 ^ 0 ^ 2, then the table of first and last offsets.
        const Bytes header{0x01,
                           0x00,
                           0x03,
                           11,
                           0,
                           0,
                           0,
                           static_cast<std::uint8_t>(last),
                           static_cast<std::uint8_t>(last >> 8),
                           static_cast<std::uint8_t>(last >> 16),
                           static_cast<std::uint8_t>(last >> 24)};
        std::copy(header.begin(), header.end(), area.begin());
        FoundWren found(options(), [&](legacysim::SimWatch& watch) {
            Bytes memory(180000, 0xFF);
            std::copy(area.begin(), area.end(), memory.begin() + 160000);
            watch.setMemory(11, memory);
        });
        ASSERT_TRUE(found.device);
        ltjson::Json apps = json("[1]");
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, found.device->loadApps(apps, true));
        EXPECT_TRUE(sameJson(apps, json("[1]")));
        EXPECT_EQ((Traffic{{23, 160000, 3}, {23, 160003, 8}}), rawTraffic(found.watch()));
    }
}

// A failed apps step ends the save with its line and result; the new modes stay written and
// their checksum is set.
TEST(WrenCustomModes, FailedAppsStepKeepsTheModes) {
    struct Case {
        bool finalize;
        const char* message;
    };
    for (const Case& c :
         {Case{false,
               "WrenDevice::saveCustomModes: Failed to write apps binary: "
               "TASK_RESULT_NOT_SUPPORTED"},
          Case{true,
               "WrenDevice::saveCustomModes: Failed to finalize apps binary writing: "
               "TASK_RESULT_NOT_SUPPORTED"}}) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        enddevicetest::ClockRig<WrenDevice> rig("Wren", 1024);
        Traffic done;
        rig.rig.peer.script = [&](const NspPacket& request) {
            const std::uint32_t address = get32(request.data);
            const bool refused = address == 160000 && request.subId == (c.finalize ? 24 : 22);
            if (!refused && request.subId == 24) done.emplace_back(24, address, 0);
            NspPacket answer = devicetest::NspPeer::answerTo(
                request, Parley::NSP_FLAG_DEVICE | (refused ? 0 : Parley::NSP_FLAG_ACK),
                refused ? Parley::NSP_ERROR_FLAG_NOT_SUPPORTED : 0);
            // The modes' area reads erased.
            if (request.subId == 23) {
                const std::uint32_t length = get32(request.data + 4);
                Task::NspData::put32(answer.data, address);
                Task::NspData::put32(answer.data + 4, length);
                std::fill(answer.data + 8, answer.data + 8 + length, 0xFF);
                answer.dataSize = 8 + length;
            }
            return std::vector<NspPacket>{answer};
        };
        std::string modesSum, appsSum = "kept";
        EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED,
                  rig.device->saveCustomModes(modes(true), modesSum, appsSum));
        EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, c.message));
        EXPECT_EQ((Traffic{{24, 8192, 0}}), done);
        const Bytes image = modesImage("Wren", modes(true));
        EXPECT_EQ(Util::calcChecksum(image.data(), image.size()), modesSum);
        EXPECT_EQ("kept", appsSum);
    }
}

// Input the converters cannot build is refused before anything is sent.
TEST(WrenCustomModes, UnbuildableJsonIsInvalidInput) {
    LogCapture log;
    enddevicetest::ClockRig<WrenDevice> rig("Wren", 1024);
    unsigned sent = 0;
    rig.rig.peer.script = [&](const NspPacket& request) {
        ++sent;
        return std::vector<NspPacket>{
            devicetest::NspPeer::answerTo(request, Parley::NSP_FLAG_DEVICE | Parley::NSP_FLAG_ACK)};
    };
    std::string modesSum, appsSum;
    EXPECT_EQ(DEVICE_RESULT_INVALID_INPUT,
              rig.device->saveCustomModes(json("[1, 2]"), modesSum, appsSum));
    EXPECT_TRUE(LogCapture::has(
        LOG_LEVEL_ERROR, "WrenDevice::saveCustomModes: failed to create custom modes binary"));
    EXPECT_EQ(0u, sent);
}

// Only an erased area takes the JSON alone. A store that cannot be read, or that does not go
// back whole from what its reader makes of it, is the user's: the save answers the failure and
// writes nothing.
TEST(WrenCustomModes, JsonSaveOverAStoreNotReadWholeWritesNothing) {
    for (const auto& c :
         binaryareatest::unkeptModeStores(modesImage("Wren", modes(false)), 10240)) {
        SCOPED_TRACE(c.what);
        FoundWren found(options());
        ASSERT_TRUE(found.device);
        Bytes memory(800000, 0xFF);
        std::copy(c.held.begin(), c.held.end(), memory.begin() + 8192);
        found.watch().setMemory(11, memory);
        if (c.readsRefused) found.watch().setErrorFlags(11, 23, Parley::NSP_ERROR_FLAG_FAILED);
        std::string modesSum, appsSum;
        EXPECT_EQ(c.result, found.device->saveCustomModes(modes(true), modesSum, appsSum));
        // Reads only.
        for (const auto& request : rawTraffic(found.watch())) EXPECT_EQ(23, std::get<0>(request));
        EXPECT_EQ(memory, found.watch().memory(11));
        EXPECT_EQ("", modesSum);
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

// The app the top field of the first display of the mode at `at` shows.
const ltjson::Json& topApp(const ltjson::Json& document, std::size_t at) {
    return document["CustomModes"][at]["Displays"][0]["Fields"][0]["KelvorApp"];
}

// Raw memory whose areas hold the modes and the apps they show, as a save writes them.
Bytes heldAreas(const std::string& model, const ltjson::Json& input, std::uint32_t appsAddress,
                std::size_t appsSize) {
    Bytes memory(800000, 0xFF);
    const Bytes image = modesImage(model, input);
    std::copy(image.begin(), image.end(), memory.begin() + 8192);
    Bytes apps;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    EXPECT_TRUE(Vellum::AppsAreaConverter::createBinary(
        model, Vellum::CustomModesAreaConverter::getAppsFromCustomModes(input), appsSize, apps,
        blocks));
    std::copy(apps.begin(), apps.end(), memory.begin() + appsAddress);
    return memory;
}

struct AppsArea {
    const char* model;
    std::uint32_t address;
    std::size_t size;
};
const AppsArea kAppsAreas[] = {{"Wren", 160000, 20000}, {"Siskin", 600000, 200000}};

}  // namespace

// Modes read while the watch refused the apps read show their app as a bare reference. A later
// save of a change to another mode reads the apps again and gives the apps area back byte for
// byte; where the apps still cannot be read, it answers that failure and writes nothing.
TEST(WrenCustomModes, SaveOfModesReadWithoutTheirAppsKeepsTheApps) {
    for (const AppsArea& c : kAppsAreas) {
        SCOPED_TRACE(c.model);
        FoundWren found(options(), nullptr, identity(c.model));
        ASSERT_TRUE(found.device);
        found.watch().setMemory(11, heldAreas(c.model, modes(true, c.model), c.address, c.size));
        const Bytes apps = slice(found.watch().memory(11), c.address, c.size);

        found.watch().setErrorFlagsAtTimes(11, 23, c.address, Parley::NSP_ERROR_FLAG_FAILED, 1);
        ltjson::Json loaded;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadCustomModes(loaded));
        ASSERT_TRUE(sameJson(topApp(loaded, 0), json(R"({"Index": 0})")));
        const ltjson::Json changed = withModeMember(loaded, 1, "RecordingInterval", 10);

        // The apps read fails again: nothing is written.
        found.watch().setErrorFlagsAtTimes(11, 23, c.address, Parley::NSP_ERROR_FLAG_FAILED, 1);
        const Bytes before = found.watch().memory(11);
        const unsigned writes = found.watch().count(11, 22);
        std::string modesSum, appsSum;
        EXPECT_NE(DEVICE_RESULT_OK, found.device->saveCustomModes(changed, modesSum, appsSum));
        EXPECT_EQ(writes, found.watch().count(11, 22));
        EXPECT_EQ(before, found.watch().memory(11));
        EXPECT_EQ("", modesSum);

        ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveCustomModes(changed, modesSum, appsSum));
        EXPECT_EQ(apps, slice(found.watch().memory(11), c.address, c.size));
        ltjson::Json again;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadCustomModes(again));
        EXPECT_TRUE(
            sameJson(again, withModeMember(modes(true, c.model), 1, "RecordingInterval", 10)));
    }
}

// An apps area that holds no apps (erased, or a count of 0) leaves the modes' references bare;
// saving the modes as read writes nothing to the apps area, and every reference goes back as
// it was read: the first mode's two apps and the second mode's third keep their places.
TEST(WrenCustomModes, SaveOverAnAppsAreaWithoutAppsWritesNoApps) {
    const std::string second = R"({"Binary": [5, 4, 3, 2, 1], "Index": 1})";
    const ltjson::Json shown =
        json(R"({"CustomModes": [)" + mode(1, "Run", kApp, true, second) + ", " +
             mode(2, "Walk", kApp, true) + R"(], "CustomModeGroups": [{"ID": 9, "Name": "G",
             "ActivityID": 5, "CustomModeIDs": [2, 1], "Timestamp": 5}]})");
    Bytes empty;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    ASSERT_TRUE(Vellum::AppsAreaConverter::createBinary("Siskin", {}, 200000, empty, blocks));
    for (const Bytes& held : {Bytes(200000, 0xFF), empty}) {
        SCOPED_TRACE(held[0]);
        FoundWren found(options(), nullptr, identity("Siskin"));
        ASSERT_TRUE(found.device);
        Bytes memory = heldAreas("Siskin", shown, 600000, 200000);
        std::copy(held.begin(), held.end(), memory.begin() + 600000);
        found.watch().setMemory(11, memory);

        ltjson::Json loaded;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadCustomModes(loaded));
        ASSERT_TRUE(sameJson(topApp(loaded, 1), json(R"({"Index": 2})")));
        const std::size_t before = rawTraffic(found.watch()).size();
        std::string modesSum, appsSum = "kept";
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->saveCustomModes(loaded, modesSum, appsSum));
        EXPECT_EQ(memory, found.watch().memory(11));
        EXPECT_EQ("kept", appsSum);
        const Traffic traffic = rawTraffic(found.watch());
        for (auto it = traffic.begin() + static_cast<long>(before); it != traffic.end(); ++it)
            if (std::get<0>(*it) != 23) {
                EXPECT_EQ(8192u, std::get<1>(*it));
            }
        ltjson::Json again;
        ASSERT_EQ(DEVICE_RESULT_OK, found.device->loadCustomModes(again));
        EXPECT_TRUE(sameJson(again, loaded));
    }
}
