#pragma once

// Wren watches with older firmware, found through catalogue rows of the four legacy types with
// their version tests and options, as the shipped catalogue gives them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "legacy/wren/WrenDevice_Legacy_1_0.h"
#include "legacy/wren/WrenRig.h"

namespace wrenlegacytest {

using namespace wrentest;
using enddevicetest::ClassRow;
using enddevicetest::VersionTest;

template <typename Device>
DeviceFactory::Creator legacyCreator() {
    return [](const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
        return Device::create(host, cache);
    };
}

// The image's log definition and the row's own flags (each "true").
inline ptree rowOptions(std::initializer_list<const char*> flags, bool ruleStore) {
    ptree out = options();
    for (const char* flag : flags) out.put(flag, "true");
    if (ruleStore) {
        out.put("custommodeconfig.intervaltimer", "true");
        out.put("custommodeconfig.ruleconfig", "true");
        out.put("custommodeconfig.rulestoresize", 20000);
        out.put("custommodeconfig.rulestorelocation", 160000);
    }
    return out;
}

// The five rows of the four types, by software version.
inline std::vector<ClassRow> legacyRows() {
    return {
        {"WrenDevice_Legacy_2_0",
         legacyCreator<WrenDevice_Legacy_2_0>(),
         {{"gte", "2.1.0"}, {"lt", "2.6.0"}},
         rowOptions({"legacy.no_swimming"}, true)},
        {"WrenDevice_Legacy_2_0",
         legacyCreator<WrenDevice_Legacy_2_0>(),
         {{"gte", "1.9.0"}, {"lt", "2.1.0"}},
         rowOptions({"legacy.no_swimming", "legacy.use_dump_read"}, true)},
        {"WrenDevice_Legacy_1_8",
         legacyCreator<WrenDevice_Legacy_1_8>(),
         {{"gte", "1.6.0"}, {"lt", "1.9.0"}},
         rowOptions(
             {"legacy.no_swimming", "legacy.use_dump_read", "legacy.no_exercise_display_type"},
             false)},
        {"WrenDevice_Legacy_1_5",
         legacyCreator<WrenDevice_Legacy_1_5>(),
         {{"gte", "1.1.0"}, {"lt", "1.6.0"}},
         rowOptions({"legacy.no_swimming", "legacy.use_dump_read",
                     "legacy.no_exercise_display_type", "legacy.no_exercise_map"},
                    false)},
        {"WrenDevice_Legacy_1_0",
         legacyCreator<WrenDevice_Legacy_1_0>(),
         {{"lt", "1.1.0"}},
         rowOptions(
             {"legacy.no_swimming", "legacy.use_dump_read", "legacy.no_exercise_display_type",
              "legacy.no_exercise_map", "legacy.no_exercise_compass"},
             false)},
    };
}

inline legacysim::SimIdentity legacyIdentity(std::uint8_t major, std::uint8_t minor,
                                             std::uint8_t patch, const char* model = "Wren") {
    legacysim::SimIdentity id = identity(model);
    id.sw[0] = major;
    id.sw[1] = minor;
    id.sw[2] = patch;
    return id;
}

// A watch of that software version found through `rows` (the legacy rows unless given);
// `prepare` sets the simulated watch up first.
struct FoundLegacy {
    FoundLegacy(std::uint8_t major, std::uint8_t minor, std::uint8_t patch,
                const std::function<void(legacysim::SimWatch&)>& prepare = nullptr,
                const std::vector<ClassRow>& rows = legacyRows(), const char* model = "Wren")
        : sim(legacyIdentity(major, minor, patch, model), rows, {model}, prepare) {
        device = sim.found<WrenDevice>();
    }
    legacysim::SimWatch& watch() { return sim.watch; }
    // How many requests the watch saw so far.
    std::size_t traffic() const { return sim.watch.requests().size(); }

    enddevicetest::NspWait wait{300};
    enddevicetest::SimulatedWatch sim;
    std::shared_ptr<WrenDevice> device;
};

}  // namespace wrenlegacytest
