/*
 * Runs the device resources inside a real server and checks what a client sees: answers, published
 * events, the device lists and the paths below a device. The fixture gives each test a new server
 * on its own temporary directory, with the resources joined to one another by DevicesServer.
 * Requests go through a blocking helper, while collectors, set up before the action they watch,
 * pick up the events. The middleware is a recording fake unless a test restarts the server with
 * the real node. Later tests put a wrapper between a connector and the server to stop it in the
 * middle of a post.
 */
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/kdx/EventCollector.h"
#include "core/kdx/Events.h"
#include "core/kdx/LatticeBase.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/TaskManager.h"
#include "lattice/glue/Lattice.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/ConnectingDevices.h"
#include "resources/devices/DeviceConnector.h"
#include "resources/devices/Devices.h"

#include "support/LogCapture.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>

using namespace KDX;
using ltjson::Json;
namespace fs = boost::filesystem;

namespace {

// An upper bound for the blocking waits, so that a missing answer or event fails a test instead of
// hanging it. Waits that expect nothing to come use a much shorter time of their own.
const std::uint64_t kWaitMs = 10000;

// A parse error is recorded as a failure together with the text, but the test goes on with
// whatever value the parser gave back.
Json parse(const std::string& text) {
    std::string error;
    auto json = Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

// The middleware node: records the requests it is given and answers 200.
class FakeLattice : public LT::LatticeBase {
public:
    explicit FakeLattice(const Server* server) : LatticeBase(server) {}
    // Accepts the provider but calls neither callback, so no route ever comes or goes by itself
    // with this node.
    bool addProvider(LT::OwnedProvider, std::function<void()>, std::function<void()>) override {
        return true;
    }
    // Each record is operation, device, URI and body joined by single spaces; an empty body
    // therefore leaves a space at the end. The last two arguments are not recorded. The lock is
    // needed because requests may come from several threads at once.
    Response sync(int operation, const std::string& device, const std::string& uri,
                  const std::string& body, std::uint64_t, bool) override {
        std::lock_guard<std::mutex> guard(mMutex);
        mRequests.push_back(std::to_string(operation) + " " + device + " " + uri + " " + body);
        return Response(OK, R"({"Content":1})", {}, {});
    }
    void notify(const Json&) override {}
    // Returns a copy made under the lock, so the test can look at it while other requests are
    // still being added.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mRequests;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mRequests;
};

// The legacy access node: answers with the URI it saw, and may hold GETs until released.
class Access : public ServerNode<JsonBody> {
public:
    Access() : ServerNode("Access", nullptr, true) {}
    void hold() { mHeld = true; }
    // The flag changes under the mutex, so a GET that has just found it set cannot fall asleep
    // after the notification and miss it.
    void release() {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mHeld = false;
        }
        mChanged.notify_all();
    }
    // Raised before the GET starts to wait: a test that sees 1 here knows that a request is inside
    // the handler and still unanswered if hold() was called.
    std::atomic<int> entered{0};

protected:
    using ServerNode<JsonBody>::get;
    // One answer serves several tests. Uri and Body show what was forwarded, while State and
    // deviceInfo are what a refresh of a legacy device picks out: APP_NOK and version 2.0.0 turn
    // up in the device record after updateDevice().
    Response get(const Header& header, const Json& body) override {
        ++entered;
        std::unique_lock<std::mutex> lock(mMutex);
        // The wait is bounded and its result ignored: if a test ends early without release(), the
        // request still finishes and the thread behind it can be joined.
        mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return !mHeld; });
        return Response(
            OK,
            Json(Json::object{{"Uri", Json(header.mUri)},
                              {"Body", body},
                              {"State", Json("APP_NOK")},
                              {"deviceInfo", parse(R"({"version":{"software":"2.0.0"}})")}})
                .dump(),
            {}, {});
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mHeld = false;
};

// The device resources assembled as the server assembly does.
class DevicesServer : public ServerImpl {
public:
    // The base class gets a factory instead of a finished node, because the node needs the server
    // and its task manager. The flag is captured by value, so the factory does not depend on how
    // long the constructor's parameter lives.
    DevicesServer(const std::string& data, const std::string& config, const std::string& tmp,
                  bool middleware = false)
        : ServerImpl(
              data, config, tmp, "KDX",
              [middleware](const Server* server,
                           std::weak_ptr<TaskManager> tasks) -> std::shared_ptr<LT::LatticeBase> {
                  if (middleware) return std::make_shared<LT::Lattice>(server, tasks);
                  return std::make_shared<FakeLattice>(server);
              }) {}

    // Tasks still running call the server's verbs: they end before any part of the server
    // goes.
    ~DevicesServer() override {
        // A destructor's body runs before the members and the base class are destroyed, so a task
        // that ends during the join can still go through post() and its watch mutex.
        if (const auto tasks = getTaskManager().lock()) tasks->join();
    }

    // Both are filled in by addResources() and are null before it has run. Tests use them to call
    // the resources directly, without a request.
    std::shared_ptr<ConnectedDevices> connected;
    std::shared_ptr<DeviceConnector> connector;

