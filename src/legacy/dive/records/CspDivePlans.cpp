// The gas mixtures and dive plans.
#include <boost/property_tree/ptree.hpp>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/records/CspDiveRecords.h"

using boost::property_tree::ptree;

namespace {

// The first failure of a sequence of exchanges.
void keepFirst(DeviceResult& first, DeviceResult result) {
    // Once a failure is held, later results are dropped: OK, then failure A, then failure B leaves
    // A. The exchanges themselves still go on.
    if (first == DEVICE_RESULT_OK) first = result;
}

}  // namespace

DeviceResult CspDiveRecords::readMixtureSet(const QmGasList& gases, MixtureSet& set) {
    // Both buffers come from the gas list, which knows the model's message sizes. An empty diluent
    // buffer means the model has no diluents, and no request is made for them.
    QmGasList::Message gas = gases.gasBuffer();
    QmGasList::Message diluent = gases.diluentBuffer();
    DeviceResult first = mDevice.readMixtures(gas.data(), static_cast<std::uint32_t>(gas.size()));
    if (!diluent.empty())
        keepFirst(first,
                  mDevice.readDiluents(diluent.data(), static_cast<std::uint32_t>(diluent.size())));
    // Decoded after a failed read too, so that the set is filled from whatever the buffers hold. A
    // caller has to look at the result to know whether the device supplied it.
    set = gases.fromMessages(gas, diluent);
    return first;
}

namespace {

DeviceResult writeMessages(DiveAbs& device, const QmGasList::Message& gases,
                           const QmGasList::Message& diluents) {
    // The gases go first, and a failure there keeps the diluents from being sent. If the diluents
    // fail instead, the new gases stay in the device; nothing is rolled back.
    const DeviceResult result =
        device.writeMixtures(gases.data(), static_cast<std::uint32_t>(gases.size()));
    if (result != DEVICE_RESULT_OK || diluents.empty()) return result;
    return device.writeDiluents(diluents.data(), static_cast<std::uint32_t>(diluents.size()));
}

}  // namespace

DeviceResult CspDiveRecords::writeMixtureSet(const QmGasList& gases, const MixtureSet& set) {
    QmGasList::Message gas;
    QmGasList::Message diluent;
    // Both messages are converted before either is sent, so a value that does not fit leaves the
    // device untouched.
    if (!gases.toMessages(set, gas, diluent)) return DEVICE_RESULT_INVALID_INPUT;
    return writeMessages(mDevice, gas, diluent);
}

DeviceResult CspDiveRecords::loadMixtures(const QmGasList& gases, ptree& list) {
    MixtureSet set;
    const DeviceResult result = readMixtureSet(gases, set);
    // The list is filled even when the read failed, so the caller gets a complete tree together
    // with the error.
    gases.toTree(set, list);
    return result;
}

DeviceResult CspDiveRecords::saveMixtures(const QmGasList& gases, const ptree& list) {
    MixtureSet set;
    const DeviceResult converted = gases.fromTree(list, set);
    if (converted != DEVICE_RESULT_OK) return converted;
    return writeMixtureSet(gases, set);
}

DeviceResult CspDiveRecords::loadPlans(const QmPlanDocument& document, ptree& plans) {
    const bool rebreather = document.model().rebreather;
    QmPlanDocument::Values values;
    DeviceResult first = readMixtureSet(document.gases(), values.mixtures);
    // Asked for on a rebreather alone; on other models the set point keeps its initial value and
    // no request goes out.
    if (rebreather) keepFirst(first, readSetPointData(values.setPoint));
    keepFirst(first, readTissueCalcData(values.tissue));
    keepFirst(first, readAlarmData(kMaxDepthAlarm, values.maxDepth));
    keepFirst(first, readAlarmData(kDiveTimeAlarm, values.diveTime));

    // A scratch tree: putDeviceIdentity writes below "Device", and get_child throws if that node
    // is missing, so the identity has to be put in first. The attributes then go on the node that
    // build returns.
    ptree identity;
    putDeviceIdentity(identity);
    putKflHeader(document.build(identity.get_child("Device"), values, plans));
    return first;
}

DeviceResult CspDiveRecords::savePlans(const QmPlanDocument& document, const ptree& plans) {
    const QmPlanDocument::Model& model = document.model();
    QmPlanDocument::Values values;
    const DeviceResult read = document.read(plans, values);
    if (read != DEVICE_RESULT_OK) return read;
    QmGasList::Message gases;
    QmGasList::Message diluents;
    // Everything is checked before the first write. Were each record checked just before its own
    // write, a dive time of 70000, too big for its 16-bit field, would be refused after the gases
    // had already changed.
    if (!document.gases().toMessages(values.mixtures, gases, diluents) ||
        !fitsRecord(values.tissue) || !fitsRecord(mDevice, kMaxDepthAlarm, values.maxDepth) ||
        !fitsRecord(mDevice, kDiveTimeAlarm, values.diveTime) ||
        (model.rebreather && !fitsRecord(values.setPoint)))
        return DEVICE_RESULT_INVALID_INPUT;

    // In the device's order; the first refusal ends the save.
    DeviceResult result = DEVICE_RESULT_OK;
    // The result stays OK when the model does not write a mode, so the next step still runs. After
    // a failure each later step is skipped, but the earlier writes remain in the device.
    if (model.writesDiveMode) result = mDevice.writeDiveMode(values.diveMode);
    if (result == DEVICE_RESULT_OK) result = writeMessages(mDevice, gases, diluents);
    if (result == DEVICE_RESULT_OK && model.rebreather) result = writeSetPointData(values.setPoint);
    if (result == DEVICE_RESULT_OK) result = writeTissueCalcData(values.tissue);
    if (result == DEVICE_RESULT_OK) result = writeAlarmData(kMaxDepthAlarm, values.maxDepth);
    if (result == DEVICE_RESULT_OK) result = writeAlarmData(kDiveTimeAlarm, values.diveTime);
    return result;
}
