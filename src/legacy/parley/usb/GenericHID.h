#pragma once

#include "legacy/parley/usb/HidReportDriver.h"

#include <memory>

namespace Parley {

// The plain HID driver (catalogue name "GenericHID"); the NSP layer sits right on its port.
class GenericHID : public HidReportDriver {
public:
    static constexpr const char* kName = "GenericHID";

    GenericHID(const UsbPortInfo& info, UsbPortHost* host) : HidReportDriver(info, host, kName) {}

    static std::shared_ptr<UsbDriver> create(const UsbPortInfo& info, UsbPortHost* host);

    // A sent request counts as traffic: the answer is expected soon.
    bool write(const std::uint8_t* data, unsigned length, unsigned* written) override;
};

}  // namespace Parley
