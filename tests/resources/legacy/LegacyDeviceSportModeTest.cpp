#include "resources/legacy/LegacyDeviceSportMode.h"

#include "NodeCalls.h"
#include "SportModeDrivers.h"
#include "core/kdx/ServerNode.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Vellum {
namespace {

using legacytest::parse;
using ltjson::Json;
using sportmodetest::MemoryService;
using sportmodetest::TestClock;
using sportmodetest::WatchMemory;
using Counts = WatchMemory::Counts;
using Object = Json::object;
using Array = Json::array;

const char* const kSerial = "S1";

// Modes 1 and 2 (2 without timestamps), group 3 of modes 1 and 9 (no such mode) and group 4.
Json watchDocument() {
    return parse(R"({
      "CustomModes": [
        {"CustomModeID": 1, "ActivityID": 3, "Name": "Run", "Speed": "fast",
         "SettingsTimestamp": 1600000001, "DisplaysTimestamp": 1600000002,
         "Displays": [{"Fields": [{"ID": "Top"}]}]},
        {"CustomModeID": 2, "ActivityID": 4, "Name": "Swim",
         "SettingsTimestamp": null, "DisplaysTimestamp": null, "Displays": []}
      ],
      "CustomModeGroups": [
        {"ID": 3, "ActivityID": 3, "Name": "Tri", "CustomModeIDs": [1, 9],
         "Timestamp": 1600000003, "Colour": 5},
        {"ID": 4, "ActivityID": 4, "Name": "Pool", "CustomModeIDs": [2]}
      ]})");
}

class LegacyDeviceSportModeTest : public ::testing::Test {
protected:
    void make(bool storeOnly = false) {
        mParent = std::make_shared<KDX::ServerNode<KDX::JsonBody>>("LegacyDevice", nullptr);
        mNode =
            std::make_shared<LegacyDeviceSportMode>(nullptr, mService, storeOnly, mClock.clock());
        mParent->createChild(mNode);
    }
    void SetUp() override { make(); }

    // A watch of the model with the document of watchDocument.
    std::shared_ptr<WatchMemory> addWatch(const std::string& model, bool binaryAreas) {
        auto memory = mService->add(kSerial, model, binaryAreas);
        memory->changeOnWatch(watchDocument());
        return memory;
    }

    KDX::Response call(KDX::CallType type, const std::string& path, const Json& body = Json()) {
        return legacytest::callNode(*mNode, type, "kelvor://LegacyDevice/SportMode/" + path, body);
    }
    Json got(const std::string& path) {
        const KDX::Response answer = call(KDX::GET, path);
        EXPECT_EQ(answer.status(), KDX::OK) << path << ": " << answer.errorText();
        return parse(answer.message());
    }
    static void expectAnswer(const KDX::Response& answer, KDX::Status status,
                             const std::string& text) {
        EXPECT_EQ(answer.status(), status) << answer.errorText();
        EXPECT_EQ(answer.errorText(), text);
    }

    TestClock mClock;
    std::shared_ptr<MemoryService> mService = std::make_shared<MemoryService>();
    std::shared_ptr<KDX::ServerNode<KDX::JsonBody>> mParent;
    std::shared_ptr<LegacyDeviceSportMode> mNode;
};

