#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Task {

// The bytes a chunked read has collected so far, in a buffer of the whole length. Device
// answers are appended only while they fit.
class ChunkedReadBuffer {
public:
    explicit ChunkedReadBuffer(std::uint32_t length) : mBuffer(length) {}

    void reset() { mReceived = 0; }
    std::uint32_t length() const { return static_cast<std::uint32_t>(mBuffer.size()); }
    std::uint32_t received() const { return mReceived; }
    std::uint32_t remaining() const { return length() - mReceived; }
    bool complete() const { return mReceived == length(); }
    // What the progress report says: the share received, 1 for an empty read.
    float fraction() const {
        return length() ? static_cast<float>(mReceived) / static_cast<float>(length()) : 1.0f;
    }

    // Appends `count` bytes; stores nothing and answers false when they would pass the end.
    bool append(const std::uint8_t* bytes, std::uint32_t count) {
        if (count > remaining()) return false;
        if (count) std::memcpy(mBuffer.data() + mReceived, bytes, count);
        mReceived += count;
        return true;
    }

    // Copies at most `count` of the bytes received; returns how many it copied.
    std::uint32_t copyTo(void* destination, std::uint32_t count) const {
        const std::uint32_t n = std::min(count, mReceived);
        if (n) std::memcpy(destination, mBuffer.data(), n);
        return n;
    }

private:
    std::vector<std::uint8_t> mBuffer;
    std::uint32_t mReceived = 0;
};

}  // namespace Task
