#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/model/DiveComputer.h"
#include "legacy/dive/plans/QmGasList.h"
#include "legacy/dive/plans/QmPlanDocument.h"
#include "legacy/dive/records/CspDiveRecords.h"

// The base of the QM-upgrade dive computers: a DiveAbs whose models supply their configuration
// and log headers. The family answers isValid itself: the catalogue's host match already
// refuses a computer whose query failed (its name stays empty).
//
// Settings and histories are read from the device each time they are asked for; the memory
// image of the logbook is not used. The model's name in every tree is its device family.
class QmUpgradeDevice : public DiveAbs {
public:
    using PersonalInfo = Kelvor::DiveComputer::PersonalInfo;
    using DiveHistory = Kelvor::DiveComputer::DiveHistory;
    using FreeDiveHistory = Kelvor::DiveComputer::FreeDiveHistory;
    using AlarmData = Kelvor::DiveComputer::AlarmData;
    using SetPoint = Kelvor::DiveComputer::SetPoint;
    using TissueCalcSetting = Kelvor::DiveComputer::TissueCalcSetting;

    // Where the records lie in the EEPROM.
    static constexpr std::uint32_t kPersonalInfoAddress = 360;
    static constexpr std::uint32_t kDiveHistoryAddress = 148;
    static constexpr std::uint32_t kDiveHistorySize = 7;
    static constexpr std::uint32_t kFreeDiveHistoryAddress = 124;
    static constexpr std::uint32_t kFreeDiveHistorySize = 21;
    // The alarms of the dive plan.
    static constexpr int kDiveTimeAlarm = 8;
    static constexpr int kMaxDepthAlarm = 9;

    explicit QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host);
    QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache);
    QmUpgradeDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host);
    ~QmUpgradeDevice() override;

    bool isValid() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    unsigned getRamSize() override;
    unsigned getEepromSize() override;
    // The logbook's store of new logs.
    DeviceResult loadDiveLogs() override;
    DeviceResult saveDevice() override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override;
    // Whole degrees, where the base form reads half degrees.
    std::uint16_t ParseBookmark(std::uint16_t offset, std::uint16_t remaining,
                                DiveLog& log) const override;

    // The settings tree under a new child "kfl": identity, the owner's text and the history.
    // The tree is built whole; the result is the first failed read's. A failed text read
    // leaves "PersonalInfo" out, so that no backup can later wipe the owner's text.
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    // Writes the owner's text of "kfl.DeviceSettings" (or of the tree's top when that path is
    // missing); DEVICE_RESULT_NOT_VALID_DATA, nothing sent, when the node holds none.
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    // The history subtree under a new child "kfl"; a damaged record reads as zeros, a failed
    // read gives zeros and its result.
    DeviceResult loadHistory(boost::property_tree::ptree& history) override;
    virtual void validateSettings(boost::property_tree::ptree& settings);

    // The records one at a time. A getter answers false when the read fails: the owner's text
    // and the histories are then left as they were, the others hold the fallback the device
    // would have given (off, zero; conservatism 0). A setter answers whether the device took
    // the write; a value that does not fit its record (or an alarm id the model does not
    // know) is not sent and gives false.
    bool getPersonalInfo(PersonalInfo& value);
    bool setPersonalInfo(const PersonalInfo& value);
    bool getAlarmData(int id, AlarmData& value);
    bool setAlarmData(int id, const AlarmData& value);
    bool getTissueCalcSetting(TissueCalcSetting& value);
    bool setTissueCalcSetting(const TissueCalcSetting& value);
    bool setDiveMode(std::uint8_t mode);
    // The stored maximum depth in centimetres; zeros when the check byte is wrong.
    bool getDiveHistory(DiveHistory& value);
    // False, without a request, on a model without free diving.
    bool getFreeDiveHistory(FreeDiveHistory& value);

    // The same exchanges with the device's result, for the tree operations. A failed read
    // leaves the fallback in the value; DEVICE_RESULT_INVALID_INPUT, nothing sent, for a value
    // outside its record's fields or an alarm id outside the model's list.
    DeviceResult readAlarmData(int id, AlarmData& value);
    DeviceResult writeAlarmData(int id, const AlarmData& value);
    DeviceResult readTissueCalcData(TissueCalcSetting& value);
    DeviceResult writeTissueCalcData(const TissueCalcSetting& value);
    // The QM's set points; a failed read gives zeros.
    DeviceResult readSetPointData(SetPoint& value);
    DeviceResult writeSetPointData(const SetPoint& value);
    // Whether a value fits its record, checked before anything of a tree is written.
    bool fitsRecord(int id, const AlarmData& value) const;
    static bool fitsRecord(const TissueCalcSetting& value);
    static bool fitsRecord(const SetPoint& value);

    // The attributes of a KFL document's root, in their order.
    static void putKflHeader(boost::property_tree::ptree& kfl);

    // The gases, and the rebreather's diluents, one device message each. The getter answers
    // false when a read failed (what it missed keeps the new-set values); the setter false
    // when a write failed or a value does not fit its field, then sending nothing.
    bool getMixtures(Kelvor::DiveProfile::MixtureSet& set);
    bool setMixtures(const Kelvor::DiveProfile::MixtureSet& set);
    // The "Gases" list of a plan. A load builds the whole list and answers the first failed
    // read; a save converts every gas first, then stops at the first failed write.
    virtual DeviceResult loadMixtures(boost::property_tree::ptree& list);
    virtual DeviceResult saveMixtures(const boost::property_tree::ptree& list);
    // The dive plan document, as loadMixtures and saveMixtures do it.
    DeviceResult loadPlans(boost::property_tree::ptree& plans) override;
    DeviceResult savePlans(const boost::property_tree::ptree& plans) override;

protected:
    // All models but the QM keep a free-dive history.
    virtual bool hasFreeDiveHistory() const { return true; }
    // Device.Name, Device.SerialNumber and Device.Info.SW of a settings, history or plan tree.
    void putDeviceIdentity(boost::property_tree::ptree& tree);
    // The history subtree; the result of the first failed read.
    DeviceResult buildHistory(boost::property_tree::ptree& tree);
    // A failed read leaves the value as it was.
    DeviceResult readDiveHistory(DiveHistory& value);
    DeviceResult readFreeDiveHistory(FreeDiveHistory& value);
    // What the models differ in for gases and plans.
    virtual QmGasList::Layout gasLayout() const = 0;
    // Diluents, set points, the "CCR" dive mode and the blended algorithm.
    virtual bool isRebreather() const { return false; }

    // Every model's memory, RAM and EEPROM alike.
    static constexpr unsigned kMemorySize = 65536;

private:
    // The family's records: where they lie, the model's name in the trees.
    CspDiveRecords records();
    QmPlanDocument planDocument();
};
