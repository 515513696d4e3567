// The custom-mode store of every model the converters write, with every record of the modes'
// settings, their stamps, their rules' switches and the groups holding values drawn across
// their types' ranges, and stores the writer does not make (two modes that read as one id,
// stored ids of 0, every record 0, every record at its top): read and written back with the
// store as read it gives every byte back, and one member of the JSON changed changes only the
// records written from that member, to what the writer makes of it. Stores of several modes,
// some showing apps, edited as a client does (modes removed, added, moved): each mode keeps its
// own records and apps, and each group names the modes it named.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModeModels.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/ModeAppsToSave.h"
#include "legacy/binaryarea/ModeStoreImages.h"

namespace {

using binaryareatest::build;
using binaryareatest::Bytes;
using binaryareatest::imageOf;
using binaryareatest::json;
using binaryareatest::kArea;
using binaryareatest::treeOf;
using boost::property_tree::ptree;
using Vellum::CustomModesAreaConverter;

// "Wren" is the model of the Wren 2.0 and of the current Wren on this road.
const char* const kModels[] = {"Wren",    "Grebe",  "Siskin",  "Linnet", "Moa",
                               "Bunting", "Avocet", "Kestrel", "Egret",  "Petrel"};

// Two modes, the first showing an app (so it has a rule), and a group on the models that keep
// groups.
ltjson::Json document(const std::string& model) {
    const bool groups = !Vellum::hasNoSportModeGroups(model);
    const auto mode = [](int id, const std::string& name, int sport, const std::string& field) {
        return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
               R"(", "ActivityID": )" + std::to_string(sport) + R"(,
            "AltiBaroMode": 1, "GpsInterval": 1, "RecordingInterval": 1, "AutoPause": true,
            "UseHRBelt": true, "IntervalTimer": {"Enabled": true, "Repetitions": 2,
                              "Intervals": [{"Time": 300}, {"Distance": 1000}]},
            "HeartRateLimits": {"High": 170, "Low": 120, "Enabled": true},
            "Triggers": [], "SettingsTimestamp": 7, "DisplaysTimestamp": 8,
            "Displays": [{"TemplateType": "Data2Fields", "Fields": [)" +
               field + R"(, {"ID": "Bottom", "ValueFormat": "Distance",
                "ValueAggregate": "Current", "ValueWindow": "Move"}]}]})";
    };
    return json(R"({"CustomModes": [)" +
                mode(1, "Run", 3,
                     R"({"ID": "Center", "ValueFormat": null, "ValueAggregate": null,
                         "ValueWindow": null, "KelvorApp": {"Index": 0}})") +
                ", " +
                mode(2, "Swim", 6,
                     R"({"ID": "Center", "ValueFormat": "HeartRate",
                         "ValueAggregate": "Current", "ValueWindow": "Move"})") +
                "]" +
                (groups ? R"(, "CustomModeGroups": [{"ID": 9, "Name": "Both", "ActivityID": 3,
                              "CustomModeIDs": [1, 2], "Timestamp": 5}]})"
                        : "}"));
}

// A text of at most `width` bytes in the store: Latin-1 characters (one byte each), or on the
// UTF-8 models characters of one to three bytes.
std::string drawText(std::mt19937& random, std::size_t width, bool utf8) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, width)(random);
    std::string text;
    std::size_t stored = 0;
    while (true) {
        unsigned code = std::uniform_int_distribution<unsigned>(1, utf8 ? 0xFFFD : 0xFF)(random);
        if (code >= 0xD800 && code < 0xE000) code = 'x';
        std::string encoded;
        if (code < 0x80) {
            encoded = std::string(1, static_cast<char>(code));
        } else if (code < 0x800) {
            encoded = {static_cast<char>(0xC0 | code >> 6),
                       static_cast<char>(0x80 | (code & 0x3F))};
        } else {
            encoded = {static_cast<char>(0xE0 | code >> 12),
                       static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (code & 0x3F))};
        }
        stored += utf8 ? encoded.size() : 1;
        if (stored > length) return text;
        text += encoded;
    }
}

// A value across the range of the record's type.
std::string drawValue(std::mt19937& random, const std::string& type, bool utf8) {
    if (type == "uint8")
        return std::to_string(std::uniform_int_distribution<unsigned>(0, 0xFF)(random));
    if (type == "uint16")
        return std::to_string(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random));
    if (type == "uint32")
        return std::to_string(std::uniform_int_distribution<std::uint32_t>(0, 0xFFFFFFFFu)(random));
    return drawText(random, std::stoul(type.substr(6)), utf8);
}

