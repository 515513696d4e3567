#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

namespace KDX {

class Server;

// The local WebSocket endpoint through which the desktop application reaches the resource
// server: listens on 127.0.0.1, maps client messages onto the server's verbs and the
// server's callbacks back onto connections, and stops on request.
class WebsocketServer {
public:
    using Factory = std::function<std::shared_ptr<Server>()>;

    explicit WebsocketServer(std::shared_ptr<Server> server = {},
                             std::chrono::milliseconds answerTimeout = std::chrono::seconds(4));
    ~WebsocketServer();

    WebsocketServer(const WebsocketServer&) = delete;
    WebsocketServer& operator=(const WebsocketServer&) = delete;

    // Listens, builds the resource server with the factory, registers the server's own node
    // and runs the network loop on the calling thread until it ends.
    void Run(const Factory& factory, std::uint16_t port);
    // Stops listening and closes every connection with 1001; safe from any thread, the work
    // itself is done on the network loop.
    void Stop();
    // These signals stop the server through the network loop; a second one has the
    // system's default effect.
    void StopOnSignals(std::initializer_list<int> signals);

    std::shared_ptr<Server> getKDX() const;

    class Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace KDX
