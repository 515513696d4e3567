#pragma once

#include <cstdint>
#include <memory>

namespace Parley {

class UsbPortHost;
class UsbPortInfo;

// Moves the bytes of one opened USB device. The device is opened through the host when the
// driver is made and closed when it is destroyed.
class UsbDriver {
public:
    // Opens the device; throws UsbDriverException when it cannot.
    UsbDriver(const UsbPortInfo& info, UsbPortHost* host);
    virtual ~UsbDriver();
    UsbDriver(const UsbDriver&) = delete;
    UsbDriver& operator=(const UsbDriver&) = delete;

    virtual const char* getDriverName() = 0;
    virtual void flushRead() {}
    virtual bool configure();
    virtual bool write(const std::uint8_t* data, unsigned length, unsigned* written);
    virtual bool read(std::uint8_t* buffer, unsigned length, unsigned* received);
    virtual bool stealFromKernelDriver() { return true; }

    UsbPortHost* getHost() const { return mHost; }
    void* getHandle() const { return mHandle; }

protected:
    unsigned mReadTimeout = 100;
    unsigned mWriteTimeout = 1000;
    UsbPortHost* mHost;
    void* mHandle = nullptr;
    std::uint8_t mWriteEndpoint = 0x01;
    std::uint8_t mReadEndpoint = 0x81;
    int mInterface = 0;
    int mConfiguration = 1;

private:
    // Keeps a shared host alive while the device is open: a port may outlive the port
    // manager's hold on its host.
    std::shared_ptr<UsbPortHost> mHostOwner;
};

}  // namespace Parley