// The records drawn: those of the settings, the stamps, the rules' switches and the groups. A
// group member names a mode by its place, so it is drawn among the places half of the time.
// The display records and a rule's app index stay as written: they go with the apps area.
bool drawn(const std::string& container, const std::string& name) {
    if (container == "EXERCISE_MODES_RULE") return name == "USERULE" || name == "LOGRULE";
    return container == "EXERCISE_MODES_SETTING" ||
           container == "EXERCISE_MODES_SETTING_NAME_LEN64" ||
           container == "EXERCISE_MODES_TIMESTAMPS" || container.rfind("SPORT_MODE_", 0) == 0;
}

using Fixed = std::map<std::string, std::string>;

// How the drawn records get their values: drawn across their range; drawn, with the modes' ids
// drawn among 0 to 2 (a stored 0 reads as the mode's place, so two modes may read as one id);
// all 0 (texts empty); all at their top (texts of their whole width).
enum class Values { kDrawn, kFewIds, kZero, kTop };

// A record's value at its type's top: texts of their whole width of the widest character the
// store keeps in one byte, or on the UTF-8 models in two.
std::string topValue(const std::string& type, bool utf8) {
    if (type == "uint8") return "255";
    if (type == "uint16") return "65535";
    if (type == "uint32") return "4294967295";
    std::string text;
    for (std::size_t n = std::stoul(type.substr(6)) / (utf8 ? 2 : 1); n > 0; --n)
        text += "\xC3\xBF";
    return text;
}

// Every drawn record of `tree` given a value from `random`; `fixed` values (by record name) go
// into every mode and group in their place.
void drawInto(ptree& tree, const std::string& model, std::mt19937& random, const Fixed& fixed,
              Values values) {
    const bool utf8 = Vellum::isUtf8Model(model);
    const std::function<void(const std::string&, ptree&)> visit = [&](const std::string& key,
                                                                      ptree& node) {
        for (auto& child : node) {
            if (child.first != "DATA") {
                visit(child.first, child.second);
                continue;
            }
            const std::string name = child.second.get<std::string>("NAME", "");
            if (!drawn(key, name)) continue;
            const std::string type = child.second.get<std::string>("TYPE");
            std::string value = drawValue(random, type, utf8);
            if (key == "SPORT_MODE_EXERCISE" && random() % 2 == 0)
                value = std::to_string(random() % 2);
            if (values == Values::kFewIds && (name == "CMIDLOW" || name == "CMIDHIGH"))
                value = name == "CMIDLOW" ? std::to_string(random() % 3) : "0";
            if (values == Values::kZero) value = type.rfind("string", 0) == 0 ? "" : "0";
            if (values == Values::kTop) value = topValue(type, utf8);
            const auto given = fixed.find(name);
            child.second.put("VALUE", given != fixed.end() ? given->second : value);
        }
    };
    visit("", tree);
}

// The store of `model` with every drawn record given a value from `seed`.
Bytes drawStore(const std::string& model, unsigned seed, const Fixed& fixed = {},
                Values values = Values::kDrawn) {
    std::mt19937 random(seed);
    static std::map<std::string, ptree> written;
    if (written.count(model) == 0) written[model] = treeOf(model, build(model, document(model)));
    ptree tree = written[model];
    drawInto(tree, model, random, fixed, values);
    return imageOf(model, tree);
}

// Rows every model is drawn with besides the seeds: limits the writer zeroes on a model
// without their switch, a sensor bit without the bit that says sensors are used, a switch of
// the limits off, stamps of 0 the writer leaves out, a mode without a stored id.
const Fixed kFixedRows[] = {
    {{"HRHIGH", "180"}, {"HRLOW", "90"}},
    {{"HRHIGH", "180"}, {"HRLOW", "90"}, {"HRLIMITSUSE", "0"}, {"USEHW", "1"}},
    {{"HRHIGH", "180"}, {"HRLOW", "90"}, {"HRLIMITSUSE", "1"}, {"USEHW", "256"}},
    {{"HRHIGH", "180"},
     {"HRLOW", "90"},
     {"SETTING", "0"},
     {"DISPLAYS", "0"},
     {"SPORT_MODE_TIMESTAMP", "0"},
     {"CMIDLOW", "0"},
     {"CMIDHIGH", "0"}},
};

// A model and a block of seeds: seeds 1 to 100, twenty-five to a test.
using DrawnBlock = std::tuple<const char*, unsigned>;
constexpr unsigned kSeedsPerBlock = 25;
constexpr unsigned kBlocks = 4;

// The rows of their own: the fixed rows, every record 0, every record at its top.
constexpr std::size_t kOwnRows = std::size(kFixedRows) + 2;

