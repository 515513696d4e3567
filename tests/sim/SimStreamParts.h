#pragma once

#include <cstdint>
#include <vector>

#include "lattice/middleware/base/Result.h"
#include "lattice/middleware/protocol/ByteStream.h"

namespace lattice::peer {

// Takes one part of a stream that a client PUTs in order into `buffer`: the first part starts
// it afresh. A part out of order or outside the stream empties the buffer and answers
// kBadRequest; kContinue while parts are missing, kOk once the stream is whole.
inline Result appendStreamPart(const ByteStream& part, std::vector<std::uint8_t>& buffer) {
    const std::uint32_t count =
        part.isChunkPrepared() ? part.getChunkLength() : part.getTotalLength();
    const std::uint32_t end = part.isChunkPrepared() ? part.getPosition() : count;
    if (end < count || end > part.getTotalLength()) {
        buffer.clear();
        return kBadRequest;
    }
    if (end == count) buffer.clear();
    if (buffer.size() != end - count) {
        buffer.clear();
        return kBadRequest;
    }
    buffer.insert(buffer.end(), part.getData(), part.getData() + count);
    return end < part.getTotalLength() ? kContinue : kOk;
}

}  // namespace lattice::peer
