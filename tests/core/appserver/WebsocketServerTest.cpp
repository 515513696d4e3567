#include "core/appserver/WebsocketServer.h"
#include "core/common/Json.h"
#include "core/kdx/Server.h"
#include "core/kdx/TaskManager.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KDX;

namespace {

const auto kWait = std::chrono::seconds(20);

std::string contract(const std::string& name) { return "{\"" + name + "\":\"\"}"; }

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

// One client connection; messages are taken in the order they arrive.
class Client {
public:
    using Endpoint = websocketpp::client<websocketpp::config::asio_client>;

    explicit Client(std::uint16_t port) {
        mEndpoint.clear_access_channels(websocketpp::log::alevel::all);
        mEndpoint.clear_error_channels(websocketpp::log::elevel::all);
        mEndpoint.init_asio();
        mEndpoint.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mMutex);
            mHdl = hdl;
            mOpen = true;
            mChanged.notify_all();
        });
        mEndpoint.set_message_handler(
            [this](websocketpp::connection_hdl, Endpoint::message_ptr message) {
                std::lock_guard<std::mutex> lock(mMutex);
                mMessages.push_back(message->get_payload());
                mChanged.notify_all();
            });
        websocketpp::lib::error_code error;
        const auto connection =
            mEndpoint.get_connection("ws://127.0.0.1:" + std::to_string(port), error);
        EXPECT_FALSE(error) << error.message();
        if (!error) mEndpoint.connect(connection);
        mThread = std::thread([this] { mEndpoint.run(); });
    }
    ~Client() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            websocketpp::lib::error_code ignored;
            if (mOpen) mEndpoint.close(mHdl, websocketpp::close::status::normal, "", ignored);
        }
        mThread.join();
    }

    bool waitOpen() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, kWait, [this] { return mOpen; });
    }
    void send(int id, const std::string& method, const std::string& uri, const std::string& body) {
        const std::string text = R"({"Type":"Request","RequestId":)" + std::to_string(id) +
                                 R"(,"Method":")" + method + R"(","Uri":")" + uri + R"(","Body":)" +
                                 body + "}";
        websocketpp::lib::error_code error;
        mEndpoint.send(mHdl, text, websocketpp::frame::opcode::text, error);
        EXPECT_FALSE(error) << error.message();
    }
    ltjson::Json next() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, kWait, [this] { return !mMessages.empty(); })) {
            ADD_FAILURE() << "no message arrived";
            return {};
        }
        std::string error;
        const auto message = ltjson::Json::parse(mMessages.front(), error);
        mMessages.pop_front();
        return message;
    }

private:
    Endpoint mEndpoint;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    websocketpp::connection_hdl mHdl;
    bool mOpen = false;
    std::deque<std::string> mMessages;
};

std::uint16_t freePort() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context,
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class WebsocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freePort();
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
    WebsocketServer front;
    std::thread network;
};

}  // namespace

// A booking that a device's node took before its answer reached the front end is answered
// 409 and kept out of the book; one still held is answered 200 and kept.
TEST_F(WebsocketServerTest, ABookingTakenBeforeItsAnswerIsRefusedAndNotKept) {
    Client a(port);
    ASSERT_TRUE(a.waitOpen());
    a.send(1, "POST", "kelvor://", contract("Kept1"));
    const auto kept = a.next();
    EXPECT_EQ(200, kept["Status"].int_value()) << kept.dump();
    EXPECT_EQ(NO_CONTENT, reachBooking(server->lastBooking(), "kelvor://Kept1"));

    server->hold(true);
    a.send(2, "POST", "kelvor://", contract("Own1"));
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
