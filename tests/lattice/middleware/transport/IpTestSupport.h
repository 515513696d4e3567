#pragma once

// Loopback sockets for the IP link tests: the peer side of a link, written with the port's
// socket calls.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "lattice/middleware/transport/CommAdapterFakes.h"
#include "lattice/middleware/transport/IpReceiver.h"
#include "platform/ltport/LtPort.h"

namespace lattice::test {

inline std::uint32_t loopback() {
    std::uint32_t address = 0;
    LtIPv4ResolveAddress("127.0.0.1", address);
    return address;
}

// Tries ports until make(port) succeeds; the start depends on the process so that parallel
// test processes rarely collide.
template <typename Make>
auto onFreePort(Make make, std::uint16_t& port) -> decltype(make(std::uint16_t{})) {
    std::uint16_t base = static_cast<std::uint16_t>(20000 + (getpid() * 37) % 30000);
    for (std::uint16_t i = 0; i < 200; ++i) {
        port = static_cast<std::uint16_t>(base + i * 7);
        if (auto made = make(port)) {
            return made;
        }
    }
    return nullptr;
}

// A frame of the wire format with the given type and payload bytes.
inline std::vector<std::uint8_t> makeFrame(std::uint8_t type, std::uint16_t requestId,
                                           std::size_t payloadLength, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> frame(6 + payloadLength, fill);
    frame[0] = 0xA5;
    frame[1] = type;
    frame[2] = static_cast<std::uint8_t>(payloadLength & 0xFF);
    frame[3] = static_cast<std::uint8_t>(payloadLength >> 8);
    frame[4] = static_cast<std::uint8_t>(requestId & 0xFF);
    frame[5] = static_cast<std::uint8_t>(requestId >> 8);
    return frame;
}

inline Buffer* frameBuffer(IBufferPool& pool, const std::vector<std::uint8_t>& frame) {
    Buffer* buffer =
        pool.allocate(IBufferPool::General, 0, static_cast<std::uint32_t>(frame.size()), 0);
    if (buffer != nullptr) {
        std::memcpy(buffer->getPayload(), frame.data(), frame.size());
        buffer->mLength = static_cast<std::uint16_t>(frame.size());
    }
    return buffer;
}

// Waits at most timeoutMs for condition, polling every millisecond.
template <typename Condition>
bool waitFor(Condition condition, std::uint32_t timeoutMs = 2000) {
    std::uint32_t start = LtTimestampGet();
    while (!condition()) {
        if (LtTimestampDifferenceMs(start, LtTimestampGet()) >
            static_cast<std::int32_t>(timeoutMs)) {
            return false;
        }
        LtThreadSleepMs(1);
    }
    return true;
}

// Starts the process-wide receiver for one test.
class IpTest : public ::testing::Test {
protected:
    void SetUp() override {
        LtPortInit();
        ASSERT_TRUE(IpReceiver::createInstance(Config{}));
    }
    void TearDown() override { IpReceiver::deleteInstance(); }
};

}  // namespace lattice::test
