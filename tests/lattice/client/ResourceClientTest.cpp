// JSON requests through the client to the device simulator over a TCP link.
#include "lattice/client/ResourceClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "SimulatorClientFixture.h"
#include "SimulatorProcess.h"
#include "SimulatorRoute.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "lattice/middleware/services/InternalServices.h"
#include "lattice/middleware/services/LatticeServicesInstance.h"
#include "lattice/middleware/services/LaunchableModule.h"
#include "lattice/middleware/services/MetadataProvider.h"
#include "lattice/middleware/services/StartupClient.h"
#include "lattice/middleware/transport/CommAdapter.h"
#include "lattice/middleware/transport/Communication.h"
#include "lattice/middleware/transport/RoutingTable.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"
#include "platform/ltport/LtPort.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace ltclient {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::uint8_t kClientContext = 1;

template <typename F>
void onContext(F f) {
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper call(kClientContext, f, false);
    ASSERT_TRUE(call.wasRun());
}

using testsupport::waitFor;

using lattice::test::routeEstablished;

ltjson::Json parse(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error);
}

class ResourceClientTest : public test::SimulatorClientFixture {
protected:
    std::unique_ptr<ResourceClient> makeClient() {
        std::unique_ptr<ResourceClient> client;
        onContext([&] {
            client = std::make_unique<ResourceClient>("kdx", (mRoot / "cache").string(), "4.1.0",
                                                      "CLIENT01", 3000, kClientContext);
        });
        return client;
    }

    std::unique_ptr<ResourceClient> makeClient(ResourceClient::NotifyCallback notifyCallback,
                                               bool busyStateEnabled) {
        std::unique_ptr<ResourceClient> client;
        onContext([&] {
            client = std::make_unique<ResourceClient>(
                "kdx", (mRoot / "cache").string(), "4.1.0", "CLIENT01", 3000, kClientContext,
                std::move(notifyCallback), nullptr, "/kdx", busyStateEnabled);
        });
        return client;
    }

    // Destroyed on its own context, as its owner does.
    static void release(std::unique_ptr<ResourceClient>& client) {
        if (client) {
            onContext([&] { client.reset(); });
        }
    }

    KDX::Response request(Operation op, const std::string& resource, const std::string& body = "",
                          unsigned long timeoutMs = 5000, ResourceClient* client = nullptr) {
        return (client != nullptr ? client : mClient.get())
            ->syncRequest(op, "/net/" + mSerial + resource, body, timeoutMs, true);
    }

    void putBusyState(int state, ResourceClient* client) {
        const KDX::Response answer =
            request(Operation::PUT, "/Sync/BusyState", "{\"state\": " + std::to_string(state) + "}",
                    5000, client);
        ASSERT_EQ(answer.status(), 200) << answer.errorText();
    }

    // The /Meta requests the simulator has taken so far.
    std::int64_t metaRequests(ResourceClient* client = nullptr) {
        const KDX::Response answer = request(Operation::GET, "/Sim/MetaRequests", "", 5000, client);
        EXPECT_EQ(answer.status(), 200) << answer.errorText();
        return parse(answer.message())["Content"].int_value();
    }

};

TEST_F(ResourceClientTest, GetAndTypedPutReachTheDeviceWithItsMetadataFetchedOnce) {
    KDX::Response answer = request(Operation::GET, "/Dev/Sample");
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    const ltjson::Json sample = parse(answer.message())["Content"];
    ASSERT_EQ(sample.type(), ltjson::Json::OBJECT) << answer.message();
    EXPECT_EQ(sample["heartRates"].type(), ltjson::Json::ARRAY) << answer.message();

    // Typed parameters reach the device: an enumeration's number, a 64-bit value.
    answer = request(Operation::PUT, "/System/Mode", R"({"NewState": 3})");
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    answer = request(Operation::GET, "/System/Mode");
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_EQ(parse(answer.message())["Content"]["current"].int_value(), 3) << answer.message();
    EXPECT_EQ(parse(answer.message())["Content"]["previous"].int_value(), 5) << answer.message();

    // A scalar parameter, from the query.
    answer = request(Operation::PUT, "/Dev/Time?value=1234567");
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    answer = request(Operation::GET, "/Dev/Time");
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_GE(parse(answer.message())["Content"].int_value(), 1234567);

    // Known paths and metadata: repeated requests ask the device for no metadata.
    const std::int64_t before = metaRequests();
    EXPECT_EQ(request(Operation::GET, "/Dev/Sample").status(), 200);
    EXPECT_EQ(request(Operation::PUT, "/Dev/Time", R"({"value": 5})").status(), 200);
    EXPECT_EQ(metaRequests(), before);
}

