/*
 * Turns values and parameter lists into their wire form and back, each value being a 2-byte type
 * id followed by its payload. Type ids from kFirstStructureTypeId on go to the structure
 * serializers, which are chosen from the value's flags and storage; strings and byte streams have
 * branches of their own, and the remaining types take their size from a table. Length calculation
 * and writing must see the same frame position, because the padding inside a structure depends on
 * it. The serializer and the deserializer each keep a running position that moves past a value
 * once it has succeeded.
 */
#include "lattice/middleware/protocol/ValueSerializer.h"

#include <algorithm>
#include <cstring>

#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/ProtocolV9Bytes.h"
#include "lattice/middleware/protocol/StructureSerializer.h"
#include "lattice/middleware/value/ParameterList.h"
#include "lattice/middleware/value/Value.h"

namespace lattice::protocol_v9 {

// Indexed by type id, so the order of the entries is part of the wire format. An entry of 0 makes
// the table path count the type id alone; strings and byte streams are sized in their own branches
// before the table is reached.
const std::uint8_t SCALAR_VALUE_DATA_SIZE[16] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0, 0, 0, 0};

namespace {

constexpr std::uint32_t kTypeIdSize = 2;
constexpr std::uint32_t kStreamOverhead = kTypeIdSize + ByteStream::kHeaderSize;
// The count travels in a single byte.
constexpr std::uint32_t kMaxParameterCount = 255;

// Answers 0 when the position is at or past the total, since the unsigned subtraction would
// otherwise wrap to a huge count.
std::uint32_t streamRemaining(const ByteStream& stream) {
    const std::uint32_t total = stream.getTotalLength();
    const std::uint32_t position = stream.getPosition();
    return total > position ? total - position : 0;
}

// The type id a metadata structure is looked up by: 0xFFFF (never resolves) unless the
// value says its type id can be relied on.
std::uint16_t metadataTypeId(const Value& value) {
    return (value.getFlags() & Value::kFlagTypeValid) != 0 ? value.getType() : 0xFFFF;
}

// The position is that of the structure header, so callers add the 2 bytes of the type id first.
// The choice of serializer has to match the one in serializeStructure, or the calculated length
// and the written bytes would differ.
std::uint32_t structureLength(const Value& value, std::uintptr_t position) {
    const StructureSerializationLengthCalculator calculator;
    switch (getStructureValueSerializer(value)) {
        case StructureValueSerializer::Unknown:
            return calculator.getUnknownStructureSerializationLength(position, value.getData());
        case StructureValueSerializer::Alien:
            return calculator.getSerializationLength(
                position, *static_cast<const AlienStructure*>(value.getData()));
        case StructureValueSerializer::Metadata:
        default:
            return calculator.getSerializationLength(position, value.getData(),
                                                     metadataTypeId(value));
    }
}

std::uint32_t serializeStructure(const Value& value, std::uint8_t* output, std::uint32_t room,
                                 std::uintptr_t position, bool flag) {
    const StructureSerializer serializer;
    switch (getStructureValueSerializer(value)) {
        case StructureValueSerializer::Unknown:
            return serializer.serializeUnknownStructure(output, room, position, value.getData(),
                                                        flag);
        case StructureValueSerializer::Alien:
            return serializer.serialize(output, room, position,
                                        *static_cast<const AlienStructure*>(value.getData()), flag);
        case StructureValueSerializer::Metadata:
        default:
            return serializer.serialize(output, room, position, value.getData(),
                                        metadataTypeId(value), flag);
    }
}

// Expects the type id at output to be written by the caller, and fills in the stream header and
// the data behind it. The result counts the type id too. With room for exactly the overhead it
// still succeeds and sends a chunk of 0 bytes.
std::uint32_t serializeByteStream(ByteStream& stream, std::uint8_t* output, std::uint32_t room) {
    if (room < kStreamOverhead) {
        return 0;
    }
    const std::uint32_t dataRoom = room - kStreamOverhead;
    std::uint32_t count = 0;
    const std::uint8_t* source = nullptr;
    if (stream.isChunkPrepared()) {
        // A prepared chunk starts at the stream's data pointer itself, and the position is not
        // moved for it.
        count = std::min<std::uint32_t>(dataRoom, stream.getChunkLength());
        source = stream.getData();
    } else {
        count = std::min(dataRoom, streamRemaining(stream));
        // Must be taken before the position advances, or the chunk would start behind its own
        // data.
        source = stream.getData() + stream.getPosition();
        stream.setPosition(stream.getPosition() + count);
        stream.setChunkLength(static_cast<std::uint16_t>(count));
        stream.setFlags(stream.getFlags() | ByteStream::kFlagChunkPrepared);
    }
    std::uint8_t* header = output + kTypeIdSize;
    // The wire header is the leading bytes of the stream object, so the state has to be updated
    // before this copy.
    std::memcpy(header, &stream, ByteStream::kHeaderSize);
    header[0] |= ByteStream::kFlagChunkPrepared;
    // Both length bytes from what is sent: a prepared chunk may be cut to the room.
    writeU16(header + 7, static_cast<std::uint16_t>(count));
    std::memcpy(output + kStreamOverhead, source, count);
    // Cleared only in the local stream, after the header was copied: the next call then cuts a new
    // chunk from the current position.
    stream.setFlags(stream.getFlags() & ~ByteStream::kFlagChunkPrepared);
    return count + kStreamOverhead;
}

}  // namespace

