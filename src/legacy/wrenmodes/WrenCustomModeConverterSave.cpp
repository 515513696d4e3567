// Service to device: the custom modes, their rules and the sport modes of a service tree become
// the device tree, and the device tree the BXml image that the drivers write to the watch.
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/device/nspdevice/NspEndDevice.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/wrendisplays/DataRecord.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace Parley {
namespace Wren {

using boost::property_tree::ptree;

namespace {

constexpr std::uint16_t kActivitySwimming = 6;

// A container named after its one record, as the sport-mode layout has it.
void appendSportRecord(ptree& target, const char* name, const char* type,
                       const std::string& value) {
    ptree node;
    node.push_back(ptree::value_type("DATA", dataRecord(0, name, type, value)));
    target.add_child(name, node);
}

constexpr const char* kModesPath = "DEVICE_CUSTOM.EXERCISE_MODES";
constexpr const char* kModeKey = "EXERCISE_MODES_MODE";

std::size_t modeCount(const ptree& deviceTree) {
    const auto modes = deviceTree.get_child_optional("DEVICE_CUSTOM.EXERCISE_MODES");
    return modes ? modes->count("EXERCISE_MODES_MODE") : 0;
}

// The leaves of a settings tree by their dotted paths, each with its values in tree order.
using Leaves = std::map<std::string, std::vector<std::string>>;
// The leaves that a list of setting records reads as.
using Read = std::function<Leaves(const ptree&)>;

void collectLeaves(const ptree& node, const std::string& path, Leaves& leaves) {
    for (const auto& child : node) {
        const std::string at = path.empty() ? child.first : path + "." + child.first;
        if (child.second.empty())
            leaves[at].push_back(child.second.data());
        else
            collectLeaves(child.second, at, leaves);
    }
}

Leaves leavesOf(const ptree& node) {
    Leaves leaves;
    collectLeaves(node, "", leaves);
    return leaves;
}

const std::vector<std::string>& valuesAt(const Leaves& leaves, const std::string& path) {
    static const std::vector<std::string> none;
    const auto found = leaves.find(path);
    return found == leaves.end() ? none : found->second;
}

// The paths at which two readings differ.
std::set<std::string> differing(const Leaves& a, const Leaves& b) {
    std::set<std::string> paths;
    for (const auto& leaf : a)
        if (valuesAt(b, leaf.first) != leaf.second) paths.insert(leaf.first);
    for (const auto& leaf : b)
        if (valuesAt(a, leaf.first) != leaf.second) paths.insert(leaf.first);
    return paths;
}

ptree& recordAt(ptree& records, std::size_t place) {
    return std::next(records.begin(), static_cast<std::ptrdiff_t>(place))->second;
}

const ptree& recordAt(const ptree& records, std::size_t place) {
    return std::next(records.begin(), static_cast<std::ptrdiff_t>(place))->second;
}

std::string valueAt(const ptree& records, std::size_t place) {
    return std::next(records.begin(), static_cast<std::ptrdiff_t>(place))
        ->second.get<std::string>("VALUE", "");
}

// The records `now` that the writer made of a mode's settings `shown` take the values of the
// records `was` as the watch holds them wherever the settings show what those records read
// as: a record is kept when every value that it decides, next to the watch's other records or
// next to the writer's, is shown as read (or when it reads the same in the writer's records).
// So a value that the writer would write otherwise (heart-rate limits that it writes as 0, a
// sensor word to which it adds a bit) goes back as read while the settings show it unchanged.
// True when the records then read as the settings ask: each value as the writer's records
// read, or, where the settings show it as read, as read; false leaves `now` as it was.
bool keepRecordsShownAsRead(const ptree& was, ptree& now, const Leaves& shown, const Read& read) {
    const Leaves held = read(was);
    // Settings shown exactly as read decide nothing otherwise: every record is kept (the walk
    // below comes to the same, one reading per record later).
    if (shown == held) {
        for (std::size_t place = 0; place < now.size(); ++place)
            takeValue(recordAt(was, place), recordAt(now, place));
        return true;
    }
    const Leaves wanted = read(now);
    const auto shownAsRead = [&](const std::string& path) {
        return valuesAt(shown, path) == valuesAt(held, path);
    };
    std::vector<bool> keep;
    for (std::size_t place = 0; place < now.size(); ++place) {
        const std::string kept = valueAt(was, place);
        const std::string current = valueAt(now, place);
        if (kept == current) {
            keep.push_back(true);
            continue;
        }
        ptree writtenWithKept = now;
        recordAt(writtenWithKept, place).put("VALUE", kept);
        const Leaves asWritten = read(writtenWithKept);
        if (asWritten == wanted) {
            keep.push_back(true);
            continue;
        }
        ptree readWithCurrent = was;
        recordAt(readWithCurrent, place).put("VALUE", current);
        std::set<std::string> decided = differing(asWritten, wanted);
        const std::set<std::string> alsoDecided = differing(read(readWithCurrent), held);
        decided.insert(alsoDecided.begin(), alsoDecided.end());
        keep.push_back(std::all_of(decided.begin(), decided.end(), shownAsRead));
    }

    ptree merged = now;
    for (std::size_t place = 0; place < merged.size(); ++place)
        if (keep[place]) takeValue(recordAt(was, place), recordAt(merged, place));
    const Leaves result = read(merged);
    for (const Leaves* side : {&held, &wanted, &result})
        for (const auto& leaf : *side) {
            const auto& values = valuesAt(result, leaf.first);
            if (values != valuesAt(wanted, leaf.first) &&
                (!shownAsRead(leaf.first) || values != valuesAt(held, leaf.first)))
                return false;
        }
    now = std::move(merged);
    return true;
}

}  // namespace

bool WrenCustomModeConverter::convertTreeToDevice(const ptree& tree) {
    return buildDeviceTree(tree) && convertDeviceTreeToBinary();
}

bool WrenCustomModeConverter::convertTreeToDevice(const ptree& tree,
                                                  const std::vector<std::uint8_t>& asRead) {
    if (!buildDeviceTree(tree)) return false;
    keepSettingValuesAsRead(tree, asRead);
    return convertDeviceTreeToBinary();
}

void WrenCustomModeConverter::keepSettingValuesAsRead(const ptree& tree,
                                                      const std::vector<std::uint8_t>& asRead) {
    if (asRead.empty()) return;
    std::vector<std::uint8_t> image(asRead);
    image.resize(kCustomModeImageSize, 0);
    ptree previous;
    try {
        const BXmlConverter reader{mUtf8, mpDevice->getModel(), &BXmlTagMapping::shared(),
                                   &BXmlIdMapping::shared()};
        if (reader.convertBinaryToTree(image.data(), previous, kCustomModeImageSize) == 0) return;
    } catch (const std::out_of_range&) {
        return;
    } catch (const boost::property_tree::ptree_error&) {
        return;
    }
    const auto oldModes = previous.get_child_optional(kModesPath);
    const auto newModes = mDeviceTree.get_child_optional(kModesPath);
    if (!oldModes || !newModes) return;

    // The settings each mode was built from, in the order of the modes built: every custom_mode
    // of the service tree gives one.
    std::vector<boost::optional<const ptree&>> shownSettings;
    if (const auto modes = tree.get_child_optional("custom_modes"))
        for (const auto& mode : *modes)
            if (mode.first == "custom_mode")
                shownSettings.push_back(mode.second.get_child_optional("settings"));

    // Reading a mode's settings numbers the modes it has seen; that belongs to the load.
    const auto idsByIndex = mModeIdByIndex;
    const auto reading = [this](const ptree& records) {
        ptree mode;
        convertDeviceCustomModeSettingToTree(records, mode);
        return mode;
    };
    const Read leavesRead = [&reading](const ptree& records) {
        return leavesOf(reading(records).get_child("settings"));
    };
    const char* settingTag = mUtf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
    auto old = oldModes->begin();
    std::size_t built = 0;
    for (auto& mode : *newModes) {
        if (mode.first != kModeKey) continue;
        const std::size_t place = built++;
        while (old != oldModes->end() && old->first != kModeKey) ++old;
        if (old == oldModes->end()) break;
        const auto was = old->second.get_child_optional(settingTag);
        const auto now = mode.second.get_child_optional(settingTag);
        ++old;
        if (!was || !now || !sameDataRecords(*was, *now)) continue;
        const ptree wanted = reading(*now);
        const ptree held = reading(*was);
        const auto shown = place < shownSettings.size() ? shownSettings[place] : boost::none;
        const Leaves shownLeaves = shown ? leavesOf(*shown) : Leaves();
        // A mode renamed and shown otherwise as read is still the mode read in its place.
        const auto renamedOnly = [&] {
            if (!shown) return false;
            const Leaves heldLeaves = leavesOf(held.get_child("settings"));
            const Leaves wantedLeaves = leavesOf(wanted.get_child("settings"));
            for (const Leaves* side : {&heldLeaves, &wantedLeaves})
                for (const auto& leaf : *side)
                    if (leaf.first != "name" &&
                        valuesAt(shownLeaves, leaf.first) != valuesAt(heldLeaves, leaf.first))
                        return false;
            return true;
        };
        if (wanted.get<std::string>("settings.custommodeid", "") !=
                held.get<std::string>("settings.custommodeid", "") ||
            (wanted.get<std::string>("settings.name", "") !=
                 held.get<std::string>("settings.name", "") &&
             !renamedOnly()))
            continue;
        if (shown && keepRecordsShownAsRead(*was, *now, shownLeaves, leavesRead)) continue;
        // Settings that cannot be read as the records ask: a record of the watch is kept where
        // the writer's records read the same with it.
        keepValuesWhere(*was, *now,
                        [&](const ptree& records) { return reading(records) == wanted; });
    }
    mModeIdByIndex = idsByIndex;
}

bool WrenCustomModeConverter::buildDeviceTree(const ptree& tree) {
    mModeIndexById.clear();
    mDeviceTree.clear();
    mDeviceTree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", std::string("MT_EXERCISE"));

    // A tree that names no device is written as the device reads it back.
    if (tree.get_child_optional("device")) {
        const std::string model = tree.get<std::string>("device.model", "");
        const std::string version = tree.get<std::string>("device.version.software", "0.0.0");
        mUtf8 = TarnDevice::supportsUtf8Encoding(model, version);
    } else {
        mUtf8 = deviceUsesUtf8();
    }

    // A service tree that cannot be converted must not throw through the drivers: they write
    // nothing on false.
    const auto fail = [this](const char* cause) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[%s] %s failed: %s", mName.c_str(),
                     "convertTreeToDevice", cause);
        return false;
    };
    try {
        convertSubTreeCustomMode(tree.get_child("custom_modes"), mDeviceTree, boost::none);
        if (const auto sportModes = tree.get_child_optional("sport_modes"))
            convertSubTreeSportMode(*sportModes, mDeviceTree);
    } catch (const boost::property_tree::ptree_error& error) {
        return fail(error.what());
    } catch (const boost::bad_lexical_cast& error) {
        return fail(error.what());
    } catch (const std::out_of_range& error) {
        return fail(error.what());
    }
    return true;
}

