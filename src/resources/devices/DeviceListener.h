/*
 * A pure interface without state, so that whoever sends the connect, disconnect, reset and
 * shutdown calls need not depend on the class that handles them.
 */
#pragma once

#include <string>

namespace KDX {

// What the legacy device service's client tells about legacy devices.
class DeviceListener {
public:
    virtual ~DeviceListener() = default;
    virtual void doDeviceConnected(const std::string& name, const std::string& serial,
                                   const std::string& swVersion,
                                   const std::string& visibleSerial) = 0;
    // Told apart from the overload above by the number of strings, six against four; the compiler
    // cannot catch swapped arguments.
    virtual void doDeviceConnected(const std::string& name, const std::string& serial,
                                   const std::string& variant, const std::string& hwVersion,
                                   const std::string& swVersion,
                                   const std::string& visibleSerial) = 0;
    virtual void doDeviceDisconnected(const std::string& serial, const std::string& address) = 0;
    virtual void resetDeviceConnection(const std::string& serial) = 0;
    virtual void shutdown() = 0;
};

}  // namespace KDX
