#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "core/kdx/Server.h"
#include "core/kdx/TaskManager.h"
#include "sim/FreePort.h"
#include "support/WaitFor.h"
#include "support/WsTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KDX;

namespace {

const auto kWait = std::chrono::seconds(20);
// Far longer than any test waits: a forwarded request that is not answered fails the test by
// its missing answer, not by a time-out that a slow machine might reach.
const auto kAnswerWait = std::chrono::seconds(120);

std::string contract(const std::string& name) { return "{\"" + name + "\":\"\"}"; }

// A client's request to book the name for itself.
ltjson::Json booking(int id, const std::string& name) {
    return ltjson::Json::object{{"Type", "Request"},
                                {"RequestId", id},
                                {"Method", "POST"},
                                {"Uri", "kelvor://"},
                                {"Body", ltjson::Json::object{{name, ""}}}};
}

// The resource server's task manager alone behind the front end. The answer to a client's
// booking can be held before it reaches the front end, and the front end's callback of each
// booking is kept, as the owner of the name that it is.
class HeldServer : public Server {
public:
    using Server::del;
    using Server::get;
    using Server::post;
    using Server::put;

    std::uint32_t post(const std::string& uri, const std::string& body,
                       const Callback& callback) const override {
        if (uri != "kelvor://" || !callback.hasRequester()) {
            return mManager->post(POST, uri, body, callback);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBookings.push_back(callback);
        }
        Callback held([this, callback](std::uint32_t taskId, CallType type, const Header& header,
                                       const void* answer) {
            if (type == RESPONSE) waitHeld();
            return callback(taskId, type, header, answer);
        });
        held.setRequester(callback.requester());
        return mManager->post(POST, uri, body, held);
    }
    std::uint32_t get(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mManager->post(GET, uri, body, callback);
    }
    std::uint32_t put(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mManager->post(PUT, uri, body, callback);
    }
    std::uint32_t del(const std::string& uri, const std::string& body,
                      const Callback& callback) const override {
        return mManager->post(DEL, uri, body, callback);
    }
    bool owned(const std::string& uri) const override { return mManager->owns(uri); }
    std::uint32_t ownerOf(const std::string& uri) const override { return mManager->ownerOf(uri); }
    void releaseRequester(const std::weak_ptr<const void>& requester) const override {
        mManager->releaseRequester(requester);
    }

    TaskManager& manager() { return *mManager; }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHolding = on;
        mChanged.notify_all();
    }
    bool waitAnswerHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kWait, [this] { return mWaiting > 0; });
    }
    // The front end's callback of the last booking.
    Callback lastBooking() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBookings.back();
    }

private:
    void waitHeld() const {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mWaiting;
        mChanged.notify_all();
        mChanged.wait_for(lock, kWait, [this] { return !mHolding; });
        --mWaiting;
    }

    std::shared_ptr<TaskManager> mManager = std::make_shared<TaskManager>(2);
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    mutable std::vector<Callback> mBookings;
    bool mHolding = false;
    mutable int mWaiting = 0;
};

class WebsocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = testsupport::freePort();
        network = std::thread([this] { front.Run([this] { return server; }, port); });
        ASSERT_TRUE(testsupport::waitFor([this] { return front.getKDX() != nullptr; }));
    }
    void TearDown() override {
        front.Stop();
        network.join();
    }

    // What the front end answers when the resource server hands a subscription to the
    // booking's owner: 204 while the name is in its book, 404 when not.
    static Status reachBooking(const Callback& booking, const std::string& uri) {
        return booking(0, POST, Header(CUSTOM_STATUS, uri, 0, {}, 0), nullptr).status();
    }

    std::shared_ptr<HeldServer> server = std::make_shared<HeldServer>();
    std::uint16_t port = 0;
    WebsocketServer front{nullptr, kAnswerWait};
    std::thread network;
};

}  // namespace

