#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/records/CspDiveRecords.h"

// The base of the first-generation dive computers (Q22, Q23, Q24): 32 KiB of memory, the
// 59-byte log header and the generation's alarm blocks, the owner's text and the dive history
// in the EEPROM. Settings and histories are read from the device each time they are asked for.
class FirstGenQm : public DiveAbs {
public:
    using PersonalInfo = CspDiveRecords::PersonalInfo;
    using DiveHistory = CspDiveRecords::DiveHistory;
    using FreeDiveHistory = CspDiveRecords::FreeDiveHistory;

    static constexpr unsigned kMemorySize = 32768;

    using DiveAbs::DiveAbs;
    ~FirstGenQm() override;

    unsigned getRamSize() override;
    unsigned getFlashSize() override;
    unsigned getExtFlashSize() override;
    unsigned getEepromSize() override;
    // The logbook's store of new logs.
    DeviceResult loadDiveLogs() override;
    DeviceResult saveDevice() override;
    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) override;
    std::uint16_t ParseAlarm(std::uint16_t offset, std::uint16_t remaining,
                             DiveLog& log) const override;

    // The settings tree under a new child "kfl"; the first failed read's result, and no
    // "PersonalInfo" when its read failed.
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    // Writes the owner's text and answers the write's result; DEVICE_RESULT_NOT_VALID_DATA,
    // nothing sent, when the tree holds none.
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    // The history subtree under a new child "kfl"; a damaged record reads as zeros.
    DeviceResult loadHistory(boost::property_tree::ptree& history) override;

    // False when the read or write fails; a failed read leaves the record as it was.
    bool getPersonalInfo(PersonalInfo& value);
    bool setPersonalInfo(const PersonalInfo& value);
    // The stored maximum depth in centimetres; zeros when the check byte is wrong.
    bool getDiveHistory(DiveHistory& value);
    // False, without a request, on a model without free diving.
    bool getFreeDiveHistory(FreeDiveHistory& value);

protected:
    // The Q22 keeps a free-dive history too.
    virtual const CspDiveRecords::FreeDiveLayout* freeDiveLayout() const { return nullptr; }
    CspDiveRecords records();
};
