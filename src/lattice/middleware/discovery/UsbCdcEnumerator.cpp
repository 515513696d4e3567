/*
 * Keeps a list of USB serial devices as a watcher reports lines coming and going. init() starts
 * the watcher, lists the lines already present and reports once; after that portAdded() and
 * portRemoved() update the list and report each change. The mutex covers the list alone and is
 * released before mChanged runs, so that the callback can call enumerateDevices().
 */
#include "lattice/middleware/discovery/UsbCdcEnumerator.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "lattice/middleware/discovery/UsbCdcDevice.h"

namespace lattice::device_discovery {

namespace {

// A listed line: the line's udev path names it when it goes.
class UdevUsbCdcDevice final : public UsbCdcDevice {
public:
    UdevUsbCdcDevice(IDeviceEnumerator* enumerator, const platform::UsbSerialPort& port)
        : UsbCdcDevice(enumerator,
                       KelvorSerial(port.hasSerial ? port.serial.c_str()
                                                   : UsbCdcEnumerator::kUnreadableSerial),
                       port.product, port.devNode),
          mSysPath(port.sysPath) {}

    const std::string& sysPath() const { return mSysPath; }

private:
    // Kept because a removal is reported by this path alone, without node or serial.
    std::string mSysPath;
};

std::vector<platform::UsbId> toPlatformIds(const std::vector<UsbDeviceId>& ids) {
    std::vector<platform::UsbId> out;
    for (const UsbDeviceId& id : ids) out.push_back({id.vendorId, id.productId});
    return out;
}

}  // namespace

UsbCdcEnumerator::UsbCdcEnumerator(const UsbDeviceId& id)
    : UsbCdcEnumerator(std::vector<UsbDeviceId>{id}) {}

UsbCdcEnumerator::UsbCdcEnumerator(const std::vector<UsbDeviceId>& ids)
    : mWatcher(std::make_unique<platform::UsbSerialWatcher>(toPlatformIds(ids))) {}

// Ending the watcher in the destructor's body means that a late portAdded() or portRemoved() still
// meets a whole object.
UsbCdcEnumerator::~UsbCdcEnumerator() { mWatcher.reset(); }

void UsbCdcEnumerator::init(std::function<void(IDeviceEnumerator&)> changed) {
    // Set before the watch thread starts, which alone reads it afterwards.
    mChanged = std::move(changed);
    const std::vector<platform::UsbSerialPort> present = mWatcher->start(*this);
    {
        std::lock_guard<std::mutex> lock(mDevicesMutex);
        for (const platform::UsbSerialPort& port : present) addLocked(port);
    }
    mChanged(*this);
}

void UsbCdcEnumerator::enumerateDevices(std::function<void(IDevice*)> visit) {
    // The mutex is held through all visits, so visit must not call enumerateDevices() again:
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mDevicesMutex);
    for (IDevice* device : mDevices) visit(device);
}

void UsbCdcEnumerator::addLocked(const platform::UsbSerialPort& port) {
    auto device = std::make_unique<UdevUsbCdcDevice>(this, port);
    // A device arriving again with the serial of a listed one takes its place. An invalid
    // serial equals nothing, so such devices are listed side by side.
    const KelvorSerial serial = device->getSerial();
    const auto same = std::find_if(mDevices.begin(), mDevices.end(),
                                   [&](IDevice* listed) { return listed->getSerial() == serial; });
    // This takes the older device off the list without deleting it, as a connection may still own
    // it.
    if (same != mDevices.end()) mDevices.erase(same);
    // From here on the connection made for the device owns it.
    mDevices.push_back(device.release());
}

void UsbCdcEnumerator::portAdded(const platform::UsbSerialPort& port) {
    {
        std::lock_guard<std::mutex> lock(mDevicesMutex);
        addLocked(port);
    }
    mChanged(*this);
}

// A path that matches no listed device changes nothing and is not reported.
void UsbCdcEnumerator::portRemoved(const std::string& sysPath) {
    {
        std::lock_guard<std::mutex> lock(mDevicesMutex);
        const auto found = std::find_if(mDevices.begin(), mDevices.end(), [&](IDevice* device) {
            // The cast holds because addLocked() alone fills mDevices, and it adds nothing but
            // UdevUsbCdcDevice objects.
            return static_cast<UdevUsbCdcDevice*>(device)->sysPath() == sysPath;
        });
        // A device already replaced by a newer one with its serial is no longer listed.
        if (found == mDevices.end()) return;
        mDevices.erase(found);
    }
    mChanged(*this);
}

// On false, out is left untouched. Signs, inner blanks and values above 0xffff are refused.
bool UsbCdcEnumerator::parseVendorId(const std::string& text, std::uint16_t& out) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto begin = std::find_if_not(text.begin(), text.end(), blank);
    const auto end = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    // For text of blanks only, begin is the end of the text and end its start, so the test must
    // also catch a reversed range before the string is built from it.
    if (begin >= end) return false;
    std::string digits(begin, end);
    int base = 10;
    // "0x" alone is too short for this branch, stays decimal and fails at the 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
    }
    unsigned long value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * base + static_cast<unsigned long>(digit);
        // Testing after each digit keeps value small enough that the next multiplication cannot
        // overflow, however long the text. "0x4b56" grows to 19286 and passes; "65536" reaches
        // 6553 and fails at its last digit.
        if (value > 0xffff) return false;
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace lattice::device_discovery
