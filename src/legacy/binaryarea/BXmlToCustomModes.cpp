/*
 * Walks a device tree and rebuilds its exercise modes as JSON objects. convertBXmlCustomModes
 * drives the work: for each mode it looks up the rules, sends the setting list through
 * convertBXmlSetting and the display records through convertDisplay, which describes each field
 * with convertField. The rules are fetched before the mode's children are walked, because app
 * fields in the displays need them wherever they stand in the tree. A setting that cannot be read
 * falls back to a default, zero or null instead of ending the conversion, and records with other
 * names are passed over.
 */
#include "legacy/binaryarea/BXmlToCustomModes.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/DataValue.h"
#include "legacy/binaryarea/FieldMapping.h"

namespace Vellum {

using boost::property_tree::ptree;

namespace {

// Only these two display types come back as JSON; convertDisplay drops the rest.
// CustomModeDisplays.cpp writes user displays with the same two numbers, so they have to change
// together.
constexpr int kUserDisplayType = 10;
constexpr int kHeartRateDisplayType = 33;
// The order matters: an entry's position is the app slot, so 51 takes the first rule and 107 the
// fourth. Reordering the list would give app fields another app's rule.
constexpr int kAppFieldTypes[] = {51, 52, 53, 107, 108};

std::string label(const ptree& data) { return data.get<std::string>("NAME", ""); }

std::optional<uint32_t> value(const ptree& data, int bits) { return readDataValue(data, bits); }

// The fallback stands in only for a value that cannot be read; a stored 0 stays 0.
uint32_t value16(const ptree& data, uint32_t fallback = 0) {
    return value(data, 16).value_or(fallback);
}

uint32_t value32(const ptree& data) { return value(data, 32).value_or(0); }

// "Enabled" is a number here, not a boolean: the auto lap passes 2 when in use and 0 when off.
ltjson::Json trigger(uint32_t limit, int enabled) {
    ltjson::Json::map trigger;
    trigger["Type"] = "CumulativeDistance";
    trigger["LimitMetric"] = limit;
    trigger["Enabled"] = enabled;
    trigger["ActionsOnRise"] = ltjson::Json::array{ltjson::Json::map{{"Type", "AutoLap"}}};
    trigger["ActionsOnFall"] = nullptr;
    return trigger;
}

// Tests each flag bit on its own. With flags 0x0041 the belt and the power key are true, and so is
// "UseCUFFs", which any of the low 16 bits turns on.
void convertUseHw(uint32_t flags, ltjson::Json::map& mode) {
    mode["UseHRBelt"] = (flags & 0x0001) != 0;
    mode["UseAccelerometer"] = (flags & 0x0004) != 0;
    mode["UsePowerCUFF"] = (flags & 0x0040) != 0;
    mode["UseCadenceCUFF"] = (flags & 0x0080) != 0;
    mode["UseFootCUFF"] = (flags & 0x0100) != 0;
    mode["UseBikeCUFF"] = (flags & 0x0800) != 0;
    // These two keys are present only when their bit is set, unlike the ones above, which are also
    // written as false.
    if (flags & 0x1000) mode["UseBikeCUFF2"] = true;
    if (flags & 0x2000) mode["UseBikeCUFF3"] = true;
    mode["UseCUFFs"] = (flags & 0xFFFF) != 0;
}

ltjson::Json nullWhenEmpty(const std::string& text) {
    return text.empty() ? ltjson::Json() : ltjson::Json(text);
}

// A mode's app fields take their rules by position: the k-th app slot the k-th rule.
void convertRule(int type, const ptree& rules, ltjson::Json::map& field) {
    // Set first, so that a missing rule or a failure below leaves the key present as null.
    field[kKelvorAppKey] = nullptr;
    try {
        // The search has no end test and relies on the caller: convertField comes here only for
        // types that isAppFieldType accepts, so a match exists.
        size_t slot = 0;
        while (kAppFieldTypes[slot] != type) ++slot;
        // With two rules, type 53 has slot 2 and keeps the null set above.
        if (slot >= rules.size()) return;
        const ptree& rule = std::next(rules.begin(), static_cast<long>(slot))->second;
        ltjson::Json::map app;
        for (const auto& child : rule) {
            if (child.first != "DATA") continue;
            if (label(child.second) == "RULEIDX") app[kIndexKey] = value16(child.second);
        }
        field[kKelvorAppKey] = std::move(app);
    } catch (const std::exception& error) {
        // The error stops here, so one bad rule costs its own field the app and the rest of the
        // mode is still converted.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CustomModesAreaConverter::convertRule: Rule conversion failed (%s)",
                     error.what());
    }
}

bool isAppFieldType(int type) {
    for (const int appType : kAppFieldTypes)
        if (appType == type) return true;
    return false;
}

// One display field as stored: its own type and the types of its shortcuts, in tree order.
struct FieldRecord {
    uint32_t type = 0;
    std::vector<uint32_t> shortcuts;
};

// Names a field by its place and by how many fields the display has: place 1 is "Bottom" of two
// but "Center" of three. Null means that the place has no name, and the caller then leaves the
// field out.
const char* fieldId(size_t place, size_t count) {
    switch (place) {
        case 0:
            return count == 3 ? "Top" : "Center";
        case 1:
            return count == 2 ? "Bottom" : "Center";
        case 2:
            return count == 3 ? "Bottom" : nullptr;
        default:
            return nullptr;
    }
}

// The reverse of the panel numbers that userDisplay in CustomModeDisplays.cpp picks by template
// name. A display with any other panel is still returned, with an empty template type.
std::string templateType(uint32_t panelId) {
    switch (panelId) {
        case 257:
            return "SimpleLineChart";
        case 260:
            return "Data3Fields";
        case 261:
            return "Data2Fields";
        case 262:
            return "Data1Field";
        default:
            return "";
    }
}

// A user display; none for the other display types (the fixed displays) and for a display
// without fields.
std::optional<ltjson::Json> convertDisplay(const ptree& record, const ptree& rules) {
    // Both stay 0 when the setting list is missing, and display type 0 is dropped further down.
    uint32_t panelId = 0;
    uint32_t displayType = 0;
    if (const auto setting = record.get_child_optional("EXERCISE_MODES_DISP_SETTING")) {
        for (const auto& data : *setting) {
            const std::string name = label(data.second);
            if (name == "TEMPLATE") panelId = value16(data.second);
            if (name == "TYPE") displayType = value16(data.second);
        }
    }

    // All fields are collected before any is converted, because fieldId needs the final count.
    std::vector<FieldRecord> records;
    for (const auto& child : record) {
        if (child.first != "EXERCISE_MODES_DISP_FIELD") continue;
        FieldRecord field;
        for (const auto& part : child.second) {
            if (part.first == "EXERCISE_MODES_DISP_FIELD_SETTING") {
                for (const auto& data : part.second)
                    if (label(data.second) == "TYPE") field.type = value16(data.second);
            } else if (part.first == "EXERCISE_MODES_DISP_FIELD_SHORTCUT") {
                for (const auto& data : part.second)
                    if (label(data.second) == "TYPE")
                        field.shortcuts.push_back(value16(data.second));
            }
        }
        records.push_back(std::move(field));
    }
    if (records.empty() ||
        (displayType != kUserDisplayType && displayType != kHeartRateDisplayType))
        return std::nullopt;

    ltjson::Json::array fields;
    for (size_t i = 0; i < records.size(); ++i) {
        // A chart's places are shifted by one, so none of its fields is called "Top". Of three
        // records the first becomes "Center", the second "Bottom", and the third gets place 3,
        // which has no name, and is skipped.
        const char* id = fieldId(panelId == 257 ? i + 1 : i, records.size());
        if (!id) continue;
        // Hides the parameter of the same name: from here on `record` is the collected field, not
        // the display's tree node.
        const FieldRecord& record = records[i];
        ltjson::Json::map field;
        field[kIDKey] = id;
        // A single shortcut is the same as a plain field, and its type wins over the field's own.
        // Two or more become a "Fields" list of choices, each described like a field of its own.
        if (record.shortcuts.size() <= 1) {
            const uint32_t type = record.shortcuts.empty() ? record.type : record.shortcuts[0];
            BXmlToCustomModes::convertField(static_cast<int>(type), rules, field);
        } else {
            ltjson::Json::array choices;
            for (const uint32_t type : record.shortcuts) {
                ltjson::Json::map choice;
                BXmlToCustomModes::convertField(static_cast<int>(type), rules, choice);
                choices.emplace_back(std::move(choice));
            }
            field[kFieldsKey] = std::move(choices);
        }
        fields.emplace_back(std::move(field));
    }
    return ltjson::Json(ltjson::Json::map{{"TemplateType", templateType(panelId)},
                                          {kFieldsKey, std::move(fields)}});
}

}  // namespace

