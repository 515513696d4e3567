/*
 * Checks the settings of a custom mode in both directions, calling the two conversion steps of
 * WrenCustomModeConverter through the Access class and not through a complete save or load.
 * Towards the device, settings become a flat list of numbered records whose selection and order
 * depend on the device options. Towards the service, such records become named keys and groups,
 * with defaults for values that are absent or unreadable. Most tests build a converter per case
 * through toDevice or toService, since a converter remembers mode ids from one call to the next.
 * Several expected values match across the two halves, because what the way back writes must be
 * accepted again on saving.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "BXmlTestSupport.h"
#include "ConverterTestAccess.h"
#include "ModeTestSupport.h"
#include "support/LogCapture.h"

namespace {

using namespace modetest;
using Parley::Wren::WrenCustomModeConverter;
using Access = Parley::Wren::WrenCustomModeConverterTestAccess;
using testsupport::LogCapture;

// The setting records that the device with `options` gets for `settings`.
ptree toDevice(std::initializer_list<const char*> options, const ptree& settings,
               bool utf8 = false) {
    // The converter gets a raw pointer, so the fake must stay alive until the conversion is over.
    // The log name "log" appears in brackets in the messages that the tests look for.
    auto fake = device("Kestrel", options);
    WrenCustomModeConverter converter(fake.get(), "log");
    // The name form is set by hand because this step is called without the surrounding conversion
    // that would choose it from the model and version.
    Access::setUtf8(converter, utf8);
    ptree out;
    // An ASSERT cannot be used in a function that returns a value, so a failed conversion is
    // recorded and the records made so far are still returned.
    EXPECT_TRUE(Access::settingsToDevice(converter, settings, out));
    return out;
}

// put splits a path at its dots, so "hrlimits.use" and "hrlimits.low" end up below one shared
// hrlimits node. Giving the same path twice would keep the last value.
ptree settingsWith(std::initializer_list<std::pair<const char*, const char*>> keys) {
    ptree settings;
    for (const auto& [path, value] : keys) settings.put(path, value);
    return settings;
}

// Keeps the order and repeated names, which matters because the three interval blocks use
// identical record names.
std::vector<std::string> names(const ptree& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.second.get<std::string>("NAME"));
    return out;
}

std::vector<std::string> indexes(const ptree& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.second.get<std::string>("INDEX"));
    return out;
}

// All three intervals carry the INT_TIMER_1 prefix, so the number passed in has no effect on the
// names. An interval is recognised by its position among the records and not by its name.
std::vector<std::string> interval(int) {
    return {"INT_TIMER_1_FLAGS",    "INT_TIMER_1_TYPE",    "INT_TIMER_1_MAXLIMIT",
            "INT_TIMER_1_MINLIMIT", "INT_TIMER_1_PADDING", "INT_TIMER_1_LEN"};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The three layouts that the watches know, written as the blocks that the watch reads.
TEST(CustomModeSettingsTest, LayoutsOfTheThreeOptionSets) {
    const std::vector<std::string> head = {"EXERCISENAME", "ACTIVITYID"};
    const std::vector<std::string> base = {
        "USEHW", "ALTIBAROMODE", "GPSPOWERMODE", "RECORDINGINTERVAL", "AUTOLAP", "HRHIGH", "HRLOW"};
    // The sizes follow from the names: the exercise name takes 16 bytes and each other record 2.
    // SkyCuff has 14 records, 16 + 13 * 2 = 42. Wren has 31, 16 + 30 * 2 = 76. The full set has
    // 38, 16 + 37 * 2 = 90. A record added to a layout has to change both the list and the size.
    const struct {
        const char* label;
        std::initializer_list<const char*> options;
        std::vector<std::string> names;
        std::uint32_t bytes;
    } cases[] = {
        {"SkyCuff", kSkyCuffOptions,
         concat({head,
                 base,
                 {"INTERVALTIMER1", "INTERVALTIMER2", "INTERVALTIMER3", "AUTOSTART", "AUTOPAUSE"}}),
         42},
        {"Wren", kWrenOptions,
         concat({head,
                 base,
                 {"AUTOSTART", "AUTOPAUSE", "INT_TIMER_FLAGS", "INT_TIMER_COUNT"},
                 interval(1),
                 interval(2),
                 interval(3)}),
         76},
        {"full", kFullOptions,
         concat({head,
                 {"CMIDLOW", "CMIDHIGH"},
                 base,
                 {"HRLIMITSUSE", "AUTOSTART", "AUTOPAUSE", "AUTOSCROLLING", "INT_TIMER_FLAGS",
                  "INT_TIMER_COUNT"},
                 interval(1),
                 interval(2),
                 interval(3),
                 {"BACKLIGHT_MODE", "DISPLAY_INVERT", "NAVIGATION_SELECTION"}}),
         90},
    };
    bxmltest::Tables tables;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool utf8 : {false, true}) {
            // The settings are empty on purpose: the layout depends on the options alone, and
            // absent keys are filled with defaults instead of being left out, which would shift
            // every later record.
            const ptree out = toDevice(c.options, ptree(), utf8);
            EXPECT_EQ(names(out), c.names);
            std::vector<std::string> expectedIndexes;
            for (std::size_t i = 0; i < c.names.size(); ++i)
                expectedIndexes.push_back(std::to_string(i));
            // Indexes run from 0 without gaps, so an optional record that is left out moves the
            // following ones up.
            EXPECT_EQ(indexes(out), expectedIndexes);
            EXPECT_EQ(out.front().second.get<std::string>("TYPE"), utf8 ? "string64" : "string16");
            // The UTF-8 form widens the name from 16 to 64 bytes, which accounts for the 48 extra
            // bytes. All other records keep their size.
            EXPECT_EQ(bxmltest::write(tables.converter(utf8), out).size(),
                      c.bytes + (utf8 ? 48 : 0));
        }
    }
}

TEST(CustomModeSettingsTest, EmptySettingsGiveTheDefaultsWithoutLog) {
    LogCapture log;
    const ptree out = toDevice({}, ptree());
    // With no options there are twelve records. Most defaults are 0, but ALTIBAROMODE starts at 2,
    // and GPSPOWERMODE and RECORDINGINTERVAL start at 1. The INTERVALTIMER records belong to this
    // basic form, while the Wren layout has the INT_TIMER block instead.
    EXPECT_EQ(records(out), (std::vector<std::string>{
                                "0 EXERCISENAME=Default", "1 ACTIVITYID=0", "2 USEHW=0",
                                "3 ALTIBAROMODE=2", "4 GPSPOWERMODE=1", "5 RECORDINGINTERVAL=1",
                                "6 AUTOLAP=0", "7 HRHIGH=0", "8 HRLOW=0", "9 INTERVALTIMER1=0",
                                "10 INTERVALTIMER2=0", "11 INTERVALTIMER3=0"}));
    EXPECT_EQ(LogCapture::total(), 0u);
}

TEST(CustomModeSettingsTest, HeartRateLimits) {
    {
        // The capture lives in its own block, so the messages counted are those of the conversion
        // with the option and nothing from the second one.
        LogCapture log;
        const ptree out = toDevice({"custommodeconfig.usehrlimits"}, ptree());
        // With the option, absent limits become 255 instead of the 0 that they get without it, and
        // the switch record appears with the value 0.
        EXPECT_EQ(recordValue(out, "HRHIGH"), "255");
        EXPECT_EQ(recordValue(out, "HRLOW"), "255");
        EXPECT_EQ(recordValue(out, "HRLIMITSUSE"), "0");
        EXPECT_EQ(LogCapture::total(), 1u);
        EXPECT_EQ(LogCapture::count(LOG_LEVEL_DEBUG,
                                    "[log] convertSubTreeCustomModeSettings: Adding "
                                    "custommodeconfig.usehrlimits"),
                  1u);
    }
    // Switched on by the settings alone: limits written, but no switch record.
    const ptree out = toDevice(
        {},
        settingsWith({{"hrlimits.use", "1"}, {"hrlimits.low", "90"}, {"hrlimits.high", "170"}}));
    EXPECT_EQ(recordValue(out, "HRHIGH"), "170");
    EXPECT_EQ(recordValue(out, "HRLOW"), "90");
    // recordValue gives "-" for a record that is not there, which differs from a record holding 0.
    EXPECT_EQ(recordValue(out, "HRLIMITSUSE"), "-");
}

// 305419896 is 0x12345678, so the low half is 0x5678 = 22136 and the high half 0x1234 = 4660. The
// id is read as a signed 32-bit number: -1 fills both halves with ones, and 2147483648 is one
// above the largest value and leaves both at 0.
TEST(CustomModeSettingsTest, CustomModeIdSplitsIntoTwoHalves) {
    const struct {
        const char* id;
        const char* low;
        const char* high;
    } cases[] = {
        {"305419896", "22136", "4660"},
        {"-1", "65535", "65535"},
        {"2147483648", "0", "0"},  // out of range: absent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const ptree out =
            toDevice({"custommodeconfig.custommodeid"}, settingsWith({{"custommodeid", c.id}}));
        EXPECT_EQ(recordValue(out, "CMIDLOW"), c.low);
        EXPECT_EQ(recordValue(out, "CMIDHIGH"), c.high);
    }
    // Without the custommodeid option the id is ignored and the two records are missing, not zero.
    EXPECT_EQ(recordValue(toDevice({}, settingsWith({{"custommodeid", "7"}})), "CMIDLOW"), "-");
}

// Any sensor that is switched on also sets the bit with value 2. The belt alone gives 1 + 2 = 3,
// the accelerometer 4 + 2 = 6, and footcuff with bikecuff2 gives 256 + 4096 + 2 = 4354. Numbers
// other than 0 count as on, even with blanks around them, so " 64 " gives 64 + 2 = 66. Text that
// is neither a number nor a Boolean counts as off.
TEST(CustomModeSettingsTest, HardwareWord) {
    const struct {
        std::vector<std::pair<const char*, const char*>> keys;
        const char* word;
    } cases[] = {
        {{{"usehw.hrbelt", "true"}}, "3"},
        {{{"usehw.cuffs", "true"}}, "2"},
        {{{"usehw.footcuff", "true"}, {"usehw.bikecuff2", "1"}}, "4354"},
        {{{"usehw.hrbelt", "false"}, {"usehw.cuffs", "0"}}, "0"},
        {{{"usehw.accelerometer", "true"}}, "6"},
        // What the way back writes: the masked bit, which counts as switched on.
        {{{"usehw.footcuff", "256"}, {"usehw.bikecuff2", "4096"}, {"usehw.hrbelt", "0"}}, "4354"},
        {{{"usehw.powercuff", " 64 "}}, "66"},
        {{{"usehw.hrbelt", "yes"}, {"usehw.footcuff", "12abc"}, {"usehw.bikecuff1", ""}}, "0"},
    };
    for (const auto& c : cases) {
        ptree settings;
        for (const auto& [path, value] : c.keys) settings.put(path, value);
        // The keys have no label of their own, so the XML of the settings tells which case failed.
        SCOPED_TRACE(bxmltest::xml(settings));
        EXPECT_EQ(recordValue(toDevice({}, settings), "USEHW"), c.word);
    }
}

// The product is cut, not rounded: 0.29 as a float lies slightly below 0.29, so it gives 28. Then
// the low 16 bits are kept, which makes 700 into 70000 - 65536 = 4464. For 3e38 the product is
// clamped to 2147483647, whose low 16 bits are 65535, and for -3e38 to -2147483648, whose low 16
// bits are 0. 1e39 does not fit a float at all, so it counts as absent.
TEST(CustomModeSettingsTest, AutomaticPauseSpeedTimesHundredIn16Bits) {
    const struct {
        const char* speed;
        const char* value;
    } cases[] = {
        {"0.29", "28"},
        {"2.5", "250"},
        {"1.234", "123"},
        {"700", "4464"},
        {"-0.5", "65486"},  // -50 in 16 bits
        // Beyond a 32-bit integer: clamped before the conversion.
        {"3e38", "65535"},
        {"-3e38", "0"},
        // Not a float: absent.
        {"nan", "0"},
        {"1e39", "0"},
        {"fast", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        const ptree out = toDevice(kWrenOptions, settingsWith({{"autopause.speed", c.speed}}));
        EXPECT_EQ(recordValue(out, "AUTOPAUSE"), c.value);
    }
}

TEST(CustomModeSettingsTest, IntervalTimer) {
    LogCapture log;
    // Interval 1 has both a time and a distance to show which one wins, interval 2 is missing, and
    // interval 4 lies beyond the three that the layout has room for. The autostart and minutes
    // keys are there to show that this layout does not use them.
    ptree settings = settingsWith({{"intervaltimer.use", "false"},
                                   {"intervaltimer.repetitions", "4"},
                                   {"intervaltimer.interval1.time", "60"},
                                   {"intervaltimer.interval1.distance", "400"},
                                   {"intervaltimer.interval3.distance", "400"},
                                   {"intervaltimer.interval4.time", "99"},
                                   {"autostart.use", "true"},
                                   {"autopause.minutes", "5"}});
    const ptree out = toDevice(kWrenOptions, settings);
    std::vector<std::string> expected = {"9 AUTOSTART=0", "10 AUTOPAUSE=0", "11 INT_TIMER_FLAGS=0",
                                         "12 INT_TIMER_COUNT=4"};
    // Type 1 is an interval by time and type 0 one by distance. Interval 1 takes its 60 seconds
    // and drops the 400 metres, the missing interval 2 is written as zeros so that the third block
    // keeps its place, and interval 3 takes its 400 metres.
    const std::pair<int, int> intervals[] = {{1, 60}, {0, 0}, {0, 400}};
    // Records 0 to 8 are the name, the activity and the seven basic values. Four more follow
    // before the first interval, so the blocks begin at 13 and take six records each.
    int index = 13;
    for (const auto& [type, length] : intervals) {
        for (const std::string& item : std::vector<std::string>{
                 "INT_TIMER_1_FLAGS=0", "INT_TIMER_1_TYPE=" + std::to_string(type),
                 "INT_TIMER_1_MAXLIMIT=0", "INT_TIMER_1_MINLIMIT=0", "INT_TIMER_1_PADDING=0",
                 "INT_TIMER_1_LEN=" + std::to_string(length)})
            expected.push_back(std::to_string(index++) + " " + item);
    }
    const auto all = records(out);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 9, all.end()), expected);
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_TRACE,
                                "[log] convertSubTreeCustomModeSettings: found interval 0 (60 s, "
                                "400 m, type 1)"),
              1u);
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_TRACE,
                                "[log] convertSubTreeCustomModeSettings: found interval 2 (0 s, "
                                "400 m, type 0)"),
              1u);
    // Messages number the intervals from 0 while the keys count from 1. Two messages in total show
    // that neither the missing second interval nor the surplus fourth one is reported.
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_TRACE, "found interval"), 2u);

    // Present counts, whatever the text: the switch reads as a Boolean.
    EXPECT_EQ(recordValue(toDevice(kWrenOptions, settingsWith({{"intervaltimer.use", "true"}})),
                          "INT_TIMER_FLAGS"),
              "1");
}

TEST(CustomModeSettingsTest, LegacyLayoutOptionalRecords) {
    const ptree settings = settingsWith({{"autostart.use", "true"}, {"autopause.minutes", "7"}});
    // The same keys that the Wren layout leaves at 0 take effect here: the start switch is written
    // as 1, and the pause is a number of minutes instead of a speed.
    EXPECT_EQ(recordValue(toDevice(kSkyCuffOptions, settings), "AUTOSTART"), "1");
    EXPECT_EQ(recordValue(toDevice(kSkyCuffOptions, settings), "AUTOPAUSE"), "7");
    // An 8-bit key above 255 counts as absent.
    EXPECT_EQ(recordValue(toDevice(kSkyCuffOptions, settingsWith({{"autopause.minutes", "300"}})),
                          "AUTOPAUSE"),
              "0");
    // The pause option alone does not bring in AUTOSTART, even though the settings switch it on.
    EXPECT_EQ(recordValue(toDevice({"custommodeconfig.autopause"}, settings), "AUTOSTART"), "-");
}

TEST(CustomModeSettingsTest, DisplayModeRecords) {
    const ptree settings = settingsWith({{"displaymode.backlightmode", "1"},
                                         {"navigationselection", "3"},
                                         {"name", ""},
                                         {"activityid", "12"}});
    // The navigation option has no effect on the way to the device unless the displaymode option
    // is set too: the result is the plain list of twelve records.
    EXPECT_EQ(names(toDevice({"custommodeconfig.navigationselection"}, settings)).size(), 12u);
    const ptree out = toDevice(
        {"custommodeconfig.displaymode", "custommodeconfig.navigationselection"}, settings);
    const auto all = records(out);
    // The three records follow the twelve basic ones as 12, 13 and 14. The invert value is absent
    // from the settings and becomes 255, not 0.
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"12 BACKLIGHT_MODE=1", "13 DISPLAY_INVERT=255",
                                        "14 NAVIGATION_SELECTION=3"}));
    // A name that is present but empty stays empty. "Default" is used when the key is missing.
    EXPECT_EQ(recordValue(out, "EXERCISENAME"), "");
    EXPECT_EQ(recordValue(out, "ACTIVITYID"), "12");
}

// A distance is written if the switch is on and a distance is given. Otherwise the value is 0, so
// a stored distance of 500 is hidden by a switch that is off.
TEST(CustomModeSettingsTest, AutomaticLap) {
    const struct {
        std::vector<std::pair<const char*, const char*>> keys;
        const char* value;
    } cases[] = {
        {{{"autolap.use", "0"}, {"autolap.distance", "500"}}, "0"},
        {{{"autolap.use", "1"}}, "0"},
        {{{"autolap.use", "1"}, {"autolap.distance", "500"}}, "500"},
    };
    for (const auto& c : cases) {
        ptree settings;
        for (const auto& [path, value] : c.keys) settings.put(path, value);
        EXPECT_EQ(recordValue(toDevice({}, settings), "AUTOLAP"), c.value);
    }
}

// ---- Device to service

// A setting node of the reader's form from {NAME, VALUE} pairs; a null VALUE leaves it out.
ptree settingNode(std::initializer_list<std::pair<const char*, const char*>> items) {
    // Records are appended and not put by path, because put would overwrite the earlier DATA node.
    // This also allows the same NAME several times, as the interval blocks need. TYPE is uint16
    // throughout, even for names.
    ptree node;
    int index = 0;
    for (const auto& [name, value] : items) {
        ptree record;
        record.put("INDEX", index++);
        record.put("NAME", name);
        record.put("TYPE", "uint16");
        if (value) record.put("VALUE", value);
        node.push_back(ptree::value_type("DATA", record));
    }
    return node;
}

ptree toService(std::initializer_list<const char*> options, const ptree& setting,
                WrenCustomModeConverter* reuse = nullptr) {
    auto fake = device("Kestrel", options);
    WrenCustomModeConverter converter(fake.get(), "");
    ptree mode;
    EXPECT_TRUE(Access::settingToService(reuse ? *reuse : converter, setting, mode));
    // The settings are returned by value, so they outlast the local mode tree and the converter
    // that filled it.
    return mode.get_child("settings");
}

TEST(CustomModeSettingsBackTest, EmptyNodeGivesIdZeroAndEmptyGroups) {
    auto fake = device("Kestrel", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ptree mode;
    LogCapture log;
    // Both calls share one converter and one mode tree. The second adds its own settings node
    // behind the first, which is why the checks below look at the front.
    ASSERT_TRUE(Access::settingToService(converter, ptree(), mode));
    ASSERT_TRUE(Access::settingToService(converter, settingNode({{"CMIDLOW", "5"}}), mode));
    std::vector<std::string> keys;
    for (const auto& child : mode.front().second) keys.push_back(child.first);
    // The id and the six groups are written even when there are no records, so readers of the tree
    // find the groups present but empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"custommodeid", "usehw", "autolap", "hrlimits",
                                              "intervaltimer", "displaymode", "autopause"}));
    EXPECT_EQ(mode.front().second.get<std::string>("custommodeid"), "0");
    // Each converted setting takes the next index, starting at 0. The second one has just a low
    // half of 5, and the absent high half counts as 0, so its id is 5.
    EXPECT_EQ(Access::modeIdByIndex(converter),
              (std::map<std::uint16_t, std::uint32_t>{{0, 0}, {1, 5}}));
    EXPECT_EQ(LogCapture::total(), 0u);
}

TEST(CustomModeSettingsBackTest, HardwareWordAsMaskedBits) {
    // 4355 is 4096 + 256 + 2 + 1. Every sensor gets its own bit as the value, such as 256 for
    // footcuff, or 0 if the bit is clear, and not a plain 1.
    const ptree settings = toService({}, settingNode({{"USEHW", "4355"}}));
    std::vector<std::string> items;
    for (const auto& child : settings.get_child("usehw"))
        items.push_back(child.first + "=" + child.second.data());
    EXPECT_EQ(items, (std::vector<std::string>{"hrbelt=1", "accelerometer=0", "powercuff=0",
                                               "cadencecuff=0", "footcuff=256", "bikecuff1=0",
                                               "bikecuff2=4096", "bikecuff3=0", "cuffs=0"}));
    const ptree alone = toService({}, settingNode({{"USEHW", "2"}}));
    // With the value 2 no sensor bit is set. The eight sensor keys are still there, and the cuffs
    // key is left out.
    EXPECT_EQ(alone.get_child("usehw").size(), 8u);
    EXPECT_FALSE(alone.get_child_optional("usehw.cuffs"));

    // Saved again, the masked bits switch the same sensors on.
    auto fake = device("Kestrel", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ptree records;
    Access::settingsToDevice(converter, settings, records);
    // The three bits give 1 + 256 + 4096 = 4353, and having any sensor on adds 2, which restores
    // 4355. The cuffs key with 0 does not take that bit away.
    EXPECT_EQ(recordValue(records, "USEHW"), "4355");
}

TEST(CustomModeSettingsBackTest, RecordsToKeys) {
    // Mixes good records with missing values, unreadable text and repeats. A RECORDINGINTERVAL of
    // 70000 does not fit 16 bits and falls back to 1 instead of wrapping as it would on the way to
    // the device. AUTOSTART and the old INTERVALTIMER1 record leave no key with these options.
    const ptree settings = toService(kFullOptions, settingNode({{"EXERCISENAME", "Run"},
                                                                {"ACTIVITYID", "3"},
                                                                {"CMIDLOW", "22136"},
                                                                {"CMIDHIGH", "4660"},
                                                                {"ALTIBAROMODE", nullptr},
                                                                {"GPSPOWERMODE", "x"},
                                                                {"RECORDINGINTERVAL", "70000"},
                                                                {"AUTOLAP", "0"},
                                                                {"HRHIGH", nullptr},
                                                                {"HRLOW", "80"},
                                                                {"HRLIMITSUSE", nullptr},
                                                                {"AUTOSTART", "1"},
                                                                {"AUTOPAUSE", "28"},
                                                                {"AUTOSCROLLING", "2"},
                                                                {"INT_TIMER_FLAGS", "1"},
                                                                {"INT_TIMER_COUNT", "3"},
                                                                {"INT_TIMER_1_TYPE", "1"},
                                                                {"INT_TIMER_1_LEN", "60"},
                                                                {"INT_TIMER_1_TYPE", "0"},
                                                                {"INT_TIMER_1_LEN", "0"},
                                                                {"INT_TIMER_1_TYPE", "0"},
                                                                {"INT_TIMER_1_LEN", "400"},
                                                                {"BACKLIGHT_MODE", "1"},
                                                                {"DISPLAY_INVERT", nullptr},
                                                                {"NAVIGATION_SELECTION", nullptr},
                                                                {"INTERVALTIMER1", "9"},
                                                                {"AUTOLAP", "500"}}));
    // Comparing the XML also checks the order of keys and repeated ones. The two AUTOLAP records
    // both leave their entries: 0 gives a distance of 1000 with the switch off, and 500 gives 500
    // with it on. The second interval has length 0 and gets no key, while the third keeps its
    // number. The pause value 28 becomes 0.28 as a float, printed with nine digits.
    EXPECT_EQ(bxmltest::xml(settings), bxmltest::xml([] {
                  ptree t;
                  t.add("name", "Run");
                  t.add("activityid", "3");
                  t.add("altibaromode", "2");
                  t.add("gpsinterval", "1");
                  t.add("recordinginterval", "1");
                  t.add("autoscrolling", "2");
                  t.add("navigationselection", "1");
                  t.add("custommodeid", "305419896");
                  t.add_child("usehw", ptree());
                  ptree& lap = t.add_child("autolap", ptree());
                  lap.add("distance", "1000");
                  lap.add("use", "0");
                  lap.add("distance", "500");
                  lap.add("use", "1");
                  ptree& hr = t.add_child("hrlimits", ptree());
                  hr.add("high", "255");
                  hr.add("low", "80");
                  hr.add("use", "255");
                  ptree& timer = t.add_child("intervaltimer", ptree());
                  timer.add("use", "1");
                  timer.add("repetitions", "3");
                  timer.add("interval1.time", "60");
                  timer.add("interval3.distance", "400");
                  ptree& display = t.add_child("displaymode", ptree());
                  display.add("backlightmode", "1");
                  display.add("displayinvert", "255");
                  t.add_child("autopause", ptree()).add("speed", "0.280000001");
                  return t;
              }()));
}

TEST(CustomModeSettingsBackTest, OptionsDecideWhatIsRead) {
    // One node serves all cases, so the differences come from the options alone. The id halves of
    // 65535 are joined as an unsigned number, 65535 * 65536 + 65535 = 4294967295, and this needs
    // no option.
    const ptree node = settingNode({{"AUTOSTART", "1"},
                                    {"AUTOPAUSE", "250"},
                                    {"AUTOSCROLLING", "2"},
                                    {"HRLIMITSUSE", "1"},
                                    {"INT_TIMER_FLAGS", "1"},
                                    {"BACKLIGHT_MODE", "1"},
                                    {"NAVIGATION_SELECTION", "2"},
                                    {"CMIDHIGH", "65535"},
                                    {"CMIDLOW", "65535"}});
    // AUTOPAUSE has two meanings: with the interval timer and autostart options 250 is a speed of
    // 2.5, and in the legacy form it is 250 minutes. Reading the navigation selection does not
    // need the displaymode option, unlike writing it.
    const struct {
        const char* label;
        std::initializer_list<const char*> options;
        std::vector<std::pair<const char*, const char*>> present;
        std::vector<const char*> absent;
    } cases[] = {
        {"none",
         {},
         {{"custommodeid", "4294967295"}},
         {"autostart", "autopause.speed", "autopause.minutes", "autoscrolling", "hrlimits.use",
          "intervaltimer.use", "displaymode.backlightmode", "navigationselection"}},
        {"interval timer",
         {"custommodeconfig.intervaltimer", "custommodeconfig.autostart"},
         {{"autopause.speed", "2.5"}, {"intervaltimer.use", "1"}},
         {"autostart", "autopause.minutes", "autoscrolling"}},
        {"legacy",
         {"custommodeconfig.autostart", "custommodeconfig.autopause"},
         {{"autostart.use", "true"}, {"autopause.minutes", "250"}},
         {"autopause.speed", "intervaltimer.use"}},
        {"navigation alone",
         {"custommodeconfig.navigationselection", "custommodeconfig.usehrlimits"},
         {{"navigationselection", "2"}, {"hrlimits.use", "1"}},
         {"displaymode.backlightmode"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ptree settings = toService(c.options, node);
        for (const auto& [key, value] : c.present)
            EXPECT_EQ(settings.get<std::string>(key, "-"), value) << key;
        // Looks for the key itself and not its value, so a key written with a default would also
        // fail here.
        for (const char* key : c.absent) EXPECT_FALSE(settings.get_child_optional(key)) << key;
    }
}

TEST(CustomModeSettingsBackTest, NameLikeARecordIsOnlyAName) {
    // The exercise name is free text chosen by the user and can equal a record name. Matching must
    // look at NAME alone. If the VALUE were matched as well, the autolap group would receive
    // entries, and the last check would find it no longer empty.
    const ptree settings = toService({}, settingNode({{"EXERCISENAME", "AUTOLAP"}}));
    EXPECT_EQ(settings.get<std::string>("name"), "AUTOLAP");
    EXPECT_TRUE(settings.get_child("autolap").empty());
}

}  // namespace
