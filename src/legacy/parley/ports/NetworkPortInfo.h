#pragma once

#include "legacy/parley/base/PortInfo.h"

#include <cstdint>
#include <string>

namespace Parley {

// A TCP endpoint, or a client of a local listening socket when the server flag is set.
class NetworkPortInfo : public PortInfo {
public:
    NetworkPortInfo(bool server, std::string address, int port)
        : PortInfo(server ? PORT_TYPE_NETWORK_SERVER : PORT_TYPE_NETWORK),
          mAddress(std::move(address)),
          mPort(static_cast<uint16_t>(port)),
          mServer(server ? 1 : 0) {}
    using PortInfo::operator=;
    NetworkPortInfo& operator=(const NetworkPortInfo& other) {
        PortInfo::operator=(other);
        return *this;
    }

    bool compare(const PortInfo* other) const override;
    void copyTo(PortInfo& target) const override;
    void createMatchTree(boost::property_tree::ptree& tree) const override;

    std::string mAddress;
    uint16_t mPort;
    uint8_t mServer;
};

}  // namespace Parley
