/*
 * Compares and copies serial port descriptions by device path, and fills the tree of type and
 * description text for matching.
 */
#include "legacy/parley/ports/SerialPortInfo.h"

#include <boost/property_tree/ptree.hpp>

namespace Parley {

bool SerialPortInfo::compare(const PortInfo* other) const {
    const auto* serial = dynamic_cast<const SerialPortInfo*>(other);
    // A null or non-serial description fails the cast and compares unequal.
    return serial != nullptr && PortInfo::compare(other) && mDevicePath == serial->mDevicePath;
}

void SerialPortInfo::copyTo(PortInfo& target) const {
    PortInfo::copyTo(target);
    if (auto* serial = dynamic_cast<SerialPortInfo*>(&target)) serial->mDevicePath = mDevicePath;
}

void SerialPortInfo::createMatchTree(boost::property_tree::ptree& tree) const {
    tree.put("type", "serial");
    tree.put("description", mDescription);
}

}  // namespace Parley
