/*
 * Saves service trees to a watch image and reads them back, for several watches and firmware
 * versions, checking both the device tree in between and the bytes. A save appends fixed displays
 * to the user's own and a read leaves them out again, so the tests compare the long list on the
 * device side and the short one on the service side. Byte equality is checked by saving a tree
 * that was itself read back, because a first save may carry things the reader drops. The last
 * tests hand the stored bytes to the save as well, so that values the service tree has no place
 * for survive.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "BXmlTestSupport.h"
#include "ConverterTestAccess.h"
#include "ModeTestSupport.h"

namespace {

using modetest::ptree;
using modetest::service;
using Parley::Wren::WrenCustomModeConverter;
using Access = Parley::Wren::WrenCustomModeConverterTestAccess;
using Strings = std::vector<std::string>;

// A current Siskin's catalogue options, as its entry lists them.
const std::string kSiskinOptions =
    "<options><trainingprogram/><custommodeconfig><autostart>true</autostart><autopause>true"
    "</autopause><custommodeid>true</custommodeid><intervaltimer>true</intervaltimer><ruleconfig>"
    "true</ruleconfig><usehrlimits>true</usehrlimits><autoscrolling>true</autoscrolling>"
    "<displaymode>true</displaymode><navigationselection>true</navigationselection>"
    "</custommodeconfig></options>";

// Three user displays of type 1, 5 and 8, whose types the tests look for after a read. Type 8 has
// no rows and type 5 has two views. It has to be defined before kModes, which copies it during
// static initialisation.
const std::string kDisplays =
    "<displays><display><type>1</type><row1>11</row1></display><display><type>5</type><row1>7"
    "</row1><row2>8</row2><views><view>0</view><view>1</view></views></display><display><type>8"
    "</type></display></displays>";

// The sport mode names its exercises by custommodeid and against the order of the modes: 12, then
// 11. The first mode's rule uses `shown` where the reader later writes `displayed`, so both
// spellings pass through a save. The second mode has an empty rulelist.
const std::string kModes =
    "<custom_modes><custom_mode><settings><custommodeid>11</custommodeid><name>Run</name>"
    "<activityid>3</activityid></settings>" +
    kDisplays +
    "<rulelist><rule><index>2</index><shown>false</shown><logged>true</logged></rule>"
    "</rulelist></custom_mode><custom_mode><settings><custommodeid>12</custommodeid><name>Pool"
    "</name><activityid>6</activityid></settings><displays><display><type>4</type><row1>7"
    "</row1></display></displays><rulelist/></custom_mode></custom_modes>"
    "<sport_modes><sport_mode><name>Tri</name><activityid>3</activityid><exercise>12</exercise>"
    "<exercise>11</exercise></sport_mode></sport_modes>";

// Each display of a device list by template/type.
Strings deviceDisplays(const ptree& displays) {
    Strings out;
    for (const auto& display : displays) {
        const ptree& setting = display.second.get_child("EXERCISE_MODES_DISP_SETTING");
        // Joins the VALUE of each setting record with a slash, so a display with the records 257
        // and 10 becomes "257/10".
        std::string id;
        for (const auto& record : setting)
            id += (id.empty() ? "" : "/") + record.second.get<std::string>("VALUE");
        // The legacy form has no records under the setting; the template's value name is the
        // node's own text, and that is returned instead.
        out.push_back(setting.empty() ? setting.data() : id);
    }
    return out;
}

// Looks at the device tree the converter holds after a save, so a save has to come first. Modes
// are found by key because the container may hold other children too. The position counts from 0
// and is not checked against the number of modes.
Strings modeDisplays(WrenCustomModeConverter& converter, int mode) {
    auto it = Access::deviceTree(converter)
                  .get_child("DEVICE_CUSTOM.EXERCISE_MODES")
                  .equal_range("EXERCISE_MODES_MODE")
                  .first;
    std::advance(it, mode);
    return deviceDisplays(it->second.get_child("EXERCISE_MODES_DISPLAYS"));
}

std::string xml(const ptree& tree) {
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    return out.str();
}

TEST(CustomModeRoundTripTest, CurrentSiskinSavesTheFixedDisplaysAndReadsBackTheUsers) {
    legacysupport::FakeNspDevice siskin("Siskin", 2, 0);
    siskin.setOptionsXml(kSiskinOptions);
    WrenCustomModeConverter converter(&siskin, "");
    ASSERT_TRUE(converter.convertTreeToDevice(service(kModes)));

    // The user's layouts 1, 5 and 8, then the general fixed set of a watch with an interval
    // timer and no altigraph; the swimming mode gets the swimming set.
    EXPECT_EQ(modeDisplays(converter, 0), (Strings{"257/10", "260/10", "257/10", "273/4", "291/5",
                                                   "290/6", "336/7", "260/50"}));
    // One user display, 262/10, followed by two fixed ones. The fixed set is chosen per mode, not
    // once per watch.
    EXPECT_EQ(modeDisplays(converter, 1), (Strings{"262/10", "260/50", "292/70"}));

    ptree back;
    // A second converter does the reading, so nothing the first one kept from the save can help
    // it; it gets the bytes alone.
    WrenCustomModeConverter reader(&siskin, "");
    ASSERT_TRUE(reader.convertDeviceToTree(converter.getBinary(), back)) << xml(back);

    const ptree& run = back.get_child("custom_modes").front().second;
    EXPECT_EQ(run.get<int>("settings.custommodeid"), 11);
    EXPECT_EQ(run.get<std::string>("settings.name"), "Run");
    Strings types;
    for (const auto& display : run.get_child("displays"))
        types.push_back(display.second.get<std::string>("type"));
    // Eight displays were written and three come back. Types 1 and 8 were both written as 257/10,
    // so the reader needs more than the template and type numbers to tell them apart.
    EXPECT_EQ(types, (Strings{"1", "5", "8"})) << xml(run);
    EXPECT_EQ(run.get<std::string>("displays.display.row1"), "11");
    // The rule comes back under `displayed`, which the next save reads.
    EXPECT_EQ(run.get<std::string>("rulelist.rule.displayed"), "false");
    EXPECT_EQ(run.get<std::string>("rulelist.rule.logged"), "true");

    const ptree& sport = back.get_child("sport_modes.sport_mode");
    Strings exercises;
    for (const auto& child : sport)
        if (child.first == "exercise") exercises.push_back(child.second.data());
    // The device stores positions, so the ids 12 and 11 were turned into positions on saving and
    // back into ids here, with their order kept.
    EXPECT_EQ(exercises, (Strings{"12", "11"})) << xml(sport);
    EXPECT_EQ(sport.get<std::string>("isvisible"), "1");
    EXPECT_EQ(sport.get<std::string>("name"), "Tri");

    // Saving what came back gives the same image.
    WrenCustomModeConverter again(&siskin, "");
    ASSERT_TRUE(again.convertTreeToDevice(back));
    // Checked with ASSERT because std::equal takes its length from the first range and would read
    // past the second if that were shorter.
    ASSERT_EQ(again.getBinarySize(), converter.getBinarySize());
    EXPECT_TRUE(std::equal(again.getBinary(), again.getBinary() + again.getBinarySize(),
                           converter.getBinary()));
}

TEST(CustomModeRoundTripTest, SkyCuffTakesTheLegacyFormAndNoSportModesComeBack) {
    legacysupport::FakeNspDevice skyCuff("SkyCuff", 1, 0);
    skyCuff.setClassName("SkyCuffDevice");
    skyCuff.setOptionsXml(
        "<options><custommodeconfig><autostart/><autopause/></custommodeconfig><legacy>"
        "<no_exercise_display_type/></legacy></options>");
    WrenCustomModeConverter converter(&skyCuff, "");
    // The tree still contains sport modes; the save accepts them, and it is the read below that
    // returns none.
    ASSERT_TRUE(converter.convertTreeToDevice(service(kModes)));
    // Value names in place of number pairs. The first three are the user's types 1, 5 and 8, where
    // 1 and 8 share a name again; the other four are the fixed displays.
    EXPECT_EQ(
        modeDisplays(converter, 0),
        (Strings{"PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", "PID_RUNNER_GPS_TEMPLATE_4",
                 "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE",
                 "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
                 "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", "PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW"}));

    ptree back;
    WrenCustomModeConverter reader(&skyCuff, "");
    ASSERT_TRUE(reader.convertDeviceToTree(converter.getBinary(), back)) << xml(back);
    EXPECT_EQ(back.get_child("custom_modes").size(), 2u);
    // No rules are written without the rule option; every mode still comes back with a list.
    for (const auto& mode : back.get_child("custom_modes"))
        EXPECT_TRUE(mode.second.get_child("rulelist").empty()) << xml(mode.second);
    // The templates read back as the user's displays; the fixed ones are left out.
    Strings types;
    for (const auto& display : back.get_child("custom_modes").front().second.get_child("displays"))
        types.push_back(display.second.get<std::string>("type"));
    EXPECT_EQ(types, (Strings{"1", "5", "8"}));
    // Accepts both an absent key and an empty list.
    EXPECT_FALSE(back.get_child_optional("sport_modes") && !back.get_child("sport_modes").empty())
        << xml(back);

    // What the accessory keeps (no sport modes) reads back and saves again byte for byte.
    WrenCustomModeConverter kept(&skyCuff, "");
    // The comparison starts from the tree read back and not from the first save, whose input had
    // sport modes that this tree no longer has.
    ASSERT_TRUE(kept.convertTreeToDevice(back));
    ptree again;
    // The reader has already converted one image; here it gets a different one and an empty tree,
    // and the result holds just the new content.
    ASSERT_TRUE(reader.convertDeviceToTree(kept.getBinary(), again)) << xml(again);
    WrenCustomModeConverter saved(&skyCuff, "");
    ASSERT_TRUE(saved.convertTreeToDevice(again));
    ASSERT_EQ(saved.getBinarySize(), kept.getBinarySize());
    EXPECT_TRUE(
        std::equal(saved.getBinary(), saved.getBinary() + saved.getBinarySize(), kept.getBinary()));
}

TEST(CustomModeRoundTripTest, CurrentWrenReadsBackWithoutSportModes) {
    legacysupport::FakeNspDevice wren("Wren", 2, 0);
    wren.setOptionsXml("<options><custommodeconfig><intervaltimer/></custommodeconfig></options>");
    WrenCustomModeConverter converter(&wren, "");
    ASSERT_TRUE(converter.convertTreeToDevice(service(kModes)));
    // The sport modes do reach the device tree on this watch. Their absence further down is
    // therefore the reader's doing and not the save's.
    EXPECT_TRUE(Access::deviceTree(converter)
                    .get_child_optional("DEVICE_CUSTOM.SPORT_MODES")
                    .is_initialized());

    ptree back;
    WrenCustomModeConverter reader(&wren, "");
    ASSERT_TRUE(reader.convertDeviceToTree(converter.getBinary(), back)) << xml(back);
    EXPECT_EQ(back.get_child("custom_modes").size(), 2u);
    Strings types;
    for (const auto& display : back.get_child("custom_modes").front().second.get_child("displays"))
        types.push_back(display.second.get<std::string>("type"));
    EXPECT_EQ(types, (Strings{"1", "5", "8"}));
    EXPECT_FALSE(back.get_child_optional("sport_modes") && !back.get_child("sport_modes").empty())
        << xml(back);
}

// The running mode's display list by watch; the typed forms read back as the user's three.
TEST(CustomModeRoundTripTest, FixedDisplaysByWatch) {
    // The settings layout that the reader knows for every watch but Wren and SkyCuff.
    const std::string rambler =
        "<custommodeconfig><custommodeid/><usehrlimits/><intervaltimer/><autoscrolling/>"
        "<displaymode/><navigationselection/><ramblerDisplays>";
    // Kept apart from the opening half so that each case can place its sub-options between the
    // two.
    const std::string ramblerEnd = "</ramblerDisplays></custommodeconfig>";
    // The service tree names the watch, so that its texts are UTF-8 both ways.
    const std::string ramblerDevice =
        "<device><model>Rambler</model><version><software>2.0.0</software></version></device>";
    // The written form of the user's types 1, 5 and 8, the same for all cases, so a case lists
    // just what follows.
    const Strings user = {"257/10", "260/10", "257/10"};
    // Next to the plain Rambler, the one with four sub-options gains 260/46 and 260/47 in front,
    // 273/34 after 291/5, 257/65 after 290/6, and 307/39 and 308/45 at the end. In the last case
    // moonCalendar asks for software 2.1.0 or later; the watch has 2.0.0, so the option does not
    // count and 307/39 and 308/45 are gone.
    const struct {
        const char* label;
        const char* name;
        const char* className;
        std::string options;
        std::uint8_t major, minor;
        // Goes in front of the modes in the service tree. Its software text repeats `major` and
        // `minor`, so the tree and the fake device describe the same watch.
        std::string device;
        // The expected displays after the user's three. Their order matters, since the lists are
        // compared element by element.
        Strings fixed;
    } cases[] = {
        {"Moa 1.4.0",
         "Moa",
         "MoaDevice",
         "<custommodeconfig><custommodeid/><usehrlimits/><intervaltimer/><autoscrolling/>"
         "<displaymode/><navigationselection/><ruleconfig/></custommodeconfig>",
         1,
         4,
         "<device><model>Moa</model><version><software>1.4.0</software></version></device>",
         {"273/4", "291/5", "290/6", "257/65", "336/7", "260/50"}},
        {"Rambler without sub-options",
         "Rambler",
         "WrenDevice",
         rambler + ramblerEnd,
         2,
         0,
         ramblerDevice,
         {"336/7", "273/4", "291/5", "305/19", "260/32", "257/18", "260/31", "257/17", "290/6"}},
        {"Rambler with all four",
         "Rambler",
         "WrenDevice",
         rambler + "<huntingFishing/><cardinalCompass/><altiGraph/><moonCalendar/>" + ramblerEnd,
         2,
         0,
         ramblerDevice,
         {"260/46", "260/47", "336/7", "273/4", "291/5", "273/34", "305/19", "260/32", "257/18",
          "260/31", "257/17", "290/6", "257/65", "307/39", "308/45"}},
        {"Rambler with a failing match",
         "Rambler",
         "WrenDevice",
         rambler +
             "<huntingFishing/><cardinalCompass/><altiGraph/><moonCalendar><match><swVersion "
             "op=\"gte\">2.1.0</swVersion></match></moonCalendar>" +
             ramblerEnd,
         2,
         0,
         ramblerDevice,
         {"260/46", "260/47", "336/7", "273/4", "291/5", "273/34", "305/19", "260/32", "257/18",
          "260/31", "257/17", "290/6", "257/65"}},
    };
    for (const auto& c : cases) {
        legacysupport::FakeNspDevice watch(c.name, c.major, c.minor);
        watch.setClassName(c.className);
        watch.setOptionsXml("<options>" + c.options + "</options>");
        WrenCustomModeConverter converter(&watch, "");
        // A fatal assertion leaves the whole test, so cases after a failing one are not run; the
        // label says which one it was.
        ASSERT_TRUE(converter.convertTreeToDevice(service(c.device + kModes))) << c.label;
        Strings expected = user;
        expected.insert(expected.end(), c.fixed.begin(), c.fixed.end());
        EXPECT_EQ(modeDisplays(converter, 0), expected) << c.label;

        ptree back;
        WrenCustomModeConverter reader(&watch, "");
        ASSERT_TRUE(reader.convertDeviceToTree(converter.getBinary(), back)) << c.label;
        Strings types;
        for (const auto& display :
             back.get_child("custom_modes").front().second.get_child("displays"))
            types.push_back(display.second.get<std::string>("type"));
        // The fixed part is between six and fifteen displays long here, and the same three types
        // have to come out of each.
        EXPECT_EQ(types, (Strings{"1", "5", "8"})) << c.label;
    }
}

// The older Wren firmware writes every template as its value name.
TEST(CustomModeRoundTripTest, LegacyWrenWritesValueNames) {
    legacysupport::FakeNspDevice wren("Wren", 1, 8);
    wren.setClassName("WrenDevice_Legacy_1_8");
    wren.setOptionsXml(
        "<options><custommodeconfig><intervaltimer/></custommodeconfig><legacy>"
        "<no_exercise_display_type/><no_exercise_map/></legacy></options>");
    WrenCustomModeConverter converter(&wren, "");
    ASSERT_TRUE(converter.convertTreeToDevice(service(kModes)));
    // The last entry is TEMPLATE_4 where the SkyCuff list ends in the map template; this watch has
    // the no_exercise_map option. That fixed display has the same name as the user's type 5 in
    // second place.
    EXPECT_EQ(
        modeDisplays(converter, 0),
        (Strings{"PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", "PID_RUNNER_GPS_TEMPLATE_4",
                 "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE",
                 "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE",
                 "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", "PID_RUNNER_GPS_TEMPLATE_4"}));
    // The swimming mode in the legacy form: the user's display first, then two fixed ones,
    // matching the 262/10, 260/50 and 292/70 of the Siskin.
    EXPECT_EQ(modeDisplays(converter, 1),
              (Strings{"PID_RUNNER_GPS_TEMPLATE_6", "PID_RUNNER_GPS_TEMPLATE_4",
                       "PID_RUNNER_GPS_TEMPLATE_23_DRILL"}));
    // The result is the length actually written and not the size of the whole memory area.
    EXPECT_LT(converter.getBinarySize(), Parley::Wren::kCustomModeImageSize);
}

// The older Wren firmware has no custom-mode option: twelve setting records and the legacy
// display form. Its image reads back by the lengths it carries, and saves again byte for byte.
TEST(CustomModeRoundTripTest, OlderWrenWithoutOptionsReadsBackWhatWasWritten) {
    // The second set also turns off the map and compass displays. That changes what is written,
    // but the user's three displays and the byte equality have to hold for both.
    for (const std::string legacy :
         {"<no_swimming/><use_dump_read/><no_exercise_display_type/>",
          "<no_swimming/><use_dump_read/><no_exercise_display_type/><no_exercise_map/>"
          "<no_exercise_compass/>"}) {
        SCOPED_TRACE(legacy);
        legacysupport::FakeNspDevice wren("Wren", 1, 8);
        wren.setClassName("WrenDevice_Legacy_1_8");
        wren.setOptionsXml("<options><legacy>" + legacy + "</legacy></options>");
        // This watch keeps no sport modes.
        ptree modes = service(kModes);
        // Removed before the first save because the final comparison is against that save's bytes.
        // Sport modes in it could not come back through the read, and the two images would differ.
        modes.erase("sport_modes");
        WrenCustomModeConverter converter(&wren, "");
        ASSERT_TRUE(converter.convertTreeToDevice(modes));

        ptree back;
        WrenCustomModeConverter reader(&wren, "");
        ASSERT_TRUE(reader.convertDeviceToTree(converter.getBinary(), back)) << xml(back);
        ASSERT_EQ(back.get_child("custom_modes").size(), 2u) << xml(back);
        const ptree& run = back.get_child("custom_modes").front().second;
        EXPECT_EQ(run.get<std::string>("settings.name"), "Run");
        EXPECT_EQ(run.get<int>("settings.activityid"), 3);
        Strings types;
        for (const auto& display : run.get_child("displays"))
            types.push_back(display.second.get<std::string>("type"));
        // Display types are recovered from the legacy form too, with the fixed displays left out.
        EXPECT_EQ(types, (Strings{"1", "5", "8"}));

        WrenCustomModeConverter saved(&wren, "");
        ASSERT_TRUE(saved.convertTreeToDevice(back));
        // Compared first so that the byte comparison below stays within both buffers.
        ASSERT_EQ(saved.getBinarySize(), converter.getBinarySize());
        EXPECT_TRUE(std::equal(saved.getBinary(), saved.getBinary() + saved.getBinarySize(),
                               converter.getBinary()));
    }
}

// A sport mode of `activities` activity records and `named` name records: 10238 bytes with
// one named mode and 1698 records, 10240 with two named modes and 1693.
ptree sportModesOfSize(int named, int activities) {
    // `activities` is the total over all sport modes, dealt out in turn: with two named modes,
    // records 0, 2, 4 go to the first and 1, 3, 5 to the second. With `named` at 0 the loop body
    // does not run, so the modulo by `named` is not reached.
    ptree tree;
    // An empty mode list, so the size depends on the sport modes alone.
    tree.put_child("custom_modes", ptree());
    ptree& sportModes = tree.put_child("sport_modes", ptree());
    for (int i = 0; i < named; ++i) {
        ptree sportMode;
        sportMode.add("name", "x");
        // By the two sizes given above, one more named mode with five fewer activity records adds
        // two bytes. Changing either count in the callers moves the image size, so the expected
        // sizes have to be worked out again.
        for (int a = 0; a < activities; ++a)
            if (a % named == i) sportMode.add("activityid", 1);
        sportModes.add_child("sport_mode", sportMode);
    }
    return tree;
}

TEST(CustomModeRoundTripTest, ImageOfTheLimitDoesNotFit) {
    legacysupport::FakeNspDevice siskin("Siskin", 2, 0);
    WrenCustomModeConverter converter(&siskin, "");
    // 10238 bytes still fit, while the image two bytes larger is refused. The limit itself is thus
    // already too much.
    EXPECT_TRUE(converter.convertTreeToDevice(sportModesOfSize(1, 1698)));
    EXPECT_EQ(converter.getBinarySize(), 10238u);
    EXPECT_FALSE(converter.convertTreeToDevice(sportModesOfSize(2, 1693)));
    // After the refused save the size is that of the rejected image, so getBinarySize() alone does
    // not show that a save succeeded; the return value does.
    EXPECT_EQ(converter.getBinarySize(), 10240u);
}

// The store as a watch of each layout holds it, with values its tree does not carry: a sensor
// bit no key names, an interval word, an auto-start of 3 (read as off) and interval limits.
// Written back from the tree read of it, with the store as read, every byte comes back; what
// the tree changes is written as the tree says, the rest stays.
TEST(CustomModeRoundTripTest, ValuesTheTreeDoesNotCarryGoBackAsRead) {
    struct Layout {
        const char* what;
        const char* name;
        const char* options;
    };
    // The layouts differ by watch name and options alone, as all three devices are made with the
    // same version numbers below.
    const Layout layouts[] = {
        {"older Wren", "Wren",
         "<options><legacy><no_swimming/><no_exercise_display_type/>"
         "</legacy></options>"},
        {"SkyCuff", "SkyCuff",
         "<options><custommodeconfig><autostart/><autopause/></custommodeconfig><legacy>"
         "<no_exercise_display_type/></legacy></options>"},
        {"Siskin", "Siskin", kSiskinOptions.c_str()},
    };
    const bxmltest::Tables tables;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        legacysupport::FakeNspDevice device(layout.name, 1, 8);
        device.setOptionsXml(layout.options);
        // The two older layouts keep no sport modes.
        ptree modes = service(kModes);
        // The std::string makes this a comparison of text; two plain char pointers would be
        // compared by address.
        if (layout.name != std::string("Siskin")) modes.erase("sport_modes");
        WrenCustomModeConverter converter(&device, "");
        ASSERT_TRUE(converter.convertTreeToDevice(modes));

        // A copy of the device tree is changed, not the converter's own, and it later serves as
        // the base for the expected tree.
        ptree poked = Access::deviceTree(converter);
        int changed = 0;
        for (auto& mode : poked.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
            // Skips the children that are not modes, which have no settings container for
            // get_child to find.
            if (mode.first != "EXERCISE_MODES_MODE") continue;
            for (auto& record : mode.second.get_child("EXERCISE_MODES_SETTING")) {
                ptree& data = record.second;
                const std::string name = data.get<std::string>("NAME");
                // Counts each change, so the check after the loop can tell whether the record
                // names matched anything.
                const auto put = [&](unsigned value) {
                    data.put("VALUE", value);
                    ++changed;
                };
                // Adds the bit to those already set and leaves the sensors that the mode really
                // uses as they are. The interval and auto-start records are overwritten whole.
                if (name == "USEHW") put(data.get<unsigned>("VALUE") | 0x4000);
                // The interval value goes by either of two record names, so both are tried.
                if (name == "INTERVALTIMER1" || name == "INT_TIMER_1_MAXLIMIT") put(77);
                if (name == "AUTOSTART") put(3);
            }
        }
        // Without enough changed records the comparisons below would pass without testing
        // anything.
        ASSERT_GE(changed, 3);
        // The unpadded bytes: these are what a later save is given as the store and what its
        // result is compared with.
        const bxmltest::Bytes held = bxmltest::write(tables.converter(), poked);

        std::vector<std::uint8_t> image(held);
        // The reader takes no length, so it gets a copy filled up with zeros to the full memory
        // size.
        image.resize(Parley::Wren::kCustomModeImageSize, 0);
        ptree read;
        WrenCustomModeConverter reader(&device, "");
        ASSERT_TRUE(reader.convertDeviceToTree(image.data(), read));
        // Saves with a new converter each time, so one save cannot influence the next. EXPECT is
        // used because a fatal assertion needs a function that returns void.
        const auto written = [&](const ptree& tree, const std::vector<std::uint8_t>& asRead) {
            WrenCustomModeConverter writer(&device, "");
            EXPECT_TRUE(writer.convertTreeToDevice(tree, asRead));
            return bxmltest::Bytes(writer.getBinary(), writer.getBinary() + writer.getBinarySize());
        };
        EXPECT_EQ(held, written(read, held));
        // The counter-check: the same tree without the stored bytes gives a different image, so
        // the equality above really comes from the store.
        EXPECT_NE(held, written(read, {}));

        // A value the tree changes goes as the tree says; the values it does not carry stay.
        ptree edited = read;
        // Only the first mode is edited, while the second keeps the values read from the store.
        edited.get_child("custom_modes").front().second.put("settings.recordinginterval", 5);
        // The expected image is built on the device side from the changed tree, with this one
        // record replaced. It therefore still has the extra bit, the 77 and the 3, and the edited
        // save has to keep them all.
        ptree expected = poked;
        for (auto& record : expected.get_child("DEVICE_CUSTOM.EXERCISE_MODES")
                                .get_child("EXERCISE_MODES_MODE")
                                .get_child("EXERCISE_MODES_SETTING"))
            if (record.second.get<std::string>("NAME") == "RECORDINGINTERVAL")
                record.second.put("VALUE", 5);
        EXPECT_EQ(bxmltest::write(tables.converter(), expected), written(edited, held));
    }
}

}  // namespace

namespace {

// A store whose first mode's name field holds a byte after the name's end, as a watch may keep
// it: written back from the tree read of it, with the store as read, the byte comes back, also
// when the tree changes another value of the mode.
TEST(CustomModeRoundTripTest, BytesAfterANamesEndGoBackAsRead) {
    // The two watches have different layouts: Wren runs without options and sport modes, Siskin
    // with its full options and both lists.
    for (const char* model : {"Wren", "Siskin"}) {
        SCOPED_TRACE(model);
        legacysupport::FakeNspDevice device(model, 1, 8);
        device.setOptionsXml(model == std::string("Siskin") ? kSiskinOptions.c_str() : "");
        ptree modes = service(kModes);
        if (model == std::string("Wren")) modes.erase("sport_modes");
        WrenCustomModeConverter converter(&device, "");
        ASSERT_TRUE(converter.convertTreeToDevice(modes));
        // A copy of the written bytes, as one of them is changed next and the result plays the
        // part of the store.
        std::vector<std::uint8_t> held(converter.getBinary(),
                                       converter.getBinary() + converter.getBinarySize());
        // The explicit length keeps the closing zero in the search text; without it the string
        // would end after "Run". The zero makes sure that the match is a complete name.
        const std::string name("Run\0", 4);
        const auto at = std::search(held.begin(), held.end(), name.begin(), name.end());
        // Has to hold before the iterator is used. From the match, offset 3 is the zero that ends
        // the name, and offset 5, changed next, lies beyond it.
        ASSERT_NE(held.end(), at);
        *(at + 5) = 'b';

        std::vector<std::uint8_t> image(held);
        image.resize(Parley::Wren::kCustomModeImageSize, 0);
        ptree read;
        WrenCustomModeConverter reader(&device, "");
        ASSERT_TRUE(reader.convertDeviceToTree(image.data(), read));
        // Each save gets the changed bytes as its store, so the byte after the name can come back
        // from there although the tree's name is plain "Run".
        const auto written = [&](const ptree& tree) {
            WrenCustomModeConverter writer(&device, "");
            EXPECT_TRUE(writer.convertTreeToDevice(tree, held));
            return std::vector<std::uint8_t>(writer.getBinary(),
                                             writer.getBinary() + writer.getBinarySize());
        };
        // The whole image is compared, so besides the restored byte nothing else may have changed.
        EXPECT_EQ(held, written(read));
        ptree edited = read;
        // Changes another value of the same mode, so the mode can no longer be taken over as a
        // whole and the name field still has to keep its byte.
        edited.get_child("custom_modes").front().second.put("settings.recordinginterval", 5);
        const std::vector<std::uint8_t> changed = written(edited);
        // Equal sizes keep the index below within range and let the offset found in the store
        // stand for the same place in the new image.
        ASSERT_EQ(held.size(), changed.size());
        EXPECT_EQ('b', changed[static_cast<std::size_t>(at - held.begin()) + 5]);
    }
}

}  // namespace
