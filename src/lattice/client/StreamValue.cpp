/*
 * Wraps bytes in the middleware's byte-stream layout and reads them back out of such values. The
 * constructor copies the input into a single allocation for header and data, which the destructor
 * frees. Both getValue and readByteList give out pointers into existing storage, so their results
 * are usable only while that storage lives.
 */
#include "lattice/client/StreamValue.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "lattice/middleware/protocol/ByteStream.h"
#include "platform/ltport/LtPort.h"

namespace ltclient {

StreamValue::StreamValue(const std::uint8_t* data, std::size_t length) : mStream(nullptr) {
    if (length > lattice::ByteStream::kMaxLength) {
        throw std::length_error("byte stream longer than 16777215 bytes");
    }
    void* block = LtMemAlloc(lattice::ByteStream::kHeaderSize + length);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    mStream = lattice::ByteStream::init(block, static_cast<std::uint32_t>(length));
    // An empty stream may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (length > 0) {
        std::memcpy(mStream->getData(), data, length);
    }
}

StreamValue::~StreamValue() { LtMemFree(mStream); }

lattice::Value StreamValue::getValue() const {
    return lattice::Value(lattice::LIST_OF_BYTES, lattice::Value::kLocalFlags, 0, mStream);
}

void StreamValue::copy(const ValueBase&) {}

bool readByteList(const lattice::Value& value, const std::uint8_t*& data, std::size_t& length) {
    const auto* stream = lattice::Value::ConversionHelper<lattice::ByteStream*>::convertTo(value);
    if (value.getType() != lattice::LIST_OF_BYTES || stream == nullptr) {
        return false;
    }
    const bool received = value.getProtocolVersion() != 0;
    data = stream->getData();
    // The condition groups as (received || prepared), so the total length is used only for a local
    // block with no chunk prepared.
    length =
        received || stream->isChunkPrepared() ? stream->getChunkLength() : stream->getTotalLength();
    return true;
}

}  // namespace ltclient
