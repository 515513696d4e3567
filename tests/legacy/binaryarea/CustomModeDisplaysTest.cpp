/*
 * Checks the list of displays that a custom mode gets on a given model: the user's own displays
 * first, then a fixed set chosen by model and activity. Each check sends a JSON mode through
 * displays(), which builds the list with a new FieldMapping and has describeList turn it into one
 * string per record. Whole lists are compared, so the order of records counts as well as their
 * content. App slots are shared by the displays of one mode but never carry over from one
 * displays() call to the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModeDisplays.h"
#include "legacy/binaryarea/DisplayRecords.h"
#include "legacy/binaryarea/FieldMapping.h"

namespace {

using binaryareatest::describeList;
using binaryareatest::json;
using Records = std::vector<std::string>;

// The expected tail of the list for models without a set of their own. The records stand in the
// order they must be written, so moving one here changes what the tests demand.
const Records kStandardSet = {
    "273/4 0:8 1:8 2:[16,1,65534]",
    "291/5 0:8 1:40 2:[16,8,1,65534]",
    "290/6 0:24 1:25 2:[50,26,16]",
    "257/65 1:195 2:196 3:197",
    "336/7",
    "260/50 0:62 1:61 2:[5,10,21,11,28]",
};
// Kept apart from the sets because it depends on the model: where present it is the last record,
// after either the standard or the swimming set.
const std::string kGuidance = "295/15 0:162 1:161 2:160";
const Records kSwimmingSet = {
    "260/50 0:62 1:61 2:[5,10,21,11,28]",
    "292/70 0:66 1:83 2:81",
};
// Several records match the standard set, but not all: here 291/5 lists [16,1,65534], where the
// standard set has [16,8,1,65534]. The two must be maintained separately.
const Records kEgretSet = {
    "260/46 1:222 2:218 3:221",
    "260/47 1:219 2:220 3:221",
    "336/7",
    "273/4 0:8 1:8 2:[16,1,65534]",
    "291/5 0:8 1:40 2:[16,1,65534]",
    "273/34 0:8 1:16 2:[8,1,65534]",
    "305/19 0:189 1:1 2:[132,2,6,133,167,68,27,156]",
    "260/32 0:184 1:7 2:[13,132,18]",
    "257/18 1:184 2:14 3:7",
    "260/31 1:183 2:6 3:[13,132,134]",
    "257/17 1:183 2:15 3:6",
    "290/6 0:24 1:25 2:[50,26,16]",
    "257/65 1:195 2:196 3:197",
    "307/39 1:214 2:215 3:132",
    "308/45 1:214 2:216 3:217",
};

// Takes the list by value, so the shared constants stay unchanged when a case extends them.
Records plus(Records records, const std::string& record) {
    records.push_back(record);
    return records;
}

Records concat(Records records, const Records& more) {
    records.insert(records.end(), more.begin(), more.end());
    return records;
}

// The display list that the mode gets on the model, with the mapping of the model's app limit.
Records displays(const std::string& model, const ltjson::Json& mode) {
    // The mapping is created per call with the model's own app limit, so that one case cannot use
    // up the slots of another.
    Vellum::FieldMapping mapping(Vellum::maxKelvorAppCount(model));
    boost::property_tree::ptree list;
    Vellum::CustomModeDisplays::build(model, mode, mapping, list);
    return describeList(list);
}

// A mode with the given displays, an activity id and no other settings.
ltjson::Json mode(const std::string& displaysJson, int activity = 1) {
    // The default activity is 1 because 6 selects the swimming set on several models. displaysJson
    // is pasted in unquoted and may be any JSON value.
    return json(R"({"ActivityID": )" + std::to_string(activity) + R"(, "Displays": )" +
                displaysJson + "}");
}

// Activity and name are the same for each n, so apps differ by their Binary alone. Two calls with
// the same n describe the same app and must share one slot.
std::string app(int n) {
    return R"({"ActivityID": 1, "Name": "app", "Binary": [)" + std::to_string(n) + "]}";
}

TEST(CustomModeDisplaysTest, FixedSetsByModelAndSport) {
    struct Case {
        std::string model;
        int activity;
        Records records;
    };
    // Names are matched with their case: "Moa" gets the guidance record and "moa" does not. An
    // empty or unknown model falls back to the standard set. Activity 6 brings the swimming set on
    // some models, while Wren keeps the standard one. Egret and Petrel have no guidance record in
    // their set for activity 1 but do get it for activity 6.
    const std::vector<Case> cases = {
        {"Wren", 1, kStandardSet},
        {"Grebe", 1, kStandardSet},
        {"SkyCuff", 1, kStandardSet},
        {"", 1, kStandardSet},
        {"moa", 1, kStandardSet},
        {"Moa", 1, plus(kStandardSet, kGuidance)},
        {"Bunting", 1, plus(kStandardSet, kGuidance)},
        {"Avocet", 1, plus(kStandardSet, kGuidance)},
        {"Kestrel", 1, plus(kStandardSet, kGuidance)},
        {"Egret", 1, kEgretSet},
        {"Petrel", 1, kEgretSet},
        {"Egret", 6, plus(kSwimmingSet, kGuidance)},
        {"Petrel", 6, plus(kSwimmingSet, kGuidance)},
        {"Moa", 6, plus(kSwimmingSet, kGuidance)},
        {"Grebe", 6, kSwimmingSet},
        {"Siskin", 6, kSwimmingSet},
        {"Linnet", 6, kSwimmingSet},
        {"Wren", 6, kStandardSet},
        {"Unknown", 6, kStandardSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " activity " + std::to_string(c.activity));
        // With an empty display list nothing precedes the fixed set, so the whole result is
        // compared with it.
        EXPECT_EQ(displays(c.model, mode("[]", c.activity)), c.records);
    }
}

TEST(CustomModeDisplaysTest, UserDisplayTemplates) {
    struct Case {
        const char* what;
        std::string display;
        Records records;  // the user displays written, before the fixed set
    };
    // These fragments have no braces, so that a case can put an ID in front of them or use them
    // alone as a sub-field.
    const std::string pace =
        R"("ValueFormat": "Pace", "ValueAggregate": "Current", "ValueWindow": "Move")";
    const std::string hr =
        R"("ValueFormat": "HeartRate", "ValueAggregate": "Current", "ValueWindow": "Move")";
    const std::string dist =
        R"("ValueFormat": "Distance", "ValueAggregate": "Current", "ValueWindow": "Move")";
    const std::string time = R"("ValueFormat": "TimeOfDay")";
    // The number before the slash follows the template: 262, 261 and 260 for one, two and three
    // fields, 257 for a chart. In the first two-field case heart rate from Top gives 0:21, the
    // time from Bottom gives the list [1], and Center is ignored; without a Top, pace from Center
    // gives 0:28 and the two sub-fields of Bottom give [1,10]. A missing field is written as
    // 65534, but a Bottom with an empty Fields list gives a plain 0.
    const std::vector<Case> cases = {
        {"one field, whatever its position",
         R"({"TemplateType": "Data1Field", "Fields": [{"ID": "Bottom", )" + hr + "}]}",
         {"262/10 0:21"}},
        {"two fields from the top one",
         R"({"TemplateType": "Data2Fields", "Fields": [{"ID": "Center", )" + pace +
             R"(}, {"ID": "Top", )" + hr + R"(}, {"ID": "Bottom", )" + time + "}]}",
         {"261/10 0:21 1:[1]"}},
        {"two fields from the center one when there is no top",
         R"({"TemplateType": "Data2Fields", "Fields": [{"ID": "Center", )" + pace +
             R"(}, {"ID": "Bottom", "Fields": [{)" + time + "}, {" + dist + "}]}]}",
         {"261/10 0:28 1:[1,10]"}},
        {"three fields",
         R"({"TemplateType": "Data3Fields", "Fields": [{"ID": "Bottom", )" + time +
             R"(}, {"ID": "Center", )" + pace + R"(}, {"ID": "Top", )" + hr + "}]}",
         {"260/10 0:21 1:28 2:[1]"}},
        {"three fields without a bottom one",
         R"({"TemplateType": "Data3Fields", "Fields": [{"ID": "Top", )" + hr + "}]}",
         {"260/10 0:21 1:65534 2:[65534]"}},
        {"a bottom field with no choices offers none",
         R"({"TemplateType": "Data3Fields", "Fields": [{"ID": "Bottom", "Fields": []}]})",
         {"260/10 0:65534 1:65534 2:0"}},
        {"chart of altitude",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", "ValueFormat": "Altitude",
             "ValueAggregate": "Current", "ValueWindow": "Move"}]})",
         {"257/10 0:6 1:32 2:5"}},
        {"chart of air pressure",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", "ValueFormat": "AirPressure",
             "ValueAggregate": "Current", "ValueWindow": "Move"}]})",
         {"257/10 0:7 1:14 2:[13,1,18]"}},
        {"chart of heart rate",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", )" + hr + "}]}",
         {"257/10 0:21 1:22 2:5"}},
        {"chart of run performance",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", "ValueFormat": "RunPerformance"}]})",
         {"257/10 0:173 1:176 2:10"}},
        {"chart of the first app",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", "KelvorApp": )" +
             app(1) + "}]}",
         {"257/10 0:51 1:109 2:5"}},
        {"chart of a quantity without a graph keeps only its setting",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", )" + dist + "}]}",
         {"257/10"}},
        {"chart of nothing mapped is dropped",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", "ValueFormat": "Steps"}]})",
         {}},
        {"chart without a center field is dropped",
         R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Top", )" + hr + "}]}",
         {}},
        {"unknown template",
         R"({"TemplateType": "Data4Fields", "Fields": [{"ID": "Top", )" + hr + "}]}",
         {}},
        {"no template", R"({"Fields": [{"ID": "Top", )" + hr + "}]}", {}},
        {"no fields", R"({"TemplateType": "Data1Field", "Fields": []})", {}},
        {"fields not a list", R"({"TemplateType": "Data1Field", "Fields": {"ID": "Top"}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A dropped display leaves no trace: its expected list is empty and the result must equal
        // the fixed set alone.
        EXPECT_EQ(displays("Moa", mode("[" + c.display + "]")),
                  concat(c.records, plus(kStandardSet, kGuidance)));
    }
}

TEST(CustomModeDisplaysTest, HeartRateDisplayTypeOnEgretAndPetrel) {
    // On Egret and Petrel a display showing heart rate has 33 after the slash instead of 10,
    // decided display by display. Here heart rate is just a Bottom choice (9, the average) below
    // pace (28), and that is enough. The time display between the two others keeps 10, and on Moa
    // all three keep it.
    const std::string withHr = R"({"TemplateType": "Data2Fields", "Fields": [
        {"ID": "Top", "ValueFormat": "Pace", "ValueAggregate": "Current", "ValueWindow": "Move"},
        {"ID": "Bottom", "ValueFormat": "HeartRate", "ValueAggregate": "Avg", "ValueWindow": "Move"}]})";
    const std::string withoutHr =
        R"({"TemplateType": "Data1Field", "Fields": [{"ValueFormat": "TimeOfDay"}]})";
    const std::string hrChart = R"({"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center",
        "ValueFormat": "HeartRate", "ValueAggregate": "Current", "ValueWindow": "Move"}]})";
    const std::string displaysJson = "[" + withHr + "," + withoutHr + "," + hrChart + "]";
    for (const std::string model : {"Egret", "Petrel"}) {
        SCOPED_TRACE(model);
        EXPECT_EQ(displays(model, mode(displaysJson)),
                  concat({"261/33 0:28 1:[9]", "262/10 0:1", "257/33 0:21 1:22 2:5"}, kEgretSet));
    }
    EXPECT_EQ(displays("Moa", mode(displaysJson)),
              concat({"261/10 0:28 1:[9]", "262/10 0:1", "257/10 0:21 1:22 2:5"},
                     plus(kStandardSet, kGuidance)));
}

// The mode's one mapping hands out app slots in the order the displays ask for field types:
// top, center, then the shortcuts; displays that are not written ask for nothing.
TEST(CustomModeDisplaysTest, OrderOfRequestsFixesAppSlots) {
    // In the first display Top takes 51 for app(1), Center 52 for app(2), and the shortcuts 53 for
    // app(3) and 51 again for app(1), giving [53,51]. The unknown template asks for nothing; had
    // it claimed a slot for app(4), the later numbers would shift. In the two-field display Top
    // gives app(5) 107 and Bottom gives app(6) 108, while the unused Center again leaves app(4)
    // without a slot.
    const std::string displaysJson = R"([
        {"TemplateType": "Data3Fields", "Fields": [
            {"ID": "Bottom", "Fields": [{"KelvorApp": )" +
                                     app(3) + R"(}, {"KelvorApp": )" + app(1) + R"(}]},
            {"ID": "Center", "KelvorApp": )" +
                                     app(2) + R"(},
            {"ID": "Top", "KelvorApp": )" +
                                     app(1) + R"(}]},
        {"TemplateType": "Unknown", "Fields": [{"ID": "Top", "KelvorApp": )" +
                                     app(4) + R"(}]},
        {"TemplateType": "Data2Fields", "Fields": [
            {"ID": "Center", "KelvorApp": )" +
                                     app(4) + R"(},
            {"ID": "Top", "KelvorApp": )" +
                                     app(5) + R"(},
            {"ID": "Bottom", "KelvorApp": )" +
                                     app(6) + R"(}]},
        {"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", "KelvorApp": )" +
                                     app(4) + R"(}]},
        {"TemplateType": "SimpleLineChart", "Fields": [{"ID": "Center", "KelvorApp": )" +
                                     app(2) + R"(}]},
        {"TemplateType": "Data1Field", "Fields": [{"ID": "Bottom", "KelvorApp": )" +
                                     app(6) + R"(}]}])";
    // When the chart of app(4) finally asks, five other apps already hold field types, so it gets
    // none and the chart is missing from the list. The chart of app(2) and the single field of
    // app(6) reuse 52 and 108, which shows that a known app needs no new slot.
    EXPECT_EQ(displays("Moa", mode(displaysJson)),
              concat({"260/10 0:51 1:52 2:[53,51]", "261/10 0:107 1:[108]", "257/10 0:52 1:110 2:5",
                      "262/10 0:108"},
                     plus(kStandardSet, kGuidance)));
    // One app slot on this model: the second app gets no field type.
    EXPECT_EQ(displays("Wren", mode(R"([{"TemplateType": "Data3Fields", "Fields": [
                  {"ID": "Top", "KelvorApp": )" +
                                    app(1) + R"(},
                  {"ID": "Center", "KelvorApp": )" +
                                    app(2) + R"(}]}])")),
              concat({"260/10 0:51 1:65534 2:[65534]"}, kStandardSet));
}

TEST(CustomModeDisplaysTest, ModeWithoutDisplaysGetsOnlyTheFixedSet) {
    // Without a Displays member the mode is handled like one with an empty list. A null mode has
    // no activity either and still gets the set that Egret uses for activity 1.
    EXPECT_EQ(displays("Kestrel", json(R"({"ActivityID": 3})")), plus(kStandardSet, kGuidance));
    EXPECT_EQ(displays("Egret", json("null")), kEgretSet);
}

}  // namespace
