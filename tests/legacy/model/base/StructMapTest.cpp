/*
 * Checks the conversion between packed bytes and a property tree or JSON value, driven by tables
 * of rows that give a path, offset, type, size and unit. The bulk is one table of cases run in
 * four directions; a case holds the starting bytes, the input or expected output and the log line
 * it must cause, and the loop adds the closing row. The tree and JSON directions differ in how
 * they treat missing keys, duplicates, Bool fields and failures, so many cases come in pairs. Tree
 * conversions that throw are tested apart from the table.
 */
#include "legacy/model/base/StructMap.h"

#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "legacy/model/base/ModelTestSupport.h"
#include "core/common/VellumException.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

namespace {

using namespace Parley::Serialization;
using boost::property_tree::ptree;
using Bytes = std::vector<uint8_t>;
using modeltest::LogCapture;

// The tree as "path=text" lines, depth first in child order.
void flatten(const ptree& node, const std::string& path, std::string& out) {
    // A node with text and children gives its own line as well as theirs, as in A=1;A.B=2;. An
    // inner node without text gives none, and a leaf with empty text still shows as its path and
    // an equals sign. The root has no path and gets no line.
    if (!path.empty() && (!node.data().empty() || node.empty()))
        out += path + "=" + node.data() + ";";
    // The empty path at the root keeps the first level from starting with a dot.
    for (const auto& child : node)
        flatten(child.second, path.empty() ? child.first : path + "." + child.first, out);
}

std::string flatten(const ptree& tree) {
    std::string out;
    flatten(tree, "", out);
    return out;
}

ptree treeOf(const std::vector<std::pair<const char*, const char*>>& values) {
    ptree tree;
    // put splits the path at its dots, creates missing parents and replaces a text already there,
    // so of two equal paths the later one wins.
    for (const auto& [path, text] : values) tree.put(path, text);
    return tree;
}

sjson::Value jsonOf(const std::string& text) {
    sjson::Value value;
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return
    // one. Unreadable text is reported and the case goes on with whatever the value holds.
    EXPECT_TRUE(sjson::read(text, value)) << text;
    return value;
}

// The direction decides which fields of a Case count: the two To directions compare with expected,
// the two From directions with after.
enum class Direction { ToTree, ToJson, FromTree, FromJson };

struct Case {
    const char* what;
    std::vector<StructMap> rows;  // the closing all-zero row is added
    // The whole structure before the conversion, numbers with the low byte first: {0xD2, 0x04} is
    // 0x04D2, or 1234. A byte that no row covers acts as a guard, like the 17th byte behind a text
    // of 16.
    Bytes before;
    Direction direction;
    std::string input;  // FromJson: JSON text; FromTree: built by `tree`
    std::vector<std::pair<const char*, const char*>> tree;
    // In the written JSON the empty key of X..Z comes before Y although its row is the second, so
    // row order is no guide when adding a case.
    std::string expected;          // ToTree: flattened tree; ToJson: compact JSON text
    // Not looked at in the To directions, where the bytes must simply stay as they were.
    Bytes after;                   // From*: the structure afterwards
    // Null means that the conversion must log no ERROR.
    const char* logged = nullptr;  // an ERROR line the conversion must write
};

// Exactly as long as the text field under test. The cases copy 16 characters and leave out the
// literal's NUL, so the field has no terminator and the conversion must stop at the row's size.
const char* kSixteen = "ABCDEFGHIJKLMNOP";

// Outside the structure lengths are in metres and masses in kilograms, so a Centimeter field of
// 1234 appears as 12.34. On the way in, integer fields round halves away from zero: 12.345 m is
// 1234.5 cm and becomes 1235, and -2.5 becomes -3, byte 0xFD. Huge values are clamped to the
// intermediate integer before the cut to the field: -1e12 for an Int16 is first -2147483648, whose
// low 16 bits are 0. Float fields skip the rounding, so 0.0015 kg is stored as 1.5 g.
std::vector<Case> cases() {
    using U = Unit::UnitType;
    // Tree and JSON treat doubtful input differently. A numeric key that is missing from the tree,
    // or whose text is no number, counts as 0, and for a Celsius field that is 0 K, stored as
    // -273. In JSON a missing key or a value of another type leaves a number alone, but a value of
    // another type clears a text field. The tree directions skip Bool rows, while JSON writes a
    // non-zero byte as true and reads only a real true or false. On a duplicate path the tree
    // keeps the later row, JSON the earlier.
    return {
        {"empty table to tree", {}, {1, 2}, Direction::ToTree, "", {}, "", {}},
        {"empty table to JSON", {}, {1, 2}, Direction::ToJson, "", {}, "{}", {}},
        {"empty table from tree", {}, {1, 2}, Direction::FromTree, "", {{"A", "5"}}, "", {1, 2}},
        {"empty table from JSON", {}, {1, 2}, Direction::FromJson, R"({"A":5})", {}, "", {1, 2}},
        // 1234 cm are 12.34 m.
        {"cm to tree",
         {{"D", 0, UInt16, 2, U::Centimeter}},
         {0xD2, 0x04},
         Direction::ToTree,
         "",
         {},
         "D=12.34;",
         {}},
        {"cm to JSON",
         {{"D", 0, UInt16, 2, U::Centimeter}},
         {0xD2, 0x04},
         Direction::ToJson,
         "",
         {},
         R"({"D":12.34})",
         {}},
        {"12.34 m from tree",
         {{"D", 0, UInt16, 2, U::Centimeter}},
         {0, 0},
         Direction::FromTree,
         "",
         {{"D", "12.34"}},
         "",
         {0xD2, 0x04}},
        {"12.345 m from tree",
         {{"D", 0, UInt16, 2, U::Centimeter}},
         {0, 0},
         Direction::FromTree,
         "",
         {{"D", "12.345"}},
         "",
         {0xD3, 0x04}},
        {"12.34 m from JSON",
         {{"D", 0, UInt16, 2, U::Centimeter}},
         {0, 0},
         Direction::FromJson,
         R"({"D":12.34})",
         {},
         "",
         {0xD2, 0x04}},
        {"12.345 m from JSON",
         {{"D", 0, UInt16, 2, U::Centimeter}},
         {0, 0},
         Direction::FromJson,
         R"({"D":12.345})",
         {},
         "",
         {0xD3, 0x04}},
        {"-2.5 rounds away from zero",
         {{"I", 0, Int8, 1, U::None}},
         {0},
         Direction::FromTree,
         "",
         {{"I", "-2.5"}},
         "",
         {0xFD}},
        {"2.4999 rounds down",
         {{"I", 0, Int8, 1, U::None}},
         {0},
         Direction::FromTree,
         "",
         {{"I", "2.4999"}},
         "",
         {2}},
        {"300 wraps in a byte",
         {{"B", 0, UInt8, 1, U::None}},
         {7},
         Direction::FromJson,
         R"({"B":300})",
         {},
         "",
         {44}},
        {"-1 wraps in a byte",
         {{"B", 0, UInt8, 1, U::None}},
         {7},
         Direction::FromJson,
         R"({"B":-1})",
         {},
         "",
         {255}},
        {"JSON digits text leaves a number",
         {{"B", 0, UInt8, 1, U::None}},
         {7},
         Direction::FromJson,
         R"({"B":"12"})",
         {},
         "",
         {7}},
        {"JSON null, bool, object leave numbers",
         {{"B", 0, UInt8, 1, U::None}, {"C", 1, UInt8, 1, U::None}, {"D", 2, UInt8, 1, U::None}},
         {7, 8, 9},
         Direction::FromJson,
         R"({"B":null,"C":true,"D":{}})",
         {},
         "",
         {7, 8, 9}},
        {"tree text that is no number is 0",
         {{"B", 0, UInt8, 1, U::None}},
         {7},
         Direction::FromTree,
         "",
         {{"B", "abc"}},
         "",
         {0}},
        {"Bool absent from the tree",
         {{"F", 0, Bool, 1, U::None}, {"N", 1, UInt8, 1, U::None}},
         {1, 5},
         Direction::ToTree,
         "",
         {},
         "N=5;",
         {}},
        {"Bool untouched from the tree",
         {{"F", 0, Bool, 1, U::None}},
         {9},
         Direction::FromTree,
         "",
         {{"F", "0"}},
         "",
         {9}},
        {"Bool in JSON",
         {{"F", 0, Bool, 1, U::None}, {"G", 1, Bool, 1, U::None}},
         {2, 0},
         Direction::ToJson,
         "",
         {},
         R"({"F":true,"G":false})",
         {}},
        {"Bool from JSON",
         {{"F", 0, Bool, 1, U::None}, {"G", 1, Bool, 1, U::None}, {"H", 2, Bool, 1, U::None}},
         {0, 9, 9},
         Direction::FromJson,
         R"({"F":true,"G":false,"H":1})",
         {},
         "",
         {1, 0, 9}},
        {"16 full text bytes to tree",
         {{"S", 0, String, 16, U::None}},
         Bytes(kSixteen, kSixteen + 16),
         Direction::ToTree,
         "",
         {},
         "S=ABCDEFGHIJKLMNOP;",
         {}},
        {"16 full text bytes to JSON",
         {{"S", 0, String, 16, U::None}},
         Bytes(kSixteen, kSixteen + 16),
         Direction::ToJson,
         "",
         {},
         R"({"S":"ABCDEFGHIJKLMNOP"})",
         {}},
        {"text stops at NUL",
         {{"S", 0, String, 4, U::None}},
         {'a', 0, 'b', 'c'},
         Direction::ToJson,
         "",
         {},
         R"({"S":"a"})",
         {}},
        {"20 characters fill 16 bytes",
         {{"S", 0, String, 16, U::None}},
         Bytes(17, 'x'),
         Direction::FromTree,
         "",
         {{"S", "abcdefghijklmnopqrst"}},
         "",
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'x'}},
        {"2 characters and 14 NULs",
         {{"S", 0, String, 16, U::None}},
         Bytes(17, 'x'),
         Direction::FromJson,
         R"({"S":"ab"})",
         {},
         "",
         {'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'}},
        {"JSON text of another type clears",
         {{"S", 0, String, 2, U::None}},
         {'x', 'y'},
         Direction::FromJson,
         R"({"S":5})",
         {},
         "",
         {0, 0}},
        {"missing numeric key writes 0",
         {{"N", 0, UInt16, 2, U::None}, {"C", 2, Int16, 2, U::Celsius}},
         {9, 9, 9, 9},
         Direction::FromTree,
         "",
         {},
         "",
         {0, 0, 0xEF, 0xFE}},  // -273
        {"missing JSON key leaves the field",
         {{"N", 0, UInt16, 2, U::None}, {"X.N", 2, UInt8, 1, U::None}},
         {9, 9, 9},
         Direction::FromJson,
         R"({"X":{}})",
         {},
         "",
         {9, 9, 9}},
        {"duplicate path: tree keeps the later row",
         {{"P", 0, UInt8, 1, U::None}, {"P", 1, UInt8, 1, U::None}},
         {1, 2},
         Direction::ToTree,
         "",
         {},
         "P=2;",
         {}},
        {"duplicate path: JSON keeps the earlier row",
         {{"P", 0, UInt8, 1, U::None}, {"P", 1, UInt8, 1, U::None}},
         {1, 2},
         Direction::ToJson,
         "",
         {},
         R"({"P":1})",
         {}},
        {"duplicate path: each row reads the key",
         {{"P", 0, UInt8, 1, U::None}, {"P", 1, UInt8, 1, U::None}},
         {0, 0},
         Direction::FromJson,
         R"({"P":3})",
         {},
         "",
         {3, 3}},
        {"A then A.B in the tree",
         {{"A", 0, UInt8, 1, U::None}, {"A.B", 1, UInt8, 1, U::None}},
         {1, 2},
         Direction::ToTree,
         "",
         {},
         "A=1;A.B=2;",
         {}},
        {"A then A.B in JSON",
         {{"A", 0, UInt8, 1, U::None}, {"A.B", 1, UInt8, 1, U::None}},
         {1, 2},
         Direction::ToJson,
         "",
         {},
         R"({"A":1})",
         {},
         "Setting value failed for node with name A.B."},
        {"nested paths and empty parts",
         {{"X.Y", 0, Int8, 1, U::None}, {"X..Z", 1, Int8, 1, U::None}},
         {0xFF, 3},
         Direction::ToJson,
         "",
         {},
         R"({"X":{"":{"Z":3},"Y":-1}})",
         {}},
        {"integers with a unit are reals",
         {{"T", 0, UInt16, 2, U::Second}, {"U", 2, UInt32, 4, U::None}},
         {5, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         Direction::ToJson,
         "",
         {},
         R"({"T":5,"U":4294967295})",
         {}},
        {"float field",
         {{"F", 0, Float, 4, U::Kilogram}},
         {0, 0, 0xC0, 0x3F},
         Direction::ToJson,
         "",
         {},
         R"({"F":1.5})",
         {}},
        {"float from tree is not rounded",
         {{"F", 0, Float, 4, U::Gram}},
         {0, 0, 0, 0},
         Direction::FromTree,
         "",
         {{"F", "0.0015"}},
         "",
         {0, 0, 0xC0, 0x3F}},
        {"JSON array is refused",
         {{"B", 0, UInt8, 1, U::None}},
         {7},
         Direction::FromJson,
         R"([{"B":1}])",
         {},
         "",
         {7},
         "Unhandled exception while parsing json."},
        // Values beyond the intermediate integer are clamped, then wrap inside the field.
        {"huge Int32 clamps",
         {{"I", 0, Int32, 4, U::None}, {"J", 4, Int16, 2, U::None}},
         Bytes(6, 9),
         Direction::FromTree,
         "",
         {{"I", "1e12"}, {"J", "-1e12"}},
         "",
         {0xFF, 0xFF, 0xFF, 0x7F, 0, 0}},
        {"huge UInt32 clamps to 64 bits",
         {{"U", 0, UInt32, 4, U::None}, {"V", 4, UInt32, 4, U::None}},
         Bytes(8, 9),
         Direction::FromJson,
         R"({"U":1e30,"V":-1e30})",
         {},
         "",
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"a value with no way back leaves JSON fields",
         {{"T", 0, Int16, 2, U::DeciCelsius}},
         {9, 9},
         Direction::FromJson,
         R"({"T":300})",
         {},
         "",
         {9, 9}},
        {"not finite after conversion leaves JSON fields",
         {{"G", 0, Int32, 4, U::Gram}},
         {9, 9, 9, 9},
         Direction::FromJson,
         R"({"G":1e308})",
         {},
         "",
         {9, 9, 9, 9}},
    };
}

TEST(StructMapTest, TableOfCases) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Made anew for each case and before the conversion, so the counts at the end of the loop
        // cover this case alone.
        LogCapture log;
        std::vector<StructMap> rows = c.rows;
        // The converters get only a pointer to the rows and no count, so this all-zero row is what
        // ends the table. For an empty table it is also what gives data() something to point to.
        rows.push_back(StructMap{});
        Bytes bytes = c.before;
        // Taken before the call to show that the To directions only read the structure.
        const Bytes original = bytes;
        switch (c.direction) {
            case Direction::ToTree:
                EXPECT_EQ(c.expected, flatten(StructToTree(rows.data(), bytes.data())));
                EXPECT_EQ(original, bytes);
                break;
            case Direction::ToJson:
                EXPECT_EQ(c.expected, sjson::write(StructToJson(rows.data(), bytes.data())));
                EXPECT_EQ(original, bytes);
                break;
            case Direction::FromTree:
                // A tree conversion that fails throws instead of returning false; those cases are
                // in the next test.
                EXPECT_TRUE(TreeToStruct(rows.data(), bytes.data(), treeOf(c.tree)));
                EXPECT_EQ(c.after, bytes);
                break;
            case Direction::FromJson:
                // The result is true even where a field is left alone or a whole array is refused,
                // so it doesn't tell whether every row was stored. The bytes and the log do.
                EXPECT_TRUE(JsonToStruct(rows.data(), bytes.data(), jsonOf(c.input)));
                EXPECT_EQ(c.after, bytes);
                break;
        }
        // The expected text must appear exactly once, so a conversion that reported the same
        // failure twice would fail here too.
        if (c.logged)
            EXPECT_EQ(1u, LogCapture::count(LOG_LEVEL_ERROR, c.logged));
        else
            EXPECT_EQ(0u, LogCapture::count(LOG_LEVEL_ERROR, ""));
    }
}

