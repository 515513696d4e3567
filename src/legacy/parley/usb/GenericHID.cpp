/*
 * Builds the driver and, once a whole write has succeeded, stamps the last-data time; a failed
 * write does not stamp it.
 */
#include "legacy/parley/usb/GenericHID.h"

namespace Parley {

std::shared_ptr<UsbDriver> GenericHID::create(const UsbPortInfo& info, UsbPortHost* host) {
    return std::make_shared<GenericHID>(info, host);
}

bool GenericHID::write(const std::uint8_t* data, unsigned length, unsigned* written) {
    if (!HidReportDriver::write(data, length, written)) return false;
    markData();
    return true;
}

}  // namespace Parley
