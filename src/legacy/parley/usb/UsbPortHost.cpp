/*
 * Turns a device description into a port by having the driver factory pick a driver and wrapping
 * it. A failure on the way ends as an empty pointer and a log entry.
 */
#include "legacy/parley/usb/UsbPortHost.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/usb/UsbDriver.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/UsbPort.h"
#include "legacy/parley/usb/UsbPortInfo.h"

#include <exception>

namespace Parley {

std::shared_ptr<IPort> UsbPortHost::createPort(const PortInfo* info) {
    // Null for a null description as well as for one of another kind; both then fail as a missing
    // driver.
    const auto* usb = dynamic_cast<const UsbPortInfo*>(info);
    std::shared_ptr<UsbDriver> driver = usb ? createDriver(*usb) : nullptr;
    if (!driver) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Failed to create driver");
        return nullptr;
    }
    return std::make_shared<UsbPort>(usb, std::move(driver));
}

void UsbPortHost::deletePort(std::shared_ptr<IPort> port) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Deleting port %p",
                 static_cast<void*>(port.get()));
}

std::shared_ptr<UsbDriver> UsbPortHost::createDriver(const UsbPortInfo& info) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Finding USB driver for device 0x%04x:0x%04x",
                 info.mVendorId, info.mProductId);
    try {
        // The driver gets this host as a plain pointer for its device operations. Standard
        // exceptions stop here, so that createPort sees only a null driver.
        return UsbDriverFactory::appInstance()->createDriver(info, this);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "exception when creating driver for 0x%04x:0x%04x", info.mVendorId,
                     info.mProductId);
        return nullptr;
    }
}

}  // namespace Parley
