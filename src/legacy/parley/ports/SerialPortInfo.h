#pragma once

#include "legacy/parley/base/PortInfo.h"

#include <string>

namespace Parley {

// A serial line, known by its device path.
class SerialPortInfo : public PortInfo {
public:
    SerialPortInfo(std::string devicePath, std::string description)
        : PortInfo(PORT_TYPE_SERIAL),
          mDevicePath(std::move(devicePath)),
          mDescription(std::move(description)) {}
    using PortInfo::operator=;
    SerialPortInfo& operator=(const SerialPortInfo& other) {
        PortInfo::operator=(other);
        return *this;
    }

    // The description text takes no part in comparing and copying.
    bool compare(const PortInfo* other) const override;
    void copyTo(PortInfo& target) const override;
    void createMatchTree(boost::property_tree::ptree& tree) const override;

    std::string mDevicePath;
    std::string mDescription;
};

}  // namespace Parley
