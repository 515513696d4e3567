// The sport-mode node over simulated watches whose apps read fails once: every write after it
// keeps each mode's apps with their code, however many writes follow. A Moa keeps the modes'
// areas' checksums, so the node may serve a document it holds; a Siskin (of the Wren family)
// is read afresh for every request. What the watch holds is read back from its store.

#include "resources/legacy/LegacyDeviceSportMode.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NodeCalls.h"
#include "core/kdx/ServerNode.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/moa/MoaAreaWatch.h"
#include "legacy/service/DeviceServiceBase.h"
#include "legacy/wren/WrenRig.h"

namespace Vellum {
namespace {

using legacytest::parse;
using ltjson::Json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFailed = 0x01;
// How large a Siskin's raw memory is.
constexpr std::size_t kSiskinMemory = 800000;

// The service of the one watch under test, whatever the serial.
class OneWatchService : public DeviceServiceBase {
public:
    explicit OneWatchService(std::shared_ptr<EndDevice> device) : mDevice(std::move(device)) {}
    std::shared_ptr<EndDevice> getDevice(const std::string&) const override { return mDevice; }

private:
    std::shared_ptr<EndDevice> mDevice;
};

// An app as a save gives it; the code tells the apps apart.
std::string app(int code) {
    const std::string byte = std::to_string(code);
    return R"({"ActivityID": 9, "Name": "App)" + byte + R"(", "Binary": [)" + byte + ", " + byte +
           ", " + byte + "]}";
}

// A mode of one display whose top field shows an app.
std::string mode(int id, const std::string& name, const std::string& shown) {
    return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
           R"(", "ActivityID": 3,
        "AltiBaroMode": 2, "GpsInterval": 1, "RecordingInterval": 1, "AutoPause": false,
        "UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": false,
        "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false, "UseCUFFs": false,
        "IntervalTimer": {"Enabled": false, "Repetitions": 0, "Intervals": []},
        "Triggers": [{"Type": "CumulativeDistance", "LimitMetric": 1000, "Enabled": 0,
                      "ActionsOnRise": [{"Type": "AutoLap"}], "ActionsOnFall": null}],
        "Displays": [{"TemplateType": "Data3Fields", "Fields": [
            {"ID": "Top", "ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
             "KelvorApp": )" +
           shown + R"(},
            {"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
             "ValueWindow": "Move"},
            {"ID": "Bottom", "ValueFormat": "Distance", "ValueAggregate": "Current",
             "ValueWindow": "Move"}]}],
        "AutoScrolling": 0, "NavigationSelection": 0, "BacklightMode": null,
        "DisplayInvert": null, "HeartRateLimits": {"High": 255, "Low": 255, "Enabled": false}})";
}

// Modes named `names` (ids from 1), the i-th showing app 1 + i, each in a group of its own
// (ids from 11).
Json modesShowingApps(const std::vector<std::string>& names) {
    std::string modes;
    std::string groups;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        modes += (i ? ", " : "") + mode(static_cast<int>(i + 1), names[i],
                                         app(static_cast<int>(i + 1)));
        groups += std::string(i ? ", " : "") + R"({"ID": 1)" + id + R"(, "Name": "G)" + id +
                  R"(", "ActivityID": 3, "CustomModeIDs": [)" + id + R"(], "Timestamp": 5})";
    }
    return parse(R"({"CustomModes": [)" + modes + R"(], "CustomModeGroups": [)" + groups + "]}");
}

// The code of each app the fields of `displays` show, in field order; 0 for an app without
// its code.
std::vector<int> codesShown(const Json& displays) {
    std::vector<int> codes;
    for (const Json& display : displays.array_items())
        for (const Json& field : display["Fields"].array_items()) {
            const Json& shown = field["KelvorApp"];
            if (shown.type() != Json::OBJECT) continue;
            const Json& binary = shown["Binary"];
            codes.push_back(binary.array_items().empty() ? 0 : binary[0].int_value());
        }
    return codes;
}