std::pair<std::string, Bytes> ownRow(const std::string& model, std::size_t row) {
    if (row < std::size(kFixedRows))
        return {"fixed row " + std::to_string(row), drawStore(model, 1000 + row, kFixedRows[row])};
    if (row == std::size(kFixedRows))
        return {"every record 0", drawStore(model, 2000, {}, Values::kZero)};
    return {"every record at its top", drawStore(model, 2001, {}, Values::kTop)};
}

// The stores of a block of seeds: the seeds from `first` to `last` with values drawn across
// their ranges, every other seed's with few mode ids, and the block's share of the rows of
// their own. Those go two to a block from the second block on, as the first holds the seeds
// the change test draws.
std::vector<std::pair<std::string, Bytes>> drawnStores(const std::string& model, unsigned first,
                                                       unsigned last) {
    std::vector<std::pair<std::string, Bytes>> stores;
    const unsigned block = (first - 1) / kSeedsPerBlock;
    for (std::size_t row = 0; row < kOwnRows; ++row)
        if (row % (kBlocks - 1) + 1 == block) stores.push_back(ownRow(model, row));
    for (unsigned seed = first; seed <= last; ++seed) {
        stores.emplace_back("seed " + std::to_string(seed), drawStore(model, seed));
        if (seed % 2 == 1)
            stores.emplace_back("few ids, seed " + std::to_string(seed),
                                drawStore(model, 3000 + seed, {}, Values::kFewIds));
    }
    return stores;
}

class CustomModeStoreProperty : public ::testing::TestWithParam<DrawnBlock> {
protected:
    unsigned firstSeed() const { return 1 + std::get<1>(GetParam()) * kSeedsPerBlock; }
    unsigned lastSeed() const { return firstSeed() + kSeedsPerBlock - 1; }
};

TEST_P(CustomModeStoreProperty, AStoreWrittenBackAsReadGivesEveryByteBack) {
    const std::string model = std::get<0>(GetParam());
    for (const auto& [what, held] : drawnStores(model, firstSeed(), lastSeed())) {
        SCOPED_TRACE(model + " " + what);
        const ltjson::Json read = CustomModesAreaConverter::parse(model, held);
        ASSERT_EQ(ltjson::Json::OBJECT, read.type());
        const Bytes written = build(model, read, held);
        ASSERT_EQ(held, written) << binaryareatest::canonical(read).dump();
    }
}

// Where two trees of one shape differ: each DATA record by its mode or group place and name.
std::set<std::string> changedRecords(const ptree& before, const ptree& after) {
    std::set<std::string> changed;
    const std::function<void(const std::string&, const ptree&, const ptree&)> walk =
        [&](const std::string& at, const ptree& a, const ptree& b) {
            if (a.size() != b.size()) {
                changed.insert(at + " (shape)");
                return;
            }
            std::map<std::string, int> seen;
            for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
                if (x->first != y->first) {
                    changed.insert(at + " (shape)");
                    return;
                }
                if (x->first == "DATA") {
                    if (x->second.get<std::string>("VALUE", "") !=
                        y->second.get<std::string>("VALUE", ""))
                        changed.insert(at + x->second.get<std::string>("NAME", ""));
                    continue;
                }
                const int place = seen[x->first]++;
                const bool counted = x->first == "EXERCISE_MODES_MODE" || x->first == "SPORT_MODE";
                walk(counted ? at + x->first + std::to_string(place) + "." : at, x->second,
                     y->second);
            }
        };
    walk("", before, after);
    return changed;
}

// One member of the first mode's JSON and the setting records written from it.
struct Change {
    const char* what;
    std::function<void(ltjson::Json::object&)> apply;
    std::set<std::string> records;
};

ltjson::Json::object objectOf(const ltjson::Json& value) { return value.object_items(); }

void setMember(ltjson::Json::object& object, const std::string& key, ltjson::Json value) {
    for (auto& member : object)
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    object.emplace_back(key, std::move(value));
}

// `apply` on the member `key` of the object member `parent`.
std::function<void(ltjson::Json::object&)> inside(
    const std::string& parent, const std::string& key,
    std::function<ltjson::Json(const ltjson::Json&)> next) {
    return [=](ltjson::Json::object& mode) {
        ltjson::Json::object held;
        for (const auto& member : mode)
            if (member.first == parent) held = objectOf(member.second);
        ltjson::Json old;
        for (const auto& member : held)
            if (member.first == key) old = member.second;
        setMember(held, key, next(old));
        setMember(mode, parent, ltjson::Json(held));
    };
}

