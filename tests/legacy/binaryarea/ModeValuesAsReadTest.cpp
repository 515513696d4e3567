// A mode written back from the JSON it was read as keeps every byte the watch held, values the
// JSON does not carry included; what the JSON changes is written as the JSON says.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/BinaryAreaTestSupport.h"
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

// Every record `name` of mode `mode` (from 0) set to `value`, wherever it lies in the mode.
Bytes withValue(const std::string& model, const Bytes& image, int mode, const std::string& name,
                const std::string& value) {
    ptree tree = treeOf(model, image);
    int at = 0;
    int changed = 0;
    const std::function<void(ptree&)> visit = [&](ptree& node) {
        for (auto& child : node) {
            if (child.first == "DATA" && child.second.get<std::string>("NAME", "") == name) {
                child.second.put("VALUE", value);
                ++changed;
            } else {
                visit(child.second);
            }
        }
    };
    for (auto& node : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
        if (node.first == "EXERCISE_MODES_MODE" && at++ == mode) visit(node.second);
    EXPECT_GT(changed, 0) << name;
    return imageOf(model, tree);
}

// Two modes, and a group on the models that keep groups; the first mode shows an app, so it
// has a rule.
std::string modes(const std::string& model, const std::string& autoPause = "true", int activity = 3,
                  int firstId = 1) {
    const bool extended = model != "Wren";
    const auto mode = [&](int id, const std::string& name, int sport, const std::string& field) {
        return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
               R"(", "ActivityID": )" + std::to_string(sport) + R"(,
            "AltiBaroMode": 1, "GpsInterval": 1, "RecordingInterval": 1,
            "AutoPause": )" +
               autoPause + R"(, "UseHRBelt": true, "UseFootCUFF": true,
            "IntervalTimer": {"Enabled": true, "Repetitions": 2,
                              "Intervals": [{"Time": 300}, {"Distance": 1000}]},
            "Triggers": [], "SettingsTimestamp": 7, "DisplaysTimestamp": 8,
            "Displays": [{"TemplateType": "Data2Fields", "Fields": [)" +
               field + R"(,
                {"ID": "Bottom", "ValueFormat": "Distance", "ValueAggregate": "Current",
                 "ValueWindow": "Move"}]}])" +
               (extended ? R"(, "HeartRateLimits": {"High": 170, "Low": 120, "Enabled": true}})"
                         : "}");
    };
    return R"({"CustomModes": [)" +
           mode(firstId, "Run", activity,
                R"({"ID": "Center", "ValueFormat": null, "ValueAggregate": null,
                    "ValueWindow": null, "KelvorApp": {"Index": 0}})") +
           ", " +
           mode(firstId + 1, "Swim", 6,
                R"({"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
                    "ValueWindow": "Move"})") +
           "]" +
           (extended ? R"(, "CustomModeGroups": [{"ID": 9, "Name": "Both", "ActivityID": 3,
                "CustomModeIDs": [)" +
                           std::to_string(firstId) + "], \"Timestamp\": 5}]}"
                     : "}");
}

struct Unread {
    const char* record;
    const char* value;
};

// Values that the JSON of a mode does not carry, or reads as something else.
const Unread kUnread[] = {
    {"AUTOPAUSE", "250"},            // read as on
    {"AUTOSTART", "3"},              // not read
    {"USEHW", "16643"},              // 0x4103: a bit no key names
    {"INT_TIMER_FLAGS", "5"},        // read as on
    {"INT_TIMER_1_FLAGS", "9"},      // not read
    {"INT_TIMER_1_MAXLIMIT", "77"},  // not read
    {"INT_TIMER_1_MINLIMIT", "12"},  // not read
    {"INT_TIMER_1_PADDING", "1"},    // not read
    {"HRLIMITSUSE", "4"},            // read as on (extended models)
    {"USERULE", "0"},                // a rule's switches are not read
    {"LOGRULE", "1"},
};

TEST(ModeValuesAsReadTest, AModeWrittenBackAsItReadsKeepsEveryByte) {
    for (const std::string model : {"Wren", "Moa"}) {
        const Bytes written = build(model, json(modes(model)));
        for (const Unread& unread : kUnread) {
            if (model == "Wren" && std::string(unread.record) == "HRLIMITSUSE") continue;
            for (int mode : {0, 1}) {
                if (mode == 1 && std::string(unread.record).find("RULE") != std::string::npos)
                    continue;
                SCOPED_TRACE(model + " " + unread.record + " of mode " + std::to_string(mode));
                const Bytes held = withValue(model, written, mode, unread.record, unread.value);
                ASSERT_NE(written, held);
                const ltjson::Json read = CustomModesAreaConverter::parse(model, held);
                ASSERT_EQ(ltjson::Json::OBJECT, read.type());
                EXPECT_EQ(held, build(model, read, held));
                // Without the image as read, the JSON alone decides.
                EXPECT_EQ(written, build(model, read));
            }
        }
    }
}

