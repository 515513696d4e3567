#include "legacy/device/MatchDevice.h"

#include "legacy/device/EndDevice.h"
#include "legacy/parley/MatchPort.h"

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