std::function<void(ltjson::Json::object&)> top(
    const std::string& key, std::function<ltjson::Json(const ltjson::Json&)> next) {
    return [=](ltjson::Json::object& mode) {
        ltjson::Json old;
        for (const auto& member : mode)
            if (member.first == key) old = member.second;
        setMember(mode, key, next(old));
    };
}

// The value of the first record `name` of the first mode.
std::string firstValue(const ptree& tree, const std::string& name) {
    std::string found;
    const std::function<bool(const ptree&)> find = [&](const ptree& node) {
        for (const auto& child : node) {
            if (child.first == "DATA" && child.second.get<std::string>("NAME", "") == name) {
                found = child.second.get<std::string>("VALUE", "");
                return true;
            }
            if (child.first != "DATA" && find(child.second)) return true;
        }
        return false;
    };
    find(tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE"));
    return found;
}

ltjson::Json otherNumber(const ltjson::Json& value) {
    return ltjson::Json(static_cast<int>((value.int_value() + 1) % 200));
}
ltjson::Json flipped(const ltjson::Json& value) { return ltjson::Json(!value.bool_value()); }

TEST_P(CustomModeStoreProperty, AChangedMemberChangesOnlyTheRecordsWrittenFromIt) {
    const Change changes[] = {
        {"Name",
         top("Name",
             [](const ltjson::Json& v) {
                 return ltjson::Json(v.string_value() == "x" ? "y" : "x");
             }),
         {"EXERCISENAME"}},
        {"AltiBaroMode", top("AltiBaroMode", otherNumber), {"ALTIBAROMODE"}},
        {"GpsInterval", top("GpsInterval", otherNumber), {"GPSPOWERMODE"}},
        {"RecordingInterval", top("RecordingInterval", otherNumber), {"RECORDINGINTERVAL"}},
        {"AutoPause", top("AutoPause", flipped), {"AUTOPAUSE"}},
        {"UseHRBelt", top("UseHRBelt", flipped), {"USEHW"}},
        {"High", inside("HeartRateLimits", "High", otherNumber), {"HRHIGH"}},
        {"Low", inside("HeartRateLimits", "Low", otherNumber), {"HRLOW"}},
        {"Repetitions", inside("IntervalTimer", "Repetitions", otherNumber), {"INT_TIMER_COUNT"}},
        {"IntervalTimer Enabled", inside("IntervalTimer", "Enabled", flipped), {"INT_TIMER_FLAGS"}},
        {"Triggers",
         top("Triggers",
             [](const ltjson::Json&) {
                 return json(R"([{"Type": "CumulativeDistance", "LimitMetric": 750, "Enabled": 2,
                                  "ActionsOnRise": [{"Type": "AutoLap"}]}])");
             }),
         {"AUTOLAP"}},
        {"SettingsTimestamp",
         top("SettingsTimestamp",
             [](const ltjson::Json& v) {
                 return ltjson::Json(static_cast<double>(v.uint_value() ^ 1));
             }),
         {"SETTING"}},
    };
    // The block's stores of the first two seeds and of the rows of their own.
    const std::string model = std::get<0>(GetParam());
    for (const auto& [what, held] : drawnStores(model, firstSeed(), std::min(lastSeed(), 2u))) {
        const ptree heldTree = treeOf(model, held);
        const ltjson::Json read = CustomModesAreaConverter::parse(model, held);
        ASSERT_EQ(ltjson::Json::OBJECT, read.type());
        for (const Change& change : changes) {
            SCOPED_TRACE(model + " " + what + " " + change.what);
            ltjson::Json::array modes = read["CustomModes"].array_items();
            ltjson::Json::object first = objectOf(modes[0]);
            change.apply(first);
            modes[0] = ltjson::Json(first);
            ltjson::Json::object changed = objectOf(read);
            setMember(changed, "CustomModes", ltjson::Json(modes));
            const ltjson::Json input(changed);

            const ptree written = treeOf(model, build(model, input, held));
            std::set<std::string> allowed;
            for (const std::string& record : change.records)
                allowed.insert("EXERCISE_MODES_MODE0." + record);
            for (const std::string& record : changedRecords(heldTree, written))
                EXPECT_EQ(1u, allowed.count(record)) << record;
            // What changed is what the writer makes of the JSON.
            const ptree alone = treeOf(model, build(model, input));
            for (const std::string& record : change.records)
                EXPECT_EQ(firstValue(alone, record), firstValue(written, record)) << record;
        }
    }
}

