#pragma once

#include "legacy/parley/base/PortHost.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

namespace Parley {

class UsbDriver;
class UsbPortInfo;

// A port host of USB devices: makes a port with the driver the driver factory picks, and gives
// the drivers the device operations of its kind. A device handle is what `openDevice` returned;
// it stays valid until `closeDevice`.
class UsbPortHost : public PortHost, public std::enable_shared_from_this<UsbPortHost> {
public:
    explicit UsbPortHost(PortType type) : PortHost(type) {}

    // A port over the driver that the factory picks for the description; empty without one.
    std::shared_ptr<IPort> createPort(const PortInfo* info) override;
    // Only logs: the last owner of the port destroys it and its driver.
    void deletePort(std::shared_ptr<IPort> port) override;

    // 0 with the handle stored, -1 when the device cannot be opened. `reference` is the
    // description's platform device reference (may be null).
    virtual int openDevice(void* reference, void** handle, const UsbPortInfo& info) = 0;
    virtual void closeDevice(void* handle) = 0;
    virtual void* getDevice(void* handle) = 0;
    virtual int claimInterface(void* handle, int interfaceNumber) = 0;
    virtual int releaseInterface(void* handle, int interfaceNumber) = 0;
    virtual int resetDevice(void* handle) = 0;
    virtual bool setConfiguration(void* handle, int configuration) = 0;
    virtual bool getVendorName(void* handle, std::string& name) = 0;
    virtual bool getProductName(void* handle, std::string& name) = 0;
    virtual bool getSerialNumber(void* handle, std::string& serial) = 0;
    virtual int sendControlData(void* handle, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::uint8_t* data, std::uint16_t length) = 0;
    virtual int readControlData(void* handle, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::uint8_t* data, std::uint16_t length) = 0;
    // A read time-out that waits until a report comes, the device fails or `wakeRead`.
    static constexpr unsigned kWaitForInput = UINT_MAX;

    // Negative on failure; otherwise the count transferred is stored through `transferred`.
    virtual int write(void* handle, std::uint8_t endpoint, const std::uint8_t* data,
                      std::uint16_t length, int* transferred, unsigned timeoutMs) = 0;
    virtual int read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
                     int* transferred, unsigned timeoutMs) = 0;
    // Makes a read waiting on the device in another thread, or else the next read, return at
    // once with nothing read. Hosts whose reads never wait need nothing.
    virtual void wakeRead(void* handle) { (void)handle; }

    // The factory's driver for the device; null when there is none or it cannot be made.
    std::shared_ptr<UsbDriver> createDriver(const UsbPortInfo& info);
};

}  // namespace Parley
