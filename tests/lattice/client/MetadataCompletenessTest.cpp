#include "lattice/client/MetadataCompleteness.h"

#include <gtest/gtest.h>

#include "lattice/client/MetadataContainer.h"
#include "lattice/middleware/metadata/ValueType.h"

namespace ltclient {
namespace {

namespace LT_RES = lattice::LT_RES;

LT_RES::DataTypeMetadata named(std::uint16_t id, std::uint16_t nameId, std::uint16_t target) {
    LT_RES::DataTypeMetadata type;
    type.id = id;
    type.type = LT_RES::DATA_TYPE_NAMED;
    type.hasNameId = true;
    type.nameId = nameId;
    type.hasBaseTypeId = true;
    type.baseTypeId = target;
    return type;
}

class MetadataCompletenessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint16_t id = 1; id <= 3; ++id) {
            LT_RES::StringMetadata text;
            text.id = id;
            text.name = "name";
            container.set(text);
        }
        LT_RES::DataTypeMetadata int32;
        int32.id = lattice::INT32;
        int32.type = LT_RES::DATA_TYPE_SCALAR;
        int32.hasScalarType = true;
        int32.scalarType = lattice::INT32;
        container.set(int32);
    }

    MetadataContainer container{"DEV1", "h1"};
};

TEST_F(MetadataCompletenessTest, CyclicAndSelfReferencingTypesEndTheCheck) {
    // A loop of named types, as a damaged or hostile device may describe.
    container.set(named(0x300, 1, 0x301));
    container.set(named(0x301, 2, 0x300));
    EXPECT_TRUE(isDataTypeComplete(container, 0x300));

    // A structure that holds an array of itself.
    LT_RES::DataTypeMetadata node;
    node.id = 0x310;
    node.type = LT_RES::DATA_TYPE_STRUCTURE;
    node.hasNameId = true;
    node.nameId = 3;
    node.hasProperties = true;
    node.propertyCount = 2;
    node.properties[0] = {1, lattice::INT32, true, false};
    node.properties[1] = {2, 0x311, true, false};
    container.set(node);
    LT_RES::DataTypeMetadata nodes;
    nodes.id = 0x311;
    nodes.type = LT_RES::DATA_TYPE_ARRAY;
    nodes.hasBaseTypeId = true;
    nodes.baseTypeId = 0x310;
    container.set(nodes);
    EXPECT_TRUE(isDataTypeComplete(container, 0x310));

    // A loop with a type missing or a name missing is still incomplete.
    container.set(named(0x320, 1, 0x321));
    container.set(named(0x321, 2, 0x322));
    EXPECT_FALSE(isDataTypeComplete(container, 0x320));
    container.set(named(0x330, 9, 0x300));
    EXPECT_FALSE(isDataTypeComplete(container, 0x330));
}

// A device's chain of types, each naming the next: a few levels are complete; 12,000 are past
// any nesting a value can have and so incomplete, without a walk per level on the stack.
TEST_F(MetadataCompletenessTest, ATypeChainIsCompleteOnlyWithinTheNestingOfAValue) {
    for (const std::uint16_t length : {std::uint16_t{20}, std::uint16_t{12000}}) {
        SCOPED_TRACE(length);
        const std::uint16_t first = 0x1000;
        for (std::uint16_t i = 0; i < length; ++i) {
            const std::uint16_t id = static_cast<std::uint16_t>(first + i);
            container.set(named(id, 1, i + 1 == length ? lattice::INT32 : id + 1));
        }
        EXPECT_EQ(length == 20, isDataTypeComplete(container, first));
    }
}

}  // namespace
}  // namespace ltclient