TEST_F(ResourceClientTest, AParameterDeclaredAsAStructureIsSentWhole) {
    const KDX::Response answer = request(
        Operation::PUT, "/Dev/Sample",
        R"({"sample": {"id": 7, "kind": "Run", "position": {"latitude": 60123, "longitude": -2400},)"
        R"( "heartRates": [80, 91, 102], "note": "uphill"}})");
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    const ltjson::Json sent = parse(answer.message())["Content"];
    EXPECT_EQ(sent["id"].int_value(), 7) << answer.message();
    EXPECT_EQ(sent["kind"].int_value(), 2) << answer.message();
    EXPECT_EQ(sent["position"]["latitude"].int_value(), 60123) << answer.message();
    EXPECT_EQ(sent["position"]["longitude"].int_value(), -2400) << answer.message();
    EXPECT_EQ(sent["heartRates"].dump(), "[80, 91, 102]") << answer.message();
    EXPECT_EQ(sent["note"].string_value(), "uphill") << answer.message();
}

TEST_F(ResourceClientTest, ACacheFileOfAnOlderHashIsReplacedByTheDevicesMetadata) {
    ASSERT_EQ(request(Operation::GET, "/Dev/Sample").status(), 200);
    metaRequests();
    mClient->saveMetadata(mSerial);
    const std::string cacheFile = (mRoot / "cache" / ("mdcache_" + mSerial)).string();
    ASSERT_TRUE(fs::exists(cacheFile));

    // A fresh client with the file of the device's current hash asks for no metadata items.
    std::unique_ptr<ResourceClient> warm = makeClient();
    std::int64_t before = metaRequests(warm.get());
    EXPECT_EQ(request(Operation::GET, "/Dev/Sample", "", 5000, warm.get()).status(), 200);
    EXPECT_EQ(metaRequests(warm.get()), before);
    release(warm);

    // The device's metadata changes: a fresh client finds the old file and fetches anew.
    KDX::Response answer = request(Operation::PUT, "/Sim/MetadataVariant", R"({"variant": 1})");
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    std::unique_ptr<ResourceClient> fresh = makeClient();
    before = metaRequests(fresh.get());
    answer = request(Operation::GET, "/Dev/Sample", "", 5000, fresh.get());
    EXPECT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_GT(metaRequests(fresh.get()), before);
    EXPECT_NE(fresh->getMetadataContainer(mSerial), nullptr);
    EXPECT_NE(fresh->getMetadataContainer(mSerial)->getHash(),
              mClient->getMetadataContainer(mSerial)->getHash());
    release(fresh);
}

TEST_F(ResourceClientTest, ErrorsCarryTheirStatusAndText) {
    struct Case {
        Operation op;
        const char* resource;
        const char* body;
        unsigned long timeoutMs;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {Operation::GET, "/Dev/Nothing", "", 5000, 404, "[lt] Failed to get resource"},
        {Operation::PUT, "/Dev/Time", "{\"value\": ", 5000, 400, ""},
        {Operation::PUT, "/System/Mode", R"({"NewState": 300})", 5000, 400,
         "[lt] async operation failed"},
        {Operation::PUT, "/System/Mode", R"({"NewState": "idle"})", 5000, 400,
         "[lt] async operation failed"},
        {Operation::PUT, "/System/Mode", R"({"NewState": 6})", 5000, 400, "[lt] Operation failed"},
        {Operation::GET, "/Sim/Silent", "", 150, 408, "[lt] Failed to get result"},
        // A structure parameter without its required members is refused, never sent.
        {Operation::PUT, "/Dev/Sample", R"({"sample": {"id": 1}})", 5000, 400,
         "[lt] async operation failed"},
    };
    for (const Case& c : cases) {
        const KDX::Response answer = request(c.op, c.resource, c.body, c.timeoutMs);
        EXPECT_EQ(static_cast<int>(answer.status()), c.status) << c.resource << " " << c.body;
        if (*c.text != '\0') {
            EXPECT_EQ(answer.errorText(), c.text) << c.resource << " " << c.body;
        } else {
            EXPECT_FALSE(answer.errorText().empty());
        }
    }
}

}  // namespace
}  // namespace ltclient

