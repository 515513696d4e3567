/*
 * Represents a serial line named directly by a descriptor text. Both constructors end in the same
 * text, stored as the device text of DeviceBase, and that text is parsed only when the adapter is
 * opened. A bad descriptor therefore shows up as a failed connection, not at construction.
 */
#include "lattice/middleware/discovery/SerialDevice.h"

#include <algorithm>
#include <string>

#include "lattice/middleware/discovery/PortDescriptor.h"
#include "lattice/middleware/transport/Communication.h"

namespace lattice::device_discovery {

namespace {

const std::string kDescriptionPrefix = "Lattice at ";

// Blanks may separate fields too: "port 9600 8" becomes "port,9600,8". Null gives an empty text,
// which parse refuses.
std::string deviceTextOf(const char* descriptor) {
    std::string text = descriptor != nullptr ? descriptor : "";
    std::replace(text.begin(), text.end(), ' ', ',');
    return text;
}

}  // namespace

// No enumerator, an unset serial and an empty address: createConnection then adds the route
// without an address.
SerialDevice::SerialDevice(const char* descriptor)
    : DeviceBase(nullptr, kType, KelvorSerial(), kDescriptionPrefix + deviceTextOf(descriptor),
                 deviceTextOf(descriptor), "", "") {}

SerialDevice::SerialDevice(const char* port, unsigned int baudRate, LtSerialDataBits dataBits,
                           LtSerialParity parity, LtSerialStopBits stopBits,
                           LtSerialFlowControl flowControl)
    : SerialDevice(
          PortDescriptor::format(port, baudRate, dataBits, parity, stopBits, flowControl).c_str()) {
}

CommAdapter* SerialDevice::createInterface() {
    PortDescriptor settings;
    if (!PortDescriptor::parse(getDevice(), settings).empty()) return nullptr;
    return Communication::createSerialInterface(settings.port.c_str(), settings.baudRate,
                                                settings.dataBits, settings.parity,
                                                settings.stopBits, settings.flowControl);
}

void SerialDevice::freeInterface(CommAdapter* adapter) {
    Communication::freeSerialInterface(adapter);
}

}  // namespace lattice::device_discovery
