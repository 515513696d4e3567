#include "legacy/binaryarea/ModeValuesAsRead.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/common/Json.h"
#include "legacy/binaryarea/BXmlToCustomModes.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/DataValue.h"
#include "legacy/binaryarea/KelvorAppWalk.h"
#include "legacy/wrendisplays/DataRecord.h"

namespace Vellum {

using boost::property_tree::ptree;

namespace {

constexpr const char* kModesPath = "DEVICE_CUSTOM.EXERCISE_MODES";
constexpr const char* kModeKey = "EXERCISE_MODES_MODE";
constexpr const char* kTypeKey = "EXERCISE_MODES_TYPE";
constexpr const char* kDisplaysKeyName = "EXERCISE_MODES_DISPLAYS";
constexpr const char* kRulesKeyName = "EXERCISE_MODES_RULES";
constexpr const char* kTimestampsKeyName = "EXERCISE_MODES_TIMESTAMPS";

// A setting list as the reader gives it; a list without a stored id takes `place`, as the
// reader gives a mode its place among the lists.
ltjson::Json readSettings(const ptree& settings, int place = 0) {
    ltjson::Json::map mode;
    if (BXmlToCustomModes::convertBXmlSetting(settings, mode) == 0 && place != 0)
        mode[kModeIDKey] = place;
    return inNameOrder(ltjson::Json(std::move(mode)));
}

// What the reader makes of the children `keys` of a mode alone.
ltjson::Json readMode(const ptree& mode, std::initializer_list<const char*> keys) {
    ptree alone;
    ptree& node = alone.add_child(std::string(kModesPath) + "." + kModeKey, ptree());
    for (const char* key : keys)
        if (const auto child = mode.get_child_optional(key)) node.add_child(key, *child);
    std::vector<ltjson::Json> modes;
    BXmlToCustomModes::convertBXmlCustomModes(alone, modes, false);
    return modes.empty() ? ltjson::Json() : inNameOrder(modes.front());
}

// The user displays as the reader gives them, app references included.
ltjson::Json readDisplays(const ptree& mode) {
    return readMode(mode, {kDisplaysKeyName, kRulesKeyName})[kDisplaysKey];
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

const char* settingListName(bool utf8) {
    return utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING";
}

// A mode node of the tree with a setting list and its custom mode id as the reader gives it:
// the stored id, or where none is stored its place among the setting lists, from 1.
struct ModeAsRead {
    int id;
    const ptree* node;
};

std::vector<ModeAsRead> modesAsRead(const ptree& modes, const std::string& settingName) {
    std::vector<ModeAsRead> found;
    for (auto& mode : modes) {
        if (mode.first != kModeKey) continue;
        const auto settings = mode.second.get_child_optional(settingName);
        if (!settings) continue;
        ltjson::Json::map ignored;
        int id = BXmlToCustomModes::convertBXmlSetting(*settings, ignored);
        if (id == 0) id = static_cast<int>(found.size()) + 1;
        found.push_back({id, &mode.second});
    }
    return found;
}

// The place among the modes as read that a mode written carries (from 1), or 0.
std::size_t placeAsRead(const ltjson::Json& mode) {
    const ltjson::Json& place = mode[CustomModesAreaConverter::kPlaceAsReadKey];
    if (place.type() != ltjson::Json::NUMBER || place.number_value() < 1 ||
        place.number_value() != static_cast<double>(place.int_value()))
        return 0;
    return static_cast<std::size_t>(place.int_value());
}

// The mode as read that each mode written (`ids` and `written` in order) was read as, or none.
// A mode that carries its place as read is the mode read there, where that mode reads as its
// id: its place goes with it when other modes are removed, added or moved. One that carries
// none in a document whose other modes do is new. Otherwise, or where the place does not name
// the mode (the store changed since it was read), the mode of its id, where the id is one
// mode's alone both as read and written; where the document carries no places at all, where
// two modes read as one id (a stored id 0 reads as the mode's place, which another mode may
// store) or the JSON gives one id twice, the mode at the same place, read as that id. No mode
// as read goes to two modes written, so a mode never takes the values of another.
std::vector<const ModeAsRead*> modesReadAs(const std::vector<ModeAsRead>& read,
                                           const std::vector<int>& ids,
                                           const std::vector<ltjson::Json>& written) {
    const std::size_t count = std::min(ids.size(), written.size());
    std::vector<const ModeAsRead*> matched(count, nullptr);
    std::vector<bool> taken(read.size(), false);
    std::map<int, std::size_t> readCount;
    std::map<int, std::size_t> writtenCount;
    for (const ModeAsRead& mode : read) ++readCount[mode.id];
    for (std::size_t at = 0; at < count; ++at) ++writtenCount[ids[at]];
    bool placed = false;
    for (std::size_t at = 0; at < count; ++at) placed = placed || placeAsRead(written[at]) != 0;
    const auto take = [&](std::size_t at, std::size_t index) {
        if (taken[index]) return;
        taken[index] = true;
        matched[at] = &read[index];
    };
    std::map<int, std::size_t> onlyOfId;
    for (std::size_t index = 0; index < read.size(); ++index) onlyOfId[read[index].id] = index;
    for (std::size_t at = 0; at < count; ++at) {
        const int id = ids[at];
        const std::size_t place = placeAsRead(written[at]);
        if (place != 0 && place <= read.size() && read[place - 1].id == id) {
            take(at, place - 1);
            continue;
        }
        if (placed && place == 0) continue;
        if (readCount[id] == 1 && writtenCount[id] == 1) {
            take(at, onlyOfId[id]);
            continue;
        }
        if (!placed && at < read.size() && read[at].id == id) take(at, at);
    }
    return matched;
}

using Path = std::vector<std::string>;

// The members of a mode's JSON that the reader makes of each setting record (two records may
// feed one member); a record not listed is not read at all.
const std::map<std::string, std::vector<Path>>& membersReadFrom() {
    static const std::map<std::string, std::vector<Path>> kTable = [] {
        std::map<std::string, std::vector<Path>> table = {
            {"EXERCISENAME", {{kNameKey}}},
            {"ACTIVITYID", {{kActivityIDKey}}},
            {"ALTIBAROMODE", {{"AltiBaroMode"}}},
            {"GPSPOWERMODE", {{"GpsInterval"}}},
            {"RECORDINGINTERVAL", {{"RecordingInterval"}}},
            {"AUTOSCROLLING", {{"AutoScrolling"}}},
            {"NAVIGATION_SELECTION", {{"NavigationSelection"}}},
            {"AUTOPAUSE", {{"AutoPause"}}},
            {"BACKLIGHT_MODE", {{"BacklightMode"}}},
            {"DISPLAY_INVERT", {{"DisplayInvert"}}},
            {"CMIDLOW", {{kModeIDKey}}},
            {"CMIDHIGH", {{kModeIDKey}}},
            {"AUTOLAP", {{"Triggers"}}},
            {"HRHIGH", {{"HeartRateLimits", "High"}}},
            {"HRLOW", {{"HeartRateLimits", "Low"}}},
            {"HRLIMITSUSE", {{"HeartRateLimits", "Enabled"}}},
            {"INT_TIMER_FLAGS", {{"IntervalTimer", "Enabled"}}},
            {"INT_TIMER_COUNT", {{"IntervalTimer", "Repetitions"}}},
            {"INT_TIMER_1_TYPE", {{"IntervalTimer", "Intervals"}}},
            {"INT_TIMER_1_LEN", {{"IntervalTimer", "Intervals"}}},
        };
        std::vector<Path>& sensors = table["USEHW"];
        for (const char* key :
             {"UseHRBelt", "UseAccelerometer", "UsePowerCUFF", "UseCadenceCUFF", "UseFootCUFF",
              "UseBikeCUFF", "UseBikeCUFF2", "UseBikeCUFF3", "UseCUFFs"})
            sensors.push_back({key});
        return table;
    }();
    return kTable;
}

const ltjson::Json& memberAt(const ltjson::Json& mode, const Path& path) {
    const ltjson::Json* node = &mode;
    for (const std::string& key : path) node = &(*node)[key];
    return *node;
}

// Whether two readings of one member say the same. A flag the reader leaves out is off, as
// the writer takes a missing flag.
bool same(const ltjson::Json& a, const ltjson::Json& b) {
    const auto off = [](const ltjson::Json& value) {
        return value.type() == ltjson::Json::NUL ||
               (value.type() == ltjson::Json::BOOL && !value.bool_value());
    };
    return inNameOrder(a) == inNameOrder(b) || (off(a) && off(b));
}

// Whether the JSON being written shows the member as the watch's value reads.
bool shownAsRead(const ltjson::Json& written, const ltjson::Json& asRead, const Path& path) {
    return same(memberAt(written, path), memberAt(asRead, path));
}

// Whether a setting list reads, member by member, either as the writer's output from the JSON
// or, where the JSON shows the member as read, as the watch's value read.
bool readsAsWritten(const ptree& settings, int place, const ltjson::Json& asBuilt,
                    const ltjson::Json& asRead, const ltjson::Json& written) {
    const ltjson::Json reading = readSettings(settings, place);
    for (const auto& record : membersReadFrom())
        for (const Path& path : record.second) {
            const ltjson::Json& member = memberAt(reading, path);
            if (same(member, memberAt(asBuilt, path))) continue;
            if (!same(member, memberAt(asRead, path)) || !shownAsRead(written, asRead, path))
                return false;
        }
    return true;
}

// Each record of `built` takes the watch's value where the JSON of the mode (`written`) shows
// every member read from it as it was read, whatever the writer made of that JSON: a limit
// the writer leaves 0 on a model without the switch, sensor bits it would add. The rest stays
// as built. `readId` is the mode's id as read, `place` its place now among the modes, from 1: a
// list without a stored id keeps none only where the mode keeps its place.
void keepSettings(const ptree& previous, int readId, ptree& built, int place,
                  const ltjson::Json& written) {
    if (!Parley::Wren::sameDataRecords(previous, built)) return;
    const ltjson::Json asRead = readSettings(previous, readId);
    const ltjson::Json asBuilt = readSettings(built, place);
    ptree merged = built;
    auto old = previous.begin();
    for (auto record = merged.begin(); record != merged.end(); ++record, ++old) {
        const auto members = membersReadFrom().find(old->second.get<std::string>("NAME", ""));
        const bool shown =
            members == membersReadFrom().end() ||
            std::all_of(members->second.begin(), members->second.end(),
                        [&](const Path& path) { return shownAsRead(written, asRead, path); });
        if (shown) Parley::Wren::takeValue(old->second, record->second);
    }
    if (readsAsWritten(merged, place, asBuilt, asRead, written)) {
        built.swap(merged);
        return;
    }
    // Values that read only together: each record as read where the list still reads so.
    Parley::Wren::keepValuesWhere(previous, built, [&](const ptree& records) {
        return readsAsWritten(records, place, asBuilt, asRead, written);
    });
}

// Replaces, adds or removes the child `key` of `mode` so that it is as in `previous`; one added
// goes where `previous` holds it among the children both have.
void takeChild(const ptree& previous, ptree& mode, const char* key) {
    const auto old = previous.get_child_optional(key);
    const auto at = mode.find(key);
    if (at != mode.not_found()) {
        if (old)
            mode.to_iterator(at)->second = *old;
        else
            mode.erase(mode.to_iterator(at));
        return;
    }
    if (!old) return;
    std::set<std::string> later;
    bool past = false;
    for (const auto& child : previous) {
        if (past) later.insert(child.first);
        if (child.first == key) past = true;
    }
    auto before = mode.begin();
    while (before != mode.end() && later.count(before->first) == 0) ++before;
    mode.insert(before, ptree::value_type(key, *old));
}

std::size_t displaysWithFields(const ltjson::Json& displays) {
    std::size_t count = 0;
    for (const ltjson::Json& display : displays.array_items())
        if (!display[kFieldsKey].array_items().empty()) ++count;
    return count;
}

// A display as displays given and read are matched: a field that shows an app counts as
// showing one, whichever (a save that writes the apps area numbers them anew).
ltjson::Json shapeOf(const ltjson::Json& display) {
    const auto plain = [](const ltjson::Json& field) {
        ltjson::Json::map shaped = field.map_items();
        const auto app = shaped.find(kKelvorAppKey);
        if (app != shaped.end()) app->second = true;
        return shaped;
    };
    ltjson::Json::array fields;
    for (const ltjson::Json& field : display[kFieldsKey].array_items()) {
        ltjson::Json::map shaped = plain(field);
        const auto choices = shaped.find(kFieldsKey);
        if (choices != shaped.end()) {
            ltjson::Json::array plainChoices;
            for (const ltjson::Json& choice : choices->second.array_items())
                plainChoices.emplace_back(plain(choice));
            choices->second = std::move(plainChoices);
        }
        fields.emplace_back(std::move(shaped));
    }
    ltjson::Json::map shaped = display.map_items();
    shaped[kFieldsKey] = std::move(fields);
    return inNameOrder(ltjson::Json(std::move(shaped)));
}

// Whether the displays built for a mode (`built`, as read back) leave out one of the mode as
// read (`asRead`) that the JSON still gives: a display of a template the writer has no layout
// for, or fields of a display past those its template holds (a watch may store more). Displays
// and fields the JSON gives beyond those read may be the client's own, which the writer leaves
// out as before.
bool dropsDisplayAsRead(const ltjson::Json& json, const ltjson::Json& asRead,
                        const ltjson::Json& built) {
    const ltjson::Json::array& given = json[kDisplaysKey].array_items();
    const ltjson::Json::array& made = built.array_items();
    const std::size_t read = displaysWithFields(asRead);
    if (made.size() < std::min(displaysWithFields(json[kDisplaysKey]), read)) return true;
    const auto fields = [](const ltjson::Json& display) {
        return display[kFieldsKey].array_items().size();
    };
    // A display given at the place of one read, on the template it was read on, is that
    // display with its fields edited; one whose template the client changed is the client's
    // own, built as the writer builds that template (its first fields).
    const ltjson::Json::array& held = asRead.array_items();
    const std::size_t shared = std::min({made.size(), given.size(), held.size()});
    for (std::size_t at = 0; at < shared; ++at)
        if (given[at][kTemplateTypeKey] == held[at][kTemplateTypeKey] &&
            fields(made[at]) < std::min(fields(given[at]), fields(held[at])))
            return true;
    // Wherever the client's edits put it, a display the JSON gives as read is built with every
    // field it gives. The writer builds the displays it can make in the JSON's order and leaves
    // out the others (no fields, a template it has no layout for), so a display built is the
    // next one given of its template.
    std::set<ltjson::Json> readOnes;
    for (const ltjson::Json& display : asRead.array_items()) readOnes.insert(shapeOf(display));
    std::size_t next = 0;
    for (const ltjson::Json& display : given) {
        const bool isNext = next < made.size() && !display[kFieldsKey].array_items().empty() &&
                            display[kTemplateTypeKey] == made[next][kTemplateTypeKey];
        const ltjson::Json* builtAs = isNext ? &made[next++] : nullptr;
        if (readOnes.count(shapeOf(display)) != 0 &&
            (builtAs == nullptr || fields(*builtAs) < fields(display)))
            return true;
    }
    return false;
}

}  // namespace

bool keepModeValuesAsRead(const ptree& previous, ptree& tree,
                          const std::vector<ltjson::Json>& written, const std::vector<int>& ids,
                          bool utf8) {
    const auto oldModes = previous.get_child_optional(kModesPath);
    const auto newModes = tree.get_child_optional(kModesPath);
    if (!oldModes || !newModes) return true;
    const std::string settingName = settingListName(utf8);
    // The JSON does not carry the list's type.
    const auto oldType = oldModes->get_child_optional(kTypeKey);
    const auto newType = newModes->get_child_optional(kTypeKey);
    if (oldType && newType) newType->data() = oldType->data();
    const std::vector<ModeAsRead> old = modesAsRead(*oldModes, settingName);
    // The apps area is written anew from the apps the modes show; where none shows one with
    // its code it stays as it is, and every rule as read still names the app it named.
    bool appsWritten = false;
    for (const ltjson::Json& mode : written)
        forEachKelvorAppInMode(mode, [&appsWritten](const ltjson::Json::map& app) {
            if (app.count(kBinaryKey) != 0 && app.at(kBinaryKey).type() == ltjson::Json::ARRAY)
                appsWritten = true;
        });
    const std::vector<const ModeAsRead*> matches = modesReadAs(old, ids, written);
    bool kept = true;
    std::size_t at = 0;
    for (auto& built : *newModes) {
        if (built.first != kModeKey) continue;
        if (at >= matches.size()) break;
        const ltjson::Json& json = written[at];
        const int place = static_cast<int>(at) + 1;
        const ModeAsRead* match = matches[at++];
        if (!match || !built.second.get_child_optional(settingName)) continue;
        const ptree& was = *match->node;
        ptree& mode = built.second;
        ptree& settings = mode.get_child(settingName);
        keepSettings(was.get_child(settingName), match->id, settings, place, json);
        // Stamps the JSON gives as read go back as stored, those of 0 included.
        if (was.get_child_optional(kTimestampsKeyName)) {
            const ltjson::Json read = readMode(was, {kTimestampsKeyName});
            const auto asRead = [&](const std::string& key) {
                const ltjson::Json& given = json[key];
                return same(given, read[key]) ||
                       (given.type() == ltjson::Json::NUL && read[key].int_value() == 0);
            };
            if (asRead(kSettingsTimestampKey) && asRead(kDisplaysTimestampKey))
                takeChild(was, mode, kTimestampsKeyName);
        }
        // The fixed displays follow the sport: another sport's must not come back.
        const bool sameSport = readSettings(was.get_child(settingName))[kActivityIDKey] ==
                               readSettings(settings)[kActivityIDKey];
        if (!was.get_child_optional(kDisplaysKeyName) || !mode.get_child_optional(kDisplaysKeyName))
            continue;
        // A display of the mode as read that the writer cannot make goes back only with the
        // displays as read; while the JSON still gives it, it must not be lost.
        const ltjson::Json asRead = readDisplays(was);
        const ltjson::Json displaysBuilt = readDisplays(mode);
        const bool drops = dropsDisplayAsRead(json, asRead, displaysBuilt);
        if (!sameSport) {
            kept = kept && !drops;
            continue;
        }
        // The displays as read stay where the writer's displays read as they do, or where the
        // JSON gives them as read and they show no app, or no app is written (an app's place in
        // the apps area is the writer's to give when it writes them).
        const std::set<uint32_t> shown = shownApps(asRead);
        if (asRead != displaysBuilt &&
            !((shown.empty() || !appsWritten) && asRead == inNameOrder(json[kDisplaysKey]))) {
            kept = kept && !drops;
            continue;
        }
        if (!appsWritten || rulesIndexShownApps(was, shown)) {
            takeChild(was, mode, kDisplaysKeyName);
            takeChild(was, mode, kRulesKeyName);
            continue;
        }
        // The rules are those the JSON gives; the displays as read go with them only where
        // they still show the same.
        ptree asBuilt = mode.get_child(kDisplaysKeyName);
        takeChild(was, mode, kDisplaysKeyName);
        if (readDisplays(mode) != asRead) {
            mode.get_child(kDisplaysKeyName).swap(asBuilt);
            kept = kept && !drops;
        }
    }
    return kept;
}

std::optional<std::vector<int>> writtenPlacesOfModesAsRead(const ptree& previous,
                                                           const std::vector<ltjson::Json>& written,
                                                           const std::vector<int>& ids,
                                                           bool utf8) {
    const auto oldModes = previous.get_child_optional(kModesPath);
    if (!oldModes) return std::vector<int>();
    const std::string settingName = settingListName(utf8);
    std::size_t lists = 0;
    for (const auto& mode : *oldModes)
        if (mode.first == kModeKey)
            for (const auto& child : mode.second) lists += child.first == settingName ? 1 : 0;
    const std::vector<ModeAsRead> old = modesAsRead(*oldModes, settingName);
    if (old.size() != lists) return std::nullopt;
    std::vector<int> places(old.size(), -1);
    const std::vector<const ModeAsRead*> matches = modesReadAs(old, ids, written);
    for (std::size_t at = 0; at < matches.size(); ++at)
        if (matches[at]) places[static_cast<std::size_t>(matches[at] - old.data())] = static_cast<int>(at);
    return places;
}

ltjson::Json inNameOrder(const ltjson::Json& value) {
    if (value.type() == ltjson::Json::ARRAY) {
        ltjson::Json::array items;
        for (const ltjson::Json& item : value.array_items()) items.push_back(inNameOrder(item));
        return ltjson::Json(std::move(items));
    }
    if (value.type() != ltjson::Json::OBJECT) return value;
    ltjson::Json::object members;
    for (const auto& member : value.object_items())
        members.emplace_back(member.first, inNameOrder(member.second));
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return ltjson::Json(std::move(members));
}

}  // namespace Vellum
