/*
 * Finds supported HID devices, offers them as ports and carries their bytes through the platform's
 * HID transport. Listing stores each device's path in its port info, and openDevice() uses that
 * path to open it. The handle given out is the raw device pointer, while mDevices owns the device
 * until closeDevice(). Reads, writes and wakes go straight through the handle without looking it
 * up, so a handle must not be used once closed.
 */
#include "legacy/parley/usb/UsbHidHost.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/UsbPortInfo.h"
#include "platform/hid/HidTransport.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

namespace Parley {

namespace {

// The cast cannot check its input: the handle must be one that openDevice() gave and closeDevice()
// has not yet taken.
platform::HidDevice* deviceOf(void* handle) { return static_cast<platform::HidDevice*>(handle); }

// Device strings are read at most this long, as the device may send any length.
constexpr std::size_t kMaxString = 255;

// The three name getters share this and differ in the member function they pass. `out` changes
// only on success.
bool readString(void* handle, std::string& out, bool (platform::HidDevice::*query)(std::string&)) {
    if (!handle) return false;
    std::string text;
    if (!(deviceOf(handle)->*query)(text)) return false;
    // If a two-byte character straddles the limit, the cut keeps its first byte at the end;
    // trimming that leaves 254 bytes.
    if (text.size() > kMaxString) {
        text.resize(kMaxString);
        // The cut must not leave half a character behind.
        Util::trimIncompleteUTF8(text);
    }
    out = text;
    return true;
}

// Interfaces of one USB device share its place on the bus; an interface that could not be
// placed is taken as a device of its own.
bool sameDevice(const platform::HidDeviceInfo& a, const platform::HidDeviceInfo& b) {
    // Interfaces 0 and 1 at one non-zero location become one port. Without the zero test, two
    // separate devices of one model that both lack a location would merge into one.
    return a.locationId != 0 && a.locationId == b.locationId && a.busNumber == b.busNumber &&
           a.vendorId == b.vendorId && a.productId == b.productId;
}

// A known interface number before an unknown one (-1), then the lower number.
bool lowerInterface(const platform::HidDeviceInfo& a, const platform::HidDeviceInfo& b) {
    // Equal numbers, or two unknown ones, give false both ways, so the interface listed first is
    // kept.
    if (a.interfaceNumber < 0) return false;
    return b.interfaceNumber < 0 || a.interfaceNumber < b.interfaceNumber;
}

}  // namespace

UsbHidHost::UsbHidHost() : UsbPortHost(PORT_TYPE_USB_HID) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "UsbHidHost::UsbHidHost() called.");
}

UsbHidHost::~UsbHidHost() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "UsbHidHost::~UsbHidHost() called.");
}

std::shared_ptr<UsbHidHost> UsbHidHost::create() {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "UsbHidHost::create() called.");
    return std::make_shared<UsbHidHost>();
}

std::string UsbHidHost::devicePath(const UsbPortInfo& info) { return info.devicePath(); }

void UsbHidHost::setDevicePath(UsbPortInfo& info, const std::string& path) {
    info.setDevicePath(path);
}

void UsbHidHost::getAvailablePorts(PortInfoArray& ports) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "UsbHidHost::getAvailablePorts() called.");
    const UsbDriverFactory* factory = UsbDriverFactory::appInstance();
    std::vector<platform::HidDeviceInfo> devices;
    try {
        devices = platform::HidTransport::current()->enumerate();
    } catch (const std::exception& e) {
        // Without a HID library there are no HID devices; the other port kinds go on.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "UsbHidHost: cannot list devices: %s",
                     e.what());
        return;
    }
    // One port per device: the enumeration lists each HID interface, in no useful order
    // (hidraw10 before hidraw9), and the device speaks on its lowest one.
    std::vector<const platform::HidDeviceInfo*> chosen;
    for (const platform::HidDeviceInfo& device : devices) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "usb 0x%04x:0x%04x", device.vendorId,
                     device.productId);
        // Filtering comes before grouping, so interfaces with unsupported ids never take part in
        // the choice.
        if (!factory->isSupportedDevice(device.vendorId, device.productId)) continue;
        // `chosen` points into `devices`, which must therefore not change until the ports are
        // built.
        const auto same = std::find_if(chosen.begin(), chosen.end(), [&](const auto* other) {
            return sameDevice(*other, device);
        });
        if (same == chosen.end()) {
            // Interfaces listed as 2, 0, 1 end with 0: 2 is added, 0 replaces it in place, and 1
            // is passed over. Replacing in place keeps the ports in the order in which their
            // devices were first seen.
            chosen.push_back(&device);
        } else if (lowerInterface(device, **same)) {
            *same = &device;
        }
    }
    for (const platform::HidDeviceInfo* device : chosen) {
        auto info = std::make_shared<UsbPortInfo>();
        info->mVendorId = device->vendorId;
        info->mProductId = device->productId;
        info->mBus = 0;
        info->mBusLocation = device->locationId;
        // The path tells apart two devices with the same ids; without it openDevice() would take
        // the first one listed.
        setDevicePath(*info, device->path);
        ports.push_back(std::move(info));
    }
}

