/*
 * Checks the display trees that WrenDisplayBuilder makes for a watch, using one table that pairs
 * each builder call with its expected result. The same table is run on a device without the
 * no_exercise_display_type option, where a display has a typed setting, and on one with it, where
 * the setting is only a template name. Further tests look at the shape of the records, their
 * number in both forms, and how often the builder asks the device for an option. A display's
 * fields are the same in both forms, so a table row states them once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DisplayTestSupport.h"
#include "legacy/wrendisplays/WrenDisplayBuilder.h"

namespace {

using namespace displaytest;
using Parley::Wren::CompassDisplayType;
using Parley::Wren::WrenDisplayBuilder;

using Builder = bool (*)(WrenDisplayBuilder&, ptree&);

// One builder call and the text that describe() must give for its tree. The calls take no
// captures, so they fit a plain function pointer and the table needs no other state.
struct Case {
    const char* label;
    Builder build;
    // The setting on a device without the legacy option, as its template and display type numbers.
    const char* typedSetting;
    // The whole setting on a device with the legacy option. It has no type number, so displays
    // that share a template, such as hunt and catch, have the same name here.
    const char* legacyName;
    // The fields in tree order, joined by " | ". Brackets hold a field's list of values, in order.
    // Some displays count their fields from 0 and others from 1, and the numbers are compared as
    // they stand.
    const char* fields;
};

// clang-format off
const Case kCases[] = {
    {"interval", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeIntervalDisplay(d); },
     "TEMPLATE=260 TYPE=50", "PID_RUNNER_GPS_TEMPLATE_4",
     "INDEX=0 TYPE=62 | INDEX=1 TYPE=61 | INDEX=2 TYPE=0 [5,10,21,11,28]"},
    {"swimming drill", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeSwimmingDrillDisplay(d); },
     "TEMPLATE=292 TYPE=70", "PID_RUNNER_GPS_TEMPLATE_23_DRILL",
     "INDEX=0 TYPE=66 | INDEX=1 TYPE=83 | INDEX=2 TYPE=81"},
    {"guidance", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeGuidanceDisplay(d); },
     "TEMPLATE=295 TYPE=15", "PID_RUNNER_GPS_TEMPLATE_GUIDANCE",
     "INDEX=0 TYPE=162 | INDEX=1 TYPE=161 | INDEX=2 TYPE=160"},
    {"map", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeMapDisplay(d); },
     "TEMPLATE=336 TYPE=7", "PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", ""},
    {"compass normal", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeCompassDisplay(d, Parley::Wren::COMPASS_NORMAL); },
     "TEMPLATE=273 TYPE=4", "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE",
     "INDEX=0 TYPE=8 | INDEX=1 TYPE=8 | INDEX=2 TYPE=0 [16,1,65534]"},
    {"compass mils", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeCompassDisplay(d, Parley::Wren::COMPASS_MILS); },
     "TEMPLATE=291 TYPE=5", "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
     "INDEX=0 TYPE=8 | INDEX=1 TYPE=40 | INDEX=2 TYPE=0 [16,8,1,65534]"},
    {"compass mils rambler", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeCompassDisplay(d, Parley::Wren::COMPASS_MILS_RAMBLER); },
     "TEMPLATE=291 TYPE=5", "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
     "INDEX=0 TYPE=8 | INDEX=1 TYPE=40 | INDEX=2 TYPE=0 [16,1,65534]"},
    {"compass cardinal", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeCompassDisplay(d, Parley::Wren::COMPASS_CARDINAL); },
     "TEMPLATE=273 TYPE=34", "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE",
     "INDEX=0 TYPE=8 | INDEX=1 TYPE=16 | INDEX=2 TYPE=0 [8,1,65534]"},
    {"outdoor clock", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModesClockOBDisplay(d); },
     "TEMPLATE=305 TYPE=19", "PID_RUNNER_GPS_TEMPLATE_OB_T",
     "INDEX=1 TYPE=189 | INDEX=2 TYPE=1 | INDEX=3 TYPE=0 [132,2,6,133,167,68,27,156]"},
    {"outdoor barometer", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModesBaroOBDisplay(d); },
     "TEMPLATE=260 TYPE=32", "PID_RUNNER_GPS_TEMPLATE_4",
     "INDEX=1 TYPE=184 | INDEX=2 TYPE=7 | INDEX=3 TYPE=0 [13,132,18]"},
    {"outdoor altimeter", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModesAltiOBDisplay(d); },
     "TEMPLATE=260 TYPE=31", "PID_RUNNER_GPS_TEMPLATE_4",
     "INDEX=1 TYPE=183 | INDEX=2 TYPE=6 | INDEX=3 TYPE=0 [13,132,134]"},
    {"navigation, flag false", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeNaviDisplay(d, false); },
     "TEMPLATE=290 TYPE=6", "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION",
     "INDEX=0 TYPE=24 | INDEX=1 TYPE=25 | INDEX=2 TYPE=0 [50,26,16]"},
    {"navigation, flag true", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeNaviDisplay(d, true); },
     "TEMPLATE=290 TYPE=6", "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION",
     "INDEX=0 TYPE=24 | INDEX=1 TYPE=25 | INDEX=2 TYPE=0 [50,26,16]"},
    {"barometer graph", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeBaroGraphOBDisplay(d); },
     "TEMPLATE=257 TYPE=18", "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
     "INDEX=1 TYPE=184 | INDEX=2 TYPE=14 | INDEX=3 TYPE=7"},
    {"altimeter graph", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeAltiGraphOBDisplay(d); },
     "TEMPLATE=257 TYPE=17", "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
     "INDEX=1 TYPE=183 | INDEX=2 TYPE=15 | INDEX=3 TYPE=6"},
    {"altigraph", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeAltigraphDisplay(d); },
     "TEMPLATE=257 TYPE=65", "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
     "INDEX=1 TYPE=195 | INDEX=2 TYPE=196 | INDEX=3 TYPE=197"},
    {"hunt", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeHuntDisplay(d); },
     "TEMPLATE=260 TYPE=46", "PID_RUNNER_GPS_TEMPLATE_4",
     "INDEX=1 TYPE=222 | INDEX=2 TYPE=218 | INDEX=3 TYPE=221"},
    {"catch", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeCatchDisplay(d); },
     "TEMPLATE=260 TYPE=47", "PID_RUNNER_GPS_TEMPLATE_4",
     "INDEX=1 TYPE=219 | INDEX=2 TYPE=220 | INDEX=3 TYPE=221"},
    {"moon phase", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeMoonPhaseDisplay(d); },
     "TEMPLATE=307 TYPE=39", "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE",
     "INDEX=1 TYPE=214 | INDEX=2 TYPE=215 | INDEX=3 TYPE=132"},
    {"moon shape", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeMoonShapeDisplay(d); },
     "TEMPLATE=308 TYPE=45", "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE",
     "INDEX=1 TYPE=214 | INDEX=2 TYPE=216 | INDEX=3 TYPE=217"},
    {"swimming style", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeSwimmingStyleDisplay(d); },
     "TEMPLATE=272 TYPE=60", "PID_RUNNER_GPS_TEMPLATE_10_INPUT",
     "INDEX=0 TYPE=64 | INDEX=1 TYPE=65 | INDEX=2 TYPE=82"},
    {"navigation info", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModesNaviInfoDisplay(d); },
     "TEMPLATE=306 TYPE=25", "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO",
     "INDEX=1 TYPE=50 | INDEX=2 TYPE=25 | INDEX=3 TYPE=193"},
    {"developer", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeDeveloperDisplay(d); },
     "TEMPLATE=512 TYPE=9", "PID_RUNNER_GPS_TEMPLATE_100_DEBUG",
     "INDEX=0 TYPE=2 | INDEX=1 TYPE=1"},
    {"developer engine", [](WrenDisplayBuilder& b, ptree& d) { return b.createCustomModeDevEngineDisplay1(d); },
     "TEMPLATE=260 TYPE=10", "PID_RUNNER_GPS_TEMPLATE_4",
     "INDEX=0 TYPE=82 | INDEX=1 TYPE=95 | INDEX=2 TYPE=0 [84,1,5,10,11]"},
};
// clang-format on

std::string expected(const std::string& setting, const std::string& fields) {
    // The map display has no fields, so its text must end after the setting: "TEMPLATE=336 TYPE=7"
    // with no separator behind it.
    return fields.empty() ? setting : setting + " | " + fields;
}

TEST(DisplayBuilderTest, TypedForm) {
    // The device has an option, but not the one that selects the legacy form, so the typed form
    // must be built.
    auto fake = device("Kestrel", "<intervaltimer/>");
    // The builder gets a plain pointer while fake keeps the ownership, so fake is declared first
    // and outlives it.
    WrenDisplayBuilder builder(fake.get());
    for (const Case& c : kCases) {
        // A new tree for every case, so that the description covers one display only.
        ptree display;
        EXPECT_TRUE(c.build(builder, display)) << c.label;
        EXPECT_EQ(describe(display), expected(c.typedSetting, c.fields)) << c.label;
    }
}

// The option counts by presence: empty or "false", the template becomes its value name alone.
TEST(DisplayBuilderTest, LegacyFormWhateverTheOptionSays) {
    for (const char* option : {"<legacy><no_exercise_display_type/></legacy>",
                               "<legacy><no_exercise_display_type>false</no_exercise_display_type>"
                               "</legacy>"}) {
        auto fake = device("SkyCuff", option);
        WrenDisplayBuilder builder(fake.get());
        for (const Case& c : kCases) {
            ptree display;
            EXPECT_TRUE(c.build(builder, display)) << c.label;
            EXPECT_EQ(describe(display), expected(c.legacyName, c.fields)) << c.label;
            // The name is the node's own value. The DATA records that hold template and type in
            // the other form must be gone, not merely accompanied by the name.
            EXPECT_TRUE(display.get_child("EXERCISE_MODES_DISP_SETTING").empty()) << c.label;
        }
    }
}

// Only the VALUEs reach the watch, so each record must be INDEX, NAME, TYPE, VALUE with INDEX
// counting the records of its node.
TEST(DisplayBuilderTest, EveryRecordHasTheDeviceShape) {
    auto fake = device("Kestrel", "");
    WrenDisplayBuilder builder(fake.get());
    std::size_t records = 0;
    // Checks one node whose children are all records. The fatal check inside leaves only this
    // lambda, so the loops below go on with the next node.
    const auto checkNode = [&records](const ptree& node, const std::string& label) {
        int index = 0;
        for (const auto& record : node) {
            ASSERT_EQ(record.first, "DATA") << label;
            std::string keys;
            // A property tree keeps its children in the order they were added, so joining the keys
            // checks their order as well as their names.
            for (const auto& leaf : record.second) keys += leaf.first + " ";
            EXPECT_EQ(keys, "INDEX NAME TYPE VALUE ") << label;
            // Counts from 0 again for every node. A record that is missing, doubled or out of
            // place shifts the count and fails.
            EXPECT_EQ(record.second.get<int>("INDEX"), index++) << label;
            EXPECT_EQ(record.second.get<std::string>("TYPE"), "uint16") << label;
            ++records;
        }
    };
    for (const Case& c : kCases) {
        ptree display;
        c.build(builder, display);
        for (const auto& child : display) {
            // The setting node holds its records directly. A field node has one more level, and
            // each of its children is a node of records with its own count.
            if (child.first == "EXERCISE_MODES_DISP_SETTING") {
                checkNode(child.second, c.label);
                continue;
            }
            ASSERT_EQ(child.first, "EXERCISE_MODES_DISP_FIELD") << c.label;
            for (const auto& item : child.second) checkNode(item.second, c.label);
        }
    }
    // Without this the test would also pass if the builder made no records at all, since the loops
    // would have nothing to check.
    EXPECT_GT(records, 0u);
}

TEST(DisplayBuilderTest, OutdoorClockHoldsSixteenRecordsTypedAndFourteenLegacy) {
    const auto count = [](const ptree& display) {
        std::size_t n = 0;
        // Has to be a std::function with a written type because the lambda calls itself by name,
        // which a variable declared with auto could not do here.
        const std::function<void(const ptree&)> walk = [&](const ptree& node) {
            for (const auto& child : node) {
                // The comparison adds 1 for a DATA node and 0 for others. The walk still goes into
                // every child, since records lie at different depths.
                n += child.first == "DATA";
                walk(child.second);
            }
        };
        walk(display);
        return n;
    };
    auto typedDevice = device("Rambler", "");
    auto legacyDevice = device("Rambler", "<legacy><no_exercise_display_type/></legacy>");
    WrenDisplayBuilder typedBuilder(typedDevice.get());
    WrenDisplayBuilder legacyBuilder(legacyDevice.get());
    ptree typedDisplay;
    ptree legacyDisplay;
    typedBuilder.createCustomModesClockOBDisplay(typedDisplay);
    legacyBuilder.createCustomModesClockOBDisplay(legacyDisplay);
    // The 14 records common to both forms are three fields with an index and a type each, which
    // makes 6, and the 8 values of the list. The typed setting adds two more, for template and
    // type.
    EXPECT_EQ(count(typedDisplay), 16u);
    EXPECT_EQ(count(legacyDisplay), 14u);
}

// Counts the option questions, to show that an unknown compass variant asks nothing.
class CountingDevice : public legacysupport::FakeNspDevice {
public:
    using FakeNspDevice::FakeNspDevice;
    // Counts the question and passes it on, so the builder gets the same answer as from the plain
    // fake.
    bool hasOption(const std::string& path) override {
        ++questions;
        return FakeNspDevice::hasOption(path);
    }
    int questions = 0;
};

TEST(DisplayBuilderTest, CompassVariantAboveThreeLeavesTheTreeEmptyAndAsksNothing) {
    CountingDevice fake("Kestrel");
    WrenDisplayBuilder builder(&fake);
    ptree display;
    // The value 4 lies just past the known variants, hence the cast. The call still reports
    // success, so a caller can tell that nothing was built only from the empty tree.
    EXPECT_TRUE(
        builder.createCustomModeCompassDisplay(display, static_cast<CompassDisplayType>(4)));
    EXPECT_TRUE(display.empty());
    EXPECT_EQ(fake.questions, 0);

    // A known variant on the same device raises the count to exactly 1. This shows that the
    // counter works and that the 0 above was no accident.
    EXPECT_TRUE(builder.createCustomModeCompassDisplay(display, Parley::Wren::COMPASS_CARDINAL));
    EXPECT_EQ(fake.questions, 1);
}

}  // namespace
