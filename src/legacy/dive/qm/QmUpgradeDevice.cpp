/*
 * Supplies what the QM-upgrade models share: the alarm list, the memory sizes, validity and the
 * bookmark parse. Whichever constructor runs, the base is built first and the family's alarm ids
 * are then assigned, so a derived constructor can append its own. Much of the rest is a thin step
 * to the base class or to a parser.
 */
#include "legacy/dive/qm/QmUpgradeDevice.h"

#include "legacy/dive/headers/QmBookmark.h"

namespace {

// The 26 alarm ids every model knows; the QM adds two.
const std::vector<std::int32_t>& familyAlarms() {
    // Not in numeric order: 22 to 25 stand last, and 12 and 15 to 21 are absent.
    static const std::vector<std::int32_t> alarms = {0,  1,  2,  3,  4,  5,  6,  7,  8,
                                                     9,  10, 11, 13, 14, 26, 27, 28, 29,
                                                     30, 31, 32, 33, 22, 23, 24, 25};
    return alarms;
}

}  // namespace

QmUpgradeDevice::QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host) : DiveAbs(std::move(host)) {
    mAlarmIds = familyAlarms();
}

QmUpgradeDevice::QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
    : DiveAbs(std::move(host), cache) {
    mAlarmIds = familyAlarms();
}

QmUpgradeDevice::QmUpgradeDevice(const NspExtendedDeviceInfo& info,
                                 std::shared_ptr<Parley::CspHost> host)
    : DiveAbs(info, std::move(host)) {
    mAlarmIds = familyAlarms();
}

QmUpgradeDevice::~QmUpgradeDevice() = default;

bool QmUpgradeDevice::isValid() { return true; }

std::string QmUpgradeDevice::getClassName() { return "QmUpgradeDevice"; }

std::string QmUpgradeDevice::getDeviceFamily() { return "QmUpgrade"; }

unsigned QmUpgradeDevice::getRamSize() { return kMemorySize; }

unsigned QmUpgradeDevice::getEepromSize() { return kMemorySize; }

DeviceResult QmUpgradeDevice::loadDiveLogs() { return loadDevice(); }

DeviceResult QmUpgradeDevice::saveDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }

DeviceResult QmUpgradeDevice::readEeprom(std::uint32_t address, std::uint8_t* buffer,
                                         std::uint32_t length) {
    // The base's name is needed: an unqualified call would come straight back here and recurse.
    return DiveAbs::readEeprom(address, buffer, length);
}

std::uint16_t QmUpgradeDevice::ParseBookmark(std::uint16_t offset, std::uint16_t remaining,
                                             DiveLog& log) const {
    return QmBookmark::ParseBookmark(*this, offset, remaining, log);
}