namespace ltclient {
namespace {

TEST_F(ResourceClientTest, ALostRouteEndsTheRequestWithTheMiddlewaresStatus) {
    ASSERT_EQ(request(Operation::GET, "/Dev/Time").status(), 200);
    const KDX::Response dropped = request(Operation::PUT, "/Sim/Route", R"({"downMs": 1500})");
    ASSERT_EQ(dropped.status(), 200) << dropped.errorText();
    // The simulator closes its links a moment after it answered.
    KDX::Response answer;
    ASSERT_TRUE(waitFor([&] {
        answer = request(Operation::GET, "/Dev/Time", "", 2000);
        return answer.status() != 200;
    }));
    // Route gone, no route to send on, or (a request in flight as the link closed) its
    // time-out: the middleware's status, passed on unchanged.
    const int status = static_cast<int>(answer.status());
    EXPECT_TRUE(status == 502 || status == 503 || status == 408)
        << status << " " << answer.errorText();
    EXPECT_EQ(answer.errorText(), "[lt] Failed to get result");
}

// Notifications a client hands to its owner, collected for a test to wait on.
class Notifications {
public:
    ResourceClient::NotifyCallback callback() {
        return [this](std::uint32_t, const ltjson::Json& notification) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived.push_back(notification);
            mChanged.notify_all();
        };
    }
    // The next notification not yet taken; null after the deadline.
    ltjson::Json next(milliseconds limit = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, limit, [&] { return mReceived.size() > mTaken; })) {
            return ltjson::Json();
        }
        return mReceived[mTaken++];
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<ltjson::Json> mReceived;
    std::size_t mTaken = 0;
};

TEST_F(ResourceClientTest, SubscribedUpdatesArriveAsPutNotificationsUntilTheLastUnsubscription) {
    Notifications notifications;
    std::unique_ptr<ResourceClient> client = makeClient(notifications.callback(), false);
    const auto put = [&](int state) { putBusyState(state, client.get()); };
    const auto expectNext = [&](int state) {
        const ltjson::Json got = notifications.next();
        EXPECT_EQ(got["Method"].string_value(), "PUT") << got.dump();
        EXPECT_EQ(got["Uri"].string_value(), mSerial + "/Sync/BusyState") << got.dump();
        EXPECT_EQ(got["Body"].type(), ltjson::Json::NUMBER) << got.dump();
        EXPECT_EQ(got["Body"].int_value(), state) << got.dump();
    };

    // Every subscription answer brings the current value as a notification too. Two
    // subscriptions of one resource: the first unsubscription sends nothing, so updates keep
    // coming.
    for (int i = 0; i < 2; ++i) {
        const KDX::Response answer =
            request(Operation::SUBSCRIBE, "/Sync/BusyState", "", 5000, client.get());
        ASSERT_EQ(answer.status(), 200) << answer.errorText();
        expectNext(0);
    }
    put(4);
    expectNext(4);
    ASSERT_EQ(request(Operation::UNSUBSCRIBE, "/Sync/BusyState", "", 5000, client.get()).status(),
              200);
    put(5);
    expectNext(5);

    // The last one ends the subscription: an update made then is never delivered, only the
    // value it left, with the next subscription's answer.
    ASSERT_EQ(request(Operation::UNSUBSCRIBE, "/Sync/BusyState", "", 5000, client.get()).status(),
              200);
    put(6);
    ASSERT_EQ(request(Operation::SUBSCRIBE, "/Sync/BusyState", "", 5000, client.get()).status(),
              200);
    expectNext(6);
    put(7);
    expectNext(7);
    release(client);
}

