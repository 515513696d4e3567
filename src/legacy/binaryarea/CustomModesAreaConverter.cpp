#include "legacy/binaryarea/CustomModesAreaConverter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BXmlToCustomModes.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/CustomModesToBXml.h"
#include "legacy/binaryarea/DataValue.h"
#include "legacy/binaryarea/KelvorAppWalk.h"
#include "legacy/binaryarea/ModeValuesAsRead.h"
#include "legacy/binaryarea/SettingNode.h"
#include "legacy/wrendisplays/DataRecord.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"

namespace Vellum {

using boost::property_tree::ptree;

namespace {

// Erased flash reads as this byte, and the image is filled with it.
constexpr unsigned char kErased = 0xFF;
constexpr const char* kSportModesPath = "DEVICE_CUSTOM.SPORT_MODES";

const Parley::Wren::BXmlTagMapping& tagMapping() { return Parley::Wren::BXmlTagMapping::shared(); }

const Parley::Wren::BXmlIdMapping& idMapping() { return Parley::Wren::BXmlIdMapping::shared(); }

const char* settingKey(bool utf8) {
    return utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
}

const char* groupNameKey(bool utf8) {
    return utf8 ? "SPORT_MODE_SETTING_NAME_LEN64" : "SPORT_MODE_SETTING_NAME";
}

// The DATA node of a group record; none when the record or its DATA node is missing.
boost::optional<const ptree&> recordData(const ptree& group, const std::string& key) {
    return group.get_child_optional(ptree::path_type(key + ".DATA"));
}

// `logged`: a member that names no mode is logged (not when a save compares a group as read).
ltjson::Json convertBXmlGroup(const ptree& group, const std::vector<int>& ids, bool utf8,
                              int position, bool logged = true) {
    ltjson::Json::map result;
    ltjson::Json::array members;
    for (const auto& child : group) {
        if (child.first != "SPORT_MODE_EXERCISE") continue;
        const auto data = child.second.get_child_optional("DATA");
        const uint32_t index = data ? readDataValue(*data, 16).value_or(0) : 0;
        if (index < ids.size()) {
            members.emplace_back(ids[index]);
        } else if (logged) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "CustomModesAreaConverter::convertBXmlGroups: CustomModeId %d not found",
                         static_cast<int>(index));
        }
    }
    result[kCustomModeIDsKey] = std::move(members);
    if (const auto data = recordData(group, "SPORT_MODE_TIMESTAMP"))
        result[kTimestampKey] = readDataValue(*data, 32).value_or(0);
    if (const auto data = recordData(group, groupNameKey(utf8)))
        result[kNameKey] = data->get<std::string>("VALUE", "");
    if (const auto data = recordData(group, "SPORT_MODE_ACTIVITY_ID"))
        result[kActivityIDKey] = readDataValue(*data, 16).value_or(0);
    // The image stores the id unsigned; it comes back with the sign it was written with.
    const auto data = recordData(group, "SPORT_MODE_GROUP_ID");
    const auto id = data ? readDataValue(*data, 32) : std::nullopt;
    result[kGroupIDKey] = id ? static_cast<int32_t>(*id) : position;
    return result;
}

// The stored places (from 0) of the modes a group names, in order.
std::vector<uint32_t> storedMembers(const ptree& group) {
    std::vector<uint32_t> members;
    for (const auto& child : group) {
        if (child.first != "SPORT_MODE_EXERCISE") continue;
        const auto data = child.second.get_child_optional("DATA");
        members.push_back(data ? readDataValue(*data, 16).value_or(0) : 0);
    }
    return members;
}

// For each group as read whose id is one group's alone, the places among the modes written of
// the modes it named (-1: a mode no longer written). Where two modes read as one id, the JSON
// cannot tell a group's member from the other; the group as read can.
using NamedAsRead = std::map<int64_t, std::vector<int>>;

