// The event collector against a server that answers at once and records what it is sent, so
// that the subscription's own requests and what the collector answers can be looked at.
#include "core/kdx/EventCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Paths.h"
#include "core/kdx/Server.h"

namespace KDX {
namespace {

using Collector = EventCollector<JsonBody, std::optional<ltjson::Json>>;

// Answers the subscription with a chosen status and location, every other request with 200,
// and keeps the subscriber's callback so a test can send it events.
class AnsweringServer : public Server {
public:
    using Server::del;
    using Server::get;
    using Server::post;
    using Server::put;

    // One recorded request. The body is not kept, as the tests compare just the call type and the
    // address.
    struct Sent {
        CallType type;
        std::string uri;
    };

    // What the subscription is answered with. A test that wants a refusal sets these before it
    // makes the collector, because the POST goes out from the collector's constructor.
    Status subscribeStatus = OK;
    std::string location = "KDX/EventListener/41";

    // The using-declarations above keep the base class overloads visible, which these overrides
    // would otherwise hide. All four overrides end in answer(), so every request made through them
    // is recorded in one list.
    std::uint32_t post(const std::string& uri, const std::string& body,
                       const Callback& callback) const override {
        return answer(POST, uri, body, callback);
    }
    std::uint32_t get(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return answer(GET, uri, body, callback);
    }
    std::uint32_t put(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return answer(PUT, uri, body, callback);
    }
    std::uint32_t del(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return answer(DEL, uri, body, callback);
    }

    // Returns a copy taken under the lock, so a test can go on looking at it after further
    // requests have been recorded.
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> guard(mMutex);
        return mSent;
    }
    // The server delivering a request to the subscriber.
    Response deliver(CallType type, const std::string& body) const {
        // Needs an earlier POST, since that is where mSubscriber gets its value. The call runs on
        // the test's own thread, so the collector has dealt with the event by the time the
        // response is returned.
        const Header header(OK, "kdx://KDX/Firmware/Transfer/S1/Status", body.size(), {}, 77);
        return mSubscriber(77, type, header, &body);
    }

private:
    // Records the request, then calls the callback before returning, so the caller has its answer
    // before it has the task id.
    std::uint32_t answer(CallType type, const std::string& uri, const std::string&,
                         const Callback& callback) const {
        std::uint32_t taskId = 0;
        {
            // The lock ends before the callback runs: a callback that sent another request or
            // called sent() would otherwise lock the same non-recursive mutex twice.
            std::lock_guard<std::mutex> guard(mMutex);
            mSent.push_back({type, uri});
            taskId = ++mTaskId;
        }
        const bool subscribing = type == POST;
        // The callback that receives the subscription's answer is also the one later events go to,
        // so it is kept for deliver().
        if (subscribing) mSubscriber = callback;
        const std::string body;
        // A subscription is answered with task id 41, the number that ends the default location;
        // other requests get their own counter value.
        callback(taskId, RESPONSE,
                 Header(subscribing ? subscribeStatus : OK, uri, 0, subscribing ? location : "",
                        subscribing ? 41 : taskId),
                 &body);
        return taskId;
    }

