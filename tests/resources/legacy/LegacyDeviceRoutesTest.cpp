/*
 * Exercises the routes node through its get, put and post handlers, and through its ID listing and
 * deletion, against a fake device service that holds the watch's route list. Requests are built as
 * client JSON with a header and points. The tests then look at the answer's status and error text,
 * at the list the fake holds, and at its counters of route reads, route writes and checksum reads.
 * Those counters show whether an answer came from the node's cache or from the watch. They keep
 * running through a test, so a test that needs a difference takes a baseline first.
 */
#include "resources/legacy/LegacyDeviceRoutes.h"

#include "NodeCalls.h"
#include "RoutesFakes.h"
#include "core/kdx/ServerNode.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace Vellum {
namespace {

using legacytest::FakeRoutesService;
using legacytest::parse;
using Object = ltjson::Json::object;
using Array = ltjson::Json::array;

const char* const kSerial = "S1";

// Latitude rises by 0.00001 degrees a point and RelativeDistance equals the index, so points(3)
// gives latitudes 60.0, 60.00001 and 60.00002 with distances 0, 1 and 2. A count of 0 gives an
// empty array.
Array points(std::size_t count) {
    Array list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(Object{{"Latitude", 60.0 + i * 1e-5},
                              {"Longitude", 24.0},
                              {"RelativeDistance", static_cast<int>(i)}});
    }
    return list;
}

// A client route with upper-camel-case keys.
ltjson::Json route(unsigned id, const std::string& name, std::size_t pointCount = 2) {
    // The header carries no RoutePointCount, so the node has to count the points itself; tests
    // that need a count in the request write their JSON by hand.
    return Object{{"Header", Object{{"Id", id},
                                    {"Name", name},
                                    {"ActivityId", 3},
                                    {"Distance", 1200},
                                    {"LastModifiedDate", 1600000000}}},
                  {"Data", Object{{"RoutePoints", points(pointCount)}}}};
}

// Keeps the order of the list and its duplicates, so that tests can check positions as well as
// content.
std::vector<std::string> names(const ltjson::Json& routes) {
    std::vector<std::string> found;
    for (const auto& stored : routes.array_items()) found.push_back(stored["Name"].string_value());
    return found;
}

// Googletest builds a new fixture for each test, so the stored list, the cache and the counters
// start afresh and no test depends on another.
class LegacyDeviceRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        mParent = std::make_shared<KDX::ServerNode<KDX::JsonBody>>("LegacyDevice", nullptr);
        mRoutes = std::make_shared<LegacyDeviceRoutes>(nullptr, mService);
        mParent->createChild(mRoutes);
    }

    // Calls the handler directly, with no server in between. The path is what follows Routes/: a
    // serial for PUT and POST, a serial and a route ID such as S1/7 for GET. Any type other than
    // POST and PUT ends in get.
    KDX::Response call(KDX::CallType type, const std::string& path, const ltjson::Json& body) {
        KDX::Header header;
        header.mUri = "kelvor://LegacyDevice/Routes/" + path;
        switch (type) {
            case KDX::POST:
                return mRoutes->post(header, body);
            case KDX::PUT:
                return mRoutes->put(header, body);
            default:
                return mRoutes->get(header, body);
        }
    }
    KDX::Response put(const ltjson::Json& body) { return call(KDX::PUT, kSerial, body); }
    KDX::Response post(const ltjson::Json& body) { return call(KDX::POST, kSerial, body); }

    // Compares the whole error text, so a changed wording fails the tests too. A status mismatch
    // also prints the text, which tells which check answered.
    void expectRefused(const KDX::Response& answer, KDX::Status status, const std::string& text) {
        EXPECT_EQ(answer.status(), status) << answer.errorText();
        EXPECT_EQ(answer.errorText(), text);
    }

    // Initialised before SetUp runs, which hands it to the node. The node does not keep the
    // service alive: once this pointer is reset, requests answer that there is no service.
    std::shared_ptr<FakeRoutesService> mService = std::make_shared<FakeRoutesService>(kSerial);
    std::shared_ptr<KDX::ServerNode<KDX::JsonBody>> mParent;
    std::shared_ptr<LegacyDeviceRoutes> mRoutes;
};

