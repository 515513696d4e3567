// Planned moves listed, read, added and removed by a client over the WebSocket front end of
// the assembled server, the watch being the device simulator at the far end of a TCP route.
// The simulator keeps the moves in a folder the tests script and read
// (tests/sim/SimPlannedMoves.h).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/Json.h"
#include "server/WatchOverWebsocket.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using test::readFile;
using testsupport::waitFor;
using testsupport::WsTestClient;

const std::string kCount = "GET /Planned/Moves/All/Count";

std::string field(int index, const char* name) {
    return "GET /Planned/Moves/All/" + std::to_string(index) + "/" + name;
}

class PlannedMovesOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        resourceUri = "kelvor://KDX/Planned/Moves/";
        ASSERT_NO_FATAL_FAILURE(setUpWatch("kdx-planned-", "PM", 4, {"planned", "fsroot"}));
        planned = dir / "sim" / "planned";
        // internal external creator start activity duration distance intensity type description
        write("moves",
              "11 500 7 1700000000 3 3600 10000 2 65537 Long run\n"
              "12 4294967296 7 1700100000 4 1800 5000 1 2 \n"
              "13 501 947169590 1700200000 5 60 100 3 1 Intervals\n");
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream((planned / name).string(), std::ios::binary | std::ios::trunc) << text;
    }

    // The requests the watch took since the last call.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(planned / "requests"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        boost::system::error_code ignored;
        fs::remove(planned / "requests", ignored);
        return lines;
    }

    fs::path planned;
};

// The list by external id; one move read field by field, its type cut to 16 bits and its
// empty description (204) left out; an external id beyond 32 bits read and removed.
TEST_F(PlannedMovesOverWebsocket, MovesAreListedReadAndRemovedByExternalId) {
    const Json list = call("GET", serial);
    ASSERT_EQ(200, list["Status"].int_value()) << list.dump();
    EXPECT_EQ(Json(Json::array{500ull, 4294967296ull, 501ull}), list["Body"]);
    EXPECT_EQ((std::vector<std::string>{kCount, field(0, "MoveIdExt"), field(1, "MoveIdExt"),
                                        field(2, "MoveIdExt")}),
              requests());

    const Json first = call("GET", serial + "/500");
    ASSERT_EQ(200, first["Status"].int_value()) << first.dump();
    EXPECT_EQ(Json(500), first["Body"]["moveId"]);
    EXPECT_EQ(Json(1), first["Body"]["moveType"]);
    EXPECT_EQ(Json("Long run"), first["Body"]["description"]);
    EXPECT_EQ(Json(1700000000), first["Body"]["startTime"]);
    EXPECT_EQ(Json(3600.0), first["Body"]["duration"]);
    requests();

    const Json big = call("GET", serial + "/4294967296");
    ASSERT_EQ(200, big["Status"].int_value()) << big.dump();
    EXPECT_EQ(4294967296ull, big["Body"]["moveId"].uint_value());
    EXPECT_EQ(Json(), big["Body"]["description"]) << big.dump();
    EXPECT_EQ(Json(2), big["Body"]["moveType"]);
    const std::vector<std::string> read = requests();
    EXPECT_EQ((std::vector<std::string>{
                  kCount, field(0, "MoveIdExt"), field(1, "MoveIdExt"), field(1, "StartTime"),
                  field(1, "ActivityId"), field(1, "Description"), field(1, "Duration"),
                  field(1, "Distance"), field(1, "Intensity"), field(1, "Type")}),
              read);

    const Json removed = call("DEL", serial + "/4294967296");
    EXPECT_EQ(200, removed["Status"].int_value()) << removed.dump();
    EXPECT_EQ((std::vector<std::string>{kCount, field(0, "MoveIdExt"), field(1, "MoveIdExt"),
                                        field(1, "MoveId"),
                                        "PUT /Planned/Moves/Remove creatorId=947169590 moveId=12"}),
              requests());
    EXPECT_EQ(Json(Json::array{500ull, 501ull}), call("GET", serial)["Body"]);
    requests();

    const Json unknown = call("DEL", serial + "/77", Json::object{{"creatorId", 7}});
    EXPECT_EQ(400, unknown["Status"].int_value());
    EXPECT_EQ("Planned move not found", unknown["Reason"].string_value());
    const Json missing = call("GET", serial + "/77");
    EXPECT_EQ(404, missing["Status"].int_value());
    EXPECT_EQ("move not found", missing["Reason"].string_value());
    for (const std::string& line : requests()) EXPECT_EQ(0u, line.find("GET ")) << line;

    // All of a creator's moves.
    EXPECT_EQ(200, call("DEL", serial, Json::object{{"creatorId", 7}})["Status"].int_value());
    EXPECT_EQ(std::vector<std::string>{"PUT /Planned/Moves/Remove creatorId=7 moveId=-"},
              requests());
    EXPECT_EQ(Json(Json::array{501ull}), call("GET", serial)["Body"]);
}

