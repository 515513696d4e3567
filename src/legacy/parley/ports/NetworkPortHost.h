#pragma once

#include "legacy/parley/base/PortHost.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class TcpSocket;
}

namespace Parley {

// Connects to the TCP endpoints that the catalogue's network entries name. It has no thread:
// connects advance and dead connections are noticed during the discovery passes. An endpoint
// whose connection failed or closed is tried again, at most once per retry interval, so a
// device that goes away is reported lost and found again when it comes back.
class NetworkPortHost : public PortHost {
public:
    struct SocketData {
        bool connected = false;
        std::shared_ptr<platform::TcpSocket> socket;
    };

    static constexpr std::chrono::milliseconds kDefaultRetryInterval{3000};

    explicit NetworkPortHost(std::chrono::milliseconds retryInterval = kDefaultRetryInterval);
    ~NetworkPortHost() override;

    // "address:port" as the connection map keys it.
    static std::string combineAddr(const std::string& address, const std::string& port);
    static std::string combineAddr(const std::string& address, std::uint16_t port);

    // Reads "tcpaddress" and "tcpport" and connects unless that endpoint has a connection.
    void setOptions(const boost::property_tree::ptree& options) override;
    // Resolves and starts a connect without waiting; the discovery passes complete it.
    void connect(const std::string& address, const std::string& port);
    // Lists the endpoints whose connection is up and alive.
    void getAvailablePorts(PortInfoArray& ports) override;
    std::shared_ptr<IPort> createPort(const PortInfo* info) override;
    // Closes the port's socket, which the connection map shares.
    void deletePort(std::shared_ptr<IPort> port) override;

    void setRetryInterval(std::chrono::milliseconds interval);

private:
    struct Endpoint {
        std::string address;
        std::string port;
        std::chrono::steady_clock::time_point lastAttempt;
    };

    void connectLocked(const std::string& address, const std::string& port);
    void handleConnect(const std::string& key, SocketData& entry, bool ok,
                       const std::string& error);

    std::map<std::string, SocketData> mConnections;
    // The endpoints the catalogue named: only these are connected again.
    std::map<std::string, Endpoint> mNamed;
    std::chrono::milliseconds mRetryInterval;
    std::mutex mConnectionsLock;
};

}  // namespace Parley
