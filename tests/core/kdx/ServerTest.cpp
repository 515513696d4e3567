/*
 * Drives a real ServerImpl in a temporary directory, and its building blocks alone where no server
 * is needed. A test sends a request with a callback; a pool worker runs the node's handler and
 * delivers the answer into a queue, from which the test thread takes it with a bounded wait.
 * Scripted nodes steer statuses, delays and side effects of the handlers, so retries, time-outs
 * and shutdown can be provoked. Settings and the API root are process-wide, so the fixture sets
 * them before a server is made and puts the root back after it is gone.
 */
#include "core/common/Json.h"
#include "core/common/Paths.h"
#include "core/common/Settings.h"
#include "core/common/Version.h"
#include "core/kdx/EventCollector.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Events.h"
#include "core/kdx/ServerImpl.h"
#include "core/kdx/Sync.h"
#include "core/kdx/Task.h"
#include "core/kdx/TaskManager.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

using namespace KDX;
namespace fs = boost::filesystem;

namespace {

// In Answers::next and Scripted::get this is only an upper bound: both return as soon as they are
// notified, so the full five seconds pass only when something is missing or still held.
const std::uint64_t kWaitMs = 5000;

struct Answer {
    Header header;
    std::string body;
};

// Collects the RESPONSE calls of requests.
class Answers {
public:
    // The returned function holds a bare pointer to this object, so the object has to outlive the
    // requests that were given it. Taking each answer with next() before the test ends ensures
    // that.
    Server::Function function() {
        return [this](std::uint32_t, CallType type, const Header& header, const void* body) {
            if (type == RESPONSE) {
                std::lock_guard<std::mutex> guard(mMutex);
                // The text is copied here, so the stored answer does not depend on the body
                // pointer after the call returns. A null body is stored as an empty string.
                mAnswers.push_back({header, body ? *static_cast<const std::string*>(body) : ""});
                // Notified while the lock is held: a waiter that takes the answer may destroy this
                // object soon after, and mChanged must not be touched then.
                mChanged.notify_all();
            }
            return Response();
        };
    }
    // The same collector in the shape of a function pointer with a context. Each call builds a
    // fresh function, but they all write to the one queue behind the context pointer.
    static Response plain(void* context, std::uint32_t id, CallType type, const Header& header,
                          const void* body) {
        return static_cast<Answers*>(context)->function()(id, type, header, body);
    }
    // Hands out answers in order of arrival. On a time-out it records a test failure and returns
    // an empty Answer, so the test goes on to its own checks instead of hanging.
    Answer next() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                               [this] { return !mAnswers.empty(); })) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        Answer answer = mAnswers.front();
        mAnswers.pop_front();
        return answer;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mAnswers.size();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Answer> mAnswers;
};

// A parse error is a non-fatal failure that shows the text; the caller still gets a value to look
// into.
ltjson::Json parse(const std::string& text) {
    std::string error;
    auto json = ltjson::Json::parse(text, error);
    EXPECT_EQ("", error) << text;
    return json;
}

// A resource that answers GETs with the statuses it is given, one per request, and may hold
// a request until released.
class Scripted : public ServerNode<JsonBody> {
public:
    // Nodes passed to addResource or called directly are made without a server. The tests that
    // hang a node below a parent with createChild give it the server, so that its path is
    // registered.
    explicit Scripted(std::string name, const Server* server = nullptr)
        : ServerNode(std::move(name), server) {}

    // Replaces whatever is left of an earlier script. Once the list is used up, requests are
    // answered with OK, so an empty list means success from now on.
    void script(std::vector<Status> statuses) {
        std::lock_guard<std::mutex> guard(mMutex);
        mStatuses.assign(statuses.begin(), statuses.end());
    }
    void hold() { mHeld = true; }
    void release() {
        {
            // The flag changes under the mutex, so a get() between testing it and falling asleep
            // cannot miss the notification that follows.
            std::lock_guard<std::mutex> guard(mMutex);
            mHeld = false;
        }
        mChanged.notify_all();
    }
    int calls() const { return mCalls; }
    // Runs on the worker before get() takes the mutex, so it may block for long without blocking
    // script() or release(). Set it before the request is sent.
    std::function<void()> onGet;

protected:
    using ServerNode<JsonBody>::get;
    // Counts the call, runs the hook, waits out a hold and only then takes a status, so a script
    // set during the hold still applies. After script({SERVICE_UNAVAILABLE}) on a new node, the
    // first request gets 503 with {"calls":1} and the second 200 with {"calls":2}.
    Response get() override {
        ++mCalls;
        if (onGet) onGet();
        std::unique_lock<std::mutex> lock(mMutex);
        // The wait is bounded: a hold that nobody releases ends after kWaitMs, and the request is
        // answered all the same.
        mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return !mHeld; });
        Status status = OK;
        if (!mStatuses.empty()) {
            status = mStatuses.front();
            mStatuses.pop_front();
        }
        return Response::makePost(status, {}, "{\"calls\":" + std::to_string(mCalls) + "}");
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Status> mStatuses;
    bool mHeld = false;
    // Atomic because workers count while the test thread reads.
    std::atomic<int> mCalls{0};
};

