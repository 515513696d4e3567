#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/acw/DiveAcwAbs.h"
#include "legacy/dive/model/DiveComputer.h"
#include "legacy/dive/model/DiveProfile.h"

namespace Parley {
class ProtocolHost;
}

// The ACW dive computers, every model of the family: the model byte of the identity names the
// device. Dives come profile by profile (read once per object and kept, oldest first); the
// settings and history are read from the device each time they are asked for.
class ACWDevice : public DiveAcwAbs {
public:
    using PersonalInfo = Kelvor::DiveComputer::PersonalInfo;
    using DiveHistory = Kelvor::DiveComputer::DiveHistory;
    using ProfileInfo = Kelvor::DiveComputer::ProfileInfo;

    // The system data at EEPROM address 81; only the two profile lengths are used.
    struct SysData {
        std::uint16_t firstWord = 0;
        std::uint16_t ringStart = 113;
        std::uint16_t secondWord = 0;
        std::uint8_t m_startProfileLen = 0;  // head bytes before the first sample
        std::uint8_t m_endProfileLen = 0;    // bytes from the end mark to the profile's end
        std::uint16_t thirdWord = 0;
    };

    static constexpr std::uint8_t DIVE_END_MARK = 0x80;
    static constexpr std::uint32_t kSysDataAddress = 81;
    static constexpr std::uint32_t kSysDataSize = 11;
    static constexpr std::uint32_t kHistoryAddress = 30;
    static constexpr std::uint32_t kHistorySize = 6;
    static constexpr std::uint32_t kSecondHistoryAddress = 92;
    static constexpr std::uint32_t kSecondHistorySize = 4;
    static constexpr std::uint32_t kPersonalInfoAddress = 44;
    static constexpr std::uint32_t kPersonalInfoSize = 30;
    static constexpr std::uint32_t kRecordingIntervalAddress = 83;

    explicit ACWDevice(std::shared_ptr<Parley::AcwHost> host);
    ACWDevice(std::shared_ptr<Parley::AcwHost> host, DeviceInfoCache& cache);
    ACWDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::AcwHost> host);
    ~ACWDevice() override;

    // The catalogue's factory: none, with an ERROR line, on a host that is no ACW host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);

    // Names the device by its model byte and clears the hardware version.
    void start() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override;
    unsigned getRamSize() override;
    unsigned getEepromSize() override;
    std::uint16_t readFirstProfile(std::uint8_t* buffer, int& status) override;
    std::uint16_t readNextProfile(std::uint8_t* buffer, int& status) override;
    const configM* GetDeviceConfig() const override;

    // The settings tree under a new child "kfl"; the first failed read ends it with its
    // result, leaving what was built before.
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    // Writes the owner's text and the recording interval of "kfl.DeviceSettings" (or of the
    // tree's top when that path is missing); empty or missing values write nothing.
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult resetHistory() override;

    // Reads the profiles (once per object) and stores the new ones in the log library. A
    // failed file write saves the index of the logs stored before it, then goes on. A failed
    // read stores the dives read before it and answers DEVICE_RESULT_ERROR; the next call
    // reads the device again.
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override;

    // The number of profiles; reads them while no full read has succeeded, adding one "log"
    // child per good profile to `tree` (newest first). After a failed read the count is 0,
    // `tree` holds the profiles read before the failure and profileReadResult() the failure.
    virtual unsigned getProfileCount(boost::property_tree::ptree& tree);
    // Profile numbers count from 0, the oldest first.
    virtual bool getProfileTime(Kelvor::DiveTime& time, std::uint32_t profileNumber);
    virtual bool getProfileInfo(ProfileInfo& info, std::uint32_t profileNumber);
    virtual Kelvor::DiveProfile* getProfile(std::uint32_t profileNumber);
    // Device, header and the first sample of a log tree.
    virtual int ParseLogHeader(const Kelvor::DiveProfile::ProfileHeader& header,
                               boost::property_tree::ptree& log);
    // The alarms come with the sample bytes.
    virtual bool ParseAlarm(std::uint16_t, std::uint16_t, boost::property_tree::ptree&);

    bool readProfiles(boost::property_tree::ptree& tree);
    bool readSysData(SysData& sysData);
    // Decodes one profile as it stands after reversing (oldest byte first), `profileLen`
    // bytes at `profileData`; false skips it. Nothing past those bytes is read.
    bool fillProfile(Kelvor::DiveProfile& profile, const SysData& sysData,
                     const std::uint8_t* profileData, std::uint16_t profileLen,
                     boost::property_tree::ptree& log);

    // The records one at a time, each with the device exchange's result.
    DeviceResult getDiveHistory(DiveHistory& value);
    DeviceResult getPersonalInfo(PersonalInfo& value);
    DeviceResult setPersonalInfo(const PersonalInfo& value);
    DeviceResult getRecordingInterval(std::uint8_t& value);
    DeviceResult setRecordingInterval(std::uint8_t value);

    const std::vector<std::shared_ptr<Kelvor::DiveProfile>>& profiles() const { return m_profiles; }
    // The result of the last profile read: DEVICE_RESULT_OK, or the failed exchange's result.
    DeviceResult profileReadResult() const;

protected:
    // Device.Name, Device.SerialNumber and Device.Info.SW of the settings and history trees.
    void putDeviceIdentity(boost::property_tree::ptree& tree);
    void reportProgress(float progress);

    std::vector<std::shared_ptr<Kelvor::DiveProfile>> m_profiles;
    bool mProfilesRead = false;
    std::uint8_t mModel = 0;
    std::uint32_t mSampleTime = 0;
    // The log trees of the full read, so that a later download can still store what the
    // library lacks.
    boost::property_tree::ptree mLogs;
    DeviceResult mProfileResult = DEVICE_RESULT_OK;
};
