// The routes node in-process: its path checks, the checks and completions of a route body
// before anything reaches the watch, and the hand-over of legacy devices' requests.
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/PathParseUtil.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "resources/data/ConnectedDataServer.h"
#include "resources/data/Routes.h"
#include "resources/devices/ConnectedDevices.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

using namespace KDX;
using ltjson::Json;
namespace fs = boost::filesystem;

namespace {

using Answer = test::ConnectedAnswer;

// A parse error is recorded as a non-fatal failure together with the text, and the test goes on
// with whatever value the parser returned.
Json parse(const std::string& text) {
    std::string error;
    auto json = Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

// The same document with every object's members sorted by key, to compare maps.
Json sorted(const Json& value) {
    // Arrays keep their element order, since the order of route points is part of what is
    // compared; just the objects inside them are sorted.
    if (value.type() == Json::ARRAY) {
        Json::array items;
        for (const Json& item : value.array_items()) items.push_back(sorted(item));
        return items;
    }
    // Numbers, strings, booleans and null end the recursion.
    if (value.type() != Json::OBJECT) return value;
    Json::object members;
    for (const auto& member : value.object_items()) {
        members.emplace_back(member.first, sorted(member.second));
    }
    // Sorting by key settles the order as long as keys are unique; std::sort promises no order
    // between two members with the same key.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return members;
}

// The legacy routes node: answers with the URI and body it was given.
class LegacyRoutes : public LegacySupport {
public:
    // The name and the device list are what LegacySupport needs; the list is held weakly, so this
    // node does not keep it alive.
    explicit LegacyRoutes(std::weak_ptr<ConnectedDevices> devices)
        : LegacySupport("Routes", nullptr, std::move(devices)) {}

protected:
    using LegacySupport::get;
    using LegacySupport::post;
    using LegacySupport::put;
    // ACCEPTED is a status no other expectation in these tests uses, so seeing it shows that the
    // request got as far as this node. The body is dumped to text here and parsed again on the
    // test's side.
    Response answer(const char* method, const Header& header, const Json& body) {
        return Response(
            ACCEPTED,
            Json(Json::object{{"Method", method}, {"Uri", header.mUri}, {"Body", body}}).dump(), {},
            {});
    }
    // An override hides the base class's other overloads of the same name, which is why the using
    // declarations above bring them back for get, put and post.
    Response get(const Header& header, const Json& body) override {
        return answer("GET", header, body);
    }
    Response put(const Header& header, const Json& body) override {
        return answer("PUT", header, body);
    }
    Response post(const Header& header, const Json& body) override {
        return answer("POST", header, body);
    }
};

class RoutesServer : public test::ConnectedDataServer {
public:
    using ConnectedDataServer::ConnectedDataServer;

protected:
    // The node shares `connected` with LegacyRoutes, so a device posted to ConnectedDevices is
    // known to both. The empty weak pointer locks to null.
    void addNodes(const std::shared_ptr<Node>& root) override {
        // No middleware: whatever would reach a watch answers 500.
        root->createChild(
            std::make_shared<Routes>(this, connected, std::weak_ptr<LT::LatticeBase>(), nullptr));
    }
};

class RoutesTest : public test::ConnectedDataServerTest<RoutesServer> {
protected:
    // The order matters: `server` exists once startServer has run, the legacy node needs its
    // `connected`, and the devices are added by requests that need a running server. A fatal
    // failure inside a helper leaves just that helper, so ASSERT_NO_FATAL_FAILURE is there to end
    // SetUp as well.
    void SetUp() override {
        startServer("kdx-routes-", 4);
        ASSERT_NO_FATAL_FAILURE(addLegacyNode(std::make_shared<LegacyRoutes>(server->connected)));
        addDevice("LEG1", "Legacy");
        addDevice("USB1", "USB");
    }
    // The strings are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
    // "LEG1" and "Legacy" give
    // {"Serial":"LEG1","Connection":{"Type":"Legacy"},"DeviceInfo":{"Name":"D"}}. Apart from the
    // serial, the connection type is all that sets the two devices apart.
    void addDevice(const std::string& serial, const std::string& type) {
        const auto answer = request(POST, "kelvor://KDX/ConnectedDevices",
                                    R"({"Serial":")" + serial + R"(","Connection":{"Type":")" +
                                        type + R"("},"DeviceInfo":{"Name":"D"}})");
        // A failure here returns from addDevice alone, but as a fatal failure during SetUp it
        // still keeps the test body from running.
        ASSERT_EQ(CREATED, answer.status) << serial;
    }
};

// Passes the body checks: one point with its three required members, and no point count that could
// disagree. A PUT with it therefore fails either on its path or at the first device request.
const char* const kRoute =
    R"({"Header":{"Id":1},"Data":{"RoutePoints":[{"Latitude":1,"Longitude":2,"RelativeDistance":0}]}})";

}  // namespace