NamedAsRead groupsNamedAsRead(const ptree& previous, const std::vector<int>& places, bool utf8) {
    NamedAsRead named;
    std::set<int64_t> repeated;
    const auto groups = previous.get_child_optional(kSportModesPath);
    if (!groups) return named;
    int position = 1;
    for (const auto& group : *groups) {
        const int64_t id = convertBXmlGroup(group.second, {}, utf8, position++, false)[kGroupIDKey]
                               .int_value();
        std::vector<int> members;
        for (const uint32_t index : storedMembers(group.second))
            members.push_back(index < places.size() ? places[index] : -1);
        if (!named.emplace(id, std::move(members)).second) repeated.insert(id);
    }
    for (const int64_t id : repeated) named.erase(id);
    return named;
}

// `named`: the places of the modes the group named as read, where the save knows them.
ptree convertGroupToBXml(const ltjson::Json& group, const std::vector<int>& ids, bool utf8,
                         const std::vector<int>* named = nullptr) {
    ptree node;
    const std::string nameKey = groupNameKey(utf8);
    node.add_child(ptree::path_type(nameKey + ".DATA"),
                   SettingNode::doNode(0, nameKey, utf8 ? "string64" : "string24",
                                       group[kNameKey].string_value()));
    node.add_child("SPORT_MODE_ACTIVITY_ID",
                   doDataNode<uint16_t>("SPORT_MODE_ACTIVITY_ID", "uint16",
                                        static_cast<uint16_t>(group[kActivityIDKey].uint_value())));
    const ltjson::Json& members = group[kCustomModeIDsKey];
    if (members.type() == ltjson::Json::ARRAY) {
        const ltjson::Json::array& items = members.array_items();
        if (named && named->size() != items.size()) named = nullptr;
        for (std::size_t at = 0; at < items.size(); ++at) {
            const int64_t id = items[at].int_value();
            auto found = std::find_if(ids.begin(), ids.end(),
                                      [id](int modeId) { return int64_t{modeId} == id; });
            // Of modes of one id, the one the group named as read, wherever it stands now.
            const int place = named ? (*named)[at] : -1;
            if (place >= 0 && static_cast<std::size_t>(place) < ids.size() &&
                int64_t{ids[static_cast<std::size_t>(place)]} == id)
                found = ids.begin() + place;
            if (found == ids.end()) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "CustomModesAreaConverter::convertGroupsToBXml: CustomModeId %ld "
                             "not found",
                             static_cast<long>(id));
                continue;
            }
            node.add_child("SPORT_MODE_EXERCISE",
                           doDataNode<uint16_t>("SPORT_MODE_EXERCISE", "uint16",
                                                static_cast<uint16_t>(found - ids.begin())));
        }
    }
    node.add_child("SPORT_MODE_GROUP_ID",
                   doDataNode<uint32_t>("SPORT_MODE_GROUP_ID", "uint32",
                                        static_cast<uint32_t>(group[kGroupIDKey].int_value())));
    const auto timestamp = static_cast<uint32_t>(group[kTimestampKey].uint_value());
    if (timestamp != 0)
        node.add_child("SPORT_MODE_TIMESTAMP",
                       doDataNode<uint32_t>("SPORT_MODE_TIMESTAMP", "uint32", timestamp));
    return node;
}

