/*
 * Checks documents against types described in a metadata map. The validator never touches the
 * document itself: it moves through an accessor, entering and leaving structures, properties and
 * arrays as the type demands, and the test accessor logs these calls. The fixture holds the sample
 * metadata and a document that fits it. Tests compare the logged walk, change one property at a
 * time, and feed in types that cannot be resolved.
 */
#include "lattice/middleware/value/AlienStructure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/MetadataTestBlob.h"
#include "lattice/middleware/protocol/MetadataStructureCodecTestSample.h"

namespace lattice {
namespace {

using test::Node;

class AlienStructureTest : public ::testing::Test {
protected:
    // A new accessor is made for each run, so the walk starts at the top of the document and the
    // log holds just that run. Type id 0 stands for the sample type here. The log is copied out
    // because the accessor ends with this method.
    bool validate(const Node& document, std::uint16_t typeId = 0) {
        test::NodeAccessor accessor(document);
        const AlienStructure alien(*m.map, accessor, typeId == 0 ? m.sample : typeId);
        const bool valid = alien.validate();
        calls = accessor.calls;
        return valid;
    }
    std::uint16_t property(int i) const { return m.propertyNames[i]; }

    // The metadata must be declared before the document, whose initializer reads it.
    test::SampleMetadata m;
    Node document = test::sampleDocument(m);
    std::vector<std::string> calls;
};

TEST_F(AlienStructureTest, AWellFormedDocumentIsWalkedInTypeOrder) {
    ASSERT_TRUE(validate(document));
    const std::string p = "property ";
    // The order comes from the type and not from the document. The array has two items, so the
    // inner structure with its code and label appears twice there and a third time under property
    // 5. The array and the inner structures are entered with 65535 instead of a name.
    const std::vector<std::string> expected = {
        "struct " + std::to_string(m.sampleName),
        p + std::to_string(property(0)) + " required",
        p + std::to_string(property(1)),
        p + std::to_string(property(2)) + " required",
        p + std::to_string(property(3)),
        "enum " + std::to_string(m.colorName),  // by the name the enumeration is known by
        p + std::to_string(property(4)) + " required",
        "array 65535",
        "struct 65535",
        p + std::to_string(m.codeName) + " required",
        p + std::to_string(m.labelName) + " required",
        "struct 65535",
        p + std::to_string(m.codeName) + " required",
        p + std::to_string(m.labelName) + " required",
        p + std::to_string(property(5)),
        "struct 65535",
        p + std::to_string(m.codeName) + " required",
        p + std::to_string(m.labelName) + " required",
        p + std::to_string(property(6)) + " required"};
    EXPECT_EQ(calls, expected);
}

TEST_F(AlienStructureTest, AcceptsAndRefusesAsTheTypeSays) {
    struct Case {
        const char* what;
        int property;  // -1: leave the document
        bool erase;
        Node replacement;
        bool valid;
    };
    // The array itself is fine, but its one item is a number where the type wants a structure. The
    // refusal therefore has to come from checking the items.
    Node badItems = Node::array();
    badItems.items.push_back(Node::of(3));
    // Optional properties may be absent, but a value that is present must fit its type. An
    // enumeration is accepted by number as well as by item name, and an empty array satisfies a
    // required array property.
    const Case cases[] = {
        {"optional property absent", 1, true, {}, true},
        {"optional structure absent", 5, true, {}, true},
        {"required property absent", 2, true, {}, false},
        {"required array absent", 4, true, {}, false},
        {"text where a number belongs", 0, false, Node::of("x"), false},
        {"number where text belongs", 2, false, Node::of(4), false},
        {"enumeration by its number", 3, false, Node::of(1), true},
        {"enumeration item that does not exist", 3, false, Node::of("green"), false},
        {"array item of the wrong kind", 4, false, badItems, false},
        {"empty array", 4, false, Node::array(), true},
        {"structure where an array belongs", 4, false, Node::object(), false},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the valid document, so the one change is the only
        // possible cause of a refusal.
        Node changed = document;
        if (c.erase) {
            changed.members.erase(property(c.property));
        } else {
            changed.members[property(c.property)] = c.replacement;
        }
        EXPECT_EQ(c.valid, validate(changed)) << c.what;
    }
}

TEST_F(AlienStructureTest, TypesThatCannotBeReadAreRefused) {
    EXPECT_FALSE(validate(document, 0x01F0)) << "unknown type id";
    // The top-level type need not be a structure: a bare number or text is checked directly
    // against a built-in type.
    EXPECT_TRUE(validate(Node::of(5), INT32));
    EXPECT_TRUE(validate(Node::of("text"), STRING));

    // A scalar of value type 13 and a named type whose target is missing.
    test::TestBlob blob;
    blob.addBuiltinTypes();
    const std::uint16_t name = blob.addString("Broken");
    // These two entries follow the built-in types and are looked up below by the ids 13 and 14.
    blob.dataTypes.push_back({metadata::KIND_SCALAR, 0, 13, 0x000C});
    blob.dataTypes.push_back({metadata::KIND_NAMED, 0, name, 0x0077});
    blob.dataTypeGroups = {0, static_cast<std::uint16_t>(blob.dataTypes.size())};
    blob.resourceGroups = {0, 0};
    const std::vector<std::uint32_t> words = blob.build();
    // The map takes its length in bytes, hence four for each 32-bit word.
    const MetadataMap map(words.data(), words.size() * 4);
    // The map as a whole is accepted, so the refusals below come from resolving the single type
    // and not from an unreadable map.
    ASSERT_EQ(200u, map.isValid());
    for (std::uint16_t typeId : {std::uint16_t{13}, std::uint16_t{14}}) {
        test::NodeAccessor accessor(Node::of(1));
        EXPECT_FALSE(AlienStructure(map, accessor, typeId).validate()) << typeId;
    }
}

TEST_F(AlienStructureTest, OnePropertyOrArrayAtATime) {
    test::NodeAccessor accessor(document);
    const AlienStructure alien(*m.map, accessor, m.sample);
    // Properties are looked up in the structure the accessor is currently in, so it has to be
    // entered before validateProperty is called directly.
    ASSERT_TRUE(accessor.enterStructure(metadata::kNone));

    const metadata::Property extra{property(5), m.inner, 0};
    EXPECT_TRUE(alien.validateProperty(extra, m.inner, *m.map->getDataType(m.inner)));
    bool present = false;
    // validateArray expects the accessor to stand on the array's property already. It enters the
    // array but not the property, so the test enters and leaves that itself.
    ASSERT_TRUE(accessor.enterProperty(property(4), true, present));
    EXPECT_TRUE(alien.validateArray(m.innerList, *m.map->getDataType(m.innerList), 0x1234));
    // The name passed in reaches the accessor unchanged: 0x1234 is 4660 in decimal.
    EXPECT_NE(std::find(accessor.calls.begin(), accessor.calls.end(), "array 4660"),
              accessor.calls.end());
    ASSERT_TRUE(accessor.exitProperty(property(4)));

    // The name is one past that of the last property, so the document has no such member, and the
    // required flag turns its absence into a refusal.
    const metadata::Property missing{static_cast<std::uint16_t>(property(6) + 1), UINT8,
                                     metadata::Property::kRequired};
    EXPECT_FALSE(alien.validateProperty(missing, UINT8, *m.map->getDataType(UINT8)));
}

}  // namespace
}  // namespace lattice
