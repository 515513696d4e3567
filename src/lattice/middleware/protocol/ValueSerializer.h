#pragma once

#include <cstddef>
#include <cstdint>

namespace lattice {

class ParameterList;
class Value;

namespace protocol_v9 {

// Payload bytes of the value types 0..15 (15 and above are structures, sized by their header).
extern const std::uint8_t SCALAR_VALUE_DATA_SIZE[16];

// Which structure serializer a structure value goes to.
enum class StructureValueSerializer : std::uint8_t {
    Metadata,  // a native image described by local metadata
    Unknown,   // serialized bytes, re-sent as they are
    Alien,     // read through an accessor
};
StructureValueSerializer getStructureValueSerializer(const Value& value);

// Writes values and parameter lists into a frame. Positions are frame positions; without a
// frame the output address stands in for the position.
class Serializer {
public:
    Serializer() = default;
    // Writing starts at frame + position; the frame holds frameLength bytes.
    Serializer(std::uint8_t* frame, std::uint32_t frameLength, std::uint32_t position)
        : mpFrame(frame), mFrameLength(frameLength), mPosition(position) {}

    // Bytes the value takes at that position (type id included); 0 when it cannot be
    // written (a structure whose type does not resolve, no data).
    static std::uint32_t getSerializationLength(const Value& value, std::uintptr_t position);
    // 1 + the values' lengths; 0 when one of them cannot be written or there are more than
    // 255.
    static std::uint32_t getSerializationLength(const ParameterList& list, std::uintptr_t position);

    // Writes the type id and the payload at output within room; answers the bytes written,
    // 0 when they do not fit. A byte stream sends its next chunk and advances its position.
    std::uint32_t serializeValue(const Value& value, std::uint8_t* output, std::uint32_t room,
                                 bool flag) const;
    // At the running position, with the room left in the frame; false when it does not fit.
    bool serializeValue(const Value& value, bool flag);
    bool serializeParameterList(const ParameterList& list, bool flag);

    std::uint32_t getPosition() const { return mPosition; }
    std::uint32_t getRoom() const { return mFrameLength - mPosition; }

private:
    std::uintptr_t positionOf(const std::uint8_t* output) const;

    std::uint8_t* mpFrame = nullptr;
    std::uint32_t mFrameLength = 0;
    std::uint32_t mPosition = 0;
};

// Reads values and parameter lists of a received message in place: values point into the
// message bytes, which must outlive them.
class Deserializer {
public:
    Deserializer() = default;
    Deserializer(std::uint8_t* input, std::uint32_t length) : mpInput(input), mLength(length) {}

    // Decodes one value at input (length bytes available) and answers the bytes it takes;
    // false on any bound violation, with out left as it was.
    static bool deserializeValue(Value& out, std::uint8_t* input, std::uint32_t length,
                                 std::uint32_t& consumed);
    // At the running position.
    bool deserializeValue(Value& out);
    // False when no byte is left; else reads the count byte.
    bool deserializeParameterListLength(std::uint8_t& count);
    // Reads the count byte and that many values into the list; false when the list has no
    // room for them or a value fails.
    bool deserializeParameterList(ParameterList& list);

    std::uint32_t getConsumed() const { return mConsumed; }
    std::uint32_t getRemaining() const { return mLength - mConsumed; }

private:
    std::uint8_t* mpInput = nullptr;
    std::uint32_t mLength = 0;
    std::uint32_t mConsumed = 0;
};

}  // namespace protocol_v9
}  // namespace lattice
