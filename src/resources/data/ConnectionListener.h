#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace KDX {

class DeviceConnector;

// Receives the device connector's "connected" and "disconnected" calls from the moment the
// derived class calls startListening(), the last thing its constructor does (before, a call
// from another thread would reach a half-made object), for as long as it lives. A derived
// class whose handlers use its own members calls stopListening() first in its destructor, so
// that no call arrives while those members are being destroyed.
class ConnectionListener {
public:
    explicit ConnectionListener(std::weak_ptr<DeviceConnector> connector);
    virtual ~ConnectionListener();

    ConnectionListener(const ConnectionListener&) = delete;
    ConnectionListener& operator=(const ConnectionListener&) = delete;

    virtual void deviceConnected(const std::string& serial);
    virtual void deviceDisconnected(const std::string& serial);

protected:
    // Registers the callback; once only.
    void startListening();
    // Removes the callback; waits for a call that is running. Safe to call more than once.
    void stopListening();

private:
    std::weak_ptr<DeviceConnector> mConnector;
    std::mutex mMutex;
    bool mStarted = false;
    bool mRegistered = false;
    std::uint32_t mCallbackId = 0;
};

}  // namespace KDX
