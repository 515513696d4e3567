// Navigation routes written to and read back from a watch by a client over the WebSocket front
// end of the assembled server, the watch being the device simulator at the far end of a TCP
// route. The simulator keeps its routes in a folder the tests script and read
// (tests/sim/SimRoutes.h); route files lie in its file system.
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

#include "SimRoutes.h"
#include "SimulatorProcess.h"
#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "kbem/KflParser.h"
#include "lattice/glue/Lattice.h"
#include "lattice/glue/Sync.h"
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
using test::readFile;
using testsupport::waitFor;
using testsupport::WsTestClient;

const char* const kData = "/Settings/Navigation/Route/Data";
const char* const kHeader = "PUT /Settings/Navigation/Route";

// A route of n points, each with the members a client must give.
Json route(int n, const Json::object& header) {
    Json::array points;
    for (int i = 0; i < n; ++i) {
        points.push_back(Json::object{{"Latitude", 60000000 + i * 10},
                                      {"Longitude", 24000000 - i * 7},
                                      {"RelativeDistance", i * 3}});
    }
    return Json::object{{"Header", header}, {"Data", Json::object{{"RoutePoints", points}}}};
}

// The codec's own round trip of a route's data as the node completes it.
std::string roundTrip(int n) {
    Json::array points;
    for (int i = 0; i < n; ++i) {
        points.push_back(Json::object{{"Latitude", 60000000 + i * 10},
                                      {"Longitude", 24000000 - i * 7},
                                      {"RelativeDistance", i * 3},
                                      {"Altitude", nullptr},
                                      {"Name", nullptr},
                                      {"Type", nullptr}});
    }
    const Json data = Json::object{
        {"RoutePoints", points}, {"Points", nullptr}, {"CompressedRoutePoints", nullptr}};
    const std::vector<std::uint8_t> descriptors = lattice::peer::SimRoutes::descriptorSet();
    BKFL::KflParser encoder;
    encoder.decode(descriptors.data(), descriptors.size());
    EXPECT_NE(0u, encoder.encodeJson(data.dump(), 0));
    BKFL::KflParser decoder;
    decoder.decode(descriptors.data(), descriptors.size());
    std::ostringstream text;
    decoder.decodeToJson(encoder.data().data(), encoder.data().size(), text, false);
    return text.str();
}

class RoutesOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        resourceUri = "kelvor://KDX/Routes/";
        ASSERT_NO_FATAL_FAILURE(setUpWatch("kdx-routes-", "RT", 4, {"routes", "fsroot"}));
        routes = dir / "sim" / "routes";
        fsroot = dir / "sim" / "fsroot";
    }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << text;
    }
    void remove(const fs::path& path) {
        boost::system::error_code ignored;
        fs::remove(path, ignored);
    }

    // The requests the watch took since the last call.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(routes / "requests"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        remove(routes / "requests");
        return lines;
    }

    // Transfers of descriptor sets the watch began.
    std::int64_t descriptorReads() {
        LT::Sync<JsonBody> sync(node, {}, 1, 0);
        const auto answer = sync.get("/net/" + serial + "/SimDescriptors/Reads", "", 5000);
        EXPECT_EQ(OK, answer.status());
        return answer.mBody["Content"].int_value();
    }

    fs::path routes;
    fs::path fsroot;
};

// 1000 points go to the watch as KBEM first, then the header; the stored file reads back as
// what the codec makes of the written data. The route descriptors are read once and never
// stored on disk.
TEST_F(RoutesOverWebsocket, ARouteIsWrittenAndReadBack) {
    const Json put = call("PUT", serial,
                          route(1000, {{"Id", 5},
                                       {"Name", "Lakeside"},
                                       {"ActivityId", 3},
                                       {"Distance", 2997},
                                       {"LastModifiedDate", 1700000000}}));
    ASSERT_EQ(200, put["Status"].int_value()) << put.dump();
    const std::string written = readFile(routes / "Data");
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(
        (std::vector<std::string>{
            "PUT " + std::string(kData) + " bytes=" + std::to_string(written.size()), kHeader}),
        requests());

    write(routes / "2" / "Filename", "routes/r2.kbem");
    write(fsroot / "routes" / "r2.kbem", written);
    const Json got = call("GET", serial + "/2");
    ASSERT_EQ(200, got["Status"].int_value()) << got.dump().substr(0, 300);
    EXPECT_EQ(parsed(roundTrip(1000)), got["Body"]);
    EXPECT_EQ(1000u, got["Body"]["RoutePoints"].array_items().size());
    EXPECT_EQ(std::vector<std::string>{"GET /Settings/Navigation/Route/2/Filename"}, requests());
    EXPECT_EQ(1, descriptorReads());
    if (fs::exists(dir / "data" / "desc-store")) {
        for (const auto& entry : fs::recursive_directory_iterator(dir / "data" / "desc-store")) {
            ADD_FAILURE() << "stored: " << entry.path();
        }
    }

    // 1001 points never reach the watch.
    const Json tooMany = call("PUT", serial, route(1001, {}));
    EXPECT_EQ(400, tooMany["Status"].int_value());
    EXPECT_EQ("Too many points", tooMany["Reason"].string_value());
    EXPECT_TRUE(requests().empty());
}

