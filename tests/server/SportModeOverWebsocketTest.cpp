// The sport modes of a watch read by a client over the WebSocket front end of the assembled
// server, the watch being the device simulator at the far end of a TCP route. The simulator
// keeps its activity list in a folder the tests fill and read (tests/sim/SimSportMode.h).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimDescriptors.h"
#include "SimulatorProcess.h"
#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
#include "platform/json/JsonText.h"
#include "resources/devices/Device.h"
#include "resources/devices/DeviceConnector.h"
#include "server/WatchOverWebsocket.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using test::parsed;
using testsupport::waitFor;
using testsupport::WsTestClient;

// JSON with its object members in key order: member order carries no meaning in answers.
std::string norm(const Json& json) {
    sjson::Value value;
    EXPECT_TRUE(sjson::read(json.dump(), value)) << json.dump();
    return sjson::write(value);
}

// The item as the watch keeps it: the body encoded with the watch's own descriptors.
std::string encoded(const std::string& json) {
    const std::vector<std::uint8_t> descriptors =
        lattice::peer::SimDescriptors::descriptorSet("USERDEVICE");
    BKFL::KflParser codec;
    codec.decode(descriptors.data(), descriptors.size());
    EXPECT_NE(0u, codec.encodeJson(json, 0)) << json;
    return std::string(codec.data().begin(), codec.data().end());
}

// What the codec makes of the item.
Json decoded(const std::string& bytes) {
    const std::vector<std::uint8_t> descriptors =
        lattice::peer::SimDescriptors::descriptorSet("USERDEVICE");
    BKFL::KflParser codec;
    codec.decode(descriptors.data(), descriptors.size());
    return parsed(sjson::write(codec.decodeToJson(bytes.data(), bytes.size(), false)));
}

class SportModeOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        resourceUri = "kelvor://KDX/SportMode/";
        ASSERT_NO_FATAL_FAILURE(setUpWatch("kdx-sportmode-", "SM", 2, {"sportmode"}));
        folder = dir / "sim" / "sportmode";
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream((folder / name).string(), std::ios::binary | std::ios::trunc) << text;
    }

    // The requests the watch took since the last call.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::ifstream in((folder / "requests").string());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        boost::system::error_code ignored;
        fs::remove(folder / "requests", ignored);
        return lines;
    }

    fs::path folder;
};

// A factory group takes its activity and package from its id, with no further read; a user
// group reads both and loses the half character at the end of its name.
TEST_F(SportModeOverWebsocket, ListOfFactoryAndUserGroups) {
    const int factory = (18 << 16) | 7;
    const int user = (1 << 30) | 5;
    write("list",
          std::to_string(factory) + " 0 1,2\n" + std::to_string(user) + " 42 3 Caf\xE2\x82\n");
    write("timestamps-Base", "1 111\n3 333\n9 999\n");

    const Json answer = call("GET", serial + "/groups");
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(norm(parsed(R"([{"ID":1179655,"ActivityID":18,"CustomModePackageID":7,"Modes":[)"
                          R"({"ID":1,"Timestamps":{"Settings":111}},{"ID":2,"Timestamps":{}}]},)"
                          R"({"ID":1073741829,"ActivityID":42,"Name":"Caf","Modes":[)"
                          R"({"ID":3,"Timestamps":{"Settings":333}}]}])")),
              norm(answer["Body"]));
    const std::vector<std::string> expected = {
        "GET /Settings/ActivityList/Size",
        "GET /Settings/ActivityList/Timestamps Set=Base",
        "GET /Settings/ActivityList/0/CustomModeGroupId",
        "GET /Settings/ActivityList/0/CustomModeIds",
        "GET /Settings/ActivityList/1/CustomModeGroupId",
        "GET /Settings/ActivityList/1/ActivityId",
        "GET /Settings/ActivityList/1/Name",
        "GET /Settings/ActivityList/1/CustomModeIds",
    };
    EXPECT_EQ(expected, requests());

    // The same list through an explicit -1.
    EXPECT_EQ(answer["Body"], call("GET", serial + "/groups/-1")["Body"]);
    requests();

    // No groups: nothing read after the size.
    write("size", "0");
    EXPECT_EQ(204, call("GET", serial + "/groups")["Status"].int_value());
    EXPECT_EQ(std::vector<std::string>{"GET /Settings/ActivityList/Size"}, requests());
    // 300 is read as its low 8 bits: 44 groups, of which the watch has two.
    write("size", "300");
    const Json many = call("GET", serial + "/groups");
    EXPECT_EQ(404, many["Status"].int_value()) << many.dump();
}

// Device refusals: a 404 is passed on at once, a 503 is asked again and ends as 500.
TEST_F(SportModeOverWebsocket, DeviceRefusalsOfTheListRead) {
    write("status", "GET /Settings/ActivityList/Size 404\n");
    EXPECT_EQ(404, call("GET", serial + "/groups")["Status"].int_value());
    EXPECT_EQ(1u, requests().size());
    write("status", "GET /Settings/ActivityList/Size 503\n");
    EXPECT_EQ(500, call("GET", serial + "/groups")["Status"].int_value());
    EXPECT_EQ(3u, requests().size());
}