// A count past the bound is a bad answer, as the logbook's is: nothing more is asked.
TEST_F(PlannedMovesOverWebsocket, ACountPastTheBoundIsNotWalked) {
    for (const char* count : {"10001", "4294967295"}) {
        write("count", count);
        for (const std::string& target : {serial, serial + "/500"}) {
            const Json answer = call("GET", target);
            EXPECT_EQ(500, answer["Status"].int_value()) << count << " " << answer.dump();
            EXPECT_EQ("Invalid response", answer["Reason"].string_value());
            EXPECT_EQ(std::vector<std::string>{kCount}, requests()) << count;
        }
        const Json removed = call("DEL", serial + "/500", Json::object{{"creatorId", 7}});
        EXPECT_EQ(500, removed["Status"].int_value()) << removed.dump();
        EXPECT_EQ(std::vector<std::string>{kCount}, requests());
    }
}

// A move added without a creator carries the service's; its description follows by the
// internal id the watch answered.
TEST_F(PlannedMovesOverWebsocket, AnAddedMoveGetsItsDescription) {
    const Json added = call("POST", serial,
                            Json::object{{"externalId", 900},
                                         {"startTime", 1700300000},
                                         {"activityId", 3},
                                         {"duration", 1200},
                                         {"description", "Tempo"}});
    EXPECT_EQ(200, added["Status"].int_value()) << added.dump();
    EXPECT_EQ(
        (std::vector<std::string>{"PUT /Planned/Moves/AddMove creatorId=947169590 externalId=900",
                                  "PUT /Planned/Moves/SetDescription moveId=14 Description=Tempo"}),
        requests());
    const Json read = call("GET", serial + "/900");
    EXPECT_EQ(Json("Tempo"), read["Body"]["description"]) << read.dump();
    requests();

    // A creator given is sent as it is; no description, no SetDescription.
    EXPECT_EQ(200, call("POST", serial,
                        Json::object{
                            {"externalId", 901}, {"creatorId", 7}, {"description", ""}})["Status"]
                       .int_value());
    EXPECT_EQ(std::vector<std::string>{"PUT /Planned/Moves/AddMove creatorId=7 externalId=901"},
              requests());
}

// While one client's search is held at the watch, another client's change waits until the
// search has acted.
TEST_F(PlannedMovesOverWebsocket, AChangeWaitsForARunningSearch) {
    WsTestClient other(port);
    ASSERT_TRUE(other.waitOpen());
    struct Case {
        const char* method;
        std::string path;
        Json body;
        const char* firstLine;
    };
    const Case cases[] = {
        {"POST", serial, Json::object{{"externalId", 990}}, "PUT /Planned/Moves/AddMove"},
        {"DEL", serial + "/990", Json(""), kCount.c_str()},
        {"DEL", serial, Json::object{{"creatorId", 1}}, "PUT /Planned/Moves/Remove"},
    };
    const char* const searched[] = {"500", "501", "4294967296"};
    const char* const removedId[] = {"11", "13", "12"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method);
        write("count.delayMs", "1200");
        client->send(Json::object{{"Type", "Request"},
                                  {"RequestId", ++requestId},
                                  {"Method", "DEL"},
                                  {"Uri", resourceUri + serial + "/" + searched[i]},
                                  {"Body", ""}});
        ASSERT_TRUE(waitFor(
            [&] { return readFile(planned / "requests").find(kCount) != std::string::npos; }));
        const Json changed = other.request(++requestId, c.method, resourceUri + c.path, c.body);
        EXPECT_EQ(200, changed["Status"].int_value()) << changed.dump();
        const Json search = client->next("the search");
        EXPECT_EQ(200, search["Status"].int_value()) << search.dump();
        boost::system::error_code ignored;
        fs::remove(planned / "count.delayMs", ignored);
        const std::vector<std::string> asked = requests();
        const std::string removal =
            "PUT /Planned/Moves/Remove creatorId=947169590 moveId=" + std::string(removedId[i]);
        const auto acted = std::find(asked.begin(), asked.end(), removal);
        ASSERT_NE(asked.end(), acted);
        ASSERT_NE(asked.end(), acted + 1);
        EXPECT_EQ(0u, (acted + 1)->find(c.firstLine)) << *(acted + 1);
    }
}

}  // namespace
}  // namespace KDX
