/*
 * Pins down which fixed displays the builder adds for a device, in which order, and when the
 * version conditions of a feature hold. A case sets up a fake device with a model name, options
 * XML and firmware version, gives its raw pointer to a builder, and compares the resulting list as
 * template/type strings or legacy names. The general and swimming tests also check the trace log
 * for displays left out, while the condition tests call the matcher directly with a dotted option
 * path. The fake is declared before the builder so that it outlives it.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <string>
#include <vector>

#include "DisplayTestSupport.h"
#include "legacy/wrendisplays/WrenDisplayBuilder.h"
#include "support/LogCapture.h"

namespace {

using namespace displaytest;
using Parley::Wren::WrenDisplayBuilder;
using testsupport::LogCapture;
using Ids = std::vector<std::string>;

// Displays by template/type.
const char* const kCompass = "273/4";
const char* const kMils = "291/5";
const char* const kNavi = "290/6";
const char* const kAltigraph = "257/65";
const char* const kMap = "336/7";
const char* const kInterval = "260/50";
const char* const kGuidance = "295/15";
const char* const kDrill = "292/70";

// Order counts, since lists are compared element by element. Templates 260 and 257 each occur
// twice with different types, so the template alone does not identify an entry.
const Ids kRamblerNine = {"336/7",  "273/4",  "291/5",  "305/19", "260/32",
                          "257/18", "260/31", "257/17", "290/6"};

const std::string kCompassTrace =
    "WrenCustomModeConverter::addCustomModeFixedDisplays: did not add exercise compass for legacy "
    "support (WrenDevice)";
const std::string kMapTrace =
    "WrenCustomModeConverter::addCustomModeFixedDisplays: did not add exercise map for legacy "
    "support (WrenDevice)";
const std::string kIntervalTrace =
    "WrenCustomModeConverter::addCustomModeFixedDisplays: did not add interval display for legacy "
    "support (WrenDevice)";

// The first four models get the altigraph and Siskin does not; the lower case moa loses it too, so
// the name is matched with its case. The compass option takes out 273/4, 291/5, 290/6 and 257/65
// together but leaves a single trace. An interval timer element turns its display on even when its
// text is false. In the Rambler row the two legacy options change nothing, and nothing is logged.
TEST(FixedDisplaySelectionTest, GeneralSelector) {
    const std::string noCompass = "<legacy><no_exercise_compass/></legacy>";
    const std::string noMap = "<legacy><no_exercise_map/></legacy>";
    const struct {
        const char* model;
        std::string options;
        Ids displays;
        std::vector<std::string> traces;
    } cases[] = {
        {"Kestrel", "", {kCompass, kMils, kNavi, kAltigraph, kMap}, {kIntervalTrace}},
        {"Bunting", "", {kCompass, kMils, kNavi, kAltigraph, kMap}, {kIntervalTrace}},
        {"Avocet", "", {kCompass, kMils, kNavi, kAltigraph, kMap}, {kIntervalTrace}},
        {"Moa", "", {kCompass, kMils, kNavi, kAltigraph, kMap}, {kIntervalTrace}},
        {"Siskin", "", {kCompass, kMils, kNavi, kMap}, {kIntervalTrace}},
        {"moa", "", {kCompass, kMils, kNavi, kMap}, {kIntervalTrace}},
        {"Moa", noCompass, {kMap}, {kCompassTrace, kIntervalTrace}},
        {"Siskin", noMap, {kCompass, kMils, kNavi}, {kMapTrace, kIntervalTrace}},
        {"Siskin",
         "<custommodeconfig><intervaltimer>false</intervaltimer><guidance/></custommodeconfig>",
         {kCompass, kMils, kNavi, kMap, kInterval, kGuidance},
         {}},
        {"Rambler",
         "<custommodeconfig><ramblerDisplays/><intervaltimer/></custommodeconfig><legacy>"
         "<no_exercise_compass/><no_exercise_map/></legacy>",
         kRamblerNine,
         {}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, in place before the builder runs, because the totals
        // below are expected per case.
        LogCapture log;
        auto fake = device(c.model, c.options);
        WrenDisplayBuilder builder(fake.get());
        ptree displays;
        EXPECT_TRUE(builder.addCustomModeFixedDisplays(displays));
        EXPECT_EQ(ids(displays), c.displays) << c.model << " " << c.options;
        // The total catches messages beyond the listed ones; the loop after it checks each listed
        // text for exactly one occurrence.
        EXPECT_EQ(LogCapture::total(), c.traces.size()) << c.model << " " << c.options;
        for (const std::string& trace : c.traces)
            EXPECT_EQ(LogCapture::count(LOG_LEVEL_TRACE, trace), 1u) << trace;
    }
}

// The method appends and leaves alone what the list already holds. The two own entries stay apart
// because add_child adds a new child each time instead of replacing the one with that key.
TEST(FixedDisplaySelectionTest, FixedDisplaysFollowTheModesOwn) {
    auto fake = device("Siskin", "");
    WrenDisplayBuilder builder(fake.get());
    ptree displays;
    ptree own;
    own.put("EXERCISE_MODES_DISP_SETTING", "own");
    displays.add_child("EXERCISE_MODES_DISPLAY", own);
    displays.add_child("EXERCISE_MODES_DISPLAY", own);
    builder.addCustomModeFixedDisplays(displays);
    EXPECT_EQ(ids(displays), (Ids{"own", "own", kCompass, kMils, kNavi, kMap}));
}

// The order is interval, drill, guidance. Without the timer element the interval display is left
// out and its trace appears; no_swimming removes the drill, while interval and guidance stay.
TEST(FixedDisplaySelectionTest, SwimmingSelector) {
    const struct {
        std::string options;
        Ids displays;
        bool trace;
    } cases[] = {
        {"", {kDrill}, true},
        {"<custommodeconfig><intervaltimer/></custommodeconfig>", {kInterval, kDrill}, false},
        {"<custommodeconfig><guidance/></custommodeconfig>", {kDrill, kGuidance}, true},
        {"<custommodeconfig><intervaltimer>false</intervaltimer><guidance/></custommodeconfig>",
         {kInterval, kDrill, kGuidance},
         false},
        {"<custommodeconfig><intervaltimer/><guidance/></custommodeconfig><legacy><no_swimming/>"
         "</legacy>",
         {kInterval, kGuidance},
         false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto fake = device("Kestrel", c.options);
        WrenDisplayBuilder builder(fake.get());
        ptree displays;
        EXPECT_TRUE(builder.addCustomModeFixedDisplaysForSwimming(displays));
        EXPECT_EQ(ids(displays), c.displays) << c.options;
        EXPECT_EQ(LogCapture::count(LOG_LEVEL_TRACE, kIntervalTrace), c.trace ? 1u : 0u)
            << c.options;
    }
}

// Options slot into set places instead of going at the end: with all four given, 260/46 and 260/47
// lead, 273/34 comes between 291/5 and 305/19, and 257/65, 307/39 and 308/45 close the list. The
// altigraph element counts although its text is false.
TEST(FixedDisplaySelectionTest, RamblerSet) {
    const std::string all =
        "<huntingFishing/><cardinalCompass/><altiGraph>false</altiGraph><moonCalendar/>";
    const Ids fifteen = {"260/46", "260/47", "336/7",  "273/4",  "291/5",
                         "273/34", "305/19", "260/32", "257/18", "260/31",
                         "257/17", "290/6",  "257/65", "307/39", "308/45"};
    const struct {
        std::string ramblerDisplays;
        Ids displays;
    } cases[] = {
        {"", kRamblerNine},
        {all, fifteen},
        // A condition the watch fails leaves the option out; an empty match restricts nothing.
        {"<moonCalendar><match><swVersion op=\"gte\">2.0.0</swVersion></match></moonCalendar>"
         "<altiGraph><match/></altiGraph>",
         {"336/7", "273/4", "291/5", "305/19", "260/32", "257/18", "260/31", "257/17", "290/6",
          "257/65"}},
    };
    for (const auto& c : cases) {
        // Version 1.5.0 lies below the 2.0.0 asked of the moon calendar in the last row, so that
        // option is dropped, while the empty match on the altigraph lets 257/65 join the nine.
        auto fake = device("Rambler",
                           "<custommodeconfig><ramblerDisplays>" + c.ramblerDisplays +
                               "</ramblerDisplays></custommodeconfig>",
                           1, 5);
        WrenDisplayBuilder builder(fake.get());
        ptree displays;
        EXPECT_TRUE(builder.addCustomModeFixedDisplays(displays));
        EXPECT_EQ(ids(displays), c.displays) << c.ramblerDisplays;
    }
}

// The nine entries keep the positions of the typed list. Names carry no display type, so 260/32
// and 260/31 both show as PID_RUNNER_GPS_TEMPLATE_4, and 257/18 and 257/17 both as
// PID_RUNNER_GPS_TEMPLATE_1G_GRAPH.
TEST(FixedDisplaySelectionTest, RamblerSetInLegacyFormKeepsItsOrder) {
    auto fake = device("Rambler",
                       "<custommodeconfig><ramblerDisplays/></custommodeconfig><legacy>"
                       "<no_exercise_display_type/></legacy>");
    WrenDisplayBuilder builder(fake.get());
    ptree displays;
    builder.addCustomModeFixedDisplaysForRambler(displays);
    EXPECT_EQ(
        ids(displays),
        (Ids{"PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE",
             "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", "PID_RUNNER_GPS_TEMPLATE_OB_T",
             "PID_RUNNER_GPS_TEMPLATE_4", "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
             "PID_RUNNER_GPS_TEMPLATE_4", "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
             "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION"}));
}

// ---- matchCustomModeConfig

std::string option(const std::string& body) {
    return "<custommodeconfig><feature>" + body + "</feature></custommodeconfig>";
}

// Both conditions have to hold, which gives a half-open range: 2.1.0 and 2.5.9 are in, 2.0.9 and
// 2.6.0 are out.
const std::string kWindow =
    "<match><swVersion op=\"gte\">2.1.0</swVersion><swVersion op=\"lt\">2.6.0</swVersion></match>";

// A missing element means false, while an element without a match, or with an empty one, means
// true. A version without an operator is compared for equality. A comment, a foreign child or an
// attribute on the match makes it fail. In the last row 2.1.0 is not above 9.0.0, so the result is
// settled before x.y would be parsed and throw.
TEST(MatchCustomModeConfigTest, Conditions) {
    const struct {
        const char* label;
        std::string options;
        std::uint8_t major, minor;
        std::uint16_t patch;
        bool expected;
    } cases[] = {
        {"absent", "<custommodeconfig/>", 2, 1, 0, false},
        {"no options at all", "", 2, 1, 0, false},
        {"no match", option("false"), 2, 1, 0, true},
        {"empty match", option("<match/>"), 2, 1, 0, true},
        {"window, lower bound", option(kWindow), 2, 1, 0, true},
        {"window, inside", option(kWindow), 2, 5, 9, true},
        {"window, upper bound", option(kWindow), 2, 6, 0, false},
        {"window, below", option(kWindow), 2, 0, 9, false},
        {"eq without op", option("<match><swVersion>1.10.0</swVersion></match>"), 1, 10, 0, true},
        {"eq without op, other", option("<match><swVersion>1.10.0</swVersion></match>"), 1, 9, 0,
         false},
        {"ne", option("<match><swVersion op=\"ne\">1.0.0</swVersion></match>"), 1, 0, 1, true},
        {"lte", option("<match><swVersion op=\"lte\">1.0.0</swVersion></match>"), 1, 0, 0, true},
        {"gt", option("<match><swVersion op=\"gt\">1.0.0</swVersion></match>"), 1, 0, 0, false},
        {"a comment", option("<match><!-- later --></match>"), 2, 1, 0, false},
        {"a foreign child", option("<match><hwVersion>1.0.0</hwVersion></match>"), 2, 1, 0, false},
        {"an attribute on match", option("<match when=\"now\"/>"), 2, 1, 0, false},
        {"no parse after a failed test",
         option("<match><swVersion op=\"gt\">9.0.0</swVersion><swVersion>x.y</swVersion></match>"),
         2, 1, 0, false},
    };
    for (const auto& c : cases) {
        auto fake = device("Rambler", c.options, c.major, c.minor, c.patch);
        WrenDisplayBuilder builder(fake.get());
        EXPECT_EQ(builder.matchCustomModeConfig("custommodeconfig.feature"), c.expected) << c.label;
    }
}

// The device is at 1.0.0 and the condition names 9.9.9, so the true result comes from passing over
// the condition, not from an equality test.
TEST(MatchCustomModeConfigTest, UnknownOperatorIsLoggedAndPasses) {
    LogCapture log;
    auto fake =
        device("Rambler", option("<match><swVersion op=\"about\">9.9.9</swVersion></match>"));
    WrenDisplayBuilder builder(fake.get());
    EXPECT_TRUE(builder.matchCustomModeConfig("custommodeconfig.feature"));
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, "MatchPort::doesntMatch: unknown operand 'about'"),
              1u);
}

// The converter's forward entry catches this and fails the save.
TEST(MatchCustomModeConfigTest, MalformedVersionThrows) {
    // Four ways to be malformed: no text, two parts instead of three, a part that is not a number,
    // and 70000, which is beyond the 65535 of a 16-bit part.
    for (const char* text : {"", "1.6", "1.a.0", "1.70000.0"}) {
        auto fake = device(
            "Rambler", option(std::string("<match><swVersion>") + text + "</swVersion></match>"));
        WrenDisplayBuilder builder(fake.get());
        EXPECT_THROW(builder.matchCustomModeConfig("custommodeconfig.feature"),
                     boost::bad_lexical_cast)
            << text;
    }
}

}  // namespace
