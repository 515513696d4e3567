#include "legacy/dive/qm/Q24zDevice.h"

#include "core/common/DebugLog.h"
#include "legacy/dive/headers/Q24zLogHeader.h"
#include "legacy/parley/protocols/CspHost.h"

Q24zDevice::Q24zDevice(std::shared_ptr<Parley::CspHost> host) : QmUpgradeDevice(std::move(host)) {
    mAlarmIds = familyAlarms();
}

Q24zDevice::Q24zDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
    : QmUpgradeDevice(std::move(host), cache) {
    mAlarmIds = familyAlarms();
}

Q24zDevice::Q24zDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host)
    : QmUpgradeDevice(info, std::move(host)) {
    mAlarmIds = familyAlarms();
}

Q24zDevice::~Q24zDevice() = default;

std::unique_ptr<EndDevice> Q24zDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                              DeviceInfoCache& cache) {
    auto csp = std::dynamic_pointer_cast<Parley::CspHost>(host);
    if (!csp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Q24zDevice::create: Invalid protocol, expected CspHost");
        return nullptr;
    }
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
