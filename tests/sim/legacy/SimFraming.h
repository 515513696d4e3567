#pragma once

// The wire formats the legacy NSP simulator speaks, written from the byte layouts and kept apart
// from the server's own protocol code, so a mistake there is not mirrored here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace legacysim {

using Bytes = std::vector<std::uint8_t>;

// CRC-16, polynomial 0x1021, register from `seed`, no reflection, no final XOR.
std::uint16_t crc16(const std::uint8_t* data, std::size_t length, std::uint16_t seed = 0xFFFF);

// One NSP packet: the 12-byte little-endian header and its data.
struct NspMessage {
    static constexpr std::size_t kHeaderSize = 12;
    static constexpr std::size_t kMaxData = 1044;

    std::uint8_t id = 0;
    std::uint8_t subId = 0;
    std::uint8_t flags = 0;
    std::uint8_t errorFlags = 0;
    std::uint16_t connectionId = 0;
    std::uint16_t packetNumber = 0;
    Bytes data;

    Bytes toBytes() const;
};

// Cuts a byte stream into NSP packets by their headers; a header announcing more than the
// largest data field drops what is buffered.
class NspStream {
public:
    void feed(const std::uint8_t* data, std::size_t length);
    bool next(NspMessage& message);

private:
    Bytes mBuffer;
    std::deque<NspMessage> mReady;
};

// USB frames: a first frame (0x5D) with the frame count, further frames (0x5E) with their
// sequence number, each with a header CRC and a CRC over header and data; 54 data bytes a frame.
class UsbFrames {
public:
    static constexpr std::size_t kMaxFrameData = 54;

    static Bytes encode(const Bytes& packet);
    // Takes frame bytes; whole packets come out of `next`.
    void feed(const std::uint8_t* data, std::size_t length);
    bool next(Bytes& packet);

private:
    void parse();

    Bytes mBuffer;
    std::vector<Bytes> mSlots;
    std::size_t mFilled = 0;
    bool mInPacket = false;
    std::deque<Bytes> mReady;
};

}  // namespace legacysim
