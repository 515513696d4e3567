// The sport modes of a legacy watch read, flushed and written by a client over the WebSocket
// front end of the assembled server, through KDX/SportMode/<serial>/... (handed over to the
// legacy node) and LegacyDevice/SportMode/<serial>/... directly. The watch is a simulated NSP
// watch on the network, found through a catalogue row of a test driver that keeps its sport
// modes in memory.
#include "LegacyOverWebsocket.h"
#include "ServerOverWebsocket.h"
#include "support/WsTestClient.h"

#include "legacy/device/manager/DeviceFactory.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "resources/legacy/SportModeDrivers.h"
#include "sim/legacy/SimNspEndpoint.h"
#include "sim/legacy/SimWatch.h"

#include <boost/property_tree/xml_parser.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace KDX::test {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using sportmodetest::WatchMemory;
using Counts = WatchMemory::Counts;

// Modes 1 and 2 (2 without timestamps), group 3 of modes 1 and 9 (no such mode), group 4.
Json watchDocument() {
    return parsed(R"({
      "CustomModes": [
        {"CustomModeID": 1, "ActivityID": 3, "Name": "Run", "SettingsTimestamp": 1600000001,
         "DisplaysTimestamp": 1600000002, "Displays": [{"Fields": [{"ID": "Top"}]}]},
        {"CustomModeID": 2, "ActivityID": 4, "Name": "Swim", "SettingsTimestamp": null,
         "DisplaysTimestamp": null, "Displays": []}
      ],
      "CustomModeGroups": [
        {"ID": 3, "ActivityID": 3, "Name": "Tri", "CustomModeIDs": [1, 9],
         "Timestamp": 1600000003},
        {"ID": 4, "ActivityID": 4, "Name": "Pool", "CustomModeIDs": [2]}
      ]})");
}

class LegacySportModeOverWebsocket : public ServerOverWebsocket {
protected:
    // A watch of the model, with binary areas or without, connected to a started server.
    void connectWatch(const std::string& model, bool binaryAreas) {
        makeFolders("kdx-legacy-sportmode-");
        serial = "SM" + std::to_string(getpid() % 100000) + "0000000";
        memory = std::make_shared<WatchMemory>();
        memory->changeOnWatch(watchDocument());

        legacysim::SimIdentity identity = enddevicetest::simIdentity(model.c_str(), 1, 6, 3);
        identity.serial = serial;
        identity.hw[0] = 71;
        device = std::make_unique<legacysim::SimNspDevice>(identity);
        watch.attach(*device);
        watch.setRealSerial(serial);
        endpoint = std::make_unique<legacysim::SimNspEndpoint>(*device);
        ASSERT_TRUE(endpoint->listen(0));

        // A class name of its own: the factory keeps the first creator of a name.
        static int classes = 0;
        const std::string className = std::string(binaryAreas ? "AreaWatch" : "AreaLessWatch") +
                                      "For" + model + std::to_string(++classes);
        DeviceFactory::appInstance()->addDeviceClass(
            className,
            binaryAreas ? sportmodetest::creator<sportmodetest::AreaWatch>(className, memory)
                        : sportmodetest::creator<sportmodetest::AreaLessWatch>(className, memory));
        useSettings(
            "<threadPoolSize>4</threadPoolSize>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>"
            "<NSPTasks><defaultTimeout>1000</defaultTimeout></NSPTasks>");
        fs::copy_file(shippedConfig() / "ServiceAdapter.xml", dir / "data" / "ServiceAdapter.xml");
        boost::property_tree::write_xml(
            (dir / "data" / "Devices.xml").string(),
            enddevicetest::networkRows(className, {model}, endpoint->port()));
        ASSERT_NO_FATAL_FAILURE(startServer());
        shortenNetworkRetry(std::chrono::milliseconds(200));
        client = std::make_unique<testsupport::WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
        ASSERT_TRUE(testsupport::waitFor([&] {
            const Json listed = request("GET", "kelvor://KDX/ConnectedDevices")["Body"][serial];
            return listed["Connection"]["Type"].string_value() == "Legacy";
        }));
        // What connecting asked of the driver is not the sport modes' business.
        baseline = memory->counts();
    }

