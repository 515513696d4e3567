#include "legacy/wren/SkyCuffModeValues.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

using boost::property_tree::ptree;

namespace SkyCuffModeValues {

const char* const kKeys[6] = {"ActivityId", "AutoLap",     "AutoStart",
                              "AutoPause",  "GpsInterval", "RecordingInterval"};

namespace {

// The tags of the image's head, up to the first mode's settings.
constexpr std::uint32_t kTagDeviceCustom = 0x0003;
constexpr std::uint32_t kTagExerciseModes = 0x0100;
constexpr std::uint32_t kTagMode = 0x0101;
constexpr std::uint32_t kTagSetting = 0x0102;
constexpr std::uint32_t kTagSettingNameLen64 = 0x0103;

// Each key: the setting record that keeps it, and the key of the mode's settings that the
// record is read into.
struct Key {
    const char* json;
    const char* record;
    const char* setting;
};
constexpr Key kRecords[] = {
    {"ActivityId", "ACTIVITYID", "activityid"},
    {"AutoLap", "AUTOLAP", "autolap"},
    {"AutoStart", "AUTOSTART", "autostart"},
    {"AutoPause", "AUTOPAUSE", "autopause"},
    {"GpsInterval", "GPSPOWERMODE", "gpsinterval"},
    {"RecordingInterval", "RECORDINGINTERVAL", "recordinginterval"},
};

const Key& keyOf(const std::string& json) {
    for (const Key& key : kRecords)
        if (json == key.json) return key;
    throw std::logic_error("no custom-mode record for " + json);
}

// A JSON integer as the 32-bit number the custom mode keeps; a number beyond it is out of
// range, a value of another kind throws the JSON library's type error.
std::int32_t intOf(const sjson::Value& value) {
    if (value.type() == sjson::Value::Type::UInt) {
        if (value.getUInt64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::out_of_range("integer out of range");
        return static_cast<std::int32_t>(value.getUInt64());
    }
    const std::int64_t number = value.getInt64();
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("integer out of range");
    return static_cast<std::int32_t>(number);
}

std::uint32_t get16(const std::vector<std::uint8_t>& bytes, std::uint32_t at) {
    return bytes[at] | (std::uint32_t{bytes[at + 1]} << 8);
}

// The bytes a record of the reader's type takes; 0 for a type it does not make.
std::uint32_t widthOf(const std::string& type) {
    if (type == "uint8") return 1;
    if (type == "uint16") return 2;
    if (type == "uint32") return 4;
    if (type == "string16") return 16;
    if (type == "string24") return 24;
    if (type == "string64") return 64;
    return 0;
}

// A setting record of the first mode: where it lies in the image.
struct Place {
    std::string name;
    std::uint32_t offset;
    std::uint32_t width;
};

// The setting records of the first mode where the accessory reads them, and the end of the
// innermost container they must lie in. Empty where the first mode does not start the image as
// the reader and the accessory both read it: a type element of other than 2 bytes (the reader
// steps over 6 bytes whatever it says), a first element that is no mode, a mode that does not
// start with its settings.
std::vector<Place> firstModeRecords(NspEndDevice* device, const std::vector<std::uint8_t>& image,
                                    std::uint32_t& end) {
    const auto size = static_cast<std::uint32_t>(image.size());
    if (size < 22 || get16(image, 0) != kTagDeviceCustom || get16(image, 4) != kTagExerciseModes ||
        get16(image, 10) != 2 || get16(image, 8) == kTagMode || get16(image, 14) != kTagMode)
        return {};
    const std::uint32_t settingTag = get16(image, 18);
    if (settingTag != kTagSetting && settingTag != kTagSettingNameLen64) return {};
    const bool utf8 = settingTag == kTagSettingNameLen64;
    end = std::min({size, 4 + get16(image, 2), 8 + get16(image, 6), 18 + get16(image, 16),
                    22 + get16(image, 20)});

    const Parley::Wren::BXmlConverter reader{utf8, device->getModel(),
                                             &Parley::Wren::BXmlTagMapping::shared(),
                                             &Parley::Wren::BXmlIdMapping::shared()};
    ptree tree;
    if (reader.convertBinaryToTree(image.data(), tree, size) == 0) return {};
    const auto modes = tree.get_child_optional("DEVICE_CUSTOM.EXERCISE_MODES");
    // The type element, then the mode read at 14, whose first item is its settings.
    if (!modes || modes->size() < 2) return {};
    const ptree& mode = std::next(modes->begin())->second;
    if (std::next(modes->begin())->first != "EXERCISE_MODES_MODE" || mode.empty() ||
        mode.begin()->first !=
            (utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING"))
        return {};
    std::vector<Place> places;
    std::uint32_t offset = 22;
    for (const auto& record : mode.begin()->second) {
        if (record.first != "DATA") return {};
        const std::uint32_t width = widthOf(record.second.get<std::string>("TYPE", ""));
        if (width == 0) return {};
        places.push_back({record.second.get<std::string>("NAME", ""), offset, width});
        offset += width;
    }
    return places;
}

// How the view shows the change's record once written.
sjson::Value shownAs(const Change& change) {
    if (std::string(change.key) == "AutoStart") return sjson::Value(change.value != 0);
    return sjson::Value(static_cast<int>(change.value));
}

// Whether `a` and `b` are the same tree, but for the children named in `skipped` of the node
// `skipping` of `a` and the node in its place in `b`.
bool sameBut(const ptree& a, const ptree& b, const ptree* skipping,
             const std::vector<std::string>& skipped) {
    if (a.data() != b.data()) return false;
    const bool here = &a == skipping;
    const auto pass = [&](ptree::const_iterator& at, const ptree& tree) {
        while (here && at != tree.end() &&
               std::find(skipped.begin(), skipped.end(), at->first) != skipped.end())
            ++at;
    };
    auto inA = a.begin();
    auto inB = b.begin();
    for (;; ++inA, ++inB) {
        pass(inA, a);
        pass(inB, b);
        if (inA == a.end() || inB == b.end()) return inA == a.end() && inB == b.end();
        if (inA->first != inB->first || !sameBut(inA->second, inB->second, skipping, skipped))
            return false;
    }
}

// The converter's tree of the store; false when it does not convert.
bool modesOf(NspEndDevice* device, const std::vector<std::uint8_t>& image, ptree& modes) {
    Parley::Wren::WrenCustomModeConverter converter(device, "");
    return converter.convertDeviceToTree(image.data(), modes);
}

}  // namespace

void show(const ptree& mode, sjson::Object& settings) {
    settings["ActivityId"] =
        sjson::Value(static_cast<int>(mode.get<std::uint16_t>("activityid", 0)));
    const boost::optional<int> lapUse = mode.get_optional<int>("autolap.use");
    settings["AutoLap"] =
        sjson::Value(lapUse && *lapUse != 0 ? mode.get<std::int32_t>("autolap.distance", 0) : 0);
    settings["AutoStart"] = sjson::Value(mode.get_optional<bool>("autostart.use").value_or(false));
    settings["AutoPause"] =
        sjson::Value(static_cast<int>(mode.get<std::uint16_t>("autopause.minutes", 0) & 0xFF));
    settings["GpsInterval"] =
        sjson::Value(static_cast<int>(mode.get<std::uint16_t>("gpsinterval", 0)));
    settings["RecordingInterval"] =
        sjson::Value(static_cast<int>(mode.get<std::uint16_t>("recordinginterval", 0)));
}

std::vector<Change> changes(const ptree& mode, const sjson::Object& settings) {
    sjson::Object shown;
    show(mode, shown);
    std::vector<Change> out;
    for (const char* key : kKeys) {
        const auto given = settings.find(key);
        if (given == settings.end()) continue;
        const std::string name = key;
        Change change{key, keyOf(name).record, 0};
        if (name == "AutoStart") {
            change.value = given->second.getBool() ? 1 : 0;
        } else {
            const std::int32_t number = intOf(given->second);
            change.value = name == "AutoLap"     ? std::max(number, 0)
                           : name == "AutoPause" ? number & 0xFF
                                                 : number & 0xFFFF;
        }
        if (shownAs(change) != shown.at(key)) out.push_back(change);
    }
    return out;
}

bool place(NspEndDevice* device, const ptree& modes, const std::vector<Change>& changes,
           std::vector<std::uint8_t>& store, std::string& refused) {
    if (changes.empty()) return true;
    const Change& first = changes.front();
    const auto refuse = [&](const Change& change, const std::string& why) {
        refused = std::string(change.key) + " " + std::to_string(change.value) + ": " + why;
        return false;
    };
    if (store.size() != Parley::Wren::kCustomModeImageSize || !modes.get_child_optional(kFirstMode))
        return refuse(first, "the store holds no custom mode that reads");

    std::uint32_t end = 0;
    const std::vector<Place> places = firstModeRecords(device, store, end);
    if (places.empty())
        return refuse(first, "the first custom mode does not start the store as expected");
    std::vector<std::uint8_t> patched(store);
    for (const Change& change : changes) {
        const auto place = std::find_if(places.begin(), places.end(),
                                        [&](const Place& p) { return p.name == change.record; });
        if (place == places.end())
            return refuse(change, "the first custom mode has no record for it");
        if (std::uint64_t{place->offset} + place->width > end)
            return refuse(change, "its record lies outside the first custom mode's settings");
        if (place->width > 4) return refuse(change, "its record holds no number");
        if (change.value < 0 || static_cast<std::uint64_t>(change.value) >> (8 * place->width) != 0)
            return refuse(change, "its record is too narrow for it");
        for (std::uint32_t i = 0; i < place->width; ++i)
            patched[place->offset + i] = static_cast<std::uint8_t>(change.value >> (8 * i));
    }

    // The store must read as it did, but for the values changed, which must read as given.
    ptree after;
    if (!modesOf(device, patched, after) || !after.get_child_optional(kFirstMode))
        return refuse(first, "the store would not read back");
    sjson::Object shown;
    show(after.get_child(kFirstMode), shown);
    for (const Change& change : changes) {
        if (shown.at(change.key) != shownAs(change))
            return refuse(change, "its record does not read back as that value");
    }
    std::vector<std::string> settings;
    for (const Change& change : changes) settings.push_back(keyOf(change.key).setting);
    if (!sameBut(modes, after, &modes.get_child(kFirstMode), settings))
        return refuse(first, "the store would read back otherwise");
    store = std::move(patched);
    return true;
}

}  // namespace SkyCuffModeValues
