#pragma once

#include "SimLink.h"
#include "SimNspDevice.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
class TcpListener;
class TcpSocket;
}  // namespace platform

namespace legacysim {

// Puts a simulated device (NSP, CSP or ACW) on TCP loopback: listening for the server to connect
// (its network entries), or connecting to the server's listening port. One thread, owned and joined
// here; `stop` returns within about one check interval and drops the connection.
class SimNspEndpoint {
public:
    explicit SimNspEndpoint(
        SimLink& device, std::chrono::milliseconds checkInterval = std::chrono::milliseconds(20));
    ~SimNspEndpoint();
    SimNspEndpoint(const SimNspEndpoint&) = delete;
    SimNspEndpoint& operator=(const SimNspEndpoint&) = delete;

    // Listens on 127.0.0.1 (port 0 takes a free one); false when it cannot.
    bool listen(std::uint16_t port);
    // Connects to 127.0.0.1:port, trying again until it gets through and after each close.
    void connectTo(std::uint16_t port);
    void stop();
    // Closes the connection being served, as a device that reboots does, after the answers
    // of the request in hand went out; the endpoint goes on listening or connecting.
    void dropConnection();

    std::uint16_t port() const { return mPort; }
    // Connections served so far, and whether one is up now.
    unsigned connections() const { return mConnections; }
    bool connected() const { return mConnected; }

private:
    void runListener();
    void runClient();
    void serve(const std::shared_ptr<platform::TcpSocket>& socket);

    SimLink& mDevice;
    std::chrono::milliseconds mCheckInterval;
    std::unique_ptr<platform::TcpListener> mListener;
    std::uint16_t mPort = 0;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<unsigned> mConnections{0};
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mDrop{false};
};

}  // namespace legacysim
