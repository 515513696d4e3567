// The gas mixtures and dive plans of the QM-upgrade models.
#include <boost/property_tree/ptree.hpp>

#include "legacy/dive/plans/QmPlanDocument.h"
#include "legacy/dive/qm/QmUpgradeDevice.h"

using boost::property_tree::ptree;
using Kelvor::DiveProfile;

namespace {

// The first failure of a sequence of exchanges.
void keepFirst(DeviceResult& first, DeviceResult result) {
    if (first == DEVICE_RESULT_OK) first = result;
}

}  // namespace

QmPlanDocument QmUpgradeDevice::planDocument() {
    const bool rebreather = isRebreather();
    return QmPlanDocument({getDeviceFamily(),
                           rebreather ? "Kelvor Blended RGBM" : "Kelvor Technical RGBM", rebreather,
                           gasLayout()});
}

DeviceResult QmUpgradeDevice::readMixtureSet(DiveProfile::MixtureSet& set) {
    const QmGasList gases(gasLayout());
    QmGasList::Message gas = gases.gasBuffer();
    QmGasList::Message diluent = gases.diluentBuffer();
    DeviceResult first = readMixtures(gas.data(), static_cast<std::uint32_t>(gas.size()));
    if (!diluent.empty())
        keepFirst(first, readDiluents(diluent.data(), static_cast<std::uint32_t>(diluent.size())));
    set = gases.fromMessages(gas, diluent);
    return first;
}

DeviceResult QmUpgradeDevice::writeMessages(const QmGasList::Message& gases,
                                            const QmGasList::Message& diluents) {
    const DeviceResult result =
        writeMixtures(gases.data(), static_cast<std::uint32_t>(gases.size()));
    if (result != DEVICE_RESULT_OK || diluents.empty()) return result;
    return writeDiluents(diluents.data(), static_cast<std::uint32_t>(diluents.size()));
}

bool QmUpgradeDevice::getMixtures(DiveProfile::MixtureSet& set) {
    return readMixtureSet(set) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::setMixtures(const DiveProfile::MixtureSet& set) {
    QmGasList::Message gases;
    QmGasList::Message diluents;
    if (!QmGasList(gasLayout()).toMessages(set, gases, diluents)) return false;
    return writeMessages(gases, diluents) == DEVICE_RESULT_OK;
}

DeviceResult QmUpgradeDevice::loadMixtures(ptree& list) {
    DiveProfile::MixtureSet set;
    const DeviceResult result = readMixtureSet(set);
    QmGasList(gasLayout()).toTree(set, list);
    return result;
}

DeviceResult QmUpgradeDevice::saveMixtures(const ptree& list) {
    const QmGasList gases(gasLayout());
    DiveProfile::MixtureSet set;
    const DeviceResult converted = gases.fromTree(list, set);
    if (converted != DEVICE_RESULT_OK) return converted;
    QmGasList::Message gas;
    QmGasList::Message diluent;
    if (!gases.toMessages(set, gas, diluent)) return DEVICE_RESULT_INVALID_INPUT;
    return writeMessages(gas, diluent);
}

DeviceResult QmUpgradeDevice::loadPlans(ptree& plans) {
    const QmPlanDocument document = planDocument();
    QmPlanDocument::Values values;
    DeviceResult first = readMixtureSet(values.mixtures);
    if (isRebreather()) keepFirst(first, readSetPointData(values.setPoint));
    keepFirst(first, readTissueCalcData(values.tissue));
    keepFirst(first, readAlarmData(kMaxDepthAlarm, values.maxDepth));
    keepFirst(first, readAlarmData(kDiveTimeAlarm, values.diveTime));

    ptree identity;
    putDeviceIdentity(identity);
    putKflHeader(document.build(identity.get_child("Device"), values, plans));
    return first;
}

DeviceResult QmUpgradeDevice::savePlans(const ptree& plans) {
    const QmPlanDocument document = planDocument();
    QmPlanDocument::Values values;
    const DeviceResult read = document.read(plans, values);
    if (read != DEVICE_RESULT_OK) return read;
    QmGasList::Message gases;
    QmGasList::Message diluents;
    if (!document.gases().toMessages(values.mixtures, gases, diluents) ||
        !fitsRecord(values.tissue) || !fitsRecord(kMaxDepthAlarm, values.maxDepth) ||
        !fitsRecord(kDiveTimeAlarm, values.diveTime) ||
        (isRebreather() && !fitsRecord(values.setPoint)))
        return DEVICE_RESULT_INVALID_INPUT;

    // In the device's order; the first refusal ends the save.
    DeviceResult result = writeDiveMode(values.diveMode);
    if (result == DEVICE_RESULT_OK) result = writeMessages(gases, diluents);
    if (result == DEVICE_RESULT_OK && isRebreather()) result = writeSetPointData(values.setPoint);
    if (result == DEVICE_RESULT_OK) result = writeTissueCalcData(values.tissue);
    if (result == DEVICE_RESULT_OK) result = writeAlarmData(kMaxDepthAlarm, values.maxDepth);
    if (result == DEVICE_RESULT_OK) result = writeAlarmData(kDiveTimeAlarm, values.diveTime);
    return result;
}
