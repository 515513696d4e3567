#pragma once

#include "core/common/Singleton.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Parley {

class MatchPort;
class UsbDriver;
class UsbPortHost;
class UsbPortInfo;

// "vid" and "pid" written as the catalogue writes them ("0x%04x").
boost::property_tree::ptree createMatchBlock(std::uint16_t vendorId, std::uint16_t productId);

// The USB drivers by name, each with the catalogue's port rules that pick it. Filled at start-up
// and while the catalogue loads, then only read by the USB host.
class UsbDriverFactory : public Util::Singleton<UsbDriverFactory> {
public:
    using CreateFunction =
        std::function<std::shared_ptr<UsbDriver>(const UsbPortInfo& info, UsbPortHost* host)>;

    struct DriverFactory {
        std::string name;
        CreateFunction create;
        std::vector<std::shared_ptr<MatchPort>> matches;
    };

    static UsbDriverFactory* appInstance() { return instance(); }

    // No check for a name registered twice.
    void addDriver(CreateFunction create, const std::string& name);
    // Joins the rule to the first driver of the rule's driver name; ignored when none.
    void addDriverMatch(std::shared_ptr<MatchPort> rule);
    // Forgets every driver and rule, before a catalogue is loaded afresh.
    void clear() { mDrivers.clear(); }
    // Whether any rule of any driver accepts the ids.
    bool isSupportedDevice(std::uint16_t vendorId, std::uint16_t productId) const;
    // The driver of the first rule, drivers in registration order, that accepts the port.
    std::shared_ptr<UsbDriver> createDriver(const UsbPortInfo& info, UsbPortHost* host) const;
    std::shared_ptr<UsbDriver> createDriver(const std::string& name, const UsbPortInfo& info,
                                            UsbPortHost* host) const;

private:
    friend class Util::Singleton<UsbDriverFactory>;
    UsbDriverFactory() = default;

    std::vector<DriverFactory> mDrivers;
};

}  // namespace Parley
