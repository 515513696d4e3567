#pragma once

#include "core/common/Timer.h"

#include <memory>
#include <mutex>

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

    // The port is set and released by the device's owner while the polling thread and the
    // tasks read it: every access goes through its lock.
    std::shared_ptr<IPort> getPort() const {
        std::lock_guard<std::mutex> lock(mPortLock);
        return mPort;
    }
    // Restarted on traffic; end devices compare its elapsed time with the device time-out.
    Timer& getActivityTimer() { return mActivityTimer; }
    unsigned getDeviceTimeout() const { return mDeviceTimeout; }
    void setDeviceTimeout(unsigned milliseconds) { mDeviceTimeout = milliseconds; }

protected:
    void setPort(std::shared_ptr<IPort> port) {
        std::lock_guard<std::mutex> lock(mPortLock);
        mPort = std::move(port);
    }

    Timer mActivityTimer;
    unsigned mDeviceTimeout = 60000;

private:
    mutable std::mutex mPortLock;
    std::shared_ptr<IPort> mPort;
};

}  // namespace Parley
