/*
 * Stores what is known of a device at construction and answers the plain getters of IDevice from
 * it, leaving createInterface and freeInterface to the derived class. No method here changes a
 * field afterwards.
 */
#pragma once

#include <string>

#include "lattice/middleware/discovery/IDevice.h"

namespace lattice::device_discovery {

// The common state of discovered devices: everything but opening the adapter.
class DeviceBase : public IDevice {
public:
    DeviceBase(IDeviceEnumerator* enumerator, std::string type, const KelvorSerial& serial,
               std::string description, std::string device, std::string address,
               std::string remoteName);

    IDeviceEnumerator* getEnumerator() const override { return mEnumerator; }
    // The text getters hand out pointers into the fields, so the pointers are valid only while the
    // device lives.
    const char* getType() const override { return mType.c_str(); }
    KelvorSerial getSerial() const override { return mSerial; }
    const char* getDescription() const override { return mDescription.c_str(); }
    const char* getDevice() const override { return mDevice.c_str(); }
    const char* getRemoteName() const override { return mRemoteName.c_str(); }
    const char* getAddress() const override { return mAddress.c_str(); }
    bool isPairingRequired() const override { return false; }
    void pair(PairingCallbacks& callbacks) override;
    void unpair(UnpairingCallbacks& callbacks) override;

private:
    // Not owned, and null for a device made without an enumerator.
    // DeviceDiscovererImpl::deviceChanged compares it to tell whose devices a report may drop.
    IDeviceEnumerator* mEnumerator;
    std::string mType;
    KelvorSerial mSerial;
    std::string mDescription;
    std::string mDevice;
    std::string mAddress;
    std::string mRemoteName;
};

}  // namespace lattice::device_discovery
