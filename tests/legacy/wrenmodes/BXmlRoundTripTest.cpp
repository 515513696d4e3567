/*
 * Writes device trees to binary images and reads them back for three models, with and without
 * UTF-8, to show which parts survive unchanged and which come back altered. One builder makes the
 * full tree for a layout; the tests then adjust a copy to what the reader should return, or
 * shorten the tree before writing it. Trees are compared as XML text, and the count of consumed
 * bytes is checked against the size of the image.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "BXmlTestSupport.h"

namespace {

using namespace bxmltest;

struct Layout {
    const char* model;
    bool utf8;
    std::size_t records;
    std::uint32_t bytes;
};

// UTF-8 leaves the record count alone and adds 48 bytes for each model, for example 76 to 124 for
// Wren, as the name field grows from 16 to 64 bytes.
const Layout kLayouts[] = {
    {"Wren", false, 31, 76}, {"SkyCuff", false, 14, 42}, {"Moa", false, 38, 90},
    {"Wren", true, 31, 124}, {"SkyCuff", true, 14, 90},  {"Moa", true, 38, 138},
};

std::string traceOf(const Layout& layout) {
    return std::string(layout.model) + (layout.utf8 ? " UTF-8" : "");
}

// The first number of each inner list is the type of the field and the rest are its shortcuts, so
// an inner list must not be empty. Field indexes count from 1. The legacy form ignores template_
// and type and stores one fixed name, so the display given as 290/6 also reads back as 260 for the
// SkyCuff.
void addDisplay(ptree& displays, bool legacyForm, int template_, int type,
                const std::vector<std::vector<int>>& fields) {
    ptree& display = addNode(displays, "EXERCISE_MODES_DISPLAY");
    if (legacyForm)
        addNode(display, "EXERCISE_MODES_DISP_SETTING", "PID_RUNNER_GPS_TEMPLATE_4");
    else
        addContainer(display, "EXERCISE_MODES_DISP_SETTING",
                     {{"TEMPLATE", "uint16", std::to_string(template_)},
                      {"TYPE", "uint16", std::to_string(type)}});
    int position = 1;
    for (const std::vector<int>& types : fields) {
        ptree& field = addNode(display, "EXERCISE_MODES_DISP_FIELD");
        addContainer(field, "EXERCISE_MODES_DISP_FIELD_SETTING",
                     {{"INDEX", "uint16", std::to_string(position++)},
                      {"TYPE", "uint16", std::to_string(types.front())}});
        for (std::size_t i = 1; i < types.size(); ++i)
            addContainer(field, "EXERCISE_MODES_DISP_FIELD_SHORTCUT",
                         {{"TYPE", "uint16", std::to_string(types[i])}});
    }
}

// Two custom modes with settings, timestamps, displays and rules, and one sport mode, in the
// shape and layouts that the reader expects of the model. The SkyCuff's displays carry their
// template in the legacy form.
ptree customModesTree(const Layout& layout) {
    const bool legacyForm = std::string(layout.model) == "SkyCuff";
    ptree tree;
    ptree& root = addNode(tree, "DEVICE_CUSTOM");
    ptree& modes = addNode(root, "EXERCISE_MODES");
    addNode(modes, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    for (int m = 0; m < 2; ++m) {
        ptree& mode = addNode(modes, "EXERCISE_MODES_MODE");
        // The first name is 7 bytes long, as its second letter takes two, and fits the 16. The
        // escape \xA4 ends at the u; a letter from a to f in that place would be taken into it.
        addContainer(mode, settingsTag(layout.utf8),
                     settingRecords(layout.model, layout.utf8, m == 0 ? "L\xC3\xA4ufer" : "Ski"));
        // 4000000000 is above the signed 32-bit maximum of 2147483647, so a signed conversion on
        // the way out or back would show.
        addContainer(
            mode, "EXERCISE_MODES_TIMESTAMPS",
            {{"SETTING", "uint32", std::to_string(4000000000u + m)}, {"DISPLAYS", "uint32", "17"}});
        ptree& displays = addNode(mode, "EXERCISE_MODES_DISPLAYS");
        // Three fields, the last of type 0 with the shortcuts 13, 132 and 18, so zero has to
        // survive as an ordinary type.
        addDisplay(displays, legacyForm, 260, 32, {{184}, {7}, {0, 13, 132, 18}});
        addDisplay(displays, legacyForm, 290, 6, {{24}});
        ptree& rules = addNode(mode, "EXERCISE_MODES_RULES");
        for (int r = 0; r < 2; ++r)
            addContainer(rules, "EXERCISE_MODES_RULE",
                         {{"RULEIDX", "uint16", std::to_string(r + 3)},
                          {"USERULE", "uint16", "1"},
                          {"LOGRULE", "uint16", std::to_string(r)}});
    }
    ptree& sportMode = addNode(addNode(root, "SPORT_MODES"), "SPORT_MODE");
    const std::string nameTag =
        layout.utf8 ? "SPORT_MODE_SETTING_NAME_LEN64" : "SPORT_MODE_SETTING_NAME";
    addContainer(sportMode, nameTag,
                 {{nameTag, layout.utf8 ? "string64" : "string24", "Mountains"}});
    addContainer(sportMode, "SPORT_MODE_ACTIVITY_ID", {{"SPORT_MODE_ACTIVITY_ID", "uint16", "3"}});
    for (const char* member : {"0", "1"})
        addContainer(sportMode, "SPORT_MODE_EXERCISE", {{"SPORT_MODE_EXERCISE", "uint16", member}});
    addContainer(sportMode, "SPORT_MODE_GROUP_ID",
                 {{"SPORT_MODE_GROUP_ID", "uint32", "4294967295"}});
    addContainer(sportMode, "SPORT_MODE_TIMESTAMP",
                 {{"SPORT_MODE_TIMESTAMP", "uint32", "12345678"}});
    return tree;
}

TEST(BXmlRoundTripTest, SettingsLayoutsHaveTheirRecordsAndSizes) {
    const Tables tables;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(traceOf(layout));
        const std::vector<Rec> records = settingRecords(layout.model, layout.utf8, "Run");
        EXPECT_EQ(records.size(), layout.records);
        ptree settings;
        addContainer(settings, settingsTag(layout.utf8), records);
        // An element is a 4-byte header and its records, so Wren without UTF-8 gives 4 + 76 = 80
        // bytes.
        EXPECT_EQ(write(tables.converter(layout.utf8), settings).size(), 4 + layout.bytes);
    }
}

// Read back with the size 10240 of the reverse road. The reader leaves the sport modes of
// "Wren" and "SkyCuff" unread, and the SkyCuff's legacy display settings come back as their
// template's number.
TEST(BXmlRoundTripTest, DeviceTreesComeBackAsWritten) {
    const Tables tables;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(traceOf(layout));
        const std::string model = layout.model;
        const ptree written = customModesTree(layout);
        const Bytes image = write(tables.converter(layout.utf8), written);
        ASSERT_LT(image.size(), 10240u);

        ptree expected = written;
        std::size_t consumed = image.size();
        if (model == "Wren" || model == "SkyCuff") {
            ptree& root = expected.get_child("DEVICE_CUSTOM");
            ptree sportModes;
            // The sport modes are written alone to learn their size with header; the reader should
            // consume the image less these bytes. The copy has to be taken before the erase below.
            sportModes.push_back(*root.find("SPORT_MODES"));
            consumed -= write(tables.converter(layout.utf8), sportModes).size();
            root.erase("SPORT_MODES");
        }
        if (model == "SkyCuff")
            for (auto& mode : expected.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
                if (mode.first == "EXERCISE_MODES_MODE")
                    for (auto& display : mode.second.get_child("EXERCISE_MODES_DISPLAYS")) {
                        ptree& setting = display.second.get_child("EXERCISE_MODES_DISP_SETTING");
                        // Assigning an empty tree drops the stored name, so the expected node has
                        // the record alone. 260 is the number of PID_RUNNER_GPS_TEMPLATE_4, the
                        // name that each legacy display carries.
                        setting = ptree();
                        addRecord(setting, 0, "TEMPLATE", "uint16", "260");
                    }

        ptree tree;
        EXPECT_EQ(read(tables.converter(layout.utf8, model), image, tree, 10240), consumed);
        EXPECT_EQ(xml(tree), xml(expected));
    }
}

// An image read at exactly its own length: its last mode may end after its displays, its
// timestamps or its settings, with nothing after it.
TEST(BXmlRoundTripTest, ImageReadAtItsOwnLength) {
    const Tables tables;
    // Listed from the end of a mode backwards: dropping one leaves the displays last, dropping two
    // the timestamps, dropping three the settings.
    const char* const optional[] = {"EXERCISE_MODES_RULES", "EXERCISE_MODES_DISPLAYS",
                                    "EXERCISE_MODES_TIMESTAMPS"};
    for (const Layout& layout : kLayouts) {
        const std::string model = layout.model;
        // The models whose reader stops after the custom modes.
        if (model != "Wren" && model != "SkyCuff") continue;
        for (std::size_t dropped = 1; dropped <= 3; ++dropped) {
            SCOPED_TRACE(traceOf(layout) + " without " + std::to_string(dropped));
            ptree written = customModesTree(layout);
            written.get_child("DEVICE_CUSTOM").erase("SPORT_MODES");
            // The loop leaves this at the second mode, the one that ends the image; the first
            // keeps all its parts. The tree has two modes, so the pointer is set before it is
            // used.
            ptree* last = nullptr;
            for (auto& mode : written.get_child("DEVICE_CUSTOM.EXERCISE_MODES"))
                if (mode.first == "EXERCISE_MODES_MODE") last = &mode.second;
            for (std::size_t i = 0; i < dropped; ++i) last->erase(optional[i]);
            const Bytes image = write(tables.converter(layout.utf8), written);

            ptree tree;
            EXPECT_EQ(read(tables.converter(layout.utf8, model), image, tree, image.size()),
                      image.size());
            EXPECT_EQ(2u,
                      tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES").count("EXERCISE_MODES_MODE"));
        }
    }
}

// Returns a reference into the tree, so callers change the record in place. An unknown name
// throws, so a misspelt one ends the test instead of passing without a change.
ptree& recordNamed(ptree& container, const std::string& name) {
    for (auto& child : container)
        if (child.first == "DATA" && child.second.get<std::string>("NAME") == name)
            return child.second;
    throw std::runtime_error("no record " + name);
}

TEST(BXmlRoundTripTest, ValuesComeBackNormalised) {
    const Tables tables;
    const Layout layout{"Moa", false, 38, 90};
    ptree written = customModesTree(layout);
    ptree expected = written;
    // Applies one change to both trees: the raw value goes into the one written, the normalised
    // value into the one expected. get_child follows one child per step of the path, so only one
    // of the two modes is touched.
    const auto both = [&](const std::string& path,
                          const std::function<void(ptree&, bool)>& change) {
        change(written.get_child(path), false);
        change(expected.get_child(path), true);
    };
    const std::string mode = "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE";
    // Without its braces the name reads Run longer than sixteen, and its first 16 bytes end with
    // the space before the last word.
    both(mode + ".EXERCISE_MODES_SETTING", [](ptree& settings, bool back) {
        // Without UTF-8 the braces are dropped on the way out; the cut is at 16 bytes.
        recordNamed(settings, "EXERCISENAME")
            .put("VALUE", back ? "Run longer than " : "{Run} longer than sixteen");
        // -1 wraps to 65535 in an unsigned 16-bit record, blanks around a number are dropped, and
        // 300 keeps only its low byte, 300 - 256 = 44.
        recordNamed(settings, "HRHIGH").put("VALUE", back ? "65535" : "-1");
        recordNamed(settings, "HRLOW").put("VALUE", back ? "7" : " 7 ");
        recordNamed(settings, "INT_TIMER_1_FLAGS").put("VALUE", back ? "44" : "300");
    });
    both(mode + ".EXERCISE_MODES_RULES.EXERCISE_MODES_RULE", [](ptree& rule, bool back) {
        ptree& data = rule.get_child("DATA");
        // INDEX and NAME are not kept in the image: they come back from the layout as position 0
        // and RULEIDX, whatever the written tree held.
        data.put("INDEX", back ? "0" : "7");
        data.put("NAME", back ? "RULEIDX" : "whatever");
    });
    // Only value names are stored of a node's own value.
    written.get_child(mode).data() = "ignored";

    ptree tree;
    EXPECT_NE(read(tables.converter(false, "Moa"), write(tables.converter(), written), tree, 10240),
              0u);
    EXPECT_EQ(xml(tree), xml(expected));
}

}  // namespace
