#pragma once

#include <cstddef>
#include <cstdint>

#include "lattice/client/ValueBase.h"

namespace lattice {
class ByteStream;
}

namespace ltclient {

// An owned byte list: a byte-stream block (9-byte header, then the bytes) from the
// middleware's allocator, handed out as a LIST_OF_BYTES view.
class StreamValue final : public ValueBase {
public:
    // Throws std::length_error for more bytes than the 24-bit length holds.
    StreamValue(const std::uint8_t* data, std::size_t length);
    ~StreamValue() override;
    StreamValue(const StreamValue&) = delete;
    StreamValue& operator=(const StreamValue&) = delete;

    lattice::Value getValue() const override;
    // A stream is never copied.
    void copy(const ValueBase& other) override;

    const lattice::ByteStream* getStream() const { return mStream; }

private:
    lattice::ByteStream* mStream;
};

// The bytes a LIST_OF_BYTES value holds. A received value (one decoded from a message) holds
// only its current chunk after the header, whatever total its header announces; a block made
// here holds all of it. False for another type or no data.
bool readByteList(const lattice::Value& value, const std::uint8_t*& data, std::size_t& length);

}  // namespace ltclient