    // The Server calls are const, so everything they record has to be mutable.
    mutable std::mutex mMutex;
    mutable std::vector<Sent> mSent;
    mutable std::uint32_t mTaskId = 0;
    mutable Callback mSubscriber;
};

// The function handed to collect(): it turns a queued event into the value the test looks at. An
// empty optional from collect() then means that no event was handed out.
std::optional<ltjson::Json> body(const Collector::Result& event) { return event.mBody; }

class EventCollectorTest : public ::testing::Test {
protected:
    void SetUp() override { Vellum::setApiRoot("KDX"); }
    AnsweringServer server;
};

TEST_F(EventCollectorTest, EventsComeInArrivalOrderAndOtherCallsGetTheStatus) {
    Collector collector(&server, "KDX/Firmware/Transfer/S1/Status", ACCEPTED, 5000);
    ASSERT_EQ(1u, server.sent().size());
    EXPECT_EQ("kdx://KDX/EventListener", server.sent()[0].uri);

    // A GET is answered with the configured status and queues nothing.
    const Response asked = server.deliver(GET, "");
    EXPECT_EQ(ACCEPTED, asked.status());
    EXPECT_FALSE(collector.collect(body, 0));

    EXPECT_TRUE(server.deliver(PUT, R"({"n":1})").empty());
    EXPECT_TRUE(server.deliver(PUT, R"({"n":2})").empty());
    const auto first = collector.collect(body, 0);
    const auto second = collector.collect(body, 0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(1, (*first)["n"].int_value());
    EXPECT_EQ(2, (*second)["n"].int_value());
    EXPECT_FALSE(collector.collect(body, 0));

    // Without a function nothing is taken.
    EXPECT_TRUE(server.deliver(PUT, R"({"n":3})").empty());
    // An empty function returns nothing and leaves event 3 in the queue, where the next call finds
    // it.
    EXPECT_FALSE(collector.collect({}, 0));
    EXPECT_EQ(3, (*collector.collect(body, 0))["n"].int_value());
}

// Events nobody collects are kept up to the bound; later ones are answered 503 until some
// are taken.
TEST_F(EventCollectorTest, AFullQueueRefusesEvents) {
    Collector collector(&server, "KDX/Firmware/Transfer/S1/Status", OK, 5000);
    for (std::size_t i = 0; i < Collector::kMaxQueuedEvents; ++i) {
        ASSERT_TRUE(server.deliver(PUT, R"({"n":)" + std::to_string(i) + "}").empty()) << i;
    }
    // The queue now holds events 0 up to kMaxQueuedEvents - 1. Event -1 is refused, taking event 0
    // frees one place, -2 fills it, and -3 is refused again.
    EXPECT_EQ(SERVICE_UNAVAILABLE, server.deliver(PUT, R"({"n":-1})").status());
    EXPECT_EQ(0, (*collector.collect(body, 0))["n"].int_value());
    EXPECT_TRUE(server.deliver(PUT, R"({"n":-2})").empty());
    EXPECT_EQ(SERVICE_UNAVAILABLE, server.deliver(PUT, R"({"n":-3})").status());
}

// The inner scope makes the destructor run as well: two stops and a destruction must add up to a
// single DEL after the first POST. The event queued before the stop can still be collected.
TEST_F(EventCollectorTest, AStopIsOneUnsubscriptionAndKeepsWhatCame) {
    {
        Collector collector(&server, "KDX/Version", OK, 5000);
        EXPECT_TRUE(server.deliver(PUT, R"({"n":1})").empty());
        collector.stop();
        collector.stop();
        EXPECT_TRUE(collector.collect(body, 0));
    }
    const auto sent = server.sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(DEL, sent[1].type);
    EXPECT_EQ("kdx://KDX/EventListener/41", sent[1].uri);
}

TEST_F(EventCollectorTest, AnInterruptEndsTheWaitAndEveryLaterOneAtOnce) {
    Collector collector(&server, "KDX/Firmware/Transfer/S1/Status", OK, 5000);
    // Starts with a value, so that finding it empty after the join proves collect() returned
    // without an event.
    std::optional<ltjson::Json> waited = ltjson::Json("not yet");
    std::thread waiter([&] { waited = collector.collect(body, 60000); });
    // The waiter may or may not be waiting yet: it ends either way.
    const auto begin = std::chrono::steady_clock::now();
    // The waiter asked for 60 seconds, and so does the later collect(). Both have to finish within
    // the 10 seconds checked at the end, so neither can have sat out its timeout.
    collector.interrupt();
    waiter.join();
    EXPECT_FALSE(waited);
    EXPECT_TRUE(collector.interrupted());
    // What still comes is not handed out.
    EXPECT_TRUE(server.deliver(PUT, R"({"n":1})").empty());
    EXPECT_FALSE(collector.collect(body, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(EventCollectorTest, AFailedSubscriptionThrowsAndLeavesNoneBehind) {
    struct Case {
        Status status;
        std::string location;
        const char* what;
        // Whether a DEL must follow. It does when the server accepted and named a location,
        // because a subscription then exists there; a refusal or an empty location leaves nothing
        // to address.
        bool unsubscribed;
    };
    const Case cases[] = {
        {NOT_FOUND, "KDX/EventListener/41", "failed to subscribe to EventListener", false},
        {OK, "", "empty EventListener location", false},
        {OK, "KDX/EventListener/40", "EventListener location out of spec", true},
        // Made under another API root than the configured one.
        {OK, "ABC/EventListener/41", "EventListener location out of spec", true},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so its list starts empty and the subscription is entry 0.
        AnsweringServer refusing;
        refusing.subscribeStatus = c.status;
        refusing.location = c.location;
        try {
            Collector collector(&refusing, "KDX/Version", OK, 5000);
            ADD_FAILURE() << "made with " << c.location;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.what, std::string(e.what()));
        }
        // No collector comes out of a failed constructor, so the DEL must have been sent before
        // the exception left it. It goes to the location the server gave, even one that was
        // rejected.
        const auto sent = refusing.sent();
        ASSERT_EQ(c.unsubscribed ? 2u : 1u, sent.size()) << c.location;
        if (c.unsubscribed) {
            EXPECT_EQ(DEL, sent[1].type);
            EXPECT_EQ("kdx://" + c.location, sent[1].uri);
        }
    }
    EXPECT_THROW(Collector(nullptr, "KDX/Version", OK, 5000), std::runtime_error);
}

}  // namespace
}  // namespace KDX
