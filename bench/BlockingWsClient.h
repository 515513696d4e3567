/*
 * Turns websocketpp's callbacks into blocking calls. The network thread runs the handlers, which
 * record the opening, a failure or a payload under one mutex and signal one condition variable;
 * the constructor and ask wait on it in the caller's thread. Messages are matched to requests by
 * order of arrival alone, so only one thread at a time may call ask.
 */
#pragma once
// A benchmark's WebSocket client on 127.0.0.1: one connection, one message in flight.

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

// One WebSocket connection, one request in flight: send, then wait for the next message.
class BlockingClient {
public:
    using Client = websocketpp::client<websocketpp::config::asio_client>;

    explicit BlockingClient(std::uint16_t port) {
        mClient.clear_access_channels(websocketpp::log::alevel::all);
        mClient.clear_error_channels(websocketpp::log::elevel::all);
        mClient.init_asio();
        mClient.set_open_handler([this](websocketpp::connection_hdl hdl) {
            std::lock_guard<std::mutex> lock(mMutex);
            mHdl = hdl;
            mOpen = true;
            mChanged.notify_all();
        });
        mClient.set_fail_handler([this](websocketpp::connection_hdl) {
            std::lock_guard<std::mutex> lock(mMutex);
            mFailed = true;
            mChanged.notify_all();
        });
        mClient.set_message_handler([this](websocketpp::connection_hdl, Client::message_ptr m) {
            std::lock_guard<std::mutex> lock(mMutex);
            mMessages.push_back(m->get_payload());
            mChanged.notify_all();
        });
        websocketpp::lib::error_code error;
        auto connection = mClient.get_connection("ws://127.0.0.1:" + std::to_string(port), error);
        if (error) throw std::runtime_error(error.message());
        mClient.connect(connection);
        // The connection is queued before the loop starts, because run returns as soon as it has
        // no work left.
        mThread = std::thread([this] { mClient.run(); });
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mOpen || mFailed; });
        if (!mOpen) {
            // A handler may be waiting for the mutex, so it is released before the join, which
            // would otherwise never end. The join is needed here: the destructor does not run when
            // a constructor throws.
            lock.unlock();
            mClient.stop();
            mThread.join();
            throw std::runtime_error("no connection");
        }
    }
    ~BlockingClient() {
        websocketpp::lib::error_code ignored;
        // The overload with an error code reports a failure without throwing out of the
        // destructor. Once the closed connection leaves the loop without work, run returns and the
        // join ends.
        mClient.close(mHdl, websocketpp::close::status::normal, "", ignored);
        mThread.join();
    }

    std::string ask(const std::string& text,
                    std::chrono::seconds timeout = std::chrono::seconds(60)) {
        mClient.send(mHdl, text, websocketpp::frame::opcode::text);
        std::unique_lock<std::mutex> lock(mMutex);
        // The predicate is checked first, so an answer that came before this wait is taken at
        // once.
        if (!mChanged.wait_for(lock, timeout, [this] { return !mMessages.empty(); }))
            throw std::runtime_error("no answer to " + text.substr(0, 200));
        std::string answer = std::move(mMessages.front());
        mMessages.pop_front();
        return answer;
    }

private:
    Client mClient;
    websocketpp::connection_hdl mHdl;
    std::thread mThread;
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::string> mMessages;
    bool mOpen = false;
    bool mFailed = false;
};