// What no member of the JSON carries goes back as the watch holds it: the type of the list of
// modes, an empty container of groups (the writer leaves out the container of no groups).
TEST(ModeValuesAsReadTest, WhatNoMemberCarriesGoesBackAsRead) {
    struct Row {
        const char* what;
        std::string model;
        std::function<void(ptree&)> change;
    };
    const auto typed = [](ptree& tree) {
        tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "FT_WEEKDAY");
    };
    const Row rows[] = {
        {"the list's type", "Wren", typed},
        {"the list's type", "Moa", typed},
        {"no groups", "Moa",
         [](ptree& tree) { tree.get_child("DEVICE_CUSTOM.SPORT_MODES").clear(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.model + " " + row.what);
        ptree tree = treeOf(row.model, build(row.model, json(modes(row.model))));
        row.change(tree);
        const Bytes held = imageOf(row.model, tree);
        const ltjson::Json read = CustomModesAreaConverter::parse(row.model, held);
        ASSERT_EQ(ltjson::Json::OBJECT, read.type());
        EXPECT_EQ(held, build(row.model, read, held));
    }
}

// The display list of the first mode of an image, as the reader gives it.
ptree firstDisplays(const std::string& model, const Bytes& image) {
    const ptree tree = treeOf(model, image);
    for (const auto& node : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
        if (node.first == "EXERCISE_MODES_MODE")
            return node.second.get_child("EXERCISE_MODES_DISPLAYS");
    return ptree();
}

TEST(ModeValuesAsReadTest, WhatTheJsonChangesIsWrittenAsTheJsonSays) {
    const std::string model = "Moa";
    const Bytes held = withValue(model, build(model, json(modes(model))), 0, "AUTOPAUSE", "250");

    // Switched off, the value goes.
    const ltjson::Json off = json(modes(model, "false"));
    EXPECT_EQ(build(model, off), build(model, off, held));

    // Another sport has other fixed displays: they follow the sport, the unread value stays.
    const ltjson::Json otherSport = json(modes(model, "true", 6));
    const Bytes moved = build(model, otherSport, held);
    ASSERT_NE(firstDisplays(model, build(model, json(modes(model)))),
              firstDisplays(model, build(model, otherSport)));
    EXPECT_EQ(firstDisplays(model, build(model, otherSport)), firstDisplays(model, moved));
    EXPECT_EQ(withValue(model, build(model, otherSport), 0, "AUTOPAUSE", "250"), moved);
}

TEST(ModeValuesAsReadTest, NewModesAndUnreadableImagesAreWrittenFromTheJson) {
    const std::string model = "Moa";
    const ltjson::Json input = json(modes(model));
    const Bytes plain = build(model, input);
    const Bytes held = withValue(model, plain, 0, "AUTOPAUSE", "250");
    // Mode ids that the image does not hold.
    const ltjson::Json renumbered = json(modes(model, "true", 3, 31));
    EXPECT_EQ(build(model, renumbered), build(model, renumbered, held));

    const Bytes erased(kArea, 0xFF);
    const Bytes cut(held.begin(), held.begin() + 40);
    for (const Bytes& unreadable : {erased, cut}) EXPECT_EQ(plain, build(model, input, unreadable));
}

// The reader takes a container under any tag it knows and settings of any layout it knows: a
// store whose bytes its records do not give back, or whose records lie where the writer does
// not put them, could not go back whole, so a save over it is refused. A text's bytes after the
// zero that ends it go with its record, and back.
TEST(ModeValuesAsReadTest, AStoreThatCannotGoBackWholeIsRefused) {
    // The store of `model` with a byte after the zero that ends the first mode's name.
    const auto named = [](const std::string& model) {
        Bytes store = build(model, json(modes(model)));
        const auto name =
            std::search(store.begin(), store.end(), std::begin("Run"), std::end("Run") - 1);
        EXPECT_NE(store.end(), name);
        if (name != store.end()) name[5] = 'x';
        return store;
    };
    // The store of "Grebe" with `change` made to its records.
    const auto changed = [](const std::function<void(ptree&)>& change) {
        ptree tree = treeOf("Grebe", build("Grebe", json(modes("Grebe"))));
        change(tree);
        return imageOf("Grebe", tree);
    };
    struct Row {
        const char* what;
        std::string model;
        Bytes store;
    };
    const Row rows[] = {
        // The reader of a model without groups leaves them out.
        {"groups on a model without them", "Wren", build("Grebe", json(modes("Grebe")))},
        {"a group under another tag", "Grebe", changed([](ptree& tree) {
             ptree& groups = tree.get_child("DEVICE_CUSTOM.SPORT_MODES");
             const ptree group = groups.front().second;
             groups.clear();
             groups.add_child("SPORT_MODE_EXERCISE", group);
         })},
        {"settings of another model's layout", "Grebe", changed([](ptree& tree) {
             const ptree wren = treeOf("Wren", build("Wren", json(modes("Wren"))));
             tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE")
                 .get_child("EXERCISE_MODES_SETTING") =
                 wren.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE")
                     .get_child("EXERCISE_MODES_SETTING");
         })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(ltjson::Json::OBJECT,
                  CustomModesAreaConverter::parse(row.model, row.store).type());
        EXPECT_FALSE(CustomModesAreaConverter::keepsWhole(row.model, row.store));
        Bytes image;
        std::vector<Vellum::BinaryBlockInfo> blocks;
        EXPECT_FALSE(CustomModesAreaConverter::createBinary(row.model, json(modes(row.model)),
                                                            kArea, image, blocks, row.store));
        EXPECT_TRUE(image.empty());
    }
    for (const std::string model : {"Wren", "Moa"}) {
        EXPECT_TRUE(CustomModesAreaConverter::keepsWhole(model, named(model)));
        EXPECT_EQ(named(model), build(model, json(modes(model)), named(model)));
        EXPECT_TRUE(CustomModesAreaConverter::keepsWhole(model, build(model, json(modes(model)))));
        EXPECT_FALSE(CustomModesAreaConverter::keepsWhole(model, Bytes(kArea, 0xFF)));
    }
    EXPECT_TRUE(CustomModesAreaConverter::isErased(Bytes(kArea, 0xFF)));
    EXPECT_FALSE(CustomModesAreaConverter::isErased(build("Wren", json(modes("Wren")))));
}

// A watch that stores no mode ids: the JSON's id is the mode's place as it was read, so a mode
// that moves up takes its own values, not those of the mode that was before it.
TEST(ModeValuesAsReadTest, AModeWithoutStoredIdIsMatchedByItsPlaceAsRead) {
    const std::string model = "Wren";
    const Bytes held =
        withValue(model, withValue(model, build(model, json(modes(model))), 0, "AUTOSTART", "5"), 1,
                  "AUTOSTART", "3");
    const ltjson::Json read = CustomModesAreaConverter::parse(model, held);
    const ltjson::Json second(
        ltjson::Json::object{{"CustomModes", ltjson::Json::array{read["CustomModes"][1]}}});
    const ptree written = treeOf(model, build(model, second, held));
    const ptree& mode = written.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE");
    std::string autoStart;
    for (const auto& record : mode.get_child("EXERCISE_MODES_SETTING"))
        if (record.second.get<std::string>("NAME") == "AUTOSTART")
            autoStart = record.second.get<std::string>("VALUE");
    EXPECT_EQ("3", autoStart);
}

// The value of the record `name` in the settings of mode `mode` (from 0) of an image.
std::string settingOf(const std::string& model, const Bytes& image, int mode,
                      const std::string& name) {
    const ptree tree = treeOf(model, image);
    int at = 0;
    for (const auto& node : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
        if (node.first != "EXERCISE_MODES_MODE" || at++ != mode) continue;
        for (const auto& list : node.second)
            for (const auto& record : list.second)
                if (record.first == "DATA" && record.second.get<std::string>("NAME", "") == name)
                    return record.second.get<std::string>("VALUE", "");
    }
    return "";
}

// Two modes that read as one id: the first stores 2, the second stores none and reads as its
// place, 2. Each goes back with its own values, its stored id included, whether the modes are
// written back as read or the first is stamped anew as a sport-mode write does.
TEST(ModeValuesAsReadTest, TwoModesReadAsOneIdEachKeepTheirOwnValues) {
    for (const std::string model : {"Grebe", "Moa"}) {
        SCOPED_TRACE(model);
        Bytes held = build(model, json(modes(model)));
        for (const Unread& own : {Unread{"CMIDLOW", "2"}, Unread{"AUTOSTART", "5"},
                                  Unread{"INT_TIMER_1_MAXLIMIT", "77"}})
            held = withValue(model, held, 0, own.record, own.value);
        for (const Unread& own : {Unread{"CMIDLOW", "0"}, Unread{"AUTOSTART", "3"},
                                  Unread{"INT_TIMER_1_MAXLIMIT", "12"}})
            held = withValue(model, held, 1, own.record, own.value);
        const ltjson::Json read = CustomModesAreaConverter::parse(model, held);
        ASSERT_EQ(2, read["CustomModes"][0]["CustomModeID"].int_value());
        ASSERT_EQ(2, read["CustomModes"][1]["CustomModeID"].int_value());
        EXPECT_EQ(held, build(model, read, held));

        ltjson::Json::array stamped = read["CustomModes"].array_items();
        ltjson::Json::object first = stamped[0].object_items();
        for (auto& member : first)
            if (member.first == "SettingsTimestamp") member.second = ltjson::Json(1700000000);
        stamped[0] = ltjson::Json(first);
        ltjson::Json::object document = read.object_items();
        for (auto& member : document)
            if (member.first == "CustomModes") member.second = ltjson::Json(stamped);
        const Bytes written = build(model, ltjson::Json(document), held);
        EXPECT_EQ(withValue(model, held, 0, "SETTING", "1700000000"), written);
        EXPECT_EQ("0", settingOf(model, written, 1, "CMIDLOW"));
        EXPECT_EQ("3", settingOf(model, written, 1, "AUTOSTART"));
        EXPECT_EQ("12", settingOf(model, written, 1, "INT_TIMER_1_MAXLIMIT"));
    }
}

// The document with the group of id `group` deleted as the sport-mode service deletes it: the
// modes that only that group named go with it.
ltjson::Json withoutGroup(const ltjson::Json& document, int group) {
    ltjson::Json::array groups;
    std::vector<int64_t> orphans;
    for (const ltjson::Json& each : document["CustomModeGroups"].array_items()) {
        if (each["ID"].int_value() != group)
            groups.push_back(each);
        else
            for (const ltjson::Json& id : each["CustomModeIDs"].array_items())
                orphans.push_back(id.int_value());
    }
    for (const ltjson::Json& each : groups)
        for (const ltjson::Json& id : each["CustomModeIDs"].array_items())
            orphans.erase(std::remove(orphans.begin(), orphans.end(), id.int_value()),
                          orphans.end());
    ltjson::Json::array modes;
    for (const ltjson::Json& mode : document["CustomModes"].array_items())
        if (std::count(orphans.begin(), orphans.end(), mode["CustomModeID"].int_value()) == 0)
            modes.push_back(mode);
    return ltjson::Json(ltjson::Json::object{{"CustomModes", modes}, {"CustomModeGroups", groups}});
}

// The stored places of the modes each group of an image names, groups in order.
std::vector<std::string> groupMembers(const std::string& model, const Bytes& image) {
    std::vector<std::string> members;
    const ptree tree = treeOf(model, image);
    for (const auto& group : tree.get_child("DEVICE_CUSTOM.SPORT_MODES"))
        for (const auto& member : group.second)
            if (member.first == "SPORT_MODE_EXERCISE")
                members.push_back(member.second.get<std::string>("DATA.VALUE", "?"));
    return members;
}

// Stored ids 5, 0 and 2: the second reads as its place, 2, as the third does; each mode has a
// group of its own. Deleting the first group drops the first mode: the others move up a place,
// and each goes back with its own values, not those of the mode that stood at its new place.
TEST(ModeValuesAsReadTest, ModesMovedUpByADeletedGroupKeepTheirOwnValues) {
    for (const std::string model : {"Grebe", "Moa"}) {
        SCOPED_TRACE(model);
        const auto mode = [](int id, const std::string& name) {
            return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": ")" + name +
                   R"(", "ActivityID": 3, "AutoPause": true,
                "IntervalTimer": {"Enabled": true, "Repetitions": 2,
                                  "Intervals": [{"Time": 300}, {"Distance": 1000}]},
                "Displays": [{"TemplateType": "Data1Field", "Fields": [{"ID": "Center",
                    "ValueFormat": "HeartRate", "ValueAggregate": "Current",
                    "ValueWindow": "Move"}]}]})";
        };
        const auto group = [](int id, int mode) {
            return R"({"ID": )" + std::to_string(id) + R"(, "Name": "G", "ActivityID": 3,
                "CustomModeIDs": [)" +
                   std::to_string(mode) + "]}";
        };
        Bytes held =
            build(model, json(R"({"CustomModes": [)" + mode(5, "A") + ", " + mode(2, "B") + ", " +
                              mode(3, "C") + R"(], "CustomModeGroups": [)" + group(1, 5) + ", " +
                              group(2, 2) + ", " + group(3, 3) + "]}"));
        const Unread own[3][4] = {
            {{"CMIDLOW", "5"},
             {"AUTOSTART", "7"},
             {"INT_TIMER_1_MAXLIMIT", "71"},
             {"INT_TIMER_1_MINLIMIT", "11"}},
            {{"CMIDLOW", "0"},
             {"AUTOSTART", "3"},
             {"INT_TIMER_1_MAXLIMIT", "77"},
             {"INT_TIMER_1_MINLIMIT", "12"}},
            {{"CMIDLOW", "2"},
             {"AUTOSTART", "5"},
             {"INT_TIMER_1_MAXLIMIT", "88"},
             {"INT_TIMER_1_MINLIMIT", "13"}},
        };
        for (int m = 0; m < 3; ++m)
            for (const Unread& value : own[m])
                held = withValue(model, held, m, value.record, value.value);
        // The document as the service holds it.
        const ltjson::Json read = CustomModesAreaConverter::withPlacesAsRead(
            CustomModesAreaConverter::parse(model, held));
        ASSERT_EQ(3u, read["CustomModes"].array_items().size());
        for (int m : {1, 2}) ASSERT_EQ(2, read["CustomModes"][m]["CustomModeID"].int_value());

        const Bytes written = build(model, withoutGroup(read, 1), held);
        for (int m : {0, 1}) {
            SCOPED_TRACE("mode " + std::to_string(m));
            for (const Unread& value : own[m + 1]) {
                // At its new place a stored 0 would read as another id: the id is stored.
                const std::string expected =
                    std::string(value.record) == "CMIDLOW" ? "2" : value.value;
                EXPECT_EQ(expected, settingOf(model, written, m, value.record)) << value.record;
            }
        }
        const ltjson::Json again = CustomModesAreaConverter::parse(model, written);
        EXPECT_EQ(2, again["CustomModes"][0]["CustomModeID"].int_value());
        EXPECT_EQ(2, again["CustomModes"][1]["CustomModeID"].int_value());
        // Both groups name id 2; each still names its own mode, the third group the mode read
        // third, now second. A rename of that group keeps it so.
        EXPECT_EQ((std::vector<std::string>{"0", "1"}), groupMembers(model, written));
        ltjson::Json::array groups = withoutGroup(read, 1)["CustomModeGroups"].array_items();
        ltjson::Json::object renamed = groups[1].object_items();
        for (auto& member : renamed)
            if (member.first == "Name") member.second = ltjson::Json("Renamed");
        groups[1] = ltjson::Json(renamed);
        const ltjson::Json edited(ltjson::Json::object{
            {"CustomModes", withoutGroup(read, 1)["CustomModes"]}, {"CustomModeGroups", groups}});
        EXPECT_EQ((std::vector<std::string>{"0", "1"}),
                  groupMembers(model, build(model, edited, held)));
    }
}