// Path checks come before the legacy check; what passes them for a watch without middleware
// ends at the first device request.
TEST_F(RoutesTest, PathsAndMethods) {
    struct Case {
        CallType method;
        const char* uri;
        const char* body;
        Status status;
        const char* reason;
    };
    // GET needs a serial and one more segment: none, one or three segments give 404, for LEG1 too,
    // which shows that the path is checked before the legacy test. PUT and POST need just the
    // serial. The two 500 texts name different steps, so they tell which device request each
    // method makes first.
    const Case cases[] = {
        {GET, "kelvor://KDX/Routes", "", NOT_FOUND, "invalid path parameters"},
        {GET, "kelvor://KDX/Routes/USB1", "", NOT_FOUND, "invalid path parameters"},
        {GET, "kelvor://KDX/Routes/USB1/2/extra", "", NOT_FOUND, "invalid path parameters"},
        {GET, "kelvor://KDX/Routes/LEG1", "", NOT_FOUND, "invalid path parameters"},
        {GET, "kelvor://KDX/Routes/USB1/..", "", BAD_REQUEST, "Invalid path"},
        {GET, "kelvor://KDX/Routes/USB1/2", "", INTERNAL_SERVER_ERROR,
         "Failed to get route filename"},
        {PUT, "kelvor://KDX/Routes", kRoute, NOT_FOUND, "invalid serial path parameter"},
        {PUT, "kelvor://KDX/Routes/USB1", kRoute, INTERNAL_SERVER_ERROR,
         "Failed to read descriptors"},
        {POST, "kelvor://KDX/Routes", "{}", NOT_FOUND, "invalid serial path parameter"},
        {POST, "kelvor://KDX/Routes/USB1", "{}", NOT_IMPLEMENTED, ""},
        {DEL, "kelvor://KDX/Routes/USB1/2", "", NOT_IMPLEMENTED,
         "del() implementation missing. Fix your code!"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after one has failed; the method and
    // URI in the message tell which one it was.
    for (const Case& c : cases) {
        const Answer answer = request(c.method, c.uri, c.body);
        EXPECT_EQ(c.status, answer.status) << c.method << " " << c.uri;
        EXPECT_EQ(c.reason, answer.reason) << c.method << " " << c.uri;
    }
}

// A legacy serial reaches LegacyDevice/Routes with the rewritten URI and the same body, for
// every method the node serves, even where the path would not do for a watch.
TEST_F(RoutesTest, ALegacySerialIsHandedOver) {
    struct Case {
        CallType method;
        const char* uri;
        const char* forwarded;
        const char* name;
    };
    // Just the host part changes, from KDX to LegacyDevice; the path behind it stays. POST goes
    // through with two segments after the serial, while a GET without an id is refused even for
    // LEG1, as PathsAndMethods shows.
    const Case cases[] = {
        {GET, "kelvor://KDX/Routes/LEG1/3", "kelvor://LegacyDevice/Routes/LEG1/3", "GET"},
        {PUT, "kelvor://KDX/Routes/LEG1", "kelvor://LegacyDevice/Routes/LEG1", "PUT"},
        {POST, "kelvor://KDX/Routes/LEG1/x/y", "kelvor://LegacyDevice/Routes/LEG1/x/y", "POST"},
    };
    for (const Case& c : cases) {
        // This body has no Data, which a PUT to USB1 would be refused for, so its arrival shows
        // that the hand-over comes before the body checks.
        const Answer answer = request(c.method, c.uri, R"({"Header":{"a":1}})");
        // The comparisons below read members that LegacyRoutes writes, so they mean nothing for an
        // answer from elsewhere. ASSERT ends the whole test, later cases included.
        ASSERT_EQ(ACCEPTED, answer.status) << c.uri;
        EXPECT_EQ(c.name, answer.body["Method"].string_value());
        EXPECT_EQ(c.forwarded, answer.body["Uri"].string_value());
        // Each object here has a single member, so the comparison needs no sorted().
        EXPECT_EQ(parse(R"({"Header":{"a":1}})"), answer.body["Body"]);
    }
}

// The route body's checks, in the order they are made, each with the first text it gives.
TEST_F(RoutesTest, RouteBodiesThatNeverReachTheWatch) {
    // Makes n points with all three required members, so that a case built on it can fail on the
    // count alone.
    auto points = [](int n) {
        Json::array list;
        for (int i = 0; i < n; ++i) {
            list.push_back(
                Json::object{{"Latitude", i}, {"Longitude", i}, {"RelativeDistance", i}});
        }
        return Json(list);
    };
    const Json three = points(3);
    struct Case {
        const char* name;
        Json body;
        const char* reason;
    };
    // Required members come first, then the presence of points, the stated count, the limit of
    // 1000, and last the points one by one. A count is read in either spelling, and -3 does not
    // match three points. Within a point Latitude is looked for first, then Longitude, then
    // RelativeDistance. A null Latitude counts as present, so the last case gets as far as
    // RelativeDistance, and a missing Altitude is no error.
    const Case cases[] = {
        {"no header", Json::object{{"Data", Json::object{{"RoutePoints", three}}}},
         "Mandatory field missing or null"},
        {"null data", Json::object{{"Header", Json::object{}}, {"Data", nullptr}},
         "Mandatory field missing or null"},
        {"not an object at all", Json("route"), "Mandatory field missing or null"},
        {"no points", Json::object{{"Header", Json::object{}}, {"Data", Json::object{}}},
         "No points"},
        {"data not an object", Json::object{{"Header", Json::object{}}, {"Data", 5}}, "No points"},
        {"empty points",
         Json::object{{"Header", Json::object{}},
                      {"Data", Json::object{{"RoutePoints", Json::array{}}}}},
         "No points"},
        {"count differs",
         Json::object{{"Header", Json::object{{"RoutePointCount", 4}}},
                      {"Data", Json::object{{"RoutePoints", three}}}},
         "Mismatching point count"},
        {"negative count",
         Json::object{{"Header", Json::object{{"routePointCount", -3}}},
                      {"Data", Json::object{{"RoutePoints", three}}}},
         "Mismatching point count"},
        {"1001 points",
         Json::object{{"Header", Json::object{}},
                      {"Data", Json::object{{"RoutePoints", points(1001)}}}},
         "Too many points"},
        {"missing longitude after a point without altitude",
         Json::object{
             {"Header", Json::object{}},
             {"Data",
              Json::object{
                  {"RoutePoints",
                   Json::array{
                       Json::object{{"Latitude", 1}, {"Longitude", 1}, {"RelativeDistance", 1}},
                       Json::object{{"Latitude", 1}, {"RelativeDistance", 1}}}}}}},
         "Missing Longitude"},
        {"a point that is no object",
         Json::object{{"Header", Json::object{}},
                      {"Data", Json::object{{"RoutePoints", Json::array{7}}}}},
         "Missing Latitude"},
        {"missing relative distance",
         Json::object{
             {"Header", Json::object{}},
             {"Data", Json::object{{"RoutePoints", Json::array{Json::object{{"Latitude", nullptr},
                                                                            {"Longitude", 1}}}}}}},
         "Missing RelativeDistance"},
    };
    for (const Case& c : cases) {
        // USB1 has no middleware behind it, so a body that slipped through would answer 500; a 400
        // shows that it was stopped before any device request.
        const Answer answer = request(PUT, "kelvor://KDX/Routes/USB1", c.body.dump());
        EXPECT_EQ(BAD_REQUEST, answer.status) << c.name;
        EXPECT_EQ(c.reason, answer.reason) << c.name;
    }
}

// What the watch is sent: header keys in lower camel case (the upper form wins), the point
// count filled in where it is missing or not a number, absent point members as null.
TEST(RoutesCompletion, HeaderAndPointsAreCompleted) {
    // "Id" and "id" clash on purpose: 7 must win over 3. The count is the string "2", which must
    // come out as the number 2, taken from the two points below. "colour" is an unknown key and
    // must survive unchanged.
    Json::map header = {{"Id", 7},
                        {"id", 3},
                        {"Name", "Lake"},
                        {"ActivityId", 2},
                        {"Distance", 1200},
                        {"LastModifiedDate", 99},
                        {"RoutePointCount", "2"},
                        {"colour", "red"}};
    // The first point lacks Altitude and Type, the second Altitude, Name and Type; these are to be
    // added as null. The null Latitude, "Extra" and the unrelated "Points" must stay as they are.
    Json::map data = {{"RoutePoints", Json::array{Json::object{{"Latitude", nullptr},
                                                               {"Longitude", 1},
                                                               {"RelativeDistance", 0},
                                                               {"Name", "start"}},
                                                  Json::object{{"Latitude", 2},
                                                               {"Longitude", 3},
                                                               {"RelativeDistance", 10},
                                                               {"Extra", true}}}},
                      {"Points", 5}};
    // The three calls change the maps in place, each working on what the one before left. They are
    // asserted because the comparisons below hold only after all three have succeeded.
    ASSERT_EQ(OK, Routes::validateHeader(header).status());
    ASSERT_EQ(OK, Routes::validatePointsCount(header, data).status());
    ASSERT_EQ(OK, Routes::checkRoutePoints(data).status());
    EXPECT_EQ(sorted(parse(R"({"id":7,"name":"Lake","activityId":2,"distance":1200,)"
                           R"("lastModifiedDate":99,"routePointCount":2,"colour":"red"})")),
              sorted(Json(header)));
    EXPECT_EQ(sorted(parse(R"({"RoutePoints":[)"
                           R"({"Latitude":null,"Longitude":1,"RelativeDistance":0,"Name":"start",)"
                           R"("Altitude":null,"Type":null},)"
                           R"({"Latitude":2,"Longitude":3,"RelativeDistance":10,"Extra":true,)"
                           R"("Altitude":null,"Name":null,"Type":null}],"Points":5})")),
              sorted(Json(data)));

    // 1000 points pass; a count given as a number that matches is kept.
    Json::map big = {{"RoutePoints", Json::array(1000, Json::object{})}};
    // The points in `big` are empty objects, which checkRoutePoints would refuse;
    // validatePointsCount looks at how many there are and not at what they hold. 1000 is the
    // largest number allowed, as the case with 1001 points shows.
    Json::map counted = {{"routePointCount", 1000}};
    EXPECT_EQ(OK, Routes::validatePointsCount(counted, big).status());
    EXPECT_EQ(Json(1000), counted["routePointCount"]);
}