// Paths outside the grammar are refused before the watch is asked anything.
TEST_F(LegacyDeviceSportModeTest, PathsOutsideTheGrammarAreRefused) {
    const auto memory = addWatch("Moa", true);
    struct Row {
        KDX::CallType type;
        const char* path;
        KDX::Status status;
        const char* text;
    };
    const Row rows[] = {
        {KDX::GET, "", KDX::NOT_FOUND, "Invalid sport mode GET path"},
        {KDX::GET, "S1", KDX::NOT_FOUND, "Invalid sport mode GET path"},
        {KDX::GET, "S1/", KDX::NOT_FOUND, "Invalid sport mode GET path"},
        {KDX::GET, "S1/groups/3/x", KDX::NOT_FOUND, "Invalid sport mode GET path"},
        {KDX::GET, "S1/timestamps", KDX::NOT_FOUND, "Unsupported sport mode GET path"},
        {KDX::GET, "S1/timestamps/apps", KDX::NOT_FOUND, "Unsupported sport mode GET path"},
        {KDX::GET, "S1/modes", KDX::NOT_FOUND, "Unsupported sport mode GET path"},
        {KDX::PUT, "S1/groups", KDX::NOT_FOUND, "Invalid sport mode PUT path"},
        {KDX::PUT, "S1/groups/abc", KDX::NOT_FOUND, "Invalid sport mode PUT path"},
        {KDX::PUT, "S1/groups/0", KDX::NOT_FOUND, "Invalid sport mode PUT path"},
        {KDX::PUT, "S1/groups/4294967296", KDX::NOT_FOUND, "Invalid sport mode PUT path"},
        {KDX::PUT, "S1/apps", KDX::NOT_FOUND, "Invalid sport mode PUT path"},
        {KDX::PUT, "S1/apps/3", KDX::BAD_METHOD, "PUT operation not supported for apps"},
        {KDX::PUT, "S1/timestamps/3", KDX::NOT_FOUND, "Invalid sport mode PUT path"},
        {KDX::PUT, "S1/modes/3", KDX::NOT_FOUND, "Unsupported sport mode PUT path"},
        {KDX::POST, "", KDX::NOT_FOUND, "Invalid sport mode POST path"},
        {KDX::POST, "S1/groups", KDX::NOT_FOUND, "Unsupported sport mode POST path"},
        {KDX::POST, "S1/settings/3", KDX::NOT_FOUND, "Unsupported sport mode POST path"},
        {KDX::POST, "S1//3", KDX::NOT_FOUND, "Unsupported sport mode POST path"},
        {KDX::POST, "S1/a/b/c", KDX::NOT_FOUND, "Invalid sport mode POST path"},
        {KDX::DEL, "S1/groups", KDX::NOT_FOUND, "Invalid sport mode DEL path"},
        {KDX::DEL, "S1/settings/3", KDX::NOT_FOUND, "Unsupported sport mode DEL path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        expectAnswer(call(row.type, row.path), row.status, row.text);
    }
    EXPECT_EQ(memory->counts(), (Counts{0, 0, 0, 0}));
}

// Groups list their modes with both timestamps and lose "Timestamp" and "CustomModeIDs"; the
// section is read in any letter case and an id without digits lists them all.
TEST_F(LegacyDeviceSportModeTest, GroupsListTheirModesWithTheirTimestamps) {
    addWatch("Moa", true);
    const Json expected = parse(R"([
      {"ID": 3, "ActivityID": 3, "Name": "Tri", "Colour": 5,
       "Modes": [{"ID": 1, "Timestamps": {"Settings": 1600000001, "Displays": 1600000002}},
                 {"ID": 9, "Timestamps": {"Settings": 0, "Displays": 0}}]},
      {"ID": 4, "ActivityID": 4, "Name": "Pool",
       "Modes": [{"ID": 2, "Timestamps": {"Settings": 0, "Displays": 0}}]}])");
    for (const char* path : {"S1/groups", "S1/Groups", "S1/GROUPS", "S1/groups/abc"}) {
        SCOPED_TRACE(path);
        const Json groups = got(path);
        ASSERT_EQ(groups.array_items().size(), 2u) << groups.dump();
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(groups[i].map_items(), expected[i].map_items()) << groups.dump();
        }
    }
}

// One group, one mode's settings and displays in the envelopes a client writes back; the
// three timestamp lists with 0 for what is missing or null.
TEST_F(LegacyDeviceSportModeTest, OneGroupOneModeAndTheTimestampLists) {
    addWatch("Moa", true);
    const Json group = got("S1/groups/3")["Settings"]["CustomModeGroups"];
    ASSERT_EQ(group.array_items().size(), 1u);
    EXPECT_EQ(group[0].map_items(), parse(R"({"ActivityID": 3, "Name": "Tri",
                                           "CustomModeIDs": [1, 9], "Colour": 5})")
                                        .map_items());
    expectAnswer(call(KDX::GET, "S1/groups/7"), KDX::BAD_REQUEST, "Group not available");

    const Json mode = got("S1/settings/1")["Settings"]["CustomModes"];
    ASSERT_EQ(mode.array_items().size(), 1u);
    EXPECT_EQ(mode[0].map_items(), parse(R"({"CustomModeID": 1, "ActivityID": 3, "Name": "Run",
                                          "Speed": "fast"})")
                                       .map_items());
    EXPECT_EQ(
        got("S1/displays/1"),
        parse(R"({"Settings": {"CustomModes": [{"Displays": [{"Fields": [{"ID": "Top"}]}]}]}})"));
    expectAnswer(call(KDX::GET, "S1/settings/8"), KDX::BAD_REQUEST, "Mode not found");
    expectAnswer(call(KDX::GET, "S1/displays"), KDX::BAD_REQUEST, "Mode not found");

    EXPECT_EQ(got("S1/timestamps/groups"),
              parse(R"([{"ID": 3, "Timestamp": 1600000003}, {"ID": 4, "Timestamp": 0}])"));
    EXPECT_EQ(got("S1/Timestamps/Settings"),
              parse(R"([{"ID": 1, "Timestamp": 1600000001}, {"ID": 2, "Timestamp": 0}])"));
    EXPECT_EQ(got("S1/timestamps/displays"),
              parse(R"([{"ID": 1, "Timestamp": 1600000002}, {"ID": 2, "Timestamp": 0}])"));
}

