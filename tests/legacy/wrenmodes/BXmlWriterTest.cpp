/*
 * Checks the exact bytes that the BXmlConverter writer makes from a property tree. The tests build
 * a tree with the bxmltest helpers, convert it over the tag and id tables, and mostly compare the
 * result as hex text. A node becomes a two-byte tag, a two-byte little-endian content length and
 * then its content: child nodes, record values or the number of a value name. Content that does
 * not fit is reported by returning the limit itself, so write() then hands back a buffer of full
 * size.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <optional>

#include "BXmlTestSupport.h"
#include "support/LogCapture.h"

namespace {

using namespace bxmltest;

TEST(BXmlWriterTest, WritesTheFieldExample) {
    const Tables tables;
    ptree tree;
    // The outer length 8 covers the inner 4-byte header and two uint16 values; the inner length 4
    // covers only the values, 0 as 00 00 and 10 as 0A 00. Names and indexes of records leave no
    // bytes.
    addContainer(addNode(tree, "EXERCISE_MODES_DISP_FIELD"), "EXERCISE_MODES_DISP_FIELD_SETTING",
                 {{"INDEX", "uint16", "0"}, {"TYPE", "uint16", "10"}});
    EXPECT_EQ(hex(write(tables.converter(), tree)), "08 01 08 00 09 01 04 00 00 00 0A 00");
}

TEST(BXmlWriterTest, WritesTheCompleteImageExample) {
    const Tables tables;
    EXPECT_EQ(hex(write(tables.converter(), exampleTwoTree())), hex(fromHex(kExampleTwo)));
}

TEST(BXmlWriterTest, ValueNamesBecomeTheirNumberOrAnEmptyElement) {
    const Tables tables;
    const struct {
        const char* tag;
        const char* value;
        const char* bytes;
    } cases[] = {
        {"EXERCISE_MODES_TYPE", "MT_EXERCISE", "0B 01 02 00 02 00"},
        {"EXERCISE_MODES_DISP_SETTING", "PID_RUNNER_GPS_TEMPLATE_4", "07 01 02 00 04 01"},
        // Not in the value table: the element stays, empty.
        {"EXERCISE_MODES_DISP_SETTING", "PID_RUNNER_GPS_TEMPLATE_23_DRILL", "07 01 00 00"},
        {"EXERCISE_MODES_DISP_SETTING", "FT_TIME", "07 01 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ptree tree;
        addNode(tree, c.tag, c.value);
        EXPECT_EQ(hex(write(tables.converter(), tree)), c.bytes);
    }

    // The children of a value-name node are not written.
    ptree tree;
    // If the record were written, 07 00 would follow and the length would be 4 instead of 2.
    addRecord(addNode(tree, "EXERCISE_MODES_TYPE", "MT_EXERCISE"), 0, "X", "uint16", "7");
    EXPECT_EQ(hex(write(tables.converter(), tree)), "0B 01 02 00 02 00");
}

TEST(BXmlWriterTest, RecordsTakeTheWidthOfTheirType) {
    const Tables tables;
    const struct {
        // Numbers keep their low bytes: 300 is 0x12C and leaves 2C in a uint8, 70000 is 0x11170
        // and leaves 70 11 in a uint16. The types "string", "" and "float" give an empty element,
        // not an error.
        const char* type;
        std::optional<std::string> value;
        bool utf8;
        const char* bytes;
    } cases[] = {
        {"uint8", "300", false, "2C"},
        {"uint8", std::nullopt, false, "00"},
        {"uint16", "-1", false, "FF FF"},
        {"uint16", "abc", false, "00 00"},
        {"uint16", "70000", false, "70 11"},
        {"uint32", "65537", false, "01 00 01 00"},
        {"uint32", "4294967295", false, "FF FF FF FF"},
        {"uint32", std::nullopt, false, "00 00 00 00"},
        {"string8", "abcdefghij", false, "61 62 63 64 65 66 67 68"},
        {"string8", "ab", false, "61 62 00 00 00 00 00 00"},
        {"string+3", "abc", false, "61 62 63"},
        {"string4", std::nullopt, false, "00 00 00 00"},
        {"string0", "abc", false, ""},
        {"string", "abc", false, ""},
        {"", "1", false, ""},
        {"float", "1", false, ""},
        // Without UTF-8 the text is ISO-8859; braces, bar and tilde are dropped.
        {"string4", "\xC3\xA4{|}~b", false, "E4 62 00 00"},
        {"string4", "\xC3\xA4", true, "C3 A4 00 00"},
        // A UTF-8 text too long is cut before the character that does not fit whole.
        {"string4", "abc\xC3\xA4", true, "61 62 63 00"},
        {"string4", "abc\xC3\xA4", false, "61 62 63 E4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.value.value_or("(none)"));
        ptree tree;
        // DATA is built by hand so that VALUE can be left out, which must give zeros in the width
        // of the type. INDEX and NAME are absent too, as the bytes do not depend on them.
        ptree& data = addNode(addNode(tree, "EXERCISE_MODES_RULE"), "DATA");
        addNode(data, "TYPE", c.type);
        if (c.value) addNode(data, "VALUE", *c.value);
        const Bytes image = write(tables.converter(c.utf8), tree);
        ASSERT_GE(image.size(), 4u);
        // The shift binds tighter than the bitwise or, so this joins low and high byte into the
        // length, which excludes the 4-byte header.
        EXPECT_EQ(static_cast<std::size_t>(image[2] | image[3] << 8), image.size() - 4);
        EXPECT_EQ(hex(Bytes(image.begin() + 4, image.end())), c.bytes);
    }
}

// The cast's exception leaves convertTreeToBinary, so callers must expect it for a malformed
// width, whereas a bare "string" passes quietly and writes nothing.
TEST(BXmlWriterTest, StringWidthThatIsNoNumberThrows) {
    const Tables tables;
    ptree tree;
    addContainer(tree, "EXERCISE_MODES_RULE", {{"NAME", "stringX", "abc"}});
    Bytes buffer(64);
    EXPECT_THROW(tables.converter().convertTreeToBinary(tree, buffer.data(), 64),
                 boost::bad_lexical_cast);
}

TEST(BXmlWriterTest, UnknownNodeIsLoggedAndLeftOutWithItsSubtree) {
    const Tables tables;
    testsupport::LogCapture log;
    ptree tree;
    ptree& rule = addNode(tree, "EXERCISE_MODES_RULE");
    addRecord(rule, 0, "RULEIDX", "uint16", "5");
    // FOO stands between two known records to show that writing goes on after it: the length 4
    // covers 5 and 6 only.
    addContainer(rule, "FOO", {{"X", "uint16", "9"}});
    addRecord(rule, 1, "USERULE", "uint16", "6");
    EXPECT_EQ(hex(write(tables.converter(), tree)), "0D 01 04 00 05 00 06 00");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "Unknown node <FOO> in bxml conversion tree"), 1u);
}

// Example 2 needs 32 bytes; the writer signals overflow by returning its limit.
TEST(BXmlWriterTest, OverflowReturnsTheLimit) {
    const Tables tables;
    const ptree tree = exampleTwoTree();
    const struct {
        // A result equal to the limit is ambiguous: 32 comes back for limit 32, where the image
        // just fits, as 31 does for 31, where it does not. Only a smaller result, such as 32 for
        // limit 33, proves a complete image.
        std::uint32_t limit;
        std::uint32_t result;
    } cases[] = {{0, 0}, {3, 3}, {10, 10}, {26, 26}, {31, 31}, {32, 32}, {33, 32}, {10240, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // One byte more than the limit is allocated as a sentinel, which also keeps the buffer
        // non-empty for limit 0.
        Bytes buffer(c.limit + 1, 0xEE);
        EXPECT_EQ(tables.converter().convertTreeToBinary(tree, buffer.data(), c.limit), c.result);
        EXPECT_EQ(buffer[c.limit], 0xEE) << "written past the limit";
    }

    ptree leaf;
    leaf.data() = "MT_EXERCISE";
    std::uint8_t byte = 0xEE;
    // The number of MT_EXERCISE takes two bytes, so with room for one the limit comes back and the
    // byte keeps its 0xEE.
    EXPECT_EQ(tables.converter().convertTreeToBinary(leaf, &byte, 1), 1u);
    EXPECT_EQ(byte, 0xEE);

    ptree negative;
    // "-1" does read as a number, so nothing is thrown; the impossible width is reported like an
    // overflow.
    addContainer(negative, "EXERCISE_MODES_RULE", {{"NAME", "string-1", "abc"}});
    EXPECT_EQ(write(tables.converter(), negative, 100).size(), 100u);
}

// A container's length field has 16 bits: a longer content does not fit whatever the limit.
TEST(BXmlWriterTest, ContainerLongerThanItsLengthFieldDoesNotFit) {
    const Tables tables;
    ptree fits;
    addContainer(fits, "EXERCISE_MODES_RULE", {{"NAME", "string65535", "a"}});
    const Bytes image = write(tables.converter(), fits, 100000);
    // 65535 bytes of content plus the 4-byte header, the largest a container can be.
    ASSERT_EQ(image.size(), 65539u);
    EXPECT_EQ(hex(Bytes(image.begin(), image.begin() + 5)), "0D 01 FF FF 61");

    ptree tooLong;
    // The failing rule sits inside another container, so the failure also has to pass up through
    // its parent.
    addContainer(addNode(tooLong, "EXERCISE_MODES_RULES"), "EXERCISE_MODES_RULE",
                 {{"NAME", "string65536", "a"}});
    EXPECT_EQ(write(tables.converter(), tooLong, 100000).size(), 100000u);
}

}  // namespace