// A group of `tree` goes back as the watch stores the group at its place where that group, with
// the modes now written, reads as the JSON gives it: a stamp of 0 the writer leaves out, a
// member that names no mode. An empty container of groups goes back where the JSON gives none.
void keepGroupsAsRead(const ptree& previous, ptree& tree, const ltjson::Json::array& groups,
                      const std::vector<int>& ids, bool utf8,
                      const std::optional<std::vector<int>>& places) {
    // A group's stored members name modes by place: they go back only where each mode they
    // named is written at the place it was read at (a member that named no mode stays so).
    const auto inPlace = [&places](const ptree& group) {
        if (!places) return true;
        for (const uint32_t index : storedMembers(group))
            if (index < places->size() && (*places)[index] != static_cast<int>(index))
                return false;
        return true;
    };
    const auto oldGroups = previous.get_child_optional(kSportModesPath);
    const auto newGroups = tree.get_child_optional(kSportModesPath);
    // The writer leaves out the container of no groups; one the watch holds empty stays.
    if (oldGroups && oldGroups->empty() && !newGroups && groups.empty())
        tree.put_child(kSportModesPath, ptree());
    if (!oldGroups || !newGroups) return;
    auto old = oldGroups->begin();
    auto built = newGroups->begin();
    int position = 1;
    std::vector<bool> taken(groups.size(), false);
    for (const ltjson::Json& group : groups) {
        if (old == oldGroups->end() || built == newGroups->end()) break;
        if (inPlace(old->second) &&
            inNameOrder(convertBXmlGroup(old->second, ids, utf8, position, false)) ==
                inNameOrder(group)) {
            built->second = old->second;
            taken[static_cast<size_t>(position - 1)] = true;
        }
        ++old;
        ++built;
        ++position;
    }
    // A group changed otherwise keeps the bytes stored after its name's end: from the one group
    // as read of its id, where that group's name reads as the name written.
    std::map<int64_t, std::vector<const ptree*>> readById;
    position = 1;
    for (const auto& group : *oldGroups)
        readById[convertBXmlGroup(group.second, ids, utf8, position++, false)[kGroupIDKey]
                     .int_value()]
            .push_back(&group.second);
    const std::string nameKey = groupNameKey(utf8);
    built = newGroups->begin();
    for (std::size_t at = 0; at < groups.size() && built != newGroups->end(); ++at, ++built) {
        const auto name = built->second.get_child_optional(ptree::path_type(nameKey + ".DATA"));
        const auto found = readById.find(groups[at][kGroupIDKey].int_value());
        if (taken[at] || !name || found == readById.end() || found->second.size() != 1) continue;
        const auto was = recordData(*found->second.front(), nameKey);
        if (was && was->get<std::string>("VALUE", "") == name->get<std::string>("VALUE", ""))
            Parley::Wren::takeValue(*was, *name);
    }
}

// The setting records the writer makes for the model, whatever their values.
const ptree& settingsLayout(const std::string& model) {
    const auto of = [](const char* like) {
        ptree layout;
        CustomModesToBXml::convertCustomModeSettings(like, ltjson::Json(), layout);
        return layout;
    };
    static const ptree kUtf8 = of("Moa");
    static const ptree kExtended = of("Grebe");
    static const ptree kOther = of("Wren");
    return isUtf8Model(model) ? kUtf8 : isExtendedModel(model) ? kExtended : kOther;
}

