#pragma once

#include <cstdint>

namespace lattice {

namespace protocol_v9 {
class StructureSerializationLengthCalculator;
class StructureSerializer;
}  // namespace protocol_v9

// Hands a structure value's data to the wire protocol's structure serializer of its kind.
class IValueSerializer {
public:
    // Bytes from the structure header on, at that position; 0 when it cannot be written.
    virtual std::uint32_t getStructureSerializationLength(
        const protocol_v9::StructureSerializationLengthCalculator& calculator,
        std::uintptr_t position, const void* data) const = 0;
    // Bytes written at buffer (frame position given) within size; 0 on failure.
    virtual std::uint32_t serializeStructure(const protocol_v9::StructureSerializer& serializer,
                                             std::uint8_t* buffer, std::uint32_t size,
                                             std::uintptr_t position, const void* data,
                                             bool flag) const = 0;
    virtual ~IValueSerializer() = default;
};

// data is an AlienStructure.
class AlienStructureValueSerializer final : public IValueSerializer {
public:
    std::uint32_t getStructureSerializationLength(
        const protocol_v9::StructureSerializationLengthCalculator& calculator,
        std::uintptr_t position, const void* data) const override;
    std::uint32_t serializeStructure(const protocol_v9::StructureSerializer& serializer,
                                     std::uint8_t* buffer, std::uint32_t size,
                                     std::uintptr_t position, const void* data,
                                     bool flag) const override;
};

// data is a serialized structure (at its header).
class UnknownStructureValueSerializer final : public IValueSerializer {
public:
    std::uint32_t getStructureSerializationLength(
        const protocol_v9::StructureSerializationLengthCalculator& calculator,
        std::uintptr_t position, const void* data) const override;
    std::uint32_t serializeStructure(const protocol_v9::StructureSerializer& serializer,
                                     std::uint8_t* buffer, std::uint32_t size,
                                     std::uintptr_t position, const void* data,
                                     bool flag) const override;
};

const IValueSerializer& getAlienStructureValueSerializer();
const IValueSerializer& getUnknownStructureValueSerializer();

}  // namespace lattice
