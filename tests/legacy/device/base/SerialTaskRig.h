#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "legacy/device/base/NspTaskRig.h"
#include "legacy/parley/protocols/AcwHost.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/frames/Checksum.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"

namespace devicetest {

using parleytest::Bytes;

// The dive computer end of a CSP port pair: its own CSP layer reads the requests (both
// directions share the framing) and answers each with what its script gives.
class CspPeer {
public:
    using Script = std::function<std::vector<Parley::CspPacket>(const Parley::CspPacket&)>;

    static Parley::CspPacket packet(std::uint8_t id, const Bytes& data, std::uint8_t spare = 0) {
        Parley::CspPacket answer;
        answer.id = id;
        answer.spare = spare;
        answer.length = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), answer.data);
        return answer;
    }

    // Sends the answers due, then reads the requests and answers them.
    void serve() {
        for (const Parley::CspPacket& answer : later) send(answer);
        later.clear();
        port->poll();
        Parley::CspPacket request;
        while (csp->getReceivedPacket(request)) {
            requests.push_back(request);
            if (script)
                for (const Parley::CspPacket& answer : script(request)) send(answer);
        }
    }
    void send(const Parley::CspPacket& answer) {
        if (csp->transmitPacket(answer) == 0) fresh = true;
    }
    // The data bytes of request i.
    Bytes data(std::size_t i) const {
        return Bytes(requests.at(i).data, requests.at(i).data + requests.at(i).length);
    }

    std::shared_ptr<parleytest::MemoryPort> port;
    std::shared_ptr<Parley::CspProtocol> csp = std::make_shared<Parley::CspProtocol>();
    std::vector<Parley::CspPacket> requests;
    // Sent at the start of the next serve, before the requests are read: answers that come
    // late.
    std::vector<Parley::CspPacket> later;
    Script script;
    bool fresh = false;
};

// The ACW dive computer end: requests are read as the raw frames the host's layer wrote, and
// answers go out as raw reply frames.
class AcwPeer {
public:
    using Script = std::function<std::vector<Bytes>(const Bytes&)>;

    // Appends the XOR of all bytes.
    static Bytes framed(Bytes bytes) {
        bytes.push_back(Parley::xorChecksum(bytes.data(), static_cast<unsigned>(bytes.size())));
        return bytes;
    }
    // A memory reply: command, address, count, data.
    static Bytes memoryReply(std::uint8_t command, std::uint16_t address, const Bytes& data) {
        Bytes bytes = {command, static_cast<std::uint8_t>(address >> 8),
                       static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(data.size())};
        bytes.insert(bytes.end(), data.begin(), data.end());
        return framed(bytes);
    }
    // A profile reply: command, count, data.
    static Bytes partReply(std::uint8_t command, const Bytes& data) {
        Bytes bytes = {command, static_cast<std::uint8_t>(data.size())};
        bytes.insert(bytes.end(), data.begin(), data.end());
        return framed(bytes);
    }

    void serve() {
        if (!holdLater || !holdLater()) {
            for (const Bytes& reply : later) send(reply);
            later.clear();
        }
        std::uint8_t buffer[256];
        unsigned n = 0;
        while (port->read(buffer, sizeof(buffer), &n) && n > 0) {
            const Bytes request(buffer, buffer + n);
            requests.push_back(request);
            if (script)
                for (const Bytes& reply : script(request)) send(reply);
        }
    }
    void send(const Bytes& reply) {
        unsigned written = 0;
        if (port->write(reply.data(), static_cast<unsigned>(reply.size()), &written)) fresh = true;
    }

    std::shared_ptr<parleytest::MemoryPort> port;
    std::vector<Bytes> requests;
    std::vector<Bytes> later;
    // While it answers true the late answers wait: a computer that falls silent.
    std::function<bool()> holdLater;
    Script script;
    bool fresh = false;
};

// The real host, except that a poll with nothing on its way returns at once and moves the
// fake clock by the wait it was given. The peer is served inside the poll, in the task's
// thread.
template <typename Host, typename Peer>
class SerialTestHost : public Host {
public:
    int poll(unsigned timeout) override {
        waits.push_back(timeout);
        if (!peer) return Host::poll(timeout);
        peer->serve();
        if (peer->fresh) {
            peer->fresh = false;
            return pollWithAnswers(timeout);
        }
        clock.advance(timeout);
        return Host::poll(0);
    }

    FakeClock clock;
    Peer* peer = nullptr;
    std::vector<unsigned> waits;

protected:
    virtual int pollWithAnswers(unsigned timeout) { return Host::poll(timeout); }
};

using CspTestHost = SerialTestHost<Parley::CspHost, CspPeer>;

class AcwTestHost : public SerialTestHost<Parley::AcwHost, AcwPeer> {
public:
    // Off: each answer is routed alone, without the copy the host adds after a burst, so that
    // a task's own handling of parts can be shown.
    bool endOfBurstCopy = true;

protected:
    int pollWithAnswers(unsigned timeout) override {
        if (endOfBurstCopy) return AcwHost::poll(timeout);
        if (!getPort()) return -3;
        getPort()->poll();
        Parley::AcwPacket packet;
        while (getAcwLayer()->getReceivedPacket(packet)) routePacket(packet);
        return 0;
    }
};

// A task's device on one end of an in-memory port pair with the real layer and host above
// it, the scripted peer on the other end.
template <typename Host, typename Layer, typename Peer>
struct SerialRig {
    SerialRig() {
        auto pair = parleytest::MemoryPort::makePair();
        hostPort = pair.first;
        peer.port = pair.second;
        hostStack = std::make_unique<parleytest::Stack>(
            std::vector<std::shared_ptr<Parley::ProtocolBase>>{hostPort, layer});
        host->peer = &peer;
        host->initForPort(hostPort);
    }
    ~SerialRig() { host->releasePort(); }

    // Gives the task the fake clock and records its progress.
    template <typename T>
    T& prepare(T& task) {
        task.mpTimer = std::make_shared<Timer>(host->clock.clock());
        task.setProgressCB(
            [this](void*, Task::DeviceTask*, float fraction) { progress.push_back(fraction); },
            nullptr);
        return task;
    }

    std::shared_ptr<parleytest::MemoryPort> hostPort;
    std::shared_ptr<Layer> layer = std::make_shared<Layer>();
    Peer peer;
    std::unique_ptr<parleytest::Stack> hostStack;
    std::shared_ptr<Host> host = std::make_shared<Host>();
    RigDevice device{host};
    std::vector<float> progress;
};

struct CspRig : SerialRig<CspTestHost, Parley::CspProtocol, CspPeer> {
    CspRig() {
        peerStack = std::make_unique<parleytest::Stack>(
            std::vector<std::shared_ptr<Parley::ProtocolBase>>{peer.port, peer.csp});
    }
    std::unique_ptr<parleytest::Stack> peerStack;
};

struct AcwRig : SerialRig<AcwTestHost, Parley::AcwProtocol, AcwPeer> {
    // Tests that do not show the pacing skip the pause after each reply.
    AcwRig() { layer->setReplyPause(std::chrono::milliseconds(0)); }
};

}  // namespace devicetest
