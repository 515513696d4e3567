/*
 * Converts small property trees with adapters written as inline XML and compares the leaves of the
 * result and the log lines with what is expected. A tree without a format uses the first engine,
 * and format 2 selects the second, which adds rounding, limits, value maps, list elements, dates
 * and arrays. Most behaviour sits in one table; separate tests cover repeated writes to lists,
 * failures that leave the conversion by exception, and units. Results are compared in order, so
 * the sequence of nodes matters.
 */
#include "legacy/webservice/TreeAdapter.h"

#include "WebServiceTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace webservicetest;
using Lines = std::vector<std::string>;
using testsupport::LogCapture;

using Log = std::vector<std::pair<LogLevel, const char*>>;

// One conversion with its complete outcome. A row without log lines claims that nothing was
// logged, not merely that the log was left unchecked.
struct Case {
    const char* what;
    const char* tree;    // one <tree> element
    const char* source;  // one element whose children form the source tree
    // False reads at the node's key and writes at its target; true reads at the target and writes
    // at the key.
    bool reverse;
    // Leaves as path=value in tree order. Elements of a list share a name, so their path is
    // repeated, as in l.item=a and l.item=c.
    Lines result;
    Log log;  // every line expected
};

// The first engine copies numbers as they are, so 2.5 stays 2.5 for a uint8 and complement makes
// it -2.5. Its default serves forward nodes without a key and skips the converter, which is why 5
// stays 5. The second engine rounds and limits: 2.5 becomes 3, and -9 with a minimum of -5 becomes
// -5. The value 1.005 with two decimals gives 1, since its binary form lies just below 1.005.
TEST(TreeAdapter, ConvertsNodesByTable) {
    // A list element must satisfy both its position, counted from zero, and its reference when
    // both are given, and the first match wins. Value maps fall back to the plain value with a log
    // line if no row fits. For dates, a year that cannot be read takes the default or writes
    // nothing, and 1399 ends as 1900-01-01. An unknown activity name becomes 1. A forward array
    // stops at the first unreadable item, so 1, x, 3 yields just 1.
    const Case cases[] = {
        {"reverse string",
         R"(<tree><node key="result.name" target="a.b" type="string"/></tree>)",
         "<s><a><b>x</b></a></s>",
         true,
         {"result.name=x"},
         {}},
        {"reverse default without source",
         R"(<tree><node key="r" target="a.b" type="uint8" default="4"/></tree>)",
         "<s/>",
         true,
         {},
         {}},
        {"forward default without key, converted twice",
         R"(<tree><node target="out.v" type="uint16" default="7"/>
            <node target="out.c" type="double" default="5" converter="complement"/>
            <node target="out.none" type="uint16"/></tree>)",
         "<s/>",
         false,
         {"out.v=7", "out.c=5"},
         {}},
        {"forward uses key over default",
         R"(<tree><node key="k" target="t" type="int16" default="7"/></tree>)",
         "<s><k>-2</k></s>",
         false,
         {"t=-2"},
         {}},
        {"missing type, later nodes still convert",
         R"(<tree><node key="k" target="a.b"/><node key="n" target="c" type="string"/></tree>)",
         "<s><a><b>1</b></a><c>2</c></s>",
         true,
         {"n=2"},
         {{LOG_LEVEL_ERROR, "[p] convertNode: Type missing for target key a.b"}}},
        {"missing type, second engine",
         R"(<tree format="2"><node key="k" target="t"/></tree>)",
         "<s><t>1</t></s>",
         true,
         {},
         {{LOG_LEVEL_ERROR, "[p] convertNode2: Type missing for target key t"}}},
        {"string default unused by the first engine",
         R"(<tree><node key="k" target="t" type="string" default="d"/></tree>)",
         "<s/>",
         false,
         {},
         {}},
        {"first engine: bool, numbers without rounding, later nodes replace",
         R"(<tree><node key="b" target="t.b" type="bool"/><node key="n" target="t.n" type="uint8"/>
            <node key="n" target="t.n2" type="uint8" converter="complement"/>
            <node key="x" target="t.b" type="string"/></tree>)",
         "<s><b>5</b><n>2.5</n><x>last</x></s>",
         false,
         {"t.b=last", "t.n=2.5", "t.n2=-2.5"},
         {}},
        {"first engine: arrays are unknown",
         R"(<tree><node key="k" target="t" type="array"/></tree>)",
         "<s><k>1</k></s>",
         false,
         {},
         {{LOG_LEVEL_ERROR, "[p] convertNode: Unknown type array for node k"}}},
        {"value map match",
         R"(<tree format="2"><node key="in" target="out" type="string">
            <value source="1" target="on"/><value source="0" target="off"/></node></tree>)",
         "<s><in>1</in></s>",
         false,
         {"out=on"},
         {}},
        {"value map without match falls back to the value",
         R"(<tree format="2"><node key="in" target="out" type="string">
            <value source="1" target="on"/><value source="0" target="off"/></node></tree>)",
         "<s><in>2</in></s>",
         false,
         {"out=2"},
         {{LOG_LEVEL_INFO, "[p] convertMappedValue: No matching map value in node in"}}},
        {"value map row of an unknown from-type",
         R"(<tree format="2"><node key="in" target="out" type="string">
            <value type="number" source="1" target="on"/></node></tree>)",
         "<s><in>1</in></s>",
         false,
         {"out=1"},
         {{LOG_LEVEL_ERROR, "[p] convertMappedValue: unknown (from) type number for node in"},
          {LOG_LEVEL_INFO, "[p] convertMappedValue: No matching map value in node in"}}},
        {"value map in reverse, numeric node",
         R"(<tree format="2"><node key="in" target="out" type="uint8">
            <value source="on" target="1"/><value source="off" target="0"/></node></tree>)",
         "<s><out>0</out></s>",
         true,
         {"in=off"},
         {}},
        {"value map to a numeric node rounds",
         R"(<tree format="2"><node key="in" target="out" type="uint8">
            <value source="half" target="2.5"/></node></tree>)",
         "<s><in>half</in></s>",
         false,
         {"out=3"},
         {}},
        {"value map to an unknown type",
         R"(<tree format="2"><node key="in" target="out" type="text">
            <value source="a" target="b"/></node></tree>)",
         "<s><in>a</in></s>",
         false,
         {},
         {{LOG_LEVEL_ERROR, "[p] convertMappedValue: unknown (to) type text for node in"},
          {LOG_LEVEL_ERROR, "[p] setValue: unknown type text for node in"}}},
        {"second engine rounds and limits",
         R"(<tree format="2"><node key="a" target="t.a" type="uint8"/>
            <node key="b" target="t.b" type="double" decimals="2"/>
            <node key="c" target="t.c" type="int32" min="-5" max="5"/></tree>)",
         "<s><a>2.5</a><b>1.005</b><c>-9</c></s>",
         false,
         {"t.a=3", "t.b=1", "t.c=-5"},
         {}},
        {"unknown type in the second engine",
         R"(<tree format="2"><node key="k" target="t" type="text"/></tree>)",
         "<s><k>1</k></s>",
         false,
         {},
         {{LOG_LEVEL_ERROR, "[p] setValue: unknown type text for node k"}}},
        {"list element chosen by reference",
         R"(<tree format="2"><node key="list.item[].name" target="out" type="string">
            <ref field="id" value="7"/></node></tree>)",
         R"(<s><list><item><id>3</id><name>a</name></item><item><id>7</id><name>b</name></item>
            <item><id>7</id><name>c</name></item></list></s>)",
         false,
         {"out=b"},
         {}},
        {"list element chosen by position and reference",
         R"(<tree format="2"><node key="list.item[].name" target="out" type="string" index="1">
            <ref field="id" value="3"/></node></tree>)",
         R"(<s><list><item><id>3</id><name>a</name></item><item><id>7</id><name>b</name></item>
            </list></s>)",
         false,
         {},
         {}},
        {"list element by position",
         R"(<tree format="2"><node key="list.item[].name" target="out" type="string" index="1"/>
            </tree>)",
         R"(<s><list><item><name>a</name></item><item><name>b</name></item></list></s>)",
         false,
         {"out=b"},
         {}},
        {"list element without position or reference",
         R"(<tree format="2"><node key="list.item[].name" target="out" type="string"/></tree>)",
         R"(<s><list><item><name>a</name></item></list></s>)",
         false,
         {},
         {}},
        {"two list markers mean nothing",
         R"(<tree format="2"><node key="l.i[].j[].n" target="out" type="string" index="0"/></tree>)",
         R"(<s><l><i><j><n>a</n></j></i></l></s>)",
         false,
         {},
         {}},
        {"dateYear forward",
         R"(<tree format="2"><node key="d" target="y" type="uint16" converter="dateYear"/></tree>)",
         "<s><d>2014-05-06</d></s>",
         false,
         {"y=2014"},
         {}},
        {"dateYear forward with a time after T",
         R"(<tree format="2"><node key="d" target="y" type="uint16" converter="dateYear"/></tree>)",
         "<s><d>2014-05-06T10:00:00</d></s>",
         false,
         {},
         {}},
        {"dateYear forward limited",
         R"(<tree format="2"><node key="d" target="y" type="uint16" converter="dateYear"
            max="2000"/></tree>)",
         "<s><d>2014/May/06</d></s>",
         false,
         {"y=2000"},
         {}},
        {"dateYear reverse with default",
         R"(<tree format="2"><node key="d" target="y" type="uint16" converter="dateYear"
            default="2001"/></tree>)",
         "<s><y>x</y></s>",
         true,
         {"d=2001-01-01"},
         {}},
        {"dateYear reverse without default, unreadable year",
         R"(<tree format="2"><node key="d" target="y" type="uint16" converter="dateYear"/></tree>)",
         "<s><y>x</y></s>",
         true,
         {},
         {}},
        {"dateYear reverse out of range",
         R"(<tree format="2"><node key="d" target="y" type="uint16" converter="dateYear"/></tree>)",
         "<s><y>1399</y></s>",
         true,
         {"d=1900-01-01"},
         {}},
        {"dateOnly both ways",
         R"(<tree format="2"><node key="d" target="t" type="string" converter="dateOnly"/></tree>)",
         "<s><t>2014-05-06T10:00:00</t></s>",
         true,
         {"d=2014-05-06"},
         {}},
        {"activityMap forward",
         R"(<tree format="2"><node key="a" target="t.a" type="uint16" converter="activityMap"/>
            <node key="b" target="t.b" type="uint16" converter="activityMap"/></tree>)",
         "<s><a>No Such Sport</a><b>Run</b></s>",
         false,
         {"t.a=1", "t.b=3"},
         {}},
        {"activityMap reverse",
         R"(<tree format="2"><node key="a" target="t" type="uint16" converter="activityMap"/></tree>)",
         "<s><t>3</t></s>",
         true,
         {"a=Run"},
         {}},
        {"activityMap without source takes the general road",
         R"(<tree format="2"><node target="t" type="uint16" converter="activityMap"
            default="4"/></tree>)",
         "<s/>",
         false,
         {"t=4"},
         {}},
        {"array node: items up to the first unreadable one",
         R"(<tree format="2"><node key="l" target="out" type="array">
            <listItem key="item" target="value" type="uint8"/></node></tree>)",
         "<s><l><item>1</item><item>x</item><item>3</item></l></s>",
         false,
         {"out.value=1"},
         {}},
        {"array node in reverse",
         R"(<tree format="2"><node key="l" target="out" type="array">
            <listItem key="item" target="value" type="string"/></node></tree>)",
         "<s><out><value>a</value><other>b</other><value>c</value></out></s>",
         true,
         {"l.item=a", "l.item=c"},
         {}},
    };
    for (const auto& c : cases) {
        // Created anew for every row, so that the total below belongs to this conversion.
        LogCapture log;
        const TreeAdapter adapter = adapterTree(c.tree);
        ptree result;
        // The last argument appears in brackets at the start of the log lines, which is where the
        // [p] in the table comes from.
        adapter.convert(result, element(c.source), c.reverse, "p");
        EXPECT_EQ(leaves(result), c.result) << c.what;
        // Each expected line must occur exactly once; together with the total below this rules out
        // additional lines.
        for (const auto& line : c.log) EXPECT_EQ(log.count(line.first, line.second), 1u) << c.what;
        EXPECT_EQ(log.total(), c.log.size()) << c.what;
    }
}

