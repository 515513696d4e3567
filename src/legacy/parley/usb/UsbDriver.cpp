/*
 * Opens one device through its host, prepares it and moves bytes over its two endpoints.
 * Construction opens the device, configure() then claims the interface, and destruction releases
 * and closes what was opened. Derived drivers may change the endpoints, interface and time-outs,
 * which are read at each call.
 */
#include "legacy/parley/usb/UsbDriver.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/usb/UsbDriverException.h"
#include "legacy/parley/usb/UsbPortHost.h"
#include "legacy/parley/usb/UsbPortInfo.h"

#include <algorithm>

namespace Parley {

// The owner stays null when no shared_ptr holds the host; the host must then outlive the driver by
// other means.
UsbDriver::UsbDriver(const UsbPortInfo& info, UsbPortHost* host)
    : mHost(host), mHostOwner(host ? host->weak_from_this().lock() : nullptr) {
    // A null host throws as well. The destructor does not run after this throw, so it closes no
    // handle.
    if (!mHost || mHost->openDevice(info.mDeviceReference, &mHandle, info) < 0)
        throw UsbDriverException();
}

// Derived destructors have run by now, so a thread of theirs that uses the handle must already be
// stopped. mHostOwner is released after this body, which keeps a shared host alive through the
// close.
UsbDriver::~UsbDriver() {
    mHost->releaseInterface(mHandle, mInterface);
    mHost->closeDevice(mHandle);
}

bool UsbDriver::configure() {
    if (!stealFromKernelDriver())
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Failed to get device from kernel driver");
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "UsbDriver:Setting device configuration %d",
                 mConfiguration);
    if (!mHost->setConfiguration(mHandle, mConfiguration))
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "UsbDriver:Failed to set configuration %d", mConfiguration);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "UsbDriver:Claiming device interface %d",
                 mInterface);
    // Only a failed claim makes configure() fail; the two steps before it just log.
    if (mHost->claimInterface(mHandle, mInterface) != 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Failed to claim interface %d",
                     mInterface);
        return false;
    }
    return true;
}

bool UsbDriver::write(const std::uint8_t* data, unsigned length, unsigned* written) {
    unsigned position = 0;
    while (position < length) {
        // 150 bytes go out as chunks of 64, 64 and 22.
        const auto chunk = static_cast<std::uint16_t>(std::min(64u, length - position));
        int sent = 0;
        if (mHost->write(mHandle, mWriteEndpoint, data + position, chunk, &sent, mWriteTimeout) <
            0) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "Usb write failed @ bufpos: %d (buf: %p, totalsize: %d)", position,
                         static_cast<const void*>(data), length);
            if (written) *written = position;
            return false;
        }
        position += chunk;
    }
    if (written) *written = length;
    return true;
}

bool UsbDriver::read(std::uint8_t* buffer, unsigned length, unsigned* received) {
    int count = 0;
    // The host takes a 16-bit length, so a request for 100000 bytes reads at most 65535 rather
    // than a wrapped 34464.
    const auto capacity = static_cast<std::uint16_t>(std::min(length, 0xffffu));
    const int result = mHost->read(mHandle, mReadEndpoint, buffer, capacity, &count, mReadTimeout);
    // The count is held between 0 and the capacity, so a caller never takes more bytes than were
    // asked for.
    if (received) *received = result < 0 ? 0 : std::min<unsigned>(std::max(0, count), capacity);
    return result >= 0;
}

}  // namespace Parley
