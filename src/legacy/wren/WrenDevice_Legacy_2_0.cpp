/*
 * Serves watches with firmware 2.0 to 2.5 and holds what the older variants share: the host check,
 * the version test and the refusal of JSON settings. A factory accepts only an NSP host, and
 * isValid later compares the watch's version with the range of its class. Settings trees go
 * through templates over the class's own structure, while custom modes loaded as JSON get groups
 * built around them. Shared code asks the virtual getClassName for its messages, so the log names
 * the actual variant.
 */
#include "legacy/wren/WrenDevice_Legacy_2_0.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/NspHost.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/Legacy_2_0_SettingsSet.h"
#include "legacy/wren/WrenSettingsSet.h"

WrenDevice_Legacy_2_0::WrenDevice_Legacy_2_0(std::shared_ptr<Parley::NspHost> host,
                                             DeviceInfoCache& cache)
    : WrenDevice(std::move(host), cache) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice_Legacy_2_0: settings struct size %lu (newest one %lu)",
                 static_cast<unsigned long>(sizeof(Parley::Wren::Legacy_2_0_SettingsSet)),
                 static_cast<unsigned long>(sizeof(Parley::Wren::SettingsSet)));
}

std::shared_ptr<Parley::NspHost> WrenDevice_Legacy_2_0::nspHostFor(
    const std::shared_ptr<Parley::ProtocolHost>& host, const char* className) {
    // The cast shares ownership with the factory's host. It gives null for an empty pointer as
    // well as for a host of another protocol.
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::create: Invalid protocol, expected NspHost", className);
    return nsp;
}

std::unique_ptr<EndDevice> WrenDevice_Legacy_2_0::create(
    const std::shared_ptr<Parley::ProtocolHost>& host, DeviceInfoCache& cache) {
    auto nsp = nspHostFor(host, kClassName);
    if (!nsp) return nullptr;
    return std::make_unique<WrenDevice_Legacy_2_0>(nsp, cache);
}

std::string WrenDevice_Legacy_2_0::getClassName() { return kClassName; }

bool WrenDevice_Legacy_2_0::hasVersion(int major, int minMinor, int maxMinor) {
    const std::string name = getClassName();
    int swMajor = -1, swMinor = -1, swPatch = -1;
    // The watch is queried only when mValid is not set yet. If the query fails or the version
    // cannot be read, known is false and the class counts as not valid.
    const bool known =
        (mValid || queryDevice()) && getSoftwareVersion(&swMajor, &swMinor, &swPatch);
    // The patch number is read but not compared: for the range 2.0 to 2.5, version 2.5.9 passes
    // and 2.6.0 does not.
    if (known && swMajor == major && swMinor >= minMinor && swMinor <= maxMinor) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "%s::isValid: valid legacy class for device", name.c_str());
        return true;
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "%s::isValid: not correct legacy class for device", name.c_str());
    return false;
}

bool WrenDevice_Legacy_2_0::isValid() { return hasVersion(2, 0, 5); }

DeviceResult WrenDevice_Legacy_2_0::loadSettings(boost::property_tree::ptree& tree) {
    return loadLegacySettings<Parley::Wren::Legacy_2_0_SettingsSet>(tree);
}

// The custom modes of this firmware are in its own area, not in a settings tree: kept bytes of
// another firmware's store (or POIs) are not written, so such a tree is refused.
DeviceResult WrenDevice_Legacy_2_0::saveSettings(const boost::property_tree::ptree& tree) {
    if (KeptBytes::unsavedPart(tree, getClassName(), {})) return DEVICE_RESULT_NOT_SUPPORTED;
    return saveLegacySettings<Parley::Wren::Legacy_2_0_SettingsSet>(tree);
}

DeviceResult WrenDevice_Legacy_2_0::loadCustomModes(ltjson::Json& modes) {
    const DeviceResult result = WrenDevice::loadCustomModes(modes);
    if (result != DEVICE_RESULT_OK) return result;
    ltjson::Json::array groups;
    const ltjson::Json::array& list = modes["CustomModes"].array_items();
    int id = 0;
    for (const ltjson::Json& mode : list) {
        ltjson::Json::object group;
        // IDs count from 1 in list order and are not taken from the watch. Two modes with
        // CustomModeID 7 and 9 give group 1 holding [7] and group 2 holding [9].
        group.emplace_back("ID", ++id);
        group.emplace_back("ActivityID", mode["ActivityID"]);
        group.emplace_back("CustomModeIDs", ltjson::Json::array{mode["CustomModeID"]});
        group.emplace_back("Name", mode["Name"].string_value());
        groups.emplace_back(std::move(group));
    }
    ltjson::Json::object out;
    // The list is put into the new object before modes is assigned, because list is bound to the
    // array inside modes. Only these two keys survive; anything else the base load put there is
    // dropped.
    out.emplace_back("CustomModes", ltjson::Json(list));
    out.emplace_back("CustomModeGroups", ltjson::Json(std::move(groups)));
    modes = ltjson::Json(std::move(out));
    return DEVICE_RESULT_OK;
}

DeviceResult WrenDevice_Legacy_2_0::refuseJsonSettings(const char* operation) {
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                 "%s::%s: settings as JSON are not supported by this device version",
                 getClassName().c_str(), operation);
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