// Opens up the count of answers that are kept without having been fetched, which shows whether
// late answers pile up.
class TestSync : public Sync<JsonBody> {
public:
    using Sync<JsonBody>::Sync;
    std::size_t pending() const { return mCollector->pending(); }
};

// A provider that tells when it goes.
struct WatchedProvider {
    // The counter is only referenced, so it has to live until the provider is destroyed.
    explicit WatchedProvider(std::atomic<int>& gone) : mGone(gone) {}
    ~WatchedProvider() { ++mGone; }
    std::atomic<int>& mGone;
};

// The middleware node of a server without the glue: keeps providers until it goes.
class FakeLattice : public LT::LatticeBase {
public:
    using LatticeBase::LatticeBase;
    // Takes the provider over before it calls start, and calls start within this call, so a test
    // can check both right after addProvider returns. The second function is not kept.
    bool addProvider(LT::OwnedProvider provider, std::function<void()> start,
                     std::function<void()>) override {
        mProviders.push_back(std::move(provider));
        if (start) start();
        return true;
    }
    Response sync(int, const std::string&, const std::string&, const std::string&, std::uint64_t,
                  bool) override {
        return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    }
    void notify(const ltjson::Json&) override {}

private:
    std::vector<LT::OwnedProvider> mProviders;
};

class ServerTest : public ::testing::Test {
protected:
    // The settings are written before the server is made, so the middleware switch and the pool
    // size are in place by then. The random directory name keeps test processes that run side by
    // side apart.
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-server-%%%%%%%%");
        for (const char* sub : {"data", "config", "tmp"}) fs::create_directories(mDir / sub);
        writeSettings("<latticeEnabled>false</latticeEnabled><threadPoolSize>2</threadPoolSize>");
        server = std::make_unique<ServerImpl>(path("data"), path("config"), path("tmp"), "KDX");
        server->init();
    }
    // The server goes first, because it was given directories inside mDir. The error_code overload
    // keeps a failed clean-up from throwing out of TearDown.
    void TearDown() override {
        server.reset();
        Vellum::setApiRoot("KDX");
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }
    void writeSettings(const std::string& settings) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the settings are reset below.
        std::ofstream((mDir / "config" / "VellumSettings.xml").string())
            << "<vellum><settings>" << settings << "</settings></vellum>";
        Vellum::setConfigDirectory(mDir / "config");
        Vellum::Settings::reset();
    }
    std::string path(const char* sub) const { return (mDir / sub).string(); }

    std::shared_ptr<Scripted> addScripted(const std::string& name) {
        auto node = std::make_shared<Scripted>(name);
        EXPECT_TRUE(server->addResource(node, "kdx"));
        return node;
    }

    fs::path mDir;
    // Tests may destroy or replace the server midway; the reset in TearDown does nothing when the
    // pointer is already empty.
    std::unique_ptr<ServerImpl> server;
};