TEST_F(ResourceClientTest, BusyStateFollowsTheDeviceAndItsOwnSubscriptionStaysQuiet) {
    Notifications notifications;
    std::unique_ptr<ResourceClient> client = makeClient(notifications.callback(), true);
    const auto put = [&](int state) { putBusyState(state, client.get()); };

    put(1);
    const KDX::Response subscribed = client->subscribeBusyState(mSerial);
    ASSERT_EQ(subscribed.status(), 200) << subscribed.errorText();
    EXPECT_TRUE(client->isDeviceBusy(mSerial));

    // While the client's own subscription is the only one, updates change the state but
    // reach nobody.
    put(0);
    ASSERT_TRUE(waitFor([&] { return !client->isDeviceBusy(mSerial); }));
    put(1);
    ASSERT_TRUE(waitFor([&] { return client->isDeviceBusy(mSerial); }));

    // Once the owner subscribes too, they are delivered (the earlier ones never were): first
    // the current value with the owner's subscription answer, then the update.
    ASSERT_EQ(request(Operation::SUBSCRIBE, "/Sync/BusyState", "", 5000, client.get()).status(),
              200);
    put(0);
    for (const int state : {1, 0}) {
        const ltjson::Json got = notifications.next();
        EXPECT_EQ(got["Uri"].string_value(), mSerial + "/Sync/BusyState") << got.dump();
        EXPECT_EQ(got["Body"].type(), ltjson::Json::NUMBER) << got.dump();
        EXPECT_EQ(got["Body"].int_value(), state) << got.dump();
    }
    EXPECT_FALSE(client->isDeviceBusy(mSerial));

    // A device that cannot be subscribed has no busy state.
    const KDX::Response failed = client->subscribeBusyState("NOSUCHDEVICE");
    EXPECT_NE(failed.status(), 200);
    EXPECT_FALSE(client->isDeviceBusy("NOSUCHDEVICE"));
    release(client);
}

TEST_F(ResourceClientTest, BusyStateSubscriptionIsRefusedWhileDisabled) {
    const KDX::Response answer = mClient->subscribeBusyState(mSerial);
    EXPECT_EQ(static_cast<int>(answer.status()), 503);
    EXPECT_EQ(answer.errorText(), "Busy State subscription is disabled");
    EXPECT_FALSE(mClient->isDeviceBusy(mSerial));
}

// Routing-table changes as the middleware reports them, fed in as it does.
class RoutingClient : public ResourceClient {
public:
    using ResourceClient::ResourceClient;

    void reportRoute(const std::string& serial, std::uint8_t type) {
        char text[64] = {};
        serial.copy(text, sizeof(text) - 1);
        std::uint8_t latticeId = 3;
        lattice::ParameterListInstance<2> parameters;
        parameters.setCount(2);
        parameters[0] = lattice::Value(lattice::UINT8, lattice::Value::kLocalFlags, 0, &type);
        parameters[1] = lattice::Value(lattice::UINT8, lattice::Value::kLocalFlags, 0, &latticeId);
        onContext([&] {
            onNotify(lattice::ResourceId(0x0100000F),
                     lattice::Value(lattice::STRING, lattice::Value::kLocalFlags, 0, text),
                     parameters);
        });
    }
};

TEST_F(ResourceClientTest, RoutesComingAndGoingReachTheOwnerAndForgetTheDevicesMetadataHash) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::tuple<std::string, int, int>> routes;
    std::unique_ptr<RoutingClient> client;
    onContext([&] {
        client = std::make_unique<RoutingClient>(
            "kdx", (mRoot / "cache").string(), "4.1.0", "CLIENT01", 3000, kClientContext, nullptr,
            [&](const std::string& serial, std::uint8_t latticeId, std::uint8_t type) {
                std::lock_guard<std::mutex> lock(mutex);
                routes.emplace_back(serial, latticeId, type);
                changed.notify_all();
            },
            "/kdx", false);
    });
    const auto waitForRoutes = [&](std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return routes.size() >= count; });
    };
    EXPECT_FALSE(client->updateConnectionType("NEVERSEEN", KDX::LT::ConnectionType::Tcp));

    // A device reached over BLE keeps its metadata in the cache file when it goes; one
    // reached otherwise does not.
    const fs::path cacheFile = mRoot / "cache" / ("mdcache_" + mSerial);
    ASSERT_EQ(request(Operation::GET, "/Dev/Sample", "", 5000, client.get()).status(), 200);
    const std::string oldHash = client->getMetadataContainer(mSerial)->getHash();
    EXPECT_TRUE(client->updateConnectionType(mSerial, KDX::LT::ConnectionType::Tcp));
    client->reportRoute(mSerial, 1);
    ASSERT_TRUE(waitForRoutes(1));
    EXPECT_FALSE(fs::exists(cacheFile));
    client->deviceDiscovered(mSerial, KDX::LT::ConnectionType::Ble);
    client->reportRoute(mSerial, 0);
    ASSERT_TRUE(waitForRoutes(2));
    EXPECT_EQ(routes[0], std::make_tuple(mSerial, 3, 1));
    EXPECT_EQ(routes[1], std::make_tuple(mSerial, 3, 0));
    ASSERT_EQ(request(Operation::GET, "/Dev/Sample", "", 5000, client.get()).status(), 200);
    client->reportRoute(mSerial, 2);
    ASSERT_TRUE(waitForRoutes(3));
    EXPECT_TRUE(fs::exists(cacheFile));
    EXPECT_FALSE(client->updateConnectionType(mSerial, KDX::LT::ConnectionType::Tcp));

    // The device comes back with other metadata: the next request reads the new hash.
    ASSERT_EQ(
        request(Operation::PUT, "/Sim/MetadataVariant", R"({"variant": 1})", 5000, client.get())
            .status(),
        200);
    client->reportRoute(mSerial, 0);
    ASSERT_TRUE(waitForRoutes(4));
    ASSERT_EQ(request(Operation::GET, "/Dev/Sample", "", 5000, client.get()).status(), 200);
    EXPECT_NE(client->getMetadataContainer(mSerial)->getHash(), oldHash);
    onContext([&] { client.reset(); });
}

}  // namespace
}  // namespace ltclient

