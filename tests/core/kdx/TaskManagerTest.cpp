#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/common/StringConversions.h"
#include "core/kdx/DeferredResponse.h"
#include "core/kdx/Event.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/ServerContract.h"
#include "core/kdx/ServiceManagerBase.h"
#include "core/kdx/Task.h"
#include "core/kdx/TaskManager.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

using namespace KDX;

namespace {

const auto kWait = std::chrono::seconds(5);

struct Call {
    std::uint32_t ownTaskId = 0;
    CallType type = UNKNOWN;
    Header header;
    std::string body;
    bool hasBody = false;
};

using Handler = std::function<Response(const Call&)>;

// One party of the tests: records what reaches its callback (answers and, for an owner,
// requests) and answers requests with its handler.
class Party {
public:
    explicit Party(Handler handler = {}) : mHandler(std::move(handler)) {}

    Callback callback() {
        return Callback(
            [this](std::uint32_t id, CallType type, const Header& header, const void* body) {
                Call call{id, type, header, {}, body != nullptr};
                if (body) call.body = *static_cast<const std::string*>(body);
                {
                    // Notified under the lock: a waiter that sees the call may free the party.
                    std::lock_guard<std::mutex> guard(mMutex);
                    (type == RESPONSE ? mAnswers : mRequests).push_back(call);
                    mChanged.notify_all();
                }
                if (type == RESPONSE) return Response();
                return mHandler ? mHandler(call) : Response(NOT_IMPLEMENTED, {}, {}, {});
            });
    }

    Call answer() { return next(mAnswers); }
    Call request() { return next(mRequests); }
    std::size_t requestCount() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mRequests.size();
    }

private:
    Call next(std::deque<Call>& queue) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, kWait, [&] { return !queue.empty(); })) {
            ADD_FAILURE() << "nothing arrived";
            return {};
        }
        Call call = queue.front();
        queue.pop_front();
        return call;
    }

    Handler mHandler;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Call> mAnswers;
    std::deque<Call> mRequests;
};

std::string contract(const std::string& name) { return "{\"" + name + "\":\"\"}"; }

// Answers a registration below itself with the child's path.
Response registerBelow(const Call& call, const std::string& path) {
    return Response::makePost(OK, path + "/" + ServerContract::parse(call.body));
}

class TestTaskManager : public TaskManager {
public:
    using TaskManager::setLastTaskId;
    using TaskManager::TaskManager;
};

class TaskManagerTest : public ::testing::Test {
protected:
    // The API root node: takes registrations below it and answers everything else 200.
    Party root{[](const Call& call) {
        if (call.type == POST && call.body.find("\":\"\"}") != std::string::npos) {
            return registerBelow(call, "KDX");
        }
        return Response::makePost(OK, "", "\"root\"");
    }};
    TestTaskManager manager{1};  // one public worker: requests run in order

    Call send(CallType type, const std::string& uri, const std::string& body, Party& party) {
        EXPECT_NE(0u, manager.post(type, uri, body, party.callback())) << uri;
        return party.answer();
    }
    void registerRoot() {
        const auto answer = send(POST, "kelvor://", contract("KDX"), root);
        ASSERT_EQ(OK, answer.header.mStatus);
        ASSERT_EQ("KDX", answer.header.mLocation);
    }
};

}  // namespace

TEST_F(TaskManagerTest, RegistrationsBookNamesAndRequestsReachTheLongestOwnedPrefix) {
    EXPECT_EQ(1u, manager.post(POST, "kelvor://", contract("KDX"), root.callback()));
    const auto booked = root.answer();
    EXPECT_EQ(OK, booked.header.mStatus);
    EXPECT_EQ("KDX", booked.header.mLocation);
    EXPECT_EQ(1u, booked.header.mTaskId);
    EXPECT_EQ(RESPONSE, booked.type);

    Party devices([](const Call& call) {
        if (call.type == POST) return registerBelow(call, "KDX/Devices");
        return Response::makePost(OK, "", "[1]");
    });
    EXPECT_EQ(2u, manager.post(POST, "kdx://KDX", contract("Devices"), devices.callback()));
    const auto registration = root.request();
    EXPECT_EQ(1u, registration.ownTaskId);
    EXPECT_EQ("kelvor://KDX", registration.header.mUri);
    EXPECT_EQ(2u, registration.header.mTaskId);
    EXPECT_EQ("KDX/Devices", devices.answer().header.mLocation);

    Party client;
    EXPECT_EQ(3u,
              manager.post(GET, "kelvor://kdx/DEVICES/123/Logbook?all=1", "", client.callback()));
    const auto routed = devices.request();
    EXPECT_EQ(2u, routed.ownTaskId);
    EXPECT_EQ(GET, routed.type);
    EXPECT_EQ("kelvor://kdx/DEVICES/123/Logbook", routed.header.mUri);
    EXPECT_EQ("?all=1", routed.header.mQuery);
    EXPECT_EQ(3u, routed.header.mTaskId);
    EXPECT_FALSE(routed.hasBody);
    const auto answer = client.answer();
    EXPECT_EQ(OK, answer.header.mStatus);
    EXPECT_EQ("[1]", answer.body);
    EXPECT_EQ(3u, answer.header.mContentLength);

    EXPECT_EQ("\"root\"", send(PUT, "kelvor://KDX/Other", "{}", client).body);
    EXPECT_EQ("{}", root.request().body);

    const auto twice = send(POST, "kelvor://", contract("kdx"), client);
    EXPECT_EQ(CONFLICT, twice.header.mStatus);
    EXPECT_EQ("kdx", twice.header.mLocation);
}

