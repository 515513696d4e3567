#pragma once

// Device metadata for the client's tests: a description compiled by the metadata generator,
// its records as a device's metadata provider reports them, and structure values of its types
// encoded as a device sends them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lattice/client/MetadataContainer.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/metadata/gen/MetadataCompiler.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/services/MetadataHelpers.h"
#include "lattice/middleware/services/RecordFields.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient::test {

// Enumerations (compact and with values), a named type, a structure with an optional member,
// an inline member and an array of structures, and a structure holding an array of itself.
inline const char* const kDeviceDescription = R"({
  "types": [
    {"name": "Mode", "kind": "enumeration", "base": "UINT8", "items": ["idle", "run"]},
    {"name": "Level", "kind": "enumeration", "base": "INT16",
     "items": [{"name": "low", "value": -1}, {"name": "high", "value": 7}]},
    {"name": "ModeName", "kind": "named", "target": "Mode"},
    {"name": "Sample", "api": 1, "kind": "structure", "properties": [
      {"name": "t", "type": "UINT32"},
      {"name": "label", "type": "STRING", "required": false},
      {"name": "mode", "type": "ModeName"}]},
    {"name": "Samples", "api": 1, "kind": "array", "element": "Sample"},
    {"name": "Record", "api": 1, "kind": "structure", "properties": [
      {"name": "name", "type": "STRING"},
      {"name": "count", "type": "UINT32", "required": false},
      {"name": "level", "type": "Level"},
      {"name": "inner", "type": "Sample", "inline": true},
      {"name": "samples", "type": "Samples"},
      {"name": "big", "type": "UINT64"},
      {"name": "ratio", "type": "FLOAT"}]},
    {"name": "Node", "api": 1, "kind": "structure", "properties": [
      {"name": "value", "type": "INT32"},
      {"name": "children", "type": "Nodes"}]},
    {"name": "Nodes", "api": 1, "kind": "array", "element": "Node"}
  ]
})";

// Ids of the description's types: API 0 counts on after the 13 built-in scalars, API 1
// starts at 0x0100.
enum DeviceType : std::uint16_t {
    kMode = 13,
    kLevel = 14,
    kModeName = 15,
    kSample = 0x0100,
    kSamples = 0x0101,
    kRecord = 0x0102,
    kNode = 0x0103,
    kNodes = 0x0104,
};

// A compiled blob and its map.
class CompiledMetadata {
public:
    explicit CompiledMetadata(const char* description) {
        const std::vector<std::uint8_t> bytes = lattice::metagen::compileDescription(description);
        mWords.resize((bytes.size() + 3) / 4);
        std::memcpy(mWords.data(), bytes.data(), bytes.size());
        mMap = std::make_unique<lattice::MetadataMap>(mWords.data(), bytes.size());
    }
    const lattice::MetadataMap& map() const { return *mMap; }

    // Every data type and string record, as the metadata stream delivers them.
    void fill(MetadataContainer& container) const {
        const lattice::metadata::Header& header = *mMap->getHeader();
        for (std::uint16_t index = 0; index < header.dataTypeCount; ++index) {
            std::uint16_t id = 0;
            const lattice::metadata::DataType* type = mMap->getDataTypeByIndex(index, id);
            ASSERT_NE(type, nullptr);
            lattice::LT_RES::DataTypeMetadata record;
            ASSERT_TRUE(lattice::services::MetadataHelpers::fillDataTypeMetadata(*mMap, id, *type,
                                                                                 64, 64, record))
                << id;
            container.onMetadataValue(record);
        }
        for (std::uint32_t offset = 0; offset < header.stringAreaLength;) {
            const char* text = mMap->getString(static_cast<std::uint16_t>(offset));
            ASSERT_NE(text, nullptr);
            lattice::LT_RES::StringMetadata record;
            record.id = static_cast<std::uint16_t>(offset);
            record.name = text;
            if (*text != '\0') {
                container.onMetadataValue(record);
            }
            offset += static_cast<std::uint32_t>(std::strlen(text)) + 1;
        }
    }

private:
    std::vector<std::uint32_t> mWords;
    std::unique_ptr<lattice::MetadataMap> mMap;
};