TEST_F(ServerTest, AnswersTheRootAndTheVersionThroughEveryCallbackShape) {
    Answers answers;
    // The verbs return the id of the accepted request, and zero stands for refusal. Checking this
    // first avoids waiting for an answer that will not come.
    ASSERT_NE(0u, server->get("kelvor://KDX", "", answers.function()));
    auto root = answers.next();
    EXPECT_EQ(OK, root.header.mStatus);
    const auto services = parse(root.body)["Services"].array_items();
    ASSERT_FALSE(services.empty());
    // The list ends with the entry of the top node above the root. Together with the three names
    // looked for below it makes up the four entries.
    EXPECT_EQ("", services.back().string_value());
    std::vector<std::string> names;
    for (const auto& s : services) names.push_back(s.string_value());
    for (const char* name : {"KDX", "KDX/Version", "KDX/EventListener"}) {
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name)) << name;
    }
    // With the middleware switched off nothing of it is there, and the core alone adds no
    // device, connection or data resource.
    EXPECT_EQ(4u, names.size());
    EXPECT_TRUE(server->getLattice().expired());
    EXPECT_TRUE(server->getConnectedDevices().expired());
    EXPECT_TRUE(server->getDeviceConnector().expired());
    // A provider without a middleware node is dropped at once.
    std::atomic<int> gone{0};
    bool started = false;
    EXPECT_FALSE(
        server->addProvider(std::make_unique<WatchedProvider>(gone), [&] { started = true; }, {}));
    // The provider is already destroyed when addProvider returns, and its start function was not
    // called.
    EXPECT_EQ(1, gone.load());
    EXPECT_FALSE(started);

    // Lower case in the URI leads to the same node.
    ASSERT_NE(0u, server->get("kelvor://kdx/version", "", &Answers::plain, &answers));
    const auto version = answers.next();
    EXPECT_EQ(OK, version.header.mStatus);
    const auto report = parse(version.body);
    EXPECT_EQ(Vellum::getVersionString(), report["Version"].string_value());
    EXPECT_FALSE(report["BuildDate"].string_value().empty());
    EXPECT_EQ("4.1.2-00000000", report["Lattice"]["Version"].string_value());
    EXPECT_EQ(9, report["Lattice"]["Protocol"].int_value());

    // The other verbs answer the defaults.
    const Callback callback(answers.function());
    ASSERT_NE(0u, server->put("kelvor://KDX/Version", "", callback));
    EXPECT_EQ(NOT_IMPLEMENTED, answers.next().header.mStatus);
    ASSERT_NE(0u, server->post("kelvor://KDX/Version", "{}", callback));
    EXPECT_EQ(NOT_IMPLEMENTED, answers.next().header.mStatus);
    ASSERT_NE(0u, server->del("kelvor://KDX/Version", "", callback));
    const auto deleted = answers.next().header;
    EXPECT_EQ(NOT_IMPLEMENTED, deleted.mStatus);
    EXPECT_EQ("del() implementation missing. Fix your code!", deleted.mReason);
    ASSERT_NE(0u, server->get("kelvor://KDX/Nothing/There", "", callback));
    EXPECT_EQ(NOT_FOUND, answers.next().header.mStatus);
    // A text that is no URI is refused with zero and without a callback, so next() must not be
    // called here: it would wait in vain and record a failure.
    EXPECT_EQ(0u, server->get("no url", "", callback));
}

TEST_F(ServerTest, BodiesAreCheckedBeforeTheyReachAHandler) {
    addScripted("Echo");
    Answers answers;
    const auto send = [&](const std::string& body) {
        EXPECT_NE(0u, server->post("kelvor://KDX/Echo", body, answers.function()));
        return answers.next().header;
    };
    const auto bad = send("{\"a\":");
    EXPECT_EQ(BAD_REQUEST, bad.mStatus);
    // Only the beginning is compared, since the rest of the reason is the parser's own message.
    EXPECT_EQ(0u, bad.mReason.find("body json parser error: ")) << bad.mReason;
    // Well-formed JSON passes the check and reaches the default handler, so the status now tells
    // of the missing verb and not of the body.
    EXPECT_EQ(NOT_IMPLEMENTED, send("{\"a\":1}").mStatus);

    // A header and body that disagree in length never reach the parser.
    const auto node = std::make_shared<Scripted>("Direct");
    const std::string body = "{\"a\":1234}";
    // The body has ten bytes and the header claims nine. The JSON itself is valid, so the 400 can
    // only come from the comparison of the lengths.
    const Header header(CUSTOM_STATUS, "kelvor://Direct", 9, {}, 1);
    const auto mismatch = node->callback(1, GET, header, &body);
    EXPECT_EQ(BAD_REQUEST, mismatch.status());
    EXPECT_EQ("header and body content size mismatch", mismatch.errorText());
    EXPECT_EQ(INTERNAL_SERVER_ERROR, node->callback(1, UNKNOWN, header, nullptr).status());
}