TEST_F(TaskManagerTest, RefusesWhatItCannotRoute) {
    struct Case {
        CallType type;
        const char* uri;
        std::string body;
        Status status;
        const char* error;
    } const cases[] = {
        {GET, "kelvor://KDX/NoSuchNode", "", NOT_FOUND, "Resource not found: KDX/NoSuchNode"},
        {GET, "kelvor://", "", NOT_FOUND, "Resource not found: "},
        {DEL, "kelvor:// KDX//No Such/", "", NOT_FOUND, "Resource not found: KDX/NoSuch"},
        // A path that leaves its node, or holds what nobody can type, is looked up nowhere.
        {DEL, "kelvor://KDX/EventListener/../Version", "", BAD_REQUEST, "Invalid path"},
        {GET, "kelvor://KDX/%2e%2E/x", "", BAD_REQUEST, "Invalid path"},
        {PUT, "kelvor://KDX/Version%00", "", BAD_REQUEST, "Invalid path"},
        {POST, "kelvor://%2e", "", BAD_REQUEST, "Invalid path"},
        {GET, "eventlistener://KDX/EventListener/1", "", BAD_REQUEST,
         "Unsupported protocol: eventlistener"},
        {POST, "kelvor://", "not json", BAD_REQUEST, "Invalid contract"},
        {POST, "kelvor://", R"({"a":"x"})", BAD_REQUEST, "Invalid contract"},
        {POST, "kelvor://", R"({"a":"","b":""})", BAD_REQUEST, "Invalid contract"},
    };
    Party client;
    for (const auto& c : cases) {
        const auto answer = send(c.type, c.uri, c.body, client);
        EXPECT_EQ(c.status, answer.header.mStatus) << c.uri;
        EXPECT_EQ(c.error, answer.header.mReason) << c.uri;
    }
    registerRoot();
    EXPECT_EQ("\"root\"", send(GET, "kelvor://KDX/NoSuchNode", "", client).body);
}

TEST_F(TaskManagerTest, AUriPastTheBoundIsRefusedUnreadAndALookUpBelowItIsLinear) {
    registerRoot();
    Party deep([](const Call& call) {
        if (call.type == POST) return registerBelow(call, "KDX/Deep");
        return Response::makePost(OK, "", "\"deep\"");
    });
    ASSERT_NE(0u, manager.post(POST, "kdx://KDX", contract("Deep"), deep.callback()));
    ASSERT_EQ("KDX/Deep", deep.answer().header.mLocation);
    Party client;

    // 300,000 segments, 600 kB: answered before anything is parsed or looked up.
    std::string segments;
    for (int i = 0; i < 300000; ++i) segments += "/b";
    const std::string tooLong = "kelvor://KDX/Deep" + segments;
    auto hashed = manager.hashedBytes();
    for (const CallType type : {GET, PUT, POST, DEL}) {
        const auto answer = send(type, tooLong, "{}", client);
        EXPECT_EQ(REQUEST_URL_TOO_LARGE, answer.header.mStatus) << type;
        EXPECT_NE(std::string::npos,
                  answer.header.serialize(true).find("\"Reason\": \"REQUEST_URL_TOO_LARGE\""));
        // Its beginning only.
        EXPECT_EQ(0u, tooLong.rfind(answer.header.mUri, 0));
        EXPECT_GE(256u, answer.header.mUri.size());
    }
    EXPECT_EQ(hashed, manager.hashedBytes());
    // A booked name past the bound is neither parsed nor compared with the names owned.
    const auto booking = send(POST, "kelvor://", contract("x" + segments), client);
    EXPECT_EQ(REQUEST_URL_TOO_LARGE, booking.header.mStatus);
    EXPECT_NE(std::string::npos,
              booking.header.serialize(true).find("\"Reason\": \"REQUEST_URL_TOO_LARGE\""));
    EXPECT_TRUE(booking.header.mLocation.empty());
    EXPECT_EQ(0u, deep.requestCount());

    // At the bound: every prefix of 32,000 segments is tried in one pass over the path, where
    // hashing each prefix anew would hash a gigabyte.
    const std::string longest = "kelvor://KDX/Deep" + segments.substr(0, kMaxUriBytes - 17);
    ASSERT_EQ(kMaxUriBytes, longest.size());
    hashed = manager.hashedBytes();
    EXPECT_EQ("\"deep\"", send(GET, longest, "", client).body);
    EXPECT_EQ(GET, deep.request().type);
    EXPECT_LE(manager.hashedBytes() - hashed, 3 * longest.size());
    // Nothing below is owned, and the owner of the longest prefix is met as before.
    EXPECT_EQ("\"root\"", send(GET, "kelvor://KDX/Dee/" + segments.substr(0, 1000), "", client).body);
}

TEST_F(TaskManagerTest, AnOwnerThatAnswersLaterHoldsNoWorker) {
    registerRoot();
    std::mutex mutex;
    std::vector<std::shared_ptr<DeferredResponse>> pending;
    Party slow([&](const Call& call) {
        if (call.type == POST) return Response();
        auto later = std::make_shared<DeferredResponse>();
        std::lock_guard<std::mutex> guard(mutex);
        pending.push_back(later);
        return Response::later(later);
    });
    ASSERT_EQ("KDX/Slow", send(POST, "kelvor://KDX", contract("Slow"), slow).header.mLocation);

    Party waiting;
    Party other;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(0u, manager.post(GET, "kelvor://KDX/Slow", "", waiting.callback()));
    }
    for (int i = 0; i < 3; ++i) slow.request();
    // The only worker is free: another request is answered while three wait.
    EXPECT_EQ("\"root\"", send(GET, "kelvor://KDX/Other", "", other).body);

    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(3u, pending.size());
    pending[1]->complete(Response(OK, "\"second\"", {}, {}));
    pending[1]->complete(Response(OK, "\"ignored\"", {}, {}));
    EXPECT_EQ("\"second\"", waiting.answer().body);
    for (const auto index : {0, 2}) pending[index]->complete(Response(REQUEST_TIMEOUT, {}, {}, {}));
    EXPECT_EQ(REQUEST_TIMEOUT, waiting.answer().header.mStatus);
    EXPECT_EQ(REQUEST_TIMEOUT, waiting.answer().header.mStatus);
}

