/*
 * Checks how a converter turns the displays of a custom mode from the service's form into the
 * device's and back. A service display has a type, up to two rows and a list of views; a device
 * display has a template number, a display type and numbered fields, the last of which may carry
 * shortcuts. toDevice() and backToService() run the two directions through the test access class
 * and reduce the result to a tree or a line of text, and the round-trip test chains them. Both
 * build a new fake device and converter for each call, so no state passes between cases.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../wrendisplays/DisplayTestSupport.h"
#include "BXmlTestSupport.h"
#include "ConverterTestAccess.h"
#include "ModeTestSupport.h"

namespace {

using namespace modetest;
using displaytest::describe;
using displaytest::recordsText;
using Parley::Wren::WrenCustomModeConverter;
using Access = Parley::Wren::WrenCustomModeConverterTestAccess;

// Keys are dotted paths and are added, not put, so a repeated "views.view" appends another view
// under the same "views" node instead of replacing the first.
ptree serviceDisplay(std::initializer_list<std::pair<const char*, const char*>> keys) {
    ptree display;
    for (const auto& [path, value] : keys) display.add(path, value);
    return display;
}

ptree toDevice(std::initializer_list<const char*> options, const ptree& service) {
    // The fake is declared before the converter, which gets a raw pointer to it, so it is
    // destroyed after it.
    auto fake = device("Kestrel", options);
    WrenCustomModeConverter converter(fake.get(), "");
    ptree display;
    // A failed conversion is recorded without ending the helper, so the caller still compares
    // whatever the display holds.
    EXPECT_TRUE(Access::displayToDevice(converter, service, display));
    return display;
}

// The layout for a type that is absent, unreadable or not among those handled. 65534 is also what
// a view with the unknown id 18 turns into.
constexpr const char* kDefaultLayout = "TEMPLATE=262 TYPE=10 | INDEX=0 TYPE=65534";

// The service type picks the template: 1, 8 and 9 give 257, 4 gives 262, 5 gives 260 and 6 gives
// 261. Types 8 and 9 have fixed fields, so their row1 and views are ignored. For type 1 the row
// picks a pair of graph fields, 11 giving 21 and 22; a row without such a pair leaves out fields 0
// and 1, and the remaining field keeps INDEX 2. An absent row counts as id 0, which is field type
// 6.
TEST(DisplayToDeviceTest, EveryLayout) {
    const struct {
        const char* label;
        ptree service;
        const char* device;
    } cases[] = {
        {"1 with a graph pair", serviceDisplay({{"type", "1"}, {"row1", "11"}}),
         "TEMPLATE=257 TYPE=10 | INDEX=0 TYPE=21 | INDEX=1 TYPE=22 | INDEX=2 TYPE=5"},
        {"1 rule engine", serviceDisplay({{"type", "1"}, {"row1", "104"}}),
         "TEMPLATE=257 TYPE=10 | INDEX=0 TYPE=108 | INDEX=1 TYPE=113 | INDEX=2 TYPE=5"},
        {"1 without row1", serviceDisplay({{"type", "1"}}),
         "TEMPLATE=257 TYPE=10 | INDEX=0 TYPE=6 | INDEX=1 TYPE=32 | INDEX=2 TYPE=5"},
        {"1 without a graph pair", serviceDisplay({{"type", "1"}, {"row1", "3"}}),
         "TEMPLATE=257 TYPE=10 | INDEX=2 TYPE=5"},
        {"1 with an unknown id", serviceDisplay({{"type", "1"}, {"row1", "18"}}),
         "TEMPLATE=257 TYPE=10 | INDEX=2 TYPE=5"},
        {"4", serviceDisplay({{"type", "4"}, {"row1", "8"}, {"row2", "2"}, {"views.v", "1"}}),
         "TEMPLATE=262 TYPE=10 | INDEX=0 TYPE=10"},
        {"5 with ten views",
         serviceDisplay({{"type", "5"},
                         {"row1", "7"},
                         {"row2", "8"},
                         {"views.view", "0"},
                         {"views.view", "1"},
                         {"views.a", "2"},
                         {"views.b", "3"},
                         {"views.view", "4"},
                         {"views.view", "5"},
                         {"views.view", "6"},
                         {"views.view", "8"},
                         {"views.view", "7"},
                         {"views.view", "18"}}),
         "TEMPLATE=260 TYPE=10 | INDEX=0 TYPE=5 | INDEX=1 TYPE=10 | INDEX=2 TYPE=0 "
         "[6,33,9,12,7,23,17,10,5,65534]"},
        {"5 without views", serviceDisplay({{"type", "5"}, {"row1", "7"}, {"row2", "8"}}),
         "TEMPLATE=260 TYPE=10 | INDEX=0 TYPE=5 | INDEX=1 TYPE=10 | INDEX=2 TYPE=0"},
        {"5 without row2", serviceDisplay({{"type", "5"}, {"row1", "7"}, {"views.view", "11"}}),
         "TEMPLATE=260 TYPE=10 | INDEX=0 TYPE=5 | INDEX=1 TYPE=6 | INDEX=2 TYPE=0 [21]"},
        {"6 ignores row2",
         serviceDisplay({{"type", "6"}, {"row1", "11"}, {"row2", "8"}, {"views.view", "20"}}),
         "TEMPLATE=261 TYPE=10 | INDEX=0 TYPE=21 | INDEX=1 TYPE=0 [1]"},
        {"8", serviceDisplay({{"type", "8"}, {"row1", "11"}, {"views.view", "1"}}),
         "TEMPLATE=257 TYPE=10 | INDEX=0 TYPE=7 | INDEX=1 TYPE=14 | INDEX=2 TYPE=0 [13,1,18]"},
        {"9", serviceDisplay({{"type", "9"}, {"row1", "11"}}),
         "TEMPLATE=257 TYPE=10 | INDEX=0 TYPE=173 | INDEX=1 TYPE=176 | INDEX=2 TYPE=10"},
        {"absent", serviceDisplay({{"row1", "11"}}), kDefaultLayout},
        {"0", serviceDisplay({{"type", "0"}}), kDefaultLayout},
        {"2", serviceDisplay({{"type", "2"}}), kDefaultLayout},
        {"3", serviceDisplay({{"type", "3"}}), kDefaultLayout},
        {"7", serviceDisplay({{"type", "7"}}), kDefaultLayout},
        {"-1", serviceDisplay({{"type", "-1"}}), kDefaultLayout},
        {"10", serviceDisplay({{"type", "10"}}), kDefaultLayout},
        {"unreadable", serviceDisplay({{"type", "5x"}}), kDefaultLayout},
        {"surrounding white space", serviceDisplay({{"type", " 4 "}, {"row1", " 11"}}),
         "TEMPLATE=262 TYPE=10 | INDEX=0 TYPE=21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(toDevice({}, c.service)), c.device);

        // The legacy form: the template's value name, no display type, the same fields.
        const std::string typed = c.device;
        // Relies on each expected text having at least one field; without a " | " the substr call
        // would throw.
        const std::string fields = typed.substr(typed.find(" | "));
        // "TEMPLATE=" is nine characters long and the template numbers used here have three
        // digits, so "TEMPLATE=262 TYPE=10" gives "262".
        const std::string templateNumber = typed.substr(9, 3);
        // Anything but 257, 260 and 261 falls through to the name for 262, so a case with a new
        // template needs its own branch here.
        const std::string name = templateNumber == "257"   ? "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH"
                                 : templateNumber == "260" ? "PID_RUNNER_GPS_TEMPLATE_4"
                                 : templateNumber == "261" ? "PID_RUNNER_GPS_TEMPLATE_5"
                                                           : "PID_RUNNER_GPS_TEMPLATE_6";
        EXPECT_EQ(describe(toDevice({"legacy.no_exercise_display_type"}, c.service)),
                  name + fields);
    }
}

// Compares the whole tree, as the order of nodes and the INDEX, NAME and TYPE of the records
// matter to the device form and the short text of the other tests does not spell them all out.
TEST(DisplayToDeviceTest, RecordsInDeviceOrder) {
    const ptree display =
        toDevice({}, serviceDisplay({{"type", "6"}, {"row1", "0"}, {"views.view", "11"}}));
    ptree expected;
    ptree& setting = bxmltest::addNode(expected, "EXERCISE_MODES_DISP_SETTING");
    bxmltest::addRecord(setting, 0, "TEMPLATE", "uint16", "261");
    bxmltest::addRecord(setting, 1, "TYPE", "uint16", "10");
    ptree& first = bxmltest::addNode(expected, "EXERCISE_MODES_DISP_FIELD");
    ptree& firstSetting = bxmltest::addNode(first, "EXERCISE_MODES_DISP_FIELD_SETTING");
    bxmltest::addRecord(firstSetting, 0, "INDEX", "uint16", "0");
    bxmltest::addRecord(firstSetting, 1, "TYPE", "uint16", "6");
    ptree& second = bxmltest::addNode(expected, "EXERCISE_MODES_DISP_FIELD");
    ptree& secondSetting = bxmltest::addNode(second, "EXERCISE_MODES_DISP_FIELD_SETTING");
    bxmltest::addRecord(secondSetting, 0, "INDEX", "uint16", "1");
    bxmltest::addRecord(secondSetting, 1, "TYPE", "uint16", "0");
    // A shortcut is a node of its own beside the field's setting, with a single record numbered 0.
    // Here view 11 becomes 21, inside the field of type 0 that holds the shortcuts.
    bxmltest::addRecord(bxmltest::addNode(second, "EXERCISE_MODES_DISP_FIELD_SHORTCUT"), 0, "TYPE",
                        "uint16", "21");
    EXPECT_EQ(bxmltest::xml(display), bxmltest::xml(expected));
}

// Display type 33 needs both the option and a requiresHRBelt that reads as true; "true" and "1"
// do, "yes" does not. In the legacy form there is no display type record, so the belt requirement
// leaves no trace in the setting.
TEST(DisplayToDeviceTest, HeartRateBeltOnlyWithRamblerDisplays) {
    const struct {
        std::initializer_list<const char*> options;
        const char* requires;
        const char* setting;
    } cases[] = {
        {{"custommodeconfig.ramblerDisplays"}, "true", "TEMPLATE=262 TYPE=33"},
        {{"custommodeconfig.ramblerDisplays"}, "1", "TEMPLATE=262 TYPE=33"},
        {{"custommodeconfig.ramblerDisplays"}, "false", "TEMPLATE=262 TYPE=10"},
        {{"custommodeconfig.ramblerDisplays"}, nullptr, "TEMPLATE=262 TYPE=10"},
        {{"custommodeconfig.ramblerDisplays"}, "yes", "TEMPLATE=262 TYPE=10"},
        {{}, "true", "TEMPLATE=262 TYPE=10"},
        {{"custommodeconfig.ramblerDisplays", "legacy.no_exercise_display_type"},
         "true",
         "PID_RUNNER_GPS_TEMPLATE_6"},
    };
    for (const auto& c : cases) {
        ptree service = serviceDisplay({{"type", "4"}, {"row1", "11"}});
        // A null entry stands for an absent key, which must act like "false".
        if (c.requires) service.put("requiresHRBelt", c.requires);
        // Keeps only the setting part before the first field, since the belt must change nothing
        // but the display type.
        const std::string text = describe(toDevice(c.options, service));
        EXPECT_EQ(text.substr(0, text.find(" | ")), c.setting) << (c.requires ? c.requires : "-");
    }
}

// Views are stricter than the type key: an unreadable type such as "5x" falls back to the default
// layout, but an unreadable view throws out of the conversion, even after a good one.
TEST(DisplayToDeviceTest, ShortcutThatIsNoNumberThrows) {
    auto fake = device("Kestrel", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ptree display;
    EXPECT_THROW(
        Access::displayToDevice(
            converter, serviceDisplay({{"type", "5"}, {"views.view", "1"}, {"views.view", "abc"}}),
            display),
        boost::property_tree::ptree_bad_data);
}

// ---- Device to service

struct DeviceField {
    // The device's number for the field, not the service id: 21 here is row 11 there.
    int type;
    std::vector<int> shortcuts;
};

// A device display in the reader's form.
ptree deviceDisplay(int templateId, int displayType, const std::vector<DeviceField>& fields) {
    ptree display;
    ptree& setting = bxmltest::addNode(display, "EXERCISE_MODES_DISP_SETTING");
    bxmltest::addRecord(setting, 0, "TEMPLATE", "uint16", std::to_string(templateId));
    bxmltest::addRecord(setting, 1, "TYPE", "uint16", std::to_string(displayType));
    int position = 0;
    for (const DeviceField& f : fields) {
        ptree& field = bxmltest::addNode(display, "EXERCISE_MODES_DISP_FIELD");
        ptree& fieldSetting = bxmltest::addNode(field, "EXERCISE_MODES_DISP_FIELD_SETTING");
        // Fields are numbered without gaps, unlike the output for a type 1 display that has no
        // graph pair, where only INDEX 2 is present.
        bxmltest::addRecord(fieldSetting, 0, "INDEX", "uint16", std::to_string(position++));
        bxmltest::addRecord(fieldSetting, 1, "TYPE", "uint16", std::to_string(f.type));
        // One node for each shortcut, the same shape that the forward conversion produces.
        for (const int s : f.shortcuts)
            bxmltest::addRecord(bxmltest::addNode(field, "EXERCISE_MODES_DISP_FIELD_SHORTCUT"), 0,
                                "TYPE", "uint16", std::to_string(s));
    }
    return display;
}

// The service displays of a display list, "type=5 row1=7 ..., views as [a,b]", each display
// after a " / "; "failed" when the list fails.
std::string backToService(const std::vector<ptree>& displays) {
    auto fake = device("Kestrel", {});
    WrenCustomModeConverter converter(fake.get(), "");
    ptree list;
    // add_child appends, so displays of the same name stay side by side in list order.
    for (const ptree& display : displays) list.add_child("EXERCISE_MODES_DISPLAY", display);
    ptree mode;
    if (!Access::displaysToService(converter, list, mode)) {
        // A list that fails must leave the mode untouched, with no displays from before the
        // failing one.
        EXPECT_TRUE(mode.empty());
        return "failed";
    }
    std::string text;
    // "displays" is the only child and is there even when every display was dropped, so an empty
    // text means success with no displays, as opposed to "failed".
    EXPECT_EQ(mode.size(), 1u);
    for (const auto& display : mode.get_child("displays")) {
        EXPECT_EQ(display.first, "display");
        text += text.empty() ? "" : " / ";
        std::string items;
        // Keys are printed in tree order and views with their node names, so the expected texts
        // also fix the order of keys and the name "view".
        for (const auto& key : display.second) {
            items += items.empty() ? "" : " ";
            if (key.first != "views") {
                items += key.first + "=" + key.second.data();
                continue;
            }
            std::string views;
            for (const auto& view : key.second)
                views += (views.empty() ? "" : ",") + view.first + ":" + view.second.data();
            items += "views=[" + views + "]";
        }
        text += items;
    }
    return text;
}

std::string backToService(const ptree& display) {
    // The spelled-out vector type selects the list overload; the call would otherwise risk coming
    // back to this one.
    return backToService(std::vector<ptree>{display});
}

// Every user display comes back as it was sent, whether it needs a heart-rate belt or not,
// except on the four-field template, which only converts the plain display type.
TEST(DisplayToServiceTest, UserDisplaysComeBack) {
    const struct {
        ptree service;
        // Two details change on the way: views named x and y return as "view", and row2 18, an id
        // without a device number, returns as 23. Types 8 and 9 return with no rows, since their
        // fields are fixed.
        const char* back;
        // Expected text when the display was sent with device type 33. It has no requiresHRBelt
        // key, so the display itself does not show that a belt was asked for. Type 5 uses template
        // 260, which is dropped with that display type, hence the empty texts.
        const char* backWithBelt;
    } cases[] = {
        {serviceDisplay({{"type", "1"}, {"row1", "11"}}), "type=1 row1=11", "type=1 row1=11"},
        {serviceDisplay({{"type", "4"}, {"row1", "8"}}), "type=4 row1=8", "type=4 row1=8"},
        {serviceDisplay(
             {{"type", "5"}, {"row1", "7"}, {"row2", "18"}, {"views.x", "11"}, {"views.y", "100"}}),
         "type=5 row1=7 row2=23 views=[view:11,view:100]", ""},
        {serviceDisplay({{"type", "5"}, {"row1", "7"}, {"row2", "8"}}), "type=5 row1=7 row2=8", ""},
        {serviceDisplay({{"type", "6"}, {"row1", "11"}, {"views.view", "20"}}),
         "type=6 row1=11 views=[view:20]", "type=6 row1=11 views=[view:20]"},
        {serviceDisplay({{"type", "6"}, {"row1", "11"}}), "type=6 row1=11", "type=6 row1=11"},
        {serviceDisplay({{"type", "8"}}), "type=8", "type=8"},
        {serviceDisplay({{"type", "9"}}), "type=9", "type=9"},
        // The default layout: a single field of the unknown type is dropped.
        {serviceDisplay({{"type", "0"}}), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bxmltest::xml(c.service));
        EXPECT_EQ(backToService(toDevice({}, c.service)), c.back);
        ptree withBelt = c.service;
        // The key has an effect only together with the ramblerDisplays option passed below;
        // without the option the device type would stay 10 and this would repeat the check above.
        withBelt.put("requiresHRBelt", "true");
        EXPECT_EQ(backToService(toDevice({"custommodeconfig.ramblerDisplays"}, withBelt)),
                  c.backWithBelt);
    }
}

// Service types 1, 8 and 9 share template 257, so the fields must tell them apart: three shortcuts
// in the last field mean 8, a first field of 173 means 9, and a graph pair such as 21 and 22 means
// 1 with row 11. With a user display type, fields that match none of these fail the whole list,
// while a fixed display type such as 17 only drops the display.
TEST(DisplayToServiceTest, GraphTemplate) {
    const struct {
        const char* label;
        ptree display;
        const char* back;
    } cases[] = {
        {"three shortcuts", deviceDisplay(257, 10, {{7, {}}, {14, {}}, {0, {13, 1, 18}}}),
         "type=8"},
        {"first field 173", deviceDisplay(257, 33, {{173, {}}, {176, {}}, {10, {}}}), "type=9"},
        {"graph pair", deviceDisplay(257, 10, {{21, {}}, {22, {}}, {5, {}}}), "type=1 row1=11"},
        {"one field", deviceDisplay(257, 10, {{5, {}}}), "failed"},
        {"two shortcuts", deviceDisplay(257, 10, {{7, {}}, {14, {}}, {0, {13, 1}}}), "failed"},
        {"fixed display type", deviceDisplay(257, 17, {{183, {}}, {15, {}}, {6, {}}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(backToService(c.display), c.back);
    }
}

// Dropping is not failing: the conversion returns true and the display is left out. Too few fields
// under templates 260, 261 and 262 belong here, whereas a single field under 257 makes the list
// fail.
TEST(DisplayToServiceTest, DroppedDisplays) {
    const struct {
        const char* label;
        ptree display;
    } cases[] = {
        // Fixed displays of the display builders.
        {"barometer", deviceDisplay(260, 32, {{184, {}}, {7, {}}, {0, {13, 132, 18}}})},
        {"altimeter graph", deviceDisplay(257, 17, {{183, {}}, {15, {}}, {6, {}}})},
        {"hunting", deviceDisplay(260, 46, {{222, {}}, {218, {}}, {221, {}}})},
        {"navigation", deviceDisplay(290, 6, {{24, {}}, {25, {}}, {0, {50, 26, 16}}})},
        {"altigraph", deviceDisplay(257, 65, {{195, {}}, {196, {}}, {197, {}}})},
        {"template 2", deviceDisplay(258, 10, {{21, {}}})},
        {"four-field template with the belt type",
         deviceDisplay(260, 33, {{5, {}}, {10, {}}, {0, {}}})},
        {"unknown first field", deviceDisplay(262, 10, {{65534, {}}})},
        // Too few fields for the template's layout.
        {"260 with two fields", deviceDisplay(260, 10, {{5, {}}, {10, {}}})},
        {"261 with one field", deviceDisplay(261, 10, {{21, {}}})},
        {"262 without fields", deviceDisplay(262, 10, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(backToService(c.display), "");
    }

    // A display whose only child is a field: template 0, dropped.
    ptree fieldOnly = deviceDisplay(262, 10, {{21, {}}});
    // Takes away the template number and display type; with them, this field would come back as
    // type 4 with row 11.
    fieldOnly.erase("EXERCISE_MODES_DISP_SETTING");
    EXPECT_EQ(backToService(fieldOnly), "");
}

TEST(DisplayToServiceTest, DisplaysKeepTheirOrderAndForeignChildrenFail) {
    const ptree four = deviceDisplay(262, 10, {{21, {}}});
    const ptree fixed = deviceDisplay(257, 17, {{183, {}}, {15, {}}, {6, {}}});
    const ptree six = deviceDisplay(261, 33, {{10, {}}, {0, {21}}});
    // The fixed display in the middle vanishes without disturbing its neighbours. In the last one
    // field 10 returns as row 8 and shortcut 21 as view 11.
    EXPECT_EQ(backToService({four, fixed, six}), "type=4 row1=11 / type=6 row1=8 views=[view:11]");
    EXPECT_EQ(backToService(std::vector<ptree>{}), "");

    ptree foreign = four;
    // A shortcut node is valid inside a field but not directly under a display. The good display
    // ahead of it is lost as well, because one foreign child fails the whole list.
    foreign.add("EXERCISE_MODES_DISP_FIELD_SHORTCUT", "");
    EXPECT_EQ(backToService({four, foreign}), "failed");
    ptree foreignInField = four;
    // The same rule one level down: records belong in the field's setting node, so a DATA node
    // directly under the field is foreign.
    foreignInField.get_child("EXERCISE_MODES_DISP_FIELD").add("DATA", "");
    EXPECT_EQ(backToService({foreignInField}), "failed");
}

// Device number 2, used once as a field and once as the second shortcut, has no service id. This
// leaves as an exception and not as a false result, so a caller that checks only the return value
// does not catch it. The unknown type 65534 as a first field, by contrast, just drops its display.
TEST(DisplayToServiceTest, FieldTypeWithoutServiceIdThrows) {
    for (const ptree& display :
         {deviceDisplay(262, 10, {{2, {}}}), deviceDisplay(261, 10, {{21, {}}, {0, {11, 2}}})}) {
        auto fake = device("Kestrel", {});
        WrenCustomModeConverter converter(fake.get(), "");
        ptree list;
        list.add_child("EXERCISE_MODES_DISPLAY", display);
        ptree mode;
        EXPECT_THROW(Access::displaysToService(converter, list, mode), std::out_of_range);
    }
}

}  // namespace
