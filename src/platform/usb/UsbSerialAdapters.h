#pragma once

#include <string>
#include <vector>

namespace platform {

// The serial lines of USB serial adapters: ttys of the usb-serial driver (/dev/ttyUSB*) that
// sit on a USB device and under no Bluetooth device. The CDC lines (/dev/ttyACM*) of devices
// that speak for themselves are not adapters and are never listed.
class UsbSerialAdapters {
public:
    // Their device nodes in udev's order; empty when udev is not available.
    static std::vector<std::string> list();
};

}  // namespace platform
