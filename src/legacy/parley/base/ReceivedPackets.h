#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>
#include <vector>

namespace Parley {

// Packets a protocol layer has assembled, waiting for its host's poll. The port's reader
// fills it, the polling thread empties it. Each packet is kept at the size it uses (its
// leading bytes: the header and the data that came), and the queue holds at most kMaxBytes:
// a packet past that is dropped and the queue marked overflowed, for the host to fail the port.
template <typename Packet>
class ReceivedPackets {
    static_assert(std::is_trivially_copyable<Packet>::value, "kept as its bytes");

public:
    static constexpr std::size_t kMaxBytes = 1024 * 1024;
    // What a queued packet costs beside its bytes (its record in the queue), counted too.
    static constexpr std::size_t kPerPacket = sizeof(std::vector<std::uint8_t>);

    // used: how many leading bytes of the packet count (at most its size).
    bool push(const Packet& packet, std::size_t used = sizeof(Packet)) {
        if (used > sizeof(Packet)) used = sizeof(Packet);
        std::lock_guard<std::mutex> guard(mMutex);
        if (mOverflowed || mBytes + used + kPerPacket > kMaxBytes) {
            mOverflowed = true;
            return false;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
        mPackets.emplace_back(bytes, bytes + used);
        mBytes += used + kPerPacket;
        return true;
    }

    bool pop(Packet& packet) {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mPackets.empty()) return false;
        const std::vector<std::uint8_t>& front = mPackets.front();
        packet = Packet();
        std::memcpy(static_cast<void*>(&packet), front.data(), front.size());
        mBytes -= front.size() + kPerPacket;
        mPackets.pop_front();
        return true;
    }

    // The bytes held, records counted.
    std::size_t bytes() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mBytes;
    }
    bool overflowed() const { return mOverflowed; }

private:
    std::mutex mMutex;
    std::deque<std::vector<std::uint8_t>> mPackets;
    std::size_t mBytes = 0;
    std::atomic<bool> mOverflowed{false};
};

}  // namespace Parley
