/*
 * Tests how custom modes carry their apps: finding them in the displays, turning Index references
 * into full apps, and deciding what a save writes to the modes and to the apps. Inputs and
 * expectations are JSON texts assembled from small pieces, parsed by json() and compared with
 * sameJson. The resolving tests share the three-entry list of areaApps, in which one app appears
 * twice, so that a position in the list differs from an app's number among the distinct apps. The
 * save test replaces the area read with a lambda that counts its calls.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"
#include "legacy/binaryarea/ModeAppsToSave.h"

namespace {

using binaryareatest::json;
using binaryareatest::sameJson;
using Vellum::CustomModesAreaConverter;

const std::string kAppA = R"({"ActivityID": 1, "Name": "A", "Binary": [1]})";
const std::string kAppB = R"({"ActivityID": 2, "Name": "B", "Binary": [2]})";

// The app text is pasted in without quotes, so it must itself be a complete JSON value.
std::string appField(const std::string& app) {
    return R"({"ID": "Top", "KelvorApp": )" + app + "}";
}

TEST(CustomModeAppsTest, FindsAndCollectsReferences) {
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> apps;
    };
    // The apps are expected in the order the walk meets them, with repeats dropped within a mode
    // but not across modes. In "once per mode" the first mode holds A and B, then A again in its
    // second display, and gives A, B; the second mode gives A once more, hence A, B, A. In "a
    // display without fields ends the walk" the app in the second display is not collected,
    // because the display before it has no Fields.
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
        // Derived from the same expected list, so the two functions must agree: containsApps is
        // true exactly where getAppsFromCustomModes returns something.
        EXPECT_EQ(CustomModesAreaConverter::containsApps(input), !c.apps.empty());
        const std::vector<ltjson::Json> apps =
            CustomModesAreaConverter::getAppsFromCustomModes(input);
        // A fatal check, since the loop below indexes both lists by the size of one of them.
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
    // An Index going in is a position in the area's list; the Index coming out counts distinct
    // apps in that list's order. Position 2 is B, the second distinct app, so it becomes Index 1,
    // while positions 1 and 0 are both A and become Index 0. B keeps number 1 although the mode's
    // first field uses it, so the order of use does not matter.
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
    // The list has three entries, so positions 0 to 2 are valid and 3 is the first one past the
    // end. A string, a negative number and a missing Index name no app either. In each case the
    // field loses just its KelvorApp member and keeps its ID and ValueFormat.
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
    // A list that is absent, or is an object instead of an array, comes out as an empty array at
    // its level, while sibling members such as "Other" and "Name" survive.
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

// A save never writes an app without its code. Bare references make it read the apps again:
// where they read, the references alone take the apps they name (an app given with its code
// stays); where the area holds none, nothing is written to it and the modes go as given (an
// app with its code beside the references is refused); where they do not read, that failure.
TEST(CustomModeAppsTest, SaveTakesTheCodeOfBareReferencesFromTheAppsArea) {
    // Its Index 2 is also a valid position in the area below, where B sits. Treating this app as a
    // reference would therefore replace C with B; its own Binary must win.
    const std::string given = R"({"ActivityID": 3, "Name": "C", "Binary": [3, 3], "Index": 2})";
    // Places one app directly in a field and the other in a sub-field, so each case covers both
    // depths.
    const auto modes = [](const std::string& top, const std::string& bottom) {
        return json(R"({"CustomModes": [{"Displays": [{"Fields": [)" + appField(top) +
                    R"(, {"ID": "Bottom", "Fields": [{"KelvorApp": )" + bottom + "}]}]}]}]}");
    };
    const std::string areaA = R"({"ActivityID": 1, "Name": "A", "Binary": [1], "Index": 0})";
    const std::string areaB = R"({"ActivityID": 2, "Name": "B", "Binary": [2], "Index": 1})";
    const std::string bare = R"({"Index": 2})";
    // `read` and `held` script the area read: the code it returns and the apps it delivers, with a
    // null `held` standing for the default area. `result` and `reads` are checked in each case,
    // `modes` and `apps` just where the expected result is OK.
    struct Case {
        const char* what;
        ltjson::Json input;
        DeviceResult read;
        const char* held;
        DeviceResult result;
        unsigned reads;
        ltjson::Json modes;
        std::vector<std::string> apps;
    };
    const ltjson::Json none;
    const std::vector<Case> cases = {
        {"apps with their code: no read",
         modes(kAppA, given),
         DEVICE_RESULT_OK,
         "[]",
         DEVICE_RESULT_OK,
         0,
         modes(kAppA, given),
         {kAppA, given}},
        {"bare references take the apps read",
         modes(bare, given),
         DEVICE_RESULT_OK,
         nullptr,
         DEVICE_RESULT_OK,
         1,
         modes(areaB, given),
         {areaB, given}},
        {"a reference to no app is dropped",
         modes(R"({"Index": 7})", given),
         DEVICE_RESULT_OK,
         nullptr,
         DEVICE_RESULT_OK,
         1,
         json(R"({"CustomModes": [{"Displays": [{"Fields": [{"ID": "Top"}, {"ID": "Bottom",
             "Fields": [{"KelvorApp": )" +
              given + "}]}]}]}]}"),
         {given}},
        {"no apps held: nothing to write",
         modes(bare, R"({"Index": 0, "Binary": null})"),
         DEVICE_RESULT_OK,
         "[]",
         DEVICE_RESULT_OK,
         1,
         modes(bare, R"({"Index": 0, "Binary": null})"),
         {}},
        {"an erased area reads as no apps",
         modes(bare, bare),
         DEVICE_RESULT_OK,
         "null",
         DEVICE_RESULT_OK,
         1,
         modes(bare, bare),
         {}},
        {"no apps held beside an app with its code",
         modes(bare, given),
         DEVICE_RESULT_OK,
         "[]",
         DEVICE_RESULT_INVALID_INPUT,
         1,
         none,
         {}},
        {"apps not read",
         modes(bare, given),
         DEVICE_RESULT_ERROR_TIMEOUT,
         "[]",
         DEVICE_RESULT_ERROR_TIMEOUT,
         1,
         none,
         {}},
    };
    // B is stored twice, so the bare reference to position 2 must come back as areaB with Index 1,
    // its number among the distinct apps.
    const std::string area = "[" + areaA + ", " + areaB + ", " + areaB + "]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned reads = 0;
        // Fills in the apps even when it returns a failure. In "apps not read" the empty list
        // beside an app with its code would otherwise mean DEVICE_RESULT_INVALID_INPUT, so the
        // expected timeout shows that the return code is looked at first.
        const auto readApps = [&](ltjson::Json& apps) {
            ++reads;
            apps = json(c.held ? c.held : area);
            return c.read;
        };
        Vellum::ModeAppsToSave out;
        ASSERT_EQ(c.result, Vellum::modeAppsToSave(c.input, readApps, out));
        EXPECT_EQ(c.reads, reads);
        if (c.result != DEVICE_RESULT_OK) continue;
        EXPECT_TRUE(sameJson(out.modes, c.modes));
        // writeApps must be set exactly when there are apps to write; an empty list with the flag
        // set would fail here.
        EXPECT_EQ(!c.apps.empty(), out.writeApps);
        ASSERT_EQ(c.apps.size(), out.apps.size());
        for (std::size_t i = 0; i < c.apps.size(); ++i)
            EXPECT_TRUE(sameJson(out.apps[i], json(c.apps[i])));
    }
}

}  // namespace
