#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"

namespace {

using binaryareatest::json;
using binaryareatest::sameJson;
using Vellum::CustomModesAreaConverter;

const std::string kAppA = R"({"ActivityID": 1, "Name": "A", "Binary": [1]})";
const std::string kAppB = R"({"ActivityID": 2, "Name": "B", "Binary": [2]})";

std::string appField(const std::string& app) {
    return R"({"ID": "Top", "KelvorApp": )" + app + "}";
}

TEST(CustomModeAppsTest, FindsAndCollectsReferences) {
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> apps;
    };
    const std::vector<Case> cases = {
        {"no custom modes", "{}", {}},
        {"not an object", "[1, 2]", {}},
        {"custom modes not an array", R"({"CustomModes": {"Displays": []}})", {}},
        {"field and sub-field",
         R"({"CustomModes": [{"Displays": [{"Fields": [)" + appField(kAppA) +
             R"(, {"ID": "Bottom", "Fields": [{"KelvorApp": 3}, {"KelvorApp": )" + kAppB +
             R"(}]}]}]}]})",
         {kAppA, kAppB}},
        {"a field's own app hides its sub-fields",
         R"({"CustomModes": [{"Displays": [{"Fields": [{"KelvorApp": )" + kAppA +
             R"(, "Fields": [{"KelvorApp": )" + kAppB + R"(}]}]}]}]})",
         {kAppA}},
        {"a display without fields ends the walk",
         R"({"CustomModes": [{"Displays": [{"TemplateType": "Data1Field"}, {"Fields": [)" +
             appField(kAppA) + "]}]}]}",
         {}},
        {"displays not an array",
         R"({"CustomModes": [{"Displays": {"Fields": [)" + appField(kAppA) + "]}}]}",
         {}},
        {"references of other kinds",
         R"({"CustomModes": [{"Displays": [{"Fields": [{"KelvorApp": [1]}, {"KelvorApp": "x"}]}]}]})",
         {}},
        {"once per mode",
         R"({"CustomModes": [{"Displays": [{"Fields": [)" + appField(kAppA) + "," +
             appField(kAppB) + "]}, {\"Fields\": [" + appField(kAppA) +
             R"(]}]}, {"Displays": [{"Fields": [)" + appField(kAppA) + "]}]}]}",
         {kAppA, kAppB, kAppA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ltjson::Json input = json(c.json);
        EXPECT_EQ(CustomModesAreaConverter::containsApps(input), !c.apps.empty());
        const std::vector<ltjson::Json> apps =
            CustomModesAreaConverter::getAppsFromCustomModes(input);
        ASSERT_EQ(apps.size(), c.apps.size());
        for (size_t i = 0; i < apps.size(); ++i) EXPECT_TRUE(sameJson(apps[i], json(c.apps[i])));
    }
}

// The apps as the apps area reads them without `unique`: the first two are the same app.
std::vector<ltjson::Json> areaApps() {
    return json(R"([{"ActivityID": 1, "Name": "A", "Binary": [1], "Index": 0},
                    {"ActivityID": 1, "Name": "A", "Binary": [1], "Index": 1},
                    {"ActivityID": 2, "Name": "B", "Binary": [2], "Index": 2}])")
        .array_items();
}

TEST(CustomModeAppsTest, ResolvesReferencesByPositionAndRenumbersByDistinctApp) {
    const ltjson::Json input = json(R"({"Version": 3, "CustomModes": [{"Name": "Run", "Displays": [
        {"TemplateType": "Data3Fields", "Fields": [
            {"ID": "Top", "KelvorApp": {"Index": 2}},
            {"ID": "Center", "KelvorApp": {"Index": 1}},
            {"ID": "Bottom", "Fields": [{"KelvorApp": {"Index": 0}}, {"ValueFormat": "Pace"}]}]}]}]})");
    const ltjson::Json expected =
        json(R"({"Version": 3, "CustomModes": [{"Name": "Run", "Displays": [
        {"TemplateType": "Data3Fields", "Fields": [
            {"ID": "Top", "KelvorApp": {"ActivityID": 2, "Name": "B", "Binary": [2], "Index": 1}},
            {"ID": "Center", "KelvorApp": {"ActivityID": 1, "Name": "A", "Binary": [1], "Index": 0}},
            {"ID": "Bottom", "Fields": [
                {"KelvorApp": {"ActivityID": 1, "Name": "A", "Binary": [1], "Index": 0}},
                {"ValueFormat": "Pace"}]}]}]}]})");
    EXPECT_TRUE(
        sameJson(CustomModesAreaConverter::addAppsToCustomModes(input, areaApps()), expected));
}

TEST(CustomModeAppsTest, DropsReferencesToNoApp) {
    for (const std::string reference :
         {R"({"Index": 3})", R"({"Index": 5})", R"({"Index": "1"})", R"({"Index": -1})", R"({})"}) {
        SCOPED_TRACE(reference);
        const ltjson::Json input = json(R"({"CustomModes": [{"Displays": [{"Fields": [
            {"ID": "Top", "ValueFormat": "Pace", "KelvorApp": )" +
                                        reference + "}]}]}]}");
        EXPECT_TRUE(sameJson(CustomModesAreaConverter::addAppsToCustomModes(input, areaApps()),
                             json(R"({"CustomModes": [{"Displays": [{"Fields": [
                                 {"ID": "Top", "ValueFormat": "Pace"}]}]}]})")));
    }
}

TEST(CustomModeAppsTest, RebuildsMissingListsAsEmpty) {
    struct Case {
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {R"({"CustomModes": {"Name": "x"}, "Other": 1})", R"({"CustomModes": [], "Other": 1})"},
        {R"({"Other": 1})", R"({"CustomModes": [], "Other": 1})"},
        {R"({"CustomModes": [{"Name": "x"}]})",
         R"({"CustomModes": [{"Name": "x", "Displays": []}]})"},
        {R"({"CustomModes": [{"Displays": [{"TemplateType": "Data1Field"}]}]})",
         R"({"CustomModes": [{"Displays": [{"TemplateType": "Data1Field", "Fields": []}]}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_TRUE(sameJson(CustomModesAreaConverter::addAppsToCustomModes(json(c.input), {}),
                             json(c.output)));
    }
}

}  // namespace
