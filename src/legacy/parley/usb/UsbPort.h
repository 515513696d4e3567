#pragma once

#include "legacy/parley/base/PortBase.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Parley {

class UsbDriver;
class UsbPortInfo;

// One opened USB device as a port; it owns the driver, which holds the device open. Read by
// polling: the protocol host's poll thread reads what the driver's read thread received.
class UsbPort : public PortBase {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kAliveWindow{3000};

    // `aliveWindow`: how long after traffic the port counts as alive without asking the device.
    UsbPort(const UsbPortInfo* info, std::shared_ptr<UsbDriver> driver,
            std::chrono::milliseconds aliveWindow = kAliveWindow);
    ~UsbPort() override;

    // Reads the device strings; false without a driver or when the driver's own fails.
    bool configure() override;
    bool write(const uint8_t* data, unsigned length, unsigned* written) override;
    bool read(uint8_t* buffer, unsigned capacity, unsigned* received) override;
    void resetReceive() override;
    // Within the alive window of the last traffic, without touching the device; otherwise
    // whether the device still gives its product name.
    bool isAlive() override;
    const char* getName() override;
    unsigned getPortBus() const override { return mBus; }
    unsigned getPortBusLocation() const override { return mBusLocation; }

    std::string getProductName() const;
    std::string getVendorName() const;
    std::string getSerialNumber() const;
    std::uint16_t getVendorId() const { return mVendorId; }
    std::uint16_t getProductId() const { return mProductId; }
    const std::shared_ptr<UsbDriver>& getDriver() const { return mDriver; }

private:
    void touch() { mAliveSince = Clock::now().time_since_epoch().count(); }

    std::shared_ptr<UsbDriver> mDriver;
    std::uint16_t mVendorId = 0;
    std::uint16_t mProductId = 0;
    std::uint8_t mBus = 0;
    std::uint32_t mBusLocation = 0;
    mutable std::mutex mStringsLock;
    std::string mVendorName = "undefined";
    std::string mProductName = "undefined";
    std::string mSerialNumber = "undefined";
    std::chrono::milliseconds mAliveWindow;
    std::atomic<Clock::rep> mAliveSince{0};
};

}  // namespace Parley
