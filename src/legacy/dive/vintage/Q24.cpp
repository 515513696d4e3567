/*
 * Supplies one more model on the pattern of its siblings: create gives null without a CSP host,
 * and the configuration is a function-local static, so its address outlives the call.
 */
#include "legacy/dive/vintage/Q24.h"

Q24::~Q24() = default;

std::unique_ptr<EndDevice> Q24::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                       DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q24");
    if (!csp) return nullptr;
    return std::make_unique<Q24>(std::move(csp), cache);
}

std::string Q24::getClassName() { return "Q24"; }

std::string Q24::getDeviceFamily() { return "Q24"; }

const DiveAbs::configM* Q24::GetDeviceConfig() const {
    static const configM config{"Q24", kMemorySize, 35, 400, 32366, 120, 333};
    return &config;
}
