/*
 * Checks how a watch's binary custom-mode image is read into the service's settings tree. Settings
 * and displays in service form go through the converter's own forward steps into a device tree,
 * the binary writer packs that tree, and a new converter reads the zero-padded bytes back; the
 * tests compare the resulting tree and the captured log lines. The image must be built for the
 * text kind, UTF-8 or not, that the watch uses, or reading stops before the tree is walked. Two
 * tests also call the walks directly, modes first, because that walk fills the position-to-id map
 * the sport modes look their exercises up in.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BXmlTestSupport.h"
#include "ConverterTestAccess.h"
#include "ModeTestSupport.h"
#include "support/LogCapture.h"

namespace {

using namespace modetest;
using bxmltest::addContainer;
using bxmltest::addNode;
using bxmltest::Bytes;
using bxmltest::xml;
using Parley::Wren::kCustomModeImageSize;
using Parley::Wren::WrenCustomModeConverter;
using Access = Parley::Wren::WrenCustomModeConverterTestAccess;
using testsupport::LogCapture;

// The numbers go into the device records unchanged, so they are device codes and not booleans: a
// `use` of 1 reads back as displayed true and 2 as displayed false, while a `log` of 0 or 1 reads
// back as logged false or true. A negative index stands for a rule node without records.
struct Rule {
    int index;
    int use;
    int log;
};

// One custom mode as the service holds it; `rules` null leaves the mode without a rule list
// node, an empty list gives an empty one.
struct Mode {
    // Both `settings` and `displays` are in service form and reach the device tree through the
    // converter. An empty settings tree is allowed; its mode reads back with the name "Default".
    ptree settings;
    std::vector<ptree> displays;
    std::shared_ptr<std::vector<Rule>> rules;
};

struct SportMode {
    std::string name;
    int activity;
    // Positions count from 0 in the order of the mode list, because the device record holds a
    // position and not an id. Over twoModes(), {1, 0} reads back as the ids 2002 and 1001.
    std::vector<int> exercises;  // positions of custom modes
};

// Uses add and not put, so a repeated path gives a second node instead of overwriting the first:
// two "exercise" entries stay two children. Only the last part of a path is new each time, so
// "display.type" and "display.row1" end up under one display.
ptree keys(std::initializer_list<std::pair<const char*, const char*>> items) {
    ptree tree;
    for (const auto& [path, value] : items) tree.add(path, value);
    return tree;
}

// The fakes whose images the reader knows: the model's name, options and software version.
struct Watch {
    std::unique_ptr<legacysupport::FakeNspDevice> device;
    // Chooses the settings tag, the sport name record and the binary table when an image is built.
    // The converter under test gets the device but not this flag, so the two have to agree for the
    // image to be readable.
    bool utf8;
};

Watch wren() { return {device("Wren", kWrenOptions), false}; }
// The one watch of the three with UTF-8 settings, and the one whose images are given sport modes
// here.
Watch moa() { return {device("Moa", kFullOptions, 1, 4), true}; }
Watch skyCuff() {
    auto fake = device("SkyCuff", {"custommodeconfig.autostart", "custommodeconfig.autopause",
                                   "legacy.no_exercise_display_type"});
    return {std::move(fake), false};
}

// The device tree of `modes` and `sportModes`, its settings and displays made by the
// converter's own forward steps for `watch`, with the settings of the `utf8` kind.
ptree deviceTree(Watch& watch, const std::vector<Mode>& modes,
                 const std::vector<SportMode>& sportModes, bool utf8) {
    // A throwaway converter that does the forward steps. Its text kind is set from the argument
    // and not left to the watch, which lets a test build settings of the wrong kind for a given
    // watch.
    WrenCustomModeConverter builder(watch.device.get(), "");
    Access::setUtf8(builder, utf8);
    ptree tree;
    ptree& root = addNode(tree, "DEVICE_CUSTOM");
    ptree& exercise = addNode(root, "EXERCISE_MODES");
    // The type record is a sibling of the modes and comes before them, so code that wants a mode
    // has to pick it by key or count from the end.
    addNode(exercise, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    for (const Mode& mode : modes) {
        ptree& node = addNode(exercise, "EXERCISE_MODES_MODE");
        Access::settingsToDevice(builder, mode.settings,
                                 addNode(node, bxmltest::settingsTag(utf8)));
        ptree& displays = addNode(node, "EXERCISE_MODES_DISPLAYS");
        for (const ptree& display : mode.displays)
            Access::displayToDevice(builder, display, addNode(displays, "EXERCISE_MODES_DISPLAY"));
        // Leaves the rules node out altogether, which differs from an empty list on the device
        // side; both read back as an empty rulelist.
        if (!mode.rules) continue;
        ptree& rules = addNode(node, "EXERCISE_MODES_RULES");
        for (const Rule& rule : *mode.rules) {
            // The bare node survives reading as an empty `rule`, so a list of 5, 7 and -1 still
            // comes back with three entries.
            if (rule.index < 0) {
                addNode(rules, "EXERCISE_MODES_RULE");
                continue;
            }
            addContainer(rules, "EXERCISE_MODES_RULE",
                         {{"RULEIDX", "uint16", std::to_string(rule.index)},
                          {"USERULE", "uint16", std::to_string(rule.use)},
                          {"LOGRULE", "uint16", std::to_string(rule.log)}});
        }
    }
    // Without sport modes the SPORT_MODES node itself is absent, not just empty. The Wren and
    // SkyCuff images are built this way.
    if (sportModes.empty()) return tree;
    ptree& sports = addNode(root, "SPORT_MODES");
    for (const SportMode& sport : sportModes) {
        ptree& node = addNode(sports, "SPORT_MODE");
        // The tag names both the container and its single record, and the two kinds differ in tag
        // as well as in string type, so both have to switch together.
        const char* nameTag = utf8 ? "SPORT_MODE_SETTING_NAME_LEN64" : "SPORT_MODE_SETTING_NAME";
        addContainer(node, nameTag, {{nameTag, utf8 ? "string64" : "string24", sport.name}});
        addContainer(node, "SPORT_MODE_ACTIVITY_ID",
                     {{"SPORT_MODE_ACTIVITY_ID", "uint16", std::to_string(sport.activity)}});
        for (const int exercise : sport.exercises)
            addContainer(node, "SPORT_MODE_EXERCISE",
                         {{"SPORT_MODE_EXERCISE", "uint16", std::to_string(exercise)}});
    }
    return tree;
}

// The image of a device tree in a zero-filled buffer of the memory's size.
Bytes image(const ptree& tree, bool utf8) {
    bxmltest::Tables tables;
    // The writer's table is picked by the same flag that built the tree, since the settings and
    // sport name tags depend on it.
    Bytes buffer = bxmltest::write(tables.converter(utf8), tree);
    // Has to come before the resize: afterwards the buffer has its full size even if the writer
    // produced nothing.
    EXPECT_GT(buffer.size(), 0u);
    // The reader gets a bare pointer without a length, so the buffer is brought to the full memory
    // size and the bytes behind the data are zero.
    buffer.resize(kCustomModeImageSize, 0);
    return buffer;
}

Bytes image(Watch& watch, const std::vector<Mode>& modes,
            const std::vector<SportMode>& sportModes = {}) {
    return image(deviceTree(watch, modes, sportModes, watch.utf8), watch.utf8);
}

// Keeps order and duplicates, so a comparison with its result also fixes the order in which
// children are appended.
std::vector<std::string> childKeys(const ptree& node) {
    std::vector<std::string> out;
    for (const auto& child : node) out.push_back(child.first);
    return out;
}

std::shared_ptr<std::vector<Rule>> rules(std::vector<Rule> list) {
    return std::make_shared<std::vector<Rule>>(std::move(list));
}

// Built once and shared by the tests; a test that needs a variant copies the list first. "Run" has
// all parts including an empty rule, "Bike" has no rules node and a display with a view.
const std::vector<Mode>& twoModes() {
    static const std::vector<Mode> modes = {
        {keys({{"name", "Run"},
               {"activityid", "3"},
               {"custommodeid", "1001"},
               {"usehw.footcuff", "true"}}),
         {keys({{"type", "4"}, {"row1", "11"}}), keys({{"type", "0"}})},
         rules({{5, 1, 0}, {7, 2, 1}, {-1, 0, 0}})},
        {keys({{"name", "Bike"}, {"custommodeid", "2002"}}),
         {keys({{"type", "6"}, {"row1", "8"}, {"views.view", "11"}})},
         nullptr},
    };
    return modes;
}

TEST(CustomModeLoadTest, ModesAndSportModesOfAWatch) {
    Watch watch = moa();
    // "Multi" names its exercises in reverse, so a reader that ignored the stored positions would
    // give 1001 before 2002 and fail below. "Empty" covers a sport mode without exercises.
    const Bytes bytes = image(watch, twoModes(), {{"Multi", 7, {1, 0}}, {"Empty", 2, {}}});
    WrenCustomModeConverter converter(watch.device.get(), "");
    ptree tree;
    tree.put("device.model", "Moa");
    LogCapture log;
    ASSERT_TRUE(converter.convertDeviceToTree(bytes.data(), tree));
    EXPECT_EQ(
        LogCapture::count(LOG_LEVEL_DEBUG, "WrenCustomModeConverter::convertDeviceToTree start."),
        1u);
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, ""), 0u);

    EXPECT_EQ(childKeys(tree), (std::vector<std::string>{"device", "custom_modes", "sport_modes"}));
    const ptree& modes = tree.get_child("custom_modes");
    ASSERT_EQ(childKeys(modes), (std::vector<std::string>{"custom_mode", "custom_mode"}));
    const ptree& run = modes.front().second;
    const ptree& bike = std::next(modes.begin())->second;
    EXPECT_EQ(childKeys(run), (std::vector<std::string>{"settings", "displays", "rulelist"}));
    EXPECT_EQ(childKeys(bike), (std::vector<std::string>{"settings", "displays", "rulelist"}));

    EXPECT_EQ(run.get<std::string>("settings.name"), "Run");
    EXPECT_EQ(run.get<std::string>("settings.activityid"), "3");
    EXPECT_EQ(run.get<std::string>("settings.custommodeid"), "1001");
    // The flag went in as "true" but comes back as the number 256, not as a boolean text.
    EXPECT_EQ(run.get<std::string>("settings.usehw.footcuff"), "256");
    EXPECT_EQ(xml(run.get_child("displays")),
              xml(keys({{"display.type", "4"}, {"display.row1", "11"}})));
    ptree expectedRules;
    expectedRules.add_child("rule",
                            keys({{"index", "5"}, {"displayed", "true"}, {"logged", "false"}}));
    expectedRules.add_child("rule",
                            keys({{"index", "7"}, {"displayed", "false"}, {"logged", "true"}}));
    expectedRules.add_child("rule", ptree());
    EXPECT_EQ(xml(run.get_child("rulelist")), xml(expectedRules));

    EXPECT_EQ(bike.get<std::string>("settings.custommodeid"), "2002");
    EXPECT_EQ(
        xml(bike.get_child("displays")),
        xml(keys({{"display.type", "6"}, {"display.row1", "8"}, {"display.views.view", "11"}})));
    // The mode had no rules node, yet the list is there, with neither text nor children.
    EXPECT_EQ(bike.get_child("rulelist").data(), "");
    EXPECT_TRUE(bike.get_child("rulelist").empty());

    // `isvisible` is not part of the input; the reader adds it with the value 1, after the
    // exercises where there are some.
    ptree expectedSports;
    expectedSports.add_child("sport_mode", keys({{"name", "Multi"},
                                                 {"activityid", "7"},
                                                 {"exercise", "2002"},
                                                 {"exercise", "1001"},
                                                 {"isvisible", "1"}}));
    expectedSports.add_child("sport_mode",
                             keys({{"name", "Empty"}, {"activityid", "2"}, {"isvisible", "1"}}));
    EXPECT_EQ(xml(tree.get_child("sport_modes")), xml(expectedSports));
    // The map the mode walk leaves behind, from position to custommodeid. The exercises of "Multi"
    // were resolved through it.
    EXPECT_EQ(Access::modeIdByIndex(converter),
              (std::map<std::uint16_t, std::uint32_t>{{0, 1001}, {1, 2002}}));

    // A second call appends the same again.
    ASSERT_TRUE(converter.convertDeviceToTree(bytes.data(), tree));
    // Two modes and two sport modes from each call. The top-level keys stay single, so the second
    // call adds to the existing lists rather than creating new ones.
    EXPECT_EQ(tree.get_child("custom_modes").size(), 4u);
    EXPECT_EQ(tree.get_child("sport_modes").size(), 4u);
    EXPECT_EQ(childKeys(tree), (std::vector<std::string>{"device", "custom_modes", "sport_modes"}));
}

TEST(CustomModeLoadTest, WatchesWithoutSportModes) {
    for (const bool sky : {false, true}) {
        SCOPED_TRACE(sky ? "SkyCuff" : "Wren");
        Watch watch = sky ? skyCuff() : wren();
        const Bytes bytes = image(watch, {twoModes().front(), Mode{ptree(), {}, rules({})}});
        WrenCustomModeConverter converter(watch.device.get(), "");
        ptree tree;
        ASSERT_TRUE(converter.convertDeviceToTree(bytes.data(), tree));
        EXPECT_EQ(childKeys(tree), (std::vector<std::string>{"custom_modes"}));
        ASSERT_EQ(tree.get_child("custom_modes").size(), 2u);
        // A path lookup takes the first match, so this is the "Run" mode; the second one has to be
        // reached by iterator.
        const ptree& mode = tree.get_child("custom_modes.custom_mode");
        EXPECT_EQ(childKeys(mode), (std::vector<std::string>{"settings", "displays", "rulelist"}));
        EXPECT_EQ(mode.get<std::string>("settings.name"), "Run");
        EXPECT_EQ(mode.get_child("displays").size(), 1u);
        EXPECT_EQ(mode.get_child("rulelist").size(), 3u);
        // A mode with an empty display list and an empty rule list.
        const ptree& second = std::next(tree.get_child("custom_modes").begin())->second;
        EXPECT_EQ(childKeys(second),
                  (std::vector<std::string>{"settings", "displays", "rulelist"}));
        EXPECT_EQ(second.get<std::string>("settings.name"), "Default");
        EXPECT_TRUE(second.get_child("displays").empty());
        EXPECT_TRUE(second.get_child("rulelist").empty());
    }
}

// Without modes and, as on these watches, without sport modes: nothing is appended.
TEST(CustomModeLoadTest, EmptyListOfModes) {
    for (const bool sky : {false, true}) {
        Watch watch = sky ? skyCuff() : wren();
        // The image still holds the exercise container with its type record, so reading succeeds
        // and there is just no mode to append. Not even an empty custom_modes key is created.
        const Bytes bytes = image(watch, {});
        WrenCustomModeConverter converter(watch.device.get(), "");
        ptree tree;
        ASSERT_TRUE(converter.convertDeviceToTree(bytes.data(), tree));
        EXPECT_TRUE(tree.empty());
    }
}

struct Failure {
    const char* label;
    Bytes bytes;
    std::vector<std::string> errors;
    // Modes appended before the failure, not counting the one the tree holds beforehand.
    std::size_t modesLeft;
    std::size_t sportModesLeft;
};

TEST(CustomModeLoadTest, FailuresAndTheirLogLines) {
    Watch watch = moa();
    // The bad display goes into the second mode, so the first is already converted when the
    // failure comes and stays in the tree.
    std::vector<Mode> badDisplay = twoModes();
    badDisplay[1].displays.push_back(keys({{"type", "1"}, {"row1", "3"}}));

    // A field type that has no service id, as only a device can hold it.
    ptree unknownType = deviceTree(watch, twoModes(), {{"Multi", 7, {0}}}, true);
    // The last child is the "Bike" mode, and the record changed is the last one in the setting of
    // its first display's field. "Run" is converted before it, hence one mode left.
    unknownType.get_child("DEVICE_CUSTOM.EXERCISE_MODES")
        .rbegin()
        ->second
        .get_child(
            "EXERCISE_MODES_DISPLAYS.EXERCISE_MODES_DISPLAY.EXERCISE_MODES_DISP_FIELD."
            "EXERCISE_MODES_DISP_FIELD_SETTING")
        .back()
        .second.put("VALUE", "2");

    // The reader takes any container for the exercise modes; this watch's reader wants sport
    // modes after them.
    ptree noModes;
    ptree& root = addNode(noModes, "DEVICE_CUSTOM");
    addNode(addNode(root, "EXERCISE_MODES_DISPLAYS"), "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    addNode(root, "SPORT_MODES");

    // Conversion is not rolled back. In "unknown exercise" both modes are in, "One" is appended,
    // "Two" resolves position 1 and then fails on 5, and "Three" is not reached: two modes and one
    // sport mode remain.
    const Failure cases[] = {
        {"empty area",
         Bytes(kCustomModeImageSize, 0),
         {"BXmlConverter::convertBinaryToTree failed"},
         0,
         0},
        {"no exercise modes",
         image(noModes, true),
         {"WrenCustomModeConverter::convertDeviceCustomModeToTree failed"},
         0,
         0},
        {"display list",
         image(watch, badDisplay, {{"Multi", 7, {0}}}),
         {"WrenCustomModeConverter::convertDeviceCustomModeToTree failed"},
         1,
         0},
        {"unknown exercise",
         image(watch, twoModes(), {{"One", 1, {0}}, {"Two", 2, {1, 5}}, {"Three", 3, {0}}}),
         {"[name] convertDeviceSportModeToTree: CustomModeId 5 not found",
          "WrenCustomModeConverter::convertDeviceSportModeToTree failed"},
         2,
         1},
        {"field type without service id",
         image(unknownType, true),
         {"WrenCustomModeConverter::convertDeviceToTree failed: bimap<>: invalid key"},
         1,
         0},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.label);
        WrenCustomModeConverter converter(watch.device.get(), "name");
        // Starts from a tree that already has a mode, to show that a failed read leaves earlier
        // content in place and in front.
        ptree tree = keys({{"custom_modes.custom_mode.settings.name", "kept"}});
        LogCapture log;
        EXPECT_FALSE(converter.convertDeviceToTree(c.bytes.data(), tree));
        for (const std::string& line : c.errors)
            EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, line), 1u) << line;
        // The total has to match as well, so an additional error line fails the case.
        EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, ""), c.errors.size());
        EXPECT_EQ(tree.get_child("custom_modes").size(), 1 + c.modesLeft);
        EXPECT_EQ(tree.get<std::string>("custom_modes.custom_mode.settings.name"), "kept");
        // Falls back to an empty tree where no sport_modes key exists, which makes the expected
        // count 0 in both situations.
        EXPECT_EQ(tree.get_child("sport_modes", ptree()).size(), c.sportModesLeft);
    }
}

// Images of one kind of settings read on a watch of the other kind.
TEST(CustomModeLoadTest, Utf8Mismatch) {
    Watch watch = moa();
    const std::vector<SportMode> sports = {{"Multi", 7, {0}}};
    const Bytes bytes = image(deviceTree(watch, twoModes(), sports, false), false);
    WrenCustomModeConverter converter(watch.device.get(), "name");
    ptree tree;
    LogCapture log;
    // The reader takes the settings container for the next mode and fails first.
    EXPECT_FALSE(converter.convertDeviceToTree(bytes.data(), tree));
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR, "BXmlConverter::convertBinaryToTree failed"), 1u);
    EXPECT_TRUE(tree.empty());

    // The walks themselves, on the device tree that such an image stands for.
    ptree device = deviceTree(watch, twoModes(), sports, false);
    // The kind is set by hand so that the walk below does not depend on what the failed call left
    // in the converter.
    Access::setUtf8(converter, true);
    LogCapture::clear();
    ASSERT_TRUE(Access::customModesToService(converter, device, tree));
    for (const auto& mode : tree.get_child("custom_modes"))
        EXPECT_EQ(childKeys(mode.second), (std::vector<std::string>{"displays", "rulelist"}));
    // Ids come from the settings, and the walk found no settings of the UTF-8 kind. With the map
    // empty, even position 0 cannot be resolved, which is why the sport modes fail next.
    EXPECT_TRUE(Access::modeIdByIndex(converter).empty());
    EXPECT_FALSE(Access::sportModesToService(converter, device, tree));
    EXPECT_EQ(LogCapture::count(LOG_LEVEL_ERROR,
                                "[name] convertDeviceSportModeToTree: CustomModeId 0 not found"),
              1u);
    EXPECT_FALSE(tree.get_child_optional("sport_modes"));
}

// Only a device tree can hold an exercise that is not a number: the reader reads 16 bits.
TEST(CustomModeLoadTest, ExerciseThatIsNoNumberThrowsFromTheWalk) {
    Watch watch = moa();
    ptree device = deviceTree(watch, twoModes(), {{"Multi", 7, {0}}}, true);
    device.get_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE.SPORT_MODE_EXERCISE.DATA")
        .put("VALUE", "abc");
    WrenCustomModeConverter converter(watch.device.get(), "");
    ptree tree;
    // Runs first so that the map is filled; the exception then comes from the bad number and not
    // from an unknown position.
    ASSERT_TRUE(Access::customModesToService(converter, device, tree));
    // The walk lets the exception out to its caller. In convertDeviceToTree the bad field type
    // above ends as a log line and a false result instead.
    EXPECT_THROW(Access::sportModesToService(converter, device, tree),
                 boost::property_tree::ptree_bad_data);
}

}  // namespace