TEST_F(LegacyDeviceRoutesTest, BadRoutesAreRefusedWithTheirTextAndNothingIsWritten) {
    // The stored Home gives the duplicate-name case something to clash with. The write count is
    // taken after this post, so it covers only the refused requests.
    ASSERT_EQ(post(Array{route(1, "Home")}).status(), KDX::OK);
    const unsigned writes = mService->mRouteWrites;
    struct Case {
        const char* body;
        const char* text;
    };
    // Up to the duplicate name, each body gets one step further than the one before and stops at
    // the next check. Data is empty in the header cases, so they also show that the header is
    // judged before the points. The long name has 16 bytes, one over the limit, and the Home case
    // uses the new ID 2 because an update of route 1 would skip the name check.
    const Case cases[] = {
        {R"({"Data":{}})", "Route Header missing"},
        {R"({"Header":{"Id":2}})", "Route Data missing"},
        {R"({"Header":{"Id":"2"},"Data":{}})", "Invalid route ID"},
        {R"({"Header":{"Id":2,"Name":5},"Data":{}})", "Invalid route name"},
        {R"({"Header":{"Id":2,"Name":"A"},"Data":{}})", "Invalid route activity ID"},
        {R"({"Header":{"Id":2,"Name":"A","ActivityId":1},"Data":{}})", "Invalid route distance"},
        {R"({"Header":{"Id":2,"Name":"A","ActivityId":1,"Distance":1},"Data":{}})",
         "Invalid route last modified"},
        {R"({"Header":{"Id":2,"Name":"0123456789abcdef","ActivityId":1,"Distance":1,
             "LastModifiedDate":1},"Data":{}})",
         "Route name too long (max 15 bytes)"},
        {R"({"Header":{"Id":2,"Name":"Home","ActivityId":1,"Distance":1,"LastModifiedDate":1},
             "Data":{}})",
         "Route name (\"Home\") already exists"},
        {R"({"Header":{"Id":2,"Name":"A","ActivityId":1,"Distance":1,"LastModifiedDate":1},
             "Data":{"RoutePoints":{}}})",
         "No points"},
        {R"({"Header":{"Id":2,"Name":"A","ActivityId":1,"Distance":1,"LastModifiedDate":1,
             "RoutePointCount":2},"Data":{"RoutePoints":[{"Latitude":1,"Longitude":2,
             "RelativeDistance":0}]}})",
         "Mismatching point count"},
        {R"({"Header":{"Id":2,"Name":"A","ActivityId":1,"Distance":1,"LastModifiedDate":1},
             "Data":{"routePoints":[{"Latitude":1,"Longitude":2,"RelativeDistance":0},
             {"Longitude":2,"RelativeDistance":0}]}})",
         "Missing Latitude"},
        {R"({"Header":{"Id":2,"Name":"A","ActivityId":1,"Distance":1,"LastModifiedDate":1},
             "Data":{"RoutePoints":[{"latitude":1,"RelativeDistance":0}]}})",
         "Missing Longitude"},
        {R"({"Header":{"Id":2,"Name":"A","ActivityId":1,"Distance":1,"LastModifiedDate":1},
             "Data":{"RoutePoints":[{"latitude":1,"longitude":2,"relativeDistance":"0"}]}})",
         "Missing RelativeDistance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        expectRefused(put(parse(c.body)), KDX::BAD_REQUEST, c.text);
    }
    expectRefused(put(ltjson::Json()), KDX::BAD_REQUEST, "No valid contract");
    // PUT takes a single route or an array, but POST replaces the whole list and refuses a route
    // that is not wrapped in an array.
    expectRefused(post(route(2, "A")), KDX::BAD_REQUEST, "Invalid route data");
    EXPECT_EQ(mService->mRouteWrites, writes);
    EXPECT_EQ(names(mService->routes()), std::vector<std::string>{"Home"});
}