// The place each mode carries is the service's own: a document that carries it writes the
// same store as one that does not, and it never reaches the watch.
TEST(ModeValuesAsReadTest, PlacesAsReadWriteNothingOfTheirOwn) {
    for (const std::string model : {"Wren", "Moa"}) {
        SCOPED_TRACE(model);
        const ltjson::Json input = json(modes(model));
        const ltjson::Json placed = CustomModesAreaConverter::withPlacesAsRead(input);
        ASSERT_EQ(2, placed["CustomModes"][1]["PlaceAsRead"].int_value());
        const Bytes plain = build(model, input);
        EXPECT_EQ(plain, build(model, placed));
        const Bytes held = withValue(model, plain, 1, "AUTOSTART", "3");
        EXPECT_EQ(held, build(model, placed, held));
        EXPECT_EQ(held, build(model, CustomModesAreaConverter::withPlacesAsRead(placed), held));
    }
}

// A rule of a mode: the index of its app in the apps area and its two switches.
struct Rule {
    int index;
    int shown;
    int logged;
    bool operator==(const Rule& other) const {
        return index == other.index && shown == other.shown && logged == other.logged;
    }
};

std::ostream& operator<<(std::ostream& out, const Rule& rule) {
    return out << "{" << rule.index << "," << rule.shown << "," << rule.logged << "}";
}

