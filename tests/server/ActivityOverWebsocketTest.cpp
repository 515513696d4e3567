// A watch's time-zone offset and activity trend read by a client over the WebSocket front end
// of the assembled server, the watch being the device simulator at the far end of a TCP route.
// The simulator keeps its settings and trend in a folder the tests fill (tests/sim/SimActivity.h).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "core/common/Json.h"
#include "lattice/glue/Lattice.h"
#include "server/WatchOverWebsocket.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

namespace KDX {
namespace {

namespace fs = boost::filesystem;
using ltjson::Json;
using testsupport::waitFor;
using testsupport::WsTestClient;

constexpr long long kSeptember2020 = 1600000000;  // 2020-09-13T12:26:40Z
// 2020-01-14T11:06:40Z, in winter time, so a zone with summer time gives another offset than in
// September.
constexpr long long kJanuary2020 = 1579000000;

// Each test writes the simulator's files, asks through the client, and compares both the answer
// and the requests the watch logged; the log is what tells a cached value from one read again.
class ActivityOverWebsocket : public test::WatchOverWebsocket {
protected:
    // The order matters: the settings folder exists before the simulator starts, the server runs
    // before a route can be added to its node, and the client connects only once the route is
    // established.
    void SetUp() override {
        makeFolders("kdx-activity-");
        useSettings(
            "<threadPoolSize>2</threadPoolSize><latticeSerial>ACKDX0001</latticeSerial>"
            "<deviceDiscoveryEnabled>false</deviceDiscoveryEnabled>");
        // The process id keeps the serials of test runs going on side by side apart.
        serial = "ACSIM" + std::to_string(getpid() % 100000);
        folder = dir / "sim" / "activity";
        fs::create_directories(folder);
        // A fatal assertion inside a helper returns from that helper alone; the wrapper makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(startSimulator());
        ASSERT_NO_FATAL_FAILURE(startServer());
        node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
        ASSERT_NE(node, nullptr);
        std::map<std::string, Json> options;
        ASSERT_TRUE(node->addRoute(serial, LT::ConnectionType::Tcp, simAddress(), options));
        // A successful addRoute does not yet mean that the watch can be reached, hence the wait.
        ASSERT_TRUE(waitFor([&] { return lattice::test::routeEstablished(serial); }));
        client = std::make_unique<WsTestClient>(port);
        ASSERT_TRUE(client->waitOpen());
    }

    // This server runs on the plain front end, which stops before the route goes.
    void TearDown() override {
        client.reset();
        stopServer();
        WatchOverWebsocket::TearDown();
    }

    // Replaces the whole file. A setting never written counts as one the watch cannot supply, as
    // the 404 test relies on.
    void write(const std::string& name, const std::string& text) {
        std::ofstream((folder / name).string(), std::ios::trunc) << text;
    }
    void remove(const std::string& name) { fs::remove(folder / name); }

    // The simulator's request log, emptied.
    std::vector<std::string> takeRequests() {
        // A missing log reads as no lines, and removing a file that is not there does not throw,
        // so the result is simply empty when the watch was asked nothing.
        std::ifstream in((folder / "requests").string());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(folder / "requests");
        return lines;
    }

    Json get(const std::string& uri, const Json& body = Json("")) {
        return client->request(++requestId, "GET", uri, body);
    }
    // The timestamp is in seconds and chooses the moment for which the offset, in minutes, is
    // wanted.
    Json offsetAt(long long timestamp) {
        return get("kelvor://KDX/TimeZone/" + serial, Json::object{{"Timestamp", timestamp}});
    }
    std::string entriesUri() const { return "kelvor://KDX/Activity/" + serial + "/entries"; }

