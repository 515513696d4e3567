/*
 * A websocket client for tests that turns the library's callbacks into blocking calls. The
 * constructor starts connecting to a local port and runs the network loop on its own thread; the
 * handlers there record the open connection and queue the text of incoming messages under a mutex,
 * and wake the waiting test thread. Call waitOpen() before sending, because the connection handle
 * is set only once the connection opens. Reading methods remove what they return from the one
 * queue, so a message is seen once.
 */
#pragma once

#include <gtest/gtest.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/Json.h"

namespace testsupport {

using WsClient = websocketpp::client<websocketpp::config::asio_client>;

// One connection; answers are taken in the order they arrive.
class WsTestClient {
public:
    explicit WsTestClient(std::uint16_t port) {
        mClient.clear_access_channels(websocketpp::log::alevel::all);
        mClient.clear_error_channels(websocketpp::log::elevel::all);
        mClient.init_asio();
        mClient.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mMutex);
            mHdl = hdl;
            mOpen = true;
            mChanged.notify_all();
        });
        mClient.set_message_handler([this](websocketpp::connection_hdl, WsClient::message_ptr m) {
            std::lock_guard<std::mutex> lock(mMutex);
            mMessages.push_back(m->get_payload());
            mChanged.notify_all();
        });
        websocketpp::lib::error_code error;
        auto connection = mClient.get_connection("ws://127.0.0.1:" + std::to_string(port), error);
        EXPECT_FALSE(error) << error.message();
        if (!error) mClient.connect(connection);
        // Started after connect() has queued its work, because run() returns as soon as the loop
        // has nothing left to do.
        mThread = std::thread([this] { mClient.run(); });
    }
    ~WsTestClient() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            websocketpp::lib::error_code ignored;
            // The overload with an error code is used so that a failed close does not throw out of
            // the destructor.
            if (mOpen) mClient.close(mHdl, websocketpp::close::status::normal, "", ignored);
        }
        // Joined after the lock is released: a handler still running on that thread needs the
        // mutex to finish, and the thread ends only when run() returns.
        mThread.join();
    }

    bool waitOpen() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [this] { return mOpen; });
    }

    // Sends and then takes the front of the queue without comparing RequestId, so a message that
    // was queued earlier or arrives first is returned instead of the answer. Empty the queue with
    // takeAll() or waitMessage() where that matters. In next() the uri only names the request in
    // the failure text.
    ltjson::Json request(int id, const std::string& method, const std::string& uri,
                         const ltjson::Json& body = ltjson::Json("")) {
        send(ltjson::Json::object{{"Type", "Request"},
                                  {"RequestId", id},
                                  {"Method", method},
                                  {"Uri", uri},
                                  {"Body", body}});
        return next(uri);
    }

    void send(const ltjson::Json& message) {
        websocketpp::lib::error_code error;
        mClient.send(mHdl, message.dump(), websocketpp::frame::opcode::text, error);
        EXPECT_FALSE(error) << error.message();
    }

    // The next message from the server, whatever it is; null after 20 s.
    ltjson::Json next(const std::string& what = "a message") {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(20),
                               [this] { return !mMessages.empty(); })) {
            ADD_FAILURE() << "no answer to " << what;
            return {};
        }
        std::string text = mMessages.front();
        mMessages.pop_front();
        std::string parseError;
        return ltjson::Json::parse(text, parseError);
    }

    // The messages received so far and not taken yet, without waiting.
    std::vector<ltjson::Json> takeAll() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<ltjson::Json> taken;
        for (const std::string& text : mMessages) {
            std::string parseError;
            taken.push_back(ltjson::Json::parse(text, parseError));
        }
        mMessages.clear();
        return taken;
    }

    // Waits for a message the predicate accepts, dropping the others before it.
    bool waitMessage(const std::function<bool(const ltjson::Json&)>& accept) {
        // The lock is held while accept runs, so the predicate must not call this client's reading
        // methods, which would lock the same mutex again.
        std::unique_lock<std::mutex> lock(mMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            while (!mMessages.empty()) {
                std::string parseError;
                const ltjson::Json message = ltjson::Json::parse(mMessages.front(), parseError);
                mMessages.pop_front();
                if (accept(message)) return true;
            }
            // A timeout ends the wait only if the queue is empty too: a message that arrives just
            // at the deadline still gets one more pass through the inner loop. The deadline is
            // fixed once, so rejected messages do not extend the 30 seconds.
            if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout && mMessages.empty())
                return false;
        }
    }

private:
    WsClient mClient;
    websocketpp::connection_hdl mHdl;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::string> mMessages;
    bool mOpen = false;
};

}  // namespace testsupport
