/*
 * Gives callers the version-9 protocol object and connects values and unknown structures to the
 * structure handling. The adapter class forwards each call to a temporary deserializer or cleaner,
 * and its one shared instance is what gets installed as the codec of this version. Installation
 * happens when the protocol object is first asked for, so values depend on some caller having gone
 * through one of the accessors at the end. The legacy value classes just pass on to the frame
 * serializers.
 */
#include "lattice/middleware/protocol/Protocol.h"

#include "lattice/middleware/value/StructureCodec.h"
#include "lattice/middleware/value/Value.h"

namespace lattice {
namespace protocol_v9 {
namespace {

// Values and unknown structures of version 9 reach the structure handling through this.
class StructureCodecV9 final : public IStructureCodec {
public:
    // The first result receives header bit 4, the second bit 5.
    void deserializeHeader(const void* serialized, bool& first, bool& second) const override {
        StructureDeserializer().deserializeHeader(serialized, first, second);
    }
    // A value's own decoding: not strict, the type looked up in the resource tree.
    void* deserialize(std::uint16_t typeId, void* serialized) const override {
        return StructureDeserializer().deserialize(typeId, serialized, false, nullptr);
    }
    void clean(void* image, std::uint16_t typeId) const override {
        StructureCleaner().clean(image, typeId);
    }
    bool deserializeUnknown(const UnknownStructure& structure, bool strict,
                            const IDataTypeMetadata& metadata,
                            IStructureDataVisitor& visitor) const override {
        return UnknownStructureDeserializer().deserialize(structure, strict, metadata, visitor);
    }
    UnknownStructure copyUnknown(const UnknownStructure& structure) const override {
        return UnknownStructureDeserializer().copy(structure);
    }
};

const StructureCodecV9 kStructureCodec;

}  // namespace

std::uint32_t LegacyValueSerializer::getSerializationLength(const Value& value,
                                                            std::uintptr_t position) const {
    return Serializer::getSerializationLength(value, position);
}

std::uint32_t LegacyValueSerializer::serializeValue(const Value& value, std::uint8_t* output,
                                                    std::uint32_t room, bool flag) const {
    return Serializer().serializeValue(value, output, room, flag);
}

bool LegacyValueDeserializer::deserializeValue(Value& out, std::uint8_t* input,
                                               std::uint32_t length,
                                               std::uint32_t& consumed) const {
    // Clearing comes first, so a failed decode cannot leave an earlier value that looks like the
    // result.
    out = Value();
    return Deserializer::deserializeValue(out, input, length, consumed);
}

Protocol::Protocol() { setStructureCodec(kVersion, &kStructureCodec); }

Protocol& Protocol::instance() {
    // The constructor runs once, on the first call, and installs the codec. Later calls fill only
    // an empty slot, so a codec that is standing in for this one is not displaced.
    static Protocol protocol;
    // Installed again when another codec of this version stood in and went away.
    if (lattice::getStructureCodec(kVersion) == nullptr) {
        setStructureCodec(kVersion, &kStructureCodec);
    }
    return protocol;
}

// Returns this file's own codec even while a different one is installed for the version.
const IStructureCodec& Protocol::getStructureCodec() const { return kStructureCodec; }

}  // namespace protocol_v9

// Asking for version 9 has the side effect of installing the structure codec; any other version
// gives null and changes nothing.
IProtocol* IProtocol::tryGetInstance(std::uint8_t version) {
    return version == kVersion ? &protocol_v9::Protocol::instance() : nullptr;
}

// Despite the name this can return null too, so callers must check the result for versions other
// than 9.
IProtocol* IProtocol::getInstance(std::uint8_t version) { return tryGetInstance(version); }

IProtocol& IProtocol::getInstanceForInternalUse() { return protocol_v9::Protocol::instance(); }

const protocol_v9::StructureDeserializer&
getStructureDeserializer_THIS_IS_INTERNAL_METHOD_DO_NOT_USE() {
    return protocol_v9::Protocol::instance().getStructureDeserializer();
}

}  // namespace lattice
