/*
 * Ties an object to the connector's connection callbacks and forwards each state change to one of
 * two virtual handlers, which do nothing here. Starting and stopping share flags guarded by
 * mMutex, which is released before the connector is called.
 */
#include "resources/data/ConnectionListener.h"

#include "resources/devices/DeviceConnector.h"

#include <utility>

namespace KDX {

ConnectionListener::ConnectionListener(std::weak_ptr<DeviceConnector> connector)
    : mConnector(std::move(connector)) {}

void ConnectionListener::startListening() {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mStarted) return;
        // Set before the connector is locked, so if the connector is already gone, later calls do
        // nothing either.
        mStarted = true;
    }
    auto locked = mConnector.lock();
    if (!locked) return;
    const auto id = locked->addConnectionCallback(
        [this](const std::string& serial, DeviceConnector::ConnectionState state) {
            switch (state) {
                case DeviceConnector::ConnectionState::Connected:
                    deviceConnected(serial);
                    break;
                case DeviceConnector::ConnectionState::Disconnected:
                    deviceDisconnected(serial);
                    break;
                // Other states are ignored.
                default:
                    break;
            }
        });
    std::lock_guard<std::mutex> guard(mMutex);
    mCallbackId = id;
    mRegistered = true;
}

// The derived part is already destroyed here. If its destructor has stopped listening, this second
// call finds mRegistered false and returns.
ConnectionListener::~ConnectionListener() { stopListening(); }

void ConnectionListener::stopListening() {
    std::uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mStarted = true;  // a listener stopped never starts
        if (!mRegistered) return;
        // Cleared together with taking the id, so the callback is removed only once.
        mRegistered = false;
        id = mCallbackId;
    }
    // The connector removes under the lock it calls under, so a running call ends first.
    if (auto locked = mConnector.lock()) {
        locked->removeConnectionCallback(id);
    }
}

void ConnectionListener::deviceConnected(const std::string&) {}

void ConnectionListener::deviceDisconnected(const std::string&) {}

}  // namespace KDX
