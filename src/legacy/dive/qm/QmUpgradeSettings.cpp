// The family's settings: the settings tree, the owner's text and the setting records that the
// CSP setting commands carry.
#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <string>

#include "core/common/Version.h"
#include "legacy/dive/qm/QmUpgradeDevice.h"
#include "legacy/logs/KflNamespace.h"

namespace pt = boost::property_tree;

namespace {

constexpr std::uint32_t kAlarmRecordSize = 4;
constexpr std::uint32_t kTissueRecordSize = 3;
constexpr std::uint32_t kSetPointRecordSize = 8;
constexpr std::uint8_t kTissueIndex = 0;
// The conservatism is stored with this added, so -2 is stored as 0.
constexpr int kConservatismOffset = 2;

bool fitsByte(std::int32_t value) { return value >= 0 && value <= 0xFF; }
bool fitsU16(std::int32_t value) { return value >= 0 && value <= 0xFFFF; }

// The record may lack its zero byte: the text is then its first 39 bytes.
QmUpgradeDevice::PersonalInfo personalInfoOf(const std::uint8_t* record) {
    char text[QmUpgradeDevice::PersonalInfo::kSize + 1] = {};
    std::memcpy(text, record, QmUpgradeDevice::PersonalInfo::kSize);
    return QmUpgradeDevice::PersonalInfo(text);
}

}  // namespace

void QmUpgradeDevice::putKflHeader(pt::ptree& kfl) {
    kfl.put("<xmlattr>.Version", Vellum::getVersionString());
    kfl.put("<xmlattr>.Modified", "2013-11-26T10:39:51");
    kfl.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    kfl.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    kfl.put("<xmlattr>.xmlns", Logging::kKflNamespace);
}

