/*
 * Carries bytes between the port interface and a shared driver, and keeps a time stamp that tells
 * whether the device still responds. The ids and bus place are copied at construction, while the
 * device strings stay "undefined" until configure has asked the host for them. Successful traffic
 * renews the stamp, so isAlive queries the device only after a quiet spell. The strings have their
 * own lock and the stamp is atomic, so a status query does not wait for a transfer.
 */
#include "legacy/parley/usb/UsbPort.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/usb/UsbDriver.h"
#include "legacy/parley/usb/UsbPortHost.h"
#include "legacy/parley/usb/UsbPortInfo.h"

namespace Parley {

UsbPort::UsbPort(const UsbPortInfo* info, std::shared_ptr<UsbDriver> driver,
                 std::chrono::milliseconds aliveWindow)
    : PortBase(info), mDriver(std::move(driver)), mAliveWindow(aliveWindow) {
    if (info) {
        mVendorId = info->mVendorId;
        mProductId = info->mProductId;
        mBus = info->mBus;
        mBusLocation = info->mBusLocation;
    }
    // A new port starts with a full alive window, before any traffic.
    touch();
}

UsbPort::~UsbPort() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Deleting driver 0x%04x:0x%04x (%s %s)",
                 mVendorId, mProductId, getVendorName().c_str(), getProductName().c_str());
    // Drops only this port's share; whoever kept the pointer from getDriver still keeps the driver
    // alive.
    mDriver.reset();
}

bool UsbPort::configure() {
    if (!mDriver || !mDriver->configure()) return false;
    UsbPortHost* host = mDriver->getHost();
    void* handle = mDriver->getHandle();
    std::string vendor = "undefined", product = "undefined", serial = "undefined";
    // A string the device does not give stays "undefined".
    if (!host->getVendorName(handle, vendor)) vendor = "undefined";
    if (!host->getProductName(handle, product)) product = "undefined";
    if (!host->getSerialNumber(handle, serial)) serial = "undefined";
    // Taken only after the device has answered, so that readers of the old strings are not held up
    // by slow queries.
    std::lock_guard<std::mutex> guard(mStringsLock);
    mVendorName = vendor;
    mProductName = product;
    mSerialNumber = serial;
    return true;
}

bool UsbPort::write(const uint8_t* data, unsigned length, unsigned* written) {
    if (!mDriver) return false;
    if (!mDriver->write(data, length, written)) return false;
    touch();
    return true;
}

bool UsbPort::read(uint8_t* buffer, unsigned capacity, unsigned* received) {
    // Cleared first, so that a caller without a driver still sees a count of 0.
    if (received) *received = 0;
    if (!mDriver) return false;
    unsigned count = 0;
    const bool ok = mDriver->read(buffer, capacity, &count);
    // An empty read succeeds too but proves nothing about the device; counting it would keep a
    // silent port alive for as long as it is polled.
    if (ok && count > 0) touch();
    if (received) *received = count;
    return ok;
}

void UsbPort::resetReceive() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "UsbPort: flushing read buffer");
    if (mDriver) mDriver->flushRead();
}

bool UsbPort::isAlive() {
    const Clock::time_point since{Clock::duration(mAliveSince.load())};
    // The comparison is strict: with a window of 3000 ms, 2999 ms after traffic still counts as
    // alive, and at 3000 ms the device is asked.
    if (Clock::now() - since < mAliveWindow) return true;
    if (!mDriver) return false;
    std::string product;
    if (!mDriver->getHost()->getProductName(mDriver->getHandle(), product)) return false;
    // An answer counts like traffic and opens a new window, so an idle device is not queried on
    // each call.
    touch();
    return true;
}

const char* UsbPort::getName() { return mDriver ? mDriver->getDriverName() : "USBPORT"; }

std::string UsbPort::getProductName() const {
    std::lock_guard<std::mutex> guard(mStringsLock);
    return mProductName;
}

std::string UsbPort::getVendorName() const {
    std::lock_guard<std::mutex> guard(mStringsLock);
    return mVendorName;
}

std::string UsbPort::getSerialNumber() const {
    std::lock_guard<std::mutex> guard(mStringsLock);
    return mSerialNumber;
}

}  // namespace Parley
