#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "legacy/device/base/EndDeviceTestSupport.h"
#include "core/common/Timer.h"
#include "legacy/device/base/DeviceTask.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/parley/base/ParleyTestSupport.h"

namespace devicetest {

// A clock that moves only when told; task timers read it, so waits are shown without waiting.
class FakeClock {
public:
    Timer::Clock clock() const {
        auto now = mNow;
        return [now] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
        };
    }
    void advance(unsigned milliseconds) { *mNow += milliseconds; }

private:
    std::shared_ptr<std::atomic<std::int64_t>> mNow =
        std::make_shared<std::atomic<std::int64_t>>(1000000000);
};

// The device end of the port pair: reads the requests the host sent and answers each with
// the packets its script gives, built from the documented layouts.
class NspPeer {
public:
    using Script = std::function<std::vector<Parley::NspPacket>(const Parley::NspPacket&)>;

    NspPeer() { nsp->setOriginFlag(Parley::NSP_FLAG_DEVICE); }

    // An answer to `request`: its id, sub-id, number and connection, the device's flags.
    static Parley::NspPacket answerTo(const Parley::NspPacket& request,
                                      std::uint8_t flags = Parley::NSP_FLAG_DEVICE |
                                                           Parley::NSP_FLAG_ACK,
                                      std::uint8_t errorFlags = 0) {
        Parley::NspPacket answer;
        answer.id = request.id;
        answer.subId = request.subId;
        answer.flags = flags;
        answer.errorFlags = errorFlags;
        answer.connectionId = request.connectionId;
        answer.packetNumber = request.packetNumber;
        return answer;
    }

    void serve() {
        // Packets the device sends before anything was asked, once.
        for (Parley::NspPacket& packet : unasked)
            if (nsp->transmitRawPacket(&packet) == 0) ++answersSent;
        unasked.clear();
        port->poll();
        Parley::NspPacket request;
        while (nsp->getReceivedPacket(request)) {
            requests.push_back(request);
            if (!script) continue;
            for (Parley::NspPacket& answer : script(request))
                if (nsp->transmitRawPacket(&answer) == 0) ++answersSent;
        }
    }

    std::shared_ptr<parleytest::MemoryPort> port;
    std::shared_ptr<Parley::NspProtocol> nsp = std::make_shared<Parley::NspProtocol>();
    std::vector<Parley::NspPacket> requests;
    Script script;
    std::vector<Parley::NspPacket> unasked;
    std::size_t answersSent = 0;
};

// The real NSP host, except that a poll with no answer on its way returns at once and moves
// the fake clock by the wait it was given. The peer is served inside the poll, in the task's
// thread.
class TestHost : public Parley::NspHost {
public:
    // The activity timer reads the fake clock too.
    explicit TestHost(FakeClock fake = FakeClock()) : NspHost(fake.clock()), clock(fake) {}

    int poll(unsigned timeout) override {
        waits.push_back(timeout);
        if (peer) peer->serve();
        if (peer && peer->answersSent > routed) {
            const std::size_t before = routed;
            const int result = NspHost::poll(10000);
            // Nothing came in the whole wait: the host dropped what is missing, so stop
            // waiting for it. Answers still on their way are waited for by the next poll.
            if (routed == before && result == 0) routed = peer->answersSent;
            return result;
        }
        clock.advance(timeout);
        return NspHost::poll(0);
    }
    bool routePacket(Parley::NspPacket& packet) override {
        ++routed;
        for (auto& inject : beforeRoute) inject(packet);
        return NspHost::routePacket(packet);
    }

    FakeClock clock;
    NspPeer* peer = nullptr;
    std::size_t routed = 0;
    std::vector<unsigned> waits;
    std::vector<std::function<void(Parley::NspPacket&)>> beforeRoute;
};

class RigDevice : public PlainDevice {
public:
    using PlainDevice::PlainDevice;
    void setMaxDataSize(std::uint32_t size) { mMaxDataSize = size; }
};

// A task's device on the host of one end of an in-memory port pair, the scripted peer on the
// other.
struct NspRig {
    NspRig() {
        auto pair = parleytest::MemoryPort::makePair();
        hostPort = pair.first;
        peer.port = pair.second;
        hostStack = std::make_unique<parleytest::Stack>(
            std::vector<std::shared_ptr<Parley::ProtocolBase>>{hostPort, hostNsp});
        peerStack = std::make_unique<parleytest::Stack>(
            std::vector<std::shared_ptr<Parley::ProtocolBase>>{peer.port, peer.nsp});
        host->peer = &peer;
        host->initForPort(hostPort);
    }
    ~NspRig() { host->releasePort(); }

    // Gives the task the fake clock and records its progress.
    template <typename T>
    T& prepare(T& task) {
        task.mpTimer = std::make_shared<Timer>(host->clock.clock());
        task.setProgressCB(
            [this](void*, Task::DeviceTask*, float fraction) { progress.push_back(fraction); },
            nullptr);
        return task;
    }

    // Answers every request with an acknowledgement.
    void ackAll() {
        peer.script = [](const Parley::NspPacket& request) {
            return std::vector<Parley::NspPacket>{NspPeer::answerTo(request)};
        };
    }

    std::shared_ptr<parleytest::MemoryPort> hostPort;
    std::shared_ptr<Parley::NspProtocol> hostNsp = std::make_shared<Parley::NspProtocol>();
    NspPeer peer;
    std::unique_ptr<parleytest::Stack> hostStack, peerStack;
    std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
    RigDevice device{host};
    std::vector<float> progress;
};

}  // namespace devicetest