std::vector<int> BXmlToCustomModes::convertBXmlCustomModes(const ptree& tree,
                                                           std::vector<ltjson::Json>& modes,
                                                           bool utf8) {
    // The position in this list is what sport-mode groups use to refer to a mode, so the ids must
    // stay in reading order.
    std::vector<int> ids;
    const auto exerciseModes = tree.get_child_optional("DEVICE_CUSTOM.EXERCISE_MODES");
    if (!exerciseModes) return ids;
    // Only the setting list of the chosen text form is read; one stored under the other name is
    // ignored.
    const std::string settingName =
        utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
    // Static, so that the reference taken in the loop stays valid for modes without rules.
    static const ptree kNoRules;

    for (const auto& modeNode : *exerciseModes) {
        if (modeNode.first != "EXERCISE_MODES_MODE") continue;
        const auto foundRules = modeNode.second.get_child_optional("EXERCISE_MODES_RULES");
        const ptree& rules = foundRules ? *foundRules : kNoRules;

        ltjson::Json::map mode;
        for (const auto& child : modeNode.second) {
            if (child.first == settingName) {
                int id = convertBXmlSetting(child.second, mode);
                // 0 stands for no stored id. The mode then gets its place in the list: after two
                // ids have been collected, the next such mode becomes 3, in both the JSON and the
                // returned list.
                if (id == 0) {
                    id = static_cast<int>(ids.size()) + 1;
                    mode[kModeIDKey] = static_cast<unsigned int>(id);
                }
                ids.push_back(id);
            } else if (child.first == "EXERCISE_MODES_TIMESTAMPS") {
                for (const auto& data : child.second) {
                    const std::string name = label(data.second);
                    if (name == "SETTING") mode[kSettingsTimestampKey] = value32(data.second);
                    if (name == "DISPLAYS") mode[kDisplaysTimestampKey] = value32(data.second);
                }
            } else if (child.first == "EXERCISE_MODES_DISPLAYS") {
                ltjson::Json::array displays;
                for (const auto& record : child.second) {
                    if (record.first != "EXERCISE_MODES_DISPLAY") continue;
                    if (auto display = convertDisplay(record.second, rules))
                        displays.push_back(std::move(*display));
                }
                mode[kDisplaysKey] = std::move(displays);
            }
        }
        // The mode is appended even when it had no setting list, in which case no id was added for
        // it.
        modes.emplace_back(std::move(mode));
    }
    return ids;
}

