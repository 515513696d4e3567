/*
 * Runs service trees through WrenCustomModeConverter::convertTreeToDevice for a fake device and
 * checks what comes out, either in the device tree that the converter keeps or in the binary image
 * it offers. Small helpers build the input XML and flatten the resulting trees into string lists,
 * so that order, duplicates and omissions all show in a single comparison. The fake device
 * supplies name, version and options, and it is handed over as a raw pointer, so it is created
 * first and outlives the converter. Results are read after the conversion has returned, because
 * the helpers look into the converter's own state. The last test skips the conversion and calls
 * the display builders directly.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BXmlTestSupport.h"
#include "ConverterTestAccess.h"
#include "ModeTestSupport.h"
#include "support/LogCapture.h"

namespace {

using bxmltest::Bytes;
using bxmltest::hex;
using modetest::ptree;
using modetest::service;
using Parley::Wren::WrenCustomModeConverter;
using testsupport::LogCapture;
using Access = Parley::Wren::WrenCustomModeConverterTestAccess;
using Strings = std::vector<std::string>;

// Settings are written before displays, and tests that look at the front child of a mode rely on
// this to find the setting container there. Whatever is passed in `more` lands after the displays,
// still inside the mode.
std::string mode(const std::string& id, const std::string& more = "") {
    return "<custom_mode><settings><custommodeid>" + id + "</custommodeid></settings><displays/>" +
           more + "</custom_mode>";
}

// Copies the converter's buffer before turning it into hex, taking the length from getBinarySize,
// so the comparison covers the complete image and not a prefix.
std::string image(const WrenCustomModeConverter& converter) {
    return hex(Bytes(converter.getBinary(), converter.getBinary() + converter.getBinarySize()));
}

// The reference leads into the converter's tree, so it must not be used after the converter is
// gone. get_child throws if the container is missing, which ends the test at once instead of
// comparing against nothing.
const ptree& exerciseModes(WrenCustomModeConverter& converter) {
    return Access::deviceTree(converter).get_child("DEVICE_CUSTOM.EXERCISE_MODES");
}

// Looks at direct children alone and keeps repeated names, so a list such as two
// SPORT_MODE_EXERCISE entries also proves how many there are.
Strings childNames(const ptree& node) {
    Strings names;
    for (const auto& child : node) names.push_back(child.first);
    return names;
}

// The VALUEs of every record below `node`, in order.
Strings values(const ptree& node) {
    // A DATA node ends the descent and gives its VALUE, and any other node is searched
    // recursively. Container names therefore leave no trace in the result, and a DATA node without
    // VALUE throws.
    Strings out;
    for (const auto& child : node) {
        if (child.first == "DATA")
            out.push_back(child.second.get<std::string>("VALUE"));
        else
            for (const std::string& value : values(child.second)) out.push_back(value);
    }
    return out;
}

// Reads the first sport mode with the given name and takes the first value below each exercise
// container, which is the position of a custom mode and not its id. `at(0)` throws for an exercise
// container that holds no record.
Strings sportExercises(WrenCustomModeConverter& converter, const char* sportMode = "SPORT_MODE") {
    Strings out;
    for (const auto& child :
         Access::deviceTree(converter).get_child("DEVICE_CUSTOM.SPORT_MODES").get_child(sportMode))
        if (child.first == "SPORT_MODE_EXERCISE") out.push_back(values(child.second).at(0));
    return out;
}

TEST(CustomModeSaveTest, EmptyCustomModesGiveTheTypeLeafAlone) {
    auto fake = modetest::device("Wren", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(service("<custom_modes/>")));
    // Comparing the complete image means that one extra container or record, even an empty one,
    // fails the test.
    EXPECT_EQ(image(converter), "03 00 0A 00 00 01 06 00 0B 01 02 00 02 00");
}

// The fake device is a Moa in every case, so the differing results must come from the device
// section of the service tree. For a Moa the change falls between 1.3.9 and 1.4.0. A missing
// version, an empty model or another model such as Wren at 9.9.9 gives the form without UTF-8.
TEST(CustomModeSaveTest, Utf8FollowsTheServiceTreesModelAndVersion) {
    const struct {
        std::string device;
        bool utf8;
    } cases[] = {
        {"<model>Wren</model><version><software>9.9.9</software></version>", false},
        {"<model>Moa</model>", false},
        {"<model>Moa</model><version><software>1.3.9</software></version>", false},
        {"<model>Moa</model><version><software>1.4.0</software></version>", true},
        {"<model></model><version><software>2.0.0</software></version>", false},
    };
    for (const auto& c : cases) {
        auto fake = modetest::device("Moa", {});
        WrenCustomModeConverter converter(fake.get(), "");
        ASSERT_TRUE(converter.convertTreeToDevice(service(
            "<device>" + c.device + "</device><custom_modes>" + mode("1") +
            "</custom_modes><sport_modes><sport_mode><name>Run</name></sport_mode></sport_modes>")))
            << c.device;
        // The choice shows in two places, the setting container of the custom mode here and the
        // name of the sport mode below, and both must agree for the same tree.
        EXPECT_EQ(childNames(exerciseModes(converter).get_child("EXERCISE_MODES_MODE")).front(),
                  c.utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING")
            << c.device;
        const ptree& sport =
            Access::deviceTree(converter).get_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE");
        // The container name and the record type change together, string24 for the short form and
        // string64 for the long one, while the stored text stays "Run" in both.
        const char* name = c.utf8 ? "SPORT_MODE_SETTING_NAME_LEN64" : "SPORT_MODE_SETTING_NAME";
        EXPECT_EQ(sport.get<std::string>(std::string(name) + ".DATA.TYPE"),
                  c.utf8 ? "string64" : "string24")
            << c.device;
        EXPECT_EQ(sport.get<std::string>(std::string(name) + ".DATA.VALUE"), "Run");
    }
}

// A tree without a device section is written as the device reads it back: a Moa from 1.4.0
// in UTF-8, an older one without.
TEST(CustomModeSaveTest, TreeWithoutDeviceTakesTheDevicesUtf8) {
    // The pair holds the minor version for a major version of 1, so the two rounds stand on either
    // side of 1.4.
    for (const auto& [minor, utf8] : {std::pair{4, true}, std::pair{3, false}}) {
        SCOPED_TRACE(minor);
        auto fake =
            modetest::device("Moa", modetest::kFullOptions, 1, static_cast<std::uint8_t>(minor));
        WrenCustomModeConverter converter(fake.get(), "");
        ASSERT_TRUE(converter.convertTreeToDevice(
            service("<custom_modes>" + mode("1") +
                    "</custom_modes><sport_modes><sport_mode><name>Run</name><exercise>1"
                    "</exercise></sport_mode></sport_modes>")));
        EXPECT_EQ(childNames(exerciseModes(converter).get_child("EXERCISE_MODES_MODE")).front(),
                  utf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING");
        // The reader is given a pointer and no length, so the image is copied and filled up with
        // zeros to 10240 bytes. The copy also keeps the input apart from the buffer of the
        // converter, which does the reading as well.
        Bytes image(converter.getBinary(), converter.getBinary() + converter.getBinarySize());
        image.resize(10240, 0);
        ptree back;
        EXPECT_TRUE(converter.convertDeviceToTree(image.data(), back));
        // The default "-" turns a lost name into an ordinary mismatch instead of an exception.
        // Getting "Run" back shows that the writer and the reader picked the same name form.
        EXPECT_EQ("Run", back.get<std::string>("sport_modes.sport_mode.name", "-"));
    }
}

// Each expected triple is the index, the shown flag and the logged flag. Without a usable index,
// missing or negative, all three are 0 even if the rule asks to be shown. With one, both flags
// default to 1. The index keeps its low 16 bits, so 70000 becomes 70000 - 65536 = 4464. When both
// `shown` and `displayed` are present, `shown` wins.
TEST(CustomModeSaveTest, Rules) {
    const struct {
        std::string rule;
        Strings values;
    } cases[] = {
        {"", {"0", "0", "0"}},
        {"<index>-2</index><shown>true</shown>", {"0", "0", "0"}},
        {"<index>3</index>", {"3", "1", "1"}},
        {"<index>3</index><shown>false</shown><logged>true</logged>", {"3", "0", "1"}},
        {"<index>3</index><logged>0</logged>", {"3", "1", "0"}},
        {"<index>70000</index>", {"4464", "1", "1"}},
        // What the way back writes: a hidden rule must come back hidden.
        {"<index>4</index><displayed>false</displayed><logged>true</logged>", {"4", "0", "1"}},
        {"<index>4</index><shown>true</shown><displayed>false</displayed>", {"4", "1", "1"}},
    };
    for (const auto& c : cases) {
        auto fake = modetest::device("Kestrel", {"custommodeconfig.ruleconfig"});
        WrenCustomModeConverter converter(fake.get(), "");
        ASSERT_TRUE(converter.convertTreeToDevice(service(
            "<custom_modes>" + mode("1", "<rulelist><rule>" + c.rule + "</rule></rulelist>") +
            "</custom_modes>")))
            << c.rule;
        EXPECT_EQ(values(exerciseModes(converter).get_child(
                      "EXERCISE_MODES_MODE.EXERCISE_MODES_RULES.EXERCISE_MODES_RULE")),
                  c.values)
            << c.rule;
    }
}

// The expected child list fixes the order inside a mode: displays, then setting, then rules. The
// second mode has no displays element and gets no display container either.
TEST(CustomModeSaveTest, RulesComeLastAndOnlyWithTheOption) {
    const std::string modes =
        "<custom_modes><custom_mode><displays/><settings><custommodeid>1</custommodeid>"
        "</settings><rulelist><rule><index>1</index></rule><other/><rule><index>2</index></rule>"
        "</rulelist></custom_mode><custom_mode><settings/><rulelist/></custom_mode>"
        "</custom_modes>";
    // The trees name no device: the Kestrel's own UTF-8 form is written.
    const std::string setting = "EXERCISE_MODES_SETTING_NAME_LEN64";
    auto withRules = modetest::device("Kestrel", {"custommodeconfig.ruleconfig"});
    WrenCustomModeConverter converter(withRules.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(service(modes)));
    const ptree& first = exerciseModes(converter).get_child("EXERCISE_MODES_MODE");
    EXPECT_EQ(childNames(first),
              (Strings{"EXERCISE_MODES_DISPLAYS", setting, "EXERCISE_MODES_RULES"}));
    // The rulelist has three children, but `other` is not a rule and is passed over without
    // failing the conversion.
    EXPECT_EQ(first.get_child("EXERCISE_MODES_RULES").size(), 2u);
    // An empty rulelist makes no rule container.
    EXPECT_EQ(childNames(exerciseModes(converter).back().second), (Strings{setting}));

    // Without the ruleconfig option a mode may lack its rulelist altogether. With the option the
    // same omission makes the save fail, as the "no rulelist" case further down shows.
    auto without = modetest::device("Kestrel", {"custommodeconfig.intervaltimer"});
    WrenCustomModeConverter plain(without.get(), "");
    ASSERT_TRUE(plain.convertTreeToDevice(
        service("<custom_modes><custom_mode><settings/></custom_mode></custom_modes>")));
    EXPECT_EQ(childNames(exerciseModes(plain).get_child("EXERCISE_MODES_MODE")),
              (Strings{setting}));
}

// Ids 10, 20 and 30 sit at positions 0, 1 and 2, so exercise 30 is written as 2 and exercise 10 as
// 0. The unknown id 40 is logged and dropped, and the conversion still succeeds with the remaining
// exercises in their given order.
TEST(CustomModeSaveTest, SportModesPointAtTheModesPositions) {
    LogCapture log;
    auto fake = modetest::device("Kestrel", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(service(
        "<custom_modes>" + mode("10") + mode("20") + mode("30") +
        "</custom_modes><sport_modes><sport_mode><activityid>3</activityid><exercise>30</exercise>"
        "<exercise>40</exercise><exercise>10</exercise></sport_mode></sport_modes>")));
    EXPECT_EQ(sportExercises(converter), (Strings{"2", "0"}));
    EXPECT_EQ(
        LogCapture::count(LOG_LEVEL_ERROR, "[] convertSubTreeSportMode: CustomModeId 40 not found"),
        1u);
    EXPECT_EQ(
        childNames(Access::deviceTree(converter).get_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE")),
        (Strings{"SPORT_MODE_ACTIVITY_ID", "SPORT_MODE_EXERCISE", "SPORT_MODE_EXERCISE"}));
}

// A repeated id used to take the count of distinct ids, so the mode after it pointed one
// too low.
TEST(CustomModeSaveTest, RepeatedIdKeepsTheLaterModesPositionsRight) {
    auto fake = modetest::device("Kestrel", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(
        service("<custom_modes>" + mode("5") + mode("5") + mode("7") +
                "</custom_modes><sport_modes><sport_mode><exercise>5</exercise><exercise>7"
                "</exercise></sport_mode></sport_modes>")));
    // The modes occupy positions 0, 1 and 2. Both of the first two have id 5 and the later one
    // wins, giving 1, while id 7 keeps its true position 2.
    EXPECT_EQ(sportExercises(converter), (Strings{"1", "2"}));
}

// Uses one converter twice to show that neither the device tree nor the lookup from id to position
// carries over. Id 1 was valid in the first conversion and must be unknown in the second, where id
// 3 takes position 0.
TEST(CustomModeSaveTest, ASecondConversionKeepsOnlyItsOwnModes) {
    LogCapture log;
    auto fake = modetest::device("Kestrel", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ASSERT_TRUE(converter.convertTreeToDevice(
        service("<custom_modes>" + mode("1") + mode("2") + "</custom_modes>")));
    ASSERT_TRUE(converter.convertTreeToDevice(
        service("<custom_modes>" + mode("3") +
                "</custom_modes><sport_modes><sport_mode><exercise>1</exercise><exercise>3"
                "</exercise></sport_mode></sport_modes>")));
    EXPECT_EQ(exerciseModes(converter).count("EXERCISE_MODES_MODE"), 1u);
    EXPECT_EQ(sportExercises(converter), (Strings{"0"}));
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, "CustomModeId 1 not found"), 1u);
}

// The fixed displays by activity: the swimming set unless the watch has no swimming.
TEST(CustomModeSaveTest, FixedDisplaysFollowTheUsersOwn) {
    const std::string swimming =
        "<custom_modes><custom_mode><settings><name>Pool</name><activityid>6</activityid>"
        "</settings><displays><display><type>4</type><row1>11</row1></display></displays>"
        "</custom_mode></custom_modes>";
    // In the first two cases 262 comes from the user's own display and the fixed ones follow it.
    // With legacy.no_swimming, activity 6 gets the same five fixed displays as a mode without any
    // settings. That last mode has no activity to report, so its trace line is not expected.
    const struct {
        const char* label;
        std::string modes;
        std::initializer_list<const char*> options;
        Strings templates;
        bool trace;
    } cases[] = {
        {"swimming", swimming, {"custommodeconfig.intervaltimer"}, {"262", "260", "292"}, true},
        {"swimming, no swimming",
         swimming,
         {"legacy.no_swimming"},
         {"262", "273", "291", "290", "257", "336"},
         true},
        {"without settings",
         "<custom_modes><custom_mode><displays/></custom_mode></custom_modes>",
         {},
         {"273", "291", "290", "257", "336"},
         false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto fake = modetest::device("Kestrel", c.options);
        WrenCustomModeConverter converter(fake.get(), "name");
        ASSERT_TRUE(converter.convertTreeToDevice(service(c.modes))) << c.label;
        // The first value below a display is its template, which is enough to identify the display
        // and its place in the order.
        Strings templates;
        for (const auto& display :
             exerciseModes(converter).get_child("EXERCISE_MODES_MODE.EXERCISE_MODES_DISPLAYS"))
            templates.push_back(values(display.second).at(0));
        EXPECT_EQ(templates, c.templates) << c.label;
        EXPECT_EQ(LogCapture::count(LOG_LEVEL_TRACE,
                                    "[name] convertSubTreeCustomMode mode Pool is activity type 6"),
                  c.trace ? 1u : 0u)
            << c.label;
    }
}

// The switch is never turned off again, so this runs in a child process.
TEST(CustomModeSaveTest, DeveloperDisplayComesFirstWhileSwitchedOn) {
    // In the "threadsafe" style the child starts the test binary afresh and runs this test alone,
    // so the switch is set in a process that ends right after. The parent sees nothing but the
    // exit code, hence all checks are folded into `ok`. The second, empty mode must stay empty
    // even with the switch on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Parley::Wren::activateDeveloperDebugDisplays();
            auto fake = modetest::device("Kestrel", {});
            WrenCustomModeConverter converter(fake.get(), "");
            const bool done = converter.convertTreeToDevice(
                service("<custom_modes><custom_mode><displays><display><type>4</type></display>"
                        "</displays></custom_mode><custom_mode/></custom_modes>"));
            const ptree& first = exerciseModes(converter).get_child("EXERCISE_MODES_MODE");
            const Strings setting =
                values(first.get_child("EXERCISE_MODES_DISPLAYS.EXERCISE_MODES_DISPLAY"));
            const bool ok = done && setting.size() == 6 && setting[0] == "512" &&
                            setting[1] == "9" && exerciseModes(converter).back().second.empty();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Faults of the service tree end the save with false and a logged cause, never an exception
// through the driver.
TEST(CustomModeSaveTest, UnconvertibleServiceTreesFailTheSave) {
    // Here the fault lies in the device options and not in the service tree: "1.x" cannot be
    // converted to a version number when the condition is evaluated.
    const char* const rambler =
        "<custommodeconfig><ramblerDisplays><moonCalendar><match><swVersion>1.x</swVersion>"
        "</match></moonCalendar></ramblerDisplays></custommodeconfig>";
    const struct {
        const char* label;
        std::string options;
        std::string tree;
        const char* cause;
    } cases[] = {
        {"no custom_modes", "", "<sport_modes/>", "No such node (custom_modes)"},
        {"no rulelist", "<custommodeconfig><ruleconfig/></custommodeconfig>",
         "<custom_modes>" + mode("1") + "</custom_modes>", "No such node (rulelist)"},
        {"letters for an activity", "",
         "<custom_modes/><sport_modes><sport_mode><activityid>abc</activityid></sport_mode>"
         "</sport_modes>",
         "conversion of data to type"},
        {"letters for an exercise", "",
         "<custom_modes/><sport_modes><sport_mode><exercise>x</exercise></sport_mode>"
         "</sport_modes>",
         "conversion of data to type"},
        {"letters for a shortcut", "",
         "<custom_modes><custom_mode><displays><display><type>5</type><views><view>abc</view>"
         "</views></display></displays></custom_mode></custom_modes>",
         "conversion of data to type"},
        {"a malformed version condition", rambler, "<custom_modes>" + mode("1") + "</custom_modes>",
         "bad lexical cast"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto fake = std::make_unique<legacysupport::FakeNspDevice>("Rambler");
        // The options are given as XML because the rambler case needs nested elements with text,
        // and the plain option names used in other tests cannot carry that.
        fake->setOptionsXml(c.options.empty() ? "" : "<options>" + c.options + "</options>");
        WrenCustomModeConverter converter(fake.get(), "");
        // Starts as true so that an exception, which would skip the assignment, also fails the
        // check for false below.
        bool result = true;
        EXPECT_NO_THROW(result = converter.convertTreeToDevice(service(c.tree))) << c.label;
        EXPECT_FALSE(result) << c.label;
        EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, "[] convertTreeToDevice failed: "), 1u)
            << c.label;
        EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, c.cause), 1u) << c.label;
    }
}

// Value names that the id map lacks reach the image as an empty setting container.
TEST(CustomModeSaveTest, LegacyNamesWithoutIdsBecomeEmptySettings) {
    auto fake = modetest::device("SkyCuff", {"legacy.no_exercise_display_type"});
    WrenCustomModeConverter converter(fake.get(), "");
    const bxmltest::Tables tables;
    // Lifts just the setting container out of the display and writes it in a tree of its own, so
    // other parts of the display cannot influence the bytes. The lambda refers to `tables`, which
    // therefore has to be declared before it.
    const auto settingBytes = [&tables](const ptree& display) {
        ptree tree;
        tree.add_child("EXERCISE_MODES_DISP_SETTING",
                       display.get_child("EXERCISE_MODES_DISP_SETTING"));
        return hex(bxmltest::write(tables.converter(), tree));
    };
    // The builders share one signature, so the table can hold them as member pointers. Six of them
    // leave the container at its four bytes, and the last three expect two further bytes of
    // content.
    const struct {
        const char* label;
        bool (WrenCustomModeConverter::*build)(ptree&);
        const char* bytes;
    } cases[] = {
        {"drill", &WrenCustomModeConverter::createCustomModeSwimmingDrillDisplay, "07 01 00 00"},
        {"guidance", &WrenCustomModeConverter::createCustomModeGuidanceDisplay, "07 01 00 00"},
        {"outdoor clock", &WrenCustomModeConverter::createCustomModesClockOBDisplay, "07 01 00 00"},
        {"moon phase", &WrenCustomModeConverter::createCustomModeMoonPhaseDisplay, "07 01 00 00"},
        {"moon shape", &WrenCustomModeConverter::createCustomModeMoonShapeDisplay, "07 01 00 00"},
        {"navigation info", &WrenCustomModeConverter::createCustomModesNaviInfoDisplay,
         "07 01 00 00"},
        {"interval", &WrenCustomModeConverter::createCustomModeIntervalDisplay,
         "07 01 02 00 04 01"},
        {"swimming style", &WrenCustomModeConverter::createCustomModeSwimmingStyleDisplay,
         "07 01 02 00 10 01"},
        {"developer", &WrenCustomModeConverter::createCustomModeDeveloperDisplay,
         "07 01 02 00 00 02"},
    };
    for (const auto& c : cases) {
        // A fresh tree for each builder keeps the containers of an earlier one out of the result.
        ptree display;
        (converter.*c.build)(display);
        EXPECT_EQ(settingBytes(display), c.bytes) << c.label;
    }
}

}  // namespace