// The rule node of mode `mode` (from 0) of a tree; none when it has no rules.
boost::optional<ptree&> rulesOf(ptree& tree, int mode) {
    int at = 0;
    for (auto& node : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
        if (node.first == "EXERCISE_MODES_MODE" && at++ == mode)
            return node.second.get_child_optional("EXERCISE_MODES_RULES");
    return boost::none;
}

std::vector<Rule> rulesIn(const std::string& model, const Bytes& image, int mode) {
    ptree tree = treeOf(model, image);
    std::vector<Rule> rules;
    const auto node = rulesOf(tree, mode);
    if (!node) return rules;
    for (const auto& rule : *node) {
        Rule read{-1, -1, -1};
        for (const auto& record : rule.second) {
            const std::string name = record.second.get<std::string>("NAME", "");
            const int value = record.second.get<int>("VALUE", -1);
            if (name == "RULEIDX") read.index = value;
            if (name == "USERULE") read.shown = value;
            if (name == "LOGRULE") read.logged = value;
        }
        rules.push_back(read);
    }
    return rules;
}

// The image with the rules of mode `mode` replaced by `rules` (records as the writer makes
// them, taken from the mode's first rule).
Bytes withRules(const std::string& model, const Bytes& image, int mode,
                const std::vector<Rule>& rules) {
    ptree tree = treeOf(model, image);
    const auto node = rulesOf(tree, mode);
    EXPECT_TRUE(node);
    if (!node) return image;
    const ptree first = node->front().second;
    node->clear();
    for (const Rule& rule : rules) {
        ptree& added = node->add_child("EXERCISE_MODES_RULE", first);
        for (auto& record : added) {
            const std::string name = record.second.get<std::string>("NAME", "");
            if (name == "RULEIDX") record.second.put("VALUE", rule.index);
            if (name == "USERULE") record.second.put("VALUE", rule.shown);
            if (name == "LOGRULE") record.second.put("VALUE", rule.logged);
        }
    }
    return imageOf(model, tree);
}

// A watch's rules may name apps that no display shows (logged only). The apps area is written
// anew from the apps the displays show, so a read-then-save keeps a mode's rules only where
// each names an app written at its index; otherwise the mode's rules are those its JSON gives.
TEST(ModeValuesAsReadTest, RulesWrittenBackNameTheAppsTheyNamedAsRead) {
    const std::string model = "Moa";
    const auto mode = [](int id, bool showsApp) {
        return R"({"CustomModeID": )" + std::to_string(id) + R"(, "Name": "M", "ActivityID": 3,
            "Displays": [{"TemplateType": "Data1Field", "Fields": [{"ID": "Center", )" +
               (showsApp ? R"("KelvorApp": {"Index": 0}}]}]})"
                         : R"("ValueFormat": "HeartRate", "ValueAggregate": "Current",
                              "ValueWindow": "Move"}]}]})");
    };
    const ltjson::Json appsArea = json(R"([{"ActivityID": 1, "Name": "A", "Binary": [1]},
                                           {"ActivityID": 1, "Name": "B", "Binary": [2]},
                                           {"ActivityID": 1, "Name": "C", "Binary": [3]}])");
    struct Row {
        const char* what;
        bool secondShowsApp;
        std::vector<Rule> first;   // the first mode's rules as the watch holds them
        std::vector<Rule> second;  // the second mode's, when it shows an app
        std::vector<Rule> firstWritten;
    };
    const Row rows[] = {
        {"a logged-only rule past the apps the save writes",
         false,
         {{0, 1, 0}, {1, 0, 1}},
         {},
         {{0, 1, 0}}},
        {"a logged-only rule at the index of another mode's app",
         true,
         {{0, 1, 0}, {1, 0, 1}},
         {{2, 1, 0}},
         {{0, 1, 0}}},
        {"a logged-only rule naming the shown app",
         false,
         {{0, 1, 0}, {0, 0, 1}},
         {},
         {{0, 1, 0}, {0, 0, 1}}},
        {"switches the JSON does not carry", true, {{0, 0, 1}}, {{1, 1, 1}}, {{0, 0, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ltjson::Json input =
            json(R"({"CustomModes": [)" + mode(1, true) + ", " + mode(2, row.secondShowsApp) +
                 R"(], "CustomModeGroups": [{"ID": 9, "Name": "G", "ActivityID": 3,
                 "CustomModeIDs": [1, 2]}]})");
        Bytes held = withRules(model, build(model, input), 0, row.first);
        if (row.secondShowsApp) held = withRules(model, held, 1, row.second);

        const ltjson::Json read = CustomModesAreaConverter::addAppsToCustomModes(
            CustomModesAreaConverter::parse(model, held), appsArea.array_items());
        const Bytes saved = build(model, read, held);
        const std::vector<ltjson::Json> written =
            CustomModesAreaConverter::getAppsFromCustomModes(read);

        EXPECT_EQ(row.firstWritten, rulesIn(model, saved, 0));
        for (int m = 0; m < 2; ++m) {
            const std::vector<Rule> before = rulesIn(model, held, m);
            const std::vector<Rule> after = rulesIn(model, saved, m);
            for (std::size_t k = 0; k < after.size(); ++k) {
                SCOPED_TRACE("mode " + std::to_string(m) + " rule " + std::to_string(k));
                if (static_cast<std::size_t>(after[k].index) >= written.size() ||
                    k >= before.size()) {
                    ADD_FAILURE() << "rule " << after[k] << " of " << written.size()
                                  << " apps written, " << before.size() << " rules read";
                    continue;
                }
                EXPECT_EQ(appsArea[static_cast<std::size_t>(before[k].index)]["Name"],
                          written[static_cast<std::size_t>(after[k].index)]["Name"]);
            }
        }
        // The displays as read stay, with the rules or without them.
        ptree heldTree = treeOf(model, held);
        ptree savedTree = treeOf(model, saved);
        EXPECT_EQ(heldTree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE")
                      .get_child("EXERCISE_MODES_DISPLAYS"),
                  savedTree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE")
                      .get_child("EXERCISE_MODES_DISPLAYS"));
    }
}