TEST_F(ServerTest, SubscribersReceiveTheEventsOfTheirUri) {
    using Collector = EventCollector<JsonBody, std::optional<ltjson::Json>>;
    // This filter accepts every result, because it wraps the body in a filled optional. An empty
    // return from collect() therefore means that no event came in time.
    const auto event = [](const Collector::Result& r) { return std::optional(r.mBody); };
    // The constructor subscribes before it returns, so the list of listeners read next already
    // holds the path.
    auto collector = std::make_unique<Collector>(server.get(), "KDX/Version", OK, kWaitMs);

    Answers answers;
    ASSERT_NE(0u, server->get("kelvor://KDX/EventListener", "", answers.function()));
    EXPECT_EQ("[\"KDX/Version\"]", answers.next().body);

    // The event is raised although the node refuses the PUT. It carries the method, the URI, the
    // request body and the status 501, so a subscriber can tell a refused change from one that was
    // made.
    ASSERT_NE(0u, server->put("kelvor://KDX/Version", "{\"v\":1}", answers.function()));
    EXPECT_EQ(NOT_IMPLEMENTED, answers.next().header.mStatus);
    const auto received = collector->collect(event, kWaitMs);
    ASSERT_TRUE(received);
    EXPECT_EQ("PUT", (*received)["Method"].string_value());
    EXPECT_EQ("kelvor://KDX/Version", (*received)["Uri"].string_value());
    EXPECT_EQ(1, (*received)["Body"]["v"].int_value());
    EXPECT_EQ(501, (*received)["Response"]["Status"].int_value());
    // GETs raise no events.
    ASSERT_NE(0u, server->get("kelvor://KDX/Version", "", answers.function()));
    answers.next();
    // Here the wait runs its full length in the good case, hence only 50 ms. The answer was taken
    // first, so the GET is over when the wait begins.
    EXPECT_FALSE(collector->collect(event, 50));

    // Ends the subscription but leaves the collector usable: it can still be asked, and finds
    // nothing.
    collector->stop();
    ASSERT_NE(0u, server->get("kelvor://KDX/EventListener", "", answers.function()));
    EXPECT_EQ("[]", answers.next().body);
    ASSERT_NE(0u, server->put("kelvor://KDX/Version", "", answers.function()));
    answers.next();
    EXPECT_FALSE(collector->collect(event, 50));

    // A path without a node cannot be subscribed to, and the constructor reports that by throwing
    // instead of leaving a collector that stays silent.
    EXPECT_THROW(Collector(server.get(), "KDX/NoSuchNode", OK, kWaitMs), std::runtime_error);
}

TEST(EventsTest, EventsMatchTheUriInItsWrittenForms) {
    struct Case {
        const char* subscribed;
        // Whether the subscription is accepted because its URI leads to a node of the tree;
        // otherwise the answer is NOT_FOUND. "connecteddevices" fails here as its case differs
        // from the node's name.
        bool local;
        // Read only for accepted subscriptions, since the loop moves on to the next row after a
        // refusal.
        bool matches;
    };
    const Case cases[] = {{"kelvor://KDX/ConnectedDevices", true, true},
                          {"KDX/ConnectedDevices", true, true},
                          {"/ConnectedDevices", false, true},
                          {"ConnectedDevices", false, true},
                          {"connecteddevices", false, false},
                          {"KDX/Connected", false, false},
                          {"KDX/NoSuchNode", false, false}};
    for (const auto& c : cases) {
        // A tree without a server: the nodes need no registration.
        const auto top = std::make_shared<Node>();
        const auto root = std::make_shared<ServerNode<JsonBody>>("KDX", nullptr);
        top->createChild(root);
        root->createChild(std::make_shared<ServerNode<JsonBody>>("ConnectedDevices", nullptr));
        const auto events = std::make_shared<Events>(nullptr, std::weak_ptr<TaskManager>(),
                                                     std::weak_ptr<LT::LatticeBase>());
        root->createChild(events);
        ltjson::Json::map request;
        request["Uri"] = c.subscribed;
        const std::string body = ltjson::Json(request).dump();
        // The length has to equal the body's size, or the body check refuses the request before
        // the handler sees it. The task id 17 comes back as the last segment of the subscription's
        // location.
        const auto answer = events->callback(
            1, POST, Header(CUSTOM_STATUS, "kelvor://KDX/EventListener", body.size(), {}, 17),
            &body);
        EXPECT_EQ(c.local ? OK : NOT_FOUND, answer.status()) << c.subscribed;
        if (!c.local) continue;
        EXPECT_EQ("eventlistener://KDX/EventListener/17", answer.location());
        EXPECT_EQ(c.matches, events->hasListener("kelvor://KDX/ConnectedDevices")) << c.subscribed;
    }

    const auto events = std::make_shared<Events>(nullptr, std::weak_ptr<TaskManager>(),
                                                 std::weak_ptr<LT::LatticeBase>());
    EXPECT_FALSE(events->hasListener("kelvor://KDX/ConnectedDevices"));
    const std::string bad = "{}";
    // "{}" is valid JSON and its length of 2 agrees with the header, so the request gets as far as
    // the handler, which then misses the URI.
    const auto refused =
        events->callback(1, POST, Header(CUSTOM_STATUS, "kelvor://EventListener", 2, {}, 3), &bad);
    EXPECT_EQ(BAD_REQUEST, refused.status());
    EXPECT_EQ("Events::post empty uri", refused.errorText());
    // Subscriptions are deleted by task id, and nothing was subscribed under 99.
    EXPECT_EQ(BAD_REQUEST, events->delTask(99, "").status());
}

