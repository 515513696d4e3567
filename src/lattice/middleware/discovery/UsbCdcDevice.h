#pragma once

#include <cstdint>
#include <string>

#include "lattice/middleware/discovery/DeviceBase.h"

namespace lattice::device_discovery {

// A USB CDC device reached through its serial device node (the device text), always at
// 512000 baud, 8 data bits, no parity, one stop bit and no flow control.
class UsbCdcDevice : public DeviceBase {
public:
    static constexpr const char* kType = "Usb";
    static constexpr std::uint32_t kBaudRate = 512000;

    // All fields empty.
    UsbCdcDevice();
    // What a USB enumerator lists: type "Usb", no address and no remote name.
    UsbCdcDevice(IDeviceEnumerator* enumerator, const KelvorSerial& serial, std::string description,
                 std::string devicePath);

    // Null when the node cannot be opened.
    CommAdapter* createInterface() override;
    void freeInterface(CommAdapter* adapter) override;
};

}  // namespace lattice::device_discovery
