/*
 * Serves the first-generation dive computers by handing the work on: log headers and alarm blocks
 * go to FirstGenLogHeader, settings and histories to a CspDiveRecords. records() builds that
 * object anew for each call, so nothing read from the device is held between calls. The two dive
 * history calls reduce its DeviceResult to whether it was DEVICE_RESULT_OK.
 */
#include "legacy/dive/vintage/FirstGenQm.h"

#include "legacy/dive/headers/FirstGenLogHeader.h"
#include "legacy/dive/vintage/VintageRecords.h"

FirstGenQm::~FirstGenQm() = default;

unsigned FirstGenQm::getRamSize() { return kMemorySize; }

unsigned FirstGenQm::getFlashSize() { return 0; }

unsigned FirstGenQm::getExtFlashSize() { return 0; }

unsigned FirstGenQm::getEepromSize() { return kMemorySize; }

DeviceResult FirstGenQm::loadDiveLogs() { return loadDevice(); }

DeviceResult FirstGenQm::saveDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }

std::uint16_t FirstGenQm::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                         DiveLog& log) {
    return FirstGenLogHeader::ParseLogHeader(*this, FirstGenLogHeader::Kind::FirstGen, offset,
                                             remaining, log);
}

std::uint16_t FirstGenQm::ParseAlarm(std::uint16_t offset, std::uint16_t remaining,
                                     DiveLog& log) const {
    return FirstGenLogHeader::ParseAlarm(*this, FirstGenLogHeader::Kind::FirstGen, offset,
                                         remaining, log);
}

CspDiveRecords FirstGenQm::records() {
    // freeDiveLayout() is virtual, so a derived model can add its free-dive record without
    // replacing this method. The result holds a reference to this device and a bare pointer to
    // that layout, so both must outlive it.
    return CspDiveRecords(*this, VintageRecords::layout(0, freeDiveLayout()), getDeviceFamily());
}

DeviceResult FirstGenQm::loadSettings(boost::property_tree::ptree& settings) {
    return records().loadSettings(settings);
}

DeviceResult FirstGenQm::saveSettings(const boost::property_tree::ptree& settings) {
    return records().saveSettings(settings);
}

DeviceResult FirstGenQm::loadHistory(boost::property_tree::ptree& history) {
    return records().loadHistory(history);
}

bool FirstGenQm::getPersonalInfo(PersonalInfo& value) { return records().getPersonalInfo(value); }

bool FirstGenQm::setPersonalInfo(const PersonalInfo& value) {
    return records().setPersonalInfo(value);
}

bool FirstGenQm::getDiveHistory(DiveHistory& value) {
    return records().readDiveHistory(value) == DEVICE_RESULT_OK;
}

bool FirstGenQm::getFreeDiveHistory(FreeDiveHistory& value) {
    // Without a free-dive layout the answer is DEVICE_RESULT_NOT_SUPPORTED, so false can mean no
    // such record as well as a failed read.
    return records().readFreeDiveHistory(value) == DEVICE_RESULT_OK;
}