// Apps come from the watch every time, never from the store.
TEST_F(LegacyDeviceSportModeTest, AppsAreReadFromTheWatch) {
    const auto memory = addWatch("Moa", true);
    const Json apps = parse(R"([{"ActivityID": 3, "Name": "Pace", "Binary": [1, 2, 3]}])");
    memory->set([&](WatchMemory& m) { m.apps = apps; });
    EXPECT_EQ(got("S1/apps"), apps);
    EXPECT_EQ(got("S1/apps"), apps);
    EXPECT_EQ(memory->counts().appsReads, 2u);
    EXPECT_EQ(memory->counts().documentReads, 0u);

    memory->set([](WatchMemory& m) { m.appsResult = DEVICE_RESULT_ERROR_TIMEOUT; });
    expectAnswer(call(KDX::GET, "S1/apps"), KDX::REQUEST_TIMEOUT,
                 "Failed to get apps from the device. Connection failure - timeout");
    expectAnswer(call(KDX::GET, "S2/apps"), KDX::NOT_FOUND,
                 "Device not supported or not connected");
}

// A watch with binary areas is read again only when its checksums change; one without is read
// every time.
TEST_F(LegacyDeviceSportModeTest, TheStoreServesReadsWhileTheAreasAreUnchanged) {
    const auto memory = addWatch("Moa", true);
    got("S1/groups");
    got("S1/settings/1");
    EXPECT_EQ(memory->counts().documentReads, 1u);
    EXPECT_EQ(memory->counts().checksumReads, 4u);

    memory->changeOnWatch(
        sportmodetest::document({}, watchDocument()["CustomModeGroups"].array_items()));
    EXPECT_EQ(got("S1/timestamps/settings"), Json(Array{}));
    EXPECT_EQ(memory->counts().documentReads, 2u);

    const auto areaLess = mService->add("S2", "Wren", false);
    areaLess->changeOnWatch(watchDocument());
    got("S2/groups");
    got("S2/groups");
    EXPECT_EQ(areaLess->counts(), (Counts{2, 0, 0, 0}));
}

// A read that fails removes the entry, so the next read goes to the watch; when only the
// checksums cannot be read, the entry stays.
TEST_F(LegacyDeviceSportModeTest, AFailedReadRemovesTheEntry) {
    const auto memory = addWatch("Moa", true);
    got("S1/groups");
    memory->set([](WatchMemory& m) { m.checksumResult = DEVICE_RESULT_DEVICE_LOST; });
    expectAnswer(call(KDX::GET, "S1/groups"), KDX::BAD_GATEWAY,
                 "Failed to get sport mode groups from device. Connection failure - device lost");
    memory->set([](WatchMemory& m) { m.checksumResult = DEVICE_RESULT_OK; });
    got("S1/groups");
    EXPECT_EQ(memory->counts().documentReads, 1u);

    // The watch changes, and its document cannot be read.
    memory->changeOnWatch(watchDocument());
    memory->set([](WatchMemory& m) { m.readResult = DEVICE_RESULT_PROTOCOL_ERROR; });
    expectAnswer(call(KDX::GET, "S1/groups/3"), KDX::BAD_GATEWAY,
                 "Failed to get sport mode group from device. Connection failure - device lost? "
                 "(protocol error)");
    expectAnswer(call(KDX::POST, "S1"), KDX::BAD_REQUEST, "Nothing to flush");
    memory->set([](WatchMemory& m) { m.readResult = DEVICE_RESULT_OK; });
    got("S1/groups");
    EXPECT_EQ(memory->counts().documentReads, 3u);

    // A document that is no object counts as invalid data.
    memory->changeOnWatch(Json(Array{}));
    expectAnswer(call(KDX::GET, "S1/timestamps/groups"), KDX::INTERNAL_SERVER_ERROR,
                 "Failed to get sport mode group timestamps from device. Invalid data from the "
                 "device");
    // No watch at all.
    expectAnswer(call(KDX::GET, "S9/settings/1"), KDX::NOT_FOUND,
                 "Failed to get sport mode settings from device. Device not connected/found");
}