TEST_F(LegacyDeviceRoutesTest, PutAddsAndAnUpdateMovesToTheEndWithItsNameUnchecked) {
    ASSERT_EQ(post(Array{route(1, "Home"), route(2, "Work"), route(3, "Lake")}).status(), KDX::OK);
    // Route 1 takes the name of route 2: an update skips the name check.
    ASSERT_EQ(put(route(1, "Work", 3)).status(), KDX::OK);
    ASSERT_EQ(put(Array{route(4, "Hill")}).status(), KDX::OK);
    const ltjson::Json stored = mService->routes();
    // The update takes route 1 out of Home, Work, Lake and appends its new form, giving Work (2),
    // Lake (3), Work (1); Hill (4) then follows. Index 2 below is therefore route 1.
    EXPECT_EQ(names(stored), (std::vector<std::string>{"Work", "Lake", "Work", "Hill"}));
    EXPECT_EQ(stored[2]["Id"].int_value(), 1);
    EXPECT_EQ(stored[2]["RoutePointCount"].int_value(), 3);
    EXPECT_EQ(stored[2]["RoutePoints"].array_items().size(), 3u);
    // Header and Data are merged into one flat object for storage, so the client's Data wrapper
    // must be gone.
    EXPECT_EQ(stored[2]["Data"].type(), ltjson::Json::NUL);

    // An empty array writes the unchanged list back.
    const unsigned writes = mService->mRouteWrites;
    ASSERT_EQ(put(Array{}).status(), KDX::OK);
    EXPECT_EQ(mService->mRouteWrites, writes + 1);
    EXPECT_EQ(mService->routes(), stored);
}

TEST_F(LegacyDeviceRoutesTest, LowerCamelCaseKeysWinAndAreStoredInUpperCamelCase) {
    // Id and id are both present with different values, so the stored 9 shows which spelling wins.
    // The other members check the renaming, and Extra, Other and Mine are unknown names at three
    // different levels.
    const ltjson::Json client =
        parse(R"({"Header":{"Id":1,"id":9,"name":"Ridge","activityId":4,"distance":10,
              "lastModifiedDate":5,"ascent":7,"routePointCount":"x","Extra":true},
              "Data":{"routePoints":[{"latitude":1.5,"longitude":2.5,"relativeDistance":0,
              "altitude":100,"type":2,"Mine":1}],"Other":1}})");
    ASSERT_EQ(put(client).status(), KDX::OK);
    const ltjson::Json stored = mService->routes()[0];
    EXPECT_EQ(stored["Id"].int_value(), 9);
    EXPECT_EQ(stored["Name"].string_value(), "Ridge");
    EXPECT_EQ(stored["Ascent"].int_value(), 7);
    // A count that is no number is passed over and the number of points, here 1, is stored. A
    // numeric count that disagrees with the points is refused instead.
    EXPECT_EQ(stored["RoutePointCount"].int_value(), 1);
    EXPECT_TRUE(stored["Extra"].bool_value());
    // Unknown members survive in the header and in a point, but those beside routePoints in Data
    // are dropped.
    EXPECT_EQ(stored["Other"].type(), ltjson::Json::NUL);
    EXPECT_EQ(stored["RoutePoints"][0]["Altitude"].int_value(), 100);
    EXPECT_EQ(stored["RoutePoints"][0]["Type"].int_value(), 2);
    EXPECT_EQ(stored["RoutePoints"][0]["Mine"].int_value(), 1);
    EXPECT_EQ(stored["RoutePoints"][0]["latitude"].type(), ltjson::Json::NUL);
}

