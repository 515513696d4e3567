// Points of interest listed, read, changed, removed and added by a client over the WebSocket
// front end of the assembled server, the watch being the device simulator at the far end of
// a TCP route. The simulator keeps the points in a folder the tests script and read
// (tests/sim/SimPoi.h).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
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

const std::string kList = "GET /Navigation/Poi/List Offset=";

class PoiOverWebsocket : public test::WatchOverWebsocket {
protected:
    void SetUp() override {
        resourceUri = "kelvor://KDX/POI/";
        ASSERT_NO_FATAL_FAILURE(setUpWatch("kdx-poi-", "PO", 4, {"poi", "fsroot"}));
        poi = dir / "sim" / "poi";
        // 25 points, created at 1000, 1001, ...
        std::ostringstream points;
        for (int i = 0; i < 25; ++i) {
            points << 1000 + i << ' ' << 60000000 + i << ' ' << 24000000 - i << " p" << i << '\n';
        }
        write("points", points.str());
    }

    void write(const std::string& name, const std::string& text) {
        std::ofstream((poi / name).string(), std::ios::binary | std::ios::trunc) << text;
    }
    void remove(const std::string& name) {
        boost::system::error_code ignored;
        fs::remove(poi / name, ignored);
    }

    // The requests the watch took since the last call.
    std::vector<std::string> requests() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(poi / "requests"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        remove("requests");
        return lines;
    }

    fs::path poi;
};

// Fragments of 10, 10 and 5 dates: asked at offsets 0, 10 and 20; the third date of the last
// fragment is at position 22, which every action on that point uses.
TEST_F(PoiOverWebsocket, PointsAreFoundByTheirCreationDate) {
    const Json list = call("GET", serial + "/list");
    ASSERT_EQ(200, list["Status"].int_value()) << list.dump();
    Json::array dates;
    for (int i = 0; i < 25; ++i) dates.emplace_back(1000 + i);
    EXPECT_EQ(Json(dates), list["Body"]);
    EXPECT_EQ((std::vector<std::string>{kList + "0", kList + "10", kList + "20"}), requests());

    const Json point = call("GET", serial + "/1022");
    ASSERT_EQ(200, point["Status"].int_value()) << point.dump();
    EXPECT_EQ(Json(1022), point["Body"]["creation"]);
    EXPECT_EQ(Json("p22"), point["Body"]["name"]);
    EXPECT_EQ(Json(60000022), point["Body"]["latitude"]);
    EXPECT_EQ((std::vector<std::string>{kList + "0", kList + "10", kList + "20",
                                        "GET /Navigation/Poi/22/Data"}),
              requests());

    const Json put =
        call("PUT", serial + "/1022", Json::object{{"creation", 1022}, {"name", "Harbour"}});
    EXPECT_EQ(200, put["Status"].int_value()) << put.dump();
    EXPECT_EQ("PUT /Navigation/Poi/22/Data creation=1022 name=Harbour", requests().back());
    EXPECT_EQ(Json("Harbour"), call("GET", serial + "/1022")["Body"]["name"]);
    requests();

    const Json removed = call("DEL", serial + "/1022");
    EXPECT_EQ(200, removed["Status"].int_value()) << removed.dump();
    EXPECT_EQ("PUT /Navigation/Poi/22/Remove", requests().back());
    EXPECT_EQ("Could not find POI", call("GET", serial + "/1022")["Reason"].string_value());
    requests();

    const Json added = call("POST", serial, Json::object{{"creation", 3000}, {"name", "Cabin"}});
    EXPECT_EQ(200, added["Status"].int_value()) << added.dump();
    EXPECT_EQ(std::vector<std::string>{"PUT /Navigation/Poi/Add creation=3000 name=Cabin"},
              requests());
    EXPECT_EQ(Json("Cabin"), call("GET", serial + "/3000")["Body"]["name"]);
}

