#include "lattice/middleware/discovery/IDevice.h"

namespace lattice::device_discovery {

std::string IDevice::getSerialString(const IDevice* device) {
    char text[KelvorSerial::kTextSize] = {};
    device->getSerial().getSerial(text);
    return text;
}

std::string IDevice::getDeviceAddressString(const IDevice* device) {
    const std::string name = device->getDevice();
    const std::string address = device->getAddress();
    if (name.empty()) return address;
    if (address.empty()) return name;
    return name + " " + address;
}

}  // namespace lattice::device_discovery
