/*
 * Moves the texts that describe a device into its fields, and answers pairing requests inside the
 * call itself.
 */
#include "lattice/middleware/discovery/DeviceBase.h"

#include <utility>

namespace lattice::device_discovery {

DeviceBase::DeviceBase(IDeviceEnumerator* enumerator, std::string type, const KelvorSerial& serial,
                       std::string description, std::string device, std::string address,
                       std::string remoteName)
    : mEnumerator(enumerator),
      mType(std::move(type)),
      mSerial(serial),
      mDescription(std::move(description)),
      mDevice(std::move(device)),
      mAddress(std::move(address)),
      mRemoteName(std::move(remoteName)) {}

// Calls back before returning, on the caller's own thread; onPairingStarted is not called first.
void DeviceBase::pair(PairingCallbacks& callbacks) { callbacks.onPairingCompleted(this, true); }

void DeviceBase::unpair(UnpairingCallbacks& callbacks) {
    callbacks.onUnpairingCompleted(this, true);
}

}  // namespace lattice::device_discovery