bool WrenCustomModeConverter::convertSubTreeCustomMode(const ptree& source, ptree& target,
                                                       boost::optional<const ptree&> settings) {
    for (const auto& child : source) {
        ptree node;
        if (child.first == "custom_mode") {
            const auto modeSettings = child.second.get_child_optional("settings");
            convertSubTreeCustomMode(child.second, node, modeSettings);

            if (mpDevice->hasOption("custommodeconfig.ruleconfig")) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[%s] %s Adding custommodeconfig.ruleconfig", mName.c_str(),
                             "convertSubTreeCustomMode");
                for (const auto& rule : child.second.get_child("rulelist")) {
                    if (rule.first != "rule") continue;
                    // The way back writes `displayed`; a hidden rule must stay hidden.
                    boost::optional<bool> shown = rule.second.get_optional<bool>("shown");
                    if (!shown) shown = rule.second.get_optional<bool>("displayed");
                    ptree conf;
                    createCustomModeRuleConf(conf, rule.second.get<int>("index", -1),
                                             rule.second.get<bool>("logged", true),
                                             shown.value_or(true));
                    node.add_child("EXERCISE_MODES_RULES.EXERCISE_MODES_RULE", conf);
                }
            }

            // The mode's real position, so that a repeated id cannot shift the later ones; a
            // repeated id points at its last mode.
            mModeIndexById[child.second.get<std::uint32_t>("settings.custommodeid", 0)] =
                static_cast<std::uint16_t>(modeCount(target));
            target.add_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE", node);
        } else if (child.first == "settings") {
            convertSubTreeCustomModeSettings(child.second, node);
            target.add_child(mUtf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING",
                             node);
        } else if (child.first == "displays") {
            if (addDeveloperDebugDisplays) {
                ptree developer;
                createCustomModeDeveloperDisplay(developer);
                node.add_child("EXERCISE_MODES_DISPLAY", developer);
            }
            convertSubTreeCustomMode(child.second, node, settings);
            if (settings) {
                const auto activity = settings->get<std::uint16_t>("activityid", 0);
                const auto name = settings->get<std::string>("name", "");
                ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                             "[%s] %s mode %s is activity type %d", mName.c_str(),
                             "convertSubTreeCustomMode", name.c_str(), activity);
                if (activity == kActivitySwimming && !mpDevice->hasOption("legacy.no_swimming"))
                    addCustomModeFixedDisplaysForSwimming(node);
                else
                    addCustomModeFixedDisplays(node);
            } else {
                addCustomModeFixedDisplays(node);
            }
            target.add_child("EXERCISE_MODES_DISPLAYS", node);
        } else if (child.first == "display") {
            convertSubTreeCustomModeDisplaysDisplay(child.second, node);
            target.add_child("EXERCISE_MODES_DISPLAY", node);
        }
    }
    return true;
}