namespace {
std::mutex gLogMutex;
std::vector<std::string> gLog;
bool captureLog(LogLevel level, const char* line) {
    std::lock_guard<std::mutex> guard(gLogMutex);
    gLog.push_back(std::to_string(level) + line);
    return false;
}
}  // namespace

TEST_F(TaskManagerTest, RefusesMalformedUrisWithoutCallingBack) {
    Vellum::setDebugLogCallback(&captureLog);
    Party client;
    EXPECT_EQ(0u, manager.post(GET, "KDX/Devices", "", client.callback()));
    Vellum::setDebugLogCallback(nullptr);
    {
        std::lock_guard<std::mutex> guard(gLogMutex);
        ASSERT_EQ(1u, gLog.size());
        EXPECT_EQ(0u, gLog[0].find("4"));
        EXPECT_NE(std::string::npos, gLog[0].find("Task::create() malformed uri: KDX/Devices"));
    }
    // The refused request used up no id that a caller saw.
    EXPECT_EQ(2u, manager.post(GET, "kelvor://x", "", client.callback()));
    client.answer();
}

TEST_F(TaskManagerTest, TaskIdsSkipZeroAndIdsStillOwned) {
    EXPECT_EQ(1u, manager.getUniqueId());
    registerRoot();  // owns id 2
    manager.setLastTaskId(0xfffffffeu);
    EXPECT_EQ(0xffffffffu, manager.getUniqueId());
    EXPECT_EQ(1u, manager.getUniqueId());
    EXPECT_EQ(3u, manager.getUniqueId());
}

TEST_F(TaskManagerTest, PrivateRequestsRunOnAPoolOfTheirOwn) {
    TaskManager single(1);
    EXPECT_EQ(1u, single.publicWorkers());
    EXPECT_EQ(2u, single.privateWorkers());
    EXPECT_EQ(3u, TaskManager(0).privateWorkers() + TaskManager(0).publicWorkers());

    // The public pool's only worker waits for a private request: it can only finish when
    // that request runs elsewhere.
    Party inner;
    Party owner([&](const Call& call) {
        if (call.type == POST) return registerBelow(call, "KDX");
        if (call.header.mUri.find("Inner") != std::string::npos) {
            return Response::makePost(OK, "", "\"" + call.header.mUri + "\"");
        }
        if (single.post(GET, "kdx://KDX/Inner?x=1", "", inner.callback()) == 0) return Response();
        return Response::makePost(OK, "", inner.answer().body);
    });
    ASSERT_NE(0u, single.post(POST, "kdx://", contract("KDX"), owner.callback()));
    EXPECT_EQ("KDX", owner.answer().header.mLocation);
    Party client;
    ASSERT_NE(0u, single.post(GET, "kelvor://KDX/Outer", "", client.callback()));
    EXPECT_EQ("\"kelvor://KDX/Inner\"", client.answer().body);

    single.close();
    EXPECT_EQ(0u, single.post(GET, "kelvor://KDX/Outer", "", client.callback()));
    EXPECT_EQ(0u, single.post(GET, "kdx://KDX/Outer", "", client.callback()));
}

TEST(TaskManagerSettingTest, PoolSizeComesFromTheSettings) {
    const auto dir = boost::filesystem::temp_directory_path() /
                     boost::filesystem::unique_path("kdx-settings-%%%%%%%%");
    boost::filesystem::create_directories(dir);
    Vellum::setConfigDirectory(dir);
    const std::pair<const char*, int> cases[] = {{"8", 8},    {"300", 6}, {"-1", 6},
                                                 {"text", 6}, {"0", 0},   {nullptr, 6}};
    for (const auto& c : cases) {
        {
            std::ofstream file((dir / "VellumSettings.xml").string());
            file << "<vellum><settings>";
            if (c.first) file << "<threadPoolSize>" << c.first << "</threadPoolSize>";
            file << "<other>1</other></settings></vellum>";
        }
        Vellum::Settings::reset();
        EXPECT_EQ(c.second, TaskManager::poolSizeSetting()) << (c.first ? c.first : "none");
    }
    boost::filesystem::remove_all(dir);
}

