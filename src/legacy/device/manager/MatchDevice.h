#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

class EndDevice;

namespace Parley {

// A catalogue device entry: its name, its device class, the host match that the device's own
// tree must satisfy, and the whole entry.
class MatchDevice {
public:
    MatchDevice(std::string name, std::string className, boost::property_tree::ptree device,
                boost::property_tree::ptree hostMatch)
        : mName(std::move(name)),
          mClassName(std::move(className)),
          mHostMatch(std::move(hostMatch)),
          mDevice(std::move(device)) {}

    bool match(const boost::property_tree::ptree& tree) const;
    // False when the device builds no match tree of its own.
    bool match(EndDevice& device) const;

    const std::string& getName() const { return mName; }
    const std::string& getClassName() const { return mClassName; }
    const boost::property_tree::ptree& getHostMatch() const { return mHostMatch; }
    const boost::property_tree::ptree& getDevice() const { return mDevice; }

private:
    std::string mName;
    std::string mClassName;
    boost::property_tree::ptree mHostMatch;
    boost::property_tree::ptree mDevice;
};

}  // namespace Parley