namespace ltclient {
namespace {

// The built-in services of this node (among them the routing table), while it lives.
class LocalServices {
public:
    LocalServices() : mServices(std::make_unique<lattice::services::LatticeServicesInstance>()) {
        mStarted = lattice::services::startupCommand(kNames, lattice::MODULE_COMMAND_START) == 200u;
    }
    ~LocalServices() {
        lattice::services::startupCommand(kNames, lattice::MODULE_COMMAND_DEINITIALIZE);
        mServices.reset();
    }
    bool started() const { return mStarted; }
    // The /Meta requests this node's metadata provider has taken so far.
    std::uint32_t metaRequests() const {
        return mServices->getInternalServices()->getMetadataProvider().getRequestCount();
    }

private:
    static constexpr const char* kNames[] = {
        lattice::services::LatticeServicesInstance::LAUNCHABLE_NAME, nullptr};
    std::unique_ptr<lattice::services::LatticeServicesInstance> mServices;
    bool mStarted = false;
};

// Destroys a client on its own context however the test ends (before what its callbacks use).
template <typename Client>
class ReleasedOnContext {
public:
    explicit ReleasedOnContext(std::unique_ptr<Client>& client) : mClient(client) {}
    ~ReleasedOnContext() {
        if (mClient) {
            onContext([&] { mClient.reset(); });
        }
    }

private:
    std::unique_ptr<Client>& mClient;
};

// Route changes a client hands to its owner.
class Routes {
public:
    ResourceClient::RoutingCallback callback() {
        return [this](const std::string& serial, std::uint8_t latticeId, std::uint8_t type) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReceived.emplace_back(serial, latticeId, type);
            mChanged.notify_all();
        };
    }
    // True once `count` changes arrived.
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return mReceived.size() >= count; });
    }
    std::vector<std::tuple<std::string, int, int>> received() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::tuple<std::string, int, int>> mReceived;
};

// The times the route to one serial left ESTABLISHED and came back to it, as the routing table
// tells its observers: a drop is counted however briefly it lasts, where a test polling the
// route's state can miss a short one on a busy machine.
class RouteDrops final : public lattice::IRoutingTableObserver {
public:
    explicit RouteDrops(std::string serial) : mSerial(std::move(serial)) {
        mAttached = table().attach(*this);
    }
    ~RouteDrops() override {
        if (mAttached) table().detach(*this);
    }
    bool attached() const { return mAttached; }

    // True once the route dropped and came back `count` times.
    bool waitReturns(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return mDrops >= count && mReturns >= count; });
    }

    void onRoutingTableChange(const lattice::RoutingTableEntry& entry, RoutingTableNotification,
                              lattice::RouteState oldState) override {
        if (!(entry.serial == mSerial.c_str())) return;
        const bool was = oldState == lattice::ROUTE_STATE_ESTABLISHED;
        const bool is = entry.routeState == lattice::ROUTE_STATE_ESTABLISHED;
        if (was == is) return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++(is ? mReturns : mDrops);
        }
        mChanged.notify_all();
    }

