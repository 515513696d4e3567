/*
 * Implements a growable byte buffer with a write end and a read position. put adds bytes at mSize,
 * getData copies from mReadPos and advances it, and append joins the whole of one packet onto
 * another. mData.size() is the capacity while mSize counts the bytes written, so what lies past
 * mSize is not content.
 */
#include "legacy/parley/base/ProtocolPacket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Parley {

ProtocolPacket::ProtocolPacket(uint32_t capacity) : mData(capacity) {}

ProtocolPacket::ProtocolPacket(const uint8_t* bytes, uint32_t length) : mData(length) {
    put(bytes, length);
}

void ProtocolPacket::put(uint8_t byte) {
    if (mSize == mData.size()) {
        mData.resize(std::max<size_t>(2 * mData.size(), mSize + 1));
    }
    mData[mSize++] = byte;
}

void ProtocolPacket::put(const uint8_t* bytes, uint32_t length) {
    if (mSize + static_cast<size_t>(length) > mData.size()) {
        // The same capacities as one put per byte would give.
        size_t capacity = mData.size();
        // With capacity 4, 3 bytes held and 6 to add, 9 are needed: 4 grows to 8, then to 16. The
        // + 1 lets a zero capacity grow at all.
        while (capacity < mSize + static_cast<size_t>(length)) {
            capacity = std::max<size_t>(2 * capacity, capacity + 1);
        }
        mData.resize(capacity);
    }
    if (length != 0) std::memcpy(mData.data() + mSize, bytes, length);
    mSize += length;
}

void ProtocolPacket::append(ProtocolPacket& other) {
    other.mReadPos = 0;
    if (&other == this) {
        // put may resize mData and invalidate a pointer into it, so a packet appended to itself is
        // copied first.
        const std::vector<uint8_t> copy(mData.begin(), mData.begin() + mSize);
        put(copy.data(), static_cast<uint32_t>(copy.size()));
        mReadPos = 0;
        return;
    }
    put(other.mData.data(), other.mSize);
    other.mReadPos = other.mSize;
}

uint32_t ProtocolPacket::getData(uint8_t* buffer, uint32_t length) {
    const uint32_t count = std::min(length, getDataAvailable());
    if (count != 0) std::memcpy(buffer, mData.data() + mReadPos, count);
    mReadPos += count;
    return count;
}

uint8_t* ProtocolPacket::getDataPtr(uint32_t offset) {
    // Widened to 64 bits so that a large offset cannot wrap round to a valid index.
    const uint64_t index = static_cast<uint64_t>(mReadPos) + offset;
    return index < mSize ? mData.data() + index : nullptr;
}

void ProtocolPacket::ensureSize(uint32_t n) {
    if (mData.size() < n) mData.resize(n);
}

void ProtocolPacket::reset() {
    mSize = 0;
    mReadPos = 0;
}

// Removes unread bytes only, so mSize does not fall below mReadPos.
void ProtocolPacket::removeTail(uint32_t count) { mSize -= std::min(count, getDataAvailable()); }

std::string ProtocolPacket::dumpPacket(uint8_t headerLength) const {
    std::string text = headerLength != 0 ? "[" : "";
    char hex[8];
    for (uint32_t i = 0; i < mSize; ++i) {
        // With a header length of 1, the bytes 1 and 2 print as "[0x01] [0x02]".
        if (i != 0) text += (headerLength != 0 && i == headerLength) ? "] [" : " ";
        std::snprintf(hex, sizeof hex, "0x%02x", mData[i]);
        text += hex;
    }
    if (headerLength != 0) text += "]";
    return text;
}

}  // namespace Parley