// Rules that no display shows (logged only) name apps in the apps area; a save whose modes show
// no app leaves that area as it is, so the rules go back as the watch holds them.
TEST(ModeValuesAsReadTest, LoggedRulesStayWhereNoModeShowsAnApp) {
    for (const std::string model : {"Wren", "Moa"}) {
        SCOPED_TRACE(model);
        std::string text = modes(model);
        const std::string app = R"("ValueFormat": null, "ValueAggregate": null,
                    "ValueWindow": null, "KelvorApp": {"Index": 0})";
        text.replace(
            text.find(app), app.size(),
            R"("ValueFormat": "Speed", "ValueAggregate": "Current", "ValueWindow": "Move")");
        ptree shown = treeOf(model, build(model, json(modes(model))));
        const auto rules = rulesOf(shown, 0);
        ASSERT_TRUE(rules);
        ptree tree = treeOf(model, build(model, json(text)));
        ptree& first = tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE");
        ASSERT_FALSE(first.get_child_optional("EXERCISE_MODES_RULES"));
        first.add_child("EXERCISE_MODES_RULES", *rules);
        const Bytes held = withRules(model, imageOf(model, tree), 0, {{1, 0, 1}, {3, 0, 1}});
        const ltjson::Json read = CustomModesAreaConverter::parse(model, held);
        ASSERT_FALSE(CustomModesAreaConverter::containsApps(read));
        EXPECT_EQ(held, build(model, read, held));
    }
}

// The store `image` with display `at` of its first mode on template `panel`.
Bytes withTemplate(const std::string& model, const Bytes& image, int panel, std::size_t at = 0) {
    ptree tree = treeOf(model, image);
    ptree& mode = tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE");
    ptree& display = std::next(mode.get_child("EXERCISE_MODES_DISPLAYS").begin(), at)->second;
    for (auto& data : display.get_child("EXERCISE_MODES_DISP_SETTING"))
        if (data.second.get<std::string>("NAME", "") == "TEMPLATE") data.second.put("VALUE", panel);
    return imageOf(model, tree);
}

// The panel the writer stores for a display of template `type` on `model`; -1 where none.
int panelOf(const std::string& model, const std::string& type) {
    const std::string text = R"({"CustomModes": [{"CustomModeID": 1, "Name": "M",
        "ActivityID": 3, "Displays": [{"TemplateType": ")" +
                             type + R"(", "Fields": [{"ID": "Center", "ValueFormat":
        "HeartRate", "ValueAggregate": "Current", "ValueWindow": "Move"}]}]}],
        "CustomModeGroups": [{"ID": 9, "Name": "G", "ActivityID": 3, "CustomModeIDs": [1]}]})";
    const ptree tree = treeOf(model, build(model, json(text)));
    for (const auto& data : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE."
                                           "EXERCISE_MODES_DISPLAYS")
                                .front()
                                .second.get_child("EXERCISE_MODES_DISP_SETTING"))
        if (data.second.get<std::string>("NAME", "") == "TEMPLATE")
            return data.second.get<int>("VALUE");
    return -1;
}

// A save of `modes` over `held` with `apps` as the apps area read again, as the drivers save;
// none where it is refused.
std::optional<Bytes> saved(const std::string& model, const ltjson::Json& modes, const Bytes& held,
                           const ltjson::Json& apps) {
    Vellum::ModeAppsToSave toSave;
    const auto readApps = [&apps](ltjson::Json& out) {
        out = apps;
        return DEVICE_RESULT_OK;
    };
    if (Vellum::modeAppsToSave(modes, readApps, toSave) != DEVICE_RESULT_OK) return std::nullopt;
    Bytes image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    if (!CustomModesAreaConverter::createBinary(model, toSave.modes, kArea, image, blocks, held))
        return std::nullopt;
    return image;
}

ltjson::Json withMode(const ltjson::Json& document, std::size_t at,
                      const std::function<void(ltjson::Json::map&)>& change) {
    ltjson::Json::array modes = document["CustomModes"].array_items();
    ltjson::Json::map mode = modes[at].map_items();
    change(mode);
    modes[at] = ltjson::Json(std::move(mode));
    ltjson::Json::map changed = document.map_items();
    changed["CustomModes"] = std::move(modes);
    return ltjson::Json(std::move(changed));
}

