#pragma once

#include "legacy/parley/base/PortBase.h"

#include <memory>

namespace platform {
class TcpSocket;
}

namespace Parley {

class NetworkPortInfo;

// A TCP connection as a port. The socket is shared with the host that made it; the port
// never connects by itself.
class NetworkPort : public PortBase {
public:
    NetworkPort(const NetworkPortInfo* info, std::shared_ptr<platform::TcpSocket> socket);

    // Whether the socket is there and open.
    bool open() override;
    bool configure() override { return true; }
    void close() override;
    // A live connection with nothing to read is alive; a peer that closed it is not.
    bool isAlive() override;
    bool write(const uint8_t* data, unsigned length, unsigned* written) override;
    // Takes only what has already arrived; never waits.
    bool read(uint8_t* buffer, unsigned capacity, unsigned* received) override;
    const char* getName() override { return "NetworkPort"; }

    const std::shared_ptr<platform::TcpSocket>& socket() const { return mSocket; }

private:
    std::shared_ptr<platform::TcpSocket> mSocket;
};

}  // namespace Parley