// What the watch answers, and what a client gets for it.
TEST_F(PoiOverWebsocket, WatchAnswersReachTheClient) {
    struct Case {
        const char* name;
        const char* file;
        const char* status;
        const char* method;
        const char* path;
        int answer;
        const char* reason;
        std::size_t lists;  // list fragments asked
    };
    const Case cases[] = {
        {"more for ever", "list.status", "100", "GET", "/list", 500, "Too many list read attempts",
         11},
        {"more for ever, searching", "list.status", "100", "DEL", "/5", 500,
         "Could not find POI - all list read attempts done", 11},
        {"no list", "list.status", "204", "GET", "/list", 200, "OK", 1},
        {"no list, searching", "list.status", "204", "GET", "/1000", 404, "Could not find POI", 1},
        {"list unavailable", "list.status", "503", "PUT", "/1000", 503,
         "Couldn't get POI list, status SERVICE_UNAVAILABLE", 1},
        {"read times out", "data.status", "408", "GET", "/1000", 500,
         "Could not get POI with index 0, code REQUEST_TIMEOUT", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file, c.status);
        const Json answer = call(c.method, serial + c.path, Json::object{{"creation", 1}});
        remove(c.file);
        EXPECT_EQ(c.answer, answer["Status"].int_value()) << answer.dump();
        EXPECT_EQ(c.reason, answer["Reason"].string_value()) << answer.dump();
        if (c.answer == 200) {
            EXPECT_EQ(Json(Json::array{}), answer["Body"]);
        }
        const std::vector<std::string> asked = requests();
        EXPECT_EQ(c.lists, static_cast<std::size_t>(std::count_if(
                               asked.begin(), asked.end(),
                               [](const std::string& line) { return line.rfind(kList, 0) == 0; })));
        // Nothing was changed.
        for (const std::string& line : asked) EXPECT_EQ(0u, line.find("GET ")) << line;
    }

    // The node's own path: nothing after it, whatever the client wrote.
    const Json bare = client->request(++requestId, "GET", "kelvor://KDX/POI/");
    EXPECT_EQ(400, bare["Status"].int_value());
    EXPECT_EQ(Json("invalid path - missing path parameters"), bare["Body"]) << bare.dump();
    EXPECT_TRUE(requests().empty());
}

// While one client's search is held at the watch, another client's change to that watch's
// list waits until the search has acted: the position found is still the point's.
TEST_F(PoiOverWebsocket, AChangeWaitsForARunningSearch) {
    WsTestClient other(port);
    ASSERT_TRUE(other.waitOpen());
    struct Case {
        const char* method;
        std::string path;
        Json body;
        const char* firstLine;  // the other request's first line at the watch
    };
    const Case cases[] = {
        {"POST", serial, Json::object{{"creation", 1}, {"name", "first"}},
         "PUT /Navigation/Poi/Add"},
        {"PUT", serial + "/1010", Json::object{{"creation", 1010}, {"name", "x"}}, "GET "},
        {"DEL", serial + "/1011", Json(""), "GET "},
    };
    int removed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        write("list.delayMs", "1200");
        const int searching = ++requestId;
        client->send(
            Json::object{{"Type", "Request"},
                         {"RequestId", searching},
                         {"Method", "DEL"},
                         {"Uri", resourceUri + serial + "/" + std::to_string(1003 + removed)},
                         {"Body", ""}});
        ASSERT_TRUE(
            waitFor([&] { return readFile(poi / "requests").find(kList) != std::string::npos; }));
        const Json changed = other.request(++requestId, c.method, resourceUri + c.path, c.body);
        EXPECT_EQ(200, changed["Status"].int_value()) << changed.dump();
        const Json search = client->next("the search");
        EXPECT_EQ(200, search["Status"].int_value()) << search.dump();
        remove("list.delayMs");
        const std::vector<std::string> asked = requests();
        ASSERT_GE(asked.size(), 3u);
        EXPECT_EQ(kList + "0", asked[0]);
        EXPECT_EQ("PUT /Navigation/Poi/3/Remove", asked[1]);
        EXPECT_EQ(0u, asked[2].find(c.firstLine)) << asked[2];
        ++removed;
    }
}

}  // namespace
}  // namespace KDX