// A simulated watch of a model that keeps the modes and the apps they show.
class Watch {
public:
    explicit Watch(const std::string& model) : mModel(model) {
        if (model == "Moa") {
            mMoa = std::make_unique<moatest::MoaAreaWatch>();
            mDevice = mMoa->found.device;
        } else {
            mWren = std::make_unique<wrentest::FoundWren>(
                wrentest::options(),
                nullptr,
                wrentest::identity(model.c_str()));
            mDevice = mWren->device;
        }
    }
    std::shared_ptr<TarnDevice> device() const { return mDevice; }
    // The watch holds `modes` and the apps they show, as a save writes them. A Siskin's areas
    // are set in its memory: its driver takes some seconds to write its apps area.
    void hold(const Json& modes) {
        if (mMoa) {
            std::string modesSum, appsSum;
            EXPECT_EQ(DEVICE_RESULT_OK, mDevice->saveCustomModes(modes, modesSum, appsSum));
            return;
        }
        Bytes memory(kSiskinMemory, 0xFF);
        Bytes image;
        std::vector<BinaryBlockInfo> blocks;
        ASSERT_TRUE(CustomModesAreaConverter::createBinary(mModel, modes,
                                                           WrenDevice::kCustomModesSize, image,
                                                           blocks));
        std::copy(image.begin(), image.end(), memory.begin() + WrenDevice::kCustomModesAddress);
        image.clear();
        blocks.clear();
        ASSERT_TRUE(AppsAreaConverter::createBinary(
            mModel, CustomModesAreaConverter::getAppsFromCustomModes(modes), WrenDevice::kAppsSize,
            image, blocks));
        std::copy(image.begin(), image.end(), memory.begin() + WrenDevice::kAppsAddress);
        sim().setMemory(11, memory);
    }
    legacysim::SimWatch& sim() { return mMoa ? mMoa->watch() : mWren->watch(); }
    // The next read of the apps area fails.
    void failAppsReadOnce() {
        sim().setErrorFlagsAtTimes(11, 23, mMoa ? mMoa->address("Apps") : WrenDevice::kAppsAddress, kFailed,
                                   1);
    }
    // A Moa's apps area holds no apps: its header gives a count of 0.
    void emptyApps() { mMoa->fill("Apps", Bytes{0, 0, 2, 0, 8, 0, 0, 0}); }
    // The modes as the watch holds them, by name: the codes of the apps each shows.
    std::map<std::string, std::vector<int>> shownByMode() {
        Json modes;
        EXPECT_EQ(DEVICE_RESULT_OK, mDevice->loadCustomModes(modes));
        std::map<std::string, std::vector<int>> shown;
        for (const Json& held : modes["CustomModes"].array_items())
            shown[held["Name"].string_value()] = codesShown(held["Displays"]);
        return shown;
    }
    // The codes of the apps the apps area holds, in its order.
    std::vector<int> appsHeld() {
        Json apps;
        EXPECT_EQ(DEVICE_RESULT_OK, mDevice->loadApps(apps, false));
        std::vector<int> codes;
        for (const Json& held : apps.array_items()) {
            const Json& binary = held["Binary"];
            codes.push_back(binary.array_items().empty() ? 0 : binary[0].int_value());
        }
        return codes;
    }

private:
    std::string mModel;
    std::unique_ptr<moatest::MoaAreaWatch> mMoa;
    std::unique_ptr<wrentest::FoundWren> mWren;
    std::shared_ptr<TarnDevice> mDevice;
};

// The sport-mode node over one watch, the watch given `modes` first.
class SportModeOver {
public:
    SportModeOver(Watch& watch, const Json& modes) {
        watch.hold(modes);
        mService = std::make_shared<OneWatchService>(watch.device());
        mParent = std::make_shared<KDX::ServerNode<KDX::JsonBody>>("LegacyDevice", nullptr);
        mNode = std::make_shared<LegacyDeviceSportMode>(nullptr, mService, false,
                                                        [] { return 1700000000u; });
        mParent->createChild(mNode);
    }
    KDX::Response call(KDX::CallType type, const std::string& path, const Json& body = Json()) {
        return legacytest::callNode(*mNode, type, "kelvor://LegacyDevice/SportMode/W1/" + path,
                                    body);
    }
    Json got(const std::string& path) {
        const KDX::Response answer = call(KDX::GET, path);
        EXPECT_EQ(KDX::OK, answer.status()) << path << ": " << answer.errorText();
        return parse(answer.message());
    }
    // The displays of mode `id` as the node gives them.
    Json displays(int id) {
        return got("displays/" + std::to_string(id))["Settings"]["CustomModes"][0]["Displays"];
    }

private:
    std::shared_ptr<OneWatchService> mService;
    std::shared_ptr<KDX::ServerNode<KDX::JsonBody>> mParent;
    std::shared_ptr<LegacyDeviceSportMode> mNode;
};

const char* const kModels[] = {"Moa", "Siskin"};

// Mode A's displays with app `code` added in the bottom field of the first.
Json withAppAdded(const Json& displays, int code) {
    Json::array list = displays.array_items();
    Json::map display = list.at(0).map_items();
    Json::array fields = display["Fields"].array_items();
    fields.at(2) = parse(R"({"ID": "Bottom", "ValueFormat": null, "ValueAggregate": null,
                             "ValueWindow": null, "KelvorApp": )" +
                         app(code) + "}");
    display["Fields"] = Json(std::move(fields));
    list[0] = Json(std::move(display));
    return Json(std::move(list));
}

}  // namespace

