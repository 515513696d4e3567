/*
 * Checks the passage between JSON text and property trees in both directions. Reading turns an
 * answer's text into a tree, splitting dotted keys into steps; writing walks an adapter tree,
 * takes the value at each target and gives it the JSON form of its type. Because a tree holds only
 * text, the tables pin down what each type keeps, wraps or leaves out. The remaining cases cover
 * the refusal of text that is no object or nests too deep, and the small helpers for paths, arrays
 * and buffers.
 */
#include "legacy/webservice/JSONAdapter.h"

#include "WebServiceTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace webservicetest;
using Tether::JSONAdapter;
using Lines = std::vector<std::string>;

// Integers keep their low 32 bits as a signed number: 4294967297 is 2^32 + 1 and reads as 1.
// Fractions pass through single precision, so 0.1 shows nine digits and 1e300 becomes infinite.
// Array elements are named after their key once more, as in k.k. The flag keeps a null member as
// the text "null", but nulls within an array are dropped either way.
TEST(JSONAdapter, AnswerTextBecomesATreeInKeyOrder) {
    const struct {
        const char* json;
        bool keepNulls;
        Lines tree;
    } cases[] = {
        {R"({"b": 1, "a": {"x": "y"}})", false, {"a.x=y", "b=1"}},
        {R"({"big": 4294967297, "neg": -4294967297, "top": 18446744073709551615})",
         false,
         {"big=1", "neg=-1", "top=-1"}},
        {R"({"r": 0.1, "e": 1e300, "w": 2.5})", false, {"e=inf", "r=0.100000001", "w=2.5"}},
        {R"({"v": null, "t": true, "f": false})", false, {"f=0", "t=1"}},
        {R"({"v": null})", true, {"v=null"}},
        {R"({"k": [1, null, 2]})", false, {"k.k=1", "k.k=2"}},
        {R"({"k": [1, null, 2]})", true, {"k.k=1", "k.k=2"}},
        {R"({"a.b": true})", false, {"a.b=1"}},
        {R"({"k": [{"x": 1}, [true, "s"], 0.5]})",
         false,
         {"k.k.x=1", "k.k.k=1", "k.k.k=s", "k.k=0.5"}},
        {R"({"e": {}, "s": ""})", false, {"e=", "s="}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leaves(JSONAdapter::deserializeToPtree(c.json, c.keepNulls)), c.tree) << c.json;
}

// Unreadable text, an object cut short and text after the closing brace give the same kind of
// error as a readable value of another type, so a caller has one case to handle.
TEST(JSONAdapter, TextThatIsNoObjectThrowsTheTypeError) {
    for (const char* text : {"[1, 2]", "not json", "", "\"s\"", "{\"a\": 1", "{\"a\": 1} x"}) {
        try {
            JSONAdapter::deserializeToPtree(text, false);
            // This failure does not end the test, so the remaining texts are still tried.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("object"), std::string::npos) << text;
        }
    }
    EXPECT_THROW(JSONAdapter::deserialize("[]"), std::runtime_error);
}

// Empty steps of a key name children called "": the tree's own paths refuse a key that is empty
// or ends in '.'.
TEST(JSONAdapter, EmptyKeyStepsNameChildren) {
    // "a." has the steps "a" and "", and "." has two empty steps, so c lies two unnamed levels
    // below b.
    const ptree tree =
        JSONAdapter::deserializeToPtree(R"({"": "y", "a.": "x", "b": {".": {"c": 1}}})", false);
    // The size check must be fatal: find answers the end position for a missing child, and
    // following that is undefined.
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree.find("")->second.data(), "y");
    EXPECT_EQ(tree.get_child("a").find("")->second.data(), "x");
    EXPECT_EQ(tree.get_child("b").find("")->second.find("")->second.get<int>("c"), 1);
}

