/*
 * Supplies a model's factory, names and fixed configuration, and leaves log parsing to the base
 * class; create gives null when cspHostFor finds no host to move into the driver.
 */
#include "legacy/dive/vintage/Q23.h"

Q23::~Q23() = default;

std::unique_ptr<EndDevice> Q23::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                       DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q23");
    if (!csp) return nullptr;
    return std::make_unique<Q23>(std::move(csp), cache);
}

std::string Q23::getClassName() { return "Q23"; }

std::string Q23::getDeviceFamily() { return "Q23"; }

const DiveAbs::configM* Q23::GetDeviceConfig() const {
    static const configM config{"Q23", kMemorySize, 35, 400, 32366, 120, 333};
    return &config;
}