TEST(EventsTest, AUriIsParsedOnceForEachLookUpWhateverTheSubscriptions) {
    const auto top = std::make_shared<Node>();
    const auto root = std::make_shared<ServerNode<JsonBody>>("KDX", nullptr);
    top->createChild(root);
    root->createChild(std::make_shared<ServerNode<JsonBody>>("ConnectedDevices", nullptr));
    const auto events = std::make_shared<Events>(nullptr, std::weak_ptr<TaskManager>(),
                                                 std::weak_ptr<LT::LatticeBase>());
    root->createChild(events);
    // Each subscription needs a task id of its own. The loop uses 100 to 1099, which leaves 99 for
    // the refused one at the end.
    const auto subscribe = [&events](const std::string& uri, std::uint32_t taskId) {
        ltjson::Json::map request;
        request["Uri"] = uri;
        const std::string body = ltjson::Json(request).dump();
        return events->callback(
            1, POST, Header(CUSTOM_STATUS, "kelvor://KDX/EventListener", body.size(), {}, taskId),
            &body);
    };
    for (std::uint32_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(OK, subscribe("kelvor://KDX/ConnectedDevices/" + std::to_string(i), 100 + i)
                          .status());
    }
    // Read after the subscriptions are made, so that parsing done for them does not count in the
    // differences below.
    const auto parses = events->uriParses();
    EXPECT_TRUE(events->hasListener("kelvor://KDX/ConnectedDevices/999?x=1"));
    // The loop subscribed 0 to 999, so 1000 is the first number without a listener. The query in
    // the look-up above plays no part in the match.
    EXPECT_FALSE(events->hasListener("kelvor://KDX/ConnectedDevices/1000"));
    // Two look-ups cost two parses. Parsing every subscription at each look-up would add a number
    // in the thousands instead.
    EXPECT_EQ(parses + 2, events->uriParses());
    int made = 0;
    // Counts how often an event's text is built. Only the delivery to /7 has a listener, so the
    // one to /x must not call it and the count stays at 1.
    const auto make = [&made] {
        ++made;
        return std::string("{}");
    };
    events->sendToListeners("kelvor://KDX/ConnectedDevices/7", make, false);
    events->sendToListeners("kelvor://KDX/ConnectedDevices/x", make, false);
    EXPECT_EQ(1, made);
    EXPECT_EQ(parses + 4, events->uriParses());

    // A PUT through the task manager: its URI is read once for the events check and the
    // delivery together, whatever the subscriptions.
    const auto manager = std::make_shared<TaskManager>(1);
    manager->setEventHandler(events);
    std::promise<Status> answered;
    ASSERT_NE(0u, manager->post(PUT, "kelvor://KDX/ConnectedDevices/7", "{}",
                                Callback([&answered](std::uint32_t, CallType type,
                                                     const Header& header, const void*) {
                                    // A promise can be set only once, so calls of other types are
                                    // passed over. The status itself is not compared; its arrival
                                    // shows that the request is done and the counter can be read.
                                    if (type == RESPONSE) answered.set_value(header.mStatus);
                                    return Response();
                                })));
    auto answer = answered.get_future();
    ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(parses + 5, events->uriParses());

    // A subscription past the bound is not kept.
    const std::string tooLong = "kelvor://KDX/ConnectedDevices/" + std::string(kMaxUriBytes, 'x');
    const auto refused = subscribe(tooLong, 99);
    EXPECT_EQ(REQUEST_URL_TOO_LARGE, refused.status());
    // An unchanged count shows that the length is checked before the URI is parsed.
    EXPECT_EQ(parses + 5, events->uriParses());
    EXPECT_FALSE(events->hasListener(tooLong));
}

