#pragma once

#include "legacy/parley/base/PortHost.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {
class TcpListener;
class TcpSocket;
}  // namespace platform

namespace Parley {

// Listens on the loopback address and takes one client at a time as a port. The description
// is listed while no client is held or the held client is alive; a client that has gone is
// left out for one pass, so the pass reports its port lost, and the next client is taken after.
class NetworkServerPortHost : public PortHost {
public:
    static constexpr std::uint16_t kDefaultPort = 7074;
    static constexpr const char* kAddress = "127.0.0.1";

    // Port 0 listens on a free port, which the description then reports.
    explicit NetworkServerPortHost(std::uint16_t port = kDefaultPort);
    ~NetworkServerPortHost() override;

    void getAvailablePorts(PortInfoArray& ports) override;
    // Accepts a waiting client without waiting; the port is unconnected when none waits.
    std::shared_ptr<IPort> createPort(const PortInfo* info) override;
    void deletePort(std::shared_ptr<IPort> port) override;

    // The port that descriptions report.
    std::uint16_t getListenPort() const { return mPort; }

private:
    std::unique_ptr<platform::TcpListener> mAcceptor;
    std::uint16_t mPort;
    std::mutex mLock;
    std::weak_ptr<IPort> mHeldPort;
    std::shared_ptr<platform::TcpSocket> mHeldSocket;
};

}  // namespace Parley