bool WrenCustomModeConverter::createCustomModeRuleConf(ptree& rule, int index, bool logged,
                                                       bool shown) {
    const bool used = index >= 0;
    const auto value = [used](unsigned number) { return std::to_string(used ? number : 0u); };
    rule.push_back(ptree::value_type(
        "DATA", dataRecord(0, "RULEIDX", "uint16", value(static_cast<std::uint16_t>(index)))));
    rule.push_back(
        ptree::value_type("DATA", dataRecord(1, "USERULE", "uint16", value(shown ? 1 : 0))));
    rule.push_back(
        ptree::value_type("DATA", dataRecord(2, "LOGRULE", "uint16", value(logged ? 1 : 0))));
    return true;
}

bool WrenCustomModeConverter::convertSubTreeSportMode(const ptree& source, ptree& target) {
    for (const auto& child : source) {
        if (child.first == "sport_mode") {
            ptree node;
            convertSubTreeSportMode(child.second, node);
            target.add_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE", node);
        } else if (child.first == "name") {
            if (mUtf8)
                appendSportRecord(target, "SPORT_MODE_SETTING_NAME_LEN64", "string64",
                                  child.second.data());
            else
                appendSportRecord(target, "SPORT_MODE_SETTING_NAME", "string24",
                                  child.second.data());
        } else if (child.first == "activityid") {
            appendSportRecord(target, "SPORT_MODE_ACTIVITY_ID", "uint16",
                              std::to_string(child.second.get_value<std::uint16_t>()));
        } else if (child.first == "exercise") {
            const auto id = child.second.get_value<std::uint32_t>();
            const auto found = mModeIndexById.find(id);
            if (found == mModeIndexById.end()) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "[%s] %s: CustomModeId %u not found", mName.c_str(),
                             "convertSubTreeSportMode", id);
                continue;
            }
            appendSportRecord(target, "SPORT_MODE_EXERCISE", "uint16",
                              std::to_string(found->second));
        }
    }
    return true;
}

}  // namespace Wren
}  // namespace Parley
