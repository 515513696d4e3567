/*
 * Checks how convertTreeToDialgramXml rewrites a property tree in place, turning a container's
 * records into one line of text items that each end in a semicolon. Most tests go through
 * dialgramOf, which builds a single container, converts it and returns the node's text. The tests
 * that care about the surrounding nodes build a tree by hand and compare it as serialized XML with
 * an expected or saved tree.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "BXmlTestSupport.h"
#include "support/LogCapture.h"

namespace {

using namespace bxmltest;

// The Dialgram text of a node holding these records.
std::string dialgramOf(const std::vector<Rec>& records, bool utf8 = false) {
    const Tables tables;
    ptree tree;
    addContainer(tree, "EXERCISE_MODES_SETTING", records);
    tables.converter(utf8).convertTreeToDialgramXml(tree);
    const ptree& node = tree.get_child("EXERCISE_MODES_SETTING");
    // A converted node holds either child nodes or text, not both; when no item was produced the
    // returned text is empty because the records are still there.
    EXPECT_TRUE(node.empty() || node.data().empty());
    return node.data();
}

// Two neighbouring uint8 records share one 16-bit item, the first in the low byte: 1 + 2 * 256 =
// 513. A uint32 gives two items, low half first, so 65537 becomes 1 and 1.
TEST(DialgramTest, FoldsRecordsIntoOneLineInImageOrder) {
    EXPECT_EQ(dialgramOf({{"EXERCISENAME", "string16", "Run"},
                          {"ACTIVITYID", "uint16", "3"},
                          {"INT_TIMER_1_FLAGS", "uint8", "1"},
                          {"INT_TIMER_1_TYPE", "uint8", "2"},
                          {"INT_TIMER_1_LEN", "uint32", "65537"}}),
              "BXML_STRING_16:\"Run\"; 3; 513; 1; 1;");
}

// Numbers wrap at 16 bits when packed: 255 + 511 * 256 = 131071, which leaves 65535. A lone uint8
// is still a 16-bit item, hence 300 survives. 4294901761 is 0xFFFF0001, so its halves are 1 and
// 65535.
TEST(DialgramTest, ItemsByRecordType) {
    const struct {
        const char* what;
        std::vector<Rec> records;
        const char* text;
    } cases[] = {
        {"field setting", {{"INDEX", "uint16", "0"}, {"TYPE", "uint16", "10"}}, "0; 10;"},
        {"uint8 alone, not cut to 8 bits", {{"A", "uint8", "300"}}, "300;"},
        {"uint8 modulo 65536", {{"A", "uint8", "-1"}}, "65535;"},
        {"uint16 signed", {{"A", "uint16", "-1"}}, "-1;"},
        {"uint8 before uint16", {{"A", "uint8", "1"}, {"B", "uint16", "2"}}, "1; 2;"},
        {"three uint8", {{"A", "uint8", "1"}, {"B", "uint8", "2"}, {"C", "uint8", "3"}}, "513; 3;"},
        {"uint8 pair over 16 bits", {{"A", "uint8", "255"}, {"B", "uint8", "511"}}, "65535;"},
        {"unreadable numbers", {{"A", "uint16", "abc"}, {"B", "uint32", ""}}, "0; 0; 0;"},
        {"uint32 halves", {{"A", "uint32", "4294901761"}}, "1; 65535;"},
        {"string neither cut nor padded",
         {{"A", "string2", "abcd"}, {"B", "string+8", "x"}},
         "BXML_STRING_2:\"abcd\"; BXML_STRING_8:\"x\";"},
        {"unknown types give no item",
         {{"A", "string", "x"}, {"B", "", "1"}, {"C", "uint16", "4"}},
         "4;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dialgramOf(c.records), c.text);
    }
}

TEST(DialgramTest, TextIsIso8859WithoutUtf8) {
    EXPECT_EQ(dialgramOf({{"N", "string16", "L\xC3\xA4uf"}}), "BXML_STRING_16:\"L\xE4uf\";");
    EXPECT_EQ(dialgramOf({{"N", "string64", "L\xC3\xA4uf"}}, true),
              "BXML_STRING_64:\"L\xC3\xA4uf\";");
}

// A node that already has its own text keeps it along with its record, and a float record yields
// no item, so neither container is replaced.
TEST(DialgramTest, NodesWithoutItemsStayAsTheyAre) {
    const Tables tables;
    ptree tree;
    ptree& modes = addNode(addNode(tree, "DEVICE_CUSTOM"), "EXERCISE_MODES");
    addRecord(addNode(modes, "EXERCISE_MODES_TYPE", "MT_EXERCISE"), 0, "A", "uint16", "1");
    addContainer(modes, "EXERCISE_MODES_RULE", {{"A", "float", "1"}});
    const ptree before = tree;
    tables.converter().convertTreeToDialgramXml(tree);
    EXPECT_EQ(xml(tree), xml(before));
}

TEST(DialgramTest, RecordsReplaceContainersBesideThem) {
    const Tables tables;
    testsupport::LogCapture log;
    ptree tree;
    ptree& mode = addNode(addNode(tree, "DEVICE_CUSTOM"), "EXERCISE_MODES_MODE");
    ptree& settings = addContainer(mode, "EXERCISE_MODES_SETTING", {{"A", "uint16", "1"}});
    // This nested container disappears with its parent's records: the setting becomes "1;" and the
    // 2 is not carried over.
    addContainer(settings, "EXERCISE_MODES_RULE", {{"B", "uint16", "2"}});
    addContainer(mode, "FOO", {{"C", "uint16", "3"}});
    addContainer(mode, "EXERCISE_MODES_RULES", {{"D", "uint16", "4"}});
    tables.converter().convertTreeToDialgramXml(tree);

    ptree expected;
    ptree& expectedMode = addNode(addNode(expected, "DEVICE_CUSTOM"), "EXERCISE_MODES_MODE");
    addNode(expectedMode, "EXERCISE_MODES_SETTING", "1;");
    addContainer(expectedMode, "FOO", {{"C", "uint16", "3"}});
    addNode(expectedMode, "EXERCISE_MODES_RULES", "4;");
    EXPECT_EQ(xml(tree), xml(expected));
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "Unknown node <FOO> in bxml conversion tree"), 1u);
}

// The width after "string" is parsed as a number, and the failed cast reaches the caller instead
// of skipping the record.
TEST(DialgramTest, StringWidthThatIsNoNumberThrows) {
    EXPECT_THROW(dialgramOf({{"N", "stringX", "Run"}}), boost::bad_lexical_cast);
}

}  // namespace
