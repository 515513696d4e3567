// A KBEM stream as the settings, points-of-interest and path writes send it to a watch (encoded
// from what a client or a stored file gave), cut into packets the way the split-write and
// KFL path tasks cut it, each packet acknowledged whole. Bytes 0-1 give the packet capacity
// (little-endian, at most a packet's record room); the rest is the stream. Every packet must
// hold whole records inside the stream and within the capacity, and the walk must end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/device/nsp/NspStreamFraming.h"

namespace {

using namespace Task::NSP;

void check(bool condition) {
    if (!condition) std::abort();
}

void splitWrites(const std::uint8_t* data, std::uint32_t total, std::uint32_t capacity) {
    NspStreamWriteRequest request;
    std::uint32_t ack = 0;
    // Each packet moves the acknowledged offset on by at least one byte, or ends the walk.
    for (std::uint32_t packets = 0; packets <= total + 1; ++packets) {
        std::uint32_t length = 0;
        request.final = 0;
        if (!nextNspPacket(request, length, ack, capacity, total, data)) return;
        check(length <= capacity && length <= NspStreamWriteRequest::kMaxRecords);
        check(length == 0 || (ack < total && length <= total - ack));
        if (length > 0) {
            // Whole records: each one's size fits the rest of the packet.
            std::uint32_t at = ack;
            while (at < ack + length) {
                const std::uint64_t size = getChunkSize(data + at, total - at);
                check(size > 0 && at + size <= ack + length);
                at += static_cast<std::uint32_t>(size);
            }
        }
        if (request.final) return;
        check(length > 0);
        ack += length;
    }
    std::abort();
}

void pathChunks(const std::uint8_t* data, std::uint32_t total, std::uint32_t capacity) {
    std::uint32_t ack = 0;
    for (std::uint32_t packets = 0; packets <= total + 1; ++packets) {
        std::uint32_t length = 0;
        std::uint32_t position = 0;
        bool final = false;
        if (!nextPathChunk(data, total, ack, capacity, length, final, position)) return;
        check(length <= capacity && (length == 0 || length <= total - ack));
        if (final) return;
        check(length > 0);
        ack += length;
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 3) return 0;
    const std::uint32_t capacity =
        std::min<std::uint32_t>(data[0] | data[1] << 8, NspStreamWriteRequest::kMaxRecords);
    // A copy of exactly the stream's size, so that a read past it is caught.
    const std::vector<std::uint8_t> stream(data + 2, data + size);
    const auto total = static_cast<std::uint32_t>(stream.size());
    const std::uint8_t* bytes = stream.empty() ? nullptr : stream.data();
    if (bytes == nullptr) return 0;
    splitWrites(bytes, total, capacity);
    pathChunks(bytes, total, capacity);
    return 0;
}
