/*
 * Checks the two lookup tables between names and numbers, one for the element tags of the binary
 * image and one for the value names. Both are queried in either direction, with find calls that
 * report a missing key as an empty result and with plain calls that throw. The expected rows are
 * spelled out here, so a change to a listed row of a table has to be made in this copy as well.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"

namespace {

using Parley::Wren::BXmlIdMapping;
using Parley::Wren::BXmlTagMapping;

struct Row {
    const char* name;
    std::int32_t number;
};

// The tag bytes are the image format: every row both ways.
const Row kTags[] = {
    {"DEVICE_DETAIL", 0x0002},
    {"FIRMWARE", 0x0010},
    {"FIRMWARE_DEVICE_INFO", 0x0011},
    {"HW_DETAILS", 0x0020},
    {"HW_DETAILS_SUPPORTED_DEVICES", 0x0021},
    {"HW_DETAILS_DEVICE", 0x0022},
    {"DEVICE_CUSTOM", 0x0003},
    {"EXERCISE_MODES", 0x0100},
    {"EXERCISE_MODES_MODE", 0x0101},
    {"EXERCISE_MODES_SETTING", 0x0102},
    {"EXERCISE_MODES_SETTING_NAME_LEN64", 0x0103},
    {"EXERCISE_MODES_DISPLAYS", 0x0105},
    {"EXERCISE_MODES_DISPLAY", 0x0106},
    {"EXERCISE_MODES_DISP_SETTING", 0x0107},
    {"EXERCISE_MODES_DISP_FIELD", 0x0108},
    {"EXERCISE_MODES_DISP_FIELD_SETTING", 0x0109},
    {"EXERCISE_MODES_DISP_FIELD_SHORTCUT", 0x010A},
    {"EXERCISE_MODES_TYPE", 0x010B},
    {"EXERCISE_MODES_RULES", 0x010C},
    {"EXERCISE_MODES_RULE", 0x010D},
    {"EXERCISE_MODES_TIMESTAMPS", 0x01FF},
    {"SPORT_MODES", 0x0200},
    {"SPORT_MODE", 0x0210},
    {"SPORT_MODE_SETTING_NAME", 0x0212},
    {"SPORT_MODE_SETTING_NAME_LEN64", 0x0215},
    {"SPORT_MODE_ACTIVITY_ID", 0x0213},
    {"SPORT_MODE_EXERCISE", 0x0214},
    {"SPORT_MODE_GROUP_ID", 0x02FE},
    {"SPORT_MODE_TIMESTAMP", 0x02FF},
};

// The ends of each run of the three families, and the rows next to the repeated numbers.
const Row kValues[] = {
    {"MT_MAIN", 1},
    {"MT_EXERCISE", 2},
    {"MT_NONE", 0xFFFE},
    {"FT_SHORTCUT", 0},
    {"FT_DATE", 3},
    {"FT_EXERCISE_ALTI_GRAPH", 32},
    {"FT_RULE_ENGINE_0", 51},
    {"FT_SWIM_STYLE_TITLE", 64},
    {"FT_DRILL_TITLE", 66},
    {"FT_SWIM_REST_TIME", 106},
    {"PID_RUNNER_GPS_TEMPLATE_1", 256},
    {"PID_RUNNER_GPS_TEMPLATE_9_WAYPOINT_NAME", 265},
    {"PID_RUNNER_GPS_TEMPLATE_10_INPUT", 272},
    {"PID_RUNNER_GPS_TEMPLATE_19_MODE_TITLE", 281},
    {"PID_RUNNER_GPS_TEMPLATE_20_CALIBRATION", 288},
    {"PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", 291},
    {"PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 336},
    {"PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 512},
};

// The list above has 29 rows, so the size check together with the loop shows that the table holds
// those rows and no others.
TEST(BXmlMappingTest, TagTableHoldsEveryRowBothWays) {
    const BXmlTagMapping tags;
    EXPECT_EQ(tags.size(), 29u);
    for (const Row& row : kTags) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tags.findNumber(row.name), row.number);
        EXPECT_EQ(tags.number(row.name), row.number);
        EXPECT_EQ(tags.findName(row.number), std::string(row.name));
        EXPECT_EQ(tags.name(row.number), row.name);
    }
}

// 0x0104 and 0x0211 are gaps inside the runs of used tags; 0x0000 and 0xFFFF are the ends of the
// 16-bit range.
TEST(BXmlMappingTest, TagNumbersWithoutTagAreAbsent) {
    const BXmlTagMapping tags;
    for (std::int32_t number : {0x0104, 0x0211, 0x0000, 0xFFFF}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(tags.findName(number));
    }
}

// A number belongs to one name, the first that claims it. A refused row is missing as a name too:
// FT_TIME is not found, while 1 still gives MT_MAIN. The size covers the whole table, of which the
// list checks a sample.
TEST(BXmlMappingTest, ValueTableKeepsTheFirstOwnerOfEachNumber) {
    const BXmlIdMapping ids;
    EXPECT_EQ(ids.size(), 95u);
    for (const Row& row : kValues) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ids.findNumber(row.name), row.number);
        EXPECT_EQ(ids.findName(row.number), std::string(row.name));
    }
    // The later rows that repeat 1, 2 and 0xFFFE were refused.
    for (const char* name : {"FT_TIME", "FT_TIME_SEC", "PID_RUNNER_GPS_TEMPLATE_NONE"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ids.findNumber(name));
    }
}

// Neither case nor a trailing space is forgiven, and the empty name is simply absent rather than
// an error.
TEST(BXmlMappingTest, NamesMatchExactly) {
    const BXmlIdMapping ids;
    for (const char* name : {"mt_exercise", "MT_EXERCISE ", "", "PID_RUNNER_GPS_TEMPLATE_23_DRILL",
                             "PID_RUNNER_GPS_TEMPLATE_GUIDANCE"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ids.findNumber(name));
    }
}

TEST(BXmlMappingTest, FailedAccessThrowsOutOfRange) {
    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    // Runs one access and wants this exception with this text. ADD_FAILURE records the failure
    // without leaving the lambda by itself, and an exception of another type escapes the catch
    // clause and fails the test.
    const auto expectInvalidKey = [](const auto& access) {
        try {
            access();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), "bimap<>: invalid key");
        }
    };
    expectInvalidKey([&] { tags.name(0x0104); });
    expectInvalidKey([&] { tags.number("FOO"); });
    expectInvalidKey([&] { ids.number("FT_TIME"); });
    expectInvalidKey([&] { ids.name(33); });
}

}  // namespace