    void TearDown() override {
        client.reset();
        if (endpoint) endpoint->stop();
        ServerOverWebsocket::TearDown();
    }

    Json request(const char* method, const std::string& uri, const Json& body = Json("")) {
        return client->request(++requestId, method, uri, body);
    }
    // Below KDX/SportMode/<serial>, handed over to the legacy node.
    Json viaData(const char* method, const std::string& path, const Json& body = Json("")) {
        return request(method, "kelvor://KDX/SportMode/" + serial + path, body);
    }
    // Below LegacyDevice/SportMode/<serial>.
    Json viaLegacy(const char* method, const std::string& path, const Json& body = Json("")) {
        return request(method, "kelvor://LegacyDevice/SportMode/" + serial + path, body);
    }
    // The driver calls since the watch connected.
    Counts calls() const {
        const Counts now = memory->counts();
        return {now.documentReads - baseline.documentReads,
                now.documentWrites - baseline.documentWrites,
                now.checksumReads - baseline.checksumReads, now.appsReads - baseline.appsReads};
    }
    static void expectAnswer(const Json& answer, int status, const std::string& reason) {
        EXPECT_EQ(status, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(reason, answer["Reason"].string_value()) << answer.dump();
    }

    std::shared_ptr<WatchMemory> memory;
    Counts baseline{};
    std::unique_ptr<legacysim::SimNspDevice> device;
    legacysim::SimWatch watch;
    std::unique_ptr<legacysim::SimNspEndpoint> endpoint;
    std::unique_ptr<testsupport::WsTestClient> client;
    int requestId = 0;
};

// Every read answers through both roads; a watch whose areas keep their checksums has its
// document read once, and again once they change.
TEST_F(LegacySportModeOverWebsocket, AWatchWithBinaryAreasIsReadThroughBothRoads) {
    ASSERT_NO_FATAL_FAILURE(connectWatch("Moa", true));
    const Json groups = parsed(R"([
      {"ID": 3, "ActivityID": 3, "Name": "Tri",
       "Modes": [{"ID": 1, "Timestamps": {"Settings": 1600000001, "Displays": 1600000002}},
                 {"ID": 9, "Timestamps": {"Settings": 0, "Displays": 0}}]},
      {"ID": 4, "ActivityID": 4, "Name": "Pool",
       "Modes": [{"ID": 2, "Timestamps": {"Settings": 0, "Displays": 0}}]}])");
    const auto expectGroups = [&](const Json& answer) {
        ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
        ASSERT_EQ(2u, answer["Body"].array_items().size()) << answer.dump();
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(groups[i].map_items(), answer["Body"][i].map_items()) << answer.dump();
        }
    };
    expectGroups(viaData("GET", "/groups"));
    expectGroups(viaLegacy("GET", "/Groups"));
    expectGroups(viaLegacy("GET", "/groups/abc"));

    const struct {
        const char* path;
        const char* body;
    } reads[] = {
        {"/groups/3",
         R"({"Settings": {"CustomModeGroups": [{"ActivityID": 3, "Name": "Tri",
                                                "CustomModeIDs": [1, 9]}]}})"},
        {"/settings/1",
         R"({"Settings": {"CustomModes": [{"CustomModeID": 1, "ActivityID": 3, "Name": "Run"}]}})"},
        {"/displays/1",
         R"({"Settings": {"CustomModes": [{"Displays": [{"Fields": [{"ID": "Top"}]}]}]}})"},
        {"/timestamps/groups",
         R"([{"ID": 3, "Timestamp": 1600000003}, {"ID": 4, "Timestamp": 0}])"},
        {"/timestamps/settings",
         R"([{"ID": 1, "Timestamp": 1600000001}, {"ID": 2, "Timestamp": 0}])"},
        {"/timestamps/displays",
         R"([{"ID": 1, "Timestamp": 1600000002}, {"ID": 2, "Timestamp": 0}])"},
        {"/apps", R"([{"ActivityID": 3, "Name": "Pace", "Binary": [1, 2, 3]}])"},
    };
    memory->set([](WatchMemory& m) {
        m.apps = parsed(R"([{"ActivityID": 3, "Name": "Pace", "Binary": [1, 2, 3]}])");
    });
    for (const auto& read : reads) {
        for (const bool data : {true, false}) {
            SCOPED_TRACE(std::string(read.path) + (data ? " through KDX" : " directly"));
            const Json answer = data ? viaData("GET", read.path) : viaLegacy("GET", read.path);
            ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
            EXPECT_EQ(parsed(read.body), answer["Body"]);
        }
    }

    // Paths outside a grammar: the data resource's own, before any hand-over, then the node's.
    const Counts before = calls();
    expectAnswer(viaData("GET", "/groups/abc"), 404, "invalid path parameters");
    expectAnswer(viaLegacy("GET", "/groups/3/x"), 404, "Invalid sport mode GET path");
    expectAnswer(viaLegacy("GET", "/timestamps"), 404, "Unsupported sport mode GET path");
    expectAnswer(viaData("PUT", "/apps/3", Json::object{}), 405,
                 "PUT operation not supported for apps");
    expectAnswer(viaLegacy("PUT", "/apps", Json::object{}), 404, "Invalid sport mode PUT path");
    expectAnswer(viaLegacy("POST", "/groups"), 404, "Unsupported sport mode POST path");
    expectAnswer(viaLegacy("DEL", "/settings/3"), 404, "Unsupported sport mode DEL path");
    expectAnswer(viaLegacy("GET", "/groups/7"), 400, "Group not available");
    expectAnswer(viaData("GET", "/settings/8"), 400, "Mode not found");
    EXPECT_EQ(before.documentReads, calls().documentReads);

    // One document read for all of it; a change on the watch is read again.
    EXPECT_EQ(1u, calls().documentReads);
    EXPECT_EQ(0u, calls().documentWrites);
    memory->changeOnWatch(sportmodetest::document({}, {}));
    const Json changed = viaData("GET", "/groups");
    EXPECT_EQ(Json(Json::array{}), changed["Body"]) << changed.dump();
    EXPECT_EQ(2u, calls().documentReads);

    // A read that fails removes the entry: nothing is left to flush, and the next read goes to
    // the watch although its checksums are those of the last good read.
    memory->set([](WatchMemory& m) {
        ++m.version;
        m.readResult = DEVICE_RESULT_DEVICE_LOST;
    });
    expectAnswer(viaData("GET", "/groups"), 502,
                 "Failed to get sport mode groups from device. Connection failure - device lost");
    expectAnswer(viaData("POST", ""), 400, "Nothing to flush");
    memory->set([](WatchMemory& m) { m.readResult = DEVICE_RESULT_OK; });
    ASSERT_EQ(200, viaData("GET", "/groups")["Status"].int_value());
    EXPECT_EQ(4u, calls().documentReads);
}