private:
    static lattice::RoutingTable& table() {
        return lattice::Lattice::getInstance().getCommunication()->getRoutingTable();
    }

    const std::string mSerial;
    bool mAttached = false;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mDrops = 0;
    int mReturns = 0;
};

// A peer that closes its link is noticed at the route's next keep-alive and reconnected after
// the reconnect delay: shortened here (this node only), so that a drop comes and goes quickly.
void shortenRouteTiming() {
    lattice::Lattice::getInstance().getCommunication()->setTimingForTest(
        200, lattice::LatticeCommunication::kLivenessMs, 200);
}

TEST_F(ResourceClientTest, RouteChangesOfTheMiddlewareReachTheOwnerAndAReturnBringsNewMetadata) {
    LocalServices services;
    ASSERT_TRUE(services.started());
    shortenRouteTiming();
    Routes routes;
    Notifications notifications;
    std::unique_ptr<ResourceClient> client;
    const ReleasedOnContext<ResourceClient> releaseClient(client);
    onContext([&] {
        client = std::make_unique<ResourceClient>(
            "kdx", (mRoot / "cache").string(), "4.1.0", "CLIENT01", 3000, kClientContext,
            notifications.callback(), routes.callback(), "/kdx", false);
    });
    client->subscribeRoutingTable();
    ASSERT_EQ(request(Operation::GET, "/Dev/Sample", "", 5000, client.get()).status(), 200);
    const std::string oldHash = client->getMetadataContainer(mSerial)->getHash();

    // The device goes and comes back with other metadata.
    KDX::Response answer =
        request(Operation::PUT, "/Sim/MetadataVariant", R"({"variant": 1})", 5000, client.get());
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    answer = request(Operation::PUT, "/Sim/Route", R"({"downMs": 500})", 5000, client.get());
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    ASSERT_TRUE(routes.waitFor(2));
    const auto received = routes.received();
    EXPECT_EQ(std::get<0>(received[0]), mSerial);
    EXPECT_EQ(std::get<2>(received[0]), 1);  // lost
    EXPECT_EQ(std::get<0>(received[1]), mSerial);
    EXPECT_EQ(std::get<2>(received[1]), 0);  // new
    EXPECT_NE(std::get<1>(received[1]), 0);

    // The routing table's own notifications reach the owner as well, under its path.
    for (int i = 0; i < 2; ++i) {
        const ltjson::Json got = notifications.next();
        EXPECT_EQ(got["Method"].string_value(), "PUT") << got.dump();
        EXPECT_EQ(got["Uri"].string_value(), "Net") << got.dump();
        EXPECT_EQ(got["Body"].string_value(), mSerial) << got.dump();
    }

    const std::int64_t before = metaRequests(client.get());
    answer = request(Operation::GET, "/Dev/Sample", "", 5000, client.get());
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_GT(metaRequests(client.get()), before);
    EXPECT_NE(client->getMetadataContainer(mSerial)->getHash(), oldHash);
}

TEST_F(ResourceClientTest, SubscriptionsCountedForADeviceGoWithItsRoute) {
    shortenRouteTiming();
    Notifications notifications;
    std::unique_ptr<ResourceClient> client = makeClient(notifications.callback(), true);
    const ReleasedOnContext<ResourceClient> releaseClient(client);
    const auto put = [&](int state) { putBusyState(state, client.get()); };
    const auto expectNext = [&](int state) {
        const ltjson::Json got = notifications.next();
        EXPECT_EQ(got["Uri"].string_value(), mSerial + "/Sync/BusyState") << got.dump();
        EXPECT_EQ(got["Body"].int_value(), state) << got.dump();
    };

    // The client's and the owner's subscription: updates are delivered.
    put(1);
    ASSERT_EQ(client->subscribeBusyState(mSerial).status(), 200);
    ASSERT_EQ(request(Operation::SUBSCRIBE, "/Sync/BusyState", "", 5000, client.get()).status(),
              200);
    expectNext(1);

    // The route drops: the device forgot both subscriptions, and so does the count. Once it is
    // back, the client's new subscription is the only one again and stays quiet.
    RouteDrops drops(mSerial);
    ASSERT_TRUE(drops.attached());
    ASSERT_EQ(
        request(Operation::PUT, "/Sim/Route", R"({"downMs": 300})", 5000, client.get()).status(),
        200);
    ASSERT_TRUE(drops.waitReturns(1));
    ASSERT_TRUE(routeEstablished(mSerial));
    ASSERT_EQ(client->subscribeBusyState(mSerial).status(), 200);
    put(0);
    ASSERT_TRUE(waitFor([&] { return !client->isDeviceBusy(mSerial); }));
    ASSERT_EQ(request(Operation::SUBSCRIBE, "/Sync/BusyState", "", 5000, client.get()).status(),
              200);
    put(1);
    expectNext(0);
    expectNext(1);
}