TEST_F(TaskManagerTest, AnswersDecideWhoOwnsWhat) {
    registerRoot();
    Party sub([](const Call& call) {
        if (call.type == POST) return Response::makePost(OK, "KDX/Sub/" + call.body);
        return Response(OK, {}, {}, {});
    });
    Party sibling;
    Party client;
    // What the root answers a POST decides; the body names the case.
    Party asker;
    Party rootLike([](const Call& call) {
        if (call.body == "redirect") return Response::makePost(TEMPORARY_REDIRECT, "KDX/There");
        if (call.body == "foreign") return Response::makePost(OK, "ftp://x/y");
        if (call.body == "relative") return Response::makePost(OK, "/Sub");
        if (call.body == "taken") return Response::makePost(CREATED, "kdx/sub");
        if (call.body == "sibling") return Response::makePost(OK, "KDX/Subx");
        return Response(NOT_FOUND, {}, {}, "nobody");
    });
    TaskManager m(2);
    ASSERT_NE(0u, m.post(POST, "kelvor://", contract("KDX"), rootLike.callback()));
    rootLike.answer();
    const auto post = [&](const std::string& body, Party& party) {
        EXPECT_NE(0u, m.post(POST, "kelvor://KDX/X", body, party.callback()));
        return party.answer().header;
    };
    const auto redirected = post("redirect", client);
    EXPECT_EQ(CREATED, redirected.mStatus);
    EXPECT_EQ("KDX/There", redirected.mLocation);
    const auto foreign = post("foreign", client);
    EXPECT_EQ(BAD_REQUEST, foreign.mStatus);
    EXPECT_EQ("x/y", foreign.mLocation);
    const auto relative = post("relative", sub);
    EXPECT_EQ(OK, relative.mStatus);
    EXPECT_EQ("KDX/Sub", relative.mLocation);
    EXPECT_EQ(CONFLICT, post("taken", client).mStatus);
    EXPECT_EQ(OK, post("sibling", sibling).mStatus);

    // Owners below the sub node, booked through it.
    Party a, b;
    ASSERT_NE(0u, m.post(POST, "kelvor://KDX/Sub", "A", a.callback()));
    EXPECT_EQ("KDX/Sub/A", a.answer().header.mLocation);
    ASSERT_NE(0u, m.post(POST, "kelvor://KDX/Sub", "A/B", b.callback()));
    EXPECT_EQ("KDX/Sub/A/B", b.answer().header.mLocation);

    // A DEL the owner confirms releases it and everything below it.
    ASSERT_NE(0u, m.post(DEL, "kelvor://kdx/SUB", "", client.callback()));
    EXPECT_EQ(OK, client.answer().header.mStatus);
    const auto forcedA = a.request();
    EXPECT_EQ(DEL, forcedA.type);
    EXPECT_EQ("kelvor://kdx/sub/a", forcedA.header.mUri);
    EXPECT_EQ(0u, forcedA.header.mTaskId);
    EXPECT_EQ("kelvor://kdx/sub/a/b", b.request().header.mUri);
    EXPECT_EQ(0u, sibling.requestCount());
    ASSERT_NE(0u, m.post(GET, "kelvor://KDX/Sub/A/B", "", client.callback()));
    EXPECT_EQ(NOT_FOUND, client.answer().header.mStatus);  // rootLike answers now
    ASSERT_NE(0u, m.post(GET, "kelvor://KDX/Subx/1", "", client.callback()));
    EXPECT_EQ(GET, sibling.request().type);
    client.answer();

    // Subscription locations are confirmed whatever their owner says.
    ASSERT_NE(0u, m.post(DEL, "kelvor://KDX/EventListener/17", "", client.callback()));
    const auto confirmed = client.answer();
    EXPECT_EQ(OK, confirmed.header.mStatus);
    EXPECT_EQ("", confirmed.header.mReason);
    EXPECT_FALSE(confirmed.hasBody);
}

TEST_F(TaskManagerTest, FailuresInHandlersAndCallbacksStayInTheirRequest) {
    TaskManager m(1);  // one worker: it must survive every failure
    Party owner([](const Call& call) -> Response {
        if (call.type == POST) return registerBelow(call, "KDX");
        if (call.type == PUT) throw 42;
        throw std::runtime_error("boom");
    });
    ASSERT_NE(0u, m.post(POST, "kelvor://", contract("KDX"), owner.callback()));
    owner.answer();
    Party client;
    ASSERT_NE(0u, m.post(GET, "kelvor://KDX/A", "", client.callback()));
    const auto failed = client.answer();
    EXPECT_EQ(INTERNAL_SERVER_ERROR, failed.header.mStatus);
    EXPECT_EQ("boom", failed.header.mReason);
    ASSERT_NE(0u, m.post(PUT, "kelvor://KDX/A", "", client.callback()));
    EXPECT_EQ(INTERNAL_SERVER_ERROR, client.answer().header.mStatus);

    std::promise<void> thrown;
    Callback throwing([&](std::uint32_t, CallType, const Header&, const void*) -> Response {
        thrown.set_value();
        throw std::runtime_error("requester gone");
    });
    ASSERT_NE(0u, m.post(GET, "kelvor://KDX/A", "", throwing));
    EXPECT_EQ(std::future_status::ready, thrown.get_future().wait_for(kWait));
    ASSERT_NE(0u, m.post(GET, "kelvor://KDX/A", "", client.callback()));
    EXPECT_EQ(INTERNAL_SERVER_ERROR, client.answer().header.mStatus);

    // A callback without a target answers 500 as an owner.
    ASSERT_NE(0u, m.post(POST, "kelvor://KDX", R"({"Empty":""})", Callback()));
    ASSERT_NE(0u, m.post(GET, "kelvor://KDX/Empty", "", client.callback()));
    // KDX/Empty was booked by a task whose callback does nothing.
    EXPECT_EQ(INTERNAL_SERVER_ERROR, client.answer().header.mStatus);
}

namespace {

class FakeEvents : public EventHandler {
public:
    bool hasListener(const std::string& uri) override {
        std::lock_guard<std::mutex> guard(mutex);
        asked.push_back(uri);
        return listening;
    }
    void send(const std::string& uri, const std::string& event, bool force) override {
        std::lock_guard<std::mutex> guard(mutex);
        sent.push_back({uri, event, force});
        if (throwing) throw std::runtime_error("listener gone");
    }
    Response delTask(std::uint32_t taskId, const std::string&) override {
        std::lock_guard<std::mutex> guard(mutex);
        deleted.push_back(taskId);
        return Response(OK, {}, {}, {});
    }
    struct Sent {
        std::string uri, event;
        bool force;
    };
    std::mutex mutex;
    bool listening = true;
    bool throwing = false;
    std::vector<std::string> asked;
    std::vector<Sent> sent;
    std::vector<std::uint32_t> deleted;
};

class FakeServices : public ServiceManagerBase {
public:
    bool delService(const std::string& location, const std::string&) override {
        std::lock_guard<std::mutex> guard(mutex);
        asked.push_back(location);
        return location != keep;
    }
    std::string keep;
    std::mutex mutex;
    std::vector<std::string> asked;
};

}  // namespace