    // Called with the URI and body of each POST before it goes out; nullptr ends it.
    void watchPosts(std::function<void(const std::string&, const std::string&)> watch) {
        // Takes the same mutex under which the watcher is called. Once this returns, the previous
        // watcher is neither running nor going to run, so the locals it refers to may go.
        std::lock_guard<std::mutex> guard(mWatchMutex);
        mWatch = std::move(watch);
    }
    using ServerImpl::post;
    // The watcher runs on the posting thread with the mutex held, so it must not post through this
    // server itself: the mutex is not recursive. The lock is given up before the real post, which
    // may take long or lead to further posts.
    std::uint32_t post(const std::string& uri, const std::string& body,
                       const Callback& callback) const override {
        {
            std::lock_guard<std::mutex> guard(mWatchMutex);
            if (mWatch) mWatch(uri, body);
        }
        return ServerImpl::post(uri, body, callback);
    }

protected:
    // The order matters: ConnectedDevices comes first because Devices and the connector are built
    // on it, and the connector is handed back to it only once both exist. The middleware node is
    // passed on as a weak pointer, so these resources do not keep it alive through it.
    void addResources(const std::shared_ptr<Node>& root) override {
        const std::weak_ptr<LT::LatticeBase> lattice = getLattice();
        connected = std::make_shared<ConnectedDevices>(this, getTaskManager(), lattice);
        setConnectedDevices(connected);
        root->createChild(connected);
        root->createChild(std::make_shared<Devices>(this, connected, lattice));
        root->createChild(std::make_shared<ConnectingDevices>(this));
        connector = std::make_shared<DeviceConnector>(this, connected, lattice);
        setDeviceConnector(connector);
        connected->setDeviceConnector(connector);
        // The event listener is looked up by path and used at once, so it has to be in the tree
        // before this runs.
        std::dynamic_pointer_cast<Events>(root->find("KDX/EventListener", true))
            ->setConnectedDevices(connected);
    }

private:
    // Mutable because post() is const and still has to lock it.
    mutable std::mutex mWatchMutex;
    std::function<void(const std::string&, const std::string&)> mWatch;
};

using Collector = EventCollector<JsonBody, std::optional<Json>>;

// The parts of a reply that the tests compare, copied out so that they outlive the Sync that
// received them.
struct Answer {
    Status status;
    std::string reason;
    std::string location;
    Json body;
};

// Owns the temporary directory and the server on it. A test that needs the real middleware calls
// start(true) first, which replaces the server made by SetUp().
class DeviceResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path() replaces the percent signs with random characters, so test processes
        // running side by side do not share their data.
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-devices-%%%%%%%%");
        for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(mDir / sub);
        // The stream is a temporary, closed at the end of this statement. The settings file is
        // thus complete before the settings are pointed at its directory and reset.
        std::ofstream((mDir / "config" / "VellumSettings.xml").string())
            << "<vellum><settings><threadPoolSize>4</threadPoolSize></settings></vellum>";
        Vellum::setConfigDirectory(mDir / "config");
        Vellum::Settings::reset();
        start(false);
    }
    void start(bool middleware) {
        // The old server goes before the new one is built. Assigning the new one directly would
        // construct it while the old one still used the same directories.
        server.reset();
        server =
            std::make_unique<DevicesServer>(path("data"), path("config"), path("tmp"), middleware);
        server->init();
        // The cast gives null for the real node, which is why the check below compares it with the
        // flag. Tests that call start(true) must not use this member.
        lattice = std::dynamic_pointer_cast<FakeLattice>(server->getLattice().lock());
        ASSERT_EQ(!middleware, lattice != nullptr);
    }
    void TearDown() override {
        // The server goes before its directories are removed. A failure to remove them is ignored,
        // so it does not change the outcome of a test.
        server.reset();
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }

    // The parent has to be added first, since the second call names it as the place for Access.
    // The node is returned so that a test can hold its GETs and count them.
    std::shared_ptr<Access> addAccess() {
        auto access = std::make_shared<Access>();
        EXPECT_TRUE(server->addResource(
            std::make_shared<ServerNode<JsonBody>>("LegacyDevice", nullptr), ""));
        EXPECT_TRUE(server->addResource(access, "LegacyDevice"));
        return access;
    }

    // Blocks until the answer is there or the time is up, so a test needing two requests at once
    // must put one on another thread. A type other than POST, PUT or DEL is sent as a GET.
    Answer request(CallType type, const std::string& uri, const std::string& body = "") {
        Sync<JsonBody> sync({1, std::chrono::milliseconds(0), {}}, {}, server.get());
        const auto answer = type == POST  ? sync.post(uri, body, kWaitMs)
                            : type == PUT ? sync.put(uri, body, kWaitMs)
                            : type == DEL ? sync.del(uri, body, kWaitMs)
                                          : sync.get(uri, body, kWaitMs);
        return {answer.status(), answer.mHeader.mReason, answer.mHeader.mLocation, answer.mBody};
    }
    Answer post(const std::string& body) {
        return request(POST, "kelvor://KDX/ConnectedDevices", body);
    }

    // Passed to the collector to turn a result into the event's JSON. An empty optional from
    // collect() means that nothing came in time.
    static std::optional<Json> event(const Collector::Result& r) { return r.mBody; }
    // The next event of that method; events of others are passed over.
    static std::optional<Json> next(Collector& events, const std::string& method) {
        // The time limit applies to each event, not to the whole search. Events passed over are
        // consumed: after next(events, "PUT") an earlier POST can no longer be collected.
        for (;;) {
            auto published = events.collect(event, kWaitMs);
            if (!published || (*published)["Method"].string_value() == method) return published;
        }
    }

    fs::path mDir;
    std::unique_ptr<DevicesServer> server;
    std::shared_ptr<FakeLattice> lattice;
};

// The serial also serves as the first part of the device's URI and as the Location of the answer
// to the post.
const char* const kUsbDevice =
    R"({"Serial":"SER1","Connection":{"Type":"USB"},"DeviceInfo":{"Name":"Watch"}})";

