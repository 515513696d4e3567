#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/plans/QmGasList.h"
#include "legacy/dive/plans/QmPlanDocument.h"
#include "legacy/dive/records/CspDiveRecords.h"

namespace Parley {
class ProtocolHost;
}

// The trimix model: the 133-byte log header, eight gas mixtures, the dive plan without a dive
// mode (the computer's mode changes only through setDiveMode), 26 alarms.
class Nereid : public DiveAbs {
public:
    using PersonalInfo = CspDiveRecords::PersonalInfo;
    using DiveHistory = CspDiveRecords::DiveHistory;
    using AlarmData = CspDiveRecords::AlarmData;
    using TissueCalcSetting = CspDiveRecords::TissueCalcSetting;
    using MixtureSet = CspDiveRecords::MixtureSet;

    static constexpr unsigned kMemorySize = 32768;

    explicit Nereid(std::shared_ptr<Parley::CspHost> host);
    Nereid(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache);
    Nereid(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host);
    ~Nereid() override;

    // The catalogue's factory; none, with an ERROR line, on a host that is no CSP host.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    std::string getClassName() override;
    std::string getDeviceFamily() override;
    unsigned getRamSize() override;
    unsigned getFlashSize() override;
    unsigned getExtFlashSize() override;
    unsigned getEepromSize() override;
    const configM* GetDeviceConfig() const override;
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) override;
    DeviceResult loadDiveLogs() override;

    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult loadHistory(boost::property_tree::ptree& history) override;
    // The plan document named "Nereid"; a save converts the whole document before its first
    // write and stops at the first refused one.
    DeviceResult loadPlans(boost::property_tree::ptree& plans) override;
    DeviceResult savePlans(const boost::property_tree::ptree& plans) override;
    // The eight gases as a "Gases" list; a save takes the "Primary" and "Secondary" gases in
    // list order and passes over the rest (and gases without "State").
    virtual DeviceResult loadMixtures(boost::property_tree::ptree& list);
    virtual DeviceResult saveMixtures(const boost::property_tree::ptree& list);

    bool getPersonalInfo(PersonalInfo& value);
    bool setPersonalInfo(const PersonalInfo& value);
    bool getDiveHistory(DiveHistory& value);
    // A failed read leaves the fallback (off, zero; conservatism 0); a value that does not fit
    // its record, or an alarm id the model does not know, is not sent and gives false.
    bool getTissueCalcSetting(TissueCalcSetting& value);
    bool setTissueCalcSetting(const TissueCalcSetting& value);
    bool getAlarmData(int id, AlarmData& value);
    bool setAlarmData(int id, const AlarmData& value);
    bool setDiveMode(std::uint8_t mode);
    bool getMixtures(MixtureSet& set);
    bool setMixtures(const MixtureSet& set);

private:
    CspDiveRecords records();
    static QmGasList gases();
    static QmPlanDocument planDocument();
};
