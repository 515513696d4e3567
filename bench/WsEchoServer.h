/*
 * Answers WebSocket messages inside the message handler, on the one thread that runs the event
 * loop, so a slow reply function holds up all connections. The constructor listens before it
 * starts that thread, and the destructor ends the loop before it joins.
 */
#pragma once

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// A bare WebSocket server on one network thread, as the service has: it echoes each message,
// or sends what `reply` makes of it.
class WsEchoServer {
public:
    using Server = websocketpp::server<websocketpp::config::asio>;
    using Reply = std::function<std::string(const std::string&)>;

    explicit WsEchoServer(std::uint16_t port, Reply reply = {}) : mReply(std::move(reply)) {
        mServer.clear_access_channels(websocketpp::log::alevel::all);
        mServer.clear_error_channels(websocketpp::log::elevel::all);
        mServer.init_asio();
        // Without this, a run started soon after another could fail to bind the port while old
        // connections linger.
        mServer.set_reuse_addr(true);
        mServer.set_message_handler(
            [this](websocketpp::connection_hdl hdl, Server::message_ptr message) {
                if (mReply) {
                    mServer.send(hdl, mReply(message->get_payload()), message->get_opcode());
                } else {
                    mServer.send(hdl, message->get_payload(), message->get_opcode());
                }
            });
        mServer.listen("127.0.0.1", std::to_string(port));
        mServer.start_accept();
        mThread = std::thread([this] { mServer.run(); });
    }
    ~WsEchoServer() {
        mServer.stop_listening();
        // Ends the loop even with connections still open; otherwise the join would wait for the
        // clients to leave.
        mServer.stop();
        mThread.join();
    }
    WsEchoServer(const WsEchoServer&) = delete;
    WsEchoServer& operator=(const WsEchoServer&) = delete;

private:
    Reply mReply;
    Server mServer;
    std::thread mThread;
};