TEST_F(LegacyDeviceRoutesTest, PostReplacesTheListAndAnEmptyArrayClearsIt) {
    ASSERT_EQ(post(Array{route(1, "Home"), route(2, "Work")}).status(), KDX::OK);
    ASSERT_EQ(post(Array{route(7, "Lake")}).status(), KDX::OK);
    EXPECT_EQ(names(mService->routes()), std::vector<std::string>{"Lake"});
    ASSERT_EQ(post(Array{}).status(), KDX::OK);
    EXPECT_EQ(mService->routes(), ltjson::Json(Array{}));
}

TEST_F(LegacyDeviceRoutesTest, ARepeatedNewIdReplacesOnPutAndIsRefusedOnPost) {
    // Neither entry is on the watch yet, so the clash is within the request itself. POST refuses
    // the request as a whole and writes nothing, while PUT treats the second entry as an update of
    // the first and keeps one route.
    const Array twice{route(5, "First"), route(5, "Second")};
    expectRefused(post(twice), KDX::BAD_REQUEST, "Route ID 5 already exists");
    EXPECT_EQ(mService->mRouteWrites, 0u);
    ASSERT_EQ(put(twice).status(), KDX::OK);
    EXPECT_EQ(names(mService->routes()), std::vector<std::string>{"Second"});
}

TEST_F(LegacyDeviceRoutesTest, RouteAndPointLimitsHoldAtTheirEdges) {
    Array fifty;
    // One point each keeps the sum at 50, far below the total limit, so only the number of routes
    // can cause a refusal.
    for (unsigned id = 1; id <= 50; ++id) fifty.push_back(route(id, "R" + std::to_string(id), 1));
    ASSERT_EQ(post(fifty).status(), KDX::OK);
    expectRefused(put(route(51, "R51", 1)), KDX::BAD_REQUEST,
                  "Max number (50) of routes already exists");
    Array fiftyOne = fifty;
    fiftyOne.push_back(route(51, "R51", 1));
    const unsigned writes = mService->mRouteWrites;
    expectRefused(post(fiftyOne), KDX::BAD_REQUEST, "Max number (50) of routes already exists");
    EXPECT_EQ(mService->mRouteWrites, writes);
    // Replacing one of the fifty is no 51st.
    EXPECT_EQ(put(route(50, "R50", 2)).status(), KDX::OK);

    EXPECT_EQ(post(Array{route(1, "Max", 1000)}).status(), KDX::OK);
    expectRefused(post(Array{route(1, "Over", 1001)}), KDX::BAD_REQUEST,
                  "Route point count exceeds maximum (1000)");

    Array ten;
    // Ten routes of 1000 points reach the total of 10000 exactly. Replacing route 10 makes 10000 -
    // 1000 + 1000 and passes, while a new route of one point makes 10001 and is refused.
    for (unsigned id = 1; id <= 10; ++id) ten.push_back(route(id, "T" + std::to_string(id), 1000));
    ASSERT_EQ(post(ten).status(), KDX::OK);
    // The replaced route's own old points do not count.
    EXPECT_EQ(put(route(10, "T10", 1000)).status(), KDX::OK);
    expectRefused(put(route(11, "T11", 1)), KDX::BAD_REQUEST,
                  "Total number of route points exceeds maximum (10000)");
}

TEST_F(LegacyDeviceRoutesTest, NamesCountBytesAfterTheWatchsEncoding) {
    // 15 letters outside ASCII: 30 bytes of UTF-8, 15 of ISO-8859-1.
    std::string wide;
    for (int i = 0; i < 15; ++i) wide += "\xc3\xa4";
    // Fifteen ASCII characters are 15 bytes in either encoding, the longest name allowed.
    EXPECT_EQ(put(route(1, "012345678901234")).status(), KDX::OK);
    expectRefused(put(route(2, wide)), KDX::BAD_REQUEST, "Route name too long (max 15 bytes)");
    mService->mWatch->mUtf8 = false;
    EXPECT_EQ(put(route(2, wide)).status(), KDX::OK);
    // The name is compared in the watch's encoding, and so quoted.
    expectRefused(put(route(3, wide)), KDX::BAD_REQUEST,
                  "Route name (\"" + std::string(15, '\xe4') + "\") already exists");
    // Only the checks use ISO-8859-1; the stored name is still the client's 30 bytes of UTF-8.
    // Index 1 is route 2, appended after route 1.
    EXPECT_EQ(mService->routes()[1]["Name"].string_value(), wide);
}

