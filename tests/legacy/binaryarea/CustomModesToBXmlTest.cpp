/*
 * Checks the property tree that CustomModesToBXml builds from custom-mode JSON, before any bytes
 * are written. Some tests convert the settings of a single mode and flatten its DATA nodes into
 * records, whose order, types and values are compared for each model. The others convert a list of
 * modes and look at the child nodes of each: settings, timestamps, displays and app rules. Values
 * are compared as text, the form in which the tree holds them, and the order of nodes and records
 * is part of what is checked.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModesToBXml.h"
#include "legacy/binaryarea/DisplayRecords.h"

namespace {

using binaryareatest::json;
using boost::property_tree::ptree;
using Vellum::CustomModesToBXml;

// A copy of one DATA node, independent of the tree it came from. A field is empty when the node
// lacks that key.
struct Record {
    std::string name;
    std::string type;
    std::string value;
};

// The setting records of one mode, each checked for its place in the list.
std::vector<Record> settings(const std::string& model, const std::string& mode) {
    ptree list;
    CustomModesToBXml::convertCustomModeSettings(model, json(mode), list);
    std::vector<Record> records;
    for (const auto& child : list) {
        EXPECT_EQ(child.first, "DATA");
        // records.size() is the number of nodes copied so far, so INDEX has to count up from 0
        // without gaps. The default value turns a missing key into a failed comparison instead of
        // an exception.
        EXPECT_EQ(child.second.get<std::string>("INDEX", ""), std::to_string(records.size()));
        records.push_back({child.second.get<std::string>("NAME", ""),
                           child.second.get<std::string>("TYPE", ""),
                           child.second.get<std::string>("VALUE", "")});
    }
    return records;
}

// The value of the first record of that name.
std::string valueOf(const std::vector<Record>& records, const std::string& name) {
    // Interval records use the same names in all three groups, so only the first group can be
    // reached this way. The fallback text keeps a missing record apart from one with an empty
    // value, such as EXERCISENAME for a mode without a name.
    for (const Record& record : records)
        if (record.name == name) return record.value;
    return "<none>";
}

std::vector<std::string> names(const std::vector<Record>& records) {
    std::vector<std::string> result;
    for (const Record& record : records) result.push_back(record.name);
    return result;
}

std::vector<std::string> intervalNames() {
    std::vector<std::string> result;
    // Three groups of six give 18 names. The number in them is 1 in each group, so position alone
    // tells the groups apart.
    for (int group = 0; group < 3; ++group)
        for (const char* name : {"INT_TIMER_1_FLAGS", "INT_TIMER_1_TYPE", "INT_TIMER_1_MAXLIMIT",
                                 "INT_TIMER_1_MINLIMIT", "INT_TIMER_1_PADDING", "INT_TIMER_1_LEN"})
            result.push_back(name);
    return result;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CustomModesToBXmlTest, SettingLayoutByModel) {
    const std::vector<std::string> shortLayout =
        join({"EXERCISENAME", "ACTIVITYID", "USEHW", "ALTIBAROMODE", "GPSPOWERMODE",
              "RECORDINGINTERVAL", "AUTOLAP", "HRHIGH", "HRLOW", "AUTOSTART", "AUTOPAUSE",
              "INT_TIMER_FLAGS", "INT_TIMER_COUNT"},
             intervalNames());
    const std::vector<std::string> extendedLayout =
        join(join({"EXERCISENAME", "ACTIVITYID", "CMIDLOW", "CMIDHIGH", "USEHW", "ALTIBAROMODE",
                   "GPSPOWERMODE", "RECORDINGINTERVAL", "AUTOLAP", "HRHIGH", "HRLOW", "HRLIMITSUSE",
                   "AUTOSTART", "AUTOPAUSE", "AUTOSCROLLING", "INT_TIMER_FLAGS", "INT_TIMER_COUNT"},
                  intervalNames()),
             {"BACKLIGHT_MODE", "DISPLAY_INVERT", "NAVIGATION_SELECTION"});
    // 13 + 18 and 17 + 18 + 3. This guards the expected lists themselves against a lost or doubled
    // name.
    ASSERT_EQ(shortLayout.size(), 31u);
    ASSERT_EQ(extendedLayout.size(), 38u);

    struct Case {
        std::string model;
        // A reference, so the two layouts above must outlive the cases that share them.
        const std::vector<std::string>& layout;
        const char* nameType;
    };
    // The model name is matched with its case: moa gets the short layout, Moa the extended one.
    // Layout and name width are separate choices, as Grebe and Linnet have 38 records but a
    // string16 name.
    const std::vector<Case> cases = {
        {"Wren", shortLayout, "string16"},      {"SkyCuff", shortLayout, "string16"},
        {"moa", shortLayout, "string16"},       {"Grebe", extendedLayout, "string16"},
        {"Linnet", extendedLayout, "string16"}, {"Moa", extendedLayout, "string64"},
        {"Petrel", extendedLayout, "string64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const auto records = settings(c.model, R"({"Name": "Trail running in the hills"})");
        EXPECT_EQ(names(records), c.layout);
        EXPECT_EQ(records[0].type, c.nameType);
        // The writer cuts the name to its width, not the conversion.
        EXPECT_EQ(records[0].value, "Trail running in the hills");
        // Starts at 1 because record 0 is the name, the only string among the records; the rest
        // are uint16 except for three of the interval fields.
        for (size_t i = 1; i < records.size(); ++i) {
            const std::string& name = records[i].name;
            const char* width = name == "INT_TIMER_1_LEN" ? "uint32"
                                : name == "INT_TIMER_1_FLAGS" || name == "INT_TIMER_1_TYPE"
                                    ? "uint8"
                                    : "uint16";
            EXPECT_EQ(records[i].type, width) << name;
        }
    }
}

TEST(CustomModesToBXmlTest, SettingValues) {
    struct Case {
        std::string model;
        std::string mode;
        // Only the records listed here are compared, so a case names just the settings it is
        // about.
        std::vector<std::pair<std::string, std::string>> values;
    };
    // Left without its closing brace, so that each case can add its own Enabled and LimitMetric.
    const std::string autoLap =
        R"({"Type": "CumulativeDistance", "ActionsOnRise": [{"Type": "AutoLap"}])";
    // A value of the wrong type falls back to the default: the string 1 gives 2, true gives 255,
    // while 3.9 is cut to 3. Ids are split into 16-bit halves: 65538 = 1 * 65536 + 2, and -1 is
    // 0xFFFFFFFF, so 65535 twice. ActivityID keeps its low 16 bits: 70000 - 65536 = 4464. USEHW
    // adds a bit for each sensor to the shared 2: 4098 = 4096 + 2 and 8195 = 8192 + 2 + 1.
    // UseCUFFs alone adds nothing.
    const std::vector<Case> cases = {
        {"Grebe",
         "{}",
         {{"EXERCISENAME", ""},
          {"ACTIVITYID", "0"},
          {"CMIDLOW", "0"},
          {"USEHW", "0"},
          {"ALTIBAROMODE", "2"},
          {"GPSPOWERMODE", "1"},
          {"RECORDINGINTERVAL", "1"},
          {"AUTOLAP", "0"},
          {"HRHIGH", "255"},
          {"HRLOW", "255"},
          {"HRLIMITSUSE", "0"},
          {"AUTOSTART", "0"},
          {"AUTOPAUSE", "0"},
          {"AUTOSCROLLING", "0"},
          {"INT_TIMER_FLAGS", "0"},
          {"INT_TIMER_COUNT", "0"},
          {"BACKLIGHT_MODE", "255"},
          {"DISPLAY_INVERT", "255"},
          {"NAVIGATION_SELECTION", "0"}}},
        {"Grebe",
         R"({"AltiBaroMode": "1", "BacklightMode": true, "GpsInterval": 3.9})",
         {{"ALTIBAROMODE", "2"}, {"BACKLIGHT_MODE", "255"}, {"GPSPOWERMODE", "3"}}},
        {"Moa", R"({"CustomModeID": 65536})", {{"CMIDLOW", "0"}, {"CMIDHIGH", "1"}}},
        {"Moa", R"({"CustomModeID": -1})", {{"CMIDLOW", "65535"}, {"CMIDHIGH", "65535"}}},
        {"Moa",
         R"({"CustomModeID": 65538, "ActivityID": 70000})",
         {{"CMIDLOW", "2"}, {"CMIDHIGH", "1"}, {"ACTIVITYID", "4464"}}},
        // Heart-rate limits: always on the extended models, else only when enabled.
        {"Wren",
         R"({"HeartRateLimits": {"High": 180, "Low": 90}})",
         {{"HRHIGH", "0"}, {"HRLOW", "0"}}},
        {"Wren",
         R"({"HeartRateLimits": {"High": 180, "Low": 90, "Enabled": true}})",
         {{"HRHIGH", "180"}, {"HRLOW", "90"}}},
        {"Wren",
         R"({"HeartRateLimits": {"Enabled": true}})",
         {{"HRHIGH", "255"}, {"HRLOW", "255"}}},
        {"Moa",
         R"({"HeartRateLimits": {"High": 180, "Low": 90}})",
         {{"HRHIGH", "180"}, {"HRLOW", "90"}, {"HRLIMITSUSE", "0"}}},
        {"Moa", R"({"HeartRateLimits": {"Enabled": true}})", {{"HRLIMITSUSE", "1"}}},
        // Sensors: only bools count, and any sensor sets the sensor bit 0x0002.
        {"Wren", R"({"UseBikeCUFF2": true})", {{"USEHW", "4098"}}},
        {"Wren", R"({"UseBikeCUFF2": 1})", {{"USEHW", "0"}}},
        {"Wren",
         R"({"UseHRBelt": true, "UseBikeCUFF3": true, "UseCUFFs": true})",
         {{"USEHW", "8195"}}},
        {"Wren", R"({"UseCUFFs": true})", {{"USEHW", "0"}}},
        {"Wren",
         R"({"UseHRBelt": true, "UseAccelerometer": true, "UsePowerCUFF": true, "UseCadenceCUFF": true,
             "UseFootCUFF": true, "UseBikeCUFF": true, "UseBikeCUFF2": true, "UseBikeCUFF3": true})",
         {{"USEHW", "14791"}}},
        {"Wren", R"({"AutoPause": true})", {{"AUTOPAUSE", "56"}}},
        {"Wren", R"({"AutoPause": 1})", {{"AUTOPAUSE", "0"}}},
        {"Wren", R"({"AutoPause": false})", {{"AUTOPAUSE", "0"}}},
        // Auto-lap: the first enabled trigger with an auto-lap action.
        {"Wren",
         R"({"Triggers": [)" + autoLap + R"(, "Enabled": 0, "LimitMetric": 100},
             {"Enabled": 2, "LimitMetric": 200, "ActionsOnRise": [{"Type": "Beep"}]},
             {"Enabled": 2, "LimitMetric": 300, "ActionsOnRise": "AutoLap",
              "ActionsOnFall": [{"Type": "AutoLap"}]},
             )" +
             autoLap + R"(, "Enabled": 2, "LimitMetric": 400}]})",
         {{"AUTOLAP", "300"}}},
        {"Wren",
         R"({"Triggers": [)" + autoLap + R"(, "Enabled": 2, "LimitMetric": 400}]})",
         {{"AUTOLAP", "400"}}},
        {"Wren",
         R"({"Triggers": [)" + autoLap + R"(, "Enabled": 1, "LimitMetric": 400}]})",
         {{"AUTOLAP", "0"}}},
        {"Wren", R"({"Triggers": {"Enabled": 2, "LimitMetric": 400}})", {{"AUTOLAP", "0"}}},
        {"Wren",
         R"({"IntervalTimer": {"Enabled": true, "Repetitions": 5}})",
         {{"INT_TIMER_FLAGS", "1"}, {"INT_TIMER_COUNT", "5"}}},
    };
    // The long trigger list gives 300: its first entry is disabled, the second has no auto-lap
    // action, and the third counts through ActionsOnFall although its ActionsOnRise is a string.
    // Enabled has to be 2; with 1 the result is 0, as it is when Triggers is an object.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + c.mode);
        const auto records = settings(c.model, c.mode);
        for (const auto& [name, value] : c.values) EXPECT_EQ(valueOf(records, name), value) << name;
    }
}

TEST(CustomModesToBXmlTest, IntervalGroups) {
    struct Case {
        const char* intervals;
        // One text for each of the three groups, as type/length.
        std::vector<std::string> typesAndLengths;
    };
    // Type 1 is a time; 0 is a distance or an unused group. A time other than 0 wins over a
    // distance in the same interval: Time 20 with Distance 1000 gives 1/20, but Time 0 with
    // Distance 500 gives 0/500. The fourth interval, 99, finds no group and is dropped, and groups
    // without an interval stay 0/0. An object in place of the list counts as no intervals.
    const std::vector<Case> cases = {
        {"[]", {"0/0", "0/0", "0/0"}},
        {R"([{"Time": 300}, {"Time": 0, "Distance": 500}, {"Distance": 1000, "Time": 20},
            {"Time": 99}])",
         {"1/300", "0/500", "1/20"}},
        {R"([{"Distance": 800}])", {"0/800", "0/0", "0/0"}},
        {R"({"Time": 300})", {"0/0", "0/0", "0/0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intervals);
        const auto records = settings(
            "Wren", R"({"IntervalTimer": {"Intervals": )" + std::string(c.intervals) + "}}");
        std::vector<std::string> groups;
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].name == "INT_TIMER_1_FLAGS") {
                EXPECT_EQ(records[i].value, "0");
            }
            if (records[i].name != "INT_TIMER_1_TYPE") continue;
            // The length stands four records after the type, behind the two limits and the
            // padding. The name check that follows confirms that the right record was read.
            groups.push_back(records[i].value + "/" + records[i + 4].value);
            EXPECT_EQ(records[i + 4].name, "INT_TIMER_1_LEN");
        }
        EXPECT_EQ(groups, c.typesAndLengths);
    }
}

// The names of a mode node's children.
std::vector<std::string> children(const ptree& node) {
    std::vector<std::string> result;
    for (const auto& child : node) result.push_back(child.first);
    return result;
}

std::vector<const ptree*> modeNodes(const ptree& tree) {
    // The pointers lead into the tree and hold only while it lives and its modes are not changed.
    // The path must exist, because get_child throws where it does not.
    std::vector<const ptree*> result;
    for (const auto& child : tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
        if (child.first == "EXERCISE_MODES_MODE") result.push_back(&child.second);
    return result;
}

TEST(CustomModesToBXmlTest, ModeNodes) {
    ptree tree;
    // Present before the conversion, to show that modes are appended behind what the container
    // already holds.
    tree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    const std::vector<ltjson::Json> modes = {
        json("[1]"),
        json(R"({"CustomModeID": 65536, "SettingsTimestamp": 5, "Displays": {}})"),
        json(R"({"CustomModeID": -1, "DisplaysTimestamp": 4294967297, "Displays": []})"),
        json(R"({"CustomModeID": 3, "SettingsTimestamp": 0, "DisplaysTimestamp": 0})"),
    };
    // Each input gives one id, in order, even the array, which is no mode object and gives 0. An
    // index into this list is therefore also the position of the mode's node.
    EXPECT_EQ(CustomModesToBXml::convertCustomModesToBXml("Moa", modes, tree, true),
              (std::vector<int>{0, 65536, -1, 3}));
    EXPECT_EQ(children(tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")).front(),
              "EXERCISE_MODES_TYPE");
    const auto nodes = modeNodes(tree);
    // Ends the test on a wrong count, because the checks below index four nodes.
    ASSERT_EQ(nodes.size(), 4u);

    const std::string list = "EXERCISE_MODES_SETTING_NAME_LEN64";
    // The array still becomes a mode node with all 38 settings at their defaults. The path used
    // for the value leads to the first DATA child of the list, which is the name.
    EXPECT_EQ(children(*nodes[0]), std::vector<std::string>{list});
    EXPECT_EQ(nodes[0]->get<std::string>(list + ".DATA.VALUE"), "");
    EXPECT_EQ(nodes[0]->get_child(list).size(), 38u);
    // Displays is an object in this mode, not a list, so there is no displays node.
    EXPECT_EQ(children(*nodes[1]), (std::vector<std::string>{list, "EXERCISE_MODES_TIMESTAMPS"}));
    EXPECT_EQ(children(*nodes[2]), (std::vector<std::string>{list, "EXERCISE_MODES_TIMESTAMPS",
                                                             "EXERCISE_MODES_DISPLAYS"}));
    EXPECT_EQ(children(*nodes[3]), std::vector<std::string>{list});

    // Both timestamps as soon as one is set, each cut to 32 bits.
    std::vector<std::string> stamps;
    // Nodes 0 and 3 have no timestamps node to read: the first has no timestamps, and in the last
    // both are 0, which counts as not set.
    for (const ptree* node : {nodes[1], nodes[2]})
        for (const auto& data : node->get_child("EXERCISE_MODES_TIMESTAMPS"))
            stamps.push_back(data.second.get<std::string>("INDEX") + " " +
                             data.second.get<std::string>("NAME") + " " +
                             data.second.get<std::string>("TYPE") + " " +
                             data.second.get<std::string>("VALUE"));
    // 4294967297 is 4294967296 + 1, so 1 remains of it in 32 bits. The timestamp that a mode does
    // not give is written as 0.
    EXPECT_EQ(stamps, (std::vector<std::string>{"0 SETTING uint32 5", "1 DISPLAYS uint32 0",
                                                "0 SETTING uint32 0", "1 DISPLAYS uint32 1"}));

    // An empty display list still gets the model's fixed displays.
    EXPECT_EQ(nodes[2]->get_child("EXERCISE_MODES_DISPLAYS").size(), 7u);

    // Without the utf8 flag the list has its short name; an empty list adds nothing.
    ptree other;
    CustomModesToBXml::convertCustomModesToBXml("Wren", {json("{}")}, other, false);
    EXPECT_EQ(children(*modeNodes(other)[0]), std::vector<std::string>{"EXERCISE_MODES_SETTING"});
    ptree untouched;
    EXPECT_TRUE(CustomModesToBXml::convertCustomModesToBXml("Wren", {}, untouched, false).empty());
    // Not even the DEVICE_CUSTOM path is created for an empty list.
    EXPECT_TRUE(untouched.empty());
}

// Apps made here share activity and name and differ only in their one binary byte, so that byte is
// what has to make them distinct.
std::string appField(const std::string& id, int app) {
    return R"({"ID": ")" + id + R"(", "KelvorApp": {"ActivityID": 1, "Name": "app", "Binary": [)" +
           std::to_string(app) + "]}}";
}

// The rule indices of each mode, and "-" for a mode without a rules node.
std::vector<std::string> rules(const ptree& tree) {
    std::vector<std::string> result;
    for (const ptree* node : modeNodes(tree)) {
        const auto list = node->get_child_optional("EXERCISE_MODES_RULES");
        // An empty text would mean a rules node without rules, which is kept apart from a missing
        // node.
        std::string text = list ? "" : "-";
        if (list) {
            for (const auto& rule : *list) {
                EXPECT_EQ(rule.first, "EXERCISE_MODES_RULE");
                const auto values =
                    binaryareatest::dataValues(rule.second, {"RULEIDX", "USERULE", "LOGRULE"});
                // USERULE must be 1 and LOGRULE 0, joined as 10. With fewer than three values the
                // empty text fails the comparison, and nothing out of range is indexed.
                EXPECT_EQ(values.size() == 3 ? values[1] + values[2] : "", "10");
                if (!values.empty()) text += (text.empty() ? "" : ",") + values[0];
            }
        }
        result.push_back(text);
    }
    return result;
}

TEST(CustomModesToBXmlTest, OneRulePerDistinctAppCountingAcrossModes) {
    const std::vector<ltjson::Json> modes = {
        // App 1 twice in one mode (once in a display that is not written), then app 2.
        json(R"({"Displays": [{"TemplateType": "Data1Field", "Fields": [)" + appField("Center", 1) +
             R"(]}, {"TemplateType": "Unknown", "Fields": [)" + appField("Top", 1) + "," +
             appField("Center", 2) + "]}]}"),
        json(R"({"Displays": []})"),
        // The same app in another mode gets a rule of its own.
        json(R"({"Displays": [{"TemplateType": "Data1Field", "Fields": [)" + appField("Center", 1) +
             "]}]}"),
        // Apps without a display list get no rules.
        json(R"({"Displays": {"Fields": [)" + appField("Center", 3) + "]}}"),
        // A display without fields ends the walk: the app after it gets no rule.
        json(R"({"Displays": [{"TemplateType": "Data1Field"}, {"TemplateType": "Data1Field",
             "Fields": [)" +
             appField("Center", 4) + "]}]}"),
        json(R"({"Displays": [{"TemplateType": "Data3Fields", "Fields": [)" + appField("Top", 5) +
             R"(, {"ID": "Bottom", "Fields": [)" + appField("x", 6) + "," + appField("y", 5) +
             "]}]}]}"),
    };
    ptree tree;
    CustomModesToBXml::convertCustomModesToBXml("Wren", modes, tree, false);
    // The index runs on through the modes, and only a written rule uses one up. The first mode
    // takes 0 and 1, as the repeat of app 1 adds nothing. The third takes 2, and the modes without
    // rules take none. In the last, app 5 gets 3, app 6 in the nested fields gets 4, and the
    // second 5 is a repeat.
    EXPECT_EQ(rules(tree), (std::vector<std::string>{"0,1", "-", "2", "-", "-", "3,4"}));
}

}  // namespace
