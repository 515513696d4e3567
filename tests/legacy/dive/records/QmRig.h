#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/base/NspExtendedDeviceInfo.h"
#include "legacy/device/base/SerialTaskRig.h"
#include "sim/legacy/SimCspDevice.h"

namespace qmtest {

using legacysim::Bytes;
using legacysim::SimCspDevice;

// The simulator's CSP computer behind the task rig: each request the driver sends reaches the
// simulator as its bytes and the simulator's answer comes back, so its request log gives the
// order. The rig's fake clock reaches the driver's tasks: a silent computer costs no time.
struct QmRig : devicetest::CspRig {
    QmRig() {
        peer.script = [this](const Parley::CspPacket& request) {
            const Bytes raw = SimCspDevice::packet(
                request.id, Bytes(request.data, request.data + request.length));
            return packets(sim.receive(raw.data(), raw.size()));
        };
    }

    // A driver named as the computer reports itself, serial 18520509, software 1.2.3.
    template <typename Model>
    std::unique_ptr<Model> make(const std::string& name) {
        NspExtendedDeviceInfo info;
        std::strncpy(info.name, name.c_str(), sizeof(info.name) - 1);
        std::memcpy(info.serial, "18520509", 8);
        info.swVersion = NspVersion(1, 2, 3);
        auto device = std::make_unique<Model>(info, host);
        device->setTaskClock(host->clock.clock());
        return device;
    }

    // Answers of the form id, 0, length, data, XOR.
    static std::vector<Parley::CspPacket> packets(const Bytes& bytes) {
        std::vector<Parley::CspPacket> out;
        std::size_t at = 0;
        while (at + 4 <= bytes.size() && at + 4 + bytes[at + 2] <= bytes.size()) {
            const std::uint8_t length = bytes[at + 2];
            out.push_back(devicetest::CspPeer::packet(
                bytes[at], Bytes(bytes.begin() + static_cast<long>(at) + 3,
                                 bytes.begin() + static_cast<long>(at) + 3 + length)));
            at += 4u + length;
        }
        return out;
    }

    // The requests with this id.
    std::vector<SimCspDevice::Request> requests(std::uint8_t id) const {
        std::vector<SimCspDevice::Request> out;
        for (const auto& r : sim.requests())
            if (r.id == id) out.push_back(r);
        return out;
    }

    SimCspDevice sim{27, 1, 2, 3};
};

}  // namespace qmtest
