#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattice/middleware/discovery/IDeviceEnumerator.h"
#include "platform/usb/UsbSerialWatcher.h"

namespace lattice::device_discovery {

struct UsbDeviceId {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Lists our devices plugged in over USB as CDC serial lines, one device (type "Usb") per line
// whose node opens, and reports every change of the list from its watch thread.
class UsbCdcEnumerator : public IDeviceEnumerator, private platform::UsbSerialWatcher::Listener {
public:
    static constexpr std::uint16_t kDefaultVendorId = 0x4b56;
    static constexpr std::uint16_t kProductId = 0x0040;
    // The serial of a device whose USB serial number cannot be read.
    static constexpr const char* kUnreadableSerial = "EC000ERROR";

    // Starts watching at once; throws std::runtime_error when udev cannot be watched.
    explicit UsbCdcEnumerator(const UsbDeviceId& id);
    explicit UsbCdcEnumerator(const std::vector<UsbDeviceId>& ids);
    // Stops and joins the watch thread. Listed devices are not deleted: connections own them.
    ~UsbCdcEnumerator() override;
    UsbCdcEnumerator(const UsbCdcEnumerator&) = delete;
    UsbCdcEnumerator& operator=(const UsbCdcEnumerator&) = delete;

    // Reports the devices present now once, also when there are none. Called once.
    void init(std::function<void(IDeviceEnumerator&)> changed) override;
    void enumerateDevices(std::function<void(IDevice*)> visit) override;

    // The vendor id setting: decimal or hexadecimal after "0x", surrounding blanks allowed.
    static bool parseVendorId(const std::string& text, std::uint16_t& out);

private:
    void portAdded(const platform::UsbSerialPort& port) override;
    void portRemoved(const std::string& sysPath) override;
    void addLocked(const platform::UsbSerialPort& port);

    std::mutex mDevicesMutex;
    std::vector<IDevice*> mDevices;
    std::function<void(IDeviceEnumerator&)> mChanged;
    // Last, so that the watch thread ends before the rest goes.
    std::unique_ptr<platform::UsbSerialWatcher> mWatcher;
};

}  // namespace lattice::device_discovery
