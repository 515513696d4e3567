/*
 * Checks the translation of a JSON display field into the watch's numeric field type, and of table
 * types back into words. A field is either a description, matched by its format, aggregate and
 * window, or an app, which takes a slot type in order of first use. The mapping object remembers
 * those slots, so results depend on the calls made before. 65534 is the answer when nothing
 * matches or no slot is left.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/binaryarea/BinaryAreaTestSupport.h"
#include "legacy/binaryarea/FieldMapping.h"

namespace {

using binaryareatest::json;
using Vellum::FieldMapping;

// An empty word stands for a key the JSON field lacks; lookup gives it back as an empty string.
struct Row {
    int type;
    std::string format;
    std::string aggregate;
    std::string window;
};

// The table as the watch documents it, one row per field type.
const std::vector<Row> kRows = {
    {1, "TimeOfDay", "", ""},
    {5, "Duration", "Current", "Move"},
    {6, "Altitude", "Current", "Move"},
    {7, "AirPressure", "Current", "Move"},
    {9, "HeartRate", "Avg", "Move"},
    {10, "Distance", "Current", "Move"},
    {11, "Speed", "Current", "Move"},
    {12, "Speed", "Avg", "Move"},
    {13, "Temperature", "Current", "Move"},
    {17, "Energy", "Current", "Move"},
    {21, "HeartRate", "Current", "Move"},
    {23, "Cadence", "Current", "Move"},
    {27, "DualTimeOfDay", "", ""},
    {28, "Pace", "Current", "Move"},
    {29, "Pace", "Avg", "Move"},
    {31, "PeakTrainingEffect", "", ""},
    {33, "Ascent", "Current", "Move"},
    {34, "Descent", "Current", "Move"},
    {44, "VerticalSpeed", "Current", "Move"},
    {45, "Count", "", "Lap"},
    {46, "Duration", "Current", "Lap"},
    {47, "Distance", "Current", "Lap"},
    {48, "Pace", "Avg", "Lap"},
    {49, "Speed", "Avg", "Lap"},
    {67, "Power", "Current", "Move"},
    {68, "BatteryCharge", "", ""},
    {70, "Duration", "Current", "Activity"},
    {71, "Distance", "Current", "Activity"},
    {72, "Speed", "Avg", "Activity"},
    {73, "Pace", "Avg", "Activity"},
    {74, "Power", "Avg", "Move"},
    {75, "Power", "Tail3sAvg", "Move"},
    {76, "Power", "Tail10sAvg", "Move"},
    {77, "Power", "Tail30sAvg", "Move"},
    {78, "Power", "Avg", "Lap"},
    {79, "Power", "Max", "Move"},
    {80, "Power", "Max", "Lap"},
    {82, "LastSwimStyle", "", ""},
    {83, "SwimDistance", "Current", "Move"},
    {84, "StrokeCount", "Current", "Move"},
    {85, "StrokeRate", "Current", "Move"},
    {86, "SwimPace", "Current", "Move"},
    {87, "StrokeRate", "Avg", "Move"},
    {88, "SwimPace", "Avg", "Move"},
    {89, "Swolf", "Avg", "Move"},
    {90, "SwimDistance", "Current", "Lap"},
    {91, "StrokeCount", "Current", "Lap"},
    {92, "StrokeRate", "Current", "Lap"},
    {93, "SwimPace", "Current", "Lap"},
    {94, "Swolf", "Avg", "Lap"},
    {100, "SwimDuration", "Current", "Interval"},
    {101, "SwimDistance", "Current", "Interval"},
    {102, "StrokeCount", "Current", "Interval"},
    {103, "StrokeRate", "Current", "Interval"},
    {104, "SwimPace", "Current", "Interval"},
    {105, "Swolf", "Avg", "Interval"},
    {106, "SwimRest", "", ""},
    {173, "RunPerformance", "", ""},
    {65534, "", "", ""},
};

// A JSON field carrying only the keys whose words are not empty.
ltjson::Json field(const Row& row) {
    ltjson::Json::object members;
    if (!row.format.empty()) members.emplace_back("ValueFormat", row.format);
    if (!row.aggregate.empty()) members.emplace_back("ValueAggregate", row.aggregate);
    if (!row.window.empty()) members.emplace_back("ValueWindow", row.window);
    return ltjson::Json(members);
}

// ActivityID stays 1, so two apps made here differ only in their binary byte.
ltjson::Json appField(int n) {
    return json(R"({"KelvorApp": {"ActivityID": 1, "Binary": [)" + std::to_string(n) + "]}}");
}

TEST(FieldMappingTest, EveryRowBothWays) {
    FieldMapping mapping(5);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(mapping.getDeviceType(field(row)), row.type);
        const auto found = mapping.lookup(row.type);
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->format, row.format);
        EXPECT_EQ(found->aggregate, row.aggregate);
        EXPECT_EQ(found->window, row.window);
    }
    // Adds one for each 16-bit type that has a row. kRows holds 59 distinct types, 65534 among
    // them, and each was found above, so a total of 59 rules out a row that kRows lacks.
    int rows = 0;
    for (int type = 0; type <= 0xFFFF; ++type) rows += mapping.lookup(type).has_value();
    EXPECT_EQ(rows, 59);
    EXPECT_FALSE(mapping.lookup(2).has_value());
    // 51 is given out as an app slot, yet lookup has no words for it.
    EXPECT_FALSE(mapping.lookup(51).has_value());
}

TEST(FieldMappingTest, DescriptionLookups) {
    struct Case {
        std::string field;
        int type;
    };
    // The words must match exactly: TimeOfDay alone is 1, but 65534 with an aggregate added, and
    // lower case finds nothing. KelvorApp counts only as an object: null or a string falls through
    // to the description, while an empty object takes the first slot, 51.
    const std::vector<Case> cases = {
        {R"({"ValueFormat": "HeartRate", "ValueAggregate": "Avg", "ValueWindow": "Move"})", 9},
        {R"({"ValueFormat": "HeartRate", "ValueAggregate": "Current", "ValueWindow": "Move"})", 21},
        {R"({"ValueFormat": "TimeOfDay"})", 1},
        {R"({"ValueFormat": "TimeOfDay", "ValueAggregate": "Current"})", 65534},
        {R"({"ValueFormat": "Count", "ValueWindow": "Lap"})", 45},
        {R"({"ValueFormat": "heartrate", "ValueAggregate": "avg", "ValueWindow": "move"})", 65534},
        {R"({"ValueFormat": "Steps", "ValueAggregate": "Current", "ValueWindow": "Move"})", 65534},
        {R"({"ValueFormat": 7, "ValueAggregate": "Current", "ValueWindow": "Move"})", 65534},
        {R"({"ID": "Top"})", 65534},
        {"{}", 65534},
        {"null", 65534},
        {R"({"KelvorApp": null, "ValueFormat": "Pace", "ValueAggregate": "Current",
             "ValueWindow": "Move"})",
         28},
        {R"({"KelvorApp": "app", "ValueFormat": "TimeOfDay"})", 1},
        {R"({"KelvorApp": {}, "ValueFormat": "TimeOfDay"})", 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // New for each case, so an app case finds the first slot free wherever it stands in the
        // list.
        FieldMapping mapping(5);
        EXPECT_EQ(mapping.getDeviceType(json(c.field)), c.type);
    }
}

TEST(FieldMappingTest, AppSlotsByLimit) {
    struct Case {
        unsigned char limit;
        std::vector<int> apps;  // the app of each call, by its binary byte
        std::vector<int> types;
    };
    // With limit 9, apps 1 to 5 take 51, 52, 53, 107 and 108, and app 6 gets 65534: a higher limit
    // adds no sixth slot. App 3 then still gets its 53, since a known app keeps its slot when none
    // is free.
    const std::vector<Case> cases = {
        {1, {1, 1, 2}, {51, 51, 65534}},
        {0, {1, 2}, {65534, 65534}},
        {4, {1, 2, 3, 4, 5}, {51, 52, 53, 107, 65534}},
        {5, {1, 2, 3, 4, 5, 6}, {51, 52, 53, 107, 108, 65534}},
        {9, {1, 2, 3, 4, 5, 6, 3}, {51, 52, 53, 107, 108, 65534, 53}},
    };
    for (const Case& c : cases) {
        // Cast because an unsigned char would be traced as a character, not a number.
        SCOPED_TRACE(static_cast<int>(c.limit));
        FieldMapping mapping(c.limit);
        std::vector<int> types;
        for (const int app : c.apps) types.push_back(mapping.getDeviceType(appField(app)));
        EXPECT_EQ(types, c.types);
    }
}

// The description alone would give 9. Both calls share one mapping, so the second, with the app
// alone, must find the slot already taken for it; a slot tied to the whole field would give 52.
TEST(FieldMappingTest, AppObjectWinsOverDescription) {
    FieldMapping mapping(5);
    const ltjson::Json both = json(R"({"KelvorApp": {"Binary": [1]}, "ValueFormat": "HeartRate",
                                       "ValueAggregate": "Avg", "ValueWindow": "Move"})");
    EXPECT_EQ(mapping.getDeviceType(both), 51);
    // The slot belongs to the app, whatever else the field says.
    EXPECT_EQ(mapping.getDeviceType(json(R"({"KelvorApp": {"Binary": [1]}})")), 51);
}

}  // namespace
