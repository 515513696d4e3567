/*
 * Serves watches of major version 1 with minors 1 to 5 by giving the 1.8 driver a smaller settings
 * structure and turning route work away. Settings pass through the parent's load and save
 * templates, so waypoints and custom modes still travel with them. Inside that save the tree's
 * routes go to the virtual saveRoutes, which lands here and sends nothing. The JSON route calls go
 * straight to TarnDevice, past the route code of the classes in between.
 */
#include "legacy/wren/WrenDevice_Legacy_1_5.h"

#include "core/common/DebugLog.h"
#include "legacy/wren/Legacy_1_5_SettingsSet.h"
#include "legacy/wren/WrenSettingsSet.h"

WrenDevice_Legacy_1_5::WrenDevice_Legacy_1_5(std::shared_ptr<Parley::NspHost> host,
                                             DeviceInfoCache& cache)
    : WrenDevice_Legacy_1_8(std::move(host), cache) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice_Legacy_1_5: settings struct size %lu (newest one %lu)",
                 static_cast<unsigned long>(sizeof(Parley::Wren::Legacy_1_5_SettingsSet)),
                 static_cast<unsigned long>(sizeof(Parley::Wren::SettingsSet)));
}

std::unique_ptr<EndDevice> WrenDevice_Legacy_1_5::create(
    const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
    auto nsp = nspHostFor(host, kClassName);
    if (!nsp) return nullptr;
    return std::make_unique<WrenDevice_Legacy_1_5>(nsp, cache);
}

std::string WrenDevice_Legacy_1_5::getClassName() { return kClassName; }

// Both ends count: 1.1 and 1.5 match, 1.0 and 1.6 do not.
bool WrenDevice_Legacy_1_5::isValid() { return hasVersion(1, 1, 5); }

DeviceResult WrenDevice_Legacy_1_5::loadSettings(boost::property_tree::ptree& tree) {
    return loadSettingsAndModes<Parley::Wren::Legacy_1_5_SettingsSet>(tree);
}

DeviceResult WrenDevice_Legacy_1_5::saveSettings(const boost::property_tree::ptree& tree) {
    return saveSettingsAndModes<Parley::Wren::Legacy_1_5_SettingsSet>(tree);
}

DeviceResult WrenDevice_Legacy_1_5::saveRoutes(const boost::property_tree::ptree&) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice_Legacy_1_5::saveRoutes: not saving because routes not available in "
                 "1.5");
    // OK rather than an error, because saveLegacySettings returns this as its own result when the
    // tree has routes. An error would fail a save whose settings and waypoints are already
    // written, and saveSettingsAndModes would then leave out the custom modes.
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice_Legacy_1_5::clearRoutes() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice_Legacy_1_5::clearRoutes: not clearing because routes not available "
                 "in 1.5");
    return DEVICE_RESULT_OK;
}

// The watch has no route store: the route image of the JSON road would land on memory it uses
// for something else.
DeviceResult WrenDevice_Legacy_1_5::loadRoutes(ltjson::Json& routes) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s::loadRoutes: routes not available in this device version",
                 getClassName().c_str());
    return TarnDevice::loadRoutes(routes);
}

DeviceResult WrenDevice_Legacy_1_5::saveRoutes(const ltjson::Json& routes, std::string& message) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "%s::saveRoutes: routes not available in this device version",
                 getClassName().c_str());
    return TarnDevice::saveRoutes(routes, message);
}