// Returns 0 on success and -1 on failure, where `*handle` stays as it was. The device reference is
// ignored, as the path or the ids in `info` find the device.
int UsbHidHost::openDevice(void*, void** handle, const UsbPortInfo& info) {
    if (!handle) return -1;
    std::shared_ptr<platform::HidTransport> transport;
    try {
        transport = platform::HidTransport::current();
    } catch (const std::exception&) {
        return -1;
    }
    std::string path = devicePath(info);
    // A port info without a path falls back to the first listed device with its ids.
    if (path.empty()) {
        for (const platform::HidDeviceInfo& device : transport->enumerate()) {
            if (device.vendorId == info.mVendorId && device.productId == info.mProductId) {
                path = device.path;
                break;
            }
        }
    }
    std::unique_ptr<platform::HidDevice> device = path.empty() ? nullptr : transport->open(path);
    if (!device) return -1;
    *handle = device.get();
    std::lock_guard<std::mutex> guard(mDevicesLock);
    // The handle was taken from `device` before this move, which empties it.
    mDevices[*handle] = std::move(device);
    return 0;
}

void UsbHidHost::closeDevice(void* handle) {
    // Declared outside the locked block so that the device is destroyed after the lock is
    // released, and a slow close does not hold up other opens and closes. An unknown or already
    // closed handle is ignored.
    std::unique_ptr<platform::HidDevice> device;
    {
        std::lock_guard<std::mutex> guard(mDevicesLock);
        const auto found = mDevices.find(handle);
        if (found == mDevices.end()) return;
        device = std::move(found->second);
        mDevices.erase(found);
    }
}

bool UsbHidHost::getVendorName(void* handle, std::string& name) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "UsbHidHost::getVendorName() called.");
    return readString(handle, name, &platform::HidDevice::manufacturer);
}

bool UsbHidHost::getProductName(void* handle, std::string& name) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "UsbHidHost::getProductName() called.");
    return readString(handle, name, &platform::HidDevice::product);
}

bool UsbHidHost::getSerialNumber(void* handle, std::string& serial) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "UsbHidHost::getSerialNumber() called.");
    return readString(handle, serial, &platform::HidDevice::serialNumber);
}

// The endpoint and time-out are unused, as the HID device takes just the bytes. A failure returns
// a negative result and leaves `*transferred` alone.
int UsbHidHost::write(void* handle, std::uint8_t, const std::uint8_t* data, std::uint16_t length,
                      int* transferred, unsigned) {
    if (!handle) return -1;
    const int result = deviceOf(handle)->write(data, length);
    if (result >= 0 && transferred) *transferred = result;
    return result;
}

int UsbHidHost::read(void* handle, std::uint8_t, std::uint8_t* data, std::uint16_t length,
                     int* transferred, unsigned timeoutMs) {
    if (!handle) return -1;
    // The wait-for-input value is tested first and becomes -1, so it is not taken for a length of
    // time. Other values are capped: 3000000000 ms becomes INT_MAX, where a plain cast would turn
    // it negative.
    const int wait = timeoutMs == kWaitForInput                   ? -1
                     : timeoutMs > static_cast<unsigned>(INT_MAX) ? INT_MAX
                                                                  : static_cast<int>(timeoutMs);
    const int result = deviceOf(handle)->read(data, length, wait);
    if (result >= 0 && transferred) *transferred = result;
    return result;
}

// Meant to be called from another thread than the one in read(): a driver uses it to end a read
// that has no time-out before joining its thread.
void UsbHidHost::wakeRead(void* handle) {
    if (handle) deviceOf(handle)->wake();
}

}  // namespace Parley