TEST_F(TaskManagerTest, ChangesRaiseEventsForListeners) {
    auto events = std::make_shared<FakeEvents>();
    manager.setEventHandler(events);
    registerRoot();
    Party client;
    // The event has left when the answer arrives.
    std::promise<std::size_t> sentAtAnswer;
    ASSERT_NE(0u, manager.post(PUT, "kelvor://KDX/Devices?x=1", R"({"EventType":"Changed","v":1})",
                               Callback([&](std::uint32_t, CallType, const Header&, const void*) {
                                   std::lock_guard<std::mutex> guard(events->mutex);
                                   sentAtAnswer.set_value(events->sent.size());
                                   return Response();
                               })));
    auto sentCount = sentAtAnswer.get_future();
    ASSERT_EQ(std::future_status::ready, sentCount.wait_for(kWait));
    EXPECT_EQ(2u, sentCount.get());
    send(GET, "kelvor://KDX/Devices", "", client);
    {
        std::lock_guard<std::mutex> guard(events->mutex);
        // The registration POST asked too; the GET did not.
        ASSERT_EQ(2u, events->asked.size());
        EXPECT_EQ("kelvor://KDX/Devices?x=1", events->asked[1]);
        ASSERT_EQ(2u, events->sent.size());
        EXPECT_FALSE(events->sent[1].force);
        std::string error;
        const auto event = ltjson::Json::parse(events->sent[1].event, error);
        EXPECT_EQ("PUT", event["Method"].string_value());
        EXPECT_EQ("kelvor://KDX/Devices?x=1", event["Uri"].string_value());
        EXPECT_EQ(1, event["Changed"]["v"].int_value());
        EXPECT_EQ(200, event["Response"]["Status"].int_value());
        EXPECT_EQ("root", event["Response"]["Body"].string_value());
        events->throwing = true;
    }
    // A failing delivery costs neither the answer nor the worker.
    EXPECT_EQ(OK, send(DEL, "kelvor://KDX/Devices", "", client).header.mStatus);
    manager.sendEvents("KDX/Devices", "{}", true);
    EXPECT_EQ(OK, send(POST, "kelvor://KDX/Devices", "{}", client).header.mStatus);
    std::lock_guard<std::mutex> guard(events->mutex);
    const auto forced = std::count_if(events->sent.begin(), events->sent.end(), [](const auto& e) {
        return e.force && e.uri == "KDX/Devices" && e.event == "{}";
    });
    EXPECT_EQ(1, forced);
}

TEST(ResourceManagerTest, NormalisesLocationsAndKeysThem) {
    TaskManager manager(1);
    auto events = std::make_shared<FakeEvents>();
    manager.setEventHandler(events);
    const auto task = [](std::uint32_t id, const char* uri = "kelvor://") {
        return Task::create(id, POST, uri, "", Callback());
    };
    const auto foo = task(1);
    EXPECT_EQ(CREATED, manager.ResourceManager::post("/Foo", foo));
    EXPECT_EQ("KDX/Foo", foo->getLocation());
    EXPECT_EQ(foo, manager.findTask("kdx/FOO", true));
    const auto bar = task(2);
    EXPECT_EQ(CREATED, manager.ResourceManager::post(" Foo//Bar/", bar));
    EXPECT_EQ("Foo/Bar", bar->getLocation());
    EXPECT_EQ(CONFLICT, manager.ResourceManager::post("kdx/foo", task(3)));
    EXPECT_EQ(BAD_REQUEST, manager.ResourceManager::post("ftp://a/b", task(4)));
    EXPECT_EQ(NOT_IMPLEMENTED, manager.ResourceManager::post("x", nullptr));

    const auto listener = task(5, "eventlistener://KDX/EventListener/5");
    EXPECT_EQ(CREATED,
              manager.ResourceManager::post("eventlistener://KDX/EventListener/5", listener));
    EXPECT_EQ("KDX/EventListener/5", listener->getLocation());
    EXPECT_EQ(CONFLICT,
              manager.ResourceManager::post("eventlistener://KDX/EventListener/5", task(6)));
    EXPECT_EQ(std::vector<std::uint32_t>{6}, events->deleted);
    // No location that could name another place, or never be released, is taken; a refused
    // subscription goes as a taken one does.
    for (const char* location : {"Foo/../Bar", "Foo//..", "kelvor://%2e%2e", "a\x01b", ".",
                                 "eventlistener://KDX/EventListener/..", "/x/%00"}) {
        EXPECT_EQ(BAD_REQUEST, manager.ResourceManager::post(location, task(7))) << location;
    }
    EXPECT_EQ((std::vector<std::uint32_t>{6, 7}), events->deleted);

    EXPECT_EQ(1u, manager.get(ResourceManager::KELVOR, "KDX/Foo/1/2"));
    EXPECT_EQ(0u, manager.get(ResourceManager::OTHER, "KDX/Foo/1/2"));
    EXPECT_EQ(0u, manager.get(ResourceManager::KELVOR, "Other"));
    EXPECT_EQ(nullptr, manager.get(99));
    EXPECT_EQ(bar, manager.get(2));

    // An unowned path releases nothing, not even owners below it.
    EXPECT_EQ(OK, manager.del(ResourceManager::KELVOR, "Foo", ""));
    EXPECT_EQ(bar, manager.get(2));
    EXPECT_EQ(BAD_REQUEST, manager.del(ResourceManager::OTHER, "Foo/Bar", ""));

    // The service manager may keep an owner.
    auto services = std::make_shared<FakeServices>();
    services->keep = "Foo/Bar";
    manager.setServiceManager(services);
    EXPECT_TRUE(manager.removeService("Other", ""));
    EXPECT_EQ(OK, manager.del(ResourceManager::KELVOR, "foo/bar", ""));
    EXPECT_EQ(bar, manager.get(2));
    services->keep.clear();
    EXPECT_EQ(OK, manager.del(ResourceManager::KELVOR, "foo/bar", "{}"));
    EXPECT_EQ(nullptr, manager.get(2));
    EXPECT_EQ(2u, events->deleted.back());
}