// Group, settings and display data: read with their Set, decoded with the watch's
// descriptors; group names lose a cut character at their end.
TEST_F(SportModeOverWebsocket, DataIsDecodedWithTheWatchsDescriptors) {
    const std::string group =
        encoded(R"({"Settings":{"CustomModeGroups":[{"Name":"Tr\u00e4il","ActivityId":3}]}})");
    write("data-Group-3", group);
    const Json answer = call("GET", serial + "/GROUPS/3");
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(norm(decoded(group)), norm(answer["Body"]));
    EXPECT_EQ(std::vector<std::string>{"GET /Settings/ActivityList/Data/3 Set=Group Offset=0"},
              requests());

    const std::string settings = encoded(R"({"Settings":{"Base":{"AutoLap":1000,"Name":"Run"}}})");
    write("data-Base-7", settings);
    const Json base = call("GET", serial + "/settings/7");
    ASSERT_EQ(200, base["Status"].int_value()) << base.dump();
    EXPECT_EQ(norm(decoded(settings)), norm(base["Body"]));
    EXPECT_EQ(std::vector<std::string>{"GET /Settings/ActivityList/Data/7 Set=Base Offset=0"},
              requests());

    // A missing item: the read's status with its reason.
    const Json missing = call("GET", serial + "/displays/8");
    EXPECT_EQ(404, missing["Status"].int_value()) << missing.dump();
    EXPECT_EQ("Failed to read data", missing["Reason"].string_value()) << missing.dump();
}

// Descriptors that do not decode are dropped, so that the next request reads them afresh; the
// descriptors are otherwise read once for all requests.
TEST_F(SportModeOverWebsocket, DescriptorsThatDoNotDecodeAreReadAgain) {
    LT::Sync<JsonBody> watch(node, std::set<Status>{}, 1, 0);
    const auto descriptorReads = [&] {
        return watch.get("/net/" + serial + "/SimDescriptors/Reads", "", 5000)
            .mBody["Content"]
            .int_value();
    };
    const std::string settings = encoded(R"({"Settings":{"Base":{"AutoLap":5}}})");
    write("data-Base-7", settings);
    ASSERT_EQ(
        OK,
        watch.put("/net/" + serial + "/SimDescriptors/Broken", R"({"broken": 1})", 5000).status());
    const Json broken = call("GET", serial + "/settings/7");
    EXPECT_EQ(500, broken["Status"].int_value()) << broken.dump();
    EXPECT_EQ("Failed to decode descriptors", broken["Reason"].string_value()) << broken.dump();

    ASSERT_EQ(
        OK,
        watch.put("/net/" + serial + "/SimDescriptors/Broken", R"({"broken": 0})", 5000).status());
    for (int i = 0; i < 2; ++i) {
        const Json answer = call("GET", serial + "/settings/7");
        ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(norm(decoded(settings)), norm(answer["Body"]));
    }
    EXPECT_EQ(2, descriptorReads());
}

TEST_F(SportModeOverWebsocket, TimestampsOfASet) {
    write("timestamps-Displays", "4 40\n5 50\n");
    const Json answer = call("GET", serial + "/timestamps/displays");
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(norm(parsed(R"([{"ID":4,"Timestamp":40},{"ID":5,"Timestamp":50}])")),
              norm(answer["Body"]));
    EXPECT_EQ(std::vector<std::string>{"GET /Settings/ActivityList/Timestamps Set=Displays"},
              requests());
    EXPECT_EQ(204, call("GET", serial + "/timestamps/groups")["Status"].int_value());
    const Json bad = call("GET", serial + "/timestamps/modes");
    EXPECT_EQ(404, bad["Status"].int_value()) << bad.dump();
    EXPECT_EQ("invalid path parameters", bad["Reason"].string_value()) << bad.dump();
}

