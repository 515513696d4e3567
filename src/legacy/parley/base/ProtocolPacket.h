#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Parley {

// A growable byte buffer with a read position, handed between the layers of a stack.
// Used by one thread at a time.
class ProtocolPacket {
public:
    ProtocolPacket() = default;
    explicit ProtocolPacket(uint32_t capacity);
    ProtocolPacket(const uint8_t* bytes, uint32_t length);

    void put(uint8_t byte);
    void put(const uint8_t* bytes, uint32_t length);
    // Appends all bytes of `other`, whatever its read position; leaves that at its end.
    void append(ProtocolPacket& other);

    // The caller checks hasData() first.
    uint8_t get() { return mData[mReadPos++]; }
    uint8_t peek() const { return mData[mReadPos]; }
    // Copies at most `length` bytes from the read position and advances past them.
    uint32_t getData(uint8_t* buffer, uint32_t length);
    // The byte at read position + offset, or null past the data.
    uint8_t* getDataPtr(uint32_t offset);

    bool hasData() const { return mReadPos != mSize; }
    uint32_t getDataAvailable() const { return mSize - mReadPos; }
    // The capacity, not the number of bytes held.
    uint32_t getSize() const { return static_cast<uint32_t>(mData.size()); }
    uint32_t getSpaceAvailable() const { return getSize() - mSize; }
    void ensureSize(uint32_t n);
    void reset();
    void resetRead() { mReadPos = 0; }
    // Drops up to `count` unread bytes from the end.
    void removeTail(uint32_t count);
    std::string dumpPacket(uint8_t headerLength) const;

private:
    std::vector<uint8_t> mData;  // its size is the capacity
    uint32_t mSize = 0;
    uint32_t mReadPos = 0;
};

}  // namespace Parley
