/*
 * Tests a catalogue entry's host match through matchTrees, against either a given tree or one that
 * the device fills in itself.
 */
#include "legacy/device/manager/MatchDevice.h"

#include "legacy/device/base/EndDevice.h"
#include "legacy/parley/base/MatchPort.h"

namespace Parley {

bool MatchDevice::match(const boost::property_tree::ptree& tree) const {
    return matchTrees(mHostMatch, tree);
}

bool MatchDevice::match(EndDevice& device) const {
    boost::property_tree::ptree own;
    if (!device.createMatchTree(own)) return false;
    return matchTrees(mHostMatch, own);
}

}  // namespace Parley
