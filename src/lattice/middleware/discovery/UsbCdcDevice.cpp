/*
 * Opens the device node as a serial port with fixed line settings and returns the adapter through
 * the matching serial release call.
 */
#include "lattice/middleware/discovery/UsbCdcDevice.h"

#include <utility>

#include "lattice/middleware/transport/Communication.h"

namespace lattice::device_discovery {

// The type stays empty too, instead of kType, so this object does not present itself as a USB
// device.
UsbCdcDevice::UsbCdcDevice() : DeviceBase(nullptr, "", KelvorSerial(), "", "", "", "") {}

UsbCdcDevice::UsbCdcDevice(IDeviceEnumerator* enumerator, const KelvorSerial& serial,
                           std::string description, std::string devicePath)
    : DeviceBase(enumerator, kType, serial, std::move(description), std::move(devicePath), "", "") {
}

CommAdapter* UsbCdcDevice::createInterface() {
    return Communication::createSerialInterface(getDevice(), kBaudRate, LT_SERIAL_DATA_BITS_8,
                                                LT_SERIAL_PARITY_NONE, LT_SERIAL_STOP_BITS_ONE,
                                                LT_SERIAL_FLOW_CONTROL_NONE);
}

// Expects an adapter from createInterface(), as release must match the serial creation.
void UsbCdcDevice::freeInterface(CommAdapter* adapter) {
    Communication::freeSerialInterface(adapter);
}

}  // namespace lattice::device_discovery
