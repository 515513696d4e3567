/*
 * Extends the comparison, copying and match data of PortInfo with the address, port number and
 * server flag of a network endpoint.
 */
#include "legacy/parley/ports/NetworkPortInfo.h"

#include <boost/property_tree/ptree.hpp>

namespace Parley {

bool NetworkPortInfo::compare(const PortInfo* other) const {
    // Null or another kind of description casts to null and compares unequal.
    const auto* network = dynamic_cast<const NetworkPortInfo*>(other);
    return network != nullptr && PortInfo::compare(other) && mAddress == network->mAddress &&
           mPort == network->mPort && mServer == network->mServer;
}

void NetworkPortInfo::copyTo(PortInfo& target) const {
    PortInfo::copyTo(target);
    // A target of another kind receives only the base part.
    if (auto* network = dynamic_cast<NetworkPortInfo*>(&target)) {
        network->mAddress = mAddress;
        network->mPort = mPort;
        network->mServer = mServer;
    }
}

void NetworkPortInfo::createMatchTree(boost::property_tree::ptree& tree) const {
    tree.put("type", mServer ? "network_server" : "network");
}

}  // namespace Parley
