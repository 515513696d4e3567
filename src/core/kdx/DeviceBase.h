#pragma once

#include "core/kdx/Header.h"
#include "core/kdx/Response.h"

#include <string>

namespace KDX {

// A connected device as the core sees it: its type, and a POST on its resources (the events
// node subscribes at legacy devices that way).
class DeviceBase {
public:
    // A legacy device; a device that is not valid. Other types are middleware devices.
    static const int kLegacy = 1;
    static const int kInvalid = 8;

    virtual ~DeviceBase() = default;
    // How the device is reached (the value of its connection type).
    virtual int deviceType() const = 0;
    virtual Response post(const Header& header, const std::string& body) = 0;
};

}  // namespace KDX
