#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "legacy/device/nspdevice/TarnDevice.h"

namespace Parley {
class ProtocolHost;
}

// A watch or belt of the NSP family that reports its own memory layout: the size of each
// memory comes from the device's KFL device configuration instead of the driver. Settings
// and device images are not supported.
class CorvidDevice : public TarnDevice {
public:
    static constexpr const char* kClassName = "CorvidDevice";

    CorvidDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    explicit CorvidDevice(std::shared_ptr<Parley::NspHost> host);
    // For drivers and tests that know the identity already.
    CorvidDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~CorvidDevice() override;

    // The device factory's creators: none when the host is not an NSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);

    using TarnDevice::loadSettings;
    using TarnDevice::saveSettings;

    // Sizes the external-memory image by the external flash the device reports.
    void start() override;
    std::string getClassName() override;
    unsigned getRamSize() override;
    unsigned getFlashSize() override;
    // "NORFLASH", else "NANDFLASH".
    unsigned getExtFlashSize() override;
    unsigned getEepromSize() override;
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult loadDevice() override;
    DeviceResult saveDevice() override;

    // The size of the memory of that type, 0 when the device lists none. While nothing is
    // known the device is asked again, unless it is in firmware-upload mode.
    virtual std::uint32_t getMemorySize(const std::string& type);
    virtual void readMemorySizesFromDevice();

private:
    std::map<std::string, std::uint32_t> mMemorySizes;
};
