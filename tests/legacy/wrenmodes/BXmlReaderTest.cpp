/*
 * Feeds binary images to the converter and checks the tree it builds and the number of bytes it
 * reports as read, where 0 means that the reading failed. Images come from hex text or from
 * writing a tree first, and trees are mostly compared through their XML text. The size passed to
 * the reader is separate from the length of the image, and several cases turn on how the two
 * relate. The model name decides whether sport modes are expected after the exercise modes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <iterator>

#include "BXmlTestSupport.h"

namespace {

using namespace bxmltest;

// The exercise modes of one custom mode whose children are given; the tree and its image.
ptree oneModeTree(const std::function<void(ptree& mode)>& fill) {
    ptree tree;
    ptree& modes = addNode(addNode(tree, "DEVICE_CUSTOM"), "EXERCISE_MODES");
    addNode(modes, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    fill(addNode(modes, "EXERCISE_MODES_MODE"));
    return tree;
}

TEST(BXmlReaderTest, ReadsTheCompleteImageExampleUpToItsLastByte) {
    const Tables tables;
    ptree tree;
    EXPECT_EQ(read(tables.converter(false, "Wren"), fromHex(kExampleTwo), tree, 32), 32u);
    // The rule's records carry the layout's INDEX, NAME and TYPE.
    EXPECT_EQ(xml(tree), xml(exampleTwoTree()));
}

// The image ends after the exercise modes. That is complete for Wren, as the case before shows,
// but for Moa the whole reading fails.
TEST(BXmlReaderTest, OtherModelsNeedTheSportModesAfterTheExerciseModes) {
    const Tables tables;
    ptree tree;
    EXPECT_EQ(read(tables.converter(false, "Moa"), fromHex(kExampleTwo), tree, 32), 0u);
}

TEST(BXmlReaderTest, ValueNameElementMustLieBelowTheSize) {
    const Tables tables;
    // Three nested elements, each with a 4-byte header of tag and length: the lengths are 10, 6
    // and 2, so the image takes 4 + 10 = 14 bytes. Size 14 is refused and 15 accepted, so this
    // value has to end before the size; the count returned is still 14.
    const Bytes image = fromHex("03 00 0A 00 00 01 06 00 0B 01 02 00 02 00");
    ptree tree;
    EXPECT_EQ(read(tables.converter(false, "Wren"), image, tree, 14), 0u);

    ptree complete;
    EXPECT_EQ(read(tables.converter(false, "Wren"), image, complete, 15), 14u);
    ptree expected;
    addNode(addNode(addNode(expected, "DEVICE_CUSTOM"), "EXERCISE_MODES"), "EXERCISE_MODES_TYPE",
            "MT_EXERCISE");
    EXPECT_EQ(xml(complete), xml(expected));
}

// Lengths leave out the 4-byte header: 0x1C is 28, and 28 + 4 fills the 32 bytes exactly, whereas
// 0x21 is 33 and cannot fit. Tag 0x0104 belongs to no element, so it fails both at the root and in
// the place of a mode.
TEST(BXmlReaderTest, StructuralFaultsFailTheReading) {
    const Tables tables;
    const struct {
        const char* what;
        const char* image;
        std::size_t size;
    } cases[] = {
        {"size below 5", kExampleTwo, 4},
        {"root tag 0x0104", "04 01 1C 00 00 01 18 00 0B 01 02 00 02 00 00 00", 32},
        {"root longer than the size", "03 00 21 00 00 01 18 00 0B 01 02 00 02 00 00 00", 32},
        {"exercise modes longer than the size", "03 00 1C 00 00 01 21 00 0B 01 02 00 02 00", 32},
        {"mode type not in the value table", "03 00 1C 00 00 01 18 00 0B 01 02 00 41 00", 32},
        {"mode tag unknown", "03 00 1C 00 00 01 18 00 0B 01 02 00 02 00 04 01 0E 00", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ptree tree;
        EXPECT_EQ(read(tables.converter(false, "Wren"), fromHex(c.image), tree, c.size), 0u);
    }
}

// The SkyCuff, and a Wren of the older firmware, keep the template of a display as the number of
// its value name alone: it reads back as the template record, without a display type, and the
// field after it stays in place.
TEST(BXmlReaderTest, LegacyDisplaySettingKeepsItsTemplate) {
    const Tables tables;
    const ptree written = oneModeTree([](ptree& mode) {
        ptree& display =
            addNode(addNode(mode, "EXERCISE_MODES_DISPLAYS"), "EXERCISE_MODES_DISPLAY");
        addNode(display, "EXERCISE_MODES_DISP_SETTING", "PID_RUNNER_GPS_TEMPLATE_1");
        addContainer(addNode(display, "EXERCISE_MODES_DISP_FIELD"),
                     "EXERCISE_MODES_DISP_FIELD_SETTING",
                     {{"INDEX", "uint16", "1"}, {"TYPE", "uint16", "10"}});
    });
    const Bytes image = write(tables.converter(), written);
    // The setting is tag 0x0107 with length 2 and the number 256, low byte first. The tag of the
    // field, 0x0108, follows at once, so no display type was written.
    ASSERT_NE(hex(image).find("07 01 02 00 00 01 08 01"), std::string::npos) << hex(image);

    for (const char* model : {"SkyCuff", "Wren"}) {
        SCOPED_TRACE(model);
        ptree tree;
        EXPECT_EQ(read(tables.converter(false, model), image, tree, 10240), image.size());
        ptree expected = written;
        ptree& setting = expected.get_child(
            "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_DISPLAYS."
            "EXERCISE_MODES_DISPLAY.EXERCISE_MODES_DISP_SETTING");
        // Drops the name held as data, because the reader gives a record in its place.
        setting = ptree();
        addRecord(setting, 0, "TEMPLATE", "uint16", "256");
        EXPECT_EQ(xml(tree), xml(expected));
    }
}

// The typed form holds the template and the display type.
TEST(BXmlReaderTest, TypedDisplaySettingHoldsTemplateAndType) {
    // The value table has no name for 33, so this also shows that the display type passes through
    // as a plain number.
    const Tables tables;
    const ptree written = oneModeTree([](ptree& mode) {
        ptree& display =
            addNode(addNode(mode, "EXERCISE_MODES_DISPLAYS"), "EXERCISE_MODES_DISPLAY");
        addContainer(display, "EXERCISE_MODES_DISP_SETTING",
                     {{"TEMPLATE", "uint16", "256"}, {"TYPE", "uint16", "33"}});
        addContainer(addNode(display, "EXERCISE_MODES_DISP_FIELD"),
                     "EXERCISE_MODES_DISP_FIELD_SETTING",
                     {{"INDEX", "uint16", "1"}, {"TYPE", "uint16", "10"}});
    });
    const Bytes image = write(tables.converter(), written);
    ptree tree;
    EXPECT_EQ(read(tables.converter(false, "Wren"), image, tree, 10240), image.size());
    EXPECT_EQ(xml(tree), xml(written));
}

// Sixteen characters fill the name field to its last byte and leave no room for a terminator. A
// reader that went on to the next zero byte would pull in whatever follows the field.
TEST(BXmlReaderTest, FullStringFieldReadsItsOwnBytesOnly) {
    const Tables tables;
    const ptree written = oneModeTree([](ptree& mode) {
        addContainer(mode, "EXERCISE_MODES_SETTING",
                     settingRecords("Wren", false, "ABCDEFGHIJKLMNOP"));
    });
    ptree tree;
    EXPECT_NE(
        read(tables.converter(false, "Wren"), write(tables.converter(), written), tree, 10240), 0u);
    EXPECT_EQ(xml(tree), xml(written));
}

// Device bytes are outside input: a record that would cross the size fails its level and
// nothing at or past the size is read; a record may end exactly at the size.
TEST(BXmlReaderTest, RecordCrossingTheSizeFailsItsLevel) {
    const Tables tables;
    // The rules fail, which the mode does not check: the reading goes on and ends there.
    ptree tree;
    // The image has 32 bytes and its last record takes two, so at size 31 that record would cross
    // the end. Reading stops at 30, where the record starts, and the tree lacks just this one.
    EXPECT_EQ(read(tables.converter(false, "Wren"), fromHex(kExampleTwo), tree, 31), 30u);
    ptree expected = exampleTwoTree();
    auto& rule = expected.get_child(
        "DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_RULES.EXERCISE_MODES_"
        "RULE");
    rule.erase(std::prev(rule.end()));
    EXPECT_EQ(xml(tree), xml(expected));

    // Timestamps are read by the exercise modes themselves, so they fail the reading.
    const ptree timestamps = oneModeTree([](ptree& mode) {
        addContainer(mode, "EXERCISE_MODES_TIMESTAMPS",
                     {{"SETTING", "uint32", "1"}, {"DISPLAYS", "uint32", "2"}});
    });
    const Bytes image = write(tables.converter(), timestamps);
    ASSERT_EQ(image.size(), 30u);
    // The headers and the mode type take 22 bytes, so the two 4-byte records lie at offsets 22 to
    // 25 and 26 to 29. Sizes 23 and 25 cut the first, 29 cuts the second.
    for (std::size_t size : {23u, 25u, 29u}) {
        SCOPED_TRACE(size);
        ptree cut;
        EXPECT_EQ(read(tables.converter(false, "Wren"), image, cut, size), 0u);
    }
    // A size far above the image changes nothing: the lengths in the image decide where reading
    // ends.
    ptree padded;
    EXPECT_EQ(read(tables.converter(false, "Wren"), image, padded, 10240), 30u);
    EXPECT_EQ(xml(padded), xml(timestamps));
}

TEST(BXmlReaderTest, ForeignElementInAFieldFailsOnlyTheDisplays) {
    const Tables tables;
    const ptree written = oneModeTree([](ptree& mode) {
        ptree& displays = addNode(mode, "EXERCISE_MODES_DISPLAYS");
        ptree& field =
            addNode(addNode(displays, "EXERCISE_MODES_DISPLAY"), "EXERCISE_MODES_DISP_FIELD");
        addContainer(field, "EXERCISE_MODES_DISP_FIELD_SETTING",
                     {{"INDEX", "uint16", "1"}, {"TYPE", "uint16", "10"}});
        addContainer(field, "EXERCISE_MODES_RULE", {{"RULEIDX", "uint16", "9"}});
        // This second display shows that the displays are given up at the fault: only the first
        // one is in the tree below.
        addNode(addNode(displays, "EXERCISE_MODES_DISPLAY"), "EXERCISE_MODES_DISP_FIELD");
    });
    ptree tree;
    EXPECT_NE(
        read(tables.converter(false, "Wren"), write(tables.converter(), written), tree, 10240), 0u);
    const ptree& displays =
        tree.get_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE.EXERCISE_MODES_DISPLAYS");
    ASSERT_EQ(displays.size(), 1u) << xml(tree);
    const ptree& field = displays.get_child("EXERCISE_MODES_DISPLAY.EXERCISE_MODES_DISP_FIELD");
    ASSERT_EQ(field.size(), 2u);
    EXPECT_EQ(field.get<std::string>("EXERCISE_MODES_DISP_FIELD_SETTING.DATA.VALUE"), "1");
    EXPECT_TRUE(field.get_child("EXERCISE_MODES_RULE").empty());
}

}  // namespace
