/*
 * Fits the shared QM-upgrade driver to the Q24z: the factory narrows the host to a CSP host, the
 * configuration names the model, and log headers go to the model's own parser. Gas changes are not
 * overridden here, so the inherited parse handles them. No state is kept between the calls.
 */
#include "legacy/dive/qm/Q24zDevice.h"

#include "legacy/dive/headers/Q24zLogHeader.h"

Q24zDevice::~Q24zDevice() = default;

std::unique_ptr<EndDevice> Q24zDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                              DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q24zDevice");
    // Without a CSP host the caller gets null, so the result has to be tested.
    if (!csp) return nullptr;
    return std::make_unique<Q24zDevice>(std::move(csp), cache);
}

std::string Q24zDevice::getClassName() { return "Q24zDevice"; }

std::string Q24zDevice::getDeviceFamily() { return "Q24z"; }

const DiveAbs::configM* Q24zDevice::GetDeviceConfig() const {
    static const configM config{"Q24z", kMemorySize, 36, 400, 60000, 240, 333};
    return &config;
}

std::uint16_t Q24zDevice::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                         DiveLog& log) {
    return Q24zLogHeader::ParseLogHeader(*this, offset, remaining, log);
}

// Eight gases; a gas without a state is passed over.
QmGasList::Layout Q24zDevice::gasLayout() const {
    return {8, 0, {"Off", "Primary", "Secondary", "Diluent", "Air"}, true};
}
