#pragma once

#include <deque>
#include <mutex>

namespace Parley {

// Packets a protocol layer has assembled, waiting for its host's poll. The port's reader
// fills it, the polling thread empties it.
template <typename Packet>
class ReceivedPackets {
public:
    void push(const Packet& packet) {
        std::lock_guard<std::mutex> guard(mMutex);
        mPackets.push_back(packet);
    }

    bool pop(Packet& packet) {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mPackets.empty()) return false;
        packet = mPackets.front();
        mPackets.pop_front();
        return true;
    }

private:
    std::mutex mMutex;
    std::deque<Packet> mPackets;
};

}  // namespace Parley
