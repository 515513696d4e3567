#pragma once

#include "legacy/parley/usb/UsbPortHost.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class HidDevice;
}

namespace Parley {

// The USB HID devices that a registered driver claims, through the process's HID transport.
// A handle is the opened platform device; the host owns it until `closeDevice`.
class UsbHidHost : public UsbPortHost {
public:
    UsbHidHost();
    ~UsbHidHost() override;

    static std::shared_ptr<UsbHidHost> create();

    // HID device events need no run loop here.
    void poll() override {}
    // Lists the supported devices, each with its location as bus location and its path as
    // the platform device reference.
    void getAvailablePorts(PortInfoArray& ports) override;

    // Opens the device by the path in the reference, so that two devices with the same ids
    // are told apart; a description without one opens the first device with its ids.
    int openDevice(void* reference, void** handle, const UsbPortInfo& info) override;
    void closeDevice(void* handle) override;
    void* getDevice(void*) override { return nullptr; }
    int claimInterface(void*, int) override { return 0; }
    int releaseInterface(void*, int) override { return 0; }
    int resetDevice(void*) override { return 0; }
    bool setConfiguration(void*, int) override { return true; }
    bool getVendorName(void* handle, std::string& name) override;
    bool getProductName(void* handle, std::string& name) override;
    bool getSerialNumber(void* handle, std::string& serial) override;
    int sendControlData(void*, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*,
                        std::uint16_t) override {
        return -1;
    }
    int readControlData(void*, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*,
                        std::uint16_t) override {
        return -1;
    }
    // One report each; the endpoint is not used. A read waits up to `timeoutMs` for a report
    // (kWaitForInput: until one comes or `wakeRead`); a write never waits for a read.
    int write(void* handle, std::uint8_t endpoint, const std::uint8_t* data, std::uint16_t length,
              int* transferred, unsigned timeoutMs) override;
    int read(void* handle, std::uint8_t endpoint, std::uint8_t* data, std::uint16_t length,
             int* transferred, unsigned timeoutMs) override;
    void wakeRead(void* handle) override;

    // The device path a description carries as its platform reference; empty when none.
    static std::string devicePath(const UsbPortInfo& info);
    // Gives the description the path as its platform reference.
    static void setDevicePath(UsbPortInfo& info, const std::string& path);

private:
    std::mutex mDevicesLock;
    std::map<void*, std::unique_ptr<platform::HidDevice>> mDevices;
};

}  // namespace Parley