// Follows one device through its whole life, each step starting from the state the previous one
// left. The device is checked in three places: the list of connected devices, the list of known
// devices, and its own path.
TEST_F(DeviceResourcesTest, ADeviceIsPostedListedUpdatedAndDeleted) {
    Collector events(server.get(), "KDX/ConnectedDevices", OK, kWaitMs);

    auto answer = post(kUsbDevice);
    EXPECT_EQ(CREATED, answer.status);
    EXPECT_EQ("SER1", answer.location);
    auto published = events.collect(event, kWaitMs);
    ASSERT_TRUE(published);
    EXPECT_EQ("POST", (*published)["Method"].string_value());
    EXPECT_EQ("SER1", (*published)["Body"]["Serial"].string_value());

    answer = request(GET, "kelvor://KDX/ConnectedDevices");
    EXPECT_EQ(OK, answer.status);
    EXPECT_EQ(parse(R"(["SER1"])"), answer.body["Devices"]);
    EXPECT_TRUE(answer.body["SER1"]["Connected"].bool_value());
    // The time differs from run to run, so only its length is checked.
    EXPECT_EQ(19u, answer.body["SER1"]["LastConnectedTime"].string_value().size());

    // Requests below the device reach the middleware with the decoded query.
    answer = request(GET, "kelvor://SER1/Dev/Info?a=1%20b");
    EXPECT_EQ(OK, answer.status);
    ASSERT_EQ(1u, lattice->requests().size());
    // The leading 1 is the operation number the node got for this GET, the %20 of the query has
    // become a space, and the last space stands before an empty body.
    EXPECT_EQ("1 SER1 kelvor://SER1/Dev/Info?a=1 b ", lattice->requests().front());

    EXPECT_EQ(CONFLICT, post(kUsbDevice).status);
    EXPECT_EQ("Already connected", post(kUsbDevice).reason);

    answer = request(PUT, "kelvor://KDX/ConnectedDevices",
                     R"({"Serial":"SER1","Connection":{"Type":"USB"},"DeviceInfo":{"Name":"W2"}})");
    EXPECT_EQ(OK, answer.status);
    published = next(events, "PUT");
    ASSERT_TRUE(published);
    EXPECT_EQ("W2", (*published)["Body"]["DeviceInfo"]["Name"].string_value());
    // With a serial in the body the answer is that device's record itself, not the list with one
    // entry per device.
    answer = request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"SER1"})");
    EXPECT_EQ("W2", answer.body["DeviceInfo"]["Name"].string_value());

    // DEL of the device's own path takes it out of the tree and tells the listeners.
    answer = request(DEL, "kelvor://SER1/");
    EXPECT_EQ(OK, answer.status);
    published = next(events, "DEL");
    ASSERT_TRUE(published);
    EXPECT_EQ("SER1", (*published)["Body"]["Serial"].string_value());
    EXPECT_EQ(NOT_FOUND, request(GET, "kelvor://SER1/Dev/Info").status);
    answer = request(GET, "kelvor://KDX/ConnectedDevices");
    EXPECT_EQ(parse("[]"), answer.body["Devices"]);
    // The two lists differ here: a device that has gone leaves ConnectedDevices but stays in
    // Devices, marked as not connected. The count of 1 at the end shows that its return uses the
    // known entry again and adds no second one.
    answer = request(GET, "kelvor://KDX/Devices", R"({"Serial":"SER1"})");
    EXPECT_EQ(OK, answer.status);
    EXPECT_FALSE(answer.body["Connected"].bool_value());
    EXPECT_EQ(NOT_FOUND,
              request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"SER1"})").status);

    // Posted again, the same device is connected and reachable again.
    EXPECT_EQ(CREATED, post(kUsbDevice).status);
    EXPECT_EQ(OK, request(GET, "kelvor://SER1/Dev/Info").status);
    EXPECT_EQ(1u, request(GET, "kelvor://KDX/Devices").body.array_items().size());
}

// The node's paths are booked before the device is listed: a client that finds the device in
// the list, or hears of it, reaches its paths at once.
TEST_F(DeviceResourcesTest, ADeviceIsListedOnlyOnceItsNodeIsBooked) {
    // Counted from the watcher, which sees a post before it goes out. If the device can already be
    // found at that moment, it was listed ahead of its paths.
    std::atomic<int> bookings{0};
    std::atomic<int> listedFirst{0};
    server->watchPosts([&](const std::string& uri, const std::string& body) {
        // Posts to the device list, such as the test's own, are not bookings. What is left is
        // recognised by its body, which has a string member named after the serial.
        if (uri.find("ConnectedDevices") != std::string::npos) return;
        std::string error;
        if (Json::parse(body, error)["SER1"].type() != Json::STRING) return;
        ++bookings;
        if (server->connected->findDevice("SER1", true)) ++listedFirst;
    });
    // New, and known but gone from the tree.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(CREATED, post(kUsbDevice).status) << round;
        EXPECT_EQ(OK, request(GET, "kelvor://SER1/Dev/Info").status) << round;
        EXPECT_EQ(OK, request(DEL, "kelvor://SER1/").status) << round;
    }
    // The watcher refers to the counters above, so it is taken away before they go out of scope.
    server->watchPosts(nullptr);
    // One booking per round. Without this check, a filter that matched nothing would let the zero
    // below pass without proving anything.
    EXPECT_EQ(2, bookings.load());
    EXPECT_EQ(0, listedFirst.load());
}

// A device that comes and goes is detached and attached again, the same node each time.
TEST_F(DeviceResourcesTest, ADeviceConnectedAgainAndAgainKeepsItsParent) {
    // The root is kept across the rounds so that its count of detached nodes can be compared with
    // the thousand connections: a new node for each would let the count grow, while reuse leaves
    // at most one.
    const auto root = server->connected->getRoot();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(CREATED, post(kUsbDevice).status);
        ASSERT_EQ(OK, request(DEL, "kelvor://SER1/").status);
    }
    EXPECT_LE(root->detachedCount(), 1u);
    ASSERT_EQ(CREATED, post(kUsbDevice).status);
    const auto device = root->find("SER1", true);
    ASSERT_NE(device, nullptr);
    // Cleaning happens while the device is attached again, so it must leave the node alone: the
    // parent is still the root and the path still answers.
    root->cleanDetached();
    EXPECT_EQ(root, device->getParent());
    EXPECT_EQ(OK, request(GET, "kelvor://SER1/Dev/Info").status);
}

