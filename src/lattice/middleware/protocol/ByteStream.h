#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lattice/middleware/protocol/ProtocolV9Bytes.h"

namespace lattice {

// The byte-stream block: a 9-byte header, then the data. In memory the whole stream follows
// the header; on the wire (and in a received value) only the current chunk does.
// Header: flags, total length (u24), position (u24), chunk length (u16), little-endian.
class ByteStream {
public:
    static constexpr std::size_t kHeaderSize = 9;
    static constexpr std::uint8_t kFlagChunkPrepared = 0x02;
    static constexpr std::uint32_t kMaxLength = 0xFFFFFF;
    // Data bytes one frame carries at most (464 bytes with type id and header).
    static constexpr std::uint32_t kMaxChunkLength = 453;

    // Lays a stream header over a block of at least kHeaderSize + totalLength bytes.
    static ByteStream* init(void* block, std::uint32_t totalLength) {
        auto* stream = static_cast<ByteStream*>(block);
        std::memset(stream->mHeader, 0, kHeaderSize);
        stream->setTotalLength(totalLength);
        return stream;
    }

    std::uint8_t getFlags() const { return mHeader[0]; }
    void setFlags(std::uint8_t flags) { mHeader[0] = flags; }
    bool isChunkPrepared() const { return (mHeader[0] & kFlagChunkPrepared) != 0; }
    std::uint32_t getTotalLength() const { return protocol_v9::readU24(mHeader + 1); }
    void setTotalLength(std::uint32_t length) { protocol_v9::writeU24(mHeader + 1, length); }
    std::uint32_t getPosition() const { return protocol_v9::readU24(mHeader + 4); }
    void setPosition(std::uint32_t position) { protocol_v9::writeU24(mHeader + 4, position); }
    std::uint16_t getChunkLength() const { return protocol_v9::readU16(mHeader + 7); }
    void setChunkLength(std::uint16_t length) { protocol_v9::writeU16(mHeader + 7, length); }

    // The bytes after the header.
    std::uint8_t* getData() { return mHeader + kHeaderSize; }
    const std::uint8_t* getData() const { return mHeader + kHeaderSize; }

private:
    std::uint8_t mHeader[kHeaderSize];
};

static_assert(sizeof(ByteStream) == ByteStream::kHeaderSize);

}  // namespace lattice
