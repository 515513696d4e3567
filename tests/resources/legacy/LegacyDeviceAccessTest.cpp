// The legacy device paths through the resource server: the access node over a started legacy
// device service with drivers handed to it, and a routes node kept in memory.

#include "resources/legacy/LegacyDeviceResources.h"

#include "core/common/Json.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "legacy/device/manager/DeviceManager.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"
#include "legacy/service/ServiceFakes.h"
#include "resources/legacy/LegacyDeviceService.h"
#include "resources/legacy/LegacyRouteSource.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using KDX::Response;
using ltjson::Json;
using servicetest::FakeEndDevice;
using servicetest::FakeWatch;
using testsupport::LogCapture;
using testsupport::waitFor;
using Vellum::MobileService::KelvorDeviceServiceImplementation;

// The configuration that ships with the program, three levels above the test sources, so the
// service starts on the real device list.
const fs::path kShipped = fs::path(KDX_TEST_SOURCE_DIR) / ".." / ".." / ".." / "config";

// The routes node, its routes in memory; it notes each call.
class FakeRoutes : public KDX::ServerNode<KDX::JsonBody>, public Vellum::LegacyRouteSource {
public:
    explicit FakeRoutes(const KDX::Server* server)
        : KDX::ServerNode<KDX::JsonBody>("Routes", server) {}

    // The serial "BAD" makes the node fail, and routes is then left as the caller passed it.
    Response getRoutes(const std::string& serial, Json& routes) override {
        note("getRoutes " + serial);
        if (serial == "BAD") return Response::makeError(KDX::BAD_GATEWAY, "Failed to get routes");
        routes = mRoutes;
        return Response(KDX::OK, {}, {}, {});
    }
    // Appends the ids in list order, here 7, 9, 12, and does not clear what the caller already has
    // in the vector.
    Response getRouteIDs(const std::string& serial, std::vector<std::uint32_t>& ids) override {
        note("getRouteIDs " + serial);
        if (serial == "BAD") return Response::makeError(KDX::BAD_GATEWAY, "Failed to get routes");
        for (const Json& route : mRoutes.array_items())
            ids.push_back(static_cast<std::uint32_t>(route["Id"].uint_value()));
        return Response(KDX::OK, {}, {}, {});
    }
    // Just records the call; mRoutes keeps the route, so later answers do not change.
    Response delRoute(const std::string& serial, std::uint32_t id) override {
        note("delRoute " + serial + " " + std::to_string(id));
        return Response(KDX::OK, {}, {}, {});
    }
    // Returns a copy made under the lock, so a test can look at it while the server may still be
    // noting calls from another thread.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

    // The ids 7, 9 and 12 differ from the positions 0, 1 and 2, so a mix-up of the two kinds of
    // path cannot go unnoticed. Only the first route has LastModifiedDate and ActivityId, which
    // lets a test ask for a field that is not there.
    Json mRoutes = Json(Json::array{
        Json(Json::object{{"Id", 7},
                          {"Name", "Hill"},
                          {"Distance", 1200},
                          {"LastModifiedDate", 100},
                          {"ActivityId", 3},
                          {"RoutePointCount", 5}}),
        Json(Json::object{{"Id", 9}, {"Name", "Lake"}, {"Distance", 800}, {"RoutePointCount", 2}}),
        Json(Json::object{{"Id", 12}, {"Name", "Ridge"}, {"Distance", 90}, {"RoutePointCount", 4}}),
    });

private:
    void note(std::string call) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
    }
    std::mutex mMutex;
    std::vector<std::string> mCalls;
};

// An NSP watch whose application status and battery come from the test.
class StatusWatch : public FakeWatch {
public:
    using FakeWatch::FakeWatch;
    // Leaves the flag as the caller set it unless told to clear it. With an OK result and an
    // untouched flag the state is expected to be APP_OK, so the caller has to start from true.
    DeviceResult appStatus(bool& flag, unsigned&) override {
        if (mClearFlag) flag = false;
        return mStatus;
    }
    int getBatteryLevel() override { return 64; }