// Keeps the ids its subscriptions resolved, and feeds notifications in as the middleware does.
class SubscribingClient : public ResourceClient {
public:
    using ResourceClient::ResourceClient;

    void notify(lattice::ResourceId id, const lattice::Value& value) {
        onContext([&] { onNotify(id, value, lattice::ParameterList::Empty); });
    }
    lattice::ResourceId lastSubscribed() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLastSubscribed;
    }

protected:
    void onSubscribeResult(std::uint16_t requestId, lattice::ResourceId id, lattice::Result result,
                           const lattice::Value& value) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLastSubscribed = id;
        }
        ResourceClient::onSubscribeResult(requestId, id, result, value);
    }

private:
    std::mutex mMutex;
    lattice::ResourceId mLastSubscribed = lattice::ID_INVALID_RESOURCE;
};

TEST_F(ResourceClientTest, NotificationsOfLocalResourcesAndUnconvertibleValues) {
    LocalServices services;
    ASSERT_TRUE(services.started());
    Notifications notifications;
    std::unique_ptr<SubscribingClient> client;
    const ReleasedOnContext<SubscribingClient> releaseClient(client);
    onContext([&] {
        client = std::make_unique<SubscribingClient>(
            "kdx", (mRoot / "cache").string(), "4.1.0", "CLIENT01", 3000, kClientContext,
            notifications.callback(), nullptr, "/kdx", false);
    });

    // A resource of this node's own middleware arrives under the API root's Lattice node.
    KDX::Response answer =
        client->syncRequest(Operation::SUBSCRIBE, "/Lattice/Time", "", 5000, true);
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    ltjson::Json got = notifications.next();
    EXPECT_EQ(got["Method"].string_value(), "PUT") << got.dump();
    EXPECT_EQ(got["Uri"].string_value(), "/kdx/Lattice/Lattice/Time") << got.dump();
    EXPECT_EQ(got["Body"].type(), ltjson::Json::NUMBER) << got.dump();
    ASSERT_EQ(client->syncRequest(Operation::UNSUBSCRIBE, "/Lattice/Time", "", 5000, true).status(),
              200);

    // A value the device's metadata cannot describe is reported and delivered without a body.
    answer = request(Operation::SUBSCRIBE, "/Sync/BusyState", "", 5000, client.get());
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    const lattice::ResourceId busyState = client->lastSubscribed();
    for (;;) {
        got = notifications.next();
        ASSERT_EQ(got.type(), ltjson::Json::OBJECT);
        if (got["Uri"].string_value() == mSerial + "/Sync/BusyState") {
            break;
        }
    }
    testsupport::LogCapture log;
    std::uint8_t bytes[8] = {};
    client->notify(busyState, lattice::Value(0x0777, lattice::Value::kLocalFlags, 0, bytes));
    got = notifications.next();
    EXPECT_EQ(got["Uri"].string_value(), mSerial + "/Sync/BusyState") << got.dump();
    EXPECT_EQ(got.dump().find("Body"), std::string::npos) << got.dump();
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "Failed to convert notify ltValue to json"), 1u);
}

