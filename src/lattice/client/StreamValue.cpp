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
    if (length > 0) {
        std::memcpy(mStream->getData(), data, length);
    }
}

StreamValue::~StreamValue() { LtMemFree(mStream); }

lattice::Value StreamValue::getValue() const {
    return lattice::Value(lattice::LIST_OF_BYTES, lattice::Value::kLocalFlags, 0, mStream);
}

void StreamValue::copy(const ValueBase&) {}

}  // namespace ltclient
