#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/base/Result.h"

namespace lattice {

// The 6-byte head of every frame: 0xA5, a 24-bit word (bits 0-4 message type, bit 7 routed,
// bits 8-17 payload length = frame length - 6) and the request id. A routed frame continues
// with a 25-byte routing block (destination serial, source serial, 0) before its body.
class DataMessageHeader {
public:
    static constexpr std::uint8_t kStartByte = 0xA5;
    static constexpr std::size_t kSize = 6;
    static constexpr std::size_t kRoutingBlockSize = 25;
    static constexpr std::size_t kRoutedSize = kSize + kRoutingBlockSize;
    static constexpr std::size_t kMaxFrameSize = 512;
    static constexpr std::uint8_t kRoutedBit = 0x80;
    static constexpr std::uint32_t kMaxPayloadLength = 0x3FF;

    // Writes the 6 header bytes.
    static void write(std::uint8_t* frame, std::uint8_t messageType, bool routed,
                      std::uint32_t payloadLength, std::uint16_t requestId);

    // The reader's check of a received frame: 200 accepted; 400 when the start byte, the
    // minimum size or the length field does not fit the received length; a routed frame
    // (not forwarded here) 501, or 400 when its payload cannot hold the routing block.
    static Result check(const std::uint8_t* frame, std::size_t length);

    // Field readers over at least kSize bytes.
    static std::uint8_t getMessageType(const std::uint8_t* frame) { return frame[1] & 0x1F; }
    static bool isRouted(const std::uint8_t* frame) { return (frame[1] & kRoutedBit) != 0; }
    static std::uint32_t getPayloadLength(const std::uint8_t* frame) {
        return (static_cast<std::uint32_t>(frame[2]) | static_cast<std::uint32_t>(frame[3]) << 8) &
               kMaxPayloadLength;
    }
    static std::uint16_t getRequestId(const std::uint8_t* frame) {
        return static_cast<std::uint16_t>(frame[4] | frame[5] << 8);
    }
    // Where the body starts: 6, or 31 when routed.
    static std::size_t getBodyOffset(const std::uint8_t* frame) {
        return isRouted(frame) ? kRoutedSize : kSize;
    }
};

// The 3-byte identifiers of message bodies. Lattice ids are not sent: the caller supplies the
// one that applies on receipt.
struct WireId {
    static constexpr std::size_t kSize = 3;

    // Byte 0: instance in the high nibble, execution context in the low; then the local
    // resource id big-endian.
    static void writeResourceId(std::uint8_t* out, ResourceId id);
    // Byte 0: execution context in bits 0-3, flag bit 2 in bit 5, bit 1 in bit 6, bit 0 in
    // bit 7; then the local client id big-endian.
    static void writeClientId(std::uint8_t* out, ClientId id);
    // A local id of 0xFFFF reads as the invalid id.
    static ResourceId readResourceId(const std::uint8_t* in, std::uint8_t latticeId);
    static ClientId readClientId(const std::uint8_t* in, std::uint8_t latticeId);
};

}  // namespace lattice
