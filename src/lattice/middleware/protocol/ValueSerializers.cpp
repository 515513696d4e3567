/*
 * Adapts the structure serializers of the wire protocol to the IValueSerializer interface, so that
 * a caller holding only an untyped data pointer can measure and write a structure. The alien
 * variant reads the pointer as an AlienStructure, the unknown one as serialized bytes starting at
 * the structure header. Neither writes the type id, and the caller has to pick the variant that
 * fits the data, as nothing here checks it.
 */
#include "lattice/middleware/protocol/ValueSerializers.h"

#include "lattice/middleware/protocol/StructureSerializer.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice {

std::uint32_t AlienStructureValueSerializer::getStructureSerializationLength(
    const protocol_v9::StructureSerializationLengthCalculator& calculator, std::uintptr_t position,
    const void* data) const {
    // Null is caught before the cast, because the calculator takes a reference.
    return data == nullptr ? 0
                           : calculator.getSerializationLength(
                                 position, *static_cast<const AlienStructure*>(data));
}

std::uint32_t AlienStructureValueSerializer::serializeStructure(
    const protocol_v9::StructureSerializer& serializer, std::uint8_t* buffer, std::uint32_t size,
    std::uintptr_t position, const void* data, bool flag) const {
    return data == nullptr ? 0
                           : serializer.serialize(buffer, size, position,
                                                  *static_cast<const AlienStructure*>(data), flag);
}

std::uint32_t UnknownStructureValueSerializer::getStructureSerializationLength(
    const protocol_v9::StructureSerializationLengthCalculator& calculator, std::uintptr_t position,
    const void* data) const {
    return calculator.getUnknownStructureSerializationLength(position, data);
}

std::uint32_t UnknownStructureValueSerializer::serializeStructure(
    const protocol_v9::StructureSerializer& serializer, std::uint8_t* buffer, std::uint32_t size,
    std::uintptr_t position, const void* data, bool flag) const {
    return serializer.serializeUnknownStructure(buffer, size, position, data, flag);
}

// The instance is created on the first call and shared by all callers, which works because it
// holds no state.
const IValueSerializer& getAlienStructureValueSerializer() {
    static const AlienStructureValueSerializer serializer;
    return serializer;
}

const IValueSerializer& getUnknownStructureValueSerializer() {
    static const UnknownStructureValueSerializer serializer;
    return serializer;
}

}  // namespace lattice
