#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "legacy/dive/qm/Q22nDevice.h"
#include "legacy/dive/qm/Q22rDevice.h"
#include "legacy/dive/qm/Q23nDevice.h"
#include "legacy/dive/qm/Q24zDevice.h"
#include "legacy/dive/qm/Q26Device.h"
#include "legacy/dive/records/QmRig.h"

namespace qmtest {

// One model, made over a rig under the name it reports.
struct Model {
    const char* name;  // the model name plans carry
    std::function<std::unique_ptr<QmUpgradeDevice>(QmRig&)> make;
};

template <typename T>
Model model(const char* name) {
    return {name, [name](QmRig& rig) { return rig.make<T>(name); }};
}

inline const Model kQ26 = model<Q26Device>("QM");
inline const Model kQ24z = model<Q24zDevice>("Q24z");
inline const Model kQ23n = model<Q23nDevice>("Q23n");
inline const Model kQ22n = model<Q22nDevice>("Q22n");
inline const Model kQ22r = model<Q22rDevice>("Q22r");

// A model over the simulator's computer on the task rig.
struct Computer {
    explicit Computer(const Model& model) : device(model.make(rig)), sim(rig.sim) {}

    // The computer answers no request with one of these ids.
    void silence(std::vector<std::uint8_t> ids) {
        sim.setFaultRule([ids](const SimCspDevice::Request& request, std::size_t) {
            for (std::uint8_t id : ids)
                if (request.id == id) return SimCspDevice::Fault::Silent;
            return SimCspDevice::Fault::None;
        });
    }
    std::vector<SimCspDevice::Request> requests() const { return sim.requests(); }
    // The ids of the requests since the last call.
    std::vector<std::uint8_t> takeIds() {
        std::vector<std::uint8_t> ids;
        const auto all = requests();
        for (std::size_t i = seen; i < all.size(); ++i) ids.push_back(all[i].id);
        seen = all.size();
        return ids;
    }

    QmRig rig;
    std::unique_ptr<QmUpgradeDevice> device;
    SimCspDevice& sim;
    std::size_t seen = 0;
};

}  // namespace qmtest