// A flush writes the stored document only when the watch does not hold it.
TEST_F(LegacyDeviceSportModeTest, AFlushWritesOnlyWhatTheWatchLacks) {
    const auto memory = addWatch("Moa", true);
    expectAnswer(call(KDX::POST, "S1"), KDX::BAD_REQUEST, "Nothing to flush");
    EXPECT_EQ(memory->counts(), (Counts{0, 0, 0, 0}));

    // A write records the checksums of what it wrote.
    const Json written = sportmodetest::document({}, {});
    EXPECT_EQ(mNode->save(kSerial, written).status(), KDX::OK);
    EXPECT_EQ(memory->held(), written);
    expectAnswer(call(KDX::POST, "S1/"), KDX::BAD_REQUEST, "Nothing to flush");
    EXPECT_EQ(got("S1/groups"), Json(Array{}));
    EXPECT_EQ(memory->counts().documentReads, 0u);

    // Once the watch changed, the stored document goes to it again.
    memory->changeOnWatch(watchDocument());
    EXPECT_EQ(call(KDX::POST, "S1").status(), KDX::OK);
    EXPECT_EQ(memory->held(), written);
    EXPECT_EQ(memory->counts().documentWrites, 2u);
    expectAnswer(call(KDX::POST, "S1"), KDX::BAD_REQUEST, "Nothing to flush");

    // A watch without binary areas never flushes an entry with checksums.
    const auto areaLess = mService->add("S2", "Wren", false);
    areaLess->changeOnWatch(watchDocument());
    got("S2/groups");
    expectAnswer(call(KDX::POST, "S2"), KDX::BAD_REQUEST, "Nothing to flush");
    EXPECT_EQ(areaLess->counts().documentWrites, 0u);
}

// A write the watch takes without reporting a checksum counts as invalid data, and a failed
// write removes the entry.
TEST_F(LegacyDeviceSportModeTest, AWriteWithoutChecksumsFails) {
    const auto memory = addWatch("Moa", true);
    got("S1/groups");
    memory->set([](WatchMemory& m) { m.writeWithoutChecksums = true; });
    expectAnswer(mNode->save(kSerial, watchDocument()), KDX::INTERNAL_SERVER_ERROR,
                 "Failed to put sport modes to device. Invalid data from the device");
    expectAnswer(call(KDX::POST, "S1"), KDX::BAD_REQUEST, "Nothing to flush");

    memory->set([](WatchMemory& m) {
        m.writeWithoutChecksums = false;
        m.writeResult = DEVICE_RESULT_ERROR_TIMEOUT;
    });
    got("S1/groups");
    expectAnswer(mNode->save(kSerial, watchDocument()), KDX::REQUEST_TIMEOUT,
                 "Failed to put sport modes to device. Connection failure - timeout");
    expectAnswer(call(KDX::POST, "S1"), KDX::BAD_REQUEST, "Nothing to flush");

    // Failures of the flush's own questions leave the entry as it was.
    memory->set([](WatchMemory& m) { m.writeResult = DEVICE_RESULT_OK; });
    EXPECT_EQ(mNode->save(kSerial, watchDocument()).status(), KDX::OK);
    memory->set([](WatchMemory& m) { m.checksumResult = DEVICE_RESULT_NOT_SUPPORTED; });
    expectAnswer(call(KDX::POST, "S1"), KDX::NOT_IMPLEMENTED,
                 "Failed to read CustomModes- or Apps-area checksum from device. Device does not "
                 "support the request");
    mService->remove(kSerial);
    expectAnswer(call(KDX::POST, "S1"), KDX::NOT_FOUND,
                 "Failed to check binary area support. Device not connected/found");
    mService.reset();
    expectAnswer(call(KDX::POST, "S1"), KDX::INTERNAL_SERVER_ERROR, "No DeviceService");
    expectAnswer(mNode->save(kSerial, watchDocument()), KDX::INTERNAL_SERVER_ERROR,
                 "No DeviceService");
}

