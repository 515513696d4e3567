#pragma once

#include <cstdint>
#include <map>

#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace Parley {
namespace Wren {

// Reaches the steps of a converter that its public calls run only as a whole: image writing
// before a forward walk fills the device tree, the settings and displays of one mode, and the
// reverse walks over a device tree built by hand.
struct WrenCustomModeConverterTestAccess {
    using ptree = boost::property_tree::ptree;

    static ptree& deviceTree(WrenCustomModeConverter& converter) { return converter.mDeviceTree; }
    static void setUtf8(WrenCustomModeConverter& converter, bool utf8) { converter.mUtf8 = utf8; }
    static bool writeImage(WrenCustomModeConverter& converter) {
        return converter.convertDeviceTreeToBinary();
    }
    static const std::map<std::uint16_t, std::uint32_t>& modeIdByIndex(
        const WrenCustomModeConverter& converter) {
        return converter.mModeIdByIndex;
    }

    static bool settingsToDevice(WrenCustomModeConverter& converter, const ptree& settings,
                                 ptree& records) {
        return converter.convertSubTreeCustomModeSettings(settings, records);
    }
    static bool displayToDevice(WrenCustomModeConverter& converter, const ptree& service,
                                ptree& display) {
        return converter.convertSubTreeCustomModeDisplaysDisplay(service, display);
    }
    static bool settingToService(WrenCustomModeConverter& converter, const ptree& setting,
                                 ptree& mode) {
        return converter.convertDeviceCustomModeSettingToTree(setting, mode);
    }
    static bool displaysToService(WrenCustomModeConverter& converter, const ptree& displays,
                                  ptree& mode) {
        return converter.convertDeviceCustomModeDisplaysToTree(displays, mode);
    }
    static bool customModesToService(WrenCustomModeConverter& converter, ptree& deviceTree,
                                     ptree& tree) {
        return converter.convertDeviceCustomModeToTree(deviceTree, tree);
    }
    static bool sportModesToService(WrenCustomModeConverter& converter, ptree& deviceTree,
                                    ptree& tree) {
        return converter.convertDeviceSportModeToTree(deviceTree, tree);
    }
};

}  // namespace Wren
}  // namespace Parley
