/*
 * Feeds type, string and resource records to a MetadataContainer and checks the compiled entries,
 * lists and layouts read back from it. Small builders make one type record each, and addScalars()
 * stores the base types that enumerations, structures and named types refer to. Each test works on
 * containers of its own, so no state passes between tests. Entries and lists can be read as soon
 * as a record is set, but a structure gets its final layout from doDataTypeCalculations(), which
 * has to run after the types it refers to are stored.
 */
#include "lattice/client/MetadataContainer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "lattice/client/ClientTestSupport.h"

namespace ltclient {
namespace {

using lattice::metadata::DataType;
using lattice::metadata::kNone;

// Leaves scalarUnit at its default; a test that needs a unit sets it on the returned record.
LT_RES::DataTypeMetadata scalar(std::uint16_t id, std::uint8_t valueType) {
    LT_RES::DataTypeMetadata record;
    record.id = id;
    record.type = LT_RES::DATA_TYPE_SCALAR;
    record.hasScalarType = true;
    record.scalarType = valueType;
    return record;
}

// The target need not be stored yet: the ring test sets 23, which names 24, before 24 exists.
LT_RES::DataTypeMetadata named(std::uint16_t id, std::uint16_t nameId, std::uint16_t target) {
    LT_RES::DataTypeMetadata record;
    record.id = id;
    record.type = LT_RES::DATA_TYPE_NAMED;
    record.hasNameId = record.hasBaseTypeId = true;
    record.nameId = nameId;
    record.baseTypeId = target;
    return record;
}

// Name ids count up from 100 by position, so {0, 5} gives name 100 the value 0 and name 101 the
// value 5. The list must fit the record's items and its 8-bit count.
LT_RES::DataTypeMetadata enumeration(std::uint16_t id, std::uint16_t base,
                                     const std::vector<std::int16_t>& values) {
    LT_RES::DataTypeMetadata record;
    record.id = id;
    record.type = LT_RES::DATA_TYPE_ENUMERATION;
    record.hasBaseTypeId = true;
    record.baseTypeId = base;
    record.hasItems = true;
    record.itemCount = static_cast<std::uint8_t>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        record.items[i] = {static_cast<std::uint16_t>(100 + i), values[i]};
    }
    return record;
}

// An empty member list clears hasProperties as well, which gives a structure without any property
// list.
LT_RES::DataTypeMetadata structure(std::uint16_t id,
                                   const std::vector<LT_RES::StructurePropertyMetadata>& members) {
    LT_RES::DataTypeMetadata record;
    record.id = id;
    record.type = LT_RES::DATA_TYPE_STRUCTURE;
    record.hasProperties = !members.empty();
    record.propertyCount = static_cast<std::uint8_t>(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        record.properties[i] = members[i];
    }
    return record;
}

// The built-in scalars a device reports at ids 0..12.
void addScalars(MetadataContainer& container) {
    // The id equals the value type, so constants such as lattice::UINT8 can also be used as type
    // ids by the other builders.
    for (std::uint8_t t = 0; t < 13; ++t) {
        container.set(scalar(t, t));
    }
}

TEST(MetadataContainerTest, EnumerationsCompileToCompactOrItemLists) {
    MetadataContainer container("S1", "H");
    addScalars(container);
    // Type 20 counts 0, 1, 2 without a gap and becomes a compact list. Type 21 skips 1 and type 22
    // starts below zero, so a position could not stand for the value there.
    ASSERT_TRUE(container.set(enumeration(20, lattice::UINT8, {0, 1, 2})));
    ASSERT_TRUE(container.set(enumeration(21, lattice::INT16, {0, 2})));
    ASSERT_TRUE(container.set(enumeration(22, lattice::INT16, {-1})));

    const auto compact = container.getEnumerationItemList(20);
    EXPECT_EQ(compact.word, 7u);
    // A compact list holds name ids alone, with the position as the value: 100 is 0, 101 is 1, 102
    // is 2. kNone ends it.
    EXPECT_EQ(std::vector<std::uint16_t>(compact.compactItems(), compact.compactItems() + 4),
              (std::vector<std::uint16_t>{100, 101, 102, kNone}));
    EXPECT_EQ(container.getDataType(20)->getEnumerationListId(), 20u);

    const auto items = container.getEnumerationItemList(21);
    EXPECT_EQ(items.word, 4u);
    // An item list stores name and value in pairs, and the item whose name is kNone ends it.
    EXPECT_EQ(items.items()[0].nameId, 100u);
    EXPECT_EQ(items.items()[0].value, 0);
    EXPECT_EQ(items.items()[1].value, 2);
    EXPECT_EQ(items.items()[2].nameId, kNone);
    EXPECT_EQ(container.getEnumerationItemList(22).items()[0].value, -1);

    // An unknown id yields word 0 and a null pointer instead of an exception, so look at these
    // before reading items.
    EXPECT_EQ(container.getEnumerationItemList(99).word, 0u);
    EXPECT_EQ(container.getEnumerationItemList(99).first, nullptr);
}

// Worked example: a required UINT8 and UINT32 take 8 bytes with alignment 4, so the word is 512 +
// 24 + 4 = 0x21C. Making the byte optional leaves the size at 8, while making the UINT32 optional
// raises it to 12. The empty structure's 0x003C reads as size 0, alignment 8, fixed.
TEST(MetadataContainerTest, StructureLayouts) {
    const auto member = [](std::uint16_t type, bool required) {
        return LT_RES::StructurePropertyMetadata{1, type, required, true};
    };
    struct Case {
        const char* what;
        std::vector<LT_RES::StructurePropertyMetadata> members;
        std::uint16_t layout;
    };
    // Layout word: size << 6 | (alignment - 1) << 3 | fixed << 2.
    const Case cases[] = {
        {"no properties", {}, 0x003C},
        {"both required",
         {member(lattice::UINT8, true), member(lattice::UINT32, true)},
         8 << 6 | 3 << 3 | 4},
        {"optional byte",
         {member(lattice::UINT8, false), member(lattice::UINT32, true)},
         8 << 6 | 3 << 3 | 4},
        {"optional word",
         {member(lattice::UINT8, true), member(lattice::UINT32, false)},
         12 << 6 | 3 << 3 | 4},
        {"text is not fixed", {member(lattice::STRING, true)}, 4 << 6 | 3 << 3},
    };
    for (const Case& c : cases) {
        // Id 30 is used by each case, so a fresh container keeps the previous record out of the
        // next layout.
        MetadataContainer container("S1", "H");
        addScalars(container);
        container.set(structure(30, c.members));
        // 0x0030 would mean an alignment of 7, which no real type has, so it cannot be mistaken
        // for a calculated layout.
        EXPECT_EQ(container.getDataType(30)->getLayout(), 0x0030) << c.what;
        container.doDataTypeCalculations();
        EXPECT_EQ(container.getDataType(30)->getLayout(), c.layout) << c.what;
    }
}

TEST(MetadataContainerTest, RecordsAreCopiedAndCompiledOnce) {
    MetadataContainer container("S1", "H");
    EXPECT_FALSE(container.isModified());
    addScalars(container);
    EXPECT_TRUE(container.isModified());

    LT_RES::DataTypeMetadata withUnit = scalar(40, lattice::INT32);
    withUnit.scalarUnit = 0x0102;
    container.set(withUnit);
    // Read as raw bytes because the order matters: the high byte of 0x0102 comes first, whatever
    // the byte order of the host.
    const auto* unitBytes = reinterpret_cast<const std::uint8_t*>(container.getDataType(40));
    EXPECT_EQ(unitBytes[4], 0x01);  // the quantity
    EXPECT_EQ(unitBytes[5], 0x02);

    const auto record = structure(41, {{7, lattice::UINT8, true, true}});
    container.set(record);
    // The address is kept, not the contents, so that a second set() that compiled a new list would
    // show.
    const std::uint16_t* firstList = container.getPropertyList(41);
    container.set(record);
    EXPECT_EQ(container.getPropertyList(41), firstList);
    EXPECT_EQ(container.getProperty(1), nullptr) << "one compiled property only";
    LT_RES::DataTypeMetadata stored;
    EXPECT_TRUE(container.get(41, stored));
    EXPECT_EQ(stored.propertyCount, 1u);

    // Removal keeps the property list for the id's lifetime; removing nothing is still true.
    EXPECT_TRUE(container.removeDataType(41));
    EXPECT_EQ(container.getDataType(41), nullptr);
    EXPECT_FALSE(container.get(41, stored));
    EXPECT_EQ(container.getPropertyList(41), firstList);
    EXPECT_TRUE(container.removeDataType(0x7777));

    EXPECT_EQ(container.getProperty(kNone), nullptr);
    // Property 0 was compiled for type 41 and is still there after that type's removal.
    EXPECT_NE(container.getProperty(0), nullptr);

    // Names are the container's own copies.
    std::string name = "Sensor";
    LT_RES::ResourceMetadata resource;
    resource.id = 0x0102;
    resource.name = name.c_str();
    resource.operationCount = 1;
    resource.operationIds[0] = 9;
    container.set(resource);
    // The new text has the same length and needs no new buffer, so resource.name now points at the
    // changed characters. A container that had kept the pointer would answer "xxxxxx".
    name = "xxxxxx";
    LT_RES::ResourceMetadata out;
    // The record was stored under the bare 0x0102 but is found by a full id with a lattice and an
    // instance; the resource part decides, as 0x0103 fails.
    ASSERT_TRUE(container.get(lattice::ResourceId(0x0102, 5, 1, 3), out));
    EXPECT_STREQ(out.name, "Sensor");
    EXPECT_EQ(out.operationIds[0], 9u);
    EXPECT_FALSE(container.get(lattice::ResourceId(0x0103, 5, 1, 3), out));
    // Unlike removeDataType(), this reports whether there was something to remove.
    EXPECT_TRUE(container.removeResource(0x0102));
    EXPECT_FALSE(container.removeResource(0x0102));
}

TEST(MetadataContainerTest, StringsAbsentAndEmptyAreNotFound) {
    MetadataContainer container("S1", "H");
    std::string text = "x";
    // getString() answers an absent id with an empty text, so get() is the call that tells whether
    // there is a name.
    EXPECT_STREQ(container.getString(3), "");
    EXPECT_FALSE(container.get(3, text));
    container.set(LT_RES::StringMetadata{3, ""});
    EXPECT_FALSE(container.get(3, text));
    container.set(LT_RES::StringMetadata{3, "speed"});
    EXPECT_TRUE(container.get(3, text));
    EXPECT_EQ(text, "speed");
}

TEST(MetadataContainerTest, OperationsNotAvailableDoNotMarkModified) {
    MetadataContainer container("S1", "H");
    container.setOperationNotAvailable(5, 1);
    container.setOperationNotAvailable(5, 1);
    EXPECT_TRUE(container.isOperationNotAvailable(5, 1));
    // Both arguments form the key: neither 5 with 0 nor 6 with 1 is marked by the calls above.
    EXPECT_FALSE(container.isOperationNotAvailable(5, 0));
    EXPECT_FALSE(container.isOperationNotAvailable(6, 1));
    EXPECT_FALSE(container.isModified());
}

TEST(MetadataContainerTest, EnumerationValuesByNameThroughNamedTypes) {
    MetadataContainer container("S1", "H");
    addScalars(container);
    container.set(LT_RES::StringMetadata{100, "Idle"});
    container.set(LT_RES::StringMetadata{101, "Running"});
    container.set(enumeration(20, lattice::UINT8, {0, 5}));
    container.set(named(21, 200, 20));
    container.set(named(22, 201, 21));
    // A ring of named types: legal to store, leads nowhere.
    container.set(named(23, 202, 24));
    container.set(named(24, 203, 23));
    container.set(named(25, 204, lattice::INT32));

    int value = -1;
    // The lookup follows 22 to 21 to the enumeration 20, then compares names without regard to
    // case: "RUNNING" matches name 101, whose value is 5.
    EXPECT_TRUE(container.findEnumValueByName(22, "RUNNING", value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(container.findEnumValueByName(20, "idle", value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(container.findEnumValueByName(20, "stopped", value));
    EXPECT_FALSE(container.findEnumValueByName(23, "idle", value));
    // Type 25 ends at a scalar, which has no names to search.
    EXPECT_FALSE(container.findEnumValueByName(25, "idle", value));
    // An unknown starting id throws, whereas a known type that leads to no match answers false.
    EXPECT_THROW(container.findEnumValueByName(0x0999, "idle", value), std::out_of_range);
    EXPECT_NE(container.getDataType(23), nullptr);
    EXPECT_NE(container.getDataType(24), nullptr);

    // A device's chain of named types longer than any value nests leads nowhere either; it
    // was walked a stack frame per type.
    const std::uint16_t chain = 0x2000;
    // The ids run from 8192 to 48191, which still fits 16 bits and stays clear of the types above.
    // The last one names enumeration 20.
    const std::uint16_t length = 40000;
    for (std::uint16_t i = 0; i < length; ++i)
        container.set(named(chain + i, 201, i + 1 == length ? 20 : chain + i + 1));
    // Ten named types before the enumeration are still followed; the full 40000 from the start of
    // the chain are not.
    EXPECT_TRUE(container.findEnumValueByName(chain + length - 10, "idle", value));
    EXPECT_FALSE(container.findEnumValueByName(chain, "idle", value));

    // Name 201 is shared by type 22 and the whole chain; the answer is 22, both the lowest id and
    // the first one stored.
    EXPECT_EQ(container.findNamedDataTypeByNameId(201), 22u);
    EXPECT_EQ(container.findNamedDataTypeByNameId(999), kNone);
}

// A device's records compile to the same entries and layouts as the generator's blob of the
// same description (list ids aside, which the container takes from the type's own id).
TEST(MetadataContainerTest, DeviceRecordsCompileLikeTheBlob) {
    const test::CompiledMetadata compiled(test::kDeviceDescription);
    MetadataContainer container("S1", "H");
    compiled.fill(container);
    container.doDataTypeCalculations();

    const lattice::MetadataMap& map = compiled.map();
    // These two checks make sure the description really holds a structure and a named type, so the
    // comparison below covers both kinds.
    ASSERT_EQ(map.getDataType(test::kNode)->kind, lattice::metadata::KIND_STRUCTURE);
    ASSERT_EQ(map.getDataType(test::kModeName)->kind, lattice::metadata::KIND_NAMED);
    test::expectSameDataTypes(map, container);
    // The self-holding structure was laid out: its array is 8 bytes whatever it holds.
    EXPECT_EQ(container.getDataType(test::kNode)->getLayout() >> 6, 12u);
}

}  // namespace
}  // namespace ltclient