// A client's names (its requests carry its connection's token): stored as named, apart from
// the server's tree and from every other client's names, and released with the client.
TEST_F(TaskManagerTest, AClientsNamesStayApartFromOthersAndGoWithIt) {
    registerRoot();
    auto services = std::make_shared<FakeServices>();
    manager.setServiceManager(services);
    auto events = std::make_shared<FakeEvents>();
    manager.setEventHandler(events);
    Party a, b;
    auto tokenA = std::make_shared<int>(1);
    const auto tokenB = std::make_shared<int>(2);
    const auto from = [](Party& party, const std::shared_ptr<int>& token) {
        Callback callback = party.callback();
        callback.setRequester(token);
        return callback;
    };
    const auto post = [&](const std::string& uri, const std::string& body, Party& party,
                          const std::shared_ptr<int>& token) {
        EXPECT_NE(0u, manager.post(POST, uri, body, from(party, token))) << body;
        return party.answer().header.mStatus;
    };
    const auto book = [&](const std::string& name, Party& party,
                          const std::shared_ptr<int>& token) {
        return post("kelvor://", contract(name), party, token);
    };

    EXPECT_EQ(OK, book("Shared/Mine", a, tokenA));
    EXPECT_EQ(OK, book("Shared", a, tokenA));  // its own names may nest
    struct Case {
        const char* name;
        Status status;
    } const cases[] = {
        {"Shared", CONFLICT},
        {"shared/mine", CONFLICT},
        {"Shared/Mine/x", CONFLICT},
        {"KDX", CONFLICT},
        {"kdx/Settings/ABC", CONFLICT},
        {"KDX/EventListener/9", CONFLICT},
        // Names that would be stored otherwise than given.
        {"Victim%3A1", BAD_REQUEST},
        {"x%40Victim", BAD_REQUEST},
        {"Victim:1", BAD_REQUEST},
        {"x@Victim", BAD_REQUEST},
        {"Foo?q", BAD_REQUEST},
        {"With%25", BAD_REQUEST},
        {"Foo ", BAD_REQUEST},
        {"/Foo", BAD_REQUEST},
        {"kelvor://Foo", BAD_REQUEST},
        {"KDX%3A1/EventListener/9", BAD_REQUEST},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, book(c.name, b, tokenB)) << c.name;

    // Locations a node hands out lie below it, but never above or below another client's.
    EXPECT_EQ(OK, post("kelvor://KDX", contract("Claim"), b, tokenB));
    EXPECT_EQ(CONFLICT, post("kelvor://KDX", contract("Claim/Below"), a, tokenA));
    EXPECT_EQ(OK, post("kelvor://KDX", contract("Claim/Below"), b, tokenB));

    // A's names go with it, and with them its subscriptions and services; then whoever
    // listens to each name hears of its deletion, in the order of the names.
    EXPECT_EQ(OK, post("kelvor://KDX", contract("Listening"), a, tokenA));
    std::vector<std::uint32_t> ownedByA;
    for (const char* key : {"shared/mine", "shared", "kdx/listening"}) {
        const auto owner = manager.findTask(key, true);
        ASSERT_NE(nullptr, owner) << key;
        ownedByA.push_back(owner->getId());
    }
    {
        std::lock_guard<std::mutex> guard(services->mutex);
        services->asked.clear();
    }
    std::size_t sentBefore = 0;
    {
        std::lock_guard<std::mutex> guard(events->mutex);
        events->deleted.clear();
        sentBefore = events->sent.size();
    }
    manager.releaseRequester(tokenA);
    EXPECT_EQ(nullptr, manager.findTask("shared/mine", true));
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard<std::mutex> guard(events->mutex);
        return events->sent.size() == sentBefore + 3;
    }));
    {
        std::lock_guard<std::mutex> guard(events->mutex);
        std::sort(events->deleted.begin(), events->deleted.end());
        std::sort(ownedByA.begin(), ownedByA.end());
        EXPECT_EQ(ownedByA, events->deleted);
        // Written out as a request for the name would be: a bare host gets the path "/".
        const char* const released[] = {"kelvor://KDX/Listening", "kelvor://Shared/",
                                        "kelvor://Shared/Mine"};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto& sent = events->sent[sentBefore + i];
            EXPECT_EQ(released[i], sent.uri);
            EXPECT_EQ(Event::create("", DEL, released[i], Response(OK, {}, {}, {})), sent.event);
            EXPECT_FALSE(sent.force);
        }
    }
    {
        std::lock_guard<std::mutex> guard(services->mutex);
        std::sort(services->asked.begin(), services->asked.end());
        EXPECT_EQ((std::vector<std::string>{"KDX/Listening", "Shared", "Shared/Mine"}),
                  services->asked);
    }
    EXPECT_EQ(OK, book("Shared/Mine", b, tokenB));
    std::weak_ptr<const void> goneA = tokenA;
    tokenA.reset();
    Callback late = a.callback();
    late.setRequester(goneA);
    ASSERT_NE(0u, manager.post(POST, "kelvor://", contract("Late"), late));
    EXPECT_EQ(SERVICE_UNAVAILABLE, a.answer().header.mStatus);
    EXPECT_EQ(nullptr, manager.findTask("late", true));
    EXPECT_EQ(OK, book("Late", b, tokenB));
}