// Writes twice through the same adapter into one result, which shows whether the second write
// finds the element of the first. The answer depends on how the node names its list element.
TEST(TreeAdapter, ReverseListElementsAppendOrFillByPosition) {
    const TreeAdapter appending = adapterTree(
        R"(<tree format="2"><node key="list.item[].val" target="v" type="string"/></tree>)");
    const TreeAdapter atZero = adapterTree(
        R"(<tree format="2"><node key="list.item[].val" target="v" type="string" index="0"/></tree>)");
    const TreeAdapter byReference = adapterTree(
        R"(<tree format="2"><node key="list.item[].val" target="v" type="string">
            <ref field="id" value="7"/></node></tree>)");
    ptree first;
    first.put("v", "1");
    ptree second;
    second.put("v", "2");

    ptree appended;
    // With neither position nor reference there is nothing to find an element by, so each
    // conversion appends a new one.
    appending.convert(appended, first, true, "");
    appending.convert(appended, second, true, "");
    EXPECT_EQ(leaves(appended), (Lines{"list.item.val=1", "list.item.val=2"}));

    ptree positioned;
    // Position 0 does not exist at first and is created; the second conversion finds it and
    // replaces 1 with 2.
    atZero.convert(positioned, first, true, "");
    atZero.convert(positioned, second, true, "");
    EXPECT_EQ(leaves(positioned), (Lines{"list.item.val=2"}));

    ptree referenced;
    // An element with another id is already there and must stay untouched. The first conversion
    // finds no id 7, so it appends an element and writes the id into it. The second finds that
    // element and overwrites its value.
    referenced.put("list.item.id", "3");
    byReference.convert(referenced, first, true, "");
    byReference.convert(referenced, second, true, "");
    EXPECT_EQ(leaves(referenced), (Lines{"list.item.id=3", "list.item.id=7", "list.item.val=2"}));
}