// The flags take precedence over the storage, and the unknown flag over the alien one.
StructureValueSerializer getStructureValueSerializer(const Value& value) {
    if ((value.getFlags() & Value::kFlagUnknownStructure) != 0) {
        return StructureValueSerializer::Unknown;
    }
    if ((value.getFlags() & Value::kFlagAlienStructure) != 0) {
        return StructureValueSerializer::Alien;
    }
    // Bytes still in wire form are no native image: re-send them as they came.
    if (value.getStorage() == Value::STORAGE_SERIALIZED) {
        return StructureValueSerializer::Unknown;
    }
    return StructureValueSerializer::Metadata;
}

std::uint32_t Serializer::getSerializationLength(const Value& value, std::uintptr_t position) {
    const std::uint16_t type = value.getType();
    const void* data = value.getData();
    if (type >= kFirstStructureTypeId) {
        if (data == nullptr) {
            return 0;
        }
        // The structure header sits behind the type id, so its padding is worked out from 2 bytes
        // further on.
        const std::uint32_t length = structureLength(value, position + kTypeIdSize);
        return length == 0 ? 0 : kTypeIdSize + length;
    }
    if (type == STRING) {
        return data == nullptr
                   ? 0
                   : kTypeIdSize +
                         static_cast<std::uint32_t>(std::strlen(static_cast<const char*>(data))) +
                         1;
    }
    if (type == LIST_OF_BYTES) {
        if (data == nullptr) {
            return 0;
        }
        const auto& stream = *static_cast<const ByteStream*>(data);
        if (stream.isChunkPrepared()) {
            return kStreamOverhead + stream.getChunkLength();
        }
        // Counts what one message can carry of an unprepared stream, not the whole rest: the data
        // part is capped at kMaxChunkLength.
        return kTypeIdSize +
               std::min<std::uint32_t>(streamRemaining(stream) + ByteStream::kHeaderSize,
                                       ByteStream::kHeaderSize + ByteStream::kMaxChunkLength);
    }
    const std::uint32_t size = SCALAR_VALUE_DATA_SIZE[type];
    // A type without payload needs no data and still gives 2, which keeps 0 free to mean failure.
    // A 4-byte scalar gives 6, or 0 when its data is null.
    return size > 0 && data == nullptr ? 0 : kTypeIdSize + size;
}

std::uint32_t Serializer::getSerializationLength(const ParameterList& list,
                                                 std::uintptr_t position) {
    const std::uint64_t count = list.getCount();
    if (count > kMaxParameterCount) {
        return 0;
    }
    // Starts at 1 for the count byte, and each value is measured behind the ones before it. At
    // position 20, a 4-byte and an 8-byte scalar are measured at 21 and 27, and the total is 1 + 6
    // + 10 = 17. An empty list gives 1.
    std::uint32_t total = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const Value* value = list.getValue(i);
        const std::uint32_t length =
            value != nullptr ? getSerializationLength(*value, position + total) : 0;
        if (length == 0) {
            return 0;
        }
        total += length;
    }
    return total;
}

std::uintptr_t Serializer::positionOf(const std::uint8_t* output) const {
    // With a frame set, output must point into that frame for the difference to be a position.
    return mpFrame != nullptr ? static_cast<std::uintptr_t>(output - mpFrame) : addressOf(output);
}

std::uint32_t Serializer::serializeValue(const Value& value, std::uint8_t* output,
                                         std::uint32_t room, bool flag) const {
    if (output == nullptr || room < kTypeIdSize) {
        return 0;
    }
    const std::uint16_t type = value.getType();
    if (type >= kFirstStructureTypeId) {
        if (value.getData() == nullptr) {
            return 0;
        }
        // Written before the structure is known to fit, so a result of 0 can leave these 2 bytes
        // changed.
        writeU16(output, type);
        const std::uint32_t length =
            serializeStructure(value, output + kTypeIdSize, room - kTypeIdSize,
                               positionOf(output) + kTypeIdSize, flag || type < 256);
        return length == 0 ? 0 : kTypeIdSize + length;
    }
    if (type == LIST_OF_BYTES) {
        if (value.getData() == nullptr) {
            return 0;
        }
        writeU16(output, type);
        // The value is const but the stream behind it is not: sending changes its position, chunk
        // length and flags.
        return serializeByteStream(*static_cast<ByteStream*>(value.getData()), output, room);
    }
    // Only strings and table-sized types get here, and their length does not depend on the
    // position, so 0 will do.
    const std::uint32_t length = getSerializationLength(value, 0);
    if (length == 0 || length > room) {
        return 0;
    }
    writeU16(output, type);
    if (length > kTypeIdSize) {
        std::memcpy(output + kTypeIdSize, value.getData(), length - kTypeIdSize);
    }
    return length;
}

