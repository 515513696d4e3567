/*
 * Supplies the ends of a protocol stack that tests can look into: a layer that keeps a copy of
 * each packet it is given, and a port that moves bytes through memory instead of a device. Packets
 * sent down end in RecordingLayer::sent or MemoryPort::writes, and packets handed up end in
 * RecordingLayer::received, where a test compares them byte for byte. A Stack has to live as long
 * as the test uses its layers, because its destructor cuts their links.
 */
#pragma once

#include "core/common/DebugLog.h"
#include "legacy/parley/base/PortBase.h"
#include "legacy/parley/base/ProtocolPacket.h"
#include "support/LogCapture.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace parleytest {

using Bytes = std::vector<uint8_t>;

// Reading moves the packet's read position, so this returns only the unread bytes and leaves the
// packet at its end. A caller that wants the whole packet calls resetRead first.
inline Bytes packetBytes(Parley::ProtocolPacket& packet) {
    Bytes bytes(packet.getDataAvailable());
    packet.getData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

using testsupport::LogCapture;

// A layer that records what passes through it and answers with a chosen result.
class RecordingLayer : public Parley::ProtocolBase {
public:
    RecordingLayer() : ProtocolBase("Recording") {}
    int transmitPacket(Parley::ProtocolPacket* packet) override {
        // The packet may arrive partly read; without the rewind only its unread rest would be
        // recorded.
        packet->resetRead();
        sent.push_back(packetBytes(*packet));
        return sendResult;
    }
    int receivePacket(Parley::ProtocolPacket* packet) override {
        // There is no rewind on the way up: bytes the layer below has already consumed do not
        // appear in the record.
        received.push_back(packetBytes(*packet));
        return 0;
    }
    void resetReceive() override { ++resets; }
    Bytes sentBytes() const {
        Bytes all;
        for (const Bytes& b : sent) all.insert(all.end(), b.begin(), b.end());
        return all;
    }

    std::vector<Bytes> sent;
    std::vector<Bytes> received;
    int sendResult = 0;
    int resets = 0;
};

// A port over in-memory chunks: what one side of a pair writes, the other reads.
class MemoryPort : public Parley::PortBase {
public:
    explicit MemoryPort(const Parley::PortInfo* info = nullptr) : PortBase(info) {}

    bool configure() override { return true; }
    bool write(const uint8_t* data, unsigned length, unsigned* written) override {
        std::shared_ptr<MemoryPort> peer;
        {
            // The lock covers this port's own state and is released before feed takes the peer's
            // mutex. Held across that call, two ports writing to each other at once could each
            // wait for the other.
            std::lock_guard<std::mutex> guard(mMutex);
            if (failWrite) return false;
            writes.emplace_back(data, data + length);
            peer = mPeer.lock();
        }
        if (peer) peer->feed(Bytes(data, data + length));
        if (written) *written = length;
        return true;
    }
    bool read(uint8_t* buffer, unsigned capacity, unsigned* received) override {
        std::lock_guard<std::mutex> guard(mMutex);
        if (failRead) return false;
        unsigned n = 0;
        // One read never joins two chunks, and a chunk larger than the buffer leaves its rest at
        // the front: 5 bytes read with capacity 3 come as 3 and then 2. An empty queue is a
        // success with zero bytes, not a failure.
        if (!mIncoming.empty()) {
            Bytes& chunk = mIncoming.front();
            n = static_cast<unsigned>(std::min<size_t>(capacity, chunk.size()));
            std::copy(chunk.begin(), chunk.begin() + n, buffer);
            chunk.erase(chunk.begin(), chunk.begin() + n);
            if (chunk.empty()) mIncoming.pop_front();
        }
        if (received) *received = n;
        return true;
    }
    void feed(Bytes chunk) {
        std::lock_guard<std::mutex> guard(mMutex);
        mIncoming.push_back(std::move(chunk));
    }
    void setFailRead(bool fail) {
        std::lock_guard<std::mutex> guard(mMutex);
        failRead = fail;
    }
    static std::pair<std::shared_ptr<MemoryPort>, std::shared_ptr<MemoryPort>> makePair() {
        auto a = std::make_shared<MemoryPort>();
        auto b = std::make_shared<MemoryPort>();
        // The links are weak, so the ports do not keep each other alive; once one is gone, the
        // other's writes still succeed and are only recorded.
        a->mPeer = b;
        b->mPeer = a;
        return {a, b};
    }

    std::vector<Bytes> writes;
    bool failWrite = false;

private:
    std::mutex mMutex;
    std::deque<Bytes> mIncoming;
    std::weak_ptr<MemoryPort> mPeer;
    bool failRead = false;
};

// Links the layers above the bottom one, lowest first.
inline void link(const std::vector<std::shared_ptr<Parley::ProtocolBase>>& layers) {
    for (size_t i = 1; i < layers.size(); ++i) {
        layers[i - 1]->setUpperLayer(layers[i]);
        layers[i]->setLowerLayer(layers[i - 1]);
    }
}

// A linked stack, lowest layer first, whose links are cut again at the end of the test.
struct Stack {
    explicit Stack(std::vector<std::shared_ptr<Parley::ProtocolBase>> all)
        : layers(std::move(all)) {
        link(layers);
    }
    ~Stack() {
        for (const auto& layer : layers) {
            layer->setUpperLayer(nullptr);
            layer->setLowerLayer(nullptr);
        }
    }
    std::vector<std::shared_ptr<Parley::ProtocolBase>> layers;
};

// Feeds the bytes to the layer in chunks cut at the given points.
inline void feedInChunks(Parley::ProtocolBase& layer, const Bytes& bytes,
                         const std::vector<size_t>& cuts) {
    size_t from = 0;
    // The extra pass after the last cut takes the rest. Cuts must ascend and stay within the
    // bytes: 18 bytes with a cut at 5 arrive as 5 and 13, and a repeated cut adds no empty packet.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        if (to > from) {
            Parley::ProtocolPacket chunk(bytes.data() + from, static_cast<uint32_t>(to - from));
            layer.receivePacket(&chunk);
        }
        from = to;
    }
}

}  // namespace parleytest
