/*
 * Checks how one adapter element turns a source value into a target value, in both directions.
 * Most cases go through a helper that builds a source with at most one value, runs the conversion
 * and reduces the outcome to one text, so that a table row can state its input and result side by
 * side. An array node and the list of numeric type names are tested directly. The cases share no
 * state: each builds its own trees.
 */
#include "legacy/webservice/AdapterValues.h"

#include "WebServiceTestSupport.h"
#include "legacy/webservice/NotFoundException.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace webservicetest;
using Lines = std::vector<std::string>;

// Runs setValue for one <node> element on a source holding `data` at "s" (nothing when null);
// answers what it wrote at "t", or "absent" when it raised NotFoundException.
std::string written(const std::string& node, const char* data, bool reverse) {
    // The call needs its namespace: the new variable is already in scope in its own initializer
    // and hides the helper of the same name.
    const ptree element = webservicetest::element(node);
    ptree source;
    // A null leaves the source without "s", which is a different case from an empty text stored
    // there.
    if (data) source.put("s", data);
    ptree target;
    try {
        AdapterValues::setValue(target, source, element, element.get_child("<xmlattr>"), "s", "t",
                                reverse, false, "p");
    } catch (const NotFoundException&) {
        return "absent";
    }
    // "nothing" means that setValue returned normally but wrote no value, so a silent skip can be
    // told from the exception's "absent".
    return target.get<std::string>("t", "nothing");
}

// Numbers round half away from zero, forward only: 2.5 as uint8 gives 3, but stays 2.5 in reverse.
// The results carry 17 significant digits, so binary fractions show: 1.005 lies just below its
// decimal value, and with two decimals it becomes 100 hundredths, that is 1.
TEST(AdapterValues, SetValueConvertsByTypeAndAttributes) {
    const bool forward = false;
    const bool reverse = true;
    // With min 10 and the complement converter, 5 in reverse is first raised to 10 and then
    // negated to -10; forward it is negated to -5 and then raised to 10. A default stands in for
    // unreadable as well as missing values and is not converted itself. For strings it applies
    // forward only.
    const struct {
        const char* node;
        const char* data;
        bool reverse;
        const char* result;
    } cases[] = {
        {R"(<node type="uint8"/>)", "2.5", forward, "3"},
        {R"(<node type="int16"/>)", "-2.5", forward, "-3"},
        {R"(<node type="double" decimals="2"/>)", "1.005", forward, "1"},
        {R"(<node type="double" decimals="1"/>)", "2.675", forward, "2.7000000000000002"},
        {R"(<node type="float"/>)", "0.1", forward, "0.10000000000000001"},
        {R"(<node type="double" decimals="x"/>)", "2.5", forward, "2.5"},
        {R"(<node type="int32" decimals="-1"/>)", "2.5", forward, "3"},
        {R"(<node type="uint8"/>)", "2.5", reverse, "2.5"},
        {R"(<node type="double" decimals="0"/>)", "25.4", reverse, "25.399999999999999"},
        // Beyond the 32-bit range integer types still round, in double precision.
        {R"(<node type="int32"/>)", "4294967296.5", forward, "4294967297"},
        {R"(<node type="uint32"/>)", "-1e300", forward, "-1.0000000000000001e+300"},
        {R"(<node type="double" decimals="100"/>)", "1e300", forward, "1.0000000000000001e+300"},
        {R"(<node type="double" min="10" max="20"/>)", "5", forward, "10"},
        {R"(<node type="double" min="10" max="20"/>)", "25", forward, "20"},
        {R"(<node type="double" min="30" max="20"/>)", "5", forward, "30"},
        // In reverse the limits apply before the converter, forward after it.
        {R"(<node type="double" min="10" converter="complement"/>)", "5", reverse, "-10"},
        {R"(<node type="double" min="10" converter="complement"/>)", "5", forward, "10"},
        {R"(<node type="double" converter="complement"/>)", "0", forward, "0"},
        {R"(<node type="double" converter="invert"/>)", "0.5", forward, "0"},
        {R"(<node type="bool" converter="invert"/>)", "0", forward, "1"},
        {R"(<node type="bool" converter="complement"/>)", "1", forward, "255"},
        {R"(<node type="bool"/>)", "7", reverse, "1"},
        {R"(<node type="bool"/>)", "true", forward, "absent"},
        {R"(<node type="bool" default="1"/>)", "true", forward, "1"},
        {R"(<node type="double" converter="complement" default="5"/>)", nullptr, forward, "5"},
        {R"(<node type="double" default="5"/>)", "x", reverse, "5"},
        {R"(<node type="double"/>)", nullptr, reverse, "absent"},
        {R"(<node type="double" unit="cm"/>)", "250", forward, "2.5"},
        {R"(<node type="double" unit="cm"/>)", "2.5", reverse, "250"},
        {R"(<node type="double" unit="no such unit"/>)", "2.5", forward, "2.5"},
        {R"(<node type="string"/>)", "a b", forward, "a b"},
        {R"(<node type="string" default="d"/>)", nullptr, forward, "d"},
        {R"(<node type="string" default="d"/>)", nullptr, reverse, "absent"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.node, c.data, c.reverse), c.result)
            << c.node << " " << (c.data ? c.data : "(none)") << (c.reverse ? " reverse" : "");
}