// A dotted key of many thousand steps nests the tree beyond the parser's depth limit; copying
// or destroying such a tree overflowed the stack.
TEST(JSONAdapter, AnswersNestingTooDeepAreRefused) {
    // dottedKey(3) gives "a.a.a"; the number of steps is the depth the key makes in the tree.
    auto dottedKey = [](size_t steps) {
        std::string key = "a";
        for (size_t i = 1; i < steps; ++i) key += ".a";
        return key;
    };
    // 200 steps is the deepest tree accepted, and 201 the first one refused.
    EXPECT_EQ(JSONAdapter::deserializeToPtree("{\"" + dottedKey(200) + "\": 1}", false)
                  .get<int>(dottedKey(200)),
              1);
    // The depth counts across nested objects, 150 + 51 = 201, and an array element adds one step
    // to its key's 200. Nulls are kept here so that the null at the deepest place would need a
    // node.
    for (const std::string& text :
         {"{\"" + dottedKey(201) + "\": 1}", "{\"" + dottedKey(100000) + "\": 1}",
          "{\"" + dottedKey(150) + "\": {\"" + dottedKey(51) + "\": null}}",
          "{\"" + dottedKey(200) + "\": [1]}"})
        EXPECT_THROW(JSONAdapter::deserializeToPtree(text, true), std::runtime_error);
    // An empty array adds no element below its key, so the depth stays at 200.
    EXPECT_NO_THROW(JSONAdapter::deserializeToPtree("{\"" + dottedKey(200) + "\": []}", true));
}

// Unlike the reading of objects, this does not throw: an object or broken text gives an empty
// tree, which a caller cannot tell from an array without elements. The null is dropped as in other
// arrays.
TEST(JSONAdapter, ArrayTextBecomesANodeAndOtherTextAnEmptyTree) {
    EXPECT_EQ(leaves(JSONAdapter::deserializeArrayToPtree(R"([1, null, {"a": "b"}])", "n")),
              (Lines{"n=1", "n.a=b"}));
    EXPECT_TRUE(JSONAdapter::deserializeArrayToPtree(R"({"a": 1})", "n").empty());
    EXPECT_TRUE(JSONAdapter::deserializeArrayToPtree("[1,", "n").empty());
}

// Tree to JSON by an adapter tree: the value at each node's target read by its type.
std::string toJson(const std::string& type, const std::string& data, bool keepNulls = false) {
    // The target names both the place the value is read from and its place in the JSON, so "v"
    // appears on both sides. No object is passed in, and the result starts out empty.
    ptree source;
    source.put("v", data);
    const ptree nodes = element("<tree><node target=\"v\" type=\"" + type + "\"/></tree>");
    return JSONAdapter::serialize(JSONAdapter::convert(source, nodes, nullptr, keepNulls));
}

