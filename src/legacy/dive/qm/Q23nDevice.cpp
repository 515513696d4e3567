/*
 * Fits the shared QM-upgrade driver to the Q23n: the factory narrows the host to a CSP host, and
 * both parse overrides hand this device and its header-version flag to the model's log-header
 * code. The flag belongs to one log at a time, so a log's header has to be parsed before its gas
 * changes.
 */
#include "legacy/dive/qm/Q23nDevice.h"

#include "legacy/dive/headers/Q23nLogHeader.h"

Q23nDevice::~Q23nDevice() = default;

std::unique_ptr<EndDevice> Q23nDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                              DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q23nDevice");
    if (!csp) return nullptr;
    return std::make_unique<Q23nDevice>(std::move(csp), cache);
}

std::string Q23nDevice::getClassName() { return "Q23nDevice"; }

std::string Q23nDevice::getDeviceFamily() { return "Q23n"; }

const DiveAbs::configM* Q23nDevice::GetDeviceConfig() const {
    // A function-local static, so the returned pointer stays good after the call and is shared
    // between instances.
    static const configM config{"Q23n", kMemorySize, 36, 400, 60000, 240, 333};
    return &config;
}

std::uint16_t Q23nDevice::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                         DiveLog& log) {
    return Q23nLogHeader::ParseLogHeader(*this, mVersion2, offset, remaining, log);
}

std::uint16_t Q23nDevice::ParseGasChange(std::uint16_t offset, std::uint16_t remaining,
                                         DiveLog& log) const {
    return Q23nLogHeader::ParseGasChange(*this, mVersion2, offset, remaining, log);
}

// Three gases.
QmGasList::Layout Q23nDevice::gasLayout() const {
    return {3, 0, {"Off", "Primary", "Secondary", "Diluent", "Air"}, false};
}