// A default or limit that its type cannot hold, or an array node without a list item, is an error
// of the adapter file and must not pass for an absent value.
TEST(AdapterValues, BadAttributesRaiseThePropertyTreeErrors) {
    const struct {
        const char* node;
        const char* data;
    } cases[] = {
        {R"(<node type="bool" default="300"/>)", nullptr},
        {R"(<node type="double" max="high"/>)", "1"},
        {R"(<node type="array"/>)", "1"},
        {R"(<node type="text"/>)", "1"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(written(c.node, c.data, false), boost::property_tree::ptree_error) << c.node;

    // The unknown type threw above because the node had no key for the message to name. With a
    // key, the same type is logged once and the target stays untouched.
    testsupport::LogCapture log;
    EXPECT_EQ(written(R"(<node key="k" type="text"/>)", "1", false), "nothing");
    EXPECT_EQ(log.count(LOG_LEVEL_ERROR, "[p] setValue: unknown type text for node k"), 1u);
}

// The items are converted in order: 1.5 is rounded to 2, then "x" is no number and has no default,
// so the exception ends the list before 3 is reached.
TEST(AdapterValues, ArrayItemsConvertByTheListItemUntilOneIsAbsent) {
    const ptree node = element(R"(<node key="l" target="out" type="array">
        <listItem key="item" target="value" type="uint8"/></node>)");
    ptree source;
    // Repeated items need add; put would overwrite the first one and leave a single item.
    for (const char* item : {"1.5", "x", "3"}) source.add("l.item", item);
    ptree target;
    // Old content under the target shows that the node is emptied before the new items go in.
    target.put("out.old", "gone");
    EXPECT_THROW(AdapterValues::setValue(target, source, node, node.get_child("<xmlattr>"), "l",
                                         "out", false, false, ""),
                 NotFoundException);
    // The item converted before the exception stays in the target, so a caller that catches it
    // holds a partial list.
    EXPECT_EQ(leaves(target), (Lines{"out.value=2"}));
}

TEST(AdapterValues, NumericTypeNames) {
    for (const char* type :
         {"uint8", "uint16", "uint32", "int8", "int16", "int32", "float", "double"})
        EXPECT_TRUE(AdapterValues::isNumeralType(type)) << type;
    // The names match exactly: neither another case, as in "Double", nor a shortened "int" counts.
    for (const char* type : {"bool", "string", "array", "int", "Double", ""})
        EXPECT_FALSE(AdapterValues::isNumeralType(type)) << type;
}

}  // namespace