// A watch may hold a user display on a template the writer has no layout for. Where its mode
// shows an app, the apps area is written anew and the displays as read cannot simply go back;
// whatever the save (the modes as read, another mode changed, an app put into that display),
// the display comes back as read or the save is refused. A client that removes the display
// has it removed; a mode that shows no app keeps it byte for byte.
TEST(ModeValuesAsReadTest, ADisplayTheWriterCannotMakeIsNeverLostOnASave) {
    const std::string app = R"({"ID": "Center", "KelvorApp": {"Index": 0}})";
    const std::string heartRate = R"({"ID": "Center", "ValueFormat": "HeartRate",
        "ValueAggregate": "Current", "ValueWindow": "Move"})";
    const ltjson::Json apps = json(R"([{"ActivityID": 1, "Name": "A", "Binary": [1]}])");
    const ltjson::Json appWithCode = json(R"({"ActivityID": 1, "Name": "A", "Binary": [1]})");
    enum class Shown { kInThatDisplay, kInAnother, kNone };
    for (const std::string model : {"Siskin", "Moa", "Wren"})
        for (const Shown shown : {Shown::kInThatDisplay, Shown::kInAnother, Shown::kNone}) {
            SCOPED_TRACE(model + " app shown " + std::to_string(static_cast<int>(shown)));
            const auto mode = [](int id, const std::string& first, const std::string& second) {
                return R"({"CustomModeID": )" + std::to_string(id) +
                       R"(, "Name": "M", "ActivityID": 3, "Displays": [
                    {"TemplateType": "Data1Field", "Fields": [)" +
                       first + R"(]}, {"TemplateType": "Data1Field", "Fields": [)" + second +
                       "]}]}";
            };
            const std::string text =
                R"({"CustomModes": [)" +
                mode(1, shown == Shown::kInThatDisplay ? app : heartRate,
                     shown == Shown::kInAnother ? app : heartRate) +
                ", " + mode(2, heartRate, heartRate) + "]" +
                (model == "Wren" ? "}"
                                 : R"(, "CustomModeGroups": [{"ID": 9, "Name": "G",
                                      "ActivityID": 3, "CustomModeIDs": [1]}]})");
            const Bytes held = withTemplate(
                model,
                build(model, CustomModesAreaConverter::addAppsToCustomModes(json(text),
                                                                            apps.array_items())),
                263);
            ASSERT_TRUE(CustomModesAreaConverter::keepsWhole(model, held));
            const ltjson::Json bare = CustomModesAreaConverter::parse(model, held);
            ASSERT_EQ(bare["CustomModes"][0]["Displays"][0]["TemplateType"], "");
            const ltjson::Json read =
                CustomModesAreaConverter::addAppsToCustomModes(bare, apps.array_items());
            const auto displaysOf = [&model](const Bytes& image) {
                return treeOf(model, image).get_child(
                    "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_DISPLAYS");
            };
            const ptree asRead = displaysOf(held);

            // The modes as read, with their apps or as references; another mode changed.
            for (const ltjson::Json& modes :
                 {read, bare, withMode(read, 1, [](ltjson::Json::map& m) { m["Name"] = "N"; })}) {
                const std::optional<Bytes> image = saved(model, modes, held, apps);
                if (shown == Shown::kNone) {
                    ASSERT_TRUE(image);
                    if (modes == read || modes == bare) {
                        EXPECT_EQ(*image, held);
                    }
                }
                if (image) {
                    EXPECT_TRUE(displaysOf(*image) == asRead);
                }
            }
            // An app put into that display: the writer cannot write that display.
            const ltjson::Json withApp = withMode(read, 0, [&](ltjson::Json::map& m) {
                ltjson::Json::array displays = m["Displays"].array_items();
                ltjson::Json::map display = displays[0].map_items();
                display["Fields"] = ltjson::Json::array{
                    ltjson::Json::object{{"ID", "Center"}, {"KelvorApp", appWithCode}}};
                displays[0] = ltjson::Json(std::move(display));
                m["Displays"] = std::move(displays);
            });
            EXPECT_FALSE(saved(model, withApp, held, apps));
            // That display removed: written without it.
            const ltjson::Json removed = withMode(read, 0, [](ltjson::Json::map& m) {
                ltjson::Json::array displays = m["Displays"].array_items();
                displays.erase(displays.begin());
                m["Displays"] = std::move(displays);
            });
            const std::optional<Bytes> image = saved(model, removed, held, apps);
            ASSERT_TRUE(image);
            const ltjson::Json left =
                CustomModesAreaConverter::parse(model, *image)["CustomModes"][0]["Displays"];
            ASSERT_EQ(left.array_items().size(), 1u);
            EXPECT_EQ(left[0]["TemplateType"], "Data1Field");

            // A display of the client's own that the writer cannot make, beside an edit of a
            // mode whose displays it makes all: written as asked, that display left out.
            if (shown != Shown::kNone) continue;  // the first mode's own display stops these
            const ltjson::Json added = withMode(read, 1, [&](ltjson::Json::map& m) {
                ltjson::Json::array displays = m["Displays"].array_items();
                ltjson::Json::map edited = displays[0].map_items();
                edited["Fields"] = json(R"([{"ID": "Center", "ValueFormat": "HeartRate",
                    "ValueAggregate": "Avg", "ValueWindow": "Move"}])");
                displays[0] = ltjson::Json(std::move(edited));
                displays.push_back(json(R"({"TemplateType": "", "Fields": [)" + heartRate + "]}"));
                m["Displays"] = std::move(displays);
            });
            const std::optional<Bytes> withOwn = saved(model, added, held, apps);
            ASSERT_TRUE(withOwn);
            const ltjson::Json second =
                CustomModesAreaConverter::parse(model, *withOwn)["CustomModes"][1]["Displays"];
            ASSERT_EQ(second.array_items().size(), 2u);
            EXPECT_EQ(second[0]["Fields"][0]["ValueAggregate"], "Avg");
        }
}

