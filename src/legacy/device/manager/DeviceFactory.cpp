/*
 * Keeps the device classes in a vector and finds them by a linear search on the exact name.
 * Classes have to be added before the catalogue entries that name them, because an entry without
 * its class is dropped silently.
 */
#include "legacy/device/manager/DeviceFactory.h"

void DeviceFactory::addDeviceClass(const std::string& className, Creator creator) {
    mClasses.push_back({className, std::move(creator), {}});
}

void DeviceFactory::addDeviceMatch(const std::string& entryName, const std::string& className,
                                   std::shared_ptr<Parley::MatchDevice> match) {
    for (DeviceClass& deviceClass : mClasses) {
        if (deviceClass.className == className) {
            // Goes to the same class that create would pick, so a later class of equal name gets
            // no entries.
            deviceClass.matches.emplace_back(entryName, std::move(match));
            return;
        }
    }
}

std::unique_ptr<EndDevice> DeviceFactory::create(const std::string& className,
                                                 const std::shared_ptr<Parley::ProtocolHost>& host,
                                                 DeviceInfoCache& cache) const {
    for (const DeviceClass& deviceClass : mClasses) {
        if (deviceClass.className != className) continue;
        // Calling an empty std::function would throw. The search ends here even if a later class
        // of the same name has a creator.
        if (!deviceClass.creator) return nullptr;
        return deviceClass.creator(host, cache);
    }
    return nullptr;
}

std::vector<std::string> DeviceFactory::listDrivers() const {
    std::vector<std::string> drivers;
    for (const DeviceClass& deviceClass : mClasses) {
        for (const auto& match : deviceClass.matches)
            drivers.push_back(match.first + " (class " + deviceClass.className + ")");
    }
    return drivers;
}

std::vector<std::string> DeviceFactory::getClassNames() const {
    std::vector<std::string> names;
    for (const DeviceClass& deviceClass : mClasses) names.push_back(deviceClass.className);
    return names;
}
