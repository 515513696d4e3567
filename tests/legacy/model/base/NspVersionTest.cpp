/*
 * Pins down how a version of three numbers is read from dotted text, stored in four bytes, ordered
 * and compared by operator word. The text cases come in two tables of one shape: one for texts
 * that parse, one for texts that throw and for the fields they leave behind. The remaining tests
 * build versions directly from numbers and so don't depend on the parser.
 */
#include "legacy/model/base/NspVersion.h"

#include <gtest/gtest.h>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

namespace {

struct ParseCase {
    const char* text;
    int major, minor, patch;
};

TEST(NspVersionTest, ParsesTheThreeNumbers) {
    // Empty pieces between dots are skipped and pieces after the third are not looked at, so
    // 1.6.10.x parses. Major and minor keep only the low byte, 300 - 256 = 44 and -1 as 255, while
    // patch holds 16 bits, so -1 becomes 65535.
    const ParseCase cases[] = {
        {"1.6.10", 1, 6, 10},    {"1..6.10", 1, 6, 10},    {".1.6.10", 1, 6, 10},
        {"1.6.10.", 1, 6, 10},   {".1.6.10.", 1, 6, 10},   {"1.6.10.7", 1, 6, 10},
        {"1.6.10.x", 1, 6, 10},  {"+1.2.3", 1, 2, 3},      {"-1.0.0", 255, 0, 0},
        {"300.0.0", 44, 0, 0},   {"256.1.1", 0, 1, 1},     {"1.2.65535", 1, 2, 65535},
        {"0.0.-1", 0, 0, 65535}, {"01.002.0003", 1, 2, 3},
    };
    for (const ParseCase& c : cases) {
        NspVersion v;
        ASSERT_NO_THROW(v.fromString(c.text)) << c.text;
        EXPECT_EQ(c.major, v.major) << c.text;
        EXPECT_EQ(c.minor, v.minor) << c.text;
        EXPECT_EQ(c.patch, v.patch) << c.text;
    }
}

// A failing piece throws; the pieces before it are already stored.
TEST(NspVersionTest, MalformedTextThrowsAndKeepsTheFieldsStoredBeforeIt) {
    // Expected zeros are fields that were not stored in a default-built version. A piece must fit
    // 16 bits before it is cut down: 70000 and -70000 throw, although 300 is accepted as a major
    // number. Too few pieces throw as well, after 1 and 6 are stored.
    const ParseCase cases[] = {
        {"1.6", 1, 6, 0},        {"", 0, 0, 0},        {"1.2.70000", 1, 2, 0}, {"1.2.3a", 1, 2, 0},
        {" 1.2.3", 0, 0, 0},     {"1.x.3", 1, 0, 0},   {"1.+.3", 1, 0, 0},     {"1.2.3 ", 1, 2, 0},
        {"1,2.3.4", 0, 0, 0},    {"0x1.2.3", 0, 0, 0}, {"1.2.1e3", 1, 2, 0},   {"...", 0, 0, 0},
        {"9.-70000.1", 9, 0, 0},
    };
    for (const ParseCase& c : cases) {
        NspVersion v;
        EXPECT_THROW(v.fromString(c.text), boost::bad_lexical_cast) << c.text;
        EXPECT_EQ(c.major, v.major) << c.text;
        EXPECT_EQ(c.minor, v.minor) << c.text;
        EXPECT_EQ(c.patch, v.patch) << c.text;
    }
    // Over an earlier value the failing field and those after it keep the old numbers.
    NspVersion v(7, 7, 7);
    EXPECT_THROW(v.fromString("3.oops.1"), boost::bad_lexical_cast);
    EXPECT_EQ(NspVersion(3, 7, 7), v);
}

TEST(NspVersionTest, WireFormIsMajorMinorAndLittleEndianPatch) {
    // The two bytes of 0x1234 differ, so a swapped order would show; in the text form it is 4660.
    const NspVersion v(2, 72, 0x1234);
    std::uint8_t bytes[NspVersion::kWireSize] = {};
    v.toBytes(bytes);
    EXPECT_EQ(2, bytes[0]);
    EXPECT_EQ(72, bytes[1]);
    EXPECT_EQ(0x34, bytes[2]);
    EXPECT_EQ(0x12, bytes[3]);
    EXPECT_EQ(v, NspVersion::fromBytes(bytes));
    EXPECT_EQ("2.72.4660", v.toString());
}

TEST(NspVersionTest, OrdersByMajorThenMinorThenPatch) {
    EXPECT_GT(NspVersion(1, 10, 0), NspVersion(1, 9, 255));
    EXPECT_GT(NspVersion(2, 0, 0), NspVersion(1, 255, 65535));
    EXPECT_LT(NspVersion(1, 6, 9), NspVersion(1, 6, 10));
    EXPECT_GT(NspVersion(1, 6, 256), NspVersion(1, 6, 255));  // patch is not cut to a byte
    EXPECT_EQ(NspVersion(1, 6, 10), NspVersion(1, 6, 10));
    EXPECT_NE(NspVersion(1, 6, 10), NspVersion(1, 7, 10));
}

TEST(NspVersionTest, OperatorWords) {
    struct Case {
        NspVersion value;
        const char* op;
        NspVersion bound;
        bool holds;
    };
    const NspVersion v(1, 6, 10), lower(1, 6, 9), higher(1, 7, 0);
    const Case cases[] = {
        {v, "eq", v, true},       {v, "eq", lower, false}, {v, "ne", lower, true},
        {v, "ne", v, false},      {v, "lt", higher, true}, {v, "lt", v, false},
        {v, "gt", lower, true},   {v, "gt", v, false},     {v, "lte", v, true},
        {v, "lte", lower, false}, {v, "gte", v, true},     {v, "gte", higher, false},
    };
    for (const Case& c : cases) {
        const std::optional<bool> result = c.value.satisfies(c.op, c.bound);
        // An unknown word gives an empty optional, so the test stops here before the result is
        // dereferenced.
        ASSERT_TRUE(result.has_value()) << c.op;
        EXPECT_EQ(c.holds, *result)
            << c.value.toString() << " " << c.op << " " << c.bound.toString();
    }
    EXPECT_FALSE(v.satisfies("ge", v).has_value());
}

}  // namespace