void QmUpgradeDevice::putDeviceIdentity(pt::ptree& tree) {
    int major = 0, minor = 0, patch = 0;
    getSoftwareVersion(&major, &minor, &patch);
    tree.put("Device.Name", getDeviceFamily());
    tree.put("Device.SerialNumber", getSerialNumber());
    tree.put("Device.Info.SW",
             std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
}

DeviceResult QmUpgradeDevice::loadSettings(pt::ptree& settings) {
    pt::ptree& kfl = settings.add_child("kfl", pt::ptree());
    pt::ptree content;
    pt::ptree& deviceSettings = content.put_child("DeviceSettings", pt::ptree());
    putDeviceIdentity(deviceSettings);
    std::uint8_t record[PersonalInfo::kSize];
    const DeviceResult result = readEeprom(kPersonalInfoAddress, record, sizeof record);
    // A backup without the text is refused when it is written back, rather than wiping it.
    if (result == DEVICE_RESULT_OK)
        deviceSettings.put("PersonalInfo", std::string(personalInfoOf(record).text));
    kfl = content;
    pt::ptree history;
    const DeviceResult historyResult = buildHistory(history);
    kfl.add_child("DeviceHistory", history);
    putKflHeader(kfl);
    return result != DEVICE_RESULT_OK ? result : historyResult;
}

DeviceResult QmUpgradeDevice::saveSettings(const pt::ptree& settings) {
    const auto deviceSettings = settings.get_child_optional("kfl.DeviceSettings");
    const pt::ptree& node = deviceSettings ? *deviceSettings : settings;
    const auto text = node.get_optional<std::string>("PersonalInfo");
    if (!text) return DEVICE_RESULT_NOT_VALID_DATA;
    const PersonalInfo info(text->c_str());
    return writeEeprom(kPersonalInfoAddress, reinterpret_cast<const std::uint8_t*>(info.text),
                       PersonalInfo::kSize);
}

void QmUpgradeDevice::validateSettings(pt::ptree&) {}

bool QmUpgradeDevice::getPersonalInfo(PersonalInfo& value) {
    std::uint8_t record[PersonalInfo::kSize];
    if (readEeprom(kPersonalInfoAddress, record, sizeof record) != DEVICE_RESULT_OK) return false;
    value = personalInfoOf(record);
    return true;
}

bool QmUpgradeDevice::setPersonalInfo(const PersonalInfo& value) {
    return writeEeprom(kPersonalInfoAddress, reinterpret_cast<const std::uint8_t*>(value.text),
                       PersonalInfo::kSize) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::fitsRecord(int id, const AlarmData& value) const {
    return toDeviceAlarm(id) >= 0 && fitsU16(value.value);
}

bool QmUpgradeDevice::fitsRecord(const TissueCalcSetting& value) {
    return fitsByte(value.altitude) && value.conservatism >= -kConservatismOffset &&
           value.conservatism <= 0xFF - kConservatismOffset;
}

bool QmUpgradeDevice::fitsRecord(const SetPoint& value) {
    return fitsByte(value.lowSetPoint) && fitsByte(value.highSetPoint) &&
           fitsU16(value.switchLowDepth) && fitsU16(value.switchHighDepth);
}

DeviceResult QmUpgradeDevice::readAlarmData(int id, AlarmData& value) {
    value.enabled = false;
    value.value = 0;
    const int index = toDeviceAlarm(id);
    if (index < 0) return DEVICE_RESULT_INVALID_INPUT;
    std::uint8_t record[kAlarmRecordSize] = {static_cast<std::uint8_t>(index), 0, 0, 0};
    const DeviceResult result = readAlarms(record[0], record, kAlarmRecordSize);
    value.enabled = record[1] != 0;
    value.value = record[2] << 8 | record[3];
    return result;
}

DeviceResult QmUpgradeDevice::writeAlarmData(int id, const AlarmData& value) {
    if (!fitsRecord(id, value)) return DEVICE_RESULT_INVALID_INPUT;
    const std::uint8_t record[kAlarmRecordSize] = {
        static_cast<std::uint8_t>(toDeviceAlarm(id)), static_cast<std::uint8_t>(value.enabled),
        static_cast<std::uint8_t>(value.value >> 8), static_cast<std::uint8_t>(value.value)};
    return writeAlarms(static_cast<std::uint8_t>(id), record, kAlarmRecordSize);
}

DeviceResult QmUpgradeDevice::readTissueCalcData(TissueCalcSetting& value) {
    std::uint8_t record[kTissueRecordSize] = {0, 0, kConservatismOffset};
    const DeviceResult result = readTissueCalcSetting(kTissueIndex, record, kTissueRecordSize);
    value.conservatism = record[2] - kConservatismOffset;
    value.altitude = record[1];
    return result;
}

DeviceResult QmUpgradeDevice::writeTissueCalcData(const TissueCalcSetting& value) {
    if (!fitsRecord(value)) return DEVICE_RESULT_INVALID_INPUT;
    const std::uint8_t record[kTissueRecordSize] = {
        0, static_cast<std::uint8_t>(value.altitude),
        static_cast<std::uint8_t>(value.conservatism + kConservatismOffset)};
    return writeTissueCalcSetting(kTissueIndex, record, kTissueRecordSize);
}

DeviceResult QmUpgradeDevice::readSetPointData(SetPoint& value) {
    std::uint8_t record[kSetPointRecordSize] = {};
    const DeviceResult result = readSetPoint(record, kSetPointRecordSize);
    value.lowSetPoint = record[0];
    value.highSetPoint = record[1];
    value.switchLowEnabled = record[2] != 0;
    value.switchHighEnabled = record[3] != 0;
    value.switchLowDepth = record[4] | record[5] << 8;
    value.switchHighDepth = record[6] | record[7] << 8;
    return result;
}

DeviceResult QmUpgradeDevice::writeSetPointData(const SetPoint& value) {
    if (!fitsRecord(value)) return DEVICE_RESULT_INVALID_INPUT;
    const std::uint8_t record[kSetPointRecordSize] = {
        static_cast<std::uint8_t>(value.lowSetPoint),
        static_cast<std::uint8_t>(value.highSetPoint),
        static_cast<std::uint8_t>(value.switchLowEnabled),
        static_cast<std::uint8_t>(value.switchHighEnabled),
        static_cast<std::uint8_t>(value.switchLowDepth),
        static_cast<std::uint8_t>(value.switchLowDepth >> 8),
        static_cast<std::uint8_t>(value.switchHighDepth),
        static_cast<std::uint8_t>(value.switchHighDepth >> 8)};
    return writeSetPoint(record, kSetPointRecordSize);
}

bool QmUpgradeDevice::getAlarmData(int id, AlarmData& value) {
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
    return writeDiveMode(mode) == DEVICE_RESULT_OK;
}
