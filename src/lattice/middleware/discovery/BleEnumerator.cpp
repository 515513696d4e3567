/*
 * Keeps BLE usable like any other enumerator while finding nothing: init discards the callback and
 * enumerateDevices never calls visit.
 */
#include "lattice/middleware/discovery/BleEnumerator.h"

namespace lattice::device_discovery {

const char* const KNOWN_BLE_SERVICES[2] = {"FFF0", "3c7d9a52-41e8-4f06-b2d1-8a5e6f0c9b74"};

BleEnumerator::BleEnumerator(std::size_t, const char* const*) {}

void BleEnumerator::init(std::function<void(IDeviceEnumerator&)>) {}

void BleEnumerator::enumerateDevices(std::function<void(IDevice*)>) {}

}  // namespace lattice::device_discovery
