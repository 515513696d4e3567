/*
 * Checks the metadata compiler from both sides. A small JSON description must compile to exactly
 * the bytes that expectedSmallBlob() lays out by hand through TestBlob, and the result must also
 * load and answer lookups in a MetadataMap. Tables of bad descriptions must be refused with a
 * DescriptionError whose text contains a given fragment. The remaining tests pass several
 * descriptions to compileDescriptions() and compare the outcome with that of one combined
 * description, so the order of strings, types and resources matters throughout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/MetadataTestBlob.h"
#include "lattice/middleware/metadata/gen/MetadataCompiler.h"

namespace lattice {
namespace {

using metadata::kNone;
using metagen::compileDescription;
using metagen::compileDescriptions;
using metagen::DescriptionError;

// Copies the words' memory as it stands, so the bytes come out in the host's byte order and the
// result is four times as long as the input.
std::vector<std::uint8_t> bytesOf(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// One of everything the description can say: a context, two tags, a named type, a compact and
// an item enumeration, an array, a structure with an optional property, a resource with a path
// parameter, an operation with parameters and responses, a notification.
const char* const kSmallDescription = R"({
  "contexts": [{"name": "main", "dpcs": 4, "requests": 5, "responses": 6, "priority": "HIGH",
                "stackSize": 512, "securityMask": "0x80000003"},
               {"name": "old", "thread": "none"}],
  "securityTags": ["A", "B"],
  "defaultSecurity": ["B"],
  "types": [
    {"name": "Mode", "kind": "enumeration", "base": "INT32", "items": ["off", "on"]},
    {"name": "Level", "id": 15, "kind": "enumeration", "base": "UINT8",
     "items": [{"name": "low", "value": -1}, {"name": "high", "value": 7}]},
    {"name": "ModeName", "kind": "named", "target": "Mode"},
    {"name": "Pair", "api": 1, "kind": "structure", "properties": [
      {"name": "on", "type": "BOOL"},
      {"name": "count", "type": "UINT32", "required": false}]},
    {"name": "Pairs", "api": 1, "kind": "array", "element": "Pair"}
  ],
  "resources": [
    {"name": "x", "context": "main", "children": [
      {"name": "{m}", "type": "ModeName",
       "GET": {"parameters": [{"name": "count", "type": "UINT32", "required": false}],
               "responses": [{"code": 200, "type": "Pairs"}, {"code": 404}]},
       "SUBSCRIBE": {"security": ["A", "B"],
                     "responses": [{"code": 200},
                                   {"notification": true, "type": "Level",
                                    "parameters": [{"name": "count", "type": "UINT32",
                                                    "required": false}]}]}}]}
  ]
})";

// The same blob laid out table by table from the format.
std::vector<std::uint8_t> expectedSmallBlob() {
    // The order of the addString() calls is part of the expected bytes, because an id is the
    // text's offset: "main" takes 5 bytes with its NUL, so "old" gets id 5 and "A" id 9. Moving a
    // call shifts the ids after it. A text used twice is added once and its id reused, as `on` is
    // for an item of Mode and a property of Pair.
    test::TestBlob blob;
    const std::uint16_t main = blob.addString("main");
    const std::uint16_t old = blob.addString("old");
    // The 32-bit security mask is stored as two halves, low one first: 0x80000003 becomes 0x0003,
    // 0x8000. Priority HIGH is expected as 3, shifted up by two bits.
    blob.contexts.push_back({main, 4, 5, 6, 3 << 2, 512, 0x0003, 0x8000});
    // A context with "thread": "none" needs no stack size or queue lengths; everything but its
    // name stays zero.
    blob.contexts.push_back({old, 0, 0, 0, 0, 0, 0, 0});
    // Braced initialisers are evaluated left to right, so "A" is stored before "B". A tag's
    // position here is its bit in the operations' masks: A is 0x1 and B is 0x2.
    blob.securityTags = {blob.addString("A"), blob.addString("B")};

    // Enumerations first (item list ids count on from the compact area's length).
    const std::uint16_t off = blob.addString("off");
    const std::uint16_t on = blob.addString("on");
    // Mode gives no explicit values, so its list holds only name ids and an item's value is its
    // position: "off" is 0, "on" is 1. kNone ends the list.
    blob.compactLists = {off, on, kNone};
    const std::uint16_t low = blob.addString("low");
    const std::uint16_t high = blob.addString("high");
    blob.items = {{low, 0, -1}, {high, 0, 7}, {kNone, 0, 0}};

    // API 0: the built-in scalars, then Mode (13), ModeName (14) and Level pinned at 15; API 1:
    // Pair, Pairs.
    blob.addBuiltinTypes();
    // Mode: base type 6 is INT32, and its item list starts at entry 0 of the compact area.
    blob.dataTypes.push_back({metadata::KIND_ENUMERATION, 0, 6, 0});
    blob.dataTypes.push_back({metadata::KIND_NAMED, 0, blob.addString("ModeName"), 13});
    // Level comes second in the description but last in this group, because its pinned id 15
    // leaves 13 and 14 to the types without one. Its list id is 3: the compact area's 3 entries
    // plus index 0 in the item table.
    blob.dataTypes.push_back({metadata::KIND_ENUMERATION, 0, 3, 3});
    // Pair: the BOOL at 0, then the optional UINT32 as a presence byte padded to 4 and the
    // value: 12 bytes aligned to 4, fixed-size (all inline and fixed). Property flags: required,
    // inline, fixed, alignment - 1, size.
    const std::uint16_t count = blob.addString("count");
    // The flags come to 0x47: the three low bits, alignment 1 stored as 0, and size 1 in the bits
    // from 6 up.
    blob.properties.push_back({on, 1, 0x0001 | 0x0002 | 0x0004 | (0 << 3) | (1 << 6)});
    // Without the required bit, the flags come to 0x11E. Size and alignment are those of the
    // UINT32 value alone; the presence byte counts only towards the structure's size.
    blob.properties.push_back({count, 7, 0x0002 | 0x0004 | (3 << 3) | (4 << 6)});
    blob.propertyLists = {0, 1, kNone};
    // The BOOL takes byte 0, the presence byte sits at 4 and the value at 8 to 11, which makes 12
    // bytes. The word is 4 + 24 + 768 = 0x31C, and the array below carries the same layout as its
    // element.
    const std::uint16_t pairLayout = 0x0004 | (3 << 3) | (12 << 6);
    blob.dataTypes.push_back({metadata::KIND_STRUCTURE, 0, 0, pairLayout});
    // A type id holds the API in its high byte and the index within that API in its low byte, so
    // 0x0100 is Pair, the first type of API 1.
    blob.dataTypes.push_back({metadata::KIND_ARRAY, 0, 0x0100, pairLayout});
    // Each API's entry is the row where its types start, and a last entry closes the table: API 0
    // has rows 0 to 15, API 1 has rows 16 and 17.
    blob.dataTypeGroups = {0, 16, 18};

    // Resources: the root, x, {m}.
    const std::uint16_t root = blob.addString("");
    const std::uint16_t x = blob.addString("x");
    const std::uint16_t m = blob.addString("{m}");
    const std::uint16_t modeName = 14;
    // The path parameter, then GET's "count", which the notification shares.
    blob.parameters.push_back({blob.addString("m"), 1, 0, modeName});
    blob.parameters.push_back({count, 0, 0, 7});
    // Only GET's "count" is listed. The path parameter is reached from its resource record, not
    // through a parameter list.
    blob.parameterLists = {1, kNone};
    // GET: 200 with Pairs, 404; SUBSCRIBE: 200, a Level notification with parameter list 0.
    blob.responses = {{200 << 1, 0x0101}, {404 << 1, kNone}, {200 << 1, kNone}, {(0 << 1) | 1, 15}};
    // A list's id is the index of its first entry: GET's responses start at 0 and SUBSCRIBE's at
    // 3, after the first kNone.
    blob.responseLists = {0, 1, kNone, 2, 3, kNone};
    // GET names no security of its own, so it gets the default ["B"], mask 0x2. SUBSCRIBE names A
    // and B, which gives 0x3.
    blob.operations.push_back({metadata::OPERATION_GET, 0xCA, 0, 0, 0, 0x2});
    blob.operations.push_back({metadata::OPERATION_SUBSCRIBE, 0xCA, kNone, 3, 0, 0x3});
    // A resource's operations sit in fixed slots: GET's index 0 in the first, SUBSCRIBE's index 1
    // in the fifth, and kNone where there is no operation.
    blob.operationLists.push_back({{0, kNone, kNone, kNone, 1, kNone}});
    // The root has no context, which is written as 15 in the context bits; a plain 0 there would
    // mean "main".
    blob.resources.push_back({root, 15 << 1, 0, kNone, kNone, 1, kNone, kNone});
    blob.resources.push_back({x, 0 << 1, 0, 0, kNone, 2, kNone, kNone});
    // "{m}" states no context and is expected to take over x's, index 0. Bit 5 marks a path
    // parameter, and its parent is row 1.
    blob.resources.push_back({m, (0 << 1) | (1 << 5), 0, 1, kNone, kNone, 0, 0});
    // All three resources belong to API 0: its rows start at 0, and 3 closes the table.
    blob.resourceGroups = {0, 3};
    return bytesOf(blob.build());
}

TEST(LtMetadataGeneratorTest, SmallDescriptionGivesTheExpectedBytes) {
    std::vector<std::uint8_t> expected = expectedSmallBlob();
    const std::vector<std::uint8_t> actual = compileDescription(kSmallDescription);
    EXPECT_EQ(actual, expected);

    // MetadataMap takes 32-bit words, so the bytes are copied into storage that is aligned for
    // them.
    std::vector<std::uint32_t> words(actual.size() / 4);
    std::memcpy(words.data(), actual.data(), actual.size());
    MetadataMap map(words.data(), actual.size());
    // isValid() reports a status rather than a bool, with 200 for a good blob. ASSERT stops the
    // test here, before the lookups below run on a map that failed to load.
    ASSERT_EQ(map.isValid(), 200u);
    EXPECT_EQ(map.getExecutionContextById(0)->getSecurityMask(), 0x80000003u);
    std::int32_t value = 0;
    // "HIGH" finds the item declared as "high", so the lookup ignores case. Level exercises the
    // table with explicit values and Mode, below, the compact one.
    EXPECT_TRUE(map.findEnumerationItemValueByName(15, "HIGH", value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(map.findEnumerationItemValueByName(13, "on", value));
    EXPECT_EQ(value, 1);
}

TEST(LtMetadataGeneratorTest, BadDescriptionsAreRefusedWithTheirProblemNamed) {
    // `message` is only a fragment of the expected text, so a case can pin the part that matters
    // without repeating the whole sentence.
    struct Case {
        const char* description;
        const char* message;
    };
    // Names are compared without regard to case, hence the a/A and x/X duplicates. Ids are API and
    // index together: 0x0105 asks for index 5 in API 1, which would leave earlier indexes unused.
    // Index 0 of API 0 is the root, so user resources there start at 1. A numeric "security" is a
    // mask: 2 sets bit 1, while a single defined tag owns only bit 0.
    const Case cases[] = {
        {R"({"types": [)", "line 1: not valid JSON"},
        {R"({"resourses": []})", "unknown key 'resourses'"},
        {R"({"types": [{"name": "T", "kind": "named", "target": "UINT9"}]})",
         "type 'T': unknown type 'UINT9'"},
        {R"({"resources": [{"name": "a", "GET": {"responses": [{"code": 200, "type": "Nope"}]}}]})",
         "resource /a GET: unknown type 'Nope'"},
        {R"({"types": [{"name": "T", "kind": "tuple"}]})", "type 'T': unknown kind 'tuple'"},
        {R"({"types": [{"name": "INT32", "kind": "named", "target": "UINT8"}]})",
         "type 'INT32': duplicate name"},
        {R"({"contexts": [{"name": "a", "stackSize": 1, "requests": 1, "responses": 1},
                          {"name": "A", "stackSize": 1, "requests": 1, "responses": 1}]})",
         "context 'A': duplicate name"},
        {R"({"resources": [{"name": "a"}, {"name": "A"}]})", "resource /A: duplicate name"},
        {R"({"types": [{"name": "E", "kind": "enumeration", "base": "UINT8", "items": ["x", "X"]}]})",
         "type 'E': duplicate item name 'X'"},
        {R"({"securityTags": ["a", "a"]})", "securityTags: duplicate name 'a'"},
        {R"({"contexts": [{"name": "a", "dpcs": 31, "stackSize": 1, "requests": 1, "responses": 1}]})",
         "context 'a': 'dpcs' is 31, outside 0..30"},
        {R"({"contexts": [{"name": "a", "stackSize": 70000, "requests": 1, "responses": 1}]})",
         "'stackSize' is 70000, outside 0..65535"},
        {R"({"contexts": [{"name": "a", "requests": 1, "responses": 1}]})", "needs a 'stackSize'"},
        {R"({"resources": [{"name": "a", "GET": {"responses": [{"code": 1000}]}}]})",
         "'code' is 1000, outside 100..999"},
        {R"({"resources": [{"name": "a", "id": "0x0105"}]})",
         "resource /a: id 0x0105 leaves a gap: API 1 holds 1 resources"},
        {R"({"resources": [{"name": "a", "id": 1}, {"name": "b", "id": 1}]})",
         "resource /b: id 0x0001 is taken by resource /a"},
        {R"({"types": [{"name": "T", "id": 5, "kind": "named", "target": "UINT8"}]})",
         "type 'T': id 0x0005 is taken by built-in type UINT16"},
        {R"({"resources": [{"name": "{i}", "type": "UINT8"}]})",
         "resource /{i}: a path parameter's type must be INT32"},
        {R"({"resources": [{"name": "a", "GET": {"security": ["Z"]}}]})",
         "resource /a GET: unknown security tag 'Z'"},
        {R"({"securityTags": ["a"], "resources": [{"name": "a", "GET": {"security": 2}}]})",
         "names a tag beyond the 1 defined"},
        {R"({"resources": [{"name": "a", "context": "nowhere"}]})",
         "resource /a: unknown context 'nowhere'"},
        {R"({"types": [{"name": "A", "kind": "named", "target": "B"},
                       {"name": "B", "kind": "named", "target": "A"}]})",
         "named types form a loop"},
        {R"({"types": [{"name": "S", "kind": "structure", "properties": [{"name": "s", "type": "S"}]}]})",
         "type 'S': the type contains itself"},
        {R"({"types": [{"name": "E", "kind": "enumeration", "base": "STRING", "items": ["a"]}]})",
         "must be an integer scalar"},
        {R"({"types": [{"name": "E", "kind": "enumeration", "base": "INT8",
             "items": [{"name": "a", "value": 2}, {"name": "b", "value": 1}]}]})",
         "item 'b': values must ascend"},
        {R"({"types": [{"name": "S", "kind": "structure", "properties": [
             {"name": "a", "type": "BYTE_STREAM_"}]}]})",
         "unknown type 'BYTE_STREAM_'"},
    };
    for (const Case& c : cases) {
        // Adds the description to any failure message, since all cases share the same assertion
        // lines.
        SCOPED_TRACE(c.description);
        try {
            compileDescription(c.description);
            // Reached only if nothing was thrown. ADD_FAILURE() does not end the loop, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const DescriptionError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
        }
    }
}

// A node's metadata is the middleware's own description followed by the node's: read as one,
// in order, so the first description's items keep their ids whatever follows.
TEST(LtMetadataGeneratorTest, DescriptionsCompiledTogetherReadAsOne) {
    const std::string whole = kSmallDescription;
    // Splits the text at its top-level "resources" key. The last comma before it is dropped and a
    // brace closes the first half; the second half gets a new opening brace and keeps the original
    // closing one.
    const auto resourcesAt = whole.find("\"resources\"");
    const std::string first = whole.substr(0, whole.rfind(',', resourcesAt)) + "}";
    const std::string second = "{" + whole.substr(resourcesAt);
    // The second half uses the contexts, tags and types of the first, and its GET still gets the
    // first half's default security, so names and defaults must carry across descriptions.
    EXPECT_EQ(compileDescriptions({first, second}), expectedSmallBlob());
    EXPECT_EQ(compileDescriptions({whole}), expectedSmallBlob());

    // In the third case the context also lacks a 'stackSize', yet the expected message is the JSON
    // error of description 2: parsing problems in any description are reported before the contents
    // are checked.
    const struct {
        std::vector<std::string> descriptions;
        const char* message;
    } refused[] = {
        {{R"({"securityTags": ["A"], "defaultSecurity": ["A"]})", R"({"defaultSecurity": ["A"]})"},
         "given by more than one description"},
        {{R"({"types": [{"name": "T", "kind": "named", "target": "UINT8"}]})",
          R"({"types": [{"name": "T", "kind": "named", "target": "INT8"}]})"},
         "'T'"},
        {{R"({"contexts": [{"name": "c"}]})", R"({"resources": [})"}, "description 2, line 1"},
        // Only plain folders are shared, and never within one description.
        {{R"({"resources": [{"name": "a", "GET": {"responses": [{"code": 200}]}}]})",
          R"({"resources": [{"name": "a", "children": [{"name": "b"}]}]})"},
         "resource /a: duplicate name"},
        {{R"({"resources": [{"name": "a", "api": 2}]})", R"({"resources": [{"name": "a", "api": 3}]})"},
         "resource /a: duplicate name"},
        {{R"({"resources": [{"name": "a", "children": [{"name": "b"}]}]})",
          R"({"resources": [{"name": "a", "children": [{"name": "b", "GET": {}}]}]})"},
         "resource /a/b: duplicate name"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        try {
            // The whole set is refused even where each description would be accepted alone, as
            // with the two that both define type 'T'.
            compileDescriptions(c.descriptions);
            ADD_FAILURE() << "accepted";
        } catch (const DescriptionError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
        }
    }
}

// Two descriptions may each add resources below one folder.
TEST(LtMetadataGeneratorTest, DescriptionsShareAFolder) {
    // The reference result: one folder holding b and then c, in the order in which the two
    // descriptions below add them.
    const std::string together =
        R"({"resources": [{"name": "a", "api": 2, "children": [{"name": "b", "GET": {"responses": [{"code": 200}]}},
                                                    {"name": "c", "GET": {"responses": [{"code": 200}]}}]}]})";
    // The folder is written "a" in one description and "A" in the other. They still merge, and
    // equality with the reference shows that the first spelling is the one stored.
    EXPECT_EQ(compileDescriptions(
                  {R"({"resources": [{"name": "a", "api": 2, "children": [{"name": "b", "GET": {"responses": [{"code": 200}]}}]}]})",
                   R"({"resources": [{"name": "A", "api": 2, "children": [{"name": "c", "GET": {"responses": [{"code": 200}]}}]}]})"}),
              compileDescriptions({together}));
}

}  // namespace
}  // namespace lattice