TEST_F(ServerTest, SyncRetriesOnlyOnAcceptedStatusesAndHonoursItsTimeout) {
    const auto node = addScripted("Flaky");
    using Retry = Sync<JsonBody>::Retry;
    const std::string uri = "kelvor://KDX/Flaky";

    // Attempts used up: the failure of the blocking request, not the resource's 503.
    node->script({SERVICE_UNAVAILABLE, SERVICE_UNAVAILABLE, SERVICE_UNAVAILABLE});
    // Three attempts, one millisecond apart, with OK as the only accepted status.
    TestSync three(Retry{3, std::chrono::milliseconds(1), {OK}}, {}, server.get());
    auto result = three.get(uri, "", kWaitMs);
    EXPECT_EQ(INTERNAL_SERVER_ERROR, result.status());
    EXPECT_EQ("sync_wait_error", result.mHeader.mUri);
    EXPECT_EQ(3, node->calls());

    // The node has been called three times so far. Call 4 fails, call 5 succeeds and ends the
    // retries, which is why the body says 5.
    node->script({SERVICE_UNAVAILABLE, OK});
    result = three.get(uri, "", kWaitMs);
    EXPECT_EQ(OK, result.status());
    EXPECT_EQ(5, result.mBody["calls"].int_value());

    // No accepted statuses: one request, its answer whatever it is.
    node->script({INTERNAL_SERVER_ERROR});
    // With no accepted statuses the five attempts do not matter. The URI tells the two kinds of
    // 500 apart: "sync_wait_error" marks a failure of the blocking request itself, any other URI
    // an answer from the resource.
    TestSync once(Retry{5, std::chrono::milliseconds(0), {}}, {}, server.get());
    result = once.get(uri, "", kWaitMs);
    EXPECT_EQ(INTERNAL_SERVER_ERROR, result.status());
    EXPECT_NE("sync_wait_error", result.mHeader.mUri);
    EXPECT_EQ(6, node->calls());

    // A time-out answers at once; the late answer is dropped, not kept for nobody.
    node->hold();
    const auto start = std::chrono::steady_clock::now();
    result = once.get(uri, "", 50);
    // The held handler would wait up to five seconds, so a bound of two shows that the call did
    // not wait for it, while it leaves a slow machine ample room beyond the 50 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(INTERNAL_SERVER_ERROR, result.status());
    EXPECT_EQ("sync_wait_error", result.mHeader.mUri);
    node->release();
    node->script({});
    EXPECT_EQ(OK, once.get(uri, "", kWaitMs).status());
    EXPECT_EQ(0u, once.pending());

    // Without a server the call fails with the same marker as a time-out, so callers need only one
    // check.
    TestSync serverless(Retry{}, {}, nullptr);
    EXPECT_EQ("sync_wait_error", serverless.get(uri, "", kWaitMs).mHeader.mUri);
}