// In store-only mode a write reaches only the store; the POST to the serial takes it to the
// watch and then holds the checksums of what it wrote.
TEST_F(LegacyDeviceSportModeTest, StoreOnlyWritesReachTheWatchWithTheFlush) {
    make(true);
    const auto memory = addWatch("Moa", true);
    got("S1/groups");
    const Json changed = sportmodetest::document({}, {});
    EXPECT_EQ(mNode->save(kSerial, changed).status(), KDX::OK);
    EXPECT_EQ(memory->counts().documentWrites, 0u);
    EXPECT_EQ(got("S1/groups"), Json(Array{}));
    EXPECT_EQ(memory->counts().documentReads, 1u);

    EXPECT_EQ(call(KDX::POST, "S1").status(), KDX::OK);
    EXPECT_EQ(memory->held(), changed);
    expectAnswer(call(KDX::POST, "S1"), KDX::BAD_REQUEST, "Nothing to flush");
    EXPECT_EQ(memory->counts().documentWrites, 1u);
}

// Modes 5, 2 and 2, each in a group of its own. Each mode goes to the driver with its place in
// the store as read, so that the save gives it its own values back after a mode before it has
// gone; the place is the service's own: no answer shows it and no request sets it, and once
// written the modes' places are those of the document.
TEST_F(LegacyDeviceSportModeTest, ModesCarryTheirPlacesAsReadToTheDriverOnly) {
    const auto memory = mService->add(kSerial, "Moa", true);
    memory->changeOnWatch(parse(R"({
      "CustomModes": [
        {"CustomModeID": 5, "ActivityID": 3, "Name": "A", "Displays": []},
        {"CustomModeID": 2, "ActivityID": 3, "Name": "B", "Displays": []},
        {"CustomModeID": 2, "ActivityID": 3, "Name": "C", "Displays": []}
      ],
      "CustomModeGroups": [
        {"ID": 1, "ActivityID": 3, "Name": "G1", "CustomModeIDs": [5]},
        {"ID": 2, "ActivityID": 3, "Name": "G2", "CustomModeIDs": [2]},
        {"ID": 3, "ActivityID": 3, "Name": "G3", "CustomModeIDs": [2]}
      ]})"));
    const auto places = [&] {
        std::vector<std::int64_t> found;
        for (const Json& mode : memory->lastReceived()["CustomModes"].array_items())
            found.push_back(mode["PlaceAsRead"].int_value());
        return found;
    };
    const Json settings = parse(R"({"Settings": {"CustomModes": [
        {"CustomModeID": 2, "ActivityID": 3, "Name": "B"}]}})");
    EXPECT_EQ(got("S1/settings/2"), settings);

    ASSERT_EQ(call(KDX::DEL, "S1/groups/1").status(), KDX::OK);
    EXPECT_EQ(places(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(got("S1/settings/2"), settings);
    EXPECT_EQ(memory->held()["CustomModes"][0], parse(R"({"CustomModeID": 2, "ActivityID": 3,
        "Name": "B", "Displays": []})"));

    // A place in a request is not taken.
    ASSERT_EQ(call(KDX::PUT, "S1/settings/2", parse(R"({"Name": "D", "PlaceAsRead": 2})")).status(),
              KDX::OK);
    EXPECT_EQ(places(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(got("S1/settings/2"), parse(R"({"Settings": {"CustomModes": [
        {"CustomModeID": 2, "ActivityID": 3, "Name": "D"}]}})"));
}

// Two edits of one watch at once: each works on the document the other saved, so neither
// change is lost.
TEST_F(LegacyDeviceSportModeTest, TwoEditsOfOneWatchKeepBothChanges) {
    const auto memory = addWatch("Wren", false);
    memory->set([](WatchMemory& m) { m.readPause = std::chrono::milliseconds(50); });
    const auto rename = [&](std::size_t index, const std::string& name) {
        return mNode->edit(kSerial, [&](SportModeAccess& access) {
            Json document;
            EXPECT_EQ(access.getModes(kSerial, document), DEVICE_RESULT_OK);
            Array groups = document["CustomModeGroups"].array_items();
            Object group = groups[index].object_items();
            for (auto& member : group) {
                if (member.first == "Name") member.second = name;
            }
            groups[index] = group;
            return access.save(
                kSerial,
                sportmodetest::document(document["CustomModes"].array_items(), std::move(groups)));
        });
    };
    KDX::Response first, second;
    std::thread one([&] { first = rename(0, "First"); });
    std::thread two([&] { second = rename(1, "Second"); });
    one.join();
    two.join();
    EXPECT_EQ(first.status(), KDX::OK);
    EXPECT_EQ(second.status(), KDX::OK);
    const Json held = memory->held();
    EXPECT_EQ(held["CustomModeGroups"][0]["Name"], Json("First")) << held.dump();
    EXPECT_EQ(held["CustomModeGroups"][1]["Name"], Json("Second")) << held.dump();
}

}  // namespace
}  // namespace Vellum