// A write: the body encoded with the watch's descriptors into the lobby file, then activated
// for the item; a refused upload is reported and not activated.
TEST_F(SportModeOverWebsocket, WriteGoesThroughTheLobbyFileAndIsActivated) {
    const std::string body = R"({"Settings":{"Base":{"AutoLap":1000,"Name":"Run"}}})";
    const Json answer = call("PUT", serial + "/settings/7", parsed(body));
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(norm(parsed(R"([{"ID":7,"Timestamp":1234}])")), norm(answer["Body"]));
    std::ifstream in((folder / "lobby").string(), std::ios::binary);
    const std::string lobby((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(norm(decoded(encoded(body))), norm(decoded(lobby)));
    const std::vector<std::string> expected = {
        "PUT /Settings/ActivityList/Data",
        "lobby " + std::to_string(lobby.size()) + " bytes",
        "PUT /Settings/ActivityList/Data/7 Set=Base",
    };
    EXPECT_EQ(expected, requests());

    // Groups without an id activate item -1.
    write("activation", "77");
    const Json group = call("PUT", serial + "/groups",
                            parsed(R"({"Settings":{"CustomModeGroups":[{"Name":"A"}]}})"));
    ASSERT_EQ(200, group["Status"].int_value()) << group.dump();
    EXPECT_EQ(norm(parsed(R"([{"ID":-1,"Timestamp":77}])")), norm(group["Body"]));
    EXPECT_EQ("PUT /Settings/ActivityList/Data/-1 Set=Group", requests().back());

    write("status", "PUT /Settings/ActivityList/Data 404\n");
    const Json refused =
        call("PUT", serial + "/displays/2", parsed(R"({"Settings":{"Displays":[{"Type":3}]}})"));
    EXPECT_EQ(404, refused["Status"].int_value()) << refused.dump();
    EXPECT_EQ("SportMode::put: Failed to put SportMode data, code NOT_FOUND",
              refused["Reason"].string_value());
    EXPECT_EQ(std::vector<std::string>{"PUT /Settings/ActivityList/Data"}, requests());
}

// Two writes to one watch at once: each upload is activated before the next upload begins.
TEST_F(SportModeOverWebsocket, ConcurrentWritesKeepUploadAndActivationTogether) {
    constexpr int kWrites = 3;
    std::vector<std::thread> writers;
    std::vector<int> statuses(2 * kWrites, 0);
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([this, w, &statuses] {
            WsTestClient own(port);
            if (!own.waitOpen()) return;
            for (int i = 0; i < kWrites; ++i) {
                const Json body = parsed(R"({"Settings":{"Base":{"AutoLap":)" +
                                         std::to_string(w * 100 + i) + "}}}");
                const Json answer = own.request(
                    100 * (w + 1) + i, "PUT",
                    "kelvor://KDX/SportMode/" + serial + "/settings/" + std::to_string(w + 1),
                    body);
                statuses[static_cast<std::size_t>(w * kWrites + i)] = answer["Status"].int_value();
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(std::vector<int>(2 * kWrites, 200), statuses);
    const std::vector<std::string> lines = requests();
    ASSERT_EQ(static_cast<std::size_t>(3 * 2 * kWrites), lines.size());
    for (std::size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_EQ("PUT /Settings/ActivityList/Data", lines[i]) << i;
        EXPECT_EQ(0u, lines[i + 1].rfind("lobby ", 0)) << lines[i + 1];
        EXPECT_EQ(0u, lines[i + 2].rfind("PUT /Settings/ActivityList/Data/", 0)) << lines[i + 2];
    }
}

// A factory group is added by its id alone; the watch's timestamps become the group's and its
// modes'.
TEST_F(SportModeOverWebsocket, FactoryGroupAddAndGroupRemoval) {
    const int factory = (18 << 16) | 7;
    const std::string id = std::to_string(factory);
    write("added", "9 100\n3 11\n3 12\n4 21\n4 22\n");
    const Json added = call("POST", serial + "/groups/" + id, Json());
    ASSERT_EQ(200, added["Status"].int_value()) << added.dump();
    EXPECT_EQ(norm(parsed(R"({"Group":{"ID":9,"Timestamp":100},"Modes":[)"
                          R"({"ID":3,"Timestamps":{"Settings":11,"Displays":12}},)"
                          R"({"ID":4,"Timestamps":{"Settings":21,"Displays":22}}]})")),
              norm(added["Body"]));
    EXPECT_EQ(std::vector<std::string>{"PUT /Settings/Activity/Add CustomModeGroupID=" + id},
              requests());

    write("added", "9 100\n3 11\n3 12\n4 21\n");
    EXPECT_EQ(500, call("POST", serial + "/groups/" + id, Json::object{})["Status"].int_value());
    requests();

    const Json withBody = call("POST", serial + "/groups/" + id, parsed(R"({"a":1})"));
    EXPECT_EQ(400, withBody["Status"].int_value()) << withBody.dump();
    EXPECT_EQ("No parameters supported when adding factory mode", withBody["Body"].string_value())
        << withBody.dump();
    EXPECT_TRUE(requests().empty());

    const Json post = call("POST", serial + "/displays/2", Json());
    EXPECT_EQ(400, post["Status"].int_value()) << post.dump();
    EXPECT_EQ("resource does not support POST", post["Body"].string_value()) << post.dump();
    const Json del = call("DEL", serial + "/settings/2");
    EXPECT_EQ(400, del["Status"].int_value()) << del.dump();
    EXPECT_EQ("resource does not support DEL", del["Body"].string_value()) << del.dump();

    const Json removed = call("DEL", serial + "/groups/" + id);
    EXPECT_EQ(200, removed["Status"].int_value()) << removed.dump();
    EXPECT_EQ(std::vector<std::string>{"PUT /Settings/Activity/Remove CustomModeGroupID=" + id},
              requests());
}

}  // namespace
}  // namespace KDX