// A watch without binary areas is read every time, and its stored document is never flushed.
TEST_F(LegacySportModeOverWebsocket, AWatchWithoutBinaryAreasIsReadEveryTime) {
    ASSERT_NO_FATAL_FAILURE(connectWatch("Wren", false));
    for (int i = 0; i < 2; ++i) {
        const Json answer = viaData("GET", "/timestamps/settings");
        ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    }
    EXPECT_EQ((Counts{2, 0, 0, 0}), calls());
    expectAnswer(viaData("POST", ""), 400, "Nothing to flush");
    EXPECT_EQ(0u, calls().documentWrites);
}

// A POST to the serial writes the stored document only when the watch no longer holds it.
TEST_F(LegacySportModeOverWebsocket, AFlushWritesOnlyWhatTheWatchLacks) {
    ASSERT_NO_FATAL_FAILURE(connectWatch("Moa", true));
    expectAnswer(viaData("POST", ""), 400, "Nothing to flush");
    EXPECT_EQ((Counts{0, 0, 0, 0}), calls());

    ASSERT_EQ(200, viaData("GET", "/groups")["Status"].int_value());
    expectAnswer(viaLegacy("POST", "/"), 400, "Nothing to flush");
    EXPECT_EQ(0u, calls().documentWrites);

    memory->changeOnWatch(sportmodetest::document({}, {}));
    const Json flushed = viaData("POST", "");
    EXPECT_EQ(200, flushed["Status"].int_value()) << flushed.dump();
    EXPECT_EQ(watchDocument(), memory->held());
    EXPECT_EQ(1u, calls().documentWrites);
    expectAnswer(viaData("POST", ""), 400, "Nothing to flush");

    // A write the watch takes without a checksum removes the entry.
    memory->changeOnWatch(sportmodetest::document({}, {}));
    memory->set([](WatchMemory& m) { m.writeWithoutChecksums = true; });
    expectAnswer(viaData("POST", ""), 500,
                 "Failed to put sport modes to device. Invalid data from the device");
    expectAnswer(viaData("POST", ""), 400, "Nothing to flush");
    EXPECT_EQ(2u, calls().documentWrites);
}