// First come refused posts, then refused updates, each group followed by a check that the lists
// and the existing nodes are as before.
TEST_F(DeviceResourcesTest, BadPostsAndUpdatesAreRefusedAndChangeNothing) {
    // This device gives the later cases something to clash with and to update. Its Type stands at
    // the top level here, yet the record read back near the end has it under Connection.
    EXPECT_EQ(CREATED, post(R"({"Serial":"OTHER","Type":"USB"})").status);
    struct Case {
        const char* body;
        Status status;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"Type":"USB"})", BAD_REQUEST, "Serial not found"},
        {R"({"Serial":"../KDX","Type":"USB"})", BAD_REQUEST, "Invalid serial"},
        {R"({"Serial":"A B","Type":"USB"})", BAD_REQUEST, "Invalid serial"},
        {R"({"Serial":"T1","Connection":{"Type":"TCP","Port":"7000"}})", BAD_REQUEST,
         "Invalid ConnectedDevice POST"},
        // Names that another node already carries, in any case.
        {R"({"Serial":"kdx","Type":"USB"})", CONFLICT, "Serial names another resource"},
        {R"({"Serial":"other","Type":"USB"})", CONFLICT, "Serial names another resource"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto answer = post(c.body);
        EXPECT_EQ(c.status, answer.status);
        // Only part of the reason has to match here, so the answer may say more. The updates
        // further down compare the whole text.
        EXPECT_NE(std::string::npos, answer.reason.find(c.reason)) << answer.reason;
    }
    // Only OTHER is known after the refused posts, and the server's own KDX paths still answer
    // although two of the serials aimed at that name.
    EXPECT_EQ(1u, request(GET, "kelvor://KDX/Devices").body.array_items().size());
    EXPECT_EQ(OK, request(GET, "kelvor://KDX/Version").status);

    // An update must name a connected device and make a usable record.
    const Case updates[] = {
        {R"({"Serial":"NONE","Type":"USB"})", BAD_REQUEST, "Invalid device update"},
        {R"({"Serial":"OTHER","Connection":{"Type":"UDP"}})", BAD_REQUEST, "Invalid device update"},
    };
    for (const auto& c : updates) {
        SCOPED_TRACE(c.body);
        const auto answer = request(PUT, "kelvor://KDX/ConnectedDevices", c.body);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.reason, answer.reason);
    }
    // The refused change to UDP must not have touched the stored record.
    const auto other = request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"OTHER"})");
    EXPECT_EQ("USB", other.body["Connection"]["Type"].string_value());

    // An empty serial counts as a device that is not found; it is not taken as a request for the
    // whole list.
    EXPECT_EQ(NOT_FOUND, request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":""})").status);
    // The list itself cannot be deleted; a device is removed by a DEL of its own path.
    EXPECT_EQ("del() implementation missing. Fix your code!",
              request(DEL, "kelvor://KDX/ConnectedDevices").reason);

    // A legacy device without a friendly name is still taken and listed.
    EXPECT_EQ(CREATED, post(R"({"Serial":"L0","Connection":{"Type":"Legacy"}})").status);
    EXPECT_EQ(OK, request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"L0"})").status);
}

// The serials differ partly in case only, and still count as one: of the six posts one is answered
// CREATED and the other five CONFLICT. Which spelling wins is left open.
TEST_F(DeviceResourcesTest, PostsOfOneNewSerialAtOnceMakeOneDevice) {
    std::vector<std::future<Answer>> posts;
    for (const char* serial : {"DUP", "DUP", "dup", "DUP", "Dup", "DUP"}) {
        // launch::async forces a thread for each post. With the default policy a post could be put
        // off until get() and the six would run one after another, with no race to test.
        posts.push_back(std::async(std::launch::async, [this, serial] {
            return post(std::string(R"({"Type":"USB","Serial":")") + serial + "\"}");
        }));
    }
    int created = 0;
    for (auto& p : posts) {
        const auto answer = p.get();
        if (answer.status == CREATED) {
            ++created;
        } else {
            EXPECT_EQ(CONFLICT, answer.status);
        }
    }
    EXPECT_EQ(1, created);
    EXPECT_EQ(1u,
              request(GET, "kelvor://KDX/ConnectedDevices").body["Devices"].array_items().size());
}

TEST_F(DeviceResourcesTest, AFailedNodeCreationLeavesTheDeviceDisconnected) {
    // Someone else owns the location the device's node would register.
    struct Owner : ServerNode<JsonBody> {
        // Its POST answers with the Location SER1, the very name that the device's node would
        // need.
        Owner() : ServerNode("Owner", nullptr) {}
        using ServerNode<JsonBody>::post;
        Response post(const Json&) override { return Response::makePost(OK, "SER1"); }
    };
    ASSERT_TRUE(server->addResource(std::make_shared<Owner>(), "KDX"));
    Sync<JsonBody> owner({1, std::chrono::milliseconds(0), {}}, {}, server.get());
    // The location is taken only by a post that has gone through the server, so this has to
    // succeed before the device is posted.
    ASSERT_EQ(OK, owner.post("kelvor://KDX/Owner", "{}", kWaitMs).status());

    const auto answer = post(kUsbDevice);
    EXPECT_EQ(CONFLICT, answer.status);
    // After the failure the device is known but not connected: missing from the connected list,
    // and present in Devices with Connected false.
    EXPECT_EQ(NOT_FOUND,
              request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"SER1"})").status);
    const auto known = request(GET, "kelvor://KDX/Devices", R"({"Serial":"SER1"})");
    EXPECT_FALSE(known.body["Connected"].bool_value());
    // Not stuck as connected: the next post tries again rather than answering 409 for good.
    EXPECT_NE("Already connected", post(kUsbDevice).reason);
}