// Whether the records as read lie in the containers the writer puts them in, each mode's
// settings in the layout it writes for the model. The reader takes a container under any tag it
// knows and settings of any known layout, and what the JSON road does not name there it could
// not give back.
bool inWritersShape(const std::string& model, const ptree& tree, bool utf8) {
    using Containers = std::map<std::string, std::set<std::string>>;
    const auto containers = [](bool utf8Model) -> Containers {
        return {
            {"", {"DEVICE_CUSTOM"}},
            {"DEVICE_CUSTOM", {"EXERCISE_MODES", "SPORT_MODES"}},
            {"EXERCISE_MODES", {"EXERCISE_MODES_TYPE", "EXERCISE_MODES_MODE"}},
            {"EXERCISE_MODES_TYPE", {}},
            {"EXERCISE_MODES_MODE",
             {settingKey(utf8Model), "EXERCISE_MODES_TIMESTAMPS", "EXERCISE_MODES_DISPLAYS",
              "EXERCISE_MODES_RULES"}},
            {"EXERCISE_MODES_DISPLAYS", {"EXERCISE_MODES_DISPLAY"}},
            {"EXERCISE_MODES_DISPLAY",
             {"EXERCISE_MODES_DISP_SETTING", "EXERCISE_MODES_DISP_FIELD"}},
            {"EXERCISE_MODES_DISP_FIELD",
             {"EXERCISE_MODES_DISP_FIELD_SETTING", "EXERCISE_MODES_DISP_FIELD_SHORTCUT"}},
            {"EXERCISE_MODES_RULES", {"EXERCISE_MODES_RULE"}},
            {"SPORT_MODES", {"SPORT_MODE"}},
            {"SPORT_MODE",
             {groupNameKey(utf8Model), "SPORT_MODE_ACTIVITY_ID", "SPORT_MODE_EXERCISE",
              "SPORT_MODE_GROUP_ID", "SPORT_MODE_TIMESTAMP"}},
        };
    };
    static const Containers kUtf8 = containers(true);
    static const Containers kOther = containers(false);
    const Containers& inside = utf8 ? kUtf8 : kOther;
    const std::string setting = settingKey(utf8);
    const ptree& layout = settingsLayout(model);
    const std::function<bool(const std::string&, const ptree&)> fits = [&](const std::string& key,
                                                                           const ptree& node) {
        const auto allowed = inside.find(key);
        for (const auto& child : node) {
            // Any other container holds records alone.
            if (allowed == inside.end()
                    ? child.first != "DATA"
                    : allowed->second.count(child.first) == 0 || !fits(child.first, child.second))
                return false;
        }
        if (key == "EXERCISE_MODES")
            return !node.empty() && node.front().first == "EXERCISE_MODES_TYPE";
        if (key == "EXERCISE_MODES_MODE")
            return !node.empty() && node.front().first == setting &&
                   Parley::Wren::sameDataRecords(node.front().second, layout);
        return true;
    };
    return fits("", tree);
}

// The area as read as records, and whether they give every byte of it back.
enum class AsRead { kUnread, kWhole, kNotWhole };

AsRead readBack(const std::string& model, const std::vector<unsigned char>& asRead,
                ptree& previous) {
    const bool utf8 = isUtf8Model(model);
    const Parley::Wren::BXmlConverter reader{utf8, model, &tagMapping(), &idMapping()};
    const auto length = static_cast<uint32_t>(
        std::min<size_t>(asRead.size(), std::numeric_limits<uint32_t>::max()));
    if (asRead.empty() || reader.convertBinaryToTree(asRead.data(), previous, length) == 0)
        return AsRead::kUnread;
    // The reader takes records by their model's layout, not by the lengths the image gives, and
    // stops at a zero in a text: what it skipped or cut would not go back.
    const Parley::Wren::BXmlConverter writer{utf8, "", &tagMapping(), &idMapping()};
    std::vector<unsigned char> again(asRead.size(), kErased);
    return writer.convertTreeToBinary(previous, again.data(), length) < length && again == asRead &&
                   inWritersShape(model, previous, utf8)
               ? AsRead::kWhole
               : AsRead::kNotWhole;
}

// The watch ends a name at its first zero byte: a name holding one would not read back as it
// was written, and the store would no longer go back whole.
bool nameHoldsZero(const ltjson::Json& json) {
    for (const std::string& list : {kCustomModesKey, kCustomModeGroupsKey})
        for (const ltjson::Json& item : json[list].array_items())
            if (item[kNameKey].string_value().find('\0') != std::string::npos) return true;
    return false;
}

void handleUniqueAppsInMode(const ltjson::Json::map& app, std::vector<uint64_t>& hashes,
                            std::vector<ltjson::Json>& apps) {
    const uint64_t hash = AppsAreaConverter::calcAppHash(app);
    if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end()) return;
    hashes.push_back(hash);
    apps.emplace_back(app);
}