// Makes one pass over the named records. Limits, timer, intervals and triggers are gathered in
// locals and put into the mode at the end, so those keys exist even when none of their records do.
int BXmlToCustomModes::convertBXmlSetting(const ptree& settings, ltjson::Json::map& mode) {
    uint32_t id = 0;
    ltjson::Json::map limits;
    ltjson::Json::map timer;
    ltjson::Json::array intervals;
    ltjson::Json::array triggers;
    uint32_t intervalType = 0;

    for (const auto& child : settings) {
        const ptree& data = child.second;
        const std::string name = label(data);
        // Read at 16 bits for every record; the interval length is read again at 32 bits where it
        // is needed.
        const auto v = value(data, 16);
        if (name == "EXERCISENAME") {
            mode[kNameKey] = data.get<std::string>("VALUE", "Default");
        } else if (name == "ACTIVITYID") {
            mode[kActivityIDKey] = v.value_or(0);
        } else if (name == "ALTIBAROMODE") {
            mode["AltiBaroMode"] = v.value_or(2);
        } else if (name == "GPSPOWERMODE") {
            mode["GpsInterval"] = v.value_or(1);
        } else if (name == "RECORDINGINTERVAL") {
            mode["RecordingInterval"] = v.value_or(1);
        } else if (name == "AUTOSCROLLING") {
            mode["AutoScrolling"] = v.value_or(0);
        } else if (name == "NAVIGATION_SELECTION") {
            mode["NavigationSelection"] = v.value_or(0);
        } else if (name == "AUTOPAUSE") {
            mode["AutoPause"] = v.value_or(0) != 0;
        } else if (name == "BACKLIGHT_MODE" || name == "DISPLAY_INVERT") {
            // 255 is what the writer stores for a missing key.
            const char* key = name == "BACKLIGHT_MODE" ? "BacklightMode" : "DisplayInvert";
            mode[key] = v && *v != 255 ? ltjson::Json(*v) : ltjson::Json();
        } else if (name == "CMIDLOW") {
            // The two halves may come in either order, since each is merged into its own bits. A
            // low half of 0xFFFE and a high half of 0xFFFF give 0xFFFFFFFE, which comes back as
            // -2.
            id |= v.value_or(0);
        } else if (name == "CMIDHIGH") {
            id |= v.value_or(0) << 16;
        } else if (name == "USEHW") {
            convertUseHw(v.value_or(0), mode);
        } else if (name == "AUTOLAP") {
            // A distance of 0 or an unreadable one still yields a trigger, switched off and with a
            // limit of 1000. `*v` is reached only when a value was read.
            triggers.push_back(v.value_or(0) != 0 ? trigger(*v, 2) : trigger(1000, 0));
        } else if (name == "HRHIGH") {
            limits["High"] = v.value_or(255);
        } else if (name == "HRLOW") {
            limits["Low"] = v.value_or(255);
        } else if (name == "HRLIMITSUSE") {
            limits["Enabled"] = v.value_or(0) != 0;
        } else if (name == "INT_TIMER_FLAGS") {
            timer["Enabled"] = v.value_or(0) != 0;
        } else if (name == "INT_TIMER_COUNT") {
            timer["Repetitions"] = v.value_or(0);
        } else if (name == "INT_TIMER_1_TYPE") {
            // Remembered for the length record that follows, so a group's type has to come before
            // its length in the tree.
            intervalType = v.value_or(0);
        } else if (name == "INT_TIMER_1_LEN") {
            // Groups of length 0 are the unused ones.
            const uint32_t length = value32(data);
            if (length != 0)
                intervals.emplace_back(
                    ltjson::Json::map{{intervalType != 0 ? "Time" : "Distance", length}});
        }
    }

    mode["HeartRateLimits"] = std::move(limits);
    timer["Intervals"] = std::move(intervals);
    mode["IntervalTimer"] = std::move(timer);
    mode["Triggers"] = std::move(triggers);
    // The image keeps the id unsigned; it comes back with the sign it was written with.
    mode[kModeIDKey] = static_cast<int32_t>(id);
    return static_cast<int>(id);
}

// The three description keys are written for any type; they are null when the table has no row for
// it or the row's text is empty. App types get the app key as well.
void BXmlToCustomModes::convertField(int type, const ptree& rules, ltjson::Json::map& field) {
    // The descriptions do not depend on app slots, so one table serves every call.
    static const FieldMapping kDescriptions(5);
    const auto row = kDescriptions.lookup(type);
    field[kDescriptions.formatKey()] = row ? nullWhenEmpty(row->format) : ltjson::Json();
    field[kDescriptions.aggregateKey()] = row ? nullWhenEmpty(row->aggregate) : ltjson::Json();
    field[kDescriptions.windowKey()] = row ? nullWhenEmpty(row->window) : ltjson::Json();
    if (isAppFieldType(type)) convertRule(type, rules, field);
}

}  // namespace Vellum