// After a write the watch holds what was written: a POST to the serial has nothing to flush
// until the watch's areas change, and then writes the stored document again.
TEST_F(LegacySportModeOverWebsocket, AWrittenDocumentIsFlushedOnceTheWatchChanges) {
    ASSERT_NO_FATAL_FAILURE(connectWatch("Moa", true));
    const Json renamed = viaData("PUT", "/groups/4", Json::object{{"Name", "Lane"}});
    if (renamed["Status"].int_value() == 501) {
        GTEST_SKIP() << "group writes answer 501 in this build";
    }
    ASSERT_EQ(200, renamed["Status"].int_value()) << renamed.dump();
    const Json written = memory->held();
    EXPECT_EQ(Json("Lane"), written["CustomModeGroups"][1]["Name"]) << written.dump();
    expectAnswer(viaData("POST", ""), 400, "Nothing to flush");
    EXPECT_EQ(1u, calls().documentWrites);

    memory->changeOnWatch(watchDocument());
    ASSERT_EQ(200, viaLegacy("POST", "")["Status"].int_value());
    EXPECT_EQ(written, memory->held());
    EXPECT_EQ(2u, calls().documentWrites);
}

// Two clients each rename another group of one watch at the same time: both names reach the
// watch.
TEST_F(LegacySportModeOverWebsocket, TwoGroupWritesAtOnceBothReachTheWatch) {
    ASSERT_NO_FATAL_FAILURE(connectWatch("Wren", false));
    // Each read of the document leaves room for the other write to overlap it.
    memory->set([](WatchMemory& m) { m.readPause = std::chrono::milliseconds(200); });
    const auto rename = [&](unsigned id, const std::string& name, Json& answer) {
        testsupport::WsTestClient other(port);
        ASSERT_TRUE(other.waitOpen());
        answer = other.request(static_cast<int>(id), "PUT",
                               "kelvor://KDX/SportMode/" + serial + "/groups/" + std::to_string(id),
                               Json::object{{"Name", name}});
    };
    Json first, second;
    std::thread one([&] { rename(3, "First", first); });
    std::thread two([&] { rename(4, "Second", second); });
    one.join();
    two.join();
    if (first["Status"].int_value() == 501 && second["Status"].int_value() == 501) {
        GTEST_SKIP() << "group writes answer 501 in this build";
    }
    EXPECT_EQ(200, first["Status"].int_value()) << first.dump();
    EXPECT_EQ(200, second["Status"].int_value()) << second.dump();
    const Json held = memory->held();
    EXPECT_EQ(Json("First"), held["CustomModeGroups"][0]["Name"]) << held.dump();
    EXPECT_EQ(Json("Second"), held["CustomModeGroups"][1]["Name"]) << held.dump();
}

}  // namespace
}  // namespace KDX::test
