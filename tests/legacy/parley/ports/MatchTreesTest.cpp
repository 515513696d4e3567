/*
 * Checks how a rule tree is compared with the tree that describes a port or device. Each leaf of
 * the rule names a key, a value and an optional operator, and all leaves must hold for a match.
 * The first tests call matchTrees directly with small trees, covering versions, text and unknown
 * operators. The last goes through MatchPort, which also compares the kind of port and turns an
 * exception from the comparison into a logged mismatch.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "legacy/parley/base/ParleyTestSupport.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/ports/NetworkPortInfo.h"
#include "legacy/parley/ports/SerialPortInfo.h"
#include "legacy/parley/usb/UsbPortInfo.h"

using boost::property_tree::ptree;
using namespace Parley;

namespace {

// A rule leaf as the catalogue writes it.
void leaf(ptree& rule, const std::string& key, const std::string& value, const char* op = nullptr) {
    // add, unlike put, keeps an earlier leaf with the same key, which lets a rule hold two limits
    // for one version. The operator is stored where Boost's XML reader puts attributes, so a tree
    // built here looks like a parsed one.
    ptree& child = rule.add(key, value);
    if (op) child.put("<xmlattr>.op", op);
}

// Passing null for highOp leaves a rule with a single limit.
ptree versionRange(const char* lowOp, const char* low, const char* highOp, const char* high) {
    ptree rule;
    leaf(rule, "swVersion", low, lowOp);
    if (highOp) leaf(rule, "swVersion", high, highOp);
    return rule;
}

ptree actual(const std::string& key, const std::string& value) {
    ptree tree;
    tree.put(key, value);
    return tree;
}

}  // namespace

TEST(MatchTrees, VersionsCompareAsNumbersAndRangesCombine) {
    struct Row {
        ptree rule;
        const char* version;
        bool matches;
    };
    const ptree range = versionRange("gte", "1.1.2", "lt", "1.6.7");
    // The actual version stands on the left of the operator and the rule's on the right. 1.6.9
    // fails "gte 1.6.10" and 10.0.0 passes "gt 2.0.0"; compared as text, both would come out the
    // other way round.
    const Row rows[] = {
        {range, "1.6.6", true},
        {range, "1.1.2", true},
        {range, "1.6.7", false},
        {range, "1.1.1", false},
        {versionRange("gte", "1.6.10", nullptr, nullptr), "1.6.9", false},
        {versionRange("gte", "1.6.10", nullptr, nullptr), "1.6.10", true},
        {versionRange("lte", "0.2.2", nullptr, nullptr), "0.2.2", true},
        {versionRange("lte", "0.2.2", nullptr, nullptr), "0.2.3", false},
        {versionRange("eq", "1.6.7", nullptr, nullptr), "1.6.7", true},
        {versionRange("ne", "1.6.7", nullptr, nullptr), "1.6.7", false},
        {versionRange("gt", "2.0.0", nullptr, nullptr), "10.0.0", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(row.matches, matchTrees(row.rule, actual("swVersion", row.version)));
    }
    ptree hardware;
    leaf(hardware, "hwVersion", "2.0.0", "lt");
    EXPECT_TRUE(matchTrees(hardware, actual("hwVersion", "1.255.0")));
    // For versions "Any" is no wildcard: it is parsed as a number, and the exception reaches the
    // caller.
    EXPECT_THROW(matchTrees(hardware, actual("hwVersion", "Any")), boost::bad_lexical_cast);
}

TEST(MatchTrees, TextLeaves) {
    struct Row {
        const char* key;
        const char* ruleValue;
        const char* op;
        const char* actualValue;
        bool matches;
    };
    // Without an operator the texts must be equal, including case. "Any" on either side matches,
    // even under "ne". For order, the actual value is again on the left: "ab" is less than "abc".
    // The byte C3 is 195 unsigned and so above "b"; as a signed char it would be negative and the
    // row would match.
    const Row rows[] = {
        {"device", "Siskin", nullptr, "Siskin", true},
        {"device", "Siskin", nullptr, "siskin", false},
        {"device", "Any", nullptr, "Grebe", true},
        {"device", "Grebe", nullptr, "Any", true},
        {"device", "Any", "ne", "Any", true},
        {"device", "Grebe", "ne", "Grebe", false},
        {"device", "abc", "lt", "ab", true},  // a prefix orders first
        {"device", "ab", "gt", "abc", true},
        {"device", "b", "lte", "\xc3", false},  // bytes order unsigned
        {"serial", "x", nullptr, "x", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.ruleValue) + " " + (row.op ? row.op : "eq") + " " +
                     row.actualValue);
        ptree rule;
        leaf(rule, row.key, row.ruleValue, row.op);
        EXPECT_EQ(row.matches, matchTrees(rule, actual(row.key, row.actualValue)));
    }
    ptree rule;
    leaf(rule, "device", "Siskin");
    EXPECT_FALSE(matchTrees(rule, actual("serial", "Siskin")));  // the key must be there
    // A rule without leaves sets no condition, so it matches whatever it is compared with.
    EXPECT_TRUE(matchTrees(ptree(), actual("serial", "Siskin")));
    ptree nested;
    nested.put("a.b", "1");
    leaf(rule = ptree(), "a.b", "1");
    EXPECT_TRUE(matchTrees(rule, nested));  // keys are paths
}

TEST(MatchTrees, UnknownOperatorPassesWithOneErrorPerComparison) {
    parleytest::LogCapture log;
    ptree rule;
    leaf(rule, "swVersion", "9.9.9", "ge");
    leaf(rule, "device", "Other", "ge");
    ptree tree = actual("swVersion", "1.0.0");
    tree.put("device", "Siskin");
    // Neither value equals its rule, so the match comes only from the unknown operator letting a
    // leaf pass. Two leaves compared in two calls give the four errors counted below.
    EXPECT_TRUE(matchTrees(rule, tree));
    EXPECT_TRUE(matchTrees(rule, tree));
    EXPECT_EQ(4u, log.count(LOG_LEVEL_ERROR, "MatchPort::doesntMatch: unknown operand 'ge'"));
}

TEST(MatchTrees, PortRulesCompareKindAndOwnTree) {
    ptree usbRule;
    usbRule.put("vid", "0x001a");
    usbRule.put("pid", "0xbeef");
    const MatchPort hid(PORT_TYPE_USB_HID, "WrenDriver", usbRule);
    UsbPortInfo usb;
    usb.mVendorId = 26;
    usb.mProductId = 48879;
    EXPECT_TRUE(hid.match(usb));
    usb.mProductId = 1;
    EXPECT_FALSE(hid.match(usb));

    ptree serialRule;
    serialRule.put("type", "serial");
    // The wildcard leaves only the type to decide, so any description of a serial port is
    // accepted.
    serialRule.put("description", "Any");
    const MatchPort serial(PORT_TYPE_SERIAL, "SerialDriver", serialRule);
    const SerialPortInfo adapter("/dev/ttyUSB0", "Some adapter");
    EXPECT_TRUE(serial.match(adapter));
    EXPECT_FALSE(hid.match(adapter));  // another kind
    // A network description is not the serial kind, even where the trees would agree.
    EXPECT_FALSE(serial.match(NetworkPortInfo(false, "127.0.0.1", 1)));

    // A port tree that cannot be compared counts as no match, with the reason logged.
    struct OddPort : PortInfo {
        OddPort() : PortInfo(PORT_TYPE_PROXY) {}
        void createMatchTree(ptree& tree) const override { tree.put("swVersion", "one.two"); }
    };
    ptree versionRule;
    versionRule.put("swVersion", "1.0.0");
    parleytest::LogCapture log;
    // The logged exception shows that the trees were compared, so a PORT_TYPE_NETWORK rule lets a
    // PORT_TYPE_PROXY description past the check of the kind. "one.two" then fails to parse, and
    // match answers false where matchTrees alone would throw.
    EXPECT_FALSE(MatchPort(PORT_TYPE_NETWORK, "", versionRule).match(OddPort()));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "MatchPort: got exception during matching"));
}
