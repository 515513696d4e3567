#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/device/base/SerialTaskRig.h"
#include "legacy/dive/qm/Q22nDevice.h"
#include "legacy/dive/qm/Q22rDevice.h"
#include "legacy/dive/qm/Q23nDevice.h"
#include "legacy/dive/qm/Q24zDevice.h"
#include "legacy/dive/qm/Q26Device.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "sim/legacy/SimCspDevice.h"

namespace qmtest {

using legacysim::Bytes;
using legacysim::SimCspDevice;

// The identity every model is made with: serial 18520509, software 1.2.3.
inline NspExtendedDeviceInfo identity(const char* name) {
    NspExtendedDeviceInfo info;
    std::strncpy(info.name, name, sizeof(info.name));
    std::memcpy(info.serial, "0018520509", 10);
    info.swVersion = NspVersion(1, 2, 3);
    return info;
}

using Make = std::function<std::unique_ptr<QmUpgradeDevice>(std::shared_ptr<Parley::CspHost>)>;

template <typename Model>
Make maker(const char* name) {
    return [name](std::shared_ptr<Parley::CspHost> host) {
        return std::make_unique<Model>(identity(name), std::move(host));
    };
}

struct Model {
    const char* name;  // the model name plans carry
    Make make;
};

inline const Model kQ26{"QM", maker<Q26Device>("QM")};
inline const Model kQ24z{"Q24z", maker<Q24zDevice>("Q24z")};
inline const Model kQ23n{"Q23n", maker<Q23nDevice>("Q23n")};
inline const Model kQ22n{"Q22n", maker<Q22nDevice>("Q22n")};
inline const Model kQ22r{"Q22r", maker<Q22rDevice>("Q22r")};

inline boost::property_tree::ptree serialRow() {
    boost::property_tree::ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", "115200");
    options.put("parity", "n");
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", "duplex");
    return options;
}

// A model over the simulator's computer on a pseudo-terminal, through the real serial port,
// CSP layer and host.
struct SimComputer {
    explicit SimComputer(const Model& model)
        : rig(sim, serialRow()), device(model.make(rig.host)) {}

    // The requests the computer got, a request sent again (the wait for its answer ran out
    // on a busy machine) counted once.
    std::vector<SimCspDevice::Request> requests() const {
        std::vector<SimCspDevice::Request> out;
        for (const auto& r : sim.requests())
            if (out.empty() || out.back().id != r.id || out.back().data != r.data)
                out.push_back(r);
        return out;
    }
    // The ids of those requests since the last call.
    std::vector<std::uint8_t> takeIds() {
        std::vector<std::uint8_t> ids;
        const auto all = requests();
        for (std::size_t i = seen; i < all.size(); ++i) ids.push_back(all[i].id);
        seen = all.size();
        return ids;
    }

    SimCspDevice sim;
    devicetest::SerialDeviceRig<Parley::CspHost, Parley::CspProtocol> rig;
    std::unique_ptr<QmUpgradeDevice> device;
    std::size_t seen = 0;
};

// A model over the in-memory CSP rig: a scripted computer, and a fake clock that the model's
// tasks read, so that an unanswered request costs no real time.
struct TaskRigComputer {
    explicit TaskRigComputer(const Model& model) : device(model.make(rig.host)) {
        device->setTaskClock(rig.host->clock.clock());
    }

    // Answers each request as the simulator's computer would, except the ids listed, which get
    // no answer.
    void silenceIds(std::vector<std::uint8_t> ids) {
        rig.peer.script = [this, ids](const Parley::CspPacket& request) {
            std::vector<Parley::CspPacket> answers;
            for (std::uint8_t id : ids)
                if (request.id == id) return answers;
            answers.push_back(devicetest::CspPeer::packet(request.id, answer(request)));
            return answers;
        };
    }
    std::vector<std::uint8_t> ids() const {
        std::vector<std::uint8_t> out;
        for (const auto& r : rig.peer.requests) out.push_back(r.id);
        return out;
    }

    devicetest::CspRig rig;
    std::unique_ptr<QmUpgradeDevice> device;

private:
    static Bytes answer(const Parley::CspPacket& request) {
        switch (request.id) {
            case 48:
                return Bytes(48, 0x05);
            case 56:
                return Bytes(18, 0x03);
            case 50:
                return {request.data[0], 1, 0x0B, 0xEA};
            case 52:
                return {0, 1, 3};
            case 54:
                return Bytes(8, 7);
            case 53:
                return Bytes(request.data, request.data + 3);
            default:
                return {1};
        }
    }
};

}  // namespace qmtest