TEST_F(ResourceClientTest, StreamedMetadataServesLaterRequestsWithoutAskingTheDevice) {
    std::unique_ptr<ResourceClient> client = makeClient();
    const ReleasedOnContext<ResourceClient> releaseClient(client);
    client->setMetadataStreaming(mSerial, true);
    const std::int64_t before = metaRequests();
    KDX::Response answer = request(Operation::GET, "/Dev/Sample", "", 5000, client.get());
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_EQ(parse(answer.message())["Content"]["heartRates"].type(), ltjson::Json::ARRAY)
        << answer.message();
    const std::int64_t streamed = metaRequests();
    // The hash and the stream's chunks, several of them.
    EXPECT_GT(streamed - before, 2);

    // Other resources, their parameters and answers: all in the streamed metadata.
    answer = request(Operation::PUT, "/System/Mode", R"({"NewState": 3})", 5000, client.get());
    EXPECT_EQ(answer.status(), 200) << answer.errorText();
    answer = request(Operation::GET, "/System/Mode", "", 5000, client.get());
    ASSERT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_EQ(parse(answer.message())["Content"]["current"].int_value(), 3) << answer.message();
    answer = request(Operation::PUT, "/Dev/Time?value=1234567", "", 5000, client.get());
    EXPECT_EQ(answer.status(), 200) << answer.errorText();
    answer = request(Operation::GET, "/Dev/Slot/2/Name", "", 5000, client.get());
    EXPECT_EQ(answer.status(), 200) << answer.errorText();
    EXPECT_EQ(metaRequests(), streamed);
}

TEST_F(ResourceClientTest, RequestsToThisNodeFetchItsMetadataEveryTime) {
    LocalServices services;
    ASSERT_TRUE(services.started());
    std::unique_ptr<ResourceClient> client = makeClient();
    const ReleasedOnContext<ResourceClient> releaseClient(client);
    // Its metadata may change while the service runs: every request reads it again.
    std::uint32_t last = services.metaRequests();
    for (int i = 0; i < 2; ++i) {
        const KDX::Response answer =
            client->syncRequest(Operation::GET, "/Lattice/Info", "", 5000, true);
        ASSERT_EQ(answer.status(), 200) << answer.errorText();
        const ltjson::Json content = parse(answer.message())["Content"];
        EXPECT_EQ(content.type(), ltjson::Json::OBJECT) << answer.message();
        EXPECT_GT(services.metaRequests(), last + 2) << i;
        last = services.metaRequests();
    }
    // Typed parameters, an enumeration among them, reach the provider: it knows no such module.
    const KDX::Response answer =
        client->syncRequest(Operation::PUT, "/Lattice/System/Launcher",
                            R"({"name": "NoSuchModule", "command": 1})", 5000, true);
    EXPECT_EQ(static_cast<int>(answer.status()), 404) << answer.errorText();
    EXPECT_EQ(answer.errorText(), "[lt] Operation failed");
}

// Calls a hook, once, when the first chunk of a metadata stream arrives.
class StreamWatchingClient : public ResourceClient {
public:
    using ResourceClient::ResourceClient;
    std::function<void()> onFirstChunk;

protected:
    void onGetResult(std::uint16_t requestId, lattice::ResourceId id, lattice::Result result,
                     const lattice::Value& value) override {
        if (onFirstChunk && result == 100 && value.getType() == lattice::LIST_OF_BYTES) {
            std::function<void()> hook = std::move(onFirstChunk);
            onFirstChunk = nullptr;
            hook();
        }
        ResourceClient::onGetResult(requestId, id, result, value);
    }
};

TEST_F(ResourceClientTest, OneStreamPerLatticeAtATime) {
    std::unique_ptr<StreamWatchingClient> client;
    const ReleasedOnContext<StreamWatchingClient> releaseClient(client);
    onContext([&] {
        client = std::make_unique<StreamWatchingClient>("kdx", (mRoot / "cache").string(), "4.1.0",
                                                        "CLIENT01", 3000, kClientContext);
    });
    client->setMetadataStreaming(mSerial, true);
    // The device stops answering once the stream has begun, so that it stays open.
    std::atomic<bool> stopped{false};
    client->onFirstChunk = [&] {
        mSimulator.signal(SIGSTOP);
        stopped = true;
    };
    KDX::Response first;
    std::thread streaming(
        [&] { first = request(Operation::GET, "/Dev/Sample", "", 20000, client.get()); });
    ASSERT_TRUE(waitFor([&] { return stopped.load(); }));
    const KDX::Response second = request(Operation::GET, "/Dev/Sample", "", 5000, client.get());
    mSimulator.signal(SIGCONT);
    streaming.join();
    EXPECT_EQ(static_cast<int>(second.status()), 409);
    EXPECT_EQ(second.errorText(), "[lt] metadata streaming ongoing");
    EXPECT_EQ(first.status(), 200) << first.errorText();
    // The stream is over: the lattice streams again when it needs to.
    EXPECT_EQ(request(Operation::GET, "/Dev/Sample", "", 5000, client.get()).status(), 200);
}

}  // namespace
}  // namespace ltclient
