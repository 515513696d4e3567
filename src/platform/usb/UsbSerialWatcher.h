#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The serial line (tty) of a USB device as udev describes it.
struct UsbSerialPort {
    std::string sysPath;  // names the line while it stays plugged in
    std::string devNode;  // for example /dev/ttyACM0
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool hasSerial = false;  // whether the USB device has a "serial" attribute
    std::string serial;
    std::string product;  // the USB product string; empty when the device has none
};

struct UsbId {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Watches udev for the serial lines of USB devices with given ids. A line counts as present
// once its device node opens: udev may announce the node before its permissions are set, so a
// node that does not open is tried again at an interval a number of times before the line is
// given up.
class UsbSerialWatcher {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void portAdded(const UsbSerialPort& port) = 0;
        virtual void portRemoved(const std::string& sysPath) = 0;
    };

    struct OpenRetry {
        int attempts = 50;
        std::chrono::milliseconds interval{100};
    };

    // Sets up the udev monitor here, so that nothing plugged in from now on is missed; throws
    // std::runtime_error when that fails.
    UsbSerialWatcher(std::vector<UsbId> ids, OpenRetry retry);
    explicit UsbSerialWatcher(std::vector<UsbId> ids) : UsbSerialWatcher(std::move(ids), {}) {}
    // Stops the watch thread and joins it; the listener hears nothing after this.
    ~UsbSerialWatcher();
    UsbSerialWatcher(const UsbSerialWatcher&) = delete;
    UsbSerialWatcher& operator=(const UsbSerialWatcher&) = delete;

    // Called once. Answers the matching lines present now whose node opens at once, then
    // starts the watch thread, which tells the listener of every later arrival (including lines
    // present now whose node opens only later) and of every removal of a line it reported.
    std::vector<UsbSerialPort> start(Listener& listener);

    // A USB id attribute: one to four hexadecimal digits.
    static bool parseId(const char* text, std::uint16_t& out);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace platform