// Values are rounded half away from zero, then cut to the type's width: 300 - 256 = 44 for uint8,
// 200 - 256 = -56 for int8, and -2.5 becomes -3 and then 65536 - 3 = 65533 for uint16. The
// exception is uint32, which keeps 4294967296 whole, whereas int32 wraps 2147483648 to its lowest
// value. A value that its type cannot read is left out.
TEST(JSONAdapter, TreeValuesBecomeJsonByType) {
    const struct {
        const char* type;
        const char* data;
        const char* json;
    } cases[] = {
        {"uint8", "300", R"({"v":44})"},
        {"uint8", "255", R"({"v":255})"},
        {"uint8", "-1", R"({"v":255})"},
        {"bool", "true", "{}"},
        {"bool", "2", R"({"v":true})"},
        {"bool", "0", R"({"v":false})"},
        {"uint16", "2.5", R"({"v":3})"},
        {"uint16", "-2.5", R"({"v":65533})"},
        {"uint32", "4294967296", R"({"v":4294967296})"},
        {"uint32", "1.5", R"({"v":2})"},
        {"int8", "200", R"({"v":-56})"},
        {"int16", "-2.5", R"({"v":-3})"},
        {"int32", "2147483648", R"({"v":-2147483648})"},
        // Far beyond every integer range: the low bits of the rounded value, no undefined cast.
        {"int32", "1e300", R"({"v":0})"},
        {"float", "0.1", R"({"v":0.10000000149011612})"},
        {"double", "0.1", R"({"v":0.10000000000000001})"},
        {"string", "a\"b", R"({"v":"a\"b"})"},
        {"array", "[1,[2]]", R"({"v":[1,[2]]})"},
        {"array", "[1,", "{}"},
        // A plain value is a node without elements of its name.
        {"array", "plain", R"({"v":[]})"},
        // Text beyond the double range reads as no number.
        {"uint8", "1e999", "{}"},
        {"double", "nan", "{}"},
        {"date", "1", "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toJson(c.type, c.data), c.json) << c.type << " " << c.data;
    // With nulls kept, the unreadable value appears as null instead of being left out.
    EXPECT_EQ(toJson("bool", "true", true), R"({"v":null})");
}

TEST(JSONAdapter, TreeToJsonFillsNestedTargetsOfTheGivenObject) {
    ptree source;
    source.put("dev.id", "7");
    source.put("dev.name", "unit");
    const ptree nodes = element(R"(<tree>
        <node target="dev.id" type="uint16"/><node target="dev.name" type="string"/>
        <node target="dev.missing" type="string"/><ignored target="x" type="string"/></tree>)");
    // The given object is changed in place: id is replaced, name is added, and kept stays because
    // no node names it. The target missing from the source adds nothing.
    sjson::Object filled{{"dev", sjson::Object{{"id", "old"}, {"kept", 1}}}};
    const sjson::Object copy = JSONAdapter::convert(source, nodes, &filled, false);
    EXPECT_EQ(JSONAdapter::serialize(copy), R"({"dev":{"id":7,"kept":1,"name":"unit"}})");
    // The returned object equals the one passed in, so a caller may use either.
    EXPECT_EQ(copy, filled);

    // "dev" holds a number and cannot take members, so the conversion throws rather than replace
    // the value.
    sjson::Object blocked{{"dev", 5}};
    EXPECT_THROW(JSONAdapter::convert(source, nodes, &blocked, false), std::runtime_error);
    // A node needs both a target and a type; the lack of either is an error of the adapter tree,
    // not a reason to skip the node.
    EXPECT_THROW(
        JSONAdapter::convert(source, element("<t><node type=\"string\"/></t>"), nullptr, false),
        boost::property_tree::ptree_bad_path);
    EXPECT_THROW(JSONAdapter::convert(source, element("<t><node/></t>"), nullptr, false),
                 boost::property_tree::ptree_bad_path);
}

// Only children with the given name count, in their order, so "other" is passed over. A child with
// such children of its own becomes an inner array.
TEST(JSONAdapter, TreeArraysBecomeJsonArraysWithQuotesEscaped) {
    ptree list;
    list.add("n", "1");
    list.add("n", "say \"hi\"\\");
    ptree nested;
    nested.add("n", "2");
    list.add_child("n", nested);
    list.add("other", "x");
    EXPECT_EQ(JSONAdapter::convertArray(list, "n", "string"), R"(["1","say \"hi\"\\",["2"]])");
    ptree numbers;
    numbers.add("n", "1");
    numbers.add("n", "2.5");
    // Numeric elements are written without quotes but are not fitted to the type: 2.5 stays 2.5
    // even for uint8.
    EXPECT_EQ(JSONAdapter::convertArray(numbers, "n", "uint8"), "[1,2.5]");

    // An "array" node of the source tree reads back as the JSON array.
    ptree source;
    // The elements end up under list.n.n: the node at the target holds children that repeat its
    // own last step, the same shape that reading an array gives.
    source.add_child("list.n", numbers);
    const ptree nodes = element("<tree><node target=\"list.n\" type=\"array\"/></tree>");
    EXPECT_EQ(JSONAdapter::serialize(JSONAdapter::convert(source, nodes, nullptr, false)),
              R"({"list":{"n":[1,2.5]}})");
}

TEST(JSONAdapter, PathAndBufferHelpers) {
    sjson::Object object;
    // The missing objects a and b are made on the way, but the last step is left for the caller to
    // set.
    JSONAdapter::getOrCreateParent(object, "a.b.c")["c"] = 1;
    // A path of one step has no parent to make, so the object itself comes back.
    EXPECT_EQ(&JSONAdapter::getOrCreateParent(object, "top"), &object);
    EXPECT_EQ(JSONAdapter::serialize(object), R"({"a":{"b":{"c":1}}})");
    // c now holds the number 1 and cannot be the parent of d.
    EXPECT_THROW(JSONAdapter::getOrCreateParent(object, "a.b.c.d"), std::runtime_error);
    EXPECT_EQ(JSONAdapter::getNameFromPath("a.b.c"), "c");
    EXPECT_EQ(JSONAdapter::getNameFromPath("plain"), "plain");

    std::unique_ptr<uint8_t[]> buffer;
    // An empty array gives the length 0 and allocates nothing, so the buffer stays null.
    EXPECT_EQ(JSONAdapter::arrayToBuffer(sjson::Array{}, buffer), 0u);
    EXPECT_EQ(buffer, nullptr);
    // Each element keeps its low byte: 256 becomes 0 and -1 becomes 255. The length check is fatal
    // because the indexes below rely on it.
    ASSERT_EQ(JSONAdapter::arrayToBuffer(sjson::Array{1, 256, -1}, buffer), 3u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[2], 255);
    EXPECT_EQ(JSONAdapter::serialize(sjson::Array{"\xc3\xa4", 0.5}), "[\"\xc3\xa4\",0.5]");
}

}  // namespace
