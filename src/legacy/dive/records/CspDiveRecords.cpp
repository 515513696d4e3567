// The settings and histories: the settings tree, the owner's text, the history records and the
// setting records that the CSP setting commands carry.
#include "legacy/dive/records/CspDiveRecords.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/Version.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/logs/KflNamespace.h"

namespace pt = boost::property_tree;

namespace {

constexpr std::uint32_t kAlarmRecordSize = 4;
constexpr std::uint32_t kTissueRecordSize = 3;
constexpr std::uint32_t kSetPointRecordSize = 8;
constexpr std::uint8_t kTissueIndex = 0;
// The conservatism is stored with this added, so -2 is stored as 0.
constexpr int kConservatismOffset = 2;
// Depth, minutes and dives, before the check byte.
constexpr std::uint32_t kDiveHistoryData = 6;
// The size of the local history buffers; longer layout sizes are cut to it before the read.
constexpr std::uint32_t kMaxRecord = 64;

bool fitsByte(std::int32_t value) { return value >= 0 && value <= 0xFF; }
bool fitsU16(std::int32_t value) { return value >= 0 && value <= 0xFFFF; }

// The record may lack its zero byte: the text is then its first 39 bytes.
CspDiveRecords::PersonalInfo personalInfoOf(const std::uint8_t* record) {
    // One byte longer than the record and zeroed, so the copied text ends even when the record
    // fills its whole length.
    char text[CspDiveRecords::PersonalInfo::kSize + 1] = {};
    std::memcpy(text, record, CspDiveRecords::PersonalInfo::kSize);
    return CspDiveRecords::PersonalInfo(text);
}

// Folds the bytes into one by XOR: 1, 2 and 4 give 7, and a count of zero gives 0. The history
// readers compare it with the stored check byte after mixing in one more number.
std::uint8_t xorOf(const std::uint8_t* bytes, std::uint32_t count) {
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) sum ^= bytes[i];
    return sum;
}

std::uint16_t u16(const std::uint8_t* bytes) {
    // Low byte first: 0x10, 0x27 is 0x2710, or 10000.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Hours, minutes and seconds.
std::int32_t duration(const std::uint8_t* bytes) {
    // The bytes 1, 2, 3 give 3600 + 120 + 3 = 3723 seconds.
    return bytes[0] * 3600 + bytes[1] * 60 + bytes[2];
}

}  // namespace

CspDiveRecords::CspDiveRecords(DiveAbs& device, const Layout& layout, std::string name)
    : mDevice(device), mLayout(layout), mName(std::move(name)) {}

// Boost's property tree keeps XML attributes under "<xmlattr>". Because put overwrites an existing
// key, calling this twice on a node does not double the attributes. "Modified" is a constant text,
// not the time of the export.
void CspDiveRecords::putKflHeader(pt::ptree& kfl) {
    kfl.put("<xmlattr>.Version", Vellum::getVersionString());
    kfl.put("<xmlattr>.Modified", "2013-11-26T10:39:51");
    kfl.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    kfl.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    kfl.put("<xmlattr>.xmlns", Logging::kKflNamespace);
}