TEST(SyncCallbackTest, AnswersThatCameBeforeTheirWaiterAreFound) {
    // Calling the object plays the arrival of an answer, and waitFor plays the requester, so both
    // orders can be tested without threads.
    const auto collector = std::make_shared<SyncCallback<JsonBody>>(nullptr);
    const std::string body = "[1]";
    const Header header(OK, "kelvor://KDX/X", body.size(), {}, 7);
    (*collector)(7, RESPONSE, header, &body);
    const auto early = collector->waitFor(7, false, 0);
    EXPECT_EQ(OK, early.status());
    EXPECT_EQ(1, early.mBody[0].int_value());
    EXPECT_EQ(INTERNAL_SERVER_ERROR, collector->waitFor(8, false, 0).status());
    // Looked for without waiting: the answer may still come and be asked for again.
    (*collector)(8, RESPONSE, header, &body);
    EXPECT_EQ(OK, collector->waitFor(8, false, 0).status());
    // Given up after waiting: dropped on arrival.
    EXPECT_EQ(INTERNAL_SERVER_ERROR, collector->waitFor(9, true, 10).status());
    (*collector)(9, RESPONSE, header, &body);
    // The answers 7 and 8 were fetched and 9 was dropped, so nothing is left.
    EXPECT_EQ(0u, collector->pending());
    // A body that does not parse: 500 with the request's URI.
    const std::string broken = "[1";
    (*collector)(10, RESPONSE, Header(OK, "kelvor://KDX/X", broken.size(), {}, 10), &broken);
    // The length in the header is right, so it is the parser that fails. An answer did arrive,
    // hence its own URI and not the marker of a failed wait.
    const auto failed = collector->waitFor(10, true, 10);
    EXPECT_EQ(INTERNAL_SERVER_ERROR, failed.status());
    EXPECT_EQ("kelvor://KDX/X", failed.mHeader.mUri);
}

