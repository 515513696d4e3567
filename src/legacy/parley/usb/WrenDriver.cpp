/*
 * Stops the reading when a driver is destroyed, logging a failure it reports as text, and makes
 * new drivers behind the shared base pointer.
 */
#include "legacy/parley/usb/WrenDriver.h"

#include "core/common/DebugLog.h"

namespace Parley {

WrenDriver::~WrenDriver() {
    const std::string failure = stopReading();
    if (!failure.empty())
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "WrenDriver: Thread::join() threw exception %s", failure.c_str());
}

std::shared_ptr<UsbDriver> WrenDriver::create(const UsbPortInfo& info, UsbPortHost* host) {
    return std::make_shared<WrenDriver>(info, host);
}

}  // namespace Parley
