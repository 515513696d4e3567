#include "legacy/binaryarea/ModeValuesAsRead.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/Json.h"
#include "legacy/binaryarea/BXmlToCustomModes.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/DataValue.h"
#include "legacy/binaryarea/KelvorAppWalk.h"
#include "legacy/wrendisplays/DataRecord.h"

namespace Vellum {

using boost::property_tree::ptree;

namespace {

constexpr const char* kModesPath = "DEVICE_CUSTOM.EXERCISE_MODES";
constexpr const char* kModeKey = "EXERCISE_MODES_MODE";
constexpr const char* kDisplaysKeyName = "EXERCISE_MODES_DISPLAYS";
constexpr const char* kRulesKeyName = "EXERCISE_MODES_RULES";

// Members in name order: readings compare by content, not by the order a map gave them.
ltjson::Json sorted(const ltjson::Json& value) {
    if (value.type() == ltjson::Json::ARRAY) {
        ltjson::Json::array items;
        for (const ltjson::Json& item : value.array_items()) items.push_back(sorted(item));
        return ltjson::Json(std::move(items));
    }
    if (value.type() != ltjson::Json::OBJECT) return value;
    ltjson::Json::object members;
    for (const auto& member : value.object_items())
        members.emplace_back(member.first, sorted(member.second));
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return ltjson::Json(std::move(members));
}

ltjson::Json readSettings(const ptree& settings) {
    ltjson::Json::map mode;
    BXmlToCustomModes::convertBXmlSetting(settings, mode);
    return sorted(ltjson::Json(std::move(mode)));
}

// The user displays as the reader gives them, app references included.
ltjson::Json readDisplays(const ptree& mode) {
    ptree alone;
    ptree& node = alone.add_child(std::string(kModesPath) + "." + kModeKey, ptree());
    for (const char* key : {kDisplaysKeyName, kRulesKeyName})
        if (const auto child = mode.get_child_optional(key)) node.add_child(key, *child);
    std::vector<ltjson::Json> modes;
    BXmlToCustomModes::convertBXmlCustomModes(alone, modes, false);
    return modes.empty() ? ltjson::Json() : sorted(modes.front()[kDisplaysKey]);
}

// The apps area indices that the displays (as readDisplays gives them) show.
std::set<uint32_t> shownApps(const ltjson::Json& displays) {
    std::set<uint32_t> shown;
    forEachKelvorAppInMode(
        ltjson::Json(ltjson::Json::object{{kDisplaysKey, displays}}),
        [&shown](const ltjson::Json::map& app) {
            const auto index = app.find(kIndexKey);
            if (index != app.end() && index->second.type() == ltjson::Json::NUMBER)
                shown.insert(static_cast<uint32_t>(index->second.int_value()));
        });
    return shown;
}

// Whether every rule of the mode indexes one of `shown`. A shown index is where the save
// writes the app that the display shows, which is the app the index named as read; a rule no
// display shows (logged only) may index an app the JSON does not carry, and the save writes
// the apps area anew from the JSON.
bool rulesIndexShownApps(const ptree& mode, const std::set<uint32_t>& shown) {
    const auto rules = mode.get_child_optional(kRulesKeyName);
    if (!rules) return true;
    for (const auto& rule : *rules) {
        if (rule.first != "EXERCISE_MODES_RULE") continue;
        std::optional<uint32_t> index;
        for (const auto& record : rule.second)
            if (record.first == "DATA" && record.second.get<std::string>("NAME", "") == "RULEIDX")
                index = readDataValue(record.second, 16);
        if (!index || shown.count(*index) == 0) return false;
    }
    return true;
}

// Each mode node of the tree by its custom mode id as the reader gives it: the stored id, or
// for a watch that stores none its place among the setting lists, from 1.
std::map<int, ptree*> modesById(ptree& modes, const std::string& settingName) {
    std::map<int, ptree*> found;
    int count = 0;
    for (auto& mode : modes) {
        if (mode.first != kModeKey) continue;
        const auto settings = mode.second.get_child_optional(settingName);
        if (!settings) continue;
        ltjson::Json::map ignored;
        int id = BXmlToCustomModes::convertBXmlSetting(*settings, ignored);
        ++count;
        if (id == 0) id = count;
        found.emplace(id, &mode.second);
    }
    return found;
}

void keepSettings(const ptree& previous, ptree& built) {
    if (!Parley::Wren::sameDataRecords(previous, built)) return;
    const ltjson::Json wanted = readSettings(built);
    auto old = previous.begin();
    for (auto record = built.begin(); record != built.end(); ++record, ++old) {
        const std::string value = old->second.get<std::string>("VALUE", "");
        const std::string current = record->second.get<std::string>("VALUE", "");
        if (value == current) continue;
        record->second.put("VALUE", value);
        if (readSettings(built) != wanted) record->second.put("VALUE", current);
    }
}

// Replaces, adds or removes the child `key` of `mode` so that it is as in `previous`.
void takeChild(const ptree& previous, ptree& mode, const char* key) {
    const auto old = previous.get_child_optional(key);
    const auto at = mode.find(key);
    if (at != mode.not_found()) {
        if (old)
            mode.to_iterator(at)->second = *old;
        else
            mode.erase(mode.to_iterator(at));
    } else if (old) {
        mode.add_child(key, *old);
    }
}

}  // namespace

void keepModeValuesAsRead(const ptree& previous, ptree& tree, const std::vector<int>& ids,
                          bool utf8) {
    const auto oldModes = previous.get_child_optional(kModesPath);
    const auto newModes = tree.get_child_optional(kModesPath);
    if (!oldModes || !newModes) return;
    const std::string settingName =
        utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
    ptree oldCopy = *oldModes;
    const std::map<int, ptree*> old = modesById(oldCopy, settingName);
    std::size_t at = 0;
    for (auto& built : *newModes) {
        if (built.first != kModeKey) continue;
        if (at >= ids.size()) break;
        const auto match = old.find(ids[at++]);
        if (match == old.end() || !built.second.get_child_optional(settingName)) continue;
        const ptree& was = *match->second;
        ptree& mode = built.second;
        ptree& settings = mode.get_child(settingName);
        keepSettings(was.get_child(settingName), settings);
        // The fixed displays follow the sport: another sport's must not come back.
        const bool sameSport = readSettings(was.get_child(settingName))[kActivityIDKey] ==
                               readSettings(settings)[kActivityIDKey];
        if (!sameSport || !was.get_child_optional(kDisplaysKeyName) ||
            !mode.get_child_optional(kDisplaysKeyName))
            continue;
        const ltjson::Json displays = readDisplays(mode);
        if (readDisplays(was) != displays) continue;
        if (rulesIndexShownApps(was, shownApps(displays))) {
            takeChild(was, mode, kDisplaysKeyName);
            takeChild(was, mode, kRulesKeyName);
            continue;
        }
        // The rules are those the JSON gives; the displays as read go with them only where
        // they still show the same.
        ptree asBuilt = mode.get_child(kDisplaysKeyName);
        takeChild(was, mode, kDisplaysKeyName);
        if (readDisplays(mode) != displays) mode.get_child(kDisplaysKeyName).swap(asBuilt);
    }
}

}  // namespace Vellum