// A legacy device takes one request at a time. The first GET is stopped inside the access node, so
// the second one is sure to find the device reserved.
TEST_F(DeviceResourcesTest, ASecondLegacyRequestWhileOneRunsIsBusy) {
    const auto access = addAccess();
    ASSERT_EQ(
        CREATED,
        post(R"({"Serial":"L1","Connection":{"Type":"Legacy"},"DeviceInfo":{"Name":"D"}})").status);

    access->hold();
    // Runs on another thread because the request blocks until the access node is released.
    auto first = std::async(std::launch::async,
                            [&] { return request(GET, "kelvor://L1/Dev/Info", R"({"x":1})"); });
    // Waiting for the handler to be entered makes the order certain; a second request sent earlier
    // could itself become the first.
    ASSERT_TRUE(testsupport::waitFor([&] { return access->entered.load() == 1; }));
    const auto second = request(GET, "kelvor://L1/Dev/Info");
    EXPECT_EQ(CONFLICT, second.status);
    EXPECT_EQ("Device is busy", second.reason);
    access->release();

    const auto answer = first.get();
    EXPECT_EQ(OK, answer.status);
    EXPECT_EQ("kelvor://LegacyDevice/Access/L1/Dev/Info", answer.body["Uri"].string_value());
    EXPECT_EQ(1, answer.body["Body"]["x"].int_value());
    // The reservation ended with the request.
    EXPECT_EQ(OK, request(GET, "kelvor://L1/Dev/Info").status);
    EXPECT_EQ(DeviceWorker::kIdle, server->connected->findDevice("L1", true)->getWorkerState());

    struct Case {
        CallType type;
        const char* body;
        Status status;
        const char* reason;
    };
    // Refusals of the legacy device: a POST is not implemented and comes back with no reason, and
    // a PUT whose body is not JSON is turned down for its content.
    for (const auto& c : {Case{POST, "{}", NOT_IMPLEMENTED, ""},
                          Case{PUT, "{bad", BAD_REQUEST, "invalid content"}}) {
        const auto refused = request(c.type, "kelvor://L1/Settings", c.body);
        EXPECT_EQ(c.status, refused.status);
        EXPECT_EQ(c.reason, refused.reason);
    }
    // None of the requests to the legacy device, forwarded or refused, went to the middleware.
    EXPECT_TRUE(lattice->requests().empty());
}

TEST_F(DeviceResourcesTest, ConnectingDevicesChecksAndPublishesProgress) {
    Collector events(server.get(), "KDX/ConnectingDevices", OK, kWaitMs);
    struct Case {
        const char* body;
        Status status;
    };
    // Either a serial or an address is enough to name the device, but two empty ones are not. The
    // state is required and must match in case: FinishConnect is a state, finishconnect is not.
    const Case cases[] = {
        {R"({"Serial":"S","State":"AboutToConnect"})", OK},
        {R"({"Address":"10.0.0.1","State":"Disconnected"})", OK},
        {R"({"Serial":"","Address":"","State":"FinishConnect"})", BAD_REQUEST},
        {R"({"Serial":"S","State":"finishconnect"})", BAD_REQUEST},
        {R"({"Serial":"S"})", BAD_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.status, request(PUT, "kelvor://KDX/ConnectingDevices", c.body).status);
        // A refused PUT is published too, with its error status in the event. Collecting inside
        // the loop pairs each event with the request that caused it.
        const auto published = events.collect(event, kWaitMs);
        ASSERT_TRUE(published);
        EXPECT_EQ(static_cast<int>(c.status), (*published)["Response"]["Status"].int_value());
    }
}

// Seven reports make five events. For serial S the repeated AboutToConnect and the Unknown are
// dropped, leaving AboutToConnect, Disconnected, AboutToConnect. The two reports for address A
// both go out, since without a serial a repeat is not held back.
TEST_F(DeviceResourcesTest, TheConnectorPublishesEachStateChangeOnce) {
    Collector events(server.get(), "KDX/ConnectingDevices", OK, kWaitMs);
    auto& connector = *server->connector;
    connector.doConnectionEvent("S", ConnectingDevices::AboutToConnect, "");
    connector.doConnectionEvent("S", ConnectingDevices::AboutToConnect, "");
    connector.doConnectionEvent("S", ConnectingDevices::Unknown, "");
    connector.doConnectionEvent("S", ConnectingDevices::Disconnected, "");
    connector.doConnectionEvent("S", ConnectingDevices::AboutToConnect, "");
    connector.doConnectionEvent("", ConnectingDevices::AboutToConnect, "A");
    connector.doConnectionEvent("", ConnectingDevices::AboutToConnect, "A");
    // The capture starts just before the report that names neither serial nor address, which is
    // logged as an error and publishes nothing.
    testsupport::LogCapture log;
    connector.doConnectionEvent("", ConnectingDevices::AboutToConnect, "");
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "No serial nor address available for connection event"));

    // In the order they were made, whichever workers run the puts.
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        const auto published = events.collect(event, kWaitMs);
        ASSERT_TRUE(published);
        seen.push_back((*published)["Body"].dump());
    }
    // A sixth event would mean that one of the dropped reports had been published after all.
    EXPECT_FALSE(events.collect(event, 100));
    // Members come from an unordered map: print them sorted.
    const auto sorted = [](const std::string& text) {
        const auto members = parse(text).map_items();
        Json::object object(members.begin(), members.end());
        // Sorting by member name makes two texts with the same members in a different order dump
        // alike. The order of the events themselves is left as it was.
        std::sort(object.begin(), object.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return Json(object).dump();
    };
    std::vector<std::string> expected;
    for (const char* text :
         {R"({"Serial":"S","State":"AboutToConnect"})", R"({"Serial":"S","State":"Disconnected"})",
          R"({"Serial":"S","State":"AboutToConnect"})",
          R"({"Address":"A","State":"AboutToConnect"})",
          R"({"Address":"A","State":"AboutToConnect"})"}) {
        expected.push_back(sorted(text));
    }
    std::vector<std::string> normalised;
    for (const auto& text : seen) normalised.push_back(sorted(text));
    EXPECT_EQ(expected, normalised);
}