// A mode of its own sport and name, with a display of one field and no app, as a client writes
// it; `id` need not be new.
std::string plainMode(int id, const std::string& name, int sport) {
    return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
           R"(", "ActivityID": )" + std::to_string(sport) + R"(, "AutoPause": true,
        "IntervalTimer": {"Enabled": true, "Repetitions": 2,
                          "Intervals": [{"Time": 300}, {"Distance": 1000}]},
        "Displays": [{"TemplateType": "Data1Field", "Fields": [{"ID": "Center",
            "ValueFormat": "HeartRate", "ValueAggregate": "Current", "ValueWindow": "Move"}]}]})";
}

// A store of three to five modes drawn from `seed`, each with a group of its own on the models
// that keep groups, the modes' ids drawn among few (so that modes share ids) or across their
// range.
Bytes drawManyModes(const std::string& model, unsigned seed, std::mt19937& random) {
    const std::size_t count = 3 + random() % 3;
    static std::map<std::pair<std::string, std::size_t>, ptree> written;
    ptree& base = written[{model, count}];
    if (base.empty()) {
        std::string modes, groups;
        for (std::size_t m = 1; m <= count; ++m) {
            const std::string id = std::to_string(m);
            modes += (m > 1 ? ", " : "") + plainMode(static_cast<int>(m), "M" + id, 3);
            groups += (m > 1 ? ", " : "") + std::string(R"({"ID": )") + id +
                      R"(, "Name": "G", "ActivityID": 3, "CustomModeIDs": [)" + id + "]}";
        }
        base = treeOf(model, build(model, json(R"({"CustomModes": [)" + modes +
                                               R"(], "CustomModeGroups": [)" + groups + "]}")));
    }
    ptree tree = base;
    drawInto(tree, model, random, {}, seed % 4 == 0 ? Values::kDrawn : Values::kFewIds);
    return imageOf(model, tree);
}