TEST_F(LegacyDeviceRoutesTest, GetAnswersARoutesPointsFromTheCacheWhileTheAreasAreUnchanged) {
    ASSERT_EQ(post(Array{route(7, "Home", 3), route(8, "Work")}).status(), KDX::OK);
    // Taken after the post, which already fills the cache, so even the first GET must add no route
    // read.
    const unsigned reads = mService->mRouteReads;
    const unsigned sums = mService->mChecksumReads;
    const KDX::Response answer = call(KDX::GET, "S1/7", {});
    ASSERT_EQ(answer.status(), KDX::OK) << answer.errorText();
    const ltjson::Json body = parse(answer.message());
    EXPECT_EQ(body["RoutePoints"].array_items().size(), 3u);
    EXPECT_EQ(body.object_items().size(), 1u);
    EXPECT_EQ(mService->mRouteReads, reads);
    // An answer from the cache still costs two checksum reads, which is how a change on the watch
    // is noticed.
    EXPECT_EQ(mService->mChecksumReads, sums + 2);

    // Changed on the watch: its checksum differs, so the list is read again.
    mService->changeOnWatch(Array{});
    expectRefused(call(KDX::GET, "S1/7", {}), KDX::NOT_FOUND, "Requested route not available");
    EXPECT_EQ(mService->mRouteReads, reads + 1);
}

TEST_F(LegacyDeviceRoutesTest, AWatchWithoutAreasIsReadEveryTime) {
    mService->mBinaryArea = false;
    ASSERT_EQ(post(Array{route(7, "Home")}).status(), KDX::OK);
    ASSERT_EQ(call(KDX::GET, "S1/7", {}).status(), KDX::OK);
    ASSERT_EQ(call(KDX::GET, "S1/7", {}).status(), KDX::OK);
    // That is one read for each GET and none for the POST, which replaces the list without reading
    // it. With no areas to compare, checksums are not asked for.
    EXPECT_EQ(mService->mRouteReads, 2u);
    EXPECT_EQ(mService->mChecksumReads, 0u);
}

TEST_F(LegacyDeviceRoutesTest, AFailedWriteErasesTheCacheEntry) {
    ASSERT_EQ(post(Array{route(7, "Home")}).status(), KDX::OK);
    mService->mWriteResult = DEVICE_RESULT_DEVICE_LOST;
    expectRefused(put(route(8, "Work")), KDX::BAD_GATEWAY,
                  "Failed to put routes to device. Connection failure - device lost");
    mService->mWriteResult = DEVICE_RESULT_OK;
    // The baseline follows the refused put, so the extra read below belongs to the GET alone. The
    // watch itself has not changed; only the erased entry makes that read necessary.
    const unsigned reads = mService->mRouteReads;
    ASSERT_EQ(call(KDX::GET, "S1/7", {}).status(), KDX::OK);
    EXPECT_EQ(mService->mRouteReads, reads + 1);

    // A failed read answers with the device's result and keeps nothing either.
    mService->mReadResult = DEVICE_RESULT_ERROR_TIMEOUT;
    // The GET above filled the cache again. Without a change on the watch the next GET would be
    // answered from there and never meet the read error.
    mService->changeOnWatch(Array{});
    expectRefused(call(KDX::GET, "S1/7", {}), KDX::REQUEST_TIMEOUT,
                  "Failed to get routes from device. Connection failure - timeout");
}

