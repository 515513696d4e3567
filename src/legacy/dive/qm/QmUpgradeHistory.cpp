// The family's lifetime counters: the dive history and, on all models but the QM, the
// free-dive history, each a record with a check byte.
#include "legacy/dive/qm/QmUpgradeDevice.h"

namespace pt = boost::property_tree;

bool QmUpgradeDevice::getDiveHistory(DiveHistory& value) {
    return readDiveHistory(value) == DEVICE_RESULT_OK;
}

bool QmUpgradeDevice::getFreeDiveHistory(FreeDiveHistory& value) {
    return readFreeDiveHistory(value) == DEVICE_RESULT_OK;
}

DeviceResult QmUpgradeDevice::readDiveHistory(DiveHistory& value) {
    return records().readDiveHistory(value);
}

DeviceResult QmUpgradeDevice::readFreeDiveHistory(FreeDiveHistory& value) {
    return records().readFreeDiveHistory(value);
}

DeviceResult QmUpgradeDevice::buildHistory(pt::ptree& tree) { return records().buildHistory(tree); }

DeviceResult QmUpgradeDevice::loadHistory(pt::ptree& history) {
    return records().loadHistory(history);
}