// A booking that a device's node took before its answer reached the front end is answered
// 409 and kept out of the book; one still held is answered 200 and kept.
TEST_F(WebsocketServerTest, ABookingTakenBeforeItsAnswerIsRefusedAndNotKept) {
    testsupport::WsTestClient a(port);
    ASSERT_TRUE(a.waitOpen());
    a.send(booking(1, "Kept1"));
    const auto kept = a.next();
    EXPECT_EQ(200, kept["Status"].int_value()) << kept.dump();
    EXPECT_EQ(NO_CONTENT, reachBooking(server->lastBooking(), "kelvor://Kept1"));

    server->hold(true);
    a.send(booking(2, "Own1"));
    ASSERT_TRUE(server->waitAnswerHeld());
    // The service's node of the serial takes the name while the answer waits.
    std::promise<Status> registered;
    ASSERT_NE(0u, server->manager().post(POST, "kdx://", contract("Own1"),
                                         Callback([&](std::uint32_t, CallType type,
                                                      const Header& header, const void*) {
                                             if (type == RESPONSE)
                                                 registered.set_value(header.mStatus);
                                             return Response(OK, {}, {}, {});
                                         })));
    auto done = registered.get_future();
    ASSERT_EQ(std::future_status::ready, done.wait_for(kWait));
    EXPECT_EQ(OK, done.get());
    server->hold(false);

    const auto lost = a.next();
    EXPECT_EQ(2, lost["RequestId"].int_value()) << lost.dump();
    EXPECT_EQ(409, lost["Status"].int_value()) << lost.dump();
    EXPECT_EQ(NOT_FOUND, reachBooking(server->lastBooking(), "kelvor://Own1"));
    EXPECT_NE(0u, server->ownerOf("kelvor://Own1"));
}

// A connection that owns a service and sends it more requests than a connection may have open
// (256) has each of them answered: the answers it gives to those forwarded to it go on while
// its new requests wait. So have two connections that each send to the other's service.
TEST_F(WebsocketServerTest, AnswersToForwardedRequestsPassAConnectionWithManyOpen) {
    constexpr int kOpen = 256;
    constexpr int kRequests = 300;
    for (const bool crossed : {false, true}) {
        SCOPED_TRACE(crossed ? "each to the other's service" : "to its own service");
        const std::string suffix = crossed ? "Crossed" : "Own";
        testsupport::WsTestClient a(port);
        testsupport::WsTestClient b(port);
        ASSERT_TRUE(a.waitOpen());
        ASSERT_TRUE(b.waitOpen());
        a.send(booking(1, "A" + suffix));
        ASSERT_EQ(200, a.next()["Status"].int_value());
        b.send(booking(1, "B" + suffix));
        ASSERT_EQ(200, b.next()["Status"].int_value());

        struct Side {
            testsupport::WsTestClient& client;
            std::string target;
            std::vector<int> statuses;
            std::vector<std::uint64_t> answered;
        };
        Side sides[] = {{a, crossed ? "B" + suffix : "A" + suffix, {}, {}},
                        {b, crossed ? "A" + suffix : "B" + suffix, {}, {}}};
        for (auto& side : sides) {
            for (int i = 0; i < kRequests; ++i) {
                side.client.send(ltjson::Json::object{{"Type", "Request"},
                                                      {"RequestId", 100 + i},
                                                      {"Method", "GET"},
                                                      {"Uri", "kelvor://" + side.target},
                                                      {"Body", ""}});
            }
        }
        // Each side serves what is forwarded to it: none answered until as many as a
        // connection may have open wait for it, so that the senders are full.
        // The first answer is a large message, which is read off the network thread.
        const auto serve = [](Side& side) {
            bool first = true;
            const auto answer = [&side, &first](const ltjson::Json& request) {
                side.client.send(ltjson::Json::object{
                    {"Type", "Response"},
                    {"RequestId", request["RequestId"]},
                    {"Method", request["Method"]},
                    {"Status", 200},
                    {"Body", first ? std::string(300 * 1024, 's') : std::string("served")}});
                first = false;
            };
            std::vector<ltjson::Json> forwarded;
            while (forwarded.size() < static_cast<std::size_t>(kOpen)) {
                const auto message = side.client.next("a forwarded request");
                if (message.type() == ltjson::Json::NUL) return;
                ASSERT_EQ("Request", message["Type"].string_value()) << message.dump();
                forwarded.push_back(message);
            }
            for (const auto& request : forwarded) answer(request);
            // Until its own are answered and it served all that was sent to it.
            std::size_t served = forwarded.size();
            while (side.statuses.size() < static_cast<std::size_t>(kRequests) ||
                   served < static_cast<std::size_t>(kRequests)) {
                const auto message = side.client.next("a request of the connection");
                if (message.type() == ltjson::Json::NUL) return;
                if (message["Type"].string_value() == "Request") {
                    answer(message);
                    ++served;
                    continue;
                }
                side.statuses.push_back(message["Status"].int_value());
                side.answered.push_back(
                    static_cast<std::uint64_t>(message["RequestId"].number_value()));
            }
        };
        std::thread other([&] { serve(sides[1]); });
        serve(sides[0]);
        other.join();
        for (auto& side : sides) {
            EXPECT_EQ(std::vector<int>(kRequests, 200), side.statuses);
            std::sort(side.answered.begin(), side.answered.end());
            EXPECT_EQ(side.answered.end(), std::unique(side.answered.begin(), side.answered.end()));
            EXPECT_EQ(static_cast<std::size_t>(kRequests), side.answered.size());
        }
    }
}