// What the watch answers, and what a client gets for it.
TEST_F(RoutesOverWebsocket, WatchAnswersReachTheClient) {
    write(fsroot / "empty.kbem", "");
    write(fsroot / "junk.kbem", "not a KBEM message");
    struct Case {
        const char* name;
        const char* filename;  // null: no route there
        int status;
        const char* reason;
    };
    const Case reads[] = {
        {"no such route", nullptr, 404, "Failed to get route filename"},
        {"an empty file name", "", 200, ""},
        {"an empty file", "empty.kbem", 200, ""},
        {"a missing file", "gone.kbem", 404, "Failed to read points file"},
        {"a file that is no route", "junk.kbem", 500, "Failed to decode points"},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.name);
        remove(routes / "4" / "Filename");
        if (c.filename) write(routes / "4" / "Filename", c.filename);
        const Json got = call("GET", serial + "/4");
        EXPECT_EQ(c.status, got["Status"].int_value()) << got.dump();
        if (c.status == 200) {
            EXPECT_EQ(Json(), got["Body"]) << got.dump();
        } else {
            EXPECT_EQ(c.reason, got["Reason"].string_value()) << got.dump();
        }
    }

    // A refused header leaves the data written; a refused data write sends no header.
    requests();
    write(routes / "header.status", "503");
    Json put = call("PUT", serial, route(3, {{"Id", 1}}));
    EXPECT_EQ(503, put["Status"].int_value());
    EXPECT_EQ("Failed to put route header", put["Reason"].string_value());
    std::vector<std::string> asked = requests();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ(0u, asked[0].find(std::string("PUT ") + kData));
    EXPECT_EQ(kHeader, asked[1]);

    write(routes / "data.status", "500");
    put = call("PUT", serial, route(3, {{"Id", 1}}));
    EXPECT_EQ(500, put["Status"].int_value());
    EXPECT_EQ("Failed to put route data", put["Reason"].string_value());
    asked = requests();
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(0u, asked[0].find(std::string("PUT ") + kData));
}

// Descriptors that do not decode are dropped from the cache, so the next request reads them
// from the watch again.
TEST_F(RoutesOverWebsocket, BrokenDescriptorsAreReadAgain) {
    LT::Sync<JsonBody> sync(node, {}, 1, 0);
    ASSERT_EQ(
        OK,
        sync.put("/net/" + serial + "/SimDescriptors/Broken", R"({"broken":1})", 5000).status());
    const Json broken = call("PUT", serial, route(2, {}));
    EXPECT_EQ(500, broken["Status"].int_value());
    EXPECT_EQ("Failed to decode descriptors", broken["Reason"].string_value());
    EXPECT_TRUE(requests().empty());
    ASSERT_EQ(
        OK,
        sync.put("/net/" + serial + "/SimDescriptors/Broken", R"({"broken":0})", 5000).status());
    EXPECT_EQ(200, call("PUT", serial, route(2, {}))["Status"].int_value());
    EXPECT_EQ(200, call("PUT", serial, route(2, {}))["Status"].int_value());
    EXPECT_EQ(2, descriptorReads());
}

// Two routes written to one watch at once: each header follows its own data, however the
// requests meet at the watch (its data answers are slow, so an unguarded second write would
// slip in between).
TEST_F(RoutesOverWebsocket, ConcurrentWritesKeepDataAndHeaderTogether) {
    write(routes / "data.delayMs", "300");
    // The descriptors in the cache first, so both writes reach the data step together.
    ASSERT_EQ(200, call("PUT", serial, route(1, {{"Id", 1}}))["Status"].int_value());
    requests();
    for (int round = 0; round < 3; ++round) {
        const int first = ++requestId;
        const int second = ++requestId;
        client->send(Json::object{{"Type", "Request"},
                                  {"RequestId", first},
                                  {"Method", "PUT"},
                                  {"Uri", "kelvor://KDX/Routes/" + serial},
                                  {"Body", route(3, {{"Id", 3}})}});
        client->send(Json::object{{"Type", "Request"},
                                  {"RequestId", second},
                                  {"Method", "PUT"},
                                  {"Uri", "kelvor://KDX/Routes/" + serial},
                                  {"Body", route(40, {{"Id", 40}})}});
        for (int i = 0; i < 2; ++i) {
            const Json answer = client->next("route PUT");
            EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
        }
        const std::vector<std::string> asked = requests();
        ASSERT_EQ(4u, asked.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(0u, asked[i].find(std::string("PUT ") + kData)) << i;
            } else {
                EXPECT_EQ(kHeader, asked[i]) << i;
            }
        }
    }
}

}  // namespace
}  // namespace KDX