// The tree direction lets its failures leave as exceptions, with earlier rows already written.
TEST(StructMapTest, TreeToStructThrows) {
    // The tree given below has no S. Unlike a missing number, which counts as 0, a missing text
    // makes the conversion throw.
    const StructMap text[] = {{"N", 0, UInt8, 1, Unit::None}, {"S", 1, String, 3, Unit::None}, {}};
    Bytes bytes = {9, 'x', 'y', 'z'};
    EXPECT_THROW(TreeToStruct(text, bytes.data(), treeOf({{"N", "4"}})),
                 boost::property_tree::ptree_bad_path);
    // N was stored as 4 before the failure, and the three bytes of S are already zero when the
    // exception leaves.
    EXPECT_EQ((Bytes{4, 0, 0, 0}), bytes);

    // From JSON the same row and value leave the field alone; from a tree the conversion error
    // reaches the caller.
    const StructMap noWayBack[] = {{"T", 0, Int16, 2, Unit::DeciCelsius}, {}};
    EXPECT_THROW(TreeToStruct(noWayBack, bytes.data(), treeOf({{"T", "300"}})), VellumException);

    // The field is in grams, so 1e308 kg would be 1e311, beyond the range of a double, and becomes
    // infinite.
    const StructMap infinite[] = {
        {"N", 0, UInt8, 1, Unit::None}, {"G", 1, Int32, 4, Unit::Gram}, {}};
    bytes = {9, 9, 9, 9, 9};
    EXPECT_THROW(TreeToStruct(infinite, bytes.data(), treeOf({{"N", "1"}, {"G", "1e308"}})),
                 std::exception);
    // N holds its new value and G its old bytes: a throw leaves the structure partly updated, with
    // nothing rolled back.
    EXPECT_EQ((Bytes{1, 9, 9, 9, 9}), bytes);
}

// The size is the largest offset plus size, whatever the row order: A ends at 8 + 2 = 10, B at 6
// and C at 8. Neither the last row's end, 8, nor the sum of the sizes, 12, would do. A table with
// just the closing row gives 0.
TEST(StructMapTest, StructSizeIsTheEndOfTheFurthestField) {
    const StructMap empty[] = {{}};
    EXPECT_EQ(0u, StructSize(empty));
    const StructMap rows[] = {{"A", 8, UInt16, 2, Unit::None},
                              {"B", 0, String, 6, Unit::None},
                              {"C", 4, UInt32, 4, Unit::None},
                              {}};
    EXPECT_EQ(10u, StructSize(rows));
}

}  // namespace
