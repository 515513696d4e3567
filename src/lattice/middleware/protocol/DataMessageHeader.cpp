/*
 * Packs and unpacks the fixed parts of a frame byte by byte, so the layout does not depend on the
 * host's byte order or struct padding. The header fields are little-endian, while the local ids in
 * message bodies are big-endian. The id readers take no length, so the caller must have made sure
 * that three bytes are there.
 */
#include "lattice/middleware/protocol/DataMessageHeader.h"

namespace lattice {

void DataMessageHeader::write(std::uint8_t* frame, std::uint8_t messageType, bool routed,
                              std::uint32_t payloadLength, std::uint16_t requestId) {
    frame[0] = kStartByte;
    frame[1] = static_cast<std::uint8_t>((messageType & 0x1F) | (routed ? kRoutedBit : 0));
    frame[2] = static_cast<std::uint8_t>(payloadLength);
    // Only bits 8 and 9 of the length fit here: 506 is sent as 0xFA, 0x01, and a length above 1023
    // would lose its upper bits.
    frame[3] = static_cast<std::uint8_t>((payloadLength >> 8) & 0x03);
    frame[4] = static_cast<std::uint8_t>(requestId);
    frame[5] = static_cast<std::uint8_t>(requestId >> 8);
}

Result DataMessageHeader::check(const std::uint8_t* frame, std::size_t length) {
    // The size test comes before any byte is read. The length must match exactly, so a frame with
    // trailing bytes is refused too.
    if (frame == nullptr || length < kSize || frame[0] != kStartByte ||
        getPayloadLength(frame) + kSize != length) {
        return 400;
    }
    if (isRouted(frame)) {
        return getPayloadLength(frame) < kRoutingBlockSize ? 400 : 501;
    }
    return 200;
}

void WireId::writeResourceId(std::uint8_t* out, ResourceId id) {
    out[0] = static_cast<std::uint8_t>(id.getInstance() << 4 | id.getExecutionContextId());
    out[1] = static_cast<std::uint8_t>(id.getLocalResourceId() >> 8);
    out[2] = static_cast<std::uint8_t>(id.getLocalResourceId());
}

void WireId::writeClientId(std::uint8_t* out, ClientId id) {
    const std::uint8_t flags = id.getFlags() & ClientId::kRequestFlags;
    out[0] = static_cast<std::uint8_t>(id.getExecutionContextId() | (flags & 0x04) << 3 |
                                       (flags & 0x02) << 5 | (flags & 0x01) << 7);
    out[1] = static_cast<std::uint8_t>(id.getLocalClientId() >> 8);
    out[2] = static_cast<std::uint8_t>(id.getLocalClientId());
}

ResourceId WireId::readResourceId(const std::uint8_t* in, std::uint8_t latticeId) {
    const auto local = static_cast<std::uint16_t>(in[1] << 8 | in[2]);
    if (local == Identifier::kNoLocalId) {
        return ResourceId(ID_INVALID_RESOURCE);
    }
    return ResourceId(local, latticeId, in[0] & 0x0F, in[0] >> 4);
}

ClientId WireId::readClientId(const std::uint8_t* in, std::uint8_t latticeId) {
    const auto local = static_cast<std::uint16_t>(in[1] << 8 | in[2]);
    if (local == Identifier::kNoLocalId) {
        return ClientId(ID_INVALID_CLIENT);
    }
    // Reverses the shifts of writeClientId: 0xA3 gives 1 | 0 | 4 = flags 5, with context 3 in the
    // low nibble.
    const auto flags =
        static_cast<std::uint8_t>((in[0] >> 7 & 0x01) | (in[0] >> 5 & 0x02) | (in[0] >> 3 & 0x04));
    return ClientId(local, latticeId, in[0] & 0x0F, flags);
}

}  // namespace lattice