// Who may act on a name: a name of the service's own takes its place from any client, a
// client reaches another client's listener and releases another client's names not at all,
// and the server's own node is released by nobody.
TEST_F(TaskManagerTest, WhoMayActOnANameIsDecidedOnTheRoadToItsOwner) {
    registerRoot();
    const auto approve = [](const Call&) { return Response(OK, {}, {}, {}); };
    Party a(approve), b(approve), c(approve), device(approve);
    const auto tokenA = std::make_shared<int>(1);
    const auto tokenB = std::make_shared<int>(2);
    const auto tokenC = std::make_shared<int>(3);
    const auto from = [](Party& party, const std::shared_ptr<int>& token) {
        Callback callback = party.callback();
        callback.setRequester(token);
        return callback;
    };
    const auto ask = [&](CallType type, const std::string& uri, const std::string& body,
                         Party& party, const std::shared_ptr<int>& token) {
        EXPECT_NE(0u, manager.post(type, uri, body, from(party, token))) << uri;
        return party.answer().header.mStatus;
    };
    const auto book = [&](const std::string& name, Party& party,
                          const std::shared_ptr<int>& token) {
        return ask(POST, "kelvor://", contract(name), party, token);
    };

    // A device's node takes its name and everything below it from the client that booked
    // them while it was away; the client is told as by a DEL, and requests reach the device.
    EXPECT_EQ(OK, book("Serial1/Dev/Info", a, tokenA));
    EXPECT_EQ(OK, book("Serial2", a, tokenA));
    for (const char* serial : {"Serial1", "Serial2"}) {
        const auto registered = send(POST, "kdx://", contract(serial), device);
        EXPECT_EQ(OK, registered.header.mStatus) << serial;
        const auto told = a.request();
        EXPECT_EQ(DEL, told.type);
        EXPECT_EQ(0u, told.header.mTaskId);
        EXPECT_EQ("kelvor://" + Util::tolower(serial) + (serial[6] == '1' ? "/dev/info" : ""),
                  told.header.mUri);
    }
    // One that a client's request made (a device the client posted) takes that client's
    // names only: another open connection's name at or below it stays that client's.
    const auto onBehalfOf = [&](const std::shared_ptr<int>& token) {
        Callback callback = device.callback();
        callback.setOnBehalfOf(token);
        return callback;
    };
    EXPECT_EQ(OK, book("Serial3", a, tokenA));
    EXPECT_EQ(OK, book("Serial4/Child", a, tokenA));
    for (const char* serial : {"Serial3", "Serial4"}) {
        ASSERT_NE(0u, manager.post(POST, "kdx://", contract(serial), onBehalfOf(tokenC)));
        EXPECT_EQ(CONFLICT, device.answer().header.mStatus) << serial;
    }
    EXPECT_EQ(0u, a.requestCount());
    EXPECT_EQ(OK, ask(GET, "kelvor://Serial4/Child", "", b, tokenB));
    EXPECT_EQ("kelvor://Serial4/Child", a.request().header.mUri);
    ASSERT_NE(0u, manager.post(POST, "kdx://", contract("Serial3"), onBehalfOf(tokenA)));
    EXPECT_EQ(OK, device.answer().header.mStatus);
    EXPECT_EQ("kelvor://serial3", a.request().header.mUri);
    EXPECT_EQ(OK, ask(DEL, "kelvor://Serial4/Child", "", a, tokenA));
    EXPECT_EQ(DEL, a.request().type);

    EXPECT_EQ(CONFLICT, book("Serial1/Dev/Info", a, tokenA));
    EXPECT_EQ(OK, ask(GET, "kelvor://Serial1/Dev/Info", "", b, tokenB));
    EXPECT_EQ("kelvor://Serial1/Dev/Info", device.request().header.mUri);
    EXPECT_EQ(0u, a.requestCount());

    // B's listener: nothing from another client reaches it, also not below it; B itself and
    // the service do.
    const auto listener = Task::create(manager.getUniqueId(), POST, "kelvor://KDX/EventListener",
                                       "", from(b, tokenB));
    ASSERT_EQ(CREATED,
              manager.ResourceManager::post("eventlistener://KDX/EventListener/77", listener));
    for (const CallType type : {PUT, POST, GET, DEL}) {
        for (const char* uri :
             {"kelvor://KDX/EventListener/77", "kelvor://kdx/eventlistener/77/x"}) {
            EXPECT_EQ(FORBIDDEN, ask(type, uri, "{}", c, tokenC)) << type << uri;
        }
    }
    EXPECT_EQ(0u, b.requestCount());
    EXPECT_EQ(OK, ask(PUT, "kelvor://KDX/EventListener/77", "{}", b, tokenB));
    EXPECT_EQ(PUT, b.request().type);
    EXPECT_EQ(OK, send(PUT, "kelvor://KDX/EventListener/77", "{}", device).header.mStatus);
    EXPECT_EQ(PUT, b.request().type);

    // Another open connection's names are not released at, above or below them; its own DEL
    // releases the names below too.
    EXPECT_EQ(OK, book("Own", a, tokenA));
    EXPECT_EQ(OK, book("Own/Child", a, tokenA));
    for (const char* uri : {"kelvor://Own", "kelvor://own/Child", "kelvor://Own/Child/x"}) {
        EXPECT_EQ(FORBIDDEN, ask(DEL, uri, "", c, tokenC)) << uri;
    }
    EXPECT_EQ(OK, ask(DEL, "kelvor://KDX/EventListener/77", "", b, tokenB));
    EXPECT_EQ(DEL, b.request().type);
    EXPECT_EQ(OK, ask(DEL, "kelvor://Own", "", a, tokenA));
    EXPECT_EQ(DEL, a.request().type);
    EXPECT_EQ("kelvor://own/child", a.request().header.mUri);
    EXPECT_EQ(nullptr, manager.findTask("own/child", true));

    // The server's own node: no client's DEL reaches it, the service's DEL leaves it in place,
    // and no client books it.
    Party node(approve);
    Callback permanent = node.callback();
    permanent.setPermanent();
    ASSERT_NE(0u, manager.post(POST, "kelvor://", contract("AppServer"), permanent));
    EXPECT_EQ(OK, node.answer().header.mStatus);
    for (const char* uri : {"kelvor://AppServer", "kdx://appserver", "kelvor://AppServer/x"}) {
        EXPECT_EQ(FORBIDDEN, ask(DEL, uri, "", c, tokenC)) << uri;
    }
    EXPECT_EQ(0u, node.requestCount());
    EXPECT_EQ(OK, send(DEL, "kelvor://AppServer", "", device).header.mStatus);
    EXPECT_EQ(DEL, node.request().type);
    EXPECT_NE(nullptr, manager.findTask("appserver", true));
    EXPECT_EQ(CONFLICT, book("AppServer", c, tokenC));
}