void addAppToField(ltjson::Json::map& field, const std::vector<ltjson::Json>& apps,
                   const std::unordered_map<uint64_t, int>& places) {
    const ltjson::Json reference = field[kKelvorAppKey];
    const ltjson::Json& index = reference[kIndexKey];
    if (reference.type() == ltjson::Json::OBJECT && index.type() == ltjson::Json::NUMBER &&
        static_cast<uint64_t>(index.int_value()) < apps.size()) {
        ltjson::Json::map app = apps[static_cast<size_t>(index.int_value())].map_items();
        const auto place = places.find(AppsAreaConverter::calcAppHash(app));
        if (place != places.end()) app[kIndexKey] = place->second;
        field[kKelvorAppKey] = ltjson::Json(std::move(app));
    } else {
        field.erase(kKelvorAppKey);
    }
}

}  // namespace

void CustomModesAreaConverter::getHeaderPosition(unsigned int& offset, unsigned long& size) {
    offset = 0;
    size = 4;
}

void CustomModesAreaConverter::getDataPosition(const std::vector<unsigned char>& bytes,
                                               unsigned int& offset, unsigned long& size) {
    if (bytes.size() < 4 || isErased(bytes)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CustomModesAreaConverter::getDataPosition: invalid binary");
        offset = 0;
        size = 0;
        return;
    }
    offset = 4;
    size = bytes[2] | (static_cast<unsigned long>(bytes[3]) << 8);
}

ltjson::Json CustomModesAreaConverter::parse(const std::string& model,
                                             const std::vector<unsigned char>& image) {
    const bool utf8 = isUtf8Model(model);
    const Parley::Wren::BXmlConverter converter{utf8, model, &tagMapping(), &idMapping()};
    ptree tree;
    // The root container's length has 16 bits: no image is longer than this limit.
    const auto length =
        static_cast<uint32_t>(std::min<size_t>(image.size(), std::numeric_limits<uint32_t>::max()));
    if (converter.convertBinaryToTree(image.data(), tree, length) == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CustomModesAreaConverter::parseCustomModesBinary: Failed to convert binary");
        return ltjson::Json();
    }

    std::vector<ltjson::Json> modes;
    const std::vector<int> ids = BXmlToCustomModes::convertBXmlCustomModes(tree, modes, utf8);
    ltjson::Json::map result;
    result[kCustomModesKey] = std::move(modes);
    if (hasNoSportModeGroups(model)) return result;

    const auto sportModes = tree.get_child_optional(kSportModesPath);
    if (!sportModes) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CustomModesAreaConverter::parseCustomModesBinary: convertBXmlSportModes "
                     "failed");
        return ltjson::Json();
    }
    ltjson::Json::array groups;
    int position = 1;
    for (const auto& group : *sportModes)
        groups.push_back(convertBXmlGroup(group.second, ids, utf8, position++));
    result[kCustomModeGroupsKey] = std::move(groups);
    return result;
}

bool CustomModesAreaConverter::createBinary(const std::string& model, const ltjson::Json& json,
                                            unsigned long areaSize,
                                            std::vector<unsigned char>& image,
                                            std::vector<BinaryBlockInfo>& blocks) {
    return createBinary(model, json, areaSize, image, blocks, {});
}

