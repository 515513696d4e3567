#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Where a USB device sits: its bus number and the port numbers from the root hub down.
struct UsbLocation {
    std::uint8_t busNumber = 0;
    std::string portPath;  // "3", "2.1.4"
    std::uint32_t locationId = 0;
};

// The strings of the device behind a hidraw node, in UTF-8: those of its USB device, or the
// HID name and unique id that another bus gives; empty where the device has none.
struct HidrawStrings {
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
};

// Finds the USB device that a device node belongs to, through udev.
class UsbLocator {
public:
    // Throws std::runtime_error when udev is not available.
    UsbLocator();
    ~UsbLocator();
    UsbLocator(const UsbLocator&) = delete;
    UsbLocator& operator=(const UsbLocator&) = delete;

    // The USB device of a hidraw node (/dev/hidraw3); false when udev does not know the node
    // or it has no USB parent. Not to be called from two threads at once.
    bool locateHidraw(const std::string& devNode, UsbLocation& out);

    // The device strings of a hidraw node; false when udev does not know the node (it was
    // unplugged). Safe from any thread.
    bool hidrawStrings(const std::string& devNode, HidrawStrings& out);

    // Bus and ports in one number: the bus in the top byte, then one hexadecimal digit per
    // port from the root hub down, so devices on different ports differ. A path that does
    // not fit (a port above 15, more than six levels) is hashed instead, with the top bit
    // set. 0 for a bus of 0 or a path that does not parse.
    static std::uint32_t locationId(std::uint8_t busNumber, const std::string& portPath);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace platform