    fs::path folder;
};

TEST_F(ActivityOverWebsocket, TheZoneTheWatchSyncsGivesItsOffsetAndIsCached) {
    write("AutomaticTimeZoneSync", "1");
    write("TimeZoneInfo", "Europe/Helsinki");
    // A decoy: with the sync flag on, the zone decides, and the log below shows that this offset
    // is not even requested.
    write("Offset", "45");
    Json answer = offsetAt(kSeptember2020);
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(Json(Json::object{{"Offset", 180}}), answer["Body"]) << answer.dump();
    EXPECT_EQ((std::vector<std::string>{"GET /Settings/General/AutomaticTimeZoneSync",
                                        "GET /Settings/General/TimeZoneInfo"}),
              takeRequests());

    // Helsinki is at UTC+3 in summer and UTC+2 in winter, so 180 becomes 120. As the watch is not
    // asked again, what is cached must be the zone and not the offset computed first.
    answer = offsetAt(kJanuary2020);
    EXPECT_EQ(Json(Json::object{{"Offset", 120}}), answer["Body"]) << answer.dump();
    EXPECT_TRUE(takeRequests().empty());
}

TEST_F(ActivityOverWebsocket, WithoutBodyTheWatchClockIsRead) {
    write("AutomaticTimeZoneSync", "1");
    write("TimeZoneInfo", "Europe/Helsinki");
    // Sets the watch's own clock through the middleware, so the expected offset does not depend on
    // the date of the test run.
    const Json put = client->request(++requestId, "PUT",
                                     "kelvor://KDX/Lattice/net/" + serial + "/Dev/Time",
                                     Json::object{{"value", kSeptember2020}});
    ASSERT_EQ(200, put["Status"].int_value()) << put.dump();
    // Summer time in the clock's September, whatever the month here.
    const Json answer = get("kelvor://KDX/TimeZone/" + serial);
    EXPECT_EQ(200, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(Json(Json::object{{"Offset", 180}}), answer["Body"]) << answer.dump();
}

TEST_F(ActivityOverWebsocket, AFixedOffsetWhenSyncIsOffAndNoSourceAnswers404) {
    write("AutomaticTimeZoneSync", "0");
    Json answer = offsetAt(kSeptember2020);
    EXPECT_EQ(404, answer["Status"].int_value()) << answer.dump();
    EXPECT_EQ(Json(""), answer["Body"]) << answer.dump();
    EXPECT_EQ(3u, takeRequests().size());  // the sync flag, the offset, the zone id

    // The 404 before must not stick: once the watch has an offset, the next request finds it.
    // Unlike a zone, it is the same 330 minutes in January and September.
    write("Offset", "330");
    answer = offsetAt(kJanuary2020);
    EXPECT_EQ(Json(Json::object{{"Offset", 330}}), answer["Body"]) << answer.dump();
    answer = offsetAt(kSeptember2020);
    EXPECT_EQ(Json(Json::object{{"Offset", 330}}), answer["Body"]) << answer.dump();
}

TEST_F(ActivityOverWebsocket, TheTrendIsReadPageByPageWithTheWatchsLocalTime) {
    write("AutomaticTimeZoneSync", "0");
    write("Offset", "180");
    // Each line scripts one answer: a status and its entries. 202 announces a further page and 200
    // ends the trend. The watch counts in milliseconds, the client gets seconds.
    write("trend",
          "202 timestamp=1600000000000,steps=10,energy=5 "
          "timestamp=1600000060000,steps=11,energy=6,spo2=97\n"
          "200 timestamp=1600000120000,steps=12,energy=7,hr=300,hrMin=50,hrMax=170,altitude=-3\n");
    const Json answer = get(entriesUri());
    ASSERT_EQ(200, answer["Status"].int_value()) << answer.dump();
    const Json& entries = answer["Body"];
    ASSERT_EQ(3u, entries.array_items().size()) << answer.dump();
    // 12:26:40 UTC plus 180 minutes is 15:26:40+03:00. Comparing the whole object also shows that
    // readings the watch left out, such as SpO2, are absent and not zero.
    EXPECT_EQ(Json(Json::object{{"Timestamp", kSeptember2020},
                                {"Steps", 10},
                                {"Energy", 5},
                                {"TimeISO8601", "2020-09-13T15:26:40+03:00"}}),
              entries[0]);
    EXPECT_EQ(97, entries[1]["SpO2"].int_value());
    // The hr of 300 comes back as 44, its low eight bits (300 - 256), while hrMin and hrMax fit
    // and stay as they are.
    EXPECT_EQ(Json(Json::object{{"Timestamp", kSeptember2020 + 120},
                                {"Steps", 12},
                                {"Energy", 7},
                                {"TimeISO8601", "2020-09-13T15:28:40+03:00"},
                                {"HR", 44},
                                {"HRMin", 50},
                                {"HRMax", 170},
                                {"Altitude", -3}}),
              entries[2]);
    // Two pages, the second from the first one's last entry; the offset from the watch once
    // for all three entries.
    EXPECT_EQ((std::vector<std::string>{"GET /Activity/TrendData timestamp=0",
                                        "GET /Settings/General/AutomaticTimeZoneSync",
                                        "GET /Settings/User/Time/LocalTime/Offset",
                                        "GET /Activity/TrendData timestamp=1600000060000"}),
              takeRequests());
}

// Scripts a trend per case and checks status, entries and the start of each page request. A 416
// restarts the reading from 0 once; a second one ends it and becomes the answer.
TEST_F(ActivityOverWebsocket, NewerThanRestartsAndFaultyTrends) {
    write("AutomaticTimeZoneSync", "0");
    write("Offset", "0");
    struct Case {
        const char* name;
        const char* body;
        const char* trend;
        int status;
        const char* reason;
        // Expected Timestamp values in seconds. In the first case 1000998 and 1000999 ms both fall
        // in second 1000, and one entry is listed.
        std::vector<long long> listed;
        // Expected page starts in milliseconds: a NewerThan of 1000 asks from 1000000.
        std::vector<std::string> starts;
    };
    // After a restart the entries read earlier are dropped: the second case lists 1 and 2, not 1
    // twice. A page whose last entry equals its own start would be requested forever, so it ends
    // in a 500. An entry lacking energy does not count, which leaves that page empty and is an
    // error, whereas a trend with no entries at all gives 204.
    const Case cases[] = {
        {"416 from NewerThan", R"({"NewerThan":1000})",
         "416\n200 timestamp=1000998,steps=1,energy=1 timestamp=1000999,steps=1,energy=1\n", 200,
         "", {1000}, {"timestamp=1000000", "timestamp=0"}},
        {"416 after a 202 page",  "",
         "202 timestamp=1000,steps=1,energy=1\n416\n"
         "200 timestamp=1000,steps=1,energy=1 timestamp=2000,steps=1,energy=1\n",
         200, "", {1, 2}, {"timestamp=0", "timestamp=1000", "timestamp=0"}},
        {"a second restart", "",
         "202 timestamp=1000,steps=1,energy=1\n416\n202 timestamp=1000,steps=1,energy=1\n416\n",
         416, "", {}, {"timestamp=0", "timestamp=1000", "timestamp=0", "timestamp=1000"}},
        {"not advancing", "",
         "202 timestamp=1000,steps=1,energy=1\n202 timestamp=1000,steps=1,energy=1\n", 500,
         "TrendData did not advance", {}, {"timestamp=0", "timestamp=1000"}},
        {"an entry without energy", "", "202 timestamp=1000,steps=5\n", 500,
         "Empty array was returned", {}, {"timestamp=0"}},
        {"empty trend", "", "200\n", 204, "", {}, {"timestamp=0"}},
    };
    for (const Case& c : cases) {
        write("trend", c.trend);
        takeRequests();
        std::string error;
        const Json answer = get(entriesUri(), *c.body ? Json::parse(c.body, error) : Json(""));
        EXPECT_EQ(c.status, answer["Status"].int_value()) << c.name << answer.dump();
        // An empty reason means the case leaves the text unchecked, not that it must be empty.
        if (*c.reason) {
            EXPECT_EQ(c.reason, answer["Reason"].string_value()) << c.name;
        }
        // An error answer has no array as its body, so it yields an empty list here, matching the
        // empty expectation.
        std::vector<long long> listed;
        for (const Json& entry : answer["Body"].array_items()) {
            listed.push_back(entry["Timestamp"].int_value());
        }
        EXPECT_EQ(c.listed, listed) << c.name << answer.dump();
        std::vector<std::string> starts;
        for (const std::string& line : takeRequests()) {
            // Requests for the time offset are left out of the comparison. The prefix is 24
            // characters long, so what remains is the query, such as "timestamp=0".
            if (line.rfind("GET /Activity/TrendData ", 0) == 0) starts.push_back(line.substr(24));
        }
        EXPECT_EQ(c.starts, starts) << c.name;
    }

    // A path other than entries is refused with 400.
    const Json path = get("kelvor://KDX/Activity/" + serial + "/logs");
    EXPECT_EQ(400, path["Status"].int_value()) << path.dump();
    EXPECT_EQ("invalid path - unknown resource", path["Reason"].string_value()) << path.dump();
}

}  // namespace
}  // namespace KDX
