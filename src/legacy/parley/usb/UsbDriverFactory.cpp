/*
 * Keeps a list of drivers, attaches port rules to them by name, and walks the list to answer
 * whether a device is supported or to make its driver. Drivers have to be added before their
 * rules, since a rule without a driver is dropped. List order decides when several rules accept
 * the same port.
 */
#include "legacy/parley/usb/UsbDriverFactory.h"

#include "core/common/StringConversions.h"
#include "legacy/parley/base/MatchPort.h"
#include "legacy/parley/usb/UsbPortInfo.h"

#include <boost/property_tree/ptree.hpp>

namespace Parley {

boost::property_tree::ptree createMatchBlock(std::uint16_t vendorId, std::uint16_t productId) {
    boost::property_tree::ptree block;
    block.put("vid", Util::HexToString(vendorId));
    block.put("pid", Util::HexToString(productId));
    return block;
}

void UsbDriverFactory::addDriver(CreateFunction create, const std::string& name) {
    mDrivers.push_back({name, std::move(create), {}});
}

void UsbDriverFactory::addDriverMatch(std::shared_ptr<MatchPort> rule) {
    if (!rule) return;
    for (DriverFactory& driver : mDrivers) {
        // With two drivers of one name, the first gets all the rules and the second can be reached
        // by neither rule nor name.
        if (driver.name == rule->getDriverName()) {
            // The move leaves `rule` empty, so the loop has to end here and not test it again.
            driver.matches.push_back(std::move(rule));
            return;
        }
    }
}

bool UsbDriverFactory::isSupportedDevice(std::uint16_t vendorId, std::uint16_t productId) const {
    // Just the two ids are offered to the rules, so this can be asked before a port description
    // exists.
    const boost::property_tree::ptree block = createMatchBlock(vendorId, productId);
    for (const DriverFactory& driver : mDrivers)
        for (const auto& rule : driver.matches)
            if (rule->match(block)) return true;
    return false;
}

std::shared_ptr<UsbDriver> UsbDriverFactory::createDriver(const UsbPortInfo& info,
                                                          UsbPortHost* host) const {
    boost::property_tree::ptree own;
    // Here the rules see the port's own description instead of a block of bare ids.
    info.createMatchTree(own);
    for (const DriverFactory& driver : mDrivers) {
        for (const auto& rule : driver.matches) {
            if (!rule->match(own)) continue;
            // The first match settles the search: a driver without a create function gives null,
            // and later drivers are not tried. An exception from the create function passes on to
            // the caller.
            return driver.create ? driver.create(info, host) : nullptr;
        }
    }
    return nullptr;
}

std::shared_ptr<UsbDriver> UsbDriverFactory::createDriver(const std::string& name,
                                                          const UsbPortInfo& info,
                                                          UsbPortHost* host) const {
    // The rules are not consulted, so a caller can pick a driver that no rule would choose for
    // this port.
    for (const DriverFactory& driver : mDrivers)
        if (driver.name == name) return driver.create ? driver.create(info, host) : nullptr;
    return nullptr;
}

}  // namespace Parley
