#pragma once

#include "core/common/Timer.h"

#include <memory>

namespace Parley {

class IPort;

// The base of the hosts that devices and their tasks talk through. Always owned through a
// shared pointer.
class ProtocolHost {
public:
    explicit ProtocolHost(Timer::Clock clock = {}) : mActivityTimer(std::move(clock)) {}
    virtual ~ProtocolHost();

    virtual void initForPort(std::shared_ptr<IPort> port);
    virtual void releasePort();

    std::shared_ptr<IPort> getPort() const { return mPort; }
    // Restarted on traffic; end devices compare its elapsed time with the device time-out.
    Timer& getActivityTimer() { return mActivityTimer; }
    unsigned getDeviceTimeout() const { return mDeviceTimeout; }
    void setDeviceTimeout(unsigned milliseconds) { mDeviceTimeout = milliseconds; }

protected:
    std::shared_ptr<IPort> mPort;
    Timer mActivityTimer;
    unsigned mDeviceTimeout = 60000;
};

}  // namespace Parley
