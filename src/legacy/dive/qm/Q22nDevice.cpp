#include "legacy/dive/qm/Q22nDevice.h"

#include "core/common/DebugLog.h"
#include "legacy/dive/headers/Q22nLogHeader.h"
#include "legacy/parley/protocols/CspHost.h"

Q22nDevice::Q22nDevice(std::shared_ptr<Parley::CspHost> host) : QmUpgradeDevice(std::move(host)) {
    mAlarmIds = familyAlarms();
}

Q22nDevice::Q22nDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
    : QmUpgradeDevice(std::move(host), cache) {
    mAlarmIds = familyAlarms();
}

Q22nDevice::Q22nDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host)
    : QmUpgradeDevice(info, std::move(host)) {
    mAlarmIds = familyAlarms();
}

Q22nDevice::~Q22nDevice() = default;

std::unique_ptr<EndDevice> Q22nDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                              DeviceInfoCache& cache) {
    auto csp = std::dynamic_pointer_cast<Parley::CspHost>(host);
    if (!csp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Q22nDevice::create: Invalid protocol, expected CspHost");
        return nullptr;
    }
    return std::make_unique<Q22nDevice>(std::move(csp), cache);
}

std::string Q22nDevice::getClassName() { return "Q22nDevice"; }

std::string Q22nDevice::getDeviceFamily() { return "Q22n"; }

const DiveAbs::configM* Q22nDevice::GetDeviceConfig() const {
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
