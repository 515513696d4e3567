#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/Timer.h"
#include "legacy/device/base/DeviceInfoCache.h"
#include "legacy/device/base/EndDevice.h"
#include "legacy/device/base/NspExtendedDeviceInfo.h"

namespace Parley {
class CspHost;
}

// The end device of the CSP dive computers: identity, liveness, memory, gases, alarms, tissue
// settings, set points, dive mode, histories and clock. Every operation runs one task on the
// caller's thread; the host lets one task at a time through. The drivers supply the family.
class CspEndDevice : public EndDevice {
public:
    // A device is counted as gone after this long without traffic and a failed query.
    static constexpr unsigned kDeviceTimeout = 4000;

    // The flag is not used.
    CspEndDevice(std::shared_ptr<Parley::CspHost> host, bool);
    // Takes a valid cache's identity without asking the device; otherwise queries it and, on
    // success, fills the cache for the next class tried on the port.
    CspEndDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache);
    CspEndDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host);

    // Asks for the model (once), then reads the serial from EEPROM; false when either fails.
    bool queryDevice() override;
    bool isValid() override;
    // A device whose host runs another task counts as alive without being asked.
    bool isAlive() override;
    bool isRealDevice() override { return true; }
    std::string getName() override;
    std::string getSerialNumber() override;
    std::string getClassName() override { return "CspEndDevice"; }
    Parley::ProtocolType getProtocol() override { return Parley::PROTOCOL_TYPE_CSP; }
    bool getSoftwareVersion(int* major, int* minor, int* patch) override;
    bool getHardwareVersion(int* major, int* minor, int* patch) override;
    bool getBootstrapVersion(int* major, int* minor, int* patch) override;
    DeviceResult setDateAndTime(const boost::gregorian::date& date,
                                const boost::posix_time::time_duration& time) override;
    DeviceResult setDateAndTime(const boost::posix_time::ptime& local,
                                const boost::posix_time::ptime& utc) override;
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length) override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override;
    DeviceResult writeEeprom(std::uint32_t address, const std::uint8_t* data,
                             std::uint32_t length) override;
    DeviceResult resetHistory() override;
    DeviceResult clearFreeDiveHistory() override;
    void resetTimeout() override;
    bool isTimeouted() override;
    bool createMatchTree(boost::property_tree::ptree& tree) override;

    // Keeps at most the 15 characters the name field holds.
    virtual void setName(const std::string& name);
    virtual DeviceResult writeTissueCalcSetting(std::uint8_t index, const std::uint8_t* data,
                                                std::uint32_t length);
    virtual DeviceResult writeSetPoint(const std::uint8_t* data, std::uint32_t length);
    // The set points: 8 bytes.
    virtual DeviceResult readSetPoint(std::uint8_t* buffer, std::uint32_t length);
    // One alarm: 4 bytes.
    virtual DeviceResult readAlarms(std::uint8_t alarmId, std::uint8_t* buffer,
                                    std::uint32_t length);
    // One tissue-calculation setting: 3 bytes.
    virtual DeviceResult readTissueCalcSetting(std::uint8_t index, std::uint8_t* buffer,
                                               std::uint32_t length);
    virtual DeviceResult writeAlarms(std::uint8_t alarmId, const std::uint8_t* data,
                                     std::uint32_t length);
    // The whole table arrives in one reply, which the buffer must hold.
    virtual DeviceResult readMixtures(std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult readDiluents(std::uint8_t* buffer, std::uint32_t length);
    virtual DeviceResult writeMixtures(const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult writeDiluents(const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult writeDiveMode(std::uint8_t mode);
    virtual void extractSerialNumber() {}
    // The dive-computer driver's own assignment: it copies what the driver keeps of its device
    // (memory image, identity) from another driver object. The base part, with its host and
    // its identity, is never copied.
    virtual CspEndDevice& operator=(const CspEndDevice& other) = 0;
    // The clock of the tasks' time-outs; tests give one that moves when told.
    void setTaskClock(Timer::Clock clock) { mTaskClock = std::move(clock); }

protected:
    std::shared_ptr<Parley::CspHost> cspHost() const;
    // Runs the task with the progress reported as the operation's row says, copies nothing.
    template <typename T>
    DeviceResult run(T& task, bool toDeviceCallback);

    NspExtendedDeviceInfo mInfo;
    bool mValid = false;
    Timer::Clock mTaskClock;
};
