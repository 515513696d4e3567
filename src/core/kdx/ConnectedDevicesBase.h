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
    // The device of that serial (with connectedOnly set only a connected one), or none.
    virtual std::shared_ptr<DeviceBase> findDeviceBase(const std::string& serial,
                                                       Response& response, bool connectedOnly) = 0;
};

}  // namespace KDX