// The container compiled the map's data types alike: kinds, scalars, named targets, layouts,
// structure members and enumeration lists (list ids aside, which the container takes from the
// type's own id, and the fixed bit of arrays).
inline void expectSameDataTypes(const lattice::MetadataMap& map,
                                const MetadataContainer& container) {
    using lattice::metadata::DataType;
    using lattice::metadata::kNone;
    for (std::uint16_t index = 0; index < map.getHeader()->dataTypeCount; ++index) {
        std::uint16_t id = 0;
        const DataType* expected = map.getDataTypeByIndex(index, id);
        const DataType* actual = container.getDataType(id);
        ASSERT_NE(actual, nullptr) << id;
        EXPECT_EQ(actual->kind, expected->kind) << id;
        switch (expected->kind) {
            case lattice::metadata::KIND_STRUCTURE: {
                EXPECT_EQ(actual->getLayout(), expected->getLayout()) << id;
                const std::uint16_t* want = map.getPropertyList(expected->getPropertyListId());
                const std::uint16_t* got = container.getPropertyList(actual->getPropertyListId());
                if (want == nullptr || *want == kNone) {
                    EXPECT_EQ(actual->getPropertyListId(), kNone) << id;
                    break;
                }
                ASSERT_NE(got, nullptr);
                for (; *want != kNone; ++want, ++got) {
                    const auto* p = map.getProperty(*want);
                    const auto* q = container.getProperty(*got);
                    ASSERT_NE(q, nullptr);
                    EXPECT_EQ(std::string(container.getString(q->nameId)),
                              map.getString(p->nameId));
                    EXPECT_EQ(q->dataTypeId, p->dataTypeId);
                    EXPECT_EQ(q->flags, p->flags) << map.getString(p->nameId);
                }
                EXPECT_EQ(*got, kNone);
                break;
            }
            case lattice::metadata::KIND_ENUMERATION:
                EXPECT_EQ(actual->getBaseTypeId(), expected->getBaseTypeId()) << id;
                EXPECT_EQ(container.getEnumerationItemList(actual->getEnumerationListId()).word,
                          map.getEnumerationItemList(expected->getEnumerationListId()).word);
                break;
            case lattice::metadata::KIND_ARRAY:
                // The container never marks an array fixed; the generator marks one of fixed
                // elements so.
                EXPECT_EQ(actual->field1, expected->field1) << id;
                EXPECT_EQ(actual->field2, expected->field2 & ~0x04) << id;
                break;
            default:
                EXPECT_EQ(actual->field1, expected->field1) << id;
                EXPECT_EQ(actual->field2, expected->field2) << id;
                break;
        }
    }
}

// A structure value encoded as a device sends it: fields as RecordFields reads them (each
// property its presence and value, each array its count and items), read back from the bytes.
// Written as a directly linked peer writes it (unrouted, so marked as typed by the sender).
class EncodedStructure {
public:
    EncodedStructure(const lattice::IDataTypeMetadata& metadata, std::uint16_t typeId,
                     const std::function<void(lattice::services::RecordFields&)>& build) {
        auto fields = std::make_unique<lattice::services::RecordFields>();
        build(*fields);
        const lattice::AlienStructure structure(metadata, fields->accessor(), typeId);
        const std::uint32_t written = lattice::protocol_v9::Serializer().serializeValue(
            lattice::Value(structure), mBytes, sizeof(mBytes), true);
        std::uint32_t consumed = 0;
        mValid = written != 0 && lattice::protocol_v9::Deserializer::deserializeValue(
                                     mValue, mBytes, written, consumed);
    }
    bool valid() const { return mValid; }
    const lattice::Value& value() const { return mValue; }

private:
    alignas(16) std::uint8_t mBytes[1024];
    lattice::Value mValue;
    bool mValid = false;
};

}  // namespace ltclient::test