// A watch may store more fields in a display than its template holds; the writer writes those
// the template holds. Where the JSON still gives the others, a save that writes apps (and so
// cannot take the displays as read back) is refused rather than losing them, and a save that
// writes no apps gives the display back as read.
TEST(ModeValuesAsReadTest, FieldsPastWhatTheTemplateHoldsAreNeverLostOnASave) {
    const ltjson::Json apps = json(R"([{"ActivityID": 1, "Name": "A", "Binary": [1]},
                                        {"ActivityID": 2, "Name": "B", "Binary": [2, 3]}])");
    const std::string fields = R"([{"ID": "Top", "KelvorApp": {"Index": 0}},
        {"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
         "ValueWindow": "Move"},
        {"ID": "Bottom", "KelvorApp": {"Index": 1}}])";
    for (const std::string model : {"Moa", "Siskin"}) {
        SCOPED_TRACE(model);
        const std::string text = R"({"CustomModes": [{"CustomModeID": 1, "Name": "M",
            "ActivityID": 3, "Displays": [{"TemplateType": "Data3Fields", "Fields": )" +
                                 fields + R"(}]}], "CustomModeGroups": [{"ID": 9, "Name": "G",
            "ActivityID": 3, "CustomModeIDs": [1]}]})";
        const int oneField = panelOf(model, "Data1Field");
        ASSERT_GE(oneField, 0);
        const Bytes held = withTemplate(
            model,
            build(model, CustomModesAreaConverter::addAppsToCustomModes(json(text),
                                                                        apps.array_items())),
            oneField);
        ASSERT_TRUE(CustomModesAreaConverter::keepsWhole(model, held));
        const ltjson::Json bare = CustomModesAreaConverter::parse(model, held);
        const ltjson::Json& display = bare["CustomModes"][0]["Displays"][0];
        ASSERT_EQ(display["TemplateType"], "Data1Field");
        ASSERT_EQ(display["Fields"].array_items().size(), 3u);
        const auto displaysOf = [&model](const Bytes& image) {
            return treeOf(model, image).get_child(
                "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_DISPLAYS");
        };
        // The apps read again are written: the displays as read cannot go back.
        const std::optional<Bytes> image = saved(model, bare, held, apps);
        if (image) {
            EXPECT_TRUE(displaysOf(*image) == displaysOf(held));
        }
        // No apps area to write: the store goes back as read.
        const std::optional<Bytes> plain = saved(model, bare, held, ltjson::Json::array{});
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, held);
        // One of its fields edited on the template as read: the fields past it are still
        // given, and refused. Put by the client on a template that holds them all, they save.
        const auto edited = [&](const char* type, std::size_t field) {
            return withMode(bare, 0, [&](ltjson::Json::map& m) {
                ltjson::Json::map first = m["Displays"][0].map_items();
                ltjson::Json::array given = first["Fields"].array_items();
                ltjson::Json::map changed = given[field].map_items();
                changed["ValueAggregate"] = "Avg";
                given[field] = ltjson::Json(std::move(changed));
                first["Fields"] = std::move(given);
                first["TemplateType"] = type;
                m["Displays"] = ltjson::Json::array{ltjson::Json(std::move(first))};
            });
        };
        EXPECT_FALSE(saved(model, edited("Data1Field", 1), held, apps));
        const std::optional<Bytes> onThree = saved(model, edited("Data3Fields", 1), held, apps);
        ASSERT_TRUE(onThree);
        const ltjson::Json three =
            CustomModesAreaConverter::parse(model, *onThree)["CustomModes"][0]["Displays"][0];
        EXPECT_EQ(three["TemplateType"], "Data3Fields");
        EXPECT_EQ(three["Fields"].array_items().size(), 3u);
        EXPECT_EQ(three["Fields"][1]["ValueAggregate"], "Avg");
    }
}

// A display the JSON gives as read is never written short, wherever the client's edits put
// it: after a display removed before it (one with fields past its template), or beside a
// display added (one the writer has no layout for). Displays are matched as written, not by
// their place in the list.
TEST(ModeValuesAsReadTest, ADisplayGivenAsReadIsNeverWrittenShortBesideDisplaysRemovedOrAdded) {
    const ltjson::Json apps = json(R"([{"ActivityID": 1, "Name": "A", "Binary": [1]},
                                        {"ActivityID": 2, "Name": "B", "Binary": [2, 3]}])");
    const std::string heartRate = R"({"ID": "Center", "ValueFormat": "HeartRate",
        "ValueAggregate": "Current", "ValueWindow": "Move"})";
    const std::string threeFields = R"([{"ID": "Top", "KelvorApp": {"Index": 0}},
        {"ID": "Center", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
         "ValueWindow": "Move"}, {"ID": "Bottom", "KelvorApp": {"Index": 1}}])";
    const ltjson::Json added = json(R"({"TemplateType": "Data3Fields", "Fields": [
        {"ID": "Top", "ValueFormat": "Speed", "ValueAggregate": "Current", "ValueWindow": "Move"},
        {"ID": "Center", "ValueFormat": "Pace", "ValueAggregate": "Current", "ValueWindow": "Move"},
        {"ID": "Bottom", "ValueFormat": "HeartRate", "ValueAggregate": "Current",
         "ValueWindow": "Move"}]})");
    const auto withDisplays = [](const ltjson::Json& document,
                                 const std::function<void(ltjson::Json::array&)>& change) {
        return withMode(document, 0, [&](ltjson::Json::map& mode) {
            ltjson::Json::array displays = mode["Displays"].array_items();
            change(displays);
            mode["Displays"] = std::move(displays);
        });
    };
    struct Case {
        const char* name;
        std::size_t changedDisplay;  // the display held on another template
        bool toOneField;             // that template: one field (else one without a layout)
        std::function<void(ltjson::Json::array&)> edit;
    };
    const Case cases[] = {
        {"the display before removed", 1, true,
         [](ltjson::Json::array& d) { d.erase(d.begin()); }},
        {"a display added", 0, false, [&](ltjson::Json::array& d) { d.push_back(added); }},
    };
    for (const std::string model : {"Moa", "Siskin"})
        for (const Case& c : cases) {
            SCOPED_TRACE(model + ", " + c.name);
            const std::string text = R"({"CustomModes": [{"CustomModeID": 1, "Name": "M",
                "ActivityID": 3, "Displays": [{"TemplateType": "Data1Field", "Fields": [)" +
                                     heartRate + R"(]}, {"TemplateType": "Data3Fields",
                "Fields": )" + threeFields + R"(}]}], "CustomModeGroups": [{"ID": 9,
                "Name": "G", "ActivityID": 3, "CustomModeIDs": [1]}]})";
            const int panel = c.toOneField ? panelOf(model, "Data1Field") : 263;
            ASSERT_GE(panel, 0);
            const Bytes held = withTemplate(
                model,
                build(model, CustomModesAreaConverter::addAppsToCustomModes(json(text),
                                                                            apps.array_items())),
                panel, c.changedDisplay);
            ASSERT_TRUE(CustomModesAreaConverter::keepsWhole(model, held));
            const ltjson::Json bare = CustomModesAreaConverter::parse(model, held);
            const ltjson::Json kept = bare["CustomModes"][0]["Displays"][c.changedDisplay];
            ASSERT_FALSE(kept["Fields"].array_items().empty());
            const ltjson::Json edited = withDisplays(bare, c.edit);
            const std::optional<Bytes> image = saved(model, edited, held, apps);
            if (!image) continue;
            const ltjson::Json read = CustomModesAreaConverter::parse(model, *image);
            const ltjson::Json::array& written = read["CustomModes"][0]["Displays"].array_items();
            EXPECT_NE(std::find(written.begin(), written.end(), kept), written.end())
                << kept.dump();
        }
}