// Modes A, B and C show apps 1, 2 and 3, each in a group of its own. The apps read of the first
// write fails: the group of A goes (with A), its save reads the apps again and writes B's and
// C's. The next write, of C's name, still finds B showing 2 and C showing 3, and so do the
// reads after it.
TEST(SportModeAppsAfterFailedRead, AWriteAfterARemovalKeepsEveryModesApp) {
    for (const char* model : kModels) {
        SCOPED_TRACE(model);
        Watch watch(model);
        ASSERT_TRUE(watch.device());
        SportModeOver node(watch, modesShowingApps({"A", "B", "C"}));

        watch.failAppsReadOnce();
        ASSERT_EQ(KDX::OK, node.call(KDX::DEL, "groups/11").status());
        EXPECT_EQ((std::map<std::string, std::vector<int>>{{"B", {2}}, {"C", {3}}}),
                  watch.shownByMode());
        EXPECT_EQ((std::vector<int>{2, 3}), watch.appsHeld());

        const KDX::Response renamed =
            node.call(KDX::PUT, "settings/3", parse(R"({"Name": "C2"})"));
        ASSERT_EQ(KDX::OK, renamed.status()) << renamed.errorText();
        EXPECT_EQ((std::map<std::string, std::vector<int>>{{"B", {2}}, {"C2", {3}}}),
                  watch.shownByMode());
        EXPECT_EQ((std::vector<int>{2, 3}), watch.appsHeld());
        EXPECT_EQ((std::vector<int>{2}), codesShown(node.displays(2)));
        EXPECT_EQ((std::vector<int>{3}), codesShown(node.displays(3)));
    }
}

// A shows app 1 and B app 2. A client gives A's displays with app 4 added in their bottom
// field, and the apps read of that write fails: B shows its app without its code, and the save
// reads the apps again and writes 1, 4 and 2. Renaming A next keeps B showing 2.
TEST(SportModeAppsAfterFailedRead, AWriteAfterAnAddedAppKeepsEveryModesApp) {
    for (const char* model : kModels) {
        SCOPED_TRACE(model);
        Watch watch(model);
        ASSERT_TRUE(watch.device());
        SportModeOver node(watch, modesShowingApps({"A", "B"}));

        watch.failAppsReadOnce();
        const Json displays = withAppAdded(parse(mode(1, "A", app(1)))["Displays"], 4);
        const KDX::Response added = node.call(KDX::PUT, "displays/1", displays);
        ASSERT_EQ(KDX::OK, added.status()) << added.errorText();
        EXPECT_EQ((std::map<std::string, std::vector<int>>{{"A", {1, 4}}, {"B", {2}}}),
                  watch.shownByMode());
        EXPECT_EQ((std::vector<int>{1, 4, 2}), watch.appsHeld());

        const KDX::Response renamed =
            node.call(KDX::PUT, "settings/1", parse(R"({"Name": "A2"})"));
        ASSERT_EQ(KDX::OK, renamed.status()) << renamed.errorText();
        EXPECT_EQ((std::map<std::string, std::vector<int>>{{"A2", {1, 4}}, {"B", {2}}}),
                  watch.shownByMode());
        EXPECT_EQ((std::vector<int>{1, 4, 2}), watch.appsHeld());
        EXPECT_EQ((std::vector<int>{1, 4}), codesShown(node.displays(1)));
        EXPECT_EQ((std::vector<int>{2}), codesShown(node.displays(2)));
    }
}

// Modes that still show apps beside an apps area that holds none: a write that gives mode A
// its apps with their code, one added, is refused as the request's, naming the reference of B
// that finds no app, and nothing is written.
TEST(SportModeAppsAfterFailedRead, AnAddedAppBesideReferencesToNoAppIsRefusedNamingThem) {
    Watch watch("Moa");
    ASSERT_TRUE(watch.device());
    SportModeOver node(watch, modesShowingApps({"A", "B"}));
    watch.emptyApps();

    EXPECT_EQ((std::vector<int>{0}), codesShown(node.displays(2)));
    const Bytes memory = watch.sim().memory(11);
    const unsigned writes = watch.sim().count(11, 22);
    const KDX::Response added = node.call(
        KDX::PUT, "displays/1", withAppAdded(parse(mode(1, "A", app(1)))["Displays"], 4));
    EXPECT_EQ(KDX::BAD_REQUEST, added.status());
    EXPECT_EQ(
        "Failed to put sport modes to device. Invalid data in request: the watch holds no apps "
        "for the app references of mode 2 (Index 1)",
        added.errorText());
    EXPECT_EQ(writes, watch.sim().count(11, 22));
    EXPECT_EQ(memory, watch.sim().memory(11));
}

}  // namespace Vellum
