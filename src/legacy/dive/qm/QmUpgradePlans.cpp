// The gas mixtures and dive plans of the QM-upgrade models.
#include "legacy/dive/qm/QmUpgradeDevice.h"

using boost::property_tree::ptree;
using Kelvor::DiveProfile;

// Built afresh for each load or save from the model's virtual answers. The rebreather flag picks
// the algorithm's name and also travels in the document's model, where the record code reads it to
// decide on set points.
QmPlanDocument QmUpgradeDevice::planDocument() {
    const bool rebreather = isRebreather();
    return QmPlanDocument({getDeviceFamily(),
                           rebreather ? "Kelvor Blended RGBM" : "Kelvor Technical RGBM", rebreather,
                           gasLayout()});
}

bool QmUpgradeDevice::getMixtures(DiveProfile::MixtureSet& set) {
    // The layout decides whether diluents are exchanged at all, so the same code serves models
    // with and without them.
    return records().readMixtureSet(QmGasList(gasLayout()), set) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::setMixtures(const DiveProfile::MixtureSet& set) {
    return records().writeMixtureSet(QmGasList(gasLayout()), set) == DEVICE_RESULT_OK;
}

DeviceResult QmUpgradeDevice::loadMixtures(ptree& list) {
    return records().loadMixtures(QmGasList(gasLayout()), list);
}

DeviceResult QmUpgradeDevice::saveMixtures(const ptree& list) {
    return records().saveMixtures(QmGasList(gasLayout()), list);
}

DeviceResult QmUpgradeDevice::loadPlans(ptree& plans) {
    return records().loadPlans(planDocument(), plans);
}

DeviceResult QmUpgradeDevice::savePlans(const ptree& plans) {
    return records().savePlans(planDocument(), plans);
}
