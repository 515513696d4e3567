#pragma once

// Splits a fuzz input into the chunks a port would hand up: each chunk is one length byte
// (1 + value % 128 bytes follow, fewer at the end) and its bytes, so the input chooses where
// the stream is cut.
#include "core/common/DebugLog.h"
#include "legacy/parley/base/ProtocolPacket.h"

#include <cstddef>
#include <cstdint>

// Log lines would only slow the run down.
inline const bool kLogQuietly = [] {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return true;
}();

template <typename Feed>
void forEachChunk(const uint8_t* data, size_t size, Feed feed) {
    size_t at = 0;
    while (at < size) {
        size_t length = 1 + data[at++] % 128;
        if (length > size - at) length = size - at;
        Parley::ProtocolPacket chunk(data + at, static_cast<uint32_t>(length));
        feed(chunk);
        at += length;
    }
}

// Ends the run loudly when a property of the receiver does not hold.
inline void check(bool condition) {
    if (!condition) __builtin_trap();
}