    DeviceResult mStatus = DEVICE_RESULT_OK;
    bool mClearFlag = false;
};

class TestServer : public KDX::ServerImpl {
public:
    explicit TestServer(const std::string& dir) : ServerImpl(dir, dir, dir, "KDX") {}
    // Waits for the server's tasks before the base class is torn down, since a task still running
    // might use it.
    ~TestServer() override {
        if (const auto tasks = getTaskManager().lock()) tasks->join();
    }
};

struct Answer {
    KDX::Status status;
    std::string reason;
    Json body;
};

// The error text is dropped. Tests pass "" for answers without content and rely on it parsing to
// the same value as such a body.
Json parsed(const std::string& text) {
    std::string error;
    return Json::parse(text, error);
}

class LegacyDeviceAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixed, so that local times are known: EET, summer time EEST.
        const char* tz = std::getenv("TZ");
        // An optional tells a TZ that was unset from one that was set but empty, so TearDown can
        // restore either.
        mOldTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        // In this POSIX form the sign is reversed, so EET-2 lies two hours ahead of UTC. Summer
        // time, one hour more, runs from the last Sunday of March at 3:00 to the last Sunday of
        // October at 4:00.
        setenv("TZ", "EET-2EEST,M3.5.0/3,M10.5.0/4", 1);
        // Makes the C library take over the changed variable; TearDown needs the same call after
        // restoring it.
        tzset();
        // A random name keeps test runs that go on at the same time out of each other's files.
        root = fs::temp_directory_path() / fs::unique_path("kdx-access-%%%%-%%%%");
        // The target directory has to exist first, because copy_file does not create it.
        fs::create_directories(root / "config");
        fs::copy_file(kShipped / "Devices.xml", root / "config" / "Devices.xml");
        fs::copy_file(kShipped / "ServiceAdapter.xml", root / "config" / "ServiceAdapter.xml");
        service = std::make_shared<KelvorDeviceServiceImplementation>(
            root / "data", root / "config", root / "tmp");
        ASSERT_TRUE(service->init(&app));
        server = std::make_unique<TestServer>(root.string());
    }
    // The server goes first because its nodes hold the service; after that the fixture can let go
    // of its own reference. DeviceManager is shared by the process and has to be reset so that
    // nothing carries over into the next test. The files go last, with an error code so that a
    // failed removal does not throw.
    void TearDown() override {
        server.reset();
        service.reset();
        DeviceManager::appInstance()->reset();
        boost::system::error_code ignored;
        fs::remove_all(root, ignored);
        if (mOldTz)
            setenv("TZ", mOldTz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // The legacy tree with the access node, and the routes node unless told otherwise.
    void build(bool withRoutes = true) {
        KDX::LegacyDeviceService::Children children;
        children.access = [](const KDX::Server* s,
                             const std::shared_ptr<KelvorDeviceServiceImplementation>& given) {
            return std::make_shared<Vellum::LegacyDeviceResources>(given, s);
        };
        if (withRoutes) {
            // Runs when the legacy service creates its children and keeps the pointer, so tests
            // can read the noted calls. With withRoutes false the factory stays empty and so does
            // the routes member.
            children.routes = [this](const KDX::Server* s,
                                     const std::shared_ptr<KelvorDeviceServiceImplementation>&) {
                routes = std::make_shared<FakeRoutes>(s);
                return routes;
            };
        }
        ASSERT_TRUE(server->addResource(
            std::make_shared<KDX::LegacyDeviceService>(service, std::move(children)), ""));
    }

    // Hands the driver to the service through the manager's found callback, as if it had just been
    // discovered.
    template <class Device>
    std::shared_ptr<Device> add(std::shared_ptr<Device> device) {
        DeviceManager* manager = DeviceManager::appInstance();
        manager->mFoundCallback(manager->mpFoundUserData, device);
        const std::string serial = device->getSerialNumber();
        // The service may take the device over later than the callback returns, so this polls
        // until it gives back the very same object. EXPECT rather than ASSERT, because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(waitFor([&] { return service->getDevice(serial) == device; })) << serial;
        return device;
    }

    // Pass GET, PUT or DEL: whatever is not GET or PUT goes out as a delete.
    Answer request(KDX::CallType type, const std::string& uri, const std::string& body = "") {
        KDX::Sync<KDX::JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        // A bare path such as "W1/Info" is put under the access node, while a text with "://" is
        // sent as it is, so a test can also spell the node's own part differently.
        const std::string full =
            uri.find("://") == std::string::npos ? "kelvor://LegacyDevice/Access/" + uri : uri;
        const auto answer = type == KDX::GET   ? sync.get(full, body, 30000)
                            : type == KDX::PUT ? sync.put(full, body, 30000)
                                               : sync.del(full, body, 30000);
        return {answer.status(), answer.mHeader.mReason, answer.mBody};
    }
    Answer get(const std::string& uri) { return request(KDX::GET, uri); }
    Answer put(const std::string& uri, const std::string& body) {
        return request(KDX::PUT, uri, body);
    }

    fs::path root;
    // The service gets its address in init, so it is declared first and destroyed after the
    // service.
    servicetest::RecordingApp app;
    std::shared_ptr<KelvorDeviceServiceImplementation> service;
    std::unique_ptr<TestServer> server;
    std::shared_ptr<FakeRoutes> routes;
    LogCapture log;
    std::optional<std::string> mOldTz;
};

// The meaning of text depends on the status: for OK it is the expected body as JSON, otherwise the
// expected reason. Bodies are compared parsed, so spacing makes no difference.
void expectAnswer(const Answer& answer, KDX::Status status, const std::string& text,
                  const std::string& what) {
    EXPECT_EQ(status, answer.status) << what << " " << answer.reason << " " << answer.body.dump();
    if (status == KDX::OK)
        EXPECT_EQ(parsed(text), answer.body) << what << " " << answer.body.dump();
    else
        EXPECT_EQ(text, answer.reason) << what;
}

TEST_F(LegacyDeviceAccessTest, RoutePathsAreAnsweredFromTheRoutesNode) {
    build();
    add(std::make_shared<StatusWatch>("W1"));
    // Route/<n> names a route by its id, RouteList/<n> by its position from 0. So Route/9/Distance
    // gives 800 for Lake, and RouteList/2/Distance gives 90 for the third route, whose id is 12.
    // Each form has its own fields: Name works by position but not by id, NumOfRoutePoints the
    // other way round. Position 3 is one past the end, and 99999999999 does not fit the 32 bits of
    // an id, so it does not count as a route path at all.
    const struct {
        const char* path;
        KDX::Status status;
        const char* text;
    } cases[] = {
        {"W1/Settings/Navigation/RouteList", KDX::OK, R"({"Content":{"ids":[7,9,12]}})"},
        {"W1/Settings/Navigation/RouteList/Count", KDX::OK, R"({"Content":3})"},
        {"W1/Settings/Navigation/Route/7/NumOfRoutePoints", KDX::OK, R"({"Content":5})"},
        {"W1/Settings/Navigation/Route/9/Distance", KDX::OK, R"({"Content":800})"},
        {"W1/Settings/Navigation/Route/7/Name", KDX::NOT_FOUND, "Invalid path"},
        {"W1/Settings/Navigation/Route/8/Distance", KDX::BAD_REQUEST, "Route not available"},
        {"W1/Settings/Navigation/RouteList/0/Name", KDX::OK, R"({"Content":"Hill"})"},
        {"W1/Settings/Navigation/RouteList/0/LastModifiedDate", KDX::OK, R"({"Content":100})"},
        {"W1/Settings/Navigation/RouteList/1/ActivityId", KDX::OK, R"({"Content":null})"},
        {"W1/Settings/Navigation/RouteList/2/Distance", KDX::OK, R"({"Content":90})"},
        {"W1/Settings/Navigation/RouteList/3/Name", KDX::BAD_REQUEST, "Route not available"},
        {"W1/Settings/Navigation/RouteList/0/NumOfRoutePoints", KDX::NOT_FOUND, "Invalid path"},
        // Not a route parameter: the device's other paths answer.
        {"W1/Settings/Navigation/Route/x/Distance", KDX::NOT_FOUND, "Path not supported"},
        {"W1/Settings/Navigation/Route/99999999999/Distance", KDX::NOT_FOUND, "Path not supported"},
        // The routes node's failure, unchanged.
        {"BAD/Settings/Navigation/RouteList/Count", KDX::BAD_GATEWAY, "Failed to get routes"},
        {"BAD/Settings/Navigation/Route/7/Distance", KDX::BAD_GATEWAY, "Failed to get routes"},
    };
    // "BAD" was not added as a device, yet its failure comes from the routes node, so route paths
    // do not depend on a connected device.
    for (const auto& c : cases) expectAnswer(get(c.path), c.status, c.text, c.path);
    // Left by the paths answered with "Invalid path": a route path whose field is unknown is
    // logged as well as refused.
    EXPECT_TRUE(LogCapture::has(LOG_LEVEL_ERROR, "LegacyDeviceAccess::get: Parsing path failed"));

    // Only a single route is deleted, never the list.
    expectAnswer(request(KDX::DEL, "W1/Settings/Navigation/Route/12"), KDX::OK, "", "del");
    expectAnswer(request(KDX::DEL, "W1/Settings/Navigation/RouteList/12"), KDX::NOT_FOUND,
                 "Path not supported", "del list");
    expectAnswer(request(KDX::DEL, "W1/Dev/Info"), KDX::NOT_FOUND, "Path not supported",
                 "del info");
    // The delete of route 12 is still the last call noted, so the two refused deletes after it did
    // not reach the routes node.
    EXPECT_EQ("delRoute W1 12", routes->calls().back());
}

TEST_F(LegacyDeviceAccessTest, WithoutARoutesNodeRoutePathsFailUntilOneIsThere) {
    // No device is added either; the missing routes node is what the first answers are about.
    build(false);
    expectAnswer(get("W1/Settings/Navigation/RouteList/Count"), KDX::INTERNAL_SERVER_ERROR,
                 "No legacy routes resource", "count");
    expectAnswer(request(KDX::DEL, "W1/Settings/Navigation/Route/1"), KDX::INTERNAL_SERVER_ERROR,
                 "No legacy routes resource", "del");
    // Added under the legacy tree after the access node was built. The same request then succeeds,
    // so the access node must look the routes node up when asked rather than once at the start.
    auto late = std::make_shared<FakeRoutes>(server.get());
    ASSERT_TRUE(server->addResource(late, "LegacyDevice"));
    expectAnswer(get("W1/Settings/Navigation/RouteList/Count"), KDX::OK, R"({"Content":3})",
                 "count");
}

TEST_F(LegacyDeviceAccessTest, TheClockTakesSixtyFourBitTimesInLocalTime) {
    build();
    auto watch = add(std::make_shared<StatusWatch>("W1"));
    using boost::posix_time::time_from_string;
    // The same instant is expected twice, once as UTC and once as local time by the TZ set in
    // SetUp. The second value is above 2147483647, the largest a signed 32-bit time can hold.
    const struct {
        const char* body;
        const char* utc;
        const char* local;
    } good[] = {
        // Summer time, +3 h.
        {R"({"value":1000000000})", "2001-09-09 01:46:40", "2001-09-09 04:46:40"},
        // Past 2038, +2 h.
        {R"({"value":4102444800})", "2100-01-01 00:00:00", "2100-01-01 02:00:00"},
    };
    for (const auto& c : good) {
        expectAnswer(put("W1/Dev/Time", c.body), KDX::OK, "", c.body);
        EXPECT_EQ(time_from_string(c.utc), watch->mUtc) << c.body;
        EXPECT_EQ(time_from_string(c.local), watch->mLocal) << c.body;
    }
    // Taken after the good values, to show below that the refused ones made no call to the watch.
    const size_t calls = watch->mCalls.size();
    // In turn: a number as text, a negative time, a value beyond any 64-bit integer, the first
    // second of the year 10000, null, and a missing member.
    for (const char* bad : {R"({"value":"1000000000"})", R"({"value":-1})", R"({"value":1e300})",
                            R"({"value":253402300800})", R"({"value":null})", "{}"}) {
        expectAnswer(put("W1/Dev/Time", bad), KDX::BAD_REQUEST, "Invalid time value", bad);
    }
    EXPECT_EQ(calls, watch->mCalls.size());

    // Only a connected NSP device has this clock, whatever the body.
    add(std::make_shared<FakeEndDevice>("D1"));
    // D1 is connected but no NSP device, X9 is not connected. The body would be refused as an
    // invalid time, so the answer shows that the device is checked before the value.
    for (const char* serial : {"D1", "X9"})
        expectAnswer(put(std::string(serial) + "/Dev/Time", R"({"value":"x"})"), KDX::NOT_FOUND,
                     "Device not found", serial);

    // A value that passes the checks but fails on the watch is the device's failure and not the
    // caller's, hence BAD_GATEWAY instead of BAD_REQUEST.
    watch->mResult = DEVICE_RESULT_PROTOCOL_ERROR;
    EXPECT_EQ(KDX::BAD_GATEWAY, put("W1/Dev/Time", R"({"value":1000000000})").status);
}

TEST_F(LegacyDeviceAccessTest, TheTimeZoneTakesTheDaylightOffsetOnlyWhenActive) {
    build();
    auto watch = add(std::make_shared<StatusWatch>("W1"));
    // Wraps the given members in the object the path expects, so the tables below list just what
    // differs.
    const auto body = [](const std::string& members) {
        return R"({"timeZoneInfo":{)" + members + "}}";
    };
    // Offsets are in minutes. From 01:46:40 UTC, 120 gives 03:46:40. With daylight time active,
    // dstOffset replaces utcOffset instead of adding to it: 180 gives 04:46:40, where the sum of
    // 300 would give 06:46:40. An offset of -300 falls on the day before. Without dstActive,
    // dstOffset may be left out.
    const struct {
        std::string members;
        const char* local;
    } good[] = {
        {R"("utcTime":1000000000,"utcOffset":120,"dstOffset":180,"dstActive":false)",
         "2001-09-09 03:46:40"},
        {R"("utcTime":1000000000,"utcOffset":120,"dstOffset":180,"dstActive":true)",
         "2001-09-09 04:46:40"},
        {R"("utcTime":1000000000,"utcOffset":-300)", "2001-09-08 20:46:40"},
    };
    for (const auto& c : good) {
        expectAnswer(put("W1/Settings/General/TimeZoneInfo", body(c.members)), KDX::OK, "",
                     c.members);
        // UTC stays the same in all cases; the offsets change the local time alone, and the TZ of
        // the process plays no part in it.
        EXPECT_EQ(boost::posix_time::time_from_string("2001-09-09 01:46:40"), watch->mUtc);
        EXPECT_EQ(boost::posix_time::time_from_string(c.local), watch->mLocal) << c.members;
    }
    // A missing field and one of the wrong type get different texts. dstOffset is asked for once
    // dstActive is true, and dstActive must be a real boolean: 1 is refused.
    const struct {
        std::string members;
        const char* text;
    } bad[] = {
        {R"("utcOffset":0)", "Missing utcTime field"},
        {R"("utcTime":"1","utcOffset":0)", "Invalid utcTime field type"},
        {R"("utcTime":1)", "Missing utcOffset field"},
        {R"("utcTime":1,"utcOffset":"0")", "Invalid utcOffset field type"},
        {R"("utcTime":1,"utcOffset":0,"dstActive":1)", "Invalid dstActive field type"},
        {R"("utcTime":1,"utcOffset":0,"dstActive":true)", "Missing dstOffset field"},
        {R"("utcTime":1,"utcOffset":0,"dstActive":true,"dstOffset":null)",
         "Invalid dstOffset field type"},
    };
    for (const auto& c : bad)
        expectAnswer(put("W1/Settings/General/TimeZoneInfo", body(c.members)), KDX::BAD_REQUEST,
                     c.text, c.members);
    // An array has no members, so it is refused like an object without utcTime, the first field to
    // be checked.
    expectAnswer(put("W1/Settings/General/TimeZoneInfo", R"({"timeZoneInfo":[]})"),
                 KDX::BAD_REQUEST, "Missing utcTime field", "no object");
    // The body is a valid one, so the answer can be about the device alone. The text differs from
    // the one the clock path gives.
    expectAnswer(put("X9/Settings/General/TimeZoneInfo", body(good[0].members)), KDX::NOT_FOUND,
                 "Device not connected/found", "not connected");
}

TEST_F(LegacyDeviceAccessTest, OnlyWellFormedPathsOfTheNodeAreWritten) {
    build();
    add(std::make_shared<StatusWatch>("W1"));
    // The node's part of the URI is case-sensitive, a serial alone names nothing to write, and the
    // information and battery paths can be read but not written.
    const struct {
        KDX::CallType type;
        const char* uri;
    } cases[] = {
        {KDX::PUT, "kelvor://legacydevice/access/W1/Dev/Time"},
        {KDX::DEL, "kelvor://legacydevice/access/W1/Settings/Navigation/Route/7"},
        {KDX::PUT, "W1"},
        {KDX::DEL, "W1"},
        {KDX::PUT, "W1/Dev/Info"},
        {KDX::PUT, "W1/Dev/Battery/Level"},
    };
    for (const auto& c : cases)
        expectAnswer(request(c.type, c.uri, R"({"value":1})"), KDX::NOT_FOUND, "Path not supported",
                     c.uri);
    // The lower-case delete of route 7 would have reached the routes node had its path been
    // accepted.
    EXPECT_TRUE(routes->calls().empty());
}

TEST_F(LegacyDeviceAccessTest, InformationPathsOfAConnectedAndAnUnconnectedDevice) {
    build();
    add(std::make_shared<StatusWatch>("W1"));
    // The text shared by the information paths that need a connected device.
    const std::string failed = "KelvorDeviceService::getConnectedDeviceInfo failed";
    // W1 is connected and X9 is not. Without a device, battery and state still answer OK, with 0
    // and OFFLINE, while the information paths fail. The level can be read by two paths that name
    // it differently in the body, "Level" and "Content".
    const struct {
        const char* path;
        KDX::Status status;
        std::string text;
    } cases[] = {
        {"W1/Dev/Battery/Level", KDX::OK, R"({"Level":64})"},
        {"W1/Device/Power/BatteryLevel", KDX::OK, R"({"Content":64})"},
        {"W1/Dev/State", KDX::OK, R"({"State":"APP_OK"})"},
        {"W1/Dev/System/LpAppVersion", KDX::OK, R"({"Content":"1.6.3"})"},
        {"W1/Info", KDX::OK,
         R"({"Content":{"serial":"W1","manufacturerName":"Kelvor","variant":"Strata",)"
         R"("productName":"unknown device","sw":"1.6.3","hw":"71.0.0"}})"},
        {"W1/Dev/Nothing", KDX::NOT_FOUND, "Path not supported"},
        {"X9/Dev/Battery/Level", KDX::OK, R"({"Level":0})"},
        {"X9/Device/Power/BatteryLevel", KDX::OK, R"({"Content":0})"},
        {"X9/Dev/State", KDX::OK, R"({"State":"OFFLINE"})"},
        {"X9/Dev/Info", KDX::INTERNAL_SERVER_ERROR, failed},
        {"X9/Info", KDX::INTERNAL_SERVER_ERROR, failed},
        {"X9/Dev/System/LpAppVersion", KDX::INTERNAL_SERVER_ERROR, failed},
    };
    for (const auto& c : cases) expectAnswer(get(c.path), c.status, c.text, c.path);

    // Checked by field rather than in the table, because the tree holds more than the test wants
    // to fix.
    const Answer info = get("W1/Dev/Info");
    ASSERT_EQ(KDX::OK, info.status);
    const Json& tree = info.body;
    EXPECT_EQ(Json("W1"), tree["deviceInfo"]["serialInternal"]) << tree.dump();
    EXPECT_EQ(Json("W1"), tree["deviceInfo"]["serialVisible"]) << tree.dump();
    // A missing member reads as a null value, so this checks that there is no plain "serial" here.
    EXPECT_EQ(Json(), tree["deviceInfo"]["serial"]) << tree.dump();
    EXPECT_EQ(Json("1.6.3"), tree["deviceInfo"]["version"]["software"]) << tree.dump();
}

TEST_F(LegacyDeviceAccessTest, InfoNamesTheSerialOfTheUri) {
    build();
    // The driver reports its serial with a leading '#', while the requests below leave it out and
    // must still find the device.
    add(std::make_shared<StatusWatch>("#P77"));
    const Answer info = get("P77/Info");
    ASSERT_EQ(KDX::OK, info.status) << info.reason;
    // Info repeats the serial as the caller wrote it, whereas Dev/Info gives the driver's own form
    // as serialInternal.
    EXPECT_EQ(Json("P77"), info.body["Content"]["serial"]);
    EXPECT_EQ(Json("#P77"), get("P77/Dev/Info").body["deviceInfo"]["serialInternal"]);
}

TEST_F(LegacyDeviceAccessTest, TheStateFollowsTheApplicationStatusOrTheUploadOption) {
    build();
    auto watch = add(std::make_shared<StatusWatch>("W1"));
    auto dive = add(std::make_shared<FakeEndDevice>("D1"));
    // Gives an empty string if the answer has no State, so a failed request shows up as a
    // mismatch.
    const auto state = [this](const std::string& serial) {
        return get(serial + "/Dev/State").body["State"].string_value();
    };
    // D1 is no NSP device and has no application status to ask for, so being connected is enough
    // for APP_OK.
    EXPECT_EQ("APP_OK", state("D1"));
    boost::property_tree::ptree options;
    // The option counts by being there; its value is empty.
    options.put("firmware.upload", "");
    dive->setOptions(options);
    EXPECT_EQ("BSL", state("D1"));

    // After an OK result the flag decides. A device that does not support or implement the
    // question counts as running, even with the flag cleared, while another error such as
    // PROTOCOL_ERROR gives APP_NOK.
    const struct {
        DeviceResult status;
        bool clearFlag;
        const char* state;
    } cases[] = {
        {DEVICE_RESULT_OK, false, "APP_OK"},
        {DEVICE_RESULT_OK, true, "APP_NOK"},
        {DEVICE_RESULT_PROTOCOL_ERROR, false, "APP_NOK"},
        {DEVICE_RESULT_NOT_SUPPORTED, false, "APP_OK"},
        {DEVICE_RESULT_NOT_IMPLEMENTED, true, "APP_OK"},
    };
    for (const auto& c : cases) {
        watch->mStatus = c.status;
        watch->mClearFlag = c.clearFlag;
        EXPECT_EQ(c.state, state("W1")) << c.status << " " << c.clearFlag;
    }
    // The watch still has the last case's status, which gave APP_OK, so BSL shows that the upload
    // option comes before the application status.
    watch->setOptions(options);
    EXPECT_EQ("BSL", state("W1"));
}

}  // namespace