namespace {

// A step that waits in a handler until the test lets it go on.
class Hold {
public:
    // Called where the step waits: tells the test, then waits to be let go (no longer than the
    // tests wait for anything).
    void reach() {
        std::unique_lock<std::mutex> lock(mMutex);
        mReached = true;
        mChanged.notify_all();
        mChanged.wait_for(lock, kWait, [this] { return mLetGo; });
    }
    bool waitReached() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kWait, [this] { return mReached; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLetGo = true;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mReached = false;
    bool mLetGo = false;
};

// Lets every service go; the one at `held` only once the test lets it.
class HeldServices : public ServiceManagerBase {
public:
    explicit HeldServices(std::string held) : mHeld(std::move(held)) {}
    bool delService(const std::string& location, const std::string&) override {
        if (location == mHeld) hold.reach();
        return true;
    }
    Hold hold;

private:
    std::string mHeld;
};

Callback from(Party& party, const std::shared_ptr<int>& token) {
    Callback callback = party.callback();
    callback.setRequester(token);
    return callback;
}

}  // namespace

// A DEL that the owner approves releases the name only while that owner still holds it: a
// device's node that took the name while the owner decided keeps it.
TEST_F(TaskManagerTest, ADelReleasesOnlyTheOwnerItWasRoutedTo) {
    registerRoot();
    Hold deciding;
    Party a([&](const Call& call) {
        // The routed DEL waits; the registration's own release (no task) is answered at once.
        if (call.type == DEL && call.header.mTaskId != 0) deciding.reach();
        return Response(OK, {}, {}, {});
    });
    Party device([](const Call&) { return Response(OK, {}, {}, {}); });
    Party b;
    const auto tokenA = std::make_shared<int>(1);
    const auto tokenB = std::make_shared<int>(2);
    ASSERT_NE(0u, manager.post(POST, "kelvor://", contract("Serial3"), from(a, tokenA)));
    ASSERT_EQ(OK, a.answer().header.mStatus);

    ASSERT_NE(0u, manager.post(DEL, "kelvor://Serial3", "", from(a, tokenA)));
    ASSERT_TRUE(deciding.waitReached());
    // The service's node of the serial registers on the private pool meanwhile.
    ASSERT_EQ(OK, send(POST, "kdx://", contract("Serial3"), device).header.mStatus);
    const auto node = manager.findTask("serial3", true);
    ASSERT_NE(nullptr, node);
    EXPECT_FALSE(node->getCallback().hasRequester());
    deciding.letGo();
    EXPECT_EQ(OK, a.answer().header.mStatus);

    EXPECT_EQ(node, manager.findTask("serial3", true));
    ASSERT_NE(0u, manager.post(GET, "kelvor://Serial3/Info", "", from(b, tokenB)));
    EXPECT_EQ(OK, b.answer().header.mStatus);
    EXPECT_EQ(GET, device.request().type);
}

// A closed client's names that another client booked before their deletion was told are
// not told as deleted; the others are.
TEST_F(TaskManagerTest, AClosedClientsNameBookedAgainIsNotToldAsDeleted) {
    registerRoot();
    auto events = std::make_shared<FakeEvents>();
    manager.setEventHandler(events);
    auto services = std::make_shared<HeldServices>("Gone1");
    manager.setServiceManager(services);
    Party a, b;
    const auto tokenA = std::make_shared<int>(1);
    const auto tokenB = std::make_shared<int>(2);
    for (const char* name : {"Gone1", "Gone2"}) {
        ASSERT_NE(0u, manager.post(POST, "kelvor://", contract(name), from(a, tokenA)));
        ASSERT_EQ(OK, a.answer().header.mStatus) << name;
    }
    std::size_t sentBefore = 0;
    {
        std::lock_guard<std::mutex> guard(events->mutex);
        sentBefore = events->sent.size();
    }

    // The close's ending of Gone1's service waits while B books Gone1.
    manager.releaseRequester(tokenA);
    ASSERT_TRUE(services->hold.waitReached());
    ASSERT_NE(0u, manager.post(POST, "kelvor://", contract("Gone1"), from(b, tokenB)));
    ASSERT_EQ(OK, b.answer().header.mStatus);
    services->hold.letGo();

    const auto told = [&](const std::string& uri) {
        std::lock_guard<std::mutex> guard(events->mutex);
        return std::any_of(events->sent.begin() + sentBefore, events->sent.end(),
                           [&](const FakeEvents::Sent& sent) {
                               return sent.uri == uri &&
                                      sent.event ==
                                          Event::create("", DEL, uri, Response(OK, {}, {}, {}));
                           });
    };
    // The names go in the order of their URIs: once Gone2 is told, Gone1 was passed.
    ASSERT_TRUE(testsupport::waitFor([&] { return told("kelvor://Gone2/"); }));
    EXPECT_FALSE(told("kelvor://Gone1/"));
}
