#pragma once

#include <memory>
#include <string>

namespace KDX {

class DeviceBase;
class Response;

// The connected-devices registry as the core sees it: the events node looks devices up.
class ConnectedDevicesBase {
public:
    virtual ~ConnectedDevicesBase() = default;
    // The connected device of that serial, or none.
    virtual std::shared_ptr<DeviceBase> findDevice(const std::string& serial, Response& response,
                                                   bool wait) = 0;
};

}  // namespace KDX