TEST_F(LegacyDeviceRoutesTest, PathsAndDevicesThatServeNothing) {
    // GET needs a serial and a numeric route ID: one part too few, one too many and a word for the
    // number get the same answer.
    expectRefused(call(KDX::GET, "S1", {}), KDX::NOT_FOUND, "invalid path");
    expectRefused(call(KDX::GET, "S1/7/x", {}), KDX::NOT_FOUND, "invalid path");
    expectRefused(call(KDX::GET, "S1/seven", {}), KDX::NOT_FOUND, "invalid path");
    expectRefused(call(KDX::PUT, "", route(1, "A")), KDX::NOT_FOUND, "invalid path");
    expectRefused(call(KDX::PUT, "S2", route(1, "A")), KDX::NOT_FOUND, "Device not found");
    expectRefused(call(KDX::POST, "S2", Array{}), KDX::NOT_FOUND, "Device not found");
    expectRefused(call(KDX::GET, "S2/1", {}), KDX::NOT_FOUND, "Device not connected/found");

    // The fixture's pointer is the one the node depends on, so this takes the service away from a
    // node already in use. It must come last, as the earlier requests need the service.
    mService.reset();
    expectRefused(call(KDX::GET, "S1/1", {}), KDX::INTERNAL_SERVER_ERROR, "DeviceService not set");
    expectRefused(call(KDX::PUT, "S1", route(1, "A")), KDX::INTERNAL_SERVER_ERROR,
                  "No DeviceService");
}

TEST_F(LegacyDeviceRoutesTest, IdsAndDeletionForTheAccessPaths) {
    // The IDs are out of numeric order on purpose, to show that they are listed in stored order
    // and not sorted.
    ASSERT_EQ(post(Array{route(3, "A"), route(12, "B"), route(7, "C")}).status(), KDX::OK);
    std::vector<std::uint32_t> ids;
    ASSERT_EQ(mRoutes->getRouteIDs(kSerial, ids).status(), KDX::OK);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 12, 7}));
    ASSERT_EQ(mRoutes->delRoute(kSerial, 12).status(), KDX::OK);
    EXPECT_EQ(names(mService->routes()), (std::vector<std::string>{"A", "C"}));
    expectRefused(mRoutes->delRoute(kSerial, 12), KDX::NOT_FOUND, "Route doesn't exists");

    // Without areas the list is read from the watch and not from the cache, so the object put in
    // place of an array is seen and counts as invalid data.
    mService->mBinaryArea = false;
    mService->changeOnWatch(ltjson::Json(Object{}));
    ids.clear();
    expectRefused(mRoutes->getRouteIDs(kSerial, ids), KDX::INTERNAL_SERVER_ERROR,
                  "Failed to get routes from device. Invalid data from the device");
}

TEST_F(LegacyDeviceRoutesTest, ConcurrentEditsOfOneWatchKeepEachOthersRoutes) {
    // Each edit reads the list, adds its route and writes the list back. If two overlapped, both
    // could start from the same list and the later write would lose the other's route. The pause
    // gives them time to collide.
    mService->mPause = std::chrono::milliseconds(50);
    std::vector<std::future<KDX::Response>> edits;
    for (unsigned id = 1; id <= 3; ++id) {
        // The async policy forces a thread for each edit; a deferred call would run inside get,
        // one after another, and prove nothing. The ID is captured by value because the loop
        // variable changes.
        edits.push_back(std::async(
            std::launch::async, [this, id] { return put(route(id, "R" + std::to_string(id))); }));
    }
    for (auto& edit : edits) EXPECT_EQ(edit.get().status(), KDX::OK);
    EXPECT_EQ(mService->routes().array_items().size(), 3u);
    EXPECT_EQ(mService->mMostInEdit, 1u);
}

}  // namespace
}  // namespace Vellum
