// The ACW settings tree, the owner's text, the recording interval and the dive history.
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/Version.h"
#include "legacy/dive/acw/ACWDevice.h"
#include "legacy/logs/KflNamespace.h"

namespace pt = boost::property_tree;

namespace {

// Metres in 1/128 foot, the unit of the depth words in both history records: a raw 1280 is 10 ft,
// or 3.048 m.
constexpr double kFootPer128 = 0.3048 / 128;

// The high byte comes first, so the bytes 0x01 0x2C give 300. The caller must have two readable
// bytes at b.
std::uint16_t bigEndian(const std::uint8_t* b) {
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// Property tree's XML writer turns the children of "<xmlattr>" into attributes of the node. A dot
// separates path levels in put, so an attribute name added here must not contain one.
void putKflHeader(pt::ptree& kfl) {
    kfl.put("<xmlattr>.Version", Vellum::getVersionString());
    kfl.put("<xmlattr>.Modified", "2013-11-26T10:39:51");
    kfl.put("<xmlattr>.xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    kfl.put("<xmlattr>.xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
    kfl.put("<xmlattr>.xmlns", Logging::kKflNamespace);
}

}  // namespace

// loadSettings calls this for both the settings and the history subtree, so the two carry the same
// identity.
void ACWDevice::putDeviceIdentity(pt::ptree& tree) {
    int major = 0, minor = 0, patch = 0;
    getSoftwareVersion(&major, &minor, &patch);
    tree.put("Device.Name", getName());
    tree.put("Device.SerialNumber", getSerialNumber());
    tree.put("Device.Info.SW",
             std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
}

// Both records are read before value is touched, so a failed read leaves the caller's data as it
// was. The time words are scaled by 60: a raw 90 becomes 5400.
DeviceResult ACWDevice::getDiveHistory(DiveHistory& value) {
    std::uint8_t first[kHistorySize];
    std::uint8_t second[kSecondHistorySize];
    DeviceResult result = readEeprom(kHistoryAddress, first, kHistorySize);
    if (result != DEVICE_RESULT_OK) return result;
    result = readEeprom(kSecondHistoryAddress, second, kSecondHistorySize);
    if (result != DEVICE_RESULT_OK) return result;
    value.maxDepth = bigEndian(first) * kFootPer128;
    value.totalDiveTime = bigEndian(first + 2) * 60;
    value.numberOfDives = bigEndian(first + 4);
    value.secondDepth = bigEndian(second) * kFootPer128;
    value.secondTime = bigEndian(second + 2) * 60;
    value.reserved = 0;
    return DEVICE_RESULT_OK;
}

DeviceResult ACWDevice::getPersonalInfo(PersonalInfo& value) {
    std::uint8_t record[kPersonalInfoSize];
    const DeviceResult result = readEeprom(kPersonalInfoAddress, record, kPersonalInfoSize);
    if (result != DEVICE_RESULT_OK) return result;
    // The text ends at the first zero or erased byte, or with the record.
    char text[kPersonalInfoSize + 1] = {};
    // The buffer is zeroed and one byte longer than the record, so the text stays terminated even
    // when all the record's bytes are used.
    for (std::uint32_t i = 0; i < kPersonalInfoSize && record[i] != 0 && record[i] != 0xFF; ++i)
        text[i] = static_cast<char>(record[i]);
    value = PersonalInfo(text);
    return DEVICE_RESULT_OK;
}

// The whole record is written whatever the length of the text, so value.text must offer at least
// kPersonalInfoSize readable bytes.
DeviceResult ACWDevice::setPersonalInfo(const PersonalInfo& value) {
    return writeEeprom(kPersonalInfoAddress, reinterpret_cast<const std::uint8_t*>(value.text),
                       kPersonalInfoSize);
}

DeviceResult ACWDevice::getRecordingInterval(std::uint8_t& value) {
    return readEeprom(kRecordingIntervalAddress, &value, 1);
}

DeviceResult ACWDevice::setRecordingInterval(std::uint8_t value) {
    return writeEeprom(kRecordingIntervalAddress, &value, 1);
}

DeviceResult ACWDevice::loadSettings(pt::ptree& settings) {
    // The node is appended before anything is read, so after an error the tree already has a kfl
    // child, empty or without its history. Use the tree only on DEVICE_RESULT_OK, and pass a fresh
    // one, as a second call adds a second kfl.
    pt::ptree& kfl = settings.add_child("kfl", pt::ptree());
    pt::ptree content;
    pt::ptree& deviceSettings = content.put_child("DeviceSettings", pt::ptree());
    putDeviceIdentity(deviceSettings);

    PersonalInfo personal(nullptr);
    DeviceResult result = getPersonalInfo(personal);
    if (result != DEVICE_RESULT_OK) return result;
    deviceSettings.put("PersonalInfo", std::string(personal.text));
    std::uint8_t interval = 0;
    result = getRecordingInterval(interval);
    if (result != DEVICE_RESULT_OK) return result;
    deviceSettings.put("Customizations.Mode.RecordingInterval", static_cast<unsigned>(interval));
    // The assignment copies content and replaces all that kfl held, so the history and the header
    // attributes must be added after it.
    kfl = content;

    pt::ptree history;
    putDeviceIdentity(history);
    DiveHistory values;
    result = getDiveHistory(values);
    if (result != DEVICE_RESULT_OK) return result;
    pt::ptree scuba;
    scuba.put("Type", "Scuba");
    scuba.put("TotalTime", values.totalDiveTime);
    scuba.put("Logs", values.numberOfDives);
    scuba.put("MaxDepth", values.maxDepth);
    // add_child appends, where put_child would replace: the Scuba and Free entries share this path
    // and both must survive.
    history.add_child("Histories.History", scuba);
    pt::ptree free;
    free.put("Type", "Free");
    // Nothing is read from the device for the Free entry; its keys are present with a constant
    // zero.
    for (const char* key : {"TotalTime", "Logs", "LongestDive.Time", "LongestDive.Depth",
                            "DeepestDive.Time", "DeepestDive.Depth"})
        free.put(key, 0);
    history.add_child("Histories.History", free);
    kfl.add_child("DeviceHistory", history);
    putKflHeader(kfl);
    return DEVICE_RESULT_OK;
}

DeviceResult ACWDevice::saveSettings(const pt::ptree& settings) {
    const auto deviceSettings = settings.get_child_optional("kfl.DeviceSettings");
    // Accepts either a whole tree as loadSettings builds it or the DeviceSettings node by itself.
    const pt::ptree& node = deviceSettings ? *deviceSettings : settings;
    const std::string text = node.get<std::string>("PersonalInfo", "");
    // Missing or empty text leaves the owner's text on the device unchanged. The text is written
    // before the interval, so it stays written if the interval then fails.
    if (!text.empty()) {
        const DeviceResult result = setPersonalInfo(PersonalInfo(text.c_str()));
        if (result != DEVICE_RESULT_OK) return result;
    }
    // A value that is no number from 0 to 255 counts as missing.
    const auto raw = node.get_optional<std::string>("Customizations.Mode.RecordingInterval");
    if (raw) {
        unsigned value = 0;
        std::size_t used = 0;
        try {
            const unsigned long parsed = std::stoul(*raw, &used);
            // stoul stops at the first character that is no digit, so comparing used with the size
            // rejects "10s". It also accepts a minus sign and wraps the value, hence the search
            // for '-'. Empty text and overflow arrive as exceptions.
            value = used == raw->size() && parsed <= 255 && raw->find('-') == std::string::npos
                        ? static_cast<unsigned>(parsed)
                        : 0;
        } catch (const std::exception&) {
            value = 0;
        }
        // Zero stands for "nothing to write" here, so the text "0" also leaves the device's
        // interval alone and returns OK.
        if (value != 0) return setRecordingInterval(static_cast<std::uint8_t>(value));
    }
    return DEVICE_RESULT_OK;
}

// The same zero block serves both records, so kSecondHistorySize must not exceed kHistorySize. If
// the second write fails, the first record is already cleared.
DeviceResult ACWDevice::resetHistory() {
    const std::uint8_t zeros[kHistorySize] = {};
    const DeviceResult result = writeEeprom(kHistoryAddress, zeros, kHistorySize);
    if (result != DEVICE_RESULT_OK) return result;
    return writeEeprom(kSecondHistoryAddress, zeros, kSecondHistorySize);
}
