/*
 * Gives port descriptions their base behaviour, where the port type alone decides equality and
 * assignment goes through the virtual copyTo.
 */
#include "legacy/parley/base/PortInfo.h"

#include <boost/property_tree/ptree.hpp>

namespace Parley {

PortInfo::~PortInfo() = default;

bool PortInfo::compare(const PortInfo* other) const {
    return other != nullptr && mPortType == other->mPortType;
}

// The matched port rule is not copied, so the target keeps its own.
void PortInfo::copyTo(PortInfo& target) const { target.mPortType = mPortType; }

bool PortInfo::operator==(const PortInfo& other) const { return compare(&other); }

PortInfo& PortInfo::operator=(const PortInfo& other) {
    if (&other != this) other.copyTo(*this);
    return *this;
}

void PortInfo::createMatchTree(boost::property_tree::ptree&) const {}

}  // namespace Parley
