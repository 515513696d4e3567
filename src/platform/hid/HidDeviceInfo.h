#pragma once

#include <cstdint>
#include <string>

namespace platform {

// One HID interface of a connected device, as the enumeration lists it. A device with several
// HID interfaces appears once per interface, each with its own path.
struct HidDeviceInfo {
    std::string path;  // names the interface while it stays plugged in; what open() takes
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Device strings in UTF-8; empty when the device has none or they cannot be read.
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
    std::uint16_t releaseNumber = 0;  // binary-coded decimal, 0x0102 for 1.02
    // Of the first top-level collection; 0 where the back end does not report them.
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    int interfaceNumber = -1;  // -1 where unknown
    // Where the USB device sits: its bus number, the port numbers from the root hub down
    // ("3" or "2.1.4") and both folded into one number that tells connected devices apart
    // (see UsbLocator). All zero or empty when the device is not on USB or cannot be located.
    std::uint8_t busNumber = 0;
    std::string portPath;
    std::uint32_t locationId = 0;
};

}  // namespace platform
