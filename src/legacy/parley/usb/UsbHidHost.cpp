#include "legacy/parley/usb/UsbHidHost.h"

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/UsbPortInfo.h"
#include "platform/hid/HidTransport.h"

#include <atomic>
#include <climits>
#include <exception>
#include <vector>

namespace Parley {

namespace {

// The path of a device, shared by every copy of its description: copies retain it, each
// description releases it, and the last release frees it.
struct PathReference {
    explicit PathReference(std::string devicePath) : path(std::move(devicePath)) {}
    std::atomic<int> owners{1};
    const std::string path;
};

void retainPath(void* reference, void*) {
    if (reference) static_cast<PathReference*>(reference)->owners.fetch_add(1);
}

void releasePath(void* reference, void*) {
    auto* path = static_cast<PathReference*>(reference);
    if (path && path->owners.fetch_sub(1) == 1) std::unique_ptr<PathReference> last(path);
}

platform::HidDevice* deviceOf(void* handle) { return static_cast<platform::HidDevice*>(handle); }

// Device strings are read at most this long, as the device may send any length.
constexpr std::size_t kMaxString = 255;

bool readString(void* handle, std::string& out, bool (platform::HidDevice::*query)(std::string&)) {
    if (!handle) return false;
    std::string text;
    if (!(deviceOf(handle)->*query)(text)) return false;
    if (text.size() > kMaxString) {
        text.resize(kMaxString);
        // The cut must not leave half a character behind.
        Util::trimIncompleteUTF8(text);
    }
    out = text;
    return true;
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

std::string UsbHidHost::devicePath(const UsbPortInfo& info) {
    if (info.mRelease != &releasePath || !info.mDeviceReference) return {};
    return static_cast<const PathReference*>(info.mDeviceReference)->path;
}

void UsbHidHost::setDevicePath(UsbPortInfo& info, const std::string& path) {
    if (info.mRelease) info.mRelease(info.mDeviceReference, info.mContext);
    info.mDeviceReference = std::make_unique<PathReference>(path).release();
    info.mRetain = &retainPath;
    info.mRelease = &releasePath;
    info.mContext = nullptr;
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
    for (const platform::HidDeviceInfo& device : devices) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "usb 0x%04x:0x%04x", device.vendorId,
                     device.productId);
        if (!factory->isSupportedDevice(device.vendorId, device.productId)) continue;
        auto info = std::make_shared<UsbPortInfo>();
        info->mVendorId = device.vendorId;
        info->mProductId = device.productId;
        info->mBus = 0;
        info->mBusLocation = device.locationId;
        setDevicePath(*info, device.path);
        ports.push_back(std::move(info));
    }
}

int UsbHidHost::openDevice(void*, void** handle, const UsbPortInfo& info) {
    if (!handle) return -1;
    std::shared_ptr<platform::HidTransport> transport;
    try {
        transport = platform::HidTransport::current();
    } catch (const std::exception&) {
        return -1;
    }
    std::string path = devicePath(info);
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
    mDevices[*handle] = std::move(device);
    return 0;
}

void UsbHidHost::closeDevice(void* handle) {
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
    const int wait =
        timeoutMs > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    const int result = deviceOf(handle)->read(data, length, wait);
    if (result >= 0 && transferred) *transferred = result;
    return result;
}

}  // namespace Parley
