#pragma once

#include "legacy/parley/base/PortInfo.h"

#include <cstdint>
#include <string>

namespace Parley {

// A USB device, filled field by field by its port host.
class UsbPortInfo : public PortInfo {
public:
    using ReferenceFunction = void (*)(void* reference, void* context);

    UsbPortInfo() : PortInfo(PORT_TYPE_USB_HID) {}
    // A USB device reached through another device (PROXY), described by the same ids.
    explicit UsbPortInfo(PortType type) : PortInfo(type) {}
    ~UsbPortInfo() override;
    using PortInfo::operator=;
    UsbPortInfo& operator=(const UsbPortInfo& other) {
        PortInfo::operator=(other);
        return *this;
    }

    // Where the bus location is 0 (the device could not be placed), the device paths are
    // compared too: two devices of one model would otherwise be one.
    bool compare(const PortInfo* other) const override;
    void copyTo(PortInfo& target) const override;
    // "vid" and "pid" as "0x" and at least four lower-case hex digits.
    void createMatchTree(boost::property_tree::ptree& tree) const override;

    // The device path the description carries as its platform reference; empty when none.
    std::string devicePath() const;
    // Makes the path the platform reference, releasing the one held before.
    void setDevicePath(const std::string& path);

    uint16_t mVendorId = 0;
    uint16_t mProductId = 0;
    uint8_t mBus = 0;
    uint32_t mBusLocation = 0;
    // A platform reference to the device, retained on copy and released with the
    // description; the HID host keeps the device's path here (see setDevicePath).
    void* mDeviceReference = nullptr;
    ReferenceFunction mRelease = nullptr;
    ReferenceFunction mRetain = nullptr;
    void* mContext = nullptr;
};

}  // namespace Parley