bool Serializer::serializeValue(const Value& value, bool flag) {
    // Also keeps getRoom from wrapping below zero.
    if (mpFrame == nullptr || mPosition >= mFrameLength) {
        return false;
    }
    const std::uint32_t written = serializeValue(value, mpFrame + mPosition, getRoom(), flag);
    mPosition += written;
    return written != 0;
}

// On failure the count byte and the values already written stay in the frame and the position is
// not wound back, so a caller that goes on using the frame has to deal with the partial list.
bool Serializer::serializeParameterList(const ParameterList& list, bool flag) {
    const std::uint64_t count = list.getCount();
    if (mpFrame == nullptr || mPosition >= mFrameLength || count > kMaxParameterCount) {
        return false;
    }
    mpFrame[mPosition++] = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Value* value = list.getValue(i);
        if (value == nullptr || !serializeValue(*value, flag)) {
            return false;
        }
    }
    return true;
}

bool Deserializer::deserializeValue(Value& out, std::uint8_t* input, std::uint32_t length,
                                    std::uint32_t& consumed) {
    if (input == nullptr || length < kTypeIdSize) {
        return false;
    }
    const std::uint16_t type = readU16(input);
    std::uint8_t* data = input + kTypeIdSize;
    std::uint8_t flags = Value::kLocalFlags;
    std::uint32_t needed = 0;
    if (type >= kFirstStructureTypeId) {
        // Both header bytes must be there before L is read.
        if (length < kTypeIdSize + StructureHeader::kSize) {
            return false;
        }
        // Header bytes 0x2C 0x01 give L = 44 + 256 = 300, so the value takes 2 + 2 + 300 = 304
        // bytes.
        needed = kTypeIdSize + StructureHeader::kSize + StructureHeader::getLength(data);
        // The serialized storage mark makes getStructureValueSerializer treat the value as wire
        // bytes if it is sent on. Type ids below 256 count as bound whatever bit 4 says, matching
        // the flag forced for them in serializeValue.
        flags = static_cast<std::uint8_t>(
            (StructureHeader::hasBit5(data) ? Value::kFlagTypeValid : 0) |
            ((type < 256 || StructureHeader::hasBit4(data)) ? Value::kFlagTypeBinding : 0) |
            (Value::STORAGE_SERIALIZED << 2));
        // Its clean-up and in-place decoding go through the version-9 structure codec.
        IProtocol::getInstanceForInternalUse();
    } else if (type == STRING) {
        // The search stops at the end of the message. For "abc" the terminator is at offset 5, so
        // 6 bytes are needed.
        const void* end = std::memchr(data, 0, length - kTypeIdSize);
        if (end == nullptr) {
            return false;
        }
        needed = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(end) - input) + 1;
    } else if (type == LIST_OF_BYTES) {
        // The stream takes the rest of the message; its header and the chunk it announces
        // must be there.
        if (length < kStreamOverhead || readU16(data + 7) > length - kStreamOverhead) {
            return false;
        }
        // Nothing remains behind a stream, so it can only be the last value of a list.
        needed = length;
    } else {
        needed = kTypeIdSize + SCALAR_VALUE_DATA_SIZE[type];
    }
    if (needed > length) {
        return false;
    }
    // Assigned only after every check has passed.
    out = Value(type, flags, 9, data);
    consumed = needed;
    return true;
}

bool Deserializer::deserializeValue(Value& out) {
    std::uint32_t consumed = 0;
    if (!deserializeValue(out, mpInput + mConsumed, getRemaining(), consumed)) {
        return false;
    }
    mConsumed += consumed;
    return true;
}

bool Deserializer::deserializeParameterListLength(std::uint8_t& count) {
    if (mpInput == nullptr || getRemaining() == 0) {
        return false;
    }
    count = mpInput[mConsumed++];
    return true;
}

bool Deserializer::deserializeParameterList(ParameterList& list) {
    std::uint8_t count = 0;
    if (!deserializeParameterListLength(count) || !list.setCount(count)) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!deserializeValue(*list.getValue(i))) {
            // Cuts the list back to the values that were decoded: if the second of three fails, i
            // is 1 and one value stays. The bytes read so far remain consumed.
            list.setCount(i);
            return false;
        }
    }
    return true;
}

}  // namespace lattice::protocol_v9