TEST_F(DeviceResourcesTest, LegacyDevicesConnectAndDisconnectThroughTheConnector) {
    addAccess();
    Collector progress(server.get(), "KDX/ConnectingDevices", OK, kWaitMs);
    Collector devices(server.get(), "KDX/ConnectedDevices", OK, kWaitMs);
    auto& connector = *server->connector;
    // Pairs of callback number and reported state, in the order of the calls. The lock lets a
    // callback run on a thread other than the test's.
    std::vector<std::pair<std::uint32_t, DeviceConnector::ConnectionState>> calls;
    std::mutex callsLock;
    for (int i = 0; i < 2; ++i) {
        // The loop variable is captured by value because it is gone when the callback runs; the
        // list and its lock live until the end of the test. Ids start at 1, so i + 1 is also the
        // id expected back.
        const auto id = connector.addConnectionCallback(
            [&, i](const std::string&, DeviceConnector::ConnectionState state) {
                std::lock_guard<std::mutex> guard(callsLock);
                calls.emplace_back(i + 1, state);
            });
        EXPECT_EQ(static_cast<std::uint32_t>(i + 1), id);
    }

    // The boot-loader marker is split off the name: "Dive BSL" is stored as Name "Dive" and State
    // "BSL".
    connector.doDeviceConnected("Dive BSL", "L2", "", "", "1.2.3", "0042");
    auto published = progress.collect(event, kWaitMs);
    ASSERT_TRUE(published);
    EXPECT_EQ("FinishConnect", (*published)["Body"]["State"].string_value());
    auto data = request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"L2"})").body;
    EXPECT_EQ("Dive", data["DeviceInfo"]["Name"].string_value());
    EXPECT_EQ("BSL", data["DeviceInfo"]["State"].string_value());
    EXPECT_EQ("1.2.3", data["DeviceInfo"]["SwVersion"].string_value());
    EXPECT_EQ(Json::NUL, data["DeviceInfo"]["variant"].type());
    {
        std::lock_guard<std::mutex> guard(callsLock);
        EXPECT_EQ((std::vector<std::pair<std::uint32_t, DeviceConnector::ConnectionState>>{
                      {1, DeviceConnector::ConnectionState::Connected},
                      {2, DeviceConnector::ConnectionState::Connected}}),
                  calls);
        // Emptied so that the comparison after the disconnect sees only what was reported since.
        calls.clear();
    }
    published = next(devices, "POST");
    ASSERT_TRUE(published);
    EXPECT_EQ("L2", (*published)["Body"]["Serial"].string_value());
    EXPECT_EQ(201, (*published)["Response"]["Status"].int_value());

    // Connected already: nothing is posted or published again.
    connector.doDeviceConnected("Dive", "L2", "1.2.3", "0042");
    EXPECT_FALSE(progress.collect(event, 100));

    // A refresh asks the legacy resources for the state and the version, and republishes.
    server->connected->updateDevice("L2");
    published = next(devices, "PUT");
    ASSERT_TRUE(published);
    data = request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"L2"})").body;
    // The stored name no longer carries the boot-loader marker: the device is asked.
    EXPECT_EQ("APP_NOK", data["DeviceInfo"]["State"].string_value());
    // The refresh replaces the 1.2.3 given at connection with the access node's 2.0.0, which is
    // stored under sw as well.
    EXPECT_EQ("2.0.0", data["DeviceInfo"]["SwVersion"].string_value());
    EXPECT_EQ("2.0.0", data["DeviceInfo"]["sw"].string_value());
    EXPECT_EQ(std::make_pair(std::string("Dive"), Device::APP_NOK),
              server->connected->getDeviceState("L2", "Dive"));

    // With the first callback removed, only number 2 is told of the disconnect.
    connector.removeConnectionCallback(1);
    connector.doDeviceDisconnected("L2", "0042");
    published = progress.collect(event, kWaitMs);
    ASSERT_TRUE(published);
    // Compared as maps, so the order of the members in the event does not matter.
    EXPECT_EQ(parse(R"({"State":"Disconnected","Serial":"L2","Address":"0042"})").map_items(),
              (*published)["Body"].map_items());
    published = next(devices, "DEL");
    ASSERT_TRUE(published);
    EXPECT_EQ("L2", (*published)["Body"]["Serial"].string_value());
    // Polled, because the DEL event may be seen before the device's path has stopped answering.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return request(GET, "kelvor://L2/Dev/Info").status == NOT_FOUND; }));
    {
        std::lock_guard<std::mutex> guard(callsLock);
        EXPECT_EQ((std::vector<std::pair<std::uint32_t, DeviceConnector::ConnectionState>>{
                      {2, DeviceConnector::ConnectionState::Disconnected}}),
                  calls);
    }
    // The device is already gone, so a second report publishes nothing.
    connector.doDeviceDisconnected("L2", "0042");
    EXPECT_FALSE(progress.collect(event, 100));

    // Reports whose serial could not name a node are refused.
    testsupport::LogCapture log;
    connector.doDeviceConnected("X", "../KDX", "1", "1");
    connector.doDeviceDisconnected("KDX/EventListener", "");
    EXPECT_EQ(2u, log.count(LOG_LEVEL_ERROR, "refused"));
    // The second serial was the path of an existing node, which must still be there.
    EXPECT_EQ(OK, request(GET, "kelvor://KDX/EventListener").status);
}

