#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspExtendedDeviceInfo.h"

namespace Parley {
class AcwHost;
}

// The end device of the oldest cable dive computers. They have no query: the identity is read
// from EEPROM, and so is every liveness check. EEPROM reads and writes (after the one write
// enable the computer needs) and the dive profiles one by one. The drivers supply the family.
class AcwEndDevice : public EndDevice {
public:
    static constexpr unsigned kDeviceTimeout = 4000;
    // What a profile read needs in the caller's buffer.
    static constexpr std::uint32_t kProfileCapacity = 8192;

    AcwEndDevice(std::shared_ptr<Parley::AcwHost> host, bool);
    AcwEndDevice(std::shared_ptr<Parley::AcwHost> host, DeviceInfoCache& cache);
    AcwEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::AcwHost> host);

    // Reads the identity block; false for an unknown model code (a failed read leaves 0).
    bool queryDevice() override;
    bool isValid() override { return true; }
    // A device whose host runs another task counts as alive without being asked.
    bool isAlive() override;
    bool isRealDevice() override { return true; }
    std::string getName() override;
    std::string getSerialNumber() override;
    std::string getClassName() override { return "AcwEndDevice"; }
    Parley::ProtocolType getProtocol() override { return Parley::PROTOCOL_TYPE_ACW; }
    bool getSoftwareVersion(int* major, int* minor, int* patch) override;
    bool getHardwareVersion(int* major, int* minor, int* patch) override;
    bool getBootstrapVersion(int* major, int* minor, int* patch) override;
    DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                const boost::posix_time::time_duration& time) override;
    // The layer has no request for it: not supported.
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length) override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override;
    // Enables writing first, once per device object.
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data,
                             std::uint32_t length) override;
    void resetTimeout() override;
    bool isTimeouted() override;
    bool createMatchTree(boost::property_tree::ptree& tree) override;

    virtual void setName(const std::string& name);
    virtual DeviceResult writeEnable();
    // The bytes of the profile copied into the buffer (kProfileCapacity), 0 when there is
    // none or the read failed. A failed read sets the status to its device result, so that
    // it is not taken for the computer's end of profiles; otherwise the status is left as
    // it was.
    virtual std::uint16_t readFirstProfile(std::uint8_t* buffer, int& status);
    virtual std::uint16_t readNextProfile(std::uint8_t* buffer, int& status);
    virtual void extractSerialNumber() {}
    // The ACW driver's own assignment: it copies what the driver keeps of its device from
    // another driver object. The base part, with its host and its identity, is never copied.
    virtual AcwEndDevice& operator=(const AcwEndDevice& other) = 0;

protected:
    std::shared_ptr<Parley::AcwHost> acwHost() const;
    NspExtendedDeviceInfo info() const;

    // Rewritten by every liveness check on the device manager's thread while other threads
    // read it.
    mutable std::mutex mInfoLock;
    NspExtendedDeviceInfo mInfo;
    bool mValid = false;
    bool mWriteEnabled = false;
    // Set (under mInfoLock) by a driver that gave the device its model's name and hardware
    // version; queryDevice then leaves both as they are.
    bool mNamedByDriver = false;
};
