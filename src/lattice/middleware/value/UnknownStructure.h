#pragma once

#include <cstdint>

namespace lattice {

class IDataTypeMetadata;
class IStructureDataVisitor;

// A structure whose type the local metadata may not know, kept as it came (serialized or
// native). Ownership of the data moves with every copy, so that one holder at most frees it.
class UnknownStructure {
public:
    enum : uint8_t {
        kFlagNativeForm = 0x01,
        kFlagOwned = 0x02,  // freed with LtMemFree
    };

    UnknownStructure() = default;
    UnknownStructure(uint16_t typeId, uint8_t protocolVersion, bool nativeForm, bool owned,
                     void* data);
    UnknownStructure(UnknownStructure& other);
    UnknownStructure(UnknownStructure&& other);
    UnknownStructure& operator=(UnknownStructure& other);
    UnknownStructure& operator=(UnknownStructure&& other);
    ~UnknownStructure();

    uint16_t getDataTypeId() const { return mDataTypeId; }
    uint8_t getProtocolVersion() const { return mProtocolVersion; }
    uint8_t getFlags() const { return mFlags; }
    bool isNativeForm() const { return (mFlags & kFlagNativeForm) != 0; }
    bool ownsData() const { return (mFlags & kFlagOwned) != 0; }
    void* getData() const { return mpData; }

    // Walks the structure with a visitor through its protocol version's unknown-structure
    // deserializer; false without one or when the data do not fit the metadata.
    bool deserialize(bool strict, const IDataTypeMetadata& metadata,
                     IStructureDataVisitor& visitor) const;
    // A new unknown structure that owns its own copy of the data; empty for type 0 or when
    // the protocol version has no deserializer.
    UnknownStructure copy() const;

private:
    void takeFrom(UnknownStructure& other);
    void release();

    uint16_t mDataTypeId = 0;
    uint8_t mProtocolVersion = 0;
    uint8_t mFlags = 0;
    void* mpData = nullptr;
};

}  // namespace lattice
