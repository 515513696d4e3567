#pragma once

#include <cstdint>

namespace lattice {

class IDataTypeMetadata;
class IStructureDataVisitor;
class UnknownStructure;

// What values and unknown structures need of a wire protocol's structure handling. The
// protocol of each version installs its implementation; without one, structures of that
// version are treated as of unknown type.
class IStructureCodec {
public:
    virtual ~IStructureCodec() = default;

    // The two origin bits of a serialized structure's header (bit 4, then bit 5).
    virtual void deserializeHeader(const void* serialized, bool& first, bool& second) const = 0;
    // Decodes a serialized structure in place; null when the local metadata does not know the
    // type or the bytes do not fit it.
    virtual void* deserialize(uint16_t typeId, void* serialized) const = 0;
    // Releases the pointer handles a decoding made; nothing for an unknown type.
    virtual void clean(void* image, uint16_t typeId) const = 0;
    // Walks an unknown structure with a visitor; false when the data do not fit the metadata.
    virtual bool deserializeUnknown(const UnknownStructure& structure, bool strict,
                                    const IDataTypeMetadata& metadata,
                                    IStructureDataVisitor& visitor) const = 0;
    // A copy that owns its data.
    virtual UnknownStructure copyUnknown(const UnknownStructure& structure) const = 0;
};

void setStructureCodec(uint8_t protocolVersion, const IStructureCodec* codec);
const IStructureCodec* getStructureCodec(uint8_t protocolVersion);

}  // namespace lattice
