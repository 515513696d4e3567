/*
 * Turns JSON custom modes into property-tree nodes, going through the modes once in order. Each
 * mode gets a subtree of its own, filled with settings, then timestamps, then displays and app
 * rules, and the finished subtree is swapped into the shared tree. Two things carry over from mode
 * to mode: the list of ids that is returned and the running rule index. The app slots used by the
 * displays start afresh with each mode. The helpers at the top replace unusable JSON values with
 * defaults, so the conversion has no error path.
 */
#include "legacy/binaryarea/CustomModesToBXml.h"

#include <algorithm>
#include <cstdint>

#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/CustomModeDisplays.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/FieldMapping.h"
#include "legacy/binaryarea/KelvorAppWalk.h"
#include "legacy/binaryarea/SettingNode.h"

namespace Vellum {

using boost::property_tree::ptree;

namespace {

constexpr int kIntervalGroups = 3;
constexpr uint16_t kAutoPauseOn = 56;
constexpr int kAutoLapEnabled = 2;

// Only a JSON number replaces the fallback; a string or a missing key does not. The cast keeps the
// low 16 bits, so 70000 becomes 4464 and -1 becomes 65535.
uint16_t numberOr(const ltjson::Json& value, uint16_t fallback) {
    if (value.type() != ltjson::Json::NUMBER) return fallback;
    return static_cast<uint16_t>(value.int_value());
}

// Collects one bit per sensor key that is true: UseHRBelt with UseFootCUFF gives 0x0001 | 0x0100,
// and the closing step makes that 0x0103. Without a sensor the result stays 0.
uint16_t sensorFlags(const ltjson::Json& mode) {
    static const std::pair<const char*, uint16_t> kSensors[] = {
        {"UseHRBelt", 0x0001},      {"UseAccelerometer", 0x0004}, {"UsePowerCUFF", 0x0040},
        {"UseCadenceCUFF", 0x0080}, {"UseFootCUFF", 0x0100},      {"UseBikeCUFF", 0x0800},
        {"UseBikeCUFF2", 0x1000},   {"UseBikeCUFF3", 0x2000}};
    uint16_t flags = 0;
    // Only a bool counts: the number 1 is no sensor.
    for (const auto& sensor : kSensors)
        if (mode[sensor.first].bool_value()) flags |= sensor.second;
    // Any sensor at all sets the bit that tells the watch to use sensors.
    if (flags != 0) flags |= 0x0002;
    return flags;
}

bool startsAutoLap(const ltjson::Json& actions) {
    for (const ltjson::Json& action : actions.array_items())
        if (action["Type"].string_value() == "AutoLap") return true;
    return false;
}

// The lap distance of the first enabled auto-lap trigger; 0 when there is none.
uint16_t autoLapDistance(const ltjson::Json& triggers) {
    for (const ltjson::Json& trigger : triggers.array_items()) {
        // An actions value that is not an array holds no action.
        const bool qualifies =
            startsAutoLap(trigger["ActionsOnRise"]) || startsAutoLap(trigger["ActionsOnFall"]);
        // `Enabled` is compared with 2, so a trigger holding 1 is passed over and the search goes
        // on to the next one.
        if (qualifies && trigger["Enabled"].int_value() == kAutoLapEnabled)
            return static_cast<uint16_t>(trigger["LimitMetric"].int_value());
    }
    return 0;
}

// Writes three groups of six records whatever the JSON holds, which keeps the record count of a
// mode's settings fixed. Intervals past the third are ignored and absent ones become zeros. The
// groups share the same record names, so the names alone do not tell them apart.
void addIntervals(const ltjson::Json& intervals, SettingNode& node) {
    const auto& items = intervals.array_items();
    for (int i = 0; i < kIntervalGroups; ++i) {
        uint8_t type = 0;
        uint32_t length = 0;
        if (static_cast<size_t>(i) < items.size()) {
            // A non-zero time wins over a distance: Time 60 with Distance 400 gives type 1 and
            // length 60, while Time 0 with Distance 400 gives type 0 and length 400.
            const auto time = static_cast<uint32_t>(items[i]["Time"].uint_value());
            if (time != 0) {
                type = 1;
                length = time;
            } else {
                length = static_cast<uint32_t>(items[i]["Distance"].uint_value());
            }
        }
        node.add8("INT_TIMER_1_FLAGS", 0);
        node.add8("INT_TIMER_1_TYPE", type);
        node.add16("INT_TIMER_1_MAXLIMIT", 0);
        node.add16("INT_TIMER_1_MINLIMIT", 0);
        node.add16("INT_TIMER_1_PADDING", 0);
        node.add32("INT_TIMER_1_LEN", length);
    }
}

// Moves `child` to the end of `parent`'s children: mode subtrees are large, copies are not cheap.
ptree& appendChild(ptree& parent, const std::string& key, ptree& child) {
    // The empty node goes in first and the swap then exchanges the contents, so the caller's
    // `child` is empty afterwards.
    ptree& added = parent.push_back(ptree::value_type(key, ptree()))->second;
    added.swap(child);
    return added;
}

}  // namespace

std::vector<int> CustomModesToBXml::convertCustomModesToBXml(const std::string& model,
                                                             const std::vector<ltjson::Json>& modes,
                                                             ptree& tree, bool utf8) {
    std::vector<int> ids;
    int ruleBase = 0;
    // `utf8` only picks the name of the settings node; the string type of the mode's name comes
    // from the model in convertCustomModeSettings.
    const std::string settingName =
        utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
    // Leaves before the lookup below, so a conversion without modes does not create an empty
    // EXERCISE_MODES node.
    if (modes.empty()) return ids;
    // The first node of that name, made when missing.
    const auto found = tree.get_child_optional("DEVICE_CUSTOM.EXERCISE_MODES");
    ptree& exerciseModes = found ? *found : tree.add_child("DEVICE_CUSTOM.EXERCISE_MODES", ptree());
    for (const ltjson::Json& mode : modes) {
        ids.push_back(static_cast<int32_t>(mode[kModeIDKey].int_value()));

        ptree modeNode;
        ptree settings;
        convertCustomModeSettings(model, mode, settings);
        appendChild(modeNode, settingName, settings);

        const auto settingsTime = static_cast<uint32_t>(mode[kSettingsTimestampKey].uint_value());
        const auto displaysTime = static_cast<uint32_t>(mode[kDisplaysTimestampKey].uint_value());
        // One non-zero time is enough to write the node, and then both records go in, the other
        // one as 0.
        if (settingsTime != 0 || displaysTime != 0) {
            ptree timestamps;
            SettingNode node(timestamps);
            node.add32("SETTING", settingsTime);
            node.add32("DISPLAYS", displaysTime);
            appendChild(modeNode, "EXERCISE_MODES_TIMESTAMPS", timestamps);
        }

        if (mode[kDisplaysKey].type() == ltjson::Json::ARRAY) {
            ptree displays;
            {
                // A new mapping for each mode, because it remembers the apps it has met: with a
                // shared one, the apps of earlier modes would use up the slots of later ones.
                FieldMapping mapping(maxKelvorAppCount(model));
                CustomModeDisplays::build(model, mode, mapping, displays);
            }
            appendChild(modeNode, "EXERCISE_MODES_DISPLAYS", displays);
            // Moves `ruleBase` on by the number of distinct apps in this mode, so the rule indices
            // depend on the order in which the modes are converted.
            convertCustomModeApps(ruleBase, mode, modeNode);
        }

        appendChild(exerciseModes, "EXERCISE_MODES_MODE", modeNode);
    }
    return ids;
}

void CustomModesToBXml::convertCustomModeSettings(const std::string& model,
                                                  const ltjson::Json& mode, ptree& settings) {
    const bool extended = isExtendedModel(model);
    SettingNode node(settings);

    settings.add_child("DATA", node.doStringNode("EXERCISENAME", mode[kNameKey].string_value(),
                                                 isUtf8Model(model) ? "string64" : "string16"));
    node.add16("ACTIVITYID", static_cast<uint16_t>(mode[kActivityIDKey].uint_value()));
    if (extended) {
        // The id is split over two 16-bit records: 0x00012345 gives CMIDLOW 0x2345 and CMIDHIGH
        // 0x0001.
        const auto id = static_cast<uint32_t>(mode[kModeIDKey].int_value());
        node.add16("CMIDLOW", static_cast<uint16_t>(id));
        node.add16("CMIDHIGH", static_cast<uint16_t>(id >> 16));
    }
    node.add16("USEHW", sensorFlags(mode));
    node.add16("ALTIBAROMODE", numberOr(mode["AltiBaroMode"], 2));
    node.add16("GPSPOWERMODE", numberOr(mode["GpsInterval"], 1));
    node.add16("RECORDINGINTERVAL", numberOr(mode["RecordingInterval"], 1));
    node.add16("AUTOLAP", autoLapDistance(mode["Triggers"]));

    const ltjson::Json& limits = mode["HeartRateLimits"];
    // Extended models have a separate HRLIMITSUSE record, so they keep the limits even when these
    // are switched off. The others have no such record and get zeros instead. With High 180, Low
    // 120 and Enabled false, the former get 180, 120 and a 0 flag, the latter 0 and 0.
    const bool limitsUsed = extended || limits["Enabled"].bool_value();
    node.add16("HRHIGH", limitsUsed ? numberOr(limits["High"], 255) : 0);
    node.add16("HRLOW", limitsUsed ? numberOr(limits["Low"], 255) : 0);
    if (extended) node.add16("HRLIMITSUSE", limits["Enabled"].bool_value() ? 1 : 0);

    node.add16("AUTOSTART", 0);
    const ltjson::Json& autoPause = mode["AutoPause"];
    node.add16("AUTOPAUSE",
               autoPause.type() == ltjson::Json::BOOL && autoPause.bool_value() ? kAutoPauseOn : 0);
    if (extended)
        node.add16("AUTOSCROLLING", static_cast<uint16_t>(mode["AutoScrolling"].uint_value()));

    // Repetitions and intervals are written even when the timer is off; only the flag record
    // follows `Enabled`.
    const ltjson::Json& timer = mode["IntervalTimer"];
    node.add16("INT_TIMER_FLAGS", timer["Enabled"].bool_value() ? 1 : 0);
    node.add16("INT_TIMER_COUNT", static_cast<uint16_t>(timer["Repetitions"].uint_value()));
    addIntervals(timer["Intervals"], node);

    if (extended) {
        node.add16("BACKLIGHT_MODE", numberOr(mode["BacklightMode"], 255));
        node.add16("DISPLAY_INVERT", numberOr(mode["DisplayInvert"], 255));
        node.add16("NAVIGATION_SELECTION", numberOr(mode["NavigationSelection"], 0));
    }
}

// Drops duplicates by the same hash that FieldMapping::getDeviceType uses, so both treat the same
// apps as one.
void CustomModesToBXml::convertCustomModeApps(int& ruleBase, const ltjson::Json& mode,
                                              ptree& modeNode) {
    ptree rules;
    std::vector<uint64_t> hashes;
    forEachKelvorAppInMode(mode, [&](const ltjson::Json::map& app) {
        const uint64_t hash = AppsAreaConverter::calcAppHash(app);
        if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end()) return;
        ptree rule;
        SettingNode node(rule);
        // `hashes` holds the apps that already have a rule, so its size is the next offset: with
        // `ruleBase` 2 and apps A, B, A the rules get 2 and 3, and the next mode starts at 4. The
        // hash must therefore be pushed after this line.
        node.add16("RULEIDX", static_cast<uint16_t>(ruleBase + static_cast<int>(hashes.size())));
        node.add16("USERULE", 1);
        node.add16("LOGRULE", 0);
        appendChild(rules, "EXERCISE_MODES_RULE", rule);
        hashes.push_back(hash);
    });
    if (!rules.empty()) appendChild(modeNode, "EXERCISE_MODES_RULES", rules);
    ruleBase += static_cast<int>(hashes.size());
}

}  // namespace Vellum
