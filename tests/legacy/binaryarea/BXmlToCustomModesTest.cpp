/*
 * Checks how a device's settings tree is turned into JSON mode objects. Small builders assemble
 * the property tree from lists of DATA nodes, nest these into display, rule and mode nodes, and
 * hang the modes under the device root. Two paths lead into the converter: one takes a whole tree
 * and yields modes with their ids, the other takes a single setting list. Displays and app fields
 * go through the whole-tree path, since they sit inside a mode and app fields also need its rules.
 * Expected results are JSON text, compared without regard to member order.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/BXmlToCustomModes.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "support/LogCapture.h"

namespace {

using binaryareatest::json;
using binaryareatest::sameJson;
using boost::property_tree::ptree;
using Vellum::BXmlToCustomModes;

// A DATA node as the reader makes it; a value of "-" leaves out the VALUE leaf.
ptree data(const std::string& name, const std::string& value) {
    ptree node;
    node.put("INDEX", "0");
    node.put("NAME", name);
    node.put("TYPE", "uint16");
    if (value != "-") node.put("VALUE", value);
    return node;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

ptree list(const Labels& labels) {
    ptree node;
    // add_child appends without replacing, so repeated names such as two AUTOLAP entries stay
    // separate nodes in the given order.
    for (const auto& [name, value] : labels) node.add_child("DATA", data(name, value));
    return node;
}

// A display record: panel and type, then per field its type and shortcuts.
ptree display(int panel, int type, const std::vector<std::pair<int, std::vector<int>>>& fields) {
    ptree record;
    record.add_child("EXERCISE_MODES_DISP_SETTING",
                     list({{"TEMPLATE", std::to_string(panel)}, {"TYPE", std::to_string(type)}}));
    int index = 0;
    for (const auto& [fieldType, shortcuts] : fields) {
        ptree field;
        field.add_child(
            "EXERCISE_MODES_DISP_FIELD_SETTING",
            list({{"INDEX", std::to_string(index++)}, {"TYPE", std::to_string(fieldType)}}));
        for (const int shortcut : shortcuts)
            field.add_child("EXERCISE_MODES_DISP_FIELD_SHORTCUT",
                            list({{"TYPE", std::to_string(shortcut)}}));
        record.add_child("EXERCISE_MODES_DISP_FIELD", field);
    }
    return record;
}

ptree rules(const std::vector<std::string>& indices) {
    ptree node;
    // The position in the vector is the rule's slot. An empty string makes a rule without RULEIDX,
    // which still takes up its slot.
    for (const std::string& index : indices)
        node.add_child("EXERCISE_MODES_RULE",
                       index.empty()
                           ? list({{"USERULE", "1"}, {"LOGRULE", "0"}})
                           : list({{"RULEIDX", index}, {"USERULE", "1"}, {"LOGRULE", "0"}}));
    return node;
}

// A device tree of one mode per element, each made of the given children.
ptree tree(const std::vector<ptree>& modes) {
    ptree root;
    // Creates the shared parent nodes, so each add_child below only appends one more mode to them.
    // It also leaves a sibling beside the modes that must not be read as one.
    root.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    for (const ptree& mode : modes)
        root.add_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE", mode);
    return root;
}

ptree mode(const std::vector<std::pair<std::string, ptree>>& children) {
    ptree node;
    for (const auto& [name, child] : children) node.add_child(name, child);
    return node;
}

// The mode objects of a tree read without the utf8 flag.
std::vector<ltjson::Json> read(const ptree& device, std::vector<int>* ids = nullptr) {
    std::vector<ltjson::Json> modes;
    // There can be fewer ids than modes, because a mode without a setting list adds none, so the
    // two vectors must not be paired by index.
    const auto found = BXmlToCustomModes::convertBXmlCustomModes(device, modes, false);
    if (ids) *ids = found;
    return modes;
}

// The settings of one setting list, as a mode object.
ltjson::Json settings(const Labels& labels) {
    ltjson::Json::map mode;
    BXmlToCustomModes::convertBXmlSetting(list(labels), mode);
    return mode;
}

// The members that an empty setting list already yields. There are no outer braces, so a case can
// splice the text into a larger object.
const char* const kEmptySettings = R"("HeartRateLimits": {}, "IntervalTimer": {"Intervals": []},
    "Triggers": [], "CustomModeID": 0)";

TEST(BXmlToCustomModesTest, ModesAndTheirIds) {
    std::vector<int> ids = {99};
    EXPECT_TRUE(read(ptree(), &ids).empty());
    EXPECT_TRUE(ids.empty());

    // The first id is built from its halves: 1 * 65536 + 2 = 65538. The second mode names no id
    // and gets the number of ids before it plus one, so 2. Read with the utf8 flag, only the
    // fourth mode has a setting list, and no id precedes it, so it gets 1. Modes that add no id
    // still keep their place in the mode list.
    const ptree device = tree({
        mode({{"EXERCISE_MODES_SETTING", list({{"CMIDLOW", "2"}, {"CMIDHIGH", "1"}})}}),
        mode({{"EXERCISE_MODES_SETTING", list({{"EXERCISENAME", "Walk"}})}}),
        // No setting list: no id, no "CustomModeID".
        mode({{"EXERCISE_MODES_TIMESTAMPS", list({{"SETTING", "7"}, {"OTHER", "1"}})}}),
        // The list of the utf8 models is not read without the flag.
        mode({{"EXERCISE_MODES_SETTING_NAME_LEN64", list({{"EXERCISENAME", "X"}})}}),
        mode({{"EXERCISE_MODES_SETTING", list({{"CMIDLOW", "7"}})},
              {"EXERCISE_MODES_TIMESTAMPS", list({{"DISPLAYS", "4294967295"}, {"SETTING", "-"}})}}),
    });
    const auto modes = read(device, &ids);
    EXPECT_EQ(ids, (std::vector<int>{65538, 2, 7}));
    ASSERT_EQ(modes.size(), 5u);
    EXPECT_EQ(modes[0]["CustomModeID"], ltjson::Json(65538));
    EXPECT_TRUE(sameJson(modes[1], json(R"({"Name": "Walk", "HeartRateLimits": {},
        "IntervalTimer": {"Intervals": []}, "Triggers": [], "CustomModeID": 2})")));
    EXPECT_TRUE(sameJson(modes[2], json(R"({"SettingsTimestamp": 7})")));
    EXPECT_TRUE(sameJson(modes[3], json("{}")));
    EXPECT_EQ(modes[4]["CustomModeID"], ltjson::Json(7));
    // The largest unsigned 32-bit value must stay positive, so timestamps cannot pass through a
    // signed 32-bit integer. One without a value becomes 0.
    EXPECT_EQ(modes[4]["DisplaysTimestamp"], ltjson::Json(4294967295u));
    EXPECT_EQ(modes[4]["SettingsTimestamp"], ltjson::Json(0));

    // With the flag it is the other way round.
    std::vector<ltjson::Json> utf8Modes;
    EXPECT_EQ(BXmlToCustomModes::convertBXmlCustomModes(device, utf8Modes, true),
              std::vector<int>{1});
    EXPECT_EQ(utf8Modes[3]["Name"], ltjson::Json("X"));
}

TEST(BXmlToCustomModesTest, Settings) {
    // Shared opening of a trigger; the case adds the limit, the enabled value and the closing
    // brace.
    const std::string autoLap =
        R"({"Type": "CumulativeDistance", "ActionsOnRise": [{"Type": "AutoLap"}],
        "ActionsOnFall": null, )";
    struct Case {
        const char* what;
        // Order and repeats matter. A LEN entry goes with the TYPE before it: 1 then 300 is a
        // Time, 0 then 1000 a Distance, and a length of 0 or 4294967296 adds no interval. Repeated
        // id parts combine: high 65535 gives -65536, low 1 and 2 give 3, together -65533.
        Labels labels;
        std::string expected;
    };
    // A value that is absent, not a number or too large falls back to a default of its field: "x"
    // gives AltiBaroMode 2, 65536 exceeds 16 bits and gives RecordingInterval 1, and missing
    // heart-rate limits give 255. The sensor value 6210 is 0x1000 + 0x800 + 0x40 + 0x02; 0x02
    // alone sets only UseCUFFs, and UseBikeCUFF2 is left out unless it is true. An auto-lap of 0
    // or without a value still yields a trigger, disabled and with limit 1000.
    const std::vector<Case> cases = {
        {"a name without value",
         {{"EXERCISENAME", "-"}},
         R"({"Name": "Default", )" + std::string(kEmptySettings) + "}"},
        {"nothing", {}, "{" + std::string(kEmptySettings) + "}"},
        {"defaults of absent values",
         {{"ACTIVITYID", "-"},
          {"ALTIBAROMODE", "x"},
          {"GPSPOWERMODE", "-"},
          {"RECORDINGINTERVAL", "65536"},
          {"AUTOSCROLLING", "-"},
          {"NAVIGATION_SELECTION", "-"},
          {"AUTOPAUSE", "-"},
          {"BACKLIGHT_MODE", "-"},
          {"DISPLAY_INVERT", "-"},
          {"HRHIGH", "-"},
          {"HRLOW", "-"},
          {"HRLIMITSUSE", "-"},
          {"INT_TIMER_FLAGS", "-"},
          {"INT_TIMER_COUNT", "-"},
          {"USEHW", "-"},
          {"AUTOSTART", "5"},
          {"SOMETHING", "1"}},
         R"({"ActivityID": 0, "AltiBaroMode": 2, "GpsInterval": 1, "RecordingInterval": 1,
             "AutoScrolling": 0, "NavigationSelection": 0, "AutoPause": false,
             "BacklightMode": null, "DisplayInvert": null,
             "HeartRateLimits": {"High": 255, "Low": 255, "Enabled": false},
             "IntervalTimer": {"Enabled": false, "Repetitions": 0, "Intervals": []},
             "UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": false,
             "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false,
             "UseCUFFs": false, "Triggers": [], "CustomModeID": 0})"},
        {"values",
         {{"EXERCISENAME", "Hike"},
          {"ACTIVITYID", "3"},
          {"AUTOPAUSE", "56"},
          {"BACKLIGHT_MODE", "3"},
          {"DISPLAY_INVERT", "255"},
          {"HRLIMITSUSE", "1"},
          {"HRHIGH", "170"},
          {"INT_TIMER_FLAGS", "1"},
          {"INT_TIMER_COUNT", "4"}},
         R"({"Name": "Hike", "ActivityID": 3, "AutoPause": true, "BacklightMode": 3,
             "DisplayInvert": null, "HeartRateLimits": {"Enabled": true, "High": 170},
             "IntervalTimer": {"Enabled": true, "Repetitions": 4, "Intervals": []},
             "Triggers": [], "CustomModeID": 0})"},
        {"sensors 0x1842",
         {{"USEHW", "6210"}},
         R"({"UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": true,
             "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": true,
             "UseBikeCUFF2": true, "UseCUFFs": true, )" +
             std::string(kEmptySettings) + "}"},
        {"sensor bit alone",
         {{"USEHW", "2"}},
         R"({"UseHRBelt": false, "UseAccelerometer": false, "UsePowerCUFF": false,
             "UseCadenceCUFF": false, "UseFootCUFF": false, "UseBikeCUFF": false,
             "UseCUFFs": true, )" +
             std::string(kEmptySettings) + "}"},
        {"auto-lap on and off",
         {{"AUTOLAP", "500"}, {"AUTOLAP", "0"}, {"AUTOLAP", "-"}},
         R"({"HeartRateLimits": {}, "IntervalTimer": {"Intervals": []}, "CustomModeID": 0,
             "Triggers": [)" +
             autoLap + R"("LimitMetric": 500, "Enabled": 2}, )" + autoLap +
             R"("LimitMetric": 1000, "Enabled": 0}, )" + autoLap +
             R"("LimitMetric": 1000, "Enabled": 0}]})"},
        {"intervals",
         {{"INT_TIMER_1_TYPE", "1"},
          {"INT_TIMER_1_LEN", "300"},
          {"INT_TIMER_1_TYPE", "0"},
          {"INT_TIMER_1_LEN", "1000"},
          {"INT_TIMER_1_TYPE", "0"},
          {"INT_TIMER_1_LEN", "0"},
          {"INT_TIMER_1_TYPE", "1"},
          {"INT_TIMER_1_LEN", "4294967296"}},
         R"({"HeartRateLimits": {}, "Triggers": [], "CustomModeID": 0,
             "IntervalTimer": {"Intervals": [{"Time": 300}, {"Distance": 1000}]}})"},
        {"ids",
         {{"CMIDHIGH", "65535"}, {"CMIDLOW", "1"}, {"CMIDLOW", "2"}},
         R"({"HeartRateLimits": {}, "IntervalTimer": {"Intervals": []}, "Triggers": [],
             "CustomModeID": -65533})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(sameJson(settings(c.labels), json(c.expected)));
    }
}

// The displays of one mode with the given records and rules.
ltjson::Json displays(const std::vector<ptree>& records, const ptree* modeRules = nullptr) {
    ptree list;
    for (const ptree& record : records) list.add_child("EXERCISE_MODES_DISPLAY", record);
    // A child with another name among the displays must not produce a display.
    list.add_child("OTHER", ptree());
    std::vector<std::pair<std::string, ptree>> children = {{"EXERCISE_MODES_DISPLAYS", list}};
    // The rules come after the displays in the mode, so the converter cannot rely on having met
    // them first.
    if (modeRules) children.emplace_back("EXERCISE_MODES_RULES", *modeRules);
    const auto modes = read(tree({mode(children)}));
    // A missing Displays member would come back as null, which the cases expecting an empty array
    // tell apart.
    return modes.empty() ? ltjson::Json() : modes[0]["Displays"];
}

std::string field(const std::string& id, const std::string& format, const std::string& aggregate,
                  const std::string& window) {
    // An empty format, aggregate or window is written as null, whereas an empty id leaves its
    // member out, as shortcut choices inside a field have none.
    const auto text = [](const std::string& value) {
        return value.empty() ? std::string("null") : "\"" + value + "\"";
    };
    return (id.empty() ? "{" : R"({"ID": ")" + id + R"(", )") + R"("ValueFormat": )" +
           text(format) + R"(, "ValueAggregate": )" + text(aggregate) + R"(, "ValueWindow": )" +
           text(window) + "}";
}

TEST(BXmlToCustomModesTest, Displays) {
    ptree legacy;
    // Here the setting is a plain string instead of a list of DATA nodes, so it offers no panel or
    // type and the record yields no display.
    legacy.put("EXERCISE_MODES_DISP_SETTING", "PID_RUNNER_GPS_TEMPLATE_4");
    legacy.add_child("EXERCISE_MODES_DISP_FIELD",
                     display(0, 0, {{5, {}}}).get_child("EXERCISE_MODES_DISP_FIELD"));
    ptree noSetting = display(260, 10, {{5, {}}});
    noSetting.erase("EXERCISE_MODES_DISP_SETTING");

    struct Case {
        const char* what;
        // A chart with two or three fields leaves out the last one: of 5 and 21 only Duration
        // remains, as Bottom; of 5, 21 and 10 Duration becomes Center and HeartRate Bottom. A
        // single field is kept as Center.
        std::vector<ptree> records;
        std::string expected;
    };
    // A display needs fields and a suitable type: 10 and 33 give output, 32 does not. Panel 258
    // has no template name, yet its display stays with an empty one. Outside charts one field is
    // Center, two are Center and Bottom, three are Top, Center and Bottom. A field of type 0 is
    // filled from its shortcuts: two become nested choices, one is used directly, and none gives
    // nulls.
    const std::vector<Case> cases = {
        {"no displays", {}, "[]"},
        {"a fixed display type", {display(260, 32, {{5, {}}, {21, {}}, {0, {28}}})}, "[]"},
        {"no fields", {display(260, 10, {})}, "[]"},
        {"the legacy form", {legacy}, "[]"},
        {"no setting node", {noSetting}, "[]"},
        {"an unknown panel",
         {display(258, 10, {{5, {}}})},
         R"([{"TemplateType": "", "Fields": [)" + field("Center", "Duration", "Current", "Move") +
             "]}]"},
        {"three fields",
         {display(260, 10, {{5, {}}, {21, {}}, {0, {28, 29}}})},
         R"([{"TemplateType": "Data3Fields", "Fields": [)" +
             field("Top", "Duration", "Current", "Move") + "," +
             field("Center", "HeartRate", "Current", "Move") + R"(, {"ID": "Bottom", "Fields": [)" +
             field("", "Pace", "Current", "Move") + "," + field("", "Pace", "Avg", "Move") +
             "]}]}]"},
        {"heart-rate type, one shortcut, none",
         {display(261, 33, {{10, {}}, {0, {11}}}), display(262, 10, {{2, {}}}),
          display(261, 10, {{5, {}}, {0, {}}})},
         R"([{"TemplateType": "Data2Fields", "Fields": [)" +
             field("Center", "Distance", "Current", "Move") + "," +
             field("Bottom", "Speed", "Current", "Move") +
             R"(]}, {"TemplateType": "Data1Field", "Fields": [)" + field("Center", "", "", "") +
             R"(]}, {"TemplateType": "Data2Fields", "Fields": [)" +
             field("Center", "Duration", "Current", "Move") + "," + field("Bottom", "", "", "") +
             "]}]"},
        {"chart with one, two and three fields",
         {display(257, 10, {{5, {}}}), display(257, 10, {{5, {}}, {21, {}}}),
          display(257, 10, {{5, {}}, {21, {}}, {10, {}}})},
         R"([{"TemplateType": "SimpleLineChart", "Fields": [)" +
             field("Center", "Duration", "Current", "Move") +
             R"(]}, {"TemplateType": "SimpleLineChart", "Fields": [)" +
             field("Bottom", "Duration", "Current", "Move") +
             R"(]}, {"TemplateType": "SimpleLineChart", "Fields": [)" +
             field("Center", "Duration", "Current", "Move") + "," +
             field("Bottom", "HeartRate", "Current", "Move") + "]}]"},
        {"four fields",
         {display(260, 10, {{5, {}}, {5, {}}, {5, {}}, {5, {}}})},
         R"([{"TemplateType": "Data3Fields", "Fields": [)" +
             field("Center", "Duration", "Current", "Move") + "," +
             field("Center", "Duration", "Current", "Move") + "]}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(sameJson(displays(c.records), json(c.expected)));
    }
}

// The field type picks a rule by position: 51 takes the first, with index 4, and 52 the second,
// with index 9. Types 53 and 108 find no rule in a list of two and give null, as does a mode
// without rules. Shortcuts 52 and 51 therefore give 9, then 4, in the order of the choices.
TEST(BXmlToCustomModesTest, AppFieldsTakeTheirRuleBySlot) {
    const ptree modeRules = rules({"4", "9"});
    // Type 51 must give an empty object here, neither null nor the index 9 of the next rule.
    const ptree firstWithoutIndex = rules({"", "9"});
    const std::string none = R"("ValueFormat": null, "ValueAggregate": null, "ValueWindow": null)";
    struct Case {
        int type;
        const ptree* rules;
        const char* app;
    };
    const std::vector<Case> cases = {
        {51, &modeRules, R"({"Index": 4})"},
        {52, &modeRules, R"({"Index": 9})"},
        {53, &modeRules, "null"},
        {108, &modeRules, "null"},
        {51, &firstWithoutIndex, "{}"},
        {52, nullptr, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        testsupport::LogCapture log;
        EXPECT_TRUE(
            sameJson(displays({display(262, 10, {{c.type, {}}})}, c.rules),
                     json(R"([{"TemplateType": "Data1Field", "Fields": [{"ID": "Center", )" + none +
                          R"(, "KelvorApp": )" + c.app + "}]}]")));
        // An app field without a matching rule counts as ordinary input, so nothing may be logged
        // for it.
        EXPECT_EQ(log.total(), 0u);
    }

    // Shortcut choices are fields too.
    EXPECT_TRUE(sameJson(
        displays({display(261, 10, {{5, {}}, {0, {52, 51}}})}, &modeRules),
        json(R"([{"TemplateType": "Data2Fields", "Fields": [)" +
             field("Center", "Duration", "Current", "Move") + R"(, {"ID": "Bottom", "Fields": [{)" +
             none + R"(, "KelvorApp": {"Index": 9}}, {)" + none +
             R"(, "KelvorApp": {"Index": 4}}]}]}])")));
}

}  // namespace