bool CustomModesAreaConverter::createBinary(const std::string& model, const ltjson::Json& json,
                                            unsigned long areaSize,
                                            std::vector<unsigned char>& image,
                                            std::vector<BinaryBlockInfo>& blocks,
                                            const std::vector<unsigned char>& asRead) {
    if (areaSize == 0 || json.type() != ltjson::Json::OBJECT || nameHoldsZero(json)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CustomModesAreaConverter::createBinary: invalid input");
        return false;
    }

    ptree previous;
    const AsRead base = readBack(model, asRead, previous);
    if (base == AsRead::kNotWhole) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CustomModesAreaConverter::createBinary: the image as read does not go back "
                     "whole");
        return false;
    }

    const bool utf8 = isUtf8Model(model);
    ptree tree;
    tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    const std::vector<int> ids = CustomModesToBXml::convertCustomModesToBXml(
        model, json[kCustomModesKey].array_items(), tree, utf8);
    std::optional<std::vector<int>> places;
    NamedAsRead named;
    if (base == AsRead::kWhole && !hasNoSportModeGroups(model)) {
        places = writtenPlacesOfModesAsRead(previous, json[kCustomModesKey].array_items(), ids,
                                            utf8);
        if (places) named = groupsNamedAsRead(previous, *places, utf8);
    }
    if (!hasNoSportModeGroups(model)) {
        for (const ltjson::Json& group : json[kCustomModeGroupsKey].array_items()) {
            const auto asRead = named.find(group[kGroupIDKey].int_value());
            tree.add_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE",
                           convertGroupToBXml(group, ids, utf8,
                                              asRead == named.end() ? nullptr : &asRead->second));
        }
    }
    if (base == AsRead::kWhole) {
        if (!keepModeValuesAsRead(previous, tree, json[kCustomModesKey].array_items(), ids,
                                  utf8)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "CustomModesAreaConverter::createBinary: a display of the image as read "
                         "that the writer cannot make would be lost");
            return false;
        }
        if (!hasNoSportModeGroups(model))
            keepGroupsAsRead(previous, tree, json[kCustomModeGroupsKey].array_items(), ids, utf8,
                             places);
    }

    const Parley::Wren::BXmlConverter converter{utf8, "", &tagMapping(), &idMapping()};
    std::vector<unsigned char> built(areaSize, kErased);
    const auto capacity = static_cast<uint32_t>(
        std::min<unsigned long>(areaSize, std::numeric_limits<uint32_t>::max()));
    const uint32_t written = converter.convertTreeToBinary(tree, built.data(), capacity);
    // The writer answers a tree that does not fit with the whole capacity; a cut image would
    // reach the watch, so an image filling the area exactly is refused as well.
    if (written >= capacity) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "CustomModesAreaConverter::createBinary: binary does not fit the area");
        return false;
    }
    image = std::move(built);
    blocks.emplace_back(0, written);
    return true;
}

ltjson::Json CustomModesAreaConverter::withPlacesAsRead(const ltjson::Json& json) {
    if (json.type() != ltjson::Json::OBJECT || json[kCustomModesKey].type() != ltjson::Json::ARRAY)
        return json;
    ltjson::Json::array modes = json[kCustomModesKey].array_items();
    int place = 0;
    for (ltjson::Json& mode : modes) {
        ++place;
        if (mode.type() != ltjson::Json::OBJECT) continue;
        ltjson::Json::object members = mode.object_items();
        const auto held = std::find_if(members.begin(), members.end(), [](const auto& member) {
            return member.first == kPlaceAsReadKey;
        });
        if (held != members.end())
            held->second = place;
        else
            members.emplace_back(kPlaceAsReadKey, place);
        mode = ltjson::Json(std::move(members));
    }
    ltjson::Json::object document = json.object_items();
    for (auto& member : document)
        if (member.first == kCustomModesKey) member.second = ltjson::Json(std::move(modes));
    return ltjson::Json(std::move(document));
}

bool CustomModesAreaConverter::isErased(const std::vector<unsigned char>& bytes) {
    return bytes.size() >= 4 && std::all_of(bytes.begin(), bytes.begin() + 4,
                                            [](unsigned char byte) { return byte == kErased; });
}

bool CustomModesAreaConverter::keepsWhole(const std::string& model,
                                          const std::vector<unsigned char>& asRead) {
    ptree previous;
    return readBack(model, asRead, previous) == AsRead::kWhole;
}

bool CustomModesAreaConverter::containsApps(const ltjson::Json& json) {
    const ltjson::Json& modes = json[kCustomModesKey];
    if (modes.type() != ltjson::Json::ARRAY) return false;
    bool found = false;
    for (const ltjson::Json& mode : modes.array_items())
        forEachKelvorAppInMode(mode, [&found](const ltjson::Json::map&) { found = true; });
    return found;
}

