#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>

#include "legacy/device/base/DeviceResult.h"
#include "legacy/dive/model/DiveComputer.h"
#include "legacy/dive/model/DiveProfile.h"
#include "legacy/dive/plans/QmGasList.h"
#include "legacy/dive/plans/QmPlanDocument.h"

class DiveAbs;

// The settings, histories, gases and plans of a CSP dive computer, as the KFL trees and the
// typed records carry them: the owner's text and the history records in the EEPROM, the alarm,
// tissue, set-point, dive-mode and mixture records over their own CSP commands. The models
// differ only in where the records lie and how they are checked, which the layout gives.
// Every call asks the device afresh, on the caller's thread; nothing is kept.
class CspDiveRecords {
public:
    using PersonalInfo = Kelvor::DiveComputer::PersonalInfo;
    using DiveHistory = Kelvor::DiveComputer::DiveHistory;
    using FreeDiveHistory = Kelvor::DiveComputer::FreeDiveHistory;
    using AlarmData = Kelvor::DiveComputer::AlarmData;
    using SetPoint = Kelvor::DiveComputer::SetPoint;
    using TissueCalcSetting = Kelvor::DiveComputer::TissueCalcSetting;
    using MixtureSet = Kelvor::DiveProfile::MixtureSet;

    // Where the free-dive values lie in their record: depths are u16 hundredths of a metre,
    // times hours, minutes and seconds, the total 32 bits, the count u16.
    struct FreeDiveLayout {
        std::uint32_t address;
        std::uint32_t size;  // bytes read
        std::uint8_t deepestDepth;
        std::uint8_t deepestTime;
        std::uint8_t longestDepth;
        std::uint8_t longestTime;
        std::uint8_t totalTime;
        std::uint8_t count;
        // The last byte is the XOR of the others and of their number.
        bool checked;
        // The total is passed on as a signed 32-bit number (an erased record gives -1);
        // otherwise as unsigned.
        bool signedTotal = false;
    };

    struct Layout {
        std::uint32_t personalInfoAddress;
        // Depth, minutes and dives (u16 each), then the XOR of those six bytes and `checkXor`.
        std::uint32_t diveHistoryAddress;
        std::uint32_t diveHistorySize;  // bytes read
        std::uint8_t checkXor;
        const FreeDiveLayout* freeDive;  // null: the model keeps none
    };

    // `name` is the model's "Device.Name" in every tree.
    CspDiveRecords(DiveAbs& device, const Layout& layout, std::string name);

    // The settings tree under a new child "kfl": identity, the owner's text and the history.
    // The tree is built whole; the result is the first failed read's. A failed text read
    // leaves "PersonalInfo" out, so that no backup can later wipe the owner's text.
    // `zeroFreeEntry` appends a free-dive entry of zeros after the history read.
    DeviceResult loadSettings(boost::property_tree::ptree& settings, bool zeroFreeEntry = false);
    // Writes the owner's text of "kfl.DeviceSettings" (or of the tree's top when that path is
    // missing) and answers the write's result; DEVICE_RESULT_NOT_VALID_DATA, nothing sent,
    // when the node holds none.
    DeviceResult saveSettings(const boost::property_tree::ptree& settings);
    // The history subtree under a new child "kfl"; a damaged record reads as zeros, a failed
    // read gives zeros and its result.
    DeviceResult loadHistory(boost::property_tree::ptree& history);

    // A failed read leaves the record as it was.
    bool getPersonalInfo(PersonalInfo& value);
    bool setPersonalInfo(const PersonalInfo& value);
    // The maximum depth as stored (centimetres); zeros when the check byte is wrong. A failed
    // read leaves the value as it was; a model without free dives answers
    // DEVICE_RESULT_NOT_SUPPORTED without a request.
    DeviceResult readDiveHistory(DiveHistory& value);
    DeviceResult readFreeDiveHistory(FreeDiveHistory& value);

    // A failed read leaves the fallback in the value (off, zero; conservatism 0);
    // DEVICE_RESULT_INVALID_INPUT, nothing sent, for a value outside its record's fields or an
    // alarm id outside the model's list.
    DeviceResult readAlarmData(int id, AlarmData& value);
    DeviceResult writeAlarmData(int id, const AlarmData& value);
    DeviceResult readTissueCalcData(TissueCalcSetting& value);
    DeviceResult writeTissueCalcData(const TissueCalcSetting& value);
    // A failed read gives zeros.
    DeviceResult readSetPointData(SetPoint& value);
    DeviceResult writeSetPointData(const SetPoint& value);
    // Whether a value fits its record (an alarm also the device's list).
    static bool fitsRecord(const DiveAbs& device, int id, const AlarmData& value);
    static bool fitsRecord(const TissueCalcSetting& value);
    static bool fitsRecord(const SetPoint& value);

    // The gases (and diluents) of a model, one device message each: what a failed read misses
    // keeps the new-set values; the first failure is answered.
    DeviceResult readMixtureSet(const QmGasList& gases, MixtureSet& set);
    // Sends the gases, then the diluents unless the gas write failed.
    DeviceResult writeMixtureSet(const QmGasList& gases, const MixtureSet& set);
    // The "Gases" list of a plan. A load builds the whole list and answers the first failed
    // read; a save converts every gas first, then stops at the first failed write.
    DeviceResult loadMixtures(const QmGasList& gases, boost::property_tree::ptree& list);
    DeviceResult saveMixtures(const QmGasList& gases, const boost::property_tree::ptree& list);
    // The dive plan document of the model, read whole and converted before the first write;
    // the writes go in the device's order and the first refusal ends them.
    DeviceResult loadPlans(const QmPlanDocument& document, boost::property_tree::ptree& plans);
    DeviceResult savePlans(const QmPlanDocument& document,
                           const boost::property_tree::ptree& plans);

    // Device.Name, Device.SerialNumber and Device.Info.SW of a settings, history or plan tree.
    void putDeviceIdentity(boost::property_tree::ptree& tree);
    // The history subtree; the result of the first failed read.
    DeviceResult buildHistory(boost::property_tree::ptree& tree);
    // The attributes of a KFL document's root, in their order.
    static void putKflHeader(boost::property_tree::ptree& kfl);

    // The alarms of the dive plan.
    static constexpr int kDiveTimeAlarm = 8;
    static constexpr int kMaxDepthAlarm = 9;

private:
    DiveAbs& mDevice;
    Layout mLayout;
    std::string mName;
};
