#pragma once

namespace KDX {

// A device connector as the core sees it: the server only ever shuts it down, once, when it
// goes.
class DeviceConnectorBase {
public:
    virtual ~DeviceConnectorBase() = default;
    virtual void shutdown() = 0;
};

}  // namespace KDX
