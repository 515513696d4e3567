/*
 * Fits the shared QM-upgrade driver to the one model here that answers as a rebreather. The
 * constructors extend the family's alarm list, and the layout and rebreather answers steer the
 * inherited mixture and plan code towards diluents and set points. Log headers, gas changes and
 * gas numbers go to the model's header code.
 */
#include "legacy/dive/qm/Q26Device.h"

#include "legacy/dive/headers/Q26LogHeader.h"

Q26Device::Q26Device(std::shared_ptr<Parley::CspHost> host) : QmUpgradeDevice(std::move(host)) {
    // The base constructor has already assigned the family's 26 ids, so these two are appended to
    // make 28. No constructor here delegates to another, so each one has to do this itself.
    mAlarmIds.push_back(34);
    mAlarmIds.push_back(35);
}

Q26Device::Q26Device(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
    : QmUpgradeDevice(std::move(host), cache) {
    mAlarmIds.push_back(34);
    mAlarmIds.push_back(35);
}

Q26Device::Q26Device(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host)
    : QmUpgradeDevice(info, std::move(host)) {
    mAlarmIds.push_back(34);
    mAlarmIds.push_back(35);
}

Q26Device::~Q26Device() = default;

std::unique_ptr<EndDevice> Q26Device::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Q26Device");
    if (!csp) return nullptr;
    return std::make_unique<Q26Device>(std::move(csp), cache);
}

std::string Q26Device::getClassName() { return "Q26Device"; }

std::string Q26Device::getDeviceFamily() { return "QM"; }

const DiveAbs::configM* Q26Device::GetDeviceConfig() const {
    static const configM config{"QM", kMemorySize, 36, 400, 60000, 240, 333};
    return &config;
}

std::uint16_t Q26Device::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                        DiveLog& log) {
    return Q26LogHeader::ParseLogHeader(*this, offset, remaining, log);
}

std::uint16_t Q26Device::ParseGasChange(std::uint16_t offset, std::uint16_t remaining,
                                        DiveLog& log) const {
    return Q26LogHeader::ParseGasChange(*this, offset, remaining, log);
}

int Q26Device::GasNumber(int mixture, bool diluent, std::uint8_t modeIndex) const {
    return Q26LogHeader::GasNumber(mixture, diluent, modeIndex);
}

// The value is overwritten even when this answers false; it then holds what the record's zeros
// decode to.
bool Q26Device::getSetPoint(SetPoint& value) { return readSetPointData(value) == DEVICE_RESULT_OK; }

bool Q26Device::setSetPoint(const SetPoint& value) {
    return writeSetPointData(value) == DEVICE_RESULT_OK;
}

// Eight gases and three diluents.
QmGasList::Layout Q26Device::gasLayout() const {
    return {8, 3, {"Off", "Primary", "Secondary", "Diluent", "Air"}, false};
}

bool Q26Device::isRebreather() const { return true; }