void CspDiveRecords::putDeviceIdentity(pt::ptree& tree) {
    // Zeroed first, so parts the call does not fill in read as 0 rather than as indeterminate
    // values.
    int major = 0, minor = 0, patch = 0;
    mDevice.getSoftwareVersion(&major, &minor, &patch);
    tree.put("Device.Name", mName);
    tree.put("Device.SerialNumber", mDevice.getSerialNumber());
    tree.put("Device.Info.SW",
             std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
}

DeviceResult CspDiveRecords::loadSettings(pt::ptree& settings, bool zeroFreeEntry) {
    // add_child appends, so a tree that already has a "kfl" child gets a second one.
    pt::ptree& kfl = settings.add_child("kfl", pt::ptree());
    pt::ptree content;
    pt::ptree& deviceSettings = content.put_child("DeviceSettings", pt::ptree());
    putDeviceIdentity(deviceSettings);
    std::uint8_t record[PersonalInfo::kSize];
    const DeviceResult result =
        mDevice.readEeprom(mLayout.personalInfoAddress, record, sizeof record);
    // A backup without the text is refused when it is written back, rather than wiping it.
    if (result == DEVICE_RESULT_OK)
        deviceSettings.put("PersonalInfo", std::string(personalInfoOf(record).text));
    // This replaces the node's whole content. The history and the header attributes have to be
    // added afterwards, or the assignment would throw them away.
    kfl = content;
    pt::ptree history;
    const DeviceResult historyResult = buildHistory(history);
    if (zeroFreeEntry) {
        pt::ptree entry;
        entry.put("Type", "Free");
        for (const char* key : {"TotalTime", "Logs", "LongestDive.Time", "LongestDive.Depth",
                                "DeepestDive.Time", "DeepestDive.Depth"})
            entry.put(key, 0);
        // Appended beside the scuba entry; put_child would replace it instead. buildHistory
        // already adds a free entry when the layout has a free-dive record, so the flag suits
        // layouts without one: with both, the tree would hold two.
        history.add_child("Histories.History", entry);
    }
    kfl.add_child("DeviceHistory", history);
    putKflHeader(kfl);
    // Both reads have been made by now; when both fail, the text's failure is the one reported.
    return result != DEVICE_RESULT_OK ? result : historyResult;
}

DeviceResult CspDiveRecords::saveSettings(const pt::ptree& settings) {
    const auto deviceSettings = settings.get_child_optional("kfl.DeviceSettings");
    const pt::ptree& node = deviceSettings ? *deviceSettings : settings;
    const auto text = node.get_optional<std::string>("PersonalInfo");
    // Refuses a missing node, not an empty one: an empty "PersonalInfo" is a valid text and clears
    // the owner's text in the device.
    if (!text) return DEVICE_RESULT_NOT_VALID_DATA;
    const PersonalInfo info(text->c_str());
    // The full record is written whatever the text's length, so no tail of a longer, older text is
    // left in the EEPROM.
    return mDevice.writeEeprom(mLayout.personalInfoAddress,
                               reinterpret_cast<const std::uint8_t*>(info.text),
                               PersonalInfo::kSize);
}

bool CspDiveRecords::getPersonalInfo(PersonalInfo& value) {
    std::uint8_t record[PersonalInfo::kSize];
    if (mDevice.readEeprom(mLayout.personalInfoAddress, record, sizeof record) != DEVICE_RESULT_OK)
        return false;
    // Assigned after the read has succeeded, which leaves the caller's value alone on failure.
    value = personalInfoOf(record);
    return true;
}

bool CspDiveRecords::setPersonalInfo(const PersonalInfo& value) {
    return mDevice.writeEeprom(mLayout.personalInfoAddress,
                               reinterpret_cast<const std::uint8_t*>(value.text),
                               PersonalInfo::kSize) == DEVICE_RESULT_OK;
}

DeviceResult CspDiveRecords::readDiveHistory(DiveHistory& value) {
    std::uint8_t record[kMaxRecord] = {};
    const std::uint32_t size = std::min(mLayout.diveHistorySize, kMaxRecord);
    const DeviceResult result = mDevice.readEeprom(mLayout.diveHistoryAddress, record, size);
    if (result != DEVICE_RESULT_OK) return result;
    // Reset once the read has succeeded. A wrong check byte therefore gives zeros with an OK
    // result, while a failed read returned earlier with the value unchanged.
    value = DiveHistory();
    // With a checkXor of 6, the data B8 0B 2C 01 19 00 (3000 cm, 300 minutes, 25 dives) folds to
    // 0x87, and 0x87 ^ 6 = 0x81 must be the seventh byte. A layout too short to hold that byte
    // fails the size test and reads as zeros.
    const std::uint8_t check = xorOf(record, kDiveHistoryData) ^ mLayout.checkXor;
    if (size > kDiveHistoryData && check == record[kDiveHistoryData]) {
        value.maxDepth = u16(record);
        value.totalDiveTime = u16(record + 2);
        value.numberOfDives = u16(record + 4);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult CspDiveRecords::readFreeDiveHistory(FreeDiveHistory& value) {
    const FreeDiveLayout* layout = mLayout.freeDive;
    // A model without the record is answered before a request is made, and the value stays as it
    // was.
    if (!layout) return DEVICE_RESULT_NOT_SUPPORTED;
    std::uint8_t record[kMaxRecord] = {};
    const std::uint32_t size = std::min(layout->size, kMaxRecord);
    const DeviceResult result = mDevice.readEeprom(layout->address, record, size);
    if (result != DEVICE_RESULT_OK) return result;
    value = FreeDiveHistory();
    // The check byte is the record's last, and the count of data bytes is mixed into it: a 21-byte
    // record has 20 data bytes, so the XOR of those with 20 must equal byte 20. A mismatch gives
    // zeros and OK, as in the dive history; an unchecked layout skips the test.
    const std::uint32_t data = size - 1;
    if (layout->checked && (xorOf(record, data) ^ static_cast<std::uint8_t>(data)) != record[data])
        return DEVICE_RESULT_OK;
    // Stored in hundredths: 1250 becomes 12.5. The field positions come from the layout, so models
    // can arrange the record differently.
    value.deepestDiveDepth = u16(record + layout->deepestDepth) / 100.0;
    value.deepestDiveTime = duration(record + layout->deepestTime);
    value.longestDiveDepth = u16(record + layout->longestDepth) / 100.0;
    value.longestDiveTime = duration(record + layout->longestTime);
    const std::uint8_t* total = record + layout->totalTime;
    // Four bytes, low byte first. The top byte is made unsigned before the shift, since 0x80 or
    // more moved up 24 places does not fit a signed int. FF FF FF FF comes out as -1, which
    // buildHistory turns back into 4294967295 for layouts with an unsigned total.
    value.totalDiveTime = static_cast<std::int32_t>(total[0] | total[1] << 8 | total[2] << 16 |
                                                    std::uint32_t(total[3]) << 24);
    value.numberOfDives = u16(record + layout->count);
    return DEVICE_RESULT_OK;
}

DeviceResult CspDiveRecords::buildHistory(pt::ptree& tree) {
    putDeviceIdentity(tree);
    DiveHistory dive;
    // The record starts from its default values, so a failed read still yields a complete entry
    // and the error travels in the result.
    DeviceResult result = readDiveHistory(dive);
    pt::ptree scuba;
    scuba.put("Type", "Scuba");
    // Stored minutes become seconds: 300 gives 18000. The depth below goes from centimetres to
    // metres, 3000 to 30.
    scuba.put("TotalTime", dive.totalDiveTime * 60);
    scuba.put("Logs", dive.numberOfDives);
    scuba.put("MaxDepth", dive.maxDepth / 100);
    tree.add_child("Histories.History", scuba);
    // Without a free-dive layout the history ends with the scuba entry, and the missing record is
    // not an error.
    if (!mLayout.freeDive) return result;

    FreeDiveHistory free;
    const DeviceResult freeResult = readFreeDiveHistory(free);
    // The free-dive read is made even after a failed dive-history read, but its result counts only
    // if the first was OK.
    if (result == DEVICE_RESULT_OK) result = freeResult;
    pt::ptree entry;
    entry.put("Type", "Free");
    // Passed on as the device counts it: signed for the model whose record has no check
    // byte, unsigned for the others.
    if (mLayout.freeDive->signedTotal)
        entry.put("TotalTime", free.totalDiveTime);
    else
        entry.put("TotalTime", static_cast<std::uint32_t>(free.totalDiveTime));
    entry.put("Logs", free.numberOfDives);
    entry.put("LongestDive.Time", free.longestDiveTime);
    entry.put("LongestDive.Depth", free.longestDiveDepth);
    entry.put("DeepestDive.Time", free.deepestDiveTime);
    entry.put("DeepestDive.Depth", free.deepestDiveDepth);
    tree.add_child("Histories.History", entry);
    return result;
}

DeviceResult CspDiveRecords::loadHistory(pt::ptree& history) {
    pt::ptree tree;
    // Built apart and then appended under "kfl"; the subtree is added even when a read failed.
    const DeviceResult result = buildHistory(tree);
    history.add_child("kfl", tree);
    return result;
}

bool CspDiveRecords::fitsRecord(const DiveAbs& device, int id, const AlarmData& value) {
    // A negative device index means that the model does not know the id. The value has to fit the
    // record's two bytes, 0 to 65535.
    return device.toDeviceAlarm(id) >= 0 && fitsU16(value.value);
}

bool CspDiveRecords::fitsRecord(const TissueCalcSetting& value) {
    // The stored byte is the conservatism plus 2, so -2 to 253 fits as 0 to 255; -3 would wrap
    // round to 255.
    return fitsByte(value.altitude) && value.conservatism >= -kConservatismOffset &&
           value.conservatism <= 0xFF - kConservatismOffset;
}

bool CspDiveRecords::fitsRecord(const SetPoint& value) {
    // The set points take one byte each and the switch depths two. The switch flags need no test,
    // as they are stored as 0 or 1.
    return fitsByte(value.lowSetPoint) && fitsByte(value.highSetPoint) &&
           fitsU16(value.switchLowDepth) && fitsU16(value.switchHighDepth);
}

DeviceResult CspDiveRecords::readAlarmData(int id, AlarmData& value) {
    // Reset before the id is looked up, so an unknown id also leaves off and zero behind.
    value.enabled = false;
    value.value = 0;
    const int index = mDevice.toDeviceAlarm(id);
    if (index < 0) return DEVICE_RESULT_INVALID_INPUT;
    // The reply overwrites this buffer. Its zeros are the fallback: if a failed read fills in
    // nothing, the lines below decode an alarm that is off with value 0.
    std::uint8_t record[kAlarmRecordSize] = {static_cast<std::uint8_t>(index), 0, 0, 0};
    const DeviceResult result = mDevice.readAlarms(record[0], record, kAlarmRecordSize);
    value.enabled = record[1] != 0;
    // High byte first, unlike the set points' depths: 0x0F, 0xA0 is 4000.
    value.value = record[2] << 8 | record[3];
    return result;
}

DeviceResult CspDiveRecords::writeAlarmData(int id, const AlarmData& value) {
    // This test also makes the narrowing casts below exact: the index is not negative and the
    // value fits 16 bits.
    if (!fitsRecord(mDevice, id, value)) return DEVICE_RESULT_INVALID_INPUT;
    const std::uint8_t record[kAlarmRecordSize] = {
        static_cast<std::uint8_t>(mDevice.toDeviceAlarm(id)),
        static_cast<std::uint8_t>(value.enabled), static_cast<std::uint8_t>(value.value >> 8),
        static_cast<std::uint8_t>(value.value)};
    return mDevice.writeAlarms(static_cast<std::uint8_t>(id), record, kAlarmRecordSize);
}

DeviceResult CspDiveRecords::readTissueCalcData(TissueCalcSetting& value) {
    // The last byte starts at the offset and not at 0, so that a reply that never arrives decodes
    // as conservatism 0; a plain zero would read as -2.
    std::uint8_t record[kTissueRecordSize] = {0, 0, kConservatismOffset};
    const DeviceResult result =
        mDevice.readTissueCalcSetting(kTissueIndex, record, kTissueRecordSize);
    value.conservatism = record[2] - kConservatismOffset;
    value.altitude = record[1];
    return result;
}

DeviceResult CspDiveRecords::writeTissueCalcData(const TissueCalcSetting& value) {
    if (!fitsRecord(value)) return DEVICE_RESULT_INVALID_INPUT;
    // The conservatism goes out with the offset added, the reverse of the read: -2 is sent as 0
    // and 1 as 3.
    const std::uint8_t record[kTissueRecordSize] = {
        0, static_cast<std::uint8_t>(value.altitude),
        static_cast<std::uint8_t>(value.conservatism + kConservatismOffset)};
    return mDevice.writeTissueCalcSetting(kTissueIndex, record, kTissueRecordSize);
}

DeviceResult CspDiveRecords::readSetPointData(SetPoint& value) {
    // Zeroed, so a failed read that fills in nothing decodes as zero set points and depths with
    // both switches off.
    std::uint8_t record[kSetPointRecordSize] = {};
    const DeviceResult result = mDevice.readSetPoint(record, kSetPointRecordSize);
    value.lowSetPoint = record[0];
    value.highSetPoint = record[1];
    value.switchLowEnabled = record[2] != 0;
    value.switchHighEnabled = record[3] != 0;
    // Low byte first: 0xA0, 0x0F is 4000. The write below splits the depth in the same order, and
    // the two have to stay in step.
    value.switchLowDepth = record[4] | record[5] << 8;
    value.switchHighDepth = record[6] | record[7] << 8;
    return result;
}

DeviceResult CspDiveRecords::writeSetPointData(const SetPoint& value) {
    // Checked before the casts, which would otherwise cut a value silently: a set point of 300
    // would be sent as 44.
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
    return mDevice.writeSetPoint(record, kSetPointRecordSize);
}