TEST_F(ServerTest, ANodeAddedAgainReplacesItsGoneOwner) {
    const auto parent = addScripted("Parent");
    auto child = std::make_shared<Scripted>("Temp", server.get());
    EXPECT_EQ(OK, parent->createChild(child).status());
    const std::weak_ptr<Scripted> gone = child;
    // Takes the node out of the tree only; its path stays booked. With the last owner released
    // below, the booking refers to a node that no longer exists.
    ASSERT_TRUE(parent->eraseChild("Temp"));
    child.reset();
    ASSERT_TRUE(gone.expired());

    // The worker that delivered the registration's answer may hold the node's answering
    // object a moment longer; until it lets go, the parent answers for the path (404).
    Answers answers;
    Status status = NOT_FOUND;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (status == NOT_FOUND && std::chrono::steady_clock::now() < deadline) {
        ASSERT_NE(0u, server->get("kelvor://KDX/Parent/Temp", "", answers.function()));
        status = answers.next().header.mStatus;
        if (status == NOT_FOUND) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The booking of the gone node still takes the request and answers 500, where the parent would
    // have said 404.
    EXPECT_EQ(INTERNAL_SERVER_ERROR, status);

    auto again = std::make_shared<Scripted>("Temp", server.get());
    EXPECT_EQ(OK, parent->createChild(again).status());
    ASSERT_NE(0u, server->get("kelvor://KDX/Parent/Temp", "", answers.function()));
    EXPECT_EQ(OK, answers.next().header.mStatus);
    // Only the request sent after the new node was added has reached it.
    EXPECT_EQ(1, again->calls());

    // A live owner keeps its path: a second node there is told 409.
    ASSERT_TRUE(parent->eraseChild("Temp"));
    auto third = std::make_shared<Scripted>("Temp", server.get());
    EXPECT_EQ(CONFLICT, parent->createChild(third).status());
}

TEST(ResourceManagerOwnerTest, OnlyAGoneOwnerIsReplaced) {
    TaskManager manager(1);
    auto lifetime = std::make_shared<int>(0);
    Callback tracked(
        [](std::uint32_t, CallType, const Header&, const void*) { return Response(); });
    // Ties the callback to an object that it does not keep alive. When the test lets go of that
    // object, the owner counts as gone.
    tracked.setLifetime(lifetime);
    const auto owner = Task::create(1, POST, "kelvor://", "", tracked);
    // The qualified name picks the function that books a location for a task; plain post() on a
    // TaskManager sends a request.
    EXPECT_EQ(CREATED, manager.ResourceManager::post("KDX/A", owner));
    EXPECT_EQ(CONFLICT, manager.ResourceManager::post(
                            "KDX/A", Task::create(2, POST, "kelvor://", "", tracked)));
    lifetime.reset();
    const auto next = Task::create(3, POST, "kelvor://", "", Callback());
    EXPECT_EQ(CREATED, manager.ResourceManager::post("KDX/A", next));
    EXPECT_EQ(next, manager.findTask("kdx/a", true));
    // Task 3 has a callback without a lifetime. Such an owner does not count as gone, so the name
    // stays with it.
    EXPECT_EQ(CONFLICT, manager.ResourceManager::post(
                            "KDX/A", Task::create(4, POST, "kelvor://", "", Callback())));
}

TEST_F(ServerTest, VerbsAnswerZeroOnceTheDestructorClosedThePools) {
    const auto node = addScripted("Busy");
    std::atomic<int> refused{0};
    std::atomic<int> calledAfterRefusal{0};
    std::promise<void> entered;
    // The unique_ptr is already empty while the destructor runs; the object is not.
    ServerImpl* const raw = server.get();
    node->onGet = [&] {
        // Tells the test that a worker is inside the handler, so the destructor starts while a
        // request is running. The promise can be set once, and the test sends this node one
        // request.
        entered.set_value();
        // Keeps asking until the destructor has closed the pools.
        for (int i = 0; i < 5000 && refused == 0; ++i) {
            // Requests taken before the closing still run; only refused ones must stay silent.
            const auto wasRefused = std::make_shared<std::atomic<bool>>(false);
            // The flag is shared with the callback by value, because a request taken before the
            // closing may run after this round of the loop has ended.
            const auto id =
                raw->get("kelvor://KDX/Version", "",
                         [&, wasRefused](std::uint32_t, CallType, const Header&, const void*) {
                             if (*wasRefused) ++calledAfterRefusal;
                             return Response();
                         });
            if (id == 0) {
                *wasRefused = true;
                ++refused;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto silent = Callback([&](std::uint32_t, CallType, const Header&, const void*) {
            ++calledAfterRefusal;
            return Response();
        });
        // The loop above stops at its first refusal, which counts one. Each of the three other
        // verbs adds one more, which makes the 4 expected at the end.
        for (auto* verb : {"post", "put", "del"}) {
            const auto id = std::string(verb) == "post"  ? raw->post("kelvor://KDX", "", silent)
                            : std::string(verb) == "put" ? raw->put("kelvor://KDX", "", silent)
                                                         : raw->del("kelvor://KDX", "", silent);
            if (id == 0) ++refused;
        }
    };
    Answers answers;
    ASSERT_NE(0u, server->get("kelvor://KDX/Busy", "", answers.function()));
    entered.get_future().wait();
    // The handler uses variables of this test, and the counts are read right after this line. Both
    // rely on the destructor waiting until the running handler has returned.
    server.reset();
    EXPECT_EQ(4, refused.load());
    EXPECT_EQ(0, calledAfterRefusal.load());
}

TEST(ServerImplTest, ResolvesPaths) {
    EXPECT_EQ(".", ServerImpl::resolvePath(""));
    // A directory that does not exist is replaced by the working directory, while an existing one
    // such as "/" is kept.
    EXPECT_EQ(fs::current_path().string(), ServerImpl::resolvePath("/no/such/dir/here"));
    EXPECT_EQ("/", ServerImpl::resolvePath("/"));
}

}  // namespace

namespace {

TEST_F(ServerTest, WithTheMiddlewareOnTheMakerGivesTheNodeThatKeepsTheProviders) {
    // The fixture's server was built with the middleware switched off, so it has to go before the
    // settings are rewritten. The new file leaves the switch out, and the middleware is then on.
    server.reset();
    writeSettings("<threadPoolSize>1</threadPoolSize>");
    int made = 0;
    server = std::make_unique<ServerImpl>(path("data"), path("config"), path("tmp"), "KDX",
                                          [&made](const Server* owner, std::weak_ptr<TaskManager>) {
                                              ++made;
                                              return std::make_shared<FakeLattice>(owner);
                                          });
    server->init();
    EXPECT_EQ(1, made);
    EXPECT_FALSE(server->getLattice().expired());
    std::atomic<int> gone{0};
    bool started = false;
    EXPECT_TRUE(
        server->addProvider(std::make_unique<WatchedProvider>(gone), [&] { started = true; }, {}));
    EXPECT_TRUE(started);
    // The node took the provider over, so it outlives the call, unlike in the server without
    // middleware.
    EXPECT_EQ(0, gone.load());
    Answers answers;
    ASSERT_NE(0u, server->get("kelvor://KDX", "", answers.function()));
    const auto services = parse(answers.next().body)["Services"].array_items();
    // Root, version, middleware, events, top node.
    EXPECT_EQ(5u, services.size());
    // Destroyed here and not in TearDown, because the provider's destructor counts in a local
    // variable of this test. The server's end takes the node with it, and the node its provider.
    server.reset();
    EXPECT_EQ(1, gone.load());
}

}  // namespace
