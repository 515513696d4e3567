#pragma once

#include <memory>
#include <string>

namespace Parley {
class ProtocolHost;
}

// Keeps the legacy devices found on the ports.
class DeviceManager {
public:
    // A new host of the named kind ("NspHost", "CspHost", "AcwHost" or the plain
    // "ProtocolHost"; the names are case-sensitive); none for any other name.
    static std::shared_ptr<Parley::ProtocolHost> createProtocolHost(const std::string& type);
};