// The mode nodes of a store, in order.
std::vector<ptree> modeNodes(const std::string& model, const Bytes& image) {
    std::vector<ptree> nodes;
    const ptree tree = treeOf(model, image);
    for (const auto& node : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
        if (node.first == "EXERCISE_MODES_MODE") nodes.push_back(node.second);
    return nodes;
}

// The value of the setting record `name` of a mode node; empty when it has none.
std::string settingValue(const ptree& mode, const std::string& name) {
    for (const auto& list : mode)
        for (const auto& record : list.second)
            if (record.first == "DATA" && record.second.get<std::string>("NAME", "") == name)
                return record.second.get<std::string>("VALUE", "");
    return "";
}

void setSettingValue(ptree& mode, const std::string& name, const std::string& value) {
    for (auto& list : mode)
        for (auto& record : list.second)
            if (record.first == "DATA" && record.second.get<std::string>("NAME", "") == name)
                record.second.put("VALUE", value);
}

// Stores of several modes sharing ids, read as the sport-mode service holds them (each mode
// with its place as read), then modes removed, new modes added (their ids drawn among those
// of the store and one more) and the modes reordered: every mode as read goes back with all of
// its own records wherever it now stands, but for a stored id of 0 at a new place, where it
// would read as another id (the id the JSON gives is stored); a new mode takes no mode's
// records, whatever its id.
class CustomModeStoreEdits : public ::testing::TestWithParam<DrawnBlock> {
public:
    // A model and a block of seeds: seeds 1 to 25, five to a test (a store of several modes
    // costs several of the stores above).
    static constexpr unsigned kSeedsPerBlock = 5;
    static constexpr unsigned kBlocks = 5;

protected:
    unsigned firstSeed() const { return 1 + std::get<1>(GetParam()) * kSeedsPerBlock; }
    unsigned lastSeed() const { return firstSeed() + kSeedsPerBlock - 1; }
};

TEST_P(CustomModeStoreEdits, ModesRemovedAddedOrMovedKeepTheirOwnRecords) {
    const std::string model = std::get<0>(GetParam());
    for (unsigned seed = firstSeed(); seed <= lastSeed(); ++seed) {
        SCOPED_TRACE(model + " seed " + std::to_string(seed));
        std::mt19937 random(5000 + seed);
        const Bytes held = drawManyModes(model, seed, random);
        const std::vector<ptree> heldModes = modeNodes(model, held);
        const ltjson::Json read = CustomModesAreaConverter::withPlacesAsRead(
            CustomModesAreaConverter::parse(model, held));
        ASSERT_EQ(ltjson::Json::OBJECT, read.type());
        const ltjson::Json::array& readModes = read["CustomModes"].array_items();
        ASSERT_EQ(heldModes.size(), readModes.size());
        // Each mode written with the place it was read at, or -1 for a new one.
        std::vector<std::pair<ltjson::Json, int>> modes;
        for (std::size_t m = 0; m < readModes.size(); ++m)
            modes.emplace_back(readModes[m], static_cast<int>(m));
        const std::size_t removed = random() % readModes.size();
        for (std::size_t n = 0; n < removed; ++n)
            modes.erase(modes.begin() + static_cast<long>(random() % modes.size()));
        const std::size_t added = random() % 3;
        for (std::size_t n = 0; n < added; ++n) {
            const int id = 1 + static_cast<int>(random() % (readModes.size() + 1));
            const auto at = static_cast<long>(random() % (modes.size() + 1));
            modes.insert(modes.begin() + at,
                         {json(plainMode(id, "New", 4 + static_cast<int>(n))), -1});
        }
        if (random() % 2 == 0) std::shuffle(modes.begin(), modes.end(), random);
        ltjson::Json::array written;
        std::string order;
        for (const auto& mode : modes) {
            written.push_back(mode.first);
            order += " " + std::to_string(mode.second);
        }
        SCOPED_TRACE("places as read:" + order);
        ltjson::Json::object edited = objectOf(read);
        setMember(edited, "CustomModes", ltjson::Json(written));
        const ltjson::Json input(edited);

        const std::vector<ptree> saved = modeNodes(model, build(model, input, held));
        ASSERT_EQ(modes.size(), saved.size());
        // The store the JSON alone makes, where a mode is new or a stored 0 moves.
        std::vector<ptree> alone;
        const auto fromJson = [&](std::size_t at) -> const ptree& {
            if (alone.empty()) alone = modeNodes(model, build(model, input));
            return alone.at(at);
        };
        for (std::size_t at = 0; at < modes.size(); ++at) {
            SCOPED_TRACE("mode " + std::to_string(at));
            const int from = modes[at].second;
            if (from < 0) {
                EXPECT_EQ(fromJson(at), saved[at]) << "a new mode took records as read";
                continue;
            }
            ptree expected = heldModes[static_cast<std::size_t>(from)];
            const bool noStoredId = settingValue(expected, "CMIDLOW") == "0" &&
                                    settingValue(expected, "CMIDHIGH") == "0";
            if (noStoredId && static_cast<std::size_t>(from) != at)
                for (const char* record : {"CMIDLOW", "CMIDHIGH"})
                    setSettingValue(expected, record, settingValue(fromJson(at), record));
            EXPECT_EQ(expected, saved[at]) << "mode read at place " << from + 1;
        }
    }
}

// An app with its code; `code` tells the apps apart.
std::string appWithCode(int code) {
    const std::string n = std::to_string(code);
    return R"({"ActivityID": 4, "Name": "App)" + n + R"(", "Binary": [)" + n + ", " + n + "]}";
}

// plainMode with its one field showing the app of `code`.
std::string modeShowingApp(int id, const std::string& name, int sport, int code) {
    return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
           R"(", "ActivityID": )" + std::to_string(sport) + R"(, "AutoPause": true,
        "IntervalTimer": {"Enabled": true, "Repetitions": 2,
                          "Intervals": [{"Time": 300}, {"Distance": 1000}]},
        "Displays": [{"TemplateType": "Data1Field", "Fields": [{"ID": "Center",
            "ValueFormat": null, "ValueAggregate": null, "ValueWindow": null,
            "KelvorApp": )" +
           appWithCode(code) + "}]}]}";
}

std::size_t appsAreaSize(const std::string& model) { return model == "Wren" ? 20000 : 200000; }

// The apps as a read of the apps area that holds `apps` gives them, each with its "Index".
ltjson::Json appsAsRead(const std::string& model, const std::vector<ltjson::Json>& apps) {
    Bytes image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    EXPECT_TRUE(Vellum::AppsAreaConverter::createBinary(model, apps, appsAreaSize(model), image,
                                                        blocks));
    ltjson::Json read;
    EXPECT_TRUE(Vellum::AppsAreaConverter::parse(model, image, false, read));
    return read;
}

// The codes of the apps each mode shows, in field order; 0 for an app without its code.
std::vector<std::vector<int>> codesShown(const ltjson::Json& document) {
    std::vector<std::vector<int>> shown;
    for (const ltjson::Json& mode : document["CustomModes"].array_items()) {
        shown.emplace_back();
        for (const ltjson::Json& display : mode["Displays"].array_items())
            for (const ltjson::Json& field : display["Fields"].array_items()) {
                const ltjson::Json& app = field["KelvorApp"];
                if (app.type() != ltjson::Json::OBJECT) continue;
                const ltjson::Json& code = app["Binary"];
                shown.back().push_back(code.array_items().empty() ? 0 : code[0].int_value());
            }
    }
    return shown;
}

// The setting list of a mode node.
ptree settingList(const ptree& mode) {
    for (const auto& list : mode)
        if (list.first.rfind("EXERCISE_MODES_SETTING", 0) == 0) return list.second;
    return ptree();
}

// The stored members (mode places from 0) of each group of a store, by the group's place.
std::vector<std::vector<std::uint32_t>> groupMembers(const std::string& model,
                                                     const Bytes& image) {
    std::vector<std::vector<std::uint32_t>> groups;
    const ptree tree = treeOf(model, image);
    const auto stored = tree.get_child_optional("DEVICE_CUSTOM.SPORT_MODES");
    if (!stored) return groups;
    for (const auto& group : *stored) {
        groups.emplace_back();
        for (const auto& member : group.second)
            if (member.first == "SPORT_MODE_EXERCISE")
                groups.back().push_back(member.second.get<std::uint32_t>("DATA.VALUE", 0));
    }
    return groups;
}

// Stores of several modes sharing ids, some showing apps (two may show one app), read with
// their apps or, as after a failed apps read, with bare references, then edited as above, new
// modes showing new apps: the save writes the apps the modes show and every mode shows its
// own apps again, keeps its setting records, and every group names the modes it named as read
// wherever they now stand.
TEST_P(CustomModeStoreEdits, ModesWithAppsKeepTheirAppsAndGroupsTheModesTheyNamed) {
    const std::string model = std::get<0>(GetParam());
    // Two seeds of the block: a store's apps areas cost more than its modes.
    for (unsigned seed = firstSeed(); seed < firstSeed() + 2; ++seed) {
        SCOPED_TRACE(model + " seed " + std::to_string(seed));
        std::mt19937 random(7000 + seed);
        const std::size_t count = 3 + random() % 3;
        std::string modes, groups;
        for (std::size_t m = 1; m <= count; ++m) {
            const std::string id = std::to_string(m);
            const int code = static_cast<int>(random() % 4);
            modes += (m > 1 ? ", " : "") +
                     (code == 0 ? plainMode(static_cast<int>(m), "M" + id, 3)
                                : modeShowingApp(static_cast<int>(m), "M" + id, 3, code));
            groups += (m > 1 ? ", " : "") + std::string(R"({"ID": )") + id +
                      R"(, "Name": "G", "ActivityID": 3, "CustomModeIDs": [)" + id + "]}";
        }
        const ltjson::Json written = json(R"({"CustomModes": [)" + modes +
                                          R"(], "CustomModeGroups": [)" + groups + "]}");
        ptree tree = treeOf(model, build(model, written));
        drawInto(tree, model, random, {}, seed % 4 == 0 ? Values::kDrawn : Values::kFewIds);
        const Bytes held = imageOf(model, tree);
        const std::vector<ptree> heldModes = modeNodes(model, held);
        const ltjson::Json apps = appsAsRead(
            model, CustomModesAreaConverter::getAppsFromCustomModes(written));
        const bool bare = random() % 2 == 0;
        ltjson::Json read = CustomModesAreaConverter::parse(model, held);
        ASSERT_EQ(ltjson::Json::OBJECT, read.type());
        if (!bare) read = CustomModesAreaConverter::addAppsToCustomModes(read, apps.array_items());
        read = CustomModesAreaConverter::withPlacesAsRead(read);
        const std::vector<std::vector<int>> shownAsRead =
            codesShown(CustomModesAreaConverter::addAppsToCustomModes(
                CustomModesAreaConverter::parse(model, held), apps.array_items()));
        const ltjson::Json::array& readModes = read["CustomModes"].array_items();
        ASSERT_EQ(heldModes.size(), readModes.size());

        // Each mode written with the place it was read at, or -1 for a new one; the apps it
        // shows.
        struct Written {
            ltjson::Json mode;
            int from;
            std::vector<int> shown;
        };
        std::vector<Written> edited;
        for (std::size_t m = 0; m < readModes.size(); ++m)
            edited.push_back({readModes[m], static_cast<int>(m), shownAsRead[m]});
        const std::size_t removed = random() % readModes.size();
        for (std::size_t n = 0; n < removed; ++n)
            edited.erase(edited.begin() + static_cast<long>(random() % edited.size()));
        const std::size_t added = random() % 3;
        for (std::size_t n = 0; n < added; ++n) {
            const int id = 1 + static_cast<int>(random() % (readModes.size() + 1));
            const int code = 10 + static_cast<int>(n);
            const auto at = static_cast<long>(random() % (edited.size() + 1));
            edited.insert(edited.begin() + at,
                          {json(modeShowingApp(id, "New", 4 + static_cast<int>(n), code)), -1,
                           {code}});
        }
        if (random() % 2 == 0) std::shuffle(edited.begin(), edited.end(), random);
        ltjson::Json::array list;
        std::string order;
        for (const Written& mode : edited) {
            list.push_back(mode.mode);
            order += " " + std::to_string(mode.from);
        }
        SCOPED_TRACE(std::string(bare ? "bare references" : "apps read") +
                     ", places as read:" + order);
        ltjson::Json::object changed = objectOf(read);
        setMember(changed, "CustomModes", ltjson::Json(list));
        const ltjson::Json input(changed);

        Vellum::ModeAppsToSave toSave;
        ASSERT_EQ(DEVICE_RESULT_OK, Vellum::modeAppsToSave(
                                        input,
                                        [&apps](ltjson::Json& out) {
                                            out = apps;
                                            return DEVICE_RESULT_OK;
                                        },
                                        toSave));
        const Bytes saved = build(model, toSave.modes, held);
        ASSERT_FALSE(saved.empty());
        const ltjson::Json savedApps =
            toSave.writeApps ? appsAsRead(model, toSave.apps) : apps;
        const std::vector<std::vector<int>> shown =
            codesShown(CustomModesAreaConverter::addAppsToCustomModes(
                CustomModesAreaConverter::parse(model, saved), savedApps.array_items()));
        const std::vector<ptree> savedModes = modeNodes(model, saved);
        ASSERT_EQ(edited.size(), savedModes.size());
        ASSERT_EQ(edited.size(), shown.size());
        // The place each mode as read is written at.
        std::map<std::uint32_t, std::uint32_t> placeNow;
        for (std::size_t at = 0; at < edited.size(); ++at) {
            SCOPED_TRACE("mode " + std::to_string(at));
            EXPECT_EQ(edited[at].shown, shown[at]) << "the apps the mode shows";
            const int from = edited[at].from;
            if (from < 0) continue;
            placeNow[static_cast<std::uint32_t>(from)] = static_cast<std::uint32_t>(at);
            ptree expected = settingList(heldModes[static_cast<std::size_t>(from)]);
            const ptree got = settingList(savedModes[at]);
            // A stored id of 0 moved reads as another id: the id the JSON gives is stored.
            if (settingValue(heldModes[static_cast<std::size_t>(from)], "CMIDLOW") == "0" &&
                settingValue(heldModes[static_cast<std::size_t>(from)], "CMIDHIGH") == "0" &&
                static_cast<std::size_t>(from) != at)
                continue;
            EXPECT_EQ(expected, got) << "setting records of the mode read at place " << from + 1;
        }
        if (Vellum::hasNoSportModeGroups(model)) continue;
        // A group whose members all stay names each where it stands now.
        const std::vector<std::vector<std::uint32_t>> groupsAsRead = groupMembers(model, held);
        const std::vector<std::vector<std::uint32_t>> groupsNow = groupMembers(model, saved);
        ASSERT_EQ(groupsAsRead.size(), groupsNow.size());
        for (std::size_t g = 0; g < groupsAsRead.size(); ++g) {
            std::vector<std::uint32_t> expected;
            bool stay = true;
            for (const std::uint32_t member : groupsAsRead[g]) {
                const auto now = placeNow.find(member);
                stay = stay && now != placeNow.end();
                if (stay) expected.push_back(now->second);
            }
            if (stay) {
                EXPECT_EQ(expected, groupsNow[g]) << "group " << g + 1;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, CustomModeStoreProperty,
                         ::testing::Combine(::testing::ValuesIn(kModels),
                                            ::testing::Range(0u, kBlocks)),
                         [](const ::testing::TestParamInfo<DrawnBlock>& info) {
                             const unsigned first = 1 + std::get<1>(info.param) * kSeedsPerBlock;
                             return std::string(std::get<0>(info.param)) + "_seeds_" +
                                    std::to_string(first) + "_to_" +
                                    std::to_string(first + kSeedsPerBlock - 1);
                         });

INSTANTIATE_TEST_SUITE_P(Models, CustomModeStoreEdits,
                         ::testing::Combine(::testing::ValuesIn(kModels),
                                            ::testing::Range(0u, CustomModeStoreEdits::kBlocks)),
                         [](const ::testing::TestParamInfo<DrawnBlock>& info) {
                             const unsigned first =
                                 1 + std::get<1>(info.param) * CustomModeStoreEdits::kSeedsPerBlock;
                             return std::string(std::get<0>(info.param)) + "_seeds_" +
                                    std::to_string(first) + "_to_" +
                                    std::to_string(first + CustomModeStoreEdits::kSeedsPerBlock -
                                                   1);
                         });

}  // namespace