TEST_F(DeviceResourcesTest, LostReportsRespectAnExpectedStateChange) {
    Collector progress(server.get(), "KDX/ConnectingDevices", OK, kWaitMs);
    auto& connector = *server->connector;
    // No address is given, so the UUID stands in for it in the published event.
    connector.doLtDeviceDiscovered(LT::ConnectionType::Ble, "B1", "Band", "", "uuid-1");
    auto published = progress.collect(event, kWaitMs);
    ASSERT_TRUE(published);
    EXPECT_EQ("AboutToConnect", (*published)["Body"]["State"].string_value());
    EXPECT_EQ("uuid-1", (*published)["Body"]["Address"].string_value());
    EXPECT_EQ(1u, connector.discoveredLtDevicesWithSerial());

    connector.connectDevice("B1", parse(R"({"Type":"BLE","UUID":"uuid-1"})"),
                            parse(R"({"Serial":"B1","Name":"Band"})"));
    published = progress.collect(event, kWaitMs);
    ASSERT_TRUE(published);
    EXPECT_EQ("FinishConnect", (*published)["Body"]["State"].string_value());
    const auto device = connector.findDevice("B1");
    ASSERT_TRUE(device);

    // The device restarts into another mode: it stays, and waits to come back.
    device->setConnectionState(DeviceWorker::kExpectStateChange);
    // The first lost report turns the expected change into waiting, and the second finds the
    // device waiting. Neither disconnects it.
    connector.doLtDeviceLost("B1", "", false);
    EXPECT_EQ(DeviceWorker::kWaiting, device->getConnectionState());
    connector.doLtDeviceLost("B1", "", false);
    EXPECT_TRUE(device->connected());

    // A forced loss takes it whatever its state.
    device->deviceLost("B1");
    published = progress.collect(event, kWaitMs);
    ASSERT_TRUE(published);
    EXPECT_EQ("Disconnected", (*published)["Body"]["State"].string_value());
    // Only the serial was passed to deviceLost(), yet the event still carries the address known
    // from the discovery.
    EXPECT_EQ("uuid-1", (*published)["Body"]["Address"].string_value());
    EXPECT_FALSE(device->connected());
    // The two counts part here: the entry counted after the discovery is gone, while the serial
    // itself is still remembered.
    EXPECT_EQ(0u, connector.discoveredLtDevicesWithSerial());
    EXPECT_EQ(1u, connector.discoveredSerials());
}

}  // namespace

namespace {

// The server as a connector sees it, whose answers to posts wait until released.
class HeldAnswers : public Server {
public:
    // Keeps only a reference, so the wrapped server has to outlive this object.
    explicit HeldAnswers(const Server& server) : mServer(server) {}
    // Works once and for good: nothing sets the flag again, so later answers pass straight
    // through.
    void release() {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mHeld = false;
        }
        mChanged.notify_all();
    }
    // Counts the answers that have arrived and is not lowered on release. A value of 1 means that
    // the server has handled the post while the caller has not yet heard of it.
    mutable std::atomic<int> held{0};

    using Server::del;
    using Server::get;
    using Server::post;
    using Server::put;
    std::uint32_t post(const std::string& uri, const std::string& body,
                       const Callback& callback) const override {
        // A copy, because the answer may come after the caller's callback object has gone; the
        // function below then takes its own copy along.
        const Callback inner = callback;
        return mServer.post(
            uri, body,
            Callback(Function([this, inner](std::uint32_t id, CallType type, const Header& header,
                                            const void* answer) {
                // Only the answer is held; calls of another type go straight to the caller. The
                // wait blocks the thread that delivers the answer, for kWaitMs at most.
                if (type == RESPONSE) {
                    ++held;
                    std::unique_lock<std::mutex> lock(mMutex);
                    mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                      [this] { return !mHeld; });
                }
                return inner(id, type, header, answer);
            })));
    }
    // The other three verbs are passed on directly, so a disconnect can run to its end while a
    // post is being held.
    std::uint32_t get(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mServer.get(uri, body, callback);
    }
    std::uint32_t put(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mServer.put(uri, body, callback);
    }
    std::uint32_t del(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mServer.del(uri, body, callback);
    }

private:
    const Server& mServer;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    mutable bool mHeld = true;
};

// The fake never reports a route, so the real node is used and its notification is called by hand.
TEST_F(DeviceResourcesTest, ALostRouteDisconnectsItsDeviceUntilShutdown) {
    start(true);
    const auto node = std::dynamic_pointer_cast<LT::Lattice>(server->getLattice().lock());
    ASSERT_TRUE(node);
    ASSERT_TRUE(node->isInitialized());
    auto& connector = *server->connector;
    for (const char* serial : {"R1", "R2"}) {
        // No serial or name is given in the device information; the serial argument is enough for
        // the device to be listed.
        connector.connectDevice(serial, parse(R"({"Type":"USB"})"), parse("{}"));
        ASSERT_TRUE(connector.findDevice(serial)) << serial;
    }

    // The device leaves the connector's list before this call returns, whereas its path is polled
    // for below because it may answer a little longer.
    node->routingTableNotify("R1", 7, 1);
    EXPECT_FALSE(connector.findDevice("R1"));
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return request(GET, "kelvor://R1/Dev/Info").status == NOT_FOUND; }));

    // Once shut down, the connector hears nothing more from the node.
    connector.shutdown();
    // The same kind of notification that removed R1 leaves R2 in place once the connector is shut
    // down.
    node->routingTableNotify("R2", 8, 2);
    EXPECT_TRUE(connector.findDevice("R2"));
}