// A client that puts a display on another template keeps the fields it had; the writer builds
// that template's fields from the first ones given, as for any display of the client's own, so
// the save goes through as the JSON alone builds it, whether it writes apps or not. Everyday
// edits beside it (a rename, a field changed, a display added, removed or moved) save too.
TEST(ModeValuesAsReadTest, ADisplayPutOnAnotherTemplateIsBuiltAsTheWriterBuildsIt) {
    const ltjson::Json apps = json(R"([{"ActivityID": 1, "Name": "A", "Binary": [1]}])");
    const auto field = [](const char* id, const char* format) {
        return json(std::string(R"({"ID": ")") + id + R"(", "ValueFormat": ")" + format +
                    R"(", "ValueAggregate": "Current", "ValueWindow": "Move"})");
    };
    const auto displays = [](ltjson::Json::map& mode,
                             const std::function<void(ltjson::Json::array&)>& change) {
        ltjson::Json::array all = mode["Displays"].array_items();
        change(all);
        mode["Displays"] = std::move(all);
    };
    const auto onTemplate = [](ltjson::Json::array& all, std::size_t at, const char* type) {
        ltjson::Json::map display = all[at].map_items();
        display["TemplateType"] = type;
        all[at] = ltjson::Json(std::move(display));
    };
    struct Row {
        const char* what;
        std::function<void(ltjson::Json::map&)> edit;
        std::size_t display;  // the display whose fields are checked, and how many it is built
        std::size_t fields;   // with (0: not checked)
        const char* first;    // the value format of its first field
    };
    const Row rows[] = {
        {"Data3Fields to Data1Field",
         [&](ltjson::Json::map& m) {
             displays(m, [&](ltjson::Json::array& d) { onTemplate(d, 0, "Data1Field"); });
         },
         0, 1, "Speed"},
        {"Data3Fields to Data2Fields",
         [&](ltjson::Json::map& m) {
             displays(m, [&](ltjson::Json::array& d) { onTemplate(d, 0, "Data2Fields"); });
         },
         0, 2, "Speed"},
        {"Data2Fields to Data1Field",
         [&](ltjson::Json::map& m) {
             displays(m, [&](ltjson::Json::array& d) { onTemplate(d, 1, "Data1Field"); });
         },
         1, 1, "Pace"},
        {"a new Data1Field of two fields put first",
         [&](ltjson::Json::map& m) {
             displays(m, [&](ltjson::Json::array& d) {
                 d.insert(d.begin(), ltjson::Json::object{
                                         {"TemplateType", "Data1Field"},
                                         {"Fields", ltjson::Json::array{field("Center", "HeartRate"),
                                                                        field("Bottom", "Speed")}}});
             });
         },
         0, 1, "HeartRate"},
        {"a rename", [](ltjson::Json::map& m) { m["Name"] = "Renamed"; }, 0, 3, "Speed"},
        {"one field changed",
         [&](ltjson::Json::map& m) {
             displays(m, [&](ltjson::Json::array& d) {
                 ltjson::Json::map display = d[0].map_items();
                 ltjson::Json::array fields = display["Fields"].array_items();
                 fields[0] = field("Top", "HeartRate");
                 display["Fields"] = std::move(fields);
                 d[0] = ltjson::Json(std::move(display));
             });
         },
         0, 3, "HeartRate"},
        {"a display added",
         [&](ltjson::Json::map& m) {
             displays(m, [&](ltjson::Json::array& d) {
                 d.push_back(ltjson::Json::object{
                     {"TemplateType", "Data1Field"},
                     {"Fields", ltjson::Json::array{field("Center", "HeartRate")}}});
             });
         },
         2, 1, "HeartRate"},
        {"a display removed",
         [&](ltjson::Json::map& m) {
             displays(m, [](ltjson::Json::array& d) { d.erase(d.begin()); });
         },
         0, 2, "Pace"},
        {"the displays reordered",
         [&](ltjson::Json::map& m) {
             displays(m, [](ltjson::Json::array& d) { std::swap(d[0], d[1]); });
         },
         1, 3, "Speed"},
    };
    for (const std::string model : {"Moa", "Siskin", "Wren"})
        for (const bool withApp : {false, true}) {
            const std::string second = withApp ? R"({"ID": "Bottom", "KelvorApp": {"Index": 0}})"
                                               : field("Bottom", "Distance").dump();
            const std::string text =
                R"({"CustomModes": [{"CustomModeID": 1, "Name": "M", "ActivityID": 3,
                "Displays": [{"TemplateType": "Data3Fields", "Fields": [)" +
                field("Top", "Speed").dump() + ", " + field("Center", "HeartRate").dump() +
                ", " + field("Bottom", "Distance").dump() +
                R"(]}, {"TemplateType": "Data2Fields", "Fields": [)" +
                field("Center", "Pace").dump() + ", " + second + "]}]}]" +
                (model == "Wren" ? "}"
                                 : R"(, "CustomModeGroups": [{"ID": 9, "Name": "G",
                                      "ActivityID": 3, "CustomModeIDs": [1]}]})");
            const Bytes held =
                build(model, CustomModesAreaConverter::addAppsToCustomModes(json(text),
                                                                            apps.array_items()));
            ASSERT_TRUE(CustomModesAreaConverter::keepsWhole(model, held));
            const ltjson::Json bare = CustomModesAreaConverter::parse(model, held);
            ASSERT_EQ(bare["CustomModes"][0]["Displays"].array_items().size(), 2u);
            for (const Row& row : rows) {
                SCOPED_TRACE(model + (withApp ? " with an app, " : ", ") + row.what);
                const ltjson::Json edited = withMode(bare, 0, row.edit);
                const std::optional<Bytes> image = saved(model, edited, held, apps);
                if (!image) {
                    ADD_FAILURE() << "refused";
                    continue;
                }
                const ltjson::Json built =
                    CustomModesAreaConverter::parse(model, *image)["CustomModes"][0]["Displays"];
                const ltjson::Json alone = CustomModesAreaConverter::parse(
                    model, build(model, CustomModesAreaConverter::addAppsToCustomModes(
                                            edited, apps.array_items())))["CustomModes"][0]
                                                                          ["Displays"];
                EXPECT_TRUE(binaryareatest::sameJson(built, alone));
                const ltjson::Json& display = built[row.display];
                EXPECT_EQ(display["Fields"].array_items().size(), row.fields) << built.dump();
                EXPECT_EQ(display["Fields"][0]["ValueFormat"], row.first) << built.dump();
            }
        }
}

}  // namespace
