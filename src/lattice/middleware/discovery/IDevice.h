#pragma once

#include <string>

#include "lattice/middleware/base/KelvorSerial.h"

namespace lattice {

class CommAdapter;

namespace device_discovery {

class IDeviceEnumerator;
struct Connection;

// A device that can carry the middleware's frames, as an enumerator found it. It knows how to
// open the communication adapter through which it is reached.
class IDevice {
public:
    // Pairing is never needed on this platform; the operations report completion at once.
    class PairingCallbacks {
    public:
        virtual ~PairingCallbacks() = default;
        virtual void onPairingStarted(IDevice* device, bool success) = 0;
        virtual void onPairingCompleted(IDevice* device, bool success) = 0;
    };
    class UnpairingCallbacks {
    public:
        virtual ~UnpairingCallbacks() = default;
        virtual void onUnpairingCompleted(IDevice* device, bool success) = 0;
    };

    virtual ~IDevice() = default;

    virtual IDeviceEnumerator* getEnumerator() const = 0;
    virtual const char* getType() const = 0;
    virtual KelvorSerial getSerial() const = 0;
    virtual const char* getDescription() const = 0;
    virtual const char* getDevice() const = 0;
    virtual const char* getRemoteName() const = 0;
    virtual const char* getAddress() const = 0;
    virtual bool isPairingRequired() const = 0;
    virtual void pair(PairingCallbacks& callbacks) = 0;
    virtual void unpair(UnpairingCallbacks& callbacks) = 0;
    // Null when the device cannot be reached now.
    virtual CommAdapter* createInterface() = 0;
    virtual void freeInterface(CommAdapter* adapter) = 0;

    // Opens the adapter and adds the device's route (its address, or none when the address is
    // empty). On success out holds this device, the adapter and the route, and owns the device
    // from then on; on failure the adapter is released and out stays as it was.
    bool createConnection(Connection& out);
    // Removes the route, releases the adapter and deletes the device; the connection is empty
    // afterwards. A connection without an adapter is left alone, its device too.
    static void destroyConnection(Connection& connection);

    // The serial as text; empty for an unset serial.
    static std::string getSerialString(const IDevice* device);
    // The device text and the address joined by one blank, or whichever is not empty.
    static std::string getDeviceAddressString(const IDevice* device);
};

}  // namespace device_discovery
}  // namespace lattice
