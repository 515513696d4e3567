#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// One frame of a factory programming adapter: 0x11, the command, the data length
// (little-endian) and the data.
struct FapFrame {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> data;
};

// The frame bytes for a command and its data; data longer than a frame can announce is cut.
std::vector<std::uint8_t> makeFapFrame(std::uint8_t command, const std::uint8_t* data,
                                       std::size_t length);

// Rebuilds adapter frames from the bytes of the adapter's port, one byte at a time. A frame
// that announces more data than the receive buffer holds is skipped whole, so the receiver
// stays in step with the adapter.
class FapFrameReceiver {
public:
    static constexpr std::uint8_t kFrameStart = 0x11;
    static constexpr std::size_t kHeaderSize = 4;
    static constexpr std::size_t kMaxData = 1024;

    // True when the byte completed a frame, which is then in `frame`.
    bool feed(std::uint8_t byte, FapFrame& frame);
    void reset();

    // Frames skipped for their length so far.
    unsigned skippedFrames() const { return mSkippedFrames; }

private:
    enum State { kWaitStart, kHeader, kData, kSkip };

    bool complete(FapFrame& frame);

    std::array<std::uint8_t, kHeaderSize + kMaxData> mReceived{};
    State mState = kWaitStart;
    std::size_t mReceivePos = 0;
    std::size_t mLength = 0;
    unsigned mSkippedFrames = 0;
};
