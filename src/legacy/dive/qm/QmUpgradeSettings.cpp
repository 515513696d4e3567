// The family's settings: the settings tree, the owner's text and the setting records that the
// CSP setting commands carry.
#include "legacy/dive/qm/QmUpgradeDevice.h"

namespace pt = boost::property_tree;

namespace {

// The free-dive record: a check byte behind 20 bytes of values.
const CspDiveRecords::FreeDiveLayout kFreeDive{QmUpgradeDevice::kFreeDiveHistoryAddress,
                                               QmUpgradeDevice::kFreeDiveHistorySize,
                                               0,
                                               2,
                                               6,
                                               8,
                                               12,
                                               16,
                                               true,
                                               false};

}  // namespace

// Made anew for each call, so the virtual answers used are those of the finished object; the
// model's name and free-dive choice must not be fixed while a base constructor runs. The
// dive-history record is 7 bytes: 6 of data, then the check byte. A null free-dive layout makes
// readFreeDiveHistory answer "not supported" without a request and makes buildHistory stop after
// the scuba entry. The layout pointed to has static storage, so it outlives the records object.
CspDiveRecords QmUpgradeDevice::records() {
    // The dive-history check byte is XORed with the number of its data bytes.
    const CspDiveRecords::Layout layout{kPersonalInfoAddress, kDiveHistoryAddress, kDiveHistorySize,
                                        6, hasFreeDiveHistory() ? &kFreeDive : nullptr};
    return CspDiveRecords(*this, layout, getDeviceFamily());
}

void QmUpgradeDevice::putKflHeader(pt::ptree& kfl) { CspDiveRecords::putKflHeader(kfl); }

void QmUpgradeDevice::putDeviceIdentity(pt::ptree& tree) { records().putDeviceIdentity(tree); }

DeviceResult QmUpgradeDevice::loadSettings(pt::ptree& settings) {
    return records().loadSettings(settings);
}

DeviceResult QmUpgradeDevice::saveSettings(const pt::ptree& settings) {
    return records().saveSettings(settings);
}

void QmUpgradeDevice::validateSettings(pt::ptree&) {}

// The answer is already a bool here, unlike the alarm and tissue getters below, which compare a
// device result.
bool QmUpgradeDevice::getPersonalInfo(PersonalInfo& value) {
    return records().getPersonalInfo(value);
}

bool QmUpgradeDevice::setPersonalInfo(const PersonalInfo& value) {
    return records().setPersonalInfo(value);
}

bool QmUpgradeDevice::fitsRecord(int id, const AlarmData& value) const {
    // Needs the device, because the known alarm ids differ between models. The tissue and
    // set-point checks depend on the values alone and can therefore be static.
    return CspDiveRecords::fitsRecord(*this, id, value);
}

bool QmUpgradeDevice::fitsRecord(const TissueCalcSetting& value) {
    return CspDiveRecords::fitsRecord(value);
}

bool QmUpgradeDevice::fitsRecord(const SetPoint& value) {
    return CspDiveRecords::fitsRecord(value);
}

DeviceResult QmUpgradeDevice::readAlarmData(int id, AlarmData& value) {
    // An id the model does not know sends nothing, yet the value is still reset to off and zero.
    return records().readAlarmData(id, value);
}

DeviceResult QmUpgradeDevice::writeAlarmData(int id, const AlarmData& value) {
    return records().writeAlarmData(id, value);
}

DeviceResult QmUpgradeDevice::readTissueCalcData(TissueCalcSetting& value) {
    return records().readTissueCalcData(value);
}

DeviceResult QmUpgradeDevice::writeTissueCalcData(const TissueCalcSetting& value) {
    return records().writeTissueCalcData(value);
}

DeviceResult QmUpgradeDevice::readSetPointData(SetPoint& value) {
    return records().readSetPointData(value);
}

DeviceResult QmUpgradeDevice::writeSetPointData(const SetPoint& value) {
    return records().writeSetPointData(value);
}

bool QmUpgradeDevice::getAlarmData(int id, AlarmData& value) {
    // The reason for a failure is lost here; code that has to tell a bad id from a failed exchange
    // should call readAlarmData itself.
    return readAlarmData(id, value) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::setAlarmData(int id, const AlarmData& value) {
    return writeAlarmData(id, value) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::getTissueCalcSetting(TissueCalcSetting& value) {
    return readTissueCalcData(value) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::setTissueCalcSetting(const TissueCalcSetting& value) {
    return writeTissueCalcData(value) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::setDiveMode(std::uint8_t mode) {
    // The mode byte goes on as given. The alarm and tissue setters differ: they check their values
    // against the record before writing.
    return writeDiveMode(mode) == DEVICE_RESULT_OK;
}
