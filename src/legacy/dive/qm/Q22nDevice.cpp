/*
 * Ties the Q22n to the shared device code: it creates the device on a CSP host, supplies its
 * names, configuration and gas layout, and hands log headers to Q22nLogHeader.
 */
#include "legacy/dive/qm/Q22nDevice.h"

#include "legacy/dive/headers/Q22nLogHeader.h"

Q22nDevice::~Q22nDevice() = default;

std::unique_ptr<EndDevice> Q22nDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                              DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q22nDevice");
    // Without a host no device is made, so the caller must check for null.
    if (!csp) return nullptr;
    return std::make_unique<Q22nDevice>(std::move(csp), cache);
}

std::string Q22nDevice::getClassName() { return "Q22nDevice"; }

std::string Q22nDevice::getDeviceFamily() { return "Q22n"; }

const DiveAbs::configM* Q22nDevice::GetDeviceConfig() const {
    // Static because its address is returned and must stay valid after the call.
    static const configM config{"Q22n", kMemorySize, 36, 400, 60000, 240, 333};
    return &config;
}

std::uint16_t Q22nDevice::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                         DiveLog& log) {
    return Q22nLogHeader::ParseLogHeader(*this, offset, remaining, log);
}

// One gas; its state 3 is named "CCR".
QmGasList::Layout Q22nDevice::gasLayout() const {
    return {1, 0, {"Off", "Primary", "Secondary", "CCR", "Air"}, false};
}