// These errors are thrown out of convert instead of being logged, and the result is not rolled
// back. A caller that catches the exception therefore holds a partly filled tree. The last row has
// an unknown type, which is merely logged in the table above, where the node has a key to name in
// the message.
TEST(TreeAdapter, FailuresThatLeaveTheConversionKeepEarlierWrites) {
    const struct {
        const char* what;
        const char* tree;
        const char* source;
    } cases[] = {
        {"node without target", R"(<tree><node key="k" type="string"/></tree>)", "<s/>"},
        {"node without attributes", R"(<tree><node/></tree>)", "<s/>"},
        {"reverse: unreadable default read before the source value",
         R"(<tree><node key="k" target="t" type="uint8" default="x"/></tree>)", "<s><t>1</t></s>"},
        {"unreadable limit",
         R"(<tree format="2"><node key="k" target="t" type="double" min="x"/></tree>)",
         "<s><k>1</k></s>"},
        {"dateOnly without source",
         R"(<tree format="2"><node key="k" target="t" type="string" converter="dateOnly"/></tree>)",
         "<s/>"},
        {"activityMap reverse with unreadable id",
         R"(<tree format="2"><node key="k" target="t" type="uint16" converter="activityMap"/></tree>)",
         "<s><t>run</t></s>"},
        {"array without listItem",
         R"(<tree format="2"><node key="k" target="t" type="array"/></tree>)", "<s><k>1</k></s>"},
        {"setValue of an unknown type without key",
         R"(<tree format="2"><node target="t" type="text" default="1"/></tree>)", "<s/>"},
    };
    for (const auto& c : cases) {
        std::string tree(c.tree);
        // The first closing bracket ends the opening tree tag, with or without a format attribute.
        // The extra node thus becomes the first child and is converted before the failing one.
        tree.insert(tree.find('>') + 1, R"(<node key="e" target="early" type="string"/>)");
        ptree source = element(c.source);
        // Both sides of the extra node are filled, so it has something to read in either
        // direction: e when going forward, early in reverse.
        source.put("e", "kept");
        source.put("early", "kept");
        // The direction is taken from the description, so a row runs in reverse exactly when its
        // text contains that word. Keep this in mind when rewording one.
        const bool reverse = std::string(c.what).find("reverse") != std::string::npos;
        ptree result;
        // ptree_error is the common base of the bad path and bad data exceptions, so missing
        // attributes and unreadable values are both accepted here.
        EXPECT_THROW(adapterTree(tree).convert(result, source, reverse, ""),
                     boost::property_tree::ptree_error)
            << c.what;
        EXPECT_EQ(result.get<std::string>(reverse ? "e" : "early", ""), "kept") << c.what;
    }
}

// The unit describes the key side, and the target side holds the base unit, here metres. Going
// forward 250 centimetres become 2.5, and the reverse conversion multiplies back to 250.
TEST(TreeAdapter, UnitsConvertBetweenTheKeySideAndItsBaseUnit) {
    const TreeAdapter adapter = adapterTree(
        R"(<tree format="2"><node key="cm" target="m" type="double" unit="centimeter"/></tree>)");
    ptree source;
    source.put("cm", "250");
    ptree forward;
    adapter.convert(forward, source, false, "");
    EXPECT_EQ(forward.get<std::string>("m"), "2.5");
    ptree back;
    // Fed with the forward result, so the pair also checks that a round trip restores the starting
    // value. The texts are compared, which means no trailing zeros may appear.
    adapter.convert(back, forward, true, "");
    EXPECT_EQ(back.get<std::string>("cm"), "250");
}

}  // namespace