// Uses a second connector, which shares the device list with the server's own but posts through
// the wrapper. The wrapper is declared first, so it is destroyed after the connector that points
// to it.
TEST_F(DeviceResourcesTest, ADeviceThatGoesWhileItIsPostedIsTakenOutAgain) {
    HeldAnswers held(*server);
    DeviceConnector connector(&held, server->connected, server->getLattice());
    std::atomic<int> connects{0};
    connector.addConnectionCallback([&](const std::string&, DeviceConnector::ConnectionState s) {
        if (s == DeviceConnector::ConnectionState::Connected) ++connects;
    });

    auto connecting = std::async(std::launch::async, [&] {
        connector.connectDevice("M1", parse(R"({"Type":"USB"})"), parse(R"({"Serial":"M1"})"));
    });
    // From here on the device exists on the server, but connectDevice() is still waiting for the
    // answer to its post.
    ASSERT_TRUE(testsupport::waitFor([&] { return held.held.load() == 1; }));
    // The post is done but its answer is not back: the disconnect report is not held up.
    connector.doDeviceDisconnected("M1", "");
    // A wait of zero only asks for the state: the connection is still under way, so the disconnect
    // report came back without waiting for it.
    EXPECT_EQ(std::future_status::timeout, connecting.wait_for(std::chrono::milliseconds(0)));

    held.release();
    connecting.get();
    // The post itself had succeeded. The disconnect noted in the meantime is acted on once the
    // answer is back, so the device is removed and Connected is not reported to the callback.
    EXPECT_FALSE(connector.findDevice("M1"));
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return request(GET, "kelvor://M1/Dev/Info").status == NOT_FOUND; }));
    EXPECT_EQ(0, connects.load());
}

// A shutdown returns only once a call under way has ended, and from then on no report, the
// disconnect road included, reaches the server: the server may then go.
TEST_F(DeviceResourcesTest, AShutdownWaitsForTheCallUnderWayAndTakesNoWorkAfterIt) {
    Collector progress(server.get(), "KDX/ConnectingDevices", OK, kWaitMs);
    HeldAnswers held(*server);
    DeviceConnector connector(&held, server->connected, server->getLattice());
    auto connecting = std::async(std::launch::async, [&] {
        connector.connectDevice("M1", parse(R"({"Type":"USB"})"), parse(R"({"Serial":"M1"})"));
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return held.held.load() == 1; }));
    // Takes the one event of the connection out of the collector, so that the last check of the
    // test can expect none.
    ASSERT_TRUE(progress.collect(event, kWaitMs)) << "FinishConnect";

    // On its own thread, because shutdown() has to block here; the timeout on the next line shows
    // that it does.
    auto stopping = std::async(std::launch::async, [&] { connector.shutdown(); });
    EXPECT_EQ(std::future_status::timeout, stopping.wait_for(std::chrono::milliseconds(200)));
    held.release();
    ASSERT_EQ(std::future_status::ready, stopping.wait_for(std::chrono::milliseconds(kWaitMs)));
    connecting.get();
    // The call under way was allowed to finish its work, so the device is connected even though
    // the shutdown had already begun.
    ASSERT_TRUE(connector.findDevice("M1"));

    // One report of each kind, including a lost report with its last argument true. Afterwards M1
    // is still connected, L3 was not added, no discovery was recorded and no progress was
    // published.
    connector.doDeviceDisconnected("M1", "");
    connector.doLtDeviceLost("M1", "", true);
    connector.doDeviceConnected("Dive", "L3", "1.2.3", "0043");
    connector.doLtDeviceDiscovered(LT::ConnectionType::Ble, "B2", "Band", "", "uuid-2");
    connector.doConnectionEvent("M1", ConnectingDevices::FailedToConnect, "");
    EXPECT_TRUE(connector.findDevice("M1"));
    EXPECT_TRUE(connector.findDevice("M1")->connected());
    EXPECT_FALSE(connector.findDevice("L3"));
    EXPECT_EQ(0u, connector.discoveredSerials());
    EXPECT_FALSE(progress.collect(event, 100));
}

}  // namespace

namespace {

// The endpoint text is taken apart: its last part becomes the number 9312 in Port, and Address
// keeps the host without the port. The event and the device list must agree on both, so a listener
// need not ask the list.
TEST_F(DeviceResourcesTest, TheConnectEventGivesTheSimulatorsPortAsTheDeviceListDoes) {
    Collector devices(server.get(), "KDX/ConnectedDevices", OK, kWaitMs);
    auto& connector = *server->connector;
    // As discovery records a simulator: its endpoint is the port text.
    connector.connectDevice(
        "T1", parse(R"({"Type":"TCP","Port":"127.0.0.1:9312","Address":"127.0.0.1:9312"})"),
        parse(R"({"Serial":"T1","Name":"Simulator"})"));
    const auto published = next(devices, "POST");
    ASSERT_TRUE(published);
    // Refers into the published event, which stays alive and unchanged until the end of the test.
    const Json& connection = (*published)["Body"]["Connection"];
    EXPECT_EQ(Json::NUMBER, connection["Port"].type()) << published->dump();
    EXPECT_EQ(9312, connection["Port"].int_value());
    EXPECT_EQ("127.0.0.1", connection["Address"].string_value());
    const Json listed =
        request(GET, "kelvor://KDX/ConnectedDevices", R"({"Serial":"T1"})").body["Connection"];
    EXPECT_EQ(listed["Port"], connection["Port"]) << listed.dump();
    EXPECT_EQ(listed["Address"], connection["Address"]);
}

}  // namespace
