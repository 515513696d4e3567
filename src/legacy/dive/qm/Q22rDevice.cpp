/*
 * Creates the Q22r device on a CSP host and supplies its class name, family and configuration.
 */
#include "legacy/dive/qm/Q22rDevice.h"

Q22rDevice::~Q22rDevice() = default;

std::unique_ptr<EndDevice> Q22rDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                              DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q22rDevice");
    // The caller gets null when no host is found.
    if (!csp) return nullptr;
    return std::make_unique<Q22rDevice>(std::move(csp), cache);
}

std::string Q22rDevice::getClassName() { return "Q22rDevice"; }

std::string Q22rDevice::getDeviceFamily() { return "Q22r"; }

const DiveAbs::configM* Q22rDevice::GetDeviceConfig() const {
    // Shared by all Q22r objects; the returned pointer outlives each of them.
    static const configM config{"Q22r", kMemorySize, 36, 400, 60000, 240, 333};
    return &config;
}
