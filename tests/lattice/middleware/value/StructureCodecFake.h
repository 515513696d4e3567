/*
 * Gives the value tests a scripted codec that can be observed through counters and call lists.
 * Constructing it registers it for a protocol version, after which values and unknown structures
 * of that version reach it, and destroying it clears that registration.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "lattice/middleware/value/StructureCodec.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {

// Stands in for a protocol's structure handling: knows one type, whose decoded image is a
// member; records what it is asked to do. Installed for its version while it lives.
class StructureCodecFake : public IStructureCodec {
public:
    // Other type ids, such as the 500 and 777 used by the tests, count as unknown.
    static constexpr uint16_t kKnownType = 400;

    explicit StructureCodecFake(uint8_t version) : mVersion(version) {
        setStructureCodec(version, this);
    }
    ~StructureCodecFake() override { setStructureCodec(mVersion, nullptr); }

    // The flags sit in the second byte: 0x10 sets first, 0x20 sets second, and 0x30 sets both.
    void deserializeHeader(const void* serialized, bool& first, bool& second) const override {
        ++headerReads;
        const uint8_t flags = static_cast<const uint8_t*>(serialized)[1];
        first = (flags & 0x10) != 0;
        second = (flags & 0x20) != 0;
    }
    // The wire data is ignored. Null for another type makes the value keep its wire bytes.
    void* deserialize(uint16_t typeId, void*) const override {
        ++decodes;
        return typeId == kKnownType ? const_cast<uint64_t*>(&image) : nullptr;
    }
    void clean(void* data, uint16_t typeId) const override { cleaned.emplace_back(data, typeId); }
    bool deserializeUnknown(const UnknownStructure& structure, bool strict,
                            const IDataTypeMetadata&, IStructureDataVisitor&) const override {
        walked.emplace_back(structure.getData(), strict);
        return structure.getDataTypeId() == kKnownType;
    }
    // The result owns a fresh block, and the source must hold at least copySize bytes.
    UnknownStructure copyUnknown(const UnknownStructure& structure) const override {
        void* data = LtMemAlloc(copySize);
        std::memcpy(data, structure.getData(), copySize);
        return UnknownStructure(structure.getDataTypeId(), structure.getProtocolVersion(),
                                structure.isNativeForm(), true, data);
    }

    uint64_t image = 0;
    size_t copySize = 4;
    // Mutable because the interface's methods are const.
    mutable int headerReads = 0;
    mutable int decodes = 0;
    mutable std::vector<std::pair<void*, uint16_t>> cleaned;
    mutable std::vector<std::pair<void*, bool>> walked;

private:
    uint8_t mVersion;
};

}  // namespace lattice::test