std::vector<ltjson::Json> CustomModesAreaConverter::getAppsFromCustomModes(
    const ltjson::Json& json) {
    std::vector<ltjson::Json> apps;
    const ltjson::Json& modes = json[kCustomModesKey];
    if (json.type() != ltjson::Json::OBJECT || modes.type() != ltjson::Json::ARRAY) return apps;
    for (const ltjson::Json& mode : modes.array_items()) {
        std::vector<uint64_t> hashes;
        forEachKelvorAppInMode(
            mode, [&](const ltjson::Json::map& app) { handleUniqueAppsInMode(app, hashes, apps); });
    }
    return apps;
}

ltjson::Json CustomModesAreaConverter::addAppsToCustomModes(const ltjson::Json& json,
                                                            const std::vector<ltjson::Json>& apps) {
    return withApps(json, apps, false);
}

ltjson::Json CustomModesAreaConverter::addAppsToReferences(const ltjson::Json& json,
                                                           const std::vector<ltjson::Json>& apps) {
    return withApps(json, apps, true);
}

bool CustomModesAreaConverter::carriesCode(const ltjson::Json::map& app) {
    const auto binary = app.find(kBinaryKey);
    return binary != app.end() && binary->second.type() == ltjson::Json::ARRAY;
}

ltjson::Json CustomModesAreaConverter::withApps(const ltjson::Json& json,
                                                const std::vector<ltjson::Json>& apps,
                                                bool referencesOnly) {
    // An app that carries its code is the one to write, not the one the watch held.
    const auto replaced = [referencesOnly](const ltjson::Json& app) {
        return app.type() == ltjson::Json::OBJECT &&
               !(referencesOnly && carriesCode(app.map_items()));
    };
    // Each app's place among the distinct apps; the watch may hold tens of thousands.
    std::unordered_map<uint64_t, int> places;
    for (const ltjson::Json& app : apps)
        places.emplace(AppsAreaConverter::calcAppHash(app.map_items()),
                       static_cast<int>(places.size()));

    ltjson::Json::array modes;
    for (const ltjson::Json& modeJson : json[kCustomModesKey].array_items()) {
        ltjson::Json::map mode = modeJson.map_items();
        ltjson::Json::array displays;
        for (const ltjson::Json& displayJson : modeJson[kDisplaysKey].array_items()) {
            ltjson::Json::map display = displayJson.map_items();
            ltjson::Json::array fields;
            for (const ltjson::Json& fieldJson : displayJson[kFieldsKey].array_items()) {
                ltjson::Json::map field = fieldJson.map_items();
                if (fieldJson[kKelvorAppKey].type() == ltjson::Json::OBJECT) {
                    if (replaced(fieldJson[kKelvorAppKey])) addAppToField(field, apps, places);
                } else if (fieldJson[kFieldsKey].type() == ltjson::Json::ARRAY) {
                    ltjson::Json::array subFields;
                    for (const ltjson::Json& subFieldJson : fieldJson[kFieldsKey].array_items()) {
                        if (!replaced(subFieldJson[kKelvorAppKey])) {
                            subFields.push_back(subFieldJson);
                            continue;
                        }
                        ltjson::Json::map subField = subFieldJson.map_items();
                        addAppToField(subField, apps, places);
                        subFields.emplace_back(std::move(subField));
                    }
                    field[kFieldsKey] = std::move(subFields);
                }
                fields.emplace_back(std::move(field));
            }
            display[kFieldsKey] = std::move(fields);
            displays.emplace_back(std::move(display));
        }
        mode[kDisplaysKey] = std::move(displays);
        modes.emplace_back(std::move(mode));
    }
    ltjson::Json::map result = json.map_items();
    result[kCustomModesKey] = std::move(modes);
    return ltjson::Json(std::move(result));
}

}  // namespace Vellum
